// A full volume through the drivers: every write that does not fit is refused
// with ENOSPC, never a short success, and every byte reported written is on
// the disk, read from the image once the driver is done with it.
//
// Through the mount, a file read after a refused write shows what the kernel
// kept: some kernels leave the refused bytes on a page already in their page
// cache until the file leaves it, plain files as much as placeholders. What
// a program sees there is compared with a plain twin on the same mount, what
// the volume holds with the model.
#include "faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

namespace e2e {
namespace {

class FullVolume : public Faults {};

// Extends each file in turn with writes of one size until the volume
// refuses each of them, then with smaller writes, down to single bytes: at
// the end not one more byte fits. Every write counted as done is in the
// model; a refusal must be ENOSPC and leave the size as the model says.
struct Growing {
    std::string path;
    std::string stream; // what the file holds: its first `size` bytes
    std::size_t size;
    int short_writes = 0, refusals = 0;
};

void fill(std::vector<Growing> &files) {
    std::vector<Fd> fds;
    for (Growing &file : files) {
        fds.emplace_back(file.path, O_WRONLY | O_APPEND);
        ASSERT_TRUE(fds.back()) << file.path << ": " << std::strerror(errno);
    }
    for (std::size_t chunk : {MiB, 64 * KiB, 4 * KiB, std::size_t{512}, std::size_t{1}}) {
        std::vector<bool> refused(files.size(), false);
        // Bounded: every round but the last adds at least a byte to a file,
        // and the volume holds fewer bytes than the bound.
        for (std::size_t round = 0; round < 100000; ++round) {
            if (std::find(refused.begin(), refused.end(), false) == refused.end()) break;
            for (std::size_t i = 0; i < files.size(); ++i) {
                if (refused[i]) continue;
                Growing &file = files[i];
                ASSERT_LE(file.size + chunk, file.stream.size())
                    << file.path << " holds more than the volume";
                ssize_t n = write(fds[i].get(), file.stream.data() + file.size, chunk);
                if (n < 0) {
                    ASSERT_EQ(ENOSPC, errno)
                        << file.path << " at " << file.size << ": " << std::strerror(errno);
                    refused[i] = true;
                    ++file.refusals;
                    struct stat st;
                    ASSERT_EQ(0, fstat(fds[i].get(), &st));
                    ASSERT_EQ(static_cast<off_t>(file.size), st.st_size)
                        << file.path << ": a refused write of " << chunk << " changed the size";
                    continue;
                }
                ASSERT_GT(n, 0) << file.path << ": nothing written, no error";
                ASSERT_LE(static_cast<std::size_t>(n), chunk) << file.path;
                if (static_cast<std::size_t>(n) < chunk) ++file.short_writes;
                file.size += static_cast<std::size_t>(n);
            }
        }
        ASSERT_EQ(refused, std::vector<bool>(files.size(), true)) << "writes of " << chunk;
    }
}

TEST_P(FullVolume, RefusesWithENOSPCAndKeepsEveryByteWritten) {
    volume_size = 24 * MiB;
    // The plugin logs each write the library refuses.
    expected_errors = {"cirrova_write error"};
    const auto volume_bytes = static_cast<std::size_t>(volume_size);
    std::vector<Growing> growing{{at("big"), pattern(volume_bytes, 1), 5000},
                                 {at("cloud/big"), pattern(volume_bytes, 2), 7000}};
    // Truncating up on the full volume: an extension the library can leave
    // as a hole succeeds and reads as zeros; data still resident in the MFT
    // record needs a cluster to move out to, and there is none.
    const struct Extension {
        const char *name;
        const char *twin; // a plain file that goes through the same calls
        std::string before;
        bool through_fd;
        int error;
    } extensions[] = {
        {"cloud/grow-empty", "twins/grow-empty", "", false, 0},
        {"cloud/grow-large", "twins/grow-large", pattern(64 * KiB, 3), true, 0},
        {"cloud/grow-small", "twins/cloud-grow-small", pattern(100, 4), false, ENOSPC},
        {"grow-small", "twins/grow-small", pattern(100, 5), true, ENOSPC},
    };
    std::vector<Entry> entries{
        placeholder("/big", growing[0].stream.substr(0, growing[0].size)),
        placeholder_dir("/cloud"),
        placeholder("/cloud/big", growing[1].stream.substr(0, growing[1].size))};
    entries.push_back(plain_dir("/twins"));
    for (const Extension &e : extensions) {
        entries.push_back(placeholder(std::string("/") + e.name, e.before));
        entries.push_back(plain_file(std::string("/") + e.twin, e.before));
    }
    ASSERT_NO_FATAL_FAILURE(mount(entries));

    ASSERT_NO_FATAL_FAILURE(fill(growing));
    std::size_t written = 0;
    for (const Growing &file : growing) {
        SCOPED_TRACE(file.path);
        EXPECT_TRUE(read_file(file.path) == file.stream.substr(0, file.size));
        written += file.size;
    }
    struct statvfs fs;
    ASSERT_EQ(0, statvfs(mountpoint.c_str(), &fs));
    figure("volume_bytes", static_cast<long long>(volume_size));
    figure("bytes_stored_when_full", static_cast<long long>(written));
    figure("free_bytes_reported_when_full", static_cast<long long>(fs.f_bfree * fs.f_bsize));
    figure("short_writes", growing[0].short_writes + growing[1].short_writes);
    figure("enospc_refusals", growing[0].refusals + growing[1].refusals);

    // Overwriting allocated data needs no space.
    for (Growing &file : growing) {
        const std::string over = pattern(64 * KiB, 6);
        Fd fd(file.path, O_WRONLY);
        ASSERT_TRUE(fd);
        ASSERT_EQ(static_cast<ssize_t>(over.size()),
                  pwrite(fd.get(), over.data(), over.size(), 100000))
            << file.path << ": " << std::strerror(errno);
        file.stream.replace(100000, over.size(), over);
    }

    // What a program sees of one file: the truncate's error and the content
    // after it, then the error of a write into the new hole and the content
    // after that.
    struct Seen {
        int truncate_error = 0, write_error = 0;
        std::string truncated, written;
    };
    auto extend = [&](const std::string &path, const Extension &e) {
        Seen seen;
        const off_t longer = static_cast<off_t>(e.before.size() + MiB);
        if (e.through_fd) {
            Fd fd(path, O_WRONLY);
            EXPECT_TRUE(fd) << path;
            seen.truncate_error = error_of(ftruncate(fd.get(), longer));
        } else {
            seen.truncate_error = error_of(truncate(path.c_str(), longer));
        }
        seen.truncated = read_file(path);
        // A byte inside the hole needs a cluster of its own.
        Fd fd(path, O_WRONLY);
        EXPECT_TRUE(fd) << path;
        seen.write_error =
            error_of(pwrite(fd.get(), "x", 1, static_cast<off_t>(e.before.size() + 8192)));
        seen.written = read_file(path);
        return seen;
    };
    auto extended = [](const Extension &e) {
        return e.error ? e.before : e.before + std::string(MiB, '\0');
    };
    int stale = 0;
    for (const Extension &e : extensions) {
        SCOPED_TRACE(e.name);
        const Seen placeholder = extend(at(e.name), e), twin = extend(at(e.twin), e);
        EXPECT_EQ(e.error, placeholder.truncate_error);
        EXPECT_EQ(e.error, twin.truncate_error);
        EXPECT_TRUE(placeholder.truncated == extended(e));
        EXPECT_TRUE(twin.truncated == extended(e));
        EXPECT_EQ(ENOSPC, placeholder.write_error);
        EXPECT_EQ(ENOSPC, twin.write_error);
        // The refused byte may show, from the kernel's cache, but for the
        // placeholder exactly as for its twin.
        EXPECT_TRUE(placeholder.written == twin.written)
            << "the placeholder and its plain twin read differently after the refused write";
        stale += placeholder.written != extended(e);
    }
    figure("files_showing_a_refused_byte_from_the_page_cache", stale);

    // New names in the full placeholder directory (files, directories and
    // links) until three are refused; a refused name is absent. The first
    // refusal is ENOSPC. A later one may be EEXIST: libntfs-3g, failing to
    // add an attribute list to the directory's inode for its growing index,
    // leaves the inode marked as having one, and refuses with EEXIST every
    // name that needs the index to grow until the volume is mounted again.
    std::set<std::string> names{"big", "grow-empty", "grow-large", "grow-small"};
    // Names of cloud/big itself, and the directories among the names.
    std::set<std::string> links_of_big{"big"}, directories;
    int refused = 0, eexist = 0;
    for (int i = 0; i < 2000 && refused < 3; ++i) {
        const std::string name = "n-" + std::to_string(i), path = at("cloud/" + name);
        int error = 0;
        const int kind = (i + refused) % 3;
        switch (kind) {
        case 0:
            error = open_error(path, O_WRONLY | O_CREAT | O_EXCL);
            break;
        case 1:
            error = error_of(mkdir(path.c_str(), 0755));
            break;
        default:
            error = error_of(link(at("cloud/big").c_str(), path.c_str()));
        }
        if (!error) {
            names.insert(name);
            if (kind == 1) directories.insert(name);
            if (kind == 2) links_of_big.insert(name);
            continue;
        }
        if (refused++ == 0)
            EXPECT_EQ(ENOSPC, error) << name << ": " << std::strerror(error);
        else if (error == EEXIST)
            ++eexist;
        else
            EXPECT_EQ(ENOSPC, error) << name << ": " << std::strerror(error);
        EXPECT_EQ(ENOENT, error_of(access(path.c_str(), F_OK))) << name;
    }
    ASSERT_EQ(3, refused);
    figure("names_added_when_full", static_cast<long long>(names.size() - 4));
    figure("later_refusals_with_eexist", eexist);
    auto listed = [&] {
        std::set<std::string> out;
        for (const auto &[name, type] : list(at("cloud")).types)
            out.insert(name);
        return out;
    };
    EXPECT_EQ(names, listed());

    // The plugin logged each write the library refused, with its reason: a
    // refused write(2), or the part of one the kernel then reports short,
    // as the plugin itself never returns a short count.
    int write_refusals = static_cast<int>(std::size(extensions));
    for (const Growing &file : growing)
        write_refusals += file.refusals + file.short_writes;
    EXPECT_EQ(static_cast<std::size_t>(write_refusals), occurrences(log(), "cirrova_write error"));
    EXPECT_LE(static_cast<std::size_t>(write_refusals),
              occurrences(log(), "No space left on device"));

    // Freeing space lets the placeholders grow again.
    ASSERT_EQ(0, truncate(growing[0].path.c_str(), MiB)) << std::strerror(errno);
    growing[0].size = MiB;
    {
        Fd fd(growing[1].path, O_WRONLY | O_APPEND);
        ASSERT_TRUE(fd);
        Growing &file = growing[1];
        ASSERT_EQ(0, write_all(fd.get(), file.stream.substr(file.size, 256 * KiB)));
        file.size += 256 * KiB;
    }

    // The directory's inode is still the one libntfs-3g marked: whether it
    // takes a name now is recorded, not asserted.
    const std::string freed = at("cloud/freed-link");
    const int freed_error = error_of(link(at("cloud/big").c_str(), freed.c_str()));
    figure("errno_of_a_link_after_freeing", freed_error);
    if (!freed_error) {
        names.insert("freed-link");
        links_of_big.insert("freed-link");
    }
    EXPECT_EQ(names, listed());

    ASSERT_NO_FATAL_FAILURE(remount());
    for (const Growing &file : growing) {
        SCOPED_TRACE(file.path);
        EXPECT_TRUE(read_file(file.path) == file.stream.substr(0, file.size));
    }
    for (const Extension &e : extensions) {
        EXPECT_TRUE(read_file(at(e.name)) == extended(e)) << e.name;
        EXPECT_TRUE(read_file(at(e.twin)) == extended(e)) << e.twin;
    }
    EXPECT_EQ(names, listed());
    // With space again, and the directory read afresh, it takes new names.
    write_file(at("cloud/after"), "after");
    ASSERT_EQ(0, link(at("cloud/big").c_str(), at("cloud/after-link").c_str()))
        << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(remount());
    names.insert({"after", "after-link"});
    links_of_big.insert("after-link");
    EXPECT_EQ(names, listed());
    EXPECT_EQ("after", read_file(at("cloud/after")));
    EXPECT_TRUE(read_file(at("cloud/after-link")) == growing[1].stream.substr(0, growing[1].size));

    // What the volume holds, read from the image without a driver: every
    // byte written, and not one byte of a refused write.
    ASSERT_NO_FATAL_FAILURE(unmount());
    std::map<std::string, std::string> stored{
        {"/big", growing[0].stream.substr(0, growing[0].size)}};
    for (const Extension &e : extensions) {
        stored["/" + std::string(e.name)] = extended(e);
        stored["/" + std::string(e.twin)] = extended(e);
    }
    for (const std::string &name : names) {
        const std::string path = "/cloud/" + name;
        if (directories.count(name) || stored.count(path)) continue;
        if (links_of_big.count(name))
            stored[path] = growing[1].stream.substr(0, growing[1].size);
        else
            stored[path] = name == "after" ? "after" : ""; // created empty
    }
    std::vector<std::string> paths, contents;
    for (const auto &[path, content] : stored)
        paths.push_back(path);
    ASSERT_EQ("", read_data(image, paths, &contents));
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_TRUE(contents[i] == stored[paths[i]])
            << paths[i] << ": the volume holds other bytes than were written, from byte "
            << first_difference(contents[i], stored[paths[i]]) << " (" << contents[i].size()
            << " bytes, " << stored[paths[i]].size() << " written)";
    figure("files_read_from_the_image", static_cast<long long>(paths.size()));
}

E2E_ON_BOTH_DRIVERS(FullVolume);

} // namespace
} // namespace e2e
