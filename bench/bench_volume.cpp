// Makes the image the driver benchmark mounts: a fresh sparse NTFS volume
// holding files and empty directories, each a cloud placeholder or plain;
// or turns existing ones into placeholders or back into plain ones.
//
//   bench_volume IMAGE SIZE_MIB [cloud-file|plain-file NAME MIB]...
//                               [cloud-dir|plain-dir NAME]...
//   bench_volume --roles IMAGE [NAME=cloud|NAME=plain]...
//
// Files hold a non-zero pattern (so no cluster is sparse) written with
// libntfs-3g; placeholder files keep their content on the volume and are
// not offline. A placeholder directory gets its reparse point while empty.
// --roles adds or removes the reparse point of entries of the root (a
// directory must be empty): the benchmark swaps the roles of two files
// between pairs of runs, so that where their data lies counts for neither.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ntfs_volume.h"

extern "C" {
#include <ntfs-3g/reparse.h>
}

namespace {

int usage() {
    std::fprintf(stderr, "usage: bench_volume IMAGE SIZE_MIB [cloud-file|plain-file NAME MIB]... "
                         "[cloud-dir|plain-dir NAME]...\n"
                         "       bench_volume --roles IMAGE [NAME=cloud|NAME=plain]...\n");
    return 2;
}

bool fail(const std::string &what) {
    std::fprintf(stderr, "bench_volume: %s: %s\n", what.c_str(), std::strerror(errno));
    return false;
}

// `bytes` of a non-zero pattern, a placeholder's or a plain file's.
bool make_file(ntfs_inode *root, const std::string &name, std::uint64_t bytes, bool cloud) {
    // 4 MiB of a 53-byte cycle, repeated.
    std::string pattern(4 << 20, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>('A' + i % 53);
    const int err = ntfsvol::add(root, name,
                                 {.content = pattern,
                                  .size = static_cast<std::int64_t>(bytes),
                                  .tag = cloud ? ntfs::CLOUD_TAG : 0});
    errno = -err;
    return err == 0 || fail("make " + name);
}

bool make_dir(ntfs_inode *root, const std::string &name, bool cloud) {
    const int err =
        ntfsvol::add(root, name, {.directory = true, .tag = cloud ? ntfs::CLOUD_TAG : 0});
    errno = -err;
    return err == 0 || fail("make " + name);
}

// Gives the entry of the root named `name` the reparse point of a cloud
// placeholder, or takes it away; does nothing when it is so already.
bool set_role(ntfs_volume *vol, const std::string &name, bool cloud) {
    ntfs_inode *ni = ntfs_pathname_to_inode(vol, nullptr, ("/" + name).c_str());
    if (!ni) return fail("open " + name);
    const bool is_cloud = (ni->flags & FILE_ATTR_REPARSE_POINT) != 0;
    bool ok = true;
    if (cloud && !is_cloud) {
        ok = ntfsvol::set_reparse(ni, ntfs::CLOUD_TAG) == 0;
        if (!ok) fail("make " + name + " a placeholder");
    } else if (!cloud && is_cloud) {
        ok = ntfs_remove_ntfs_reparse_data(ni) == 0;
        if (!ok) fail("make " + name + " plain");
    }
    if (ntfs_inode_close(ni)) ok = fail("close " + name);
    return ok;
}

int roles(int argc, char **argv) {
    if (argc < 3) return usage();
    ntfs_volume *vol = ntfs_mount(argv[2], static_cast<ntfs_mount_flags>(0));
    if (!vol) return fail(std::string("mount ") + argv[2]), 1;
    bool ok = true;
    for (int i = 3; ok && i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        const std::string role = eq == std::string::npos ? "" : arg.substr(eq + 1);
        if (role != "cloud" && role != "plain") {
            ntfs_umount(vol, FALSE);
            return usage();
        }
        ok = set_role(vol, arg.substr(0, eq), role == "cloud");
    }
    if (ntfs_umount(vol, FALSE)) ok = fail(std::string("unmount ") + argv[2]);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::string(argv[1]) == "--roles") return roles(argc, argv);
    if (argc < 3) return usage();
    const std::string image = argv[1];
    const std::uint64_t size = std::strtoull(argv[2], nullptr, 10) << 20;
    std::string err = ntfsvol::make_image(image, size, "bench");
    if (!err.empty()) {
        std::fprintf(stderr, "bench_volume: %s\n", err.c_str());
        return 1;
    }
    ntfs_volume *vol = ntfs_mount(image.c_str(), static_cast<ntfs_mount_flags>(0));
    if (!vol) return fail("mount " + image), 1;
    ntfs_inode *root = ntfs_inode_open(vol, FILE_root);
    if (!root) return fail("open the root"), 1;

    bool ok = true;
    for (int i = 3; ok && i < argc;) {
        const std::string kind = argv[i];
        const bool cloud = kind.rfind("cloud-", 0) == 0;
        if ((kind == "cloud-file" || kind == "plain-file") && i + 2 < argc) {
            ok = make_file(root, argv[i + 1], std::strtoull(argv[i + 2], nullptr, 10) << 20, cloud);
            i += 3;
        } else if ((kind == "cloud-dir" || kind == "plain-dir") && i + 1 < argc) {
            ok = make_dir(root, argv[i + 1], cloud);
            i += 2;
        } else {
            ntfs_inode_close(root);
            ntfs_umount(vol, FALSE);
            return usage();
        }
    }
    ntfs_inode_close(root);
    if (ntfs_umount(vol, FALSE)) ok = fail("unmount " + image);
    return ok ? 0 : 1;
}
