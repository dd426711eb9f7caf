// Size on disk: a placeholder file counts the blocks its data takes on the
// disk, as the driver counts a plain file's, so that du tells what a copy
// needs (online-only files count nothing) and cp keeps a sparse file's holes.
#include "fixture.h"
#include "process.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace e2e {
namespace {

class SizeOnDisk : public DriverTest {};

constexpr std::size_t MiB = 1u << 20;

// du's total for `path` in 512-byte blocks, or -1.
long long du_blocks(const std::string &path) {
    std::string output;
    if (ntfsvol::run({"du", "-s", "--block-size=512", path}, &output) != 0) {
        ADD_FAILURE() << "du " << path << ": " << output;
        return -1;
    }
    return std::stoll(output);
}

struct stat stat_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path << ": " << std::strerror(errno);
    return st;
}

// The sample volume with the plugin, beside a copy of it whose placeholders
// were made plain inodes: every file has its plain twin at the same path.
TEST_P(SizeOnDisk, SampleFilesCountTheBlocksOfTheirPlainTwins) {
    std::string output;
    ASSERT_EQ(0, ntfsvol::run({CIRROVA_SAMPLE_TOOL, image}, &output)) << output;
    const std::string twin_image = directory + "/twin.img", twin_root = directory + "/twin";
    ASSERT_EQ(0, ntfsvol::run({"cp", "--sparse=always", image, twin_image}, &output)) << output;
    std::size_t placeholders = 0;
    ASSERT_EQ("", remove_reparse_points(twin_image, &placeholders));
    ASSERT_GT(placeholders, 20u);
    ASSERT_EQ(0, mkdir(twin_root.c_str(), 0755));
    ASSERT_NO_FATAL_FAILURE(mount());
    Mount twin(GetParam().path, twin_image, twin_root, directory + "/twin-driver.log");
    ASSERT_EQ("", twin.start());

    namespace fs = std::filesystem;
    std::error_code ec;
    int files = 0, online_only = 0;
    for (fs::recursive_directory_iterator it(mountpoint, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string relative = fs::relative(it->path(), mountpoint).string();
        SCOPED_TRACE(relative);
        const struct stat placeholder = stat_of(it->path()),
                          plain = stat_of(twin_root + "/" + relative);
        EXPECT_EQ(plain.st_size, placeholder.st_size);
        EXPECT_EQ(plain.st_blocks, placeholder.st_blocks);
        ++files;
        // Online-only: the size is recorded, the content is in the cloud.
        std::string attrib(4, '\0');
        if (getxattr(it->path().c_str(), "system.ntfs_attrib", attrib.data(), 4) == 4 &&
            (attrib[1] & 0x10)) { // FILE_ATTRIBUTE_OFFLINE, 0x1000
            ++online_only;
            EXPECT_GT(placeholder.st_size, 0);
            EXPECT_EQ(0, placeholder.st_blocks) << "nothing of it is on the disk";
        }
    }
    ASSERT_FALSE(ec) << ec.message();
    // Every file the sample lists, and its online-only ones.
    ASSERT_EQ(0, ntfsvol::run({CIRROVA_SAMPLE_TOOL, "--list"}, &output)) << output;
    EXPECT_EQ(static_cast<int>(occurrences("\n" + output, "\nfile ")), files);
    EXPECT_EQ(static_cast<int>(occurrences(output, " online-only ")), online_only);

    // du counts what the disk holds: the whole sync folder as its plain
    // twin, an online-only file nothing.
    EXPECT_EQ(du_blocks(twin_root + "/OneDrive"), du_blocks(at("OneDrive")));
    EXPECT_EQ(0, du_blocks(at("OneDrive/online-only.docx")));
    EXPECT_EQ("", twin.stop());
}

TEST_P(SizeOnDisk, CopiesOfSparsePlaceholdersKeepTheirHoles) {
    const std::string content = pattern(4096, 1) + std::string(MiB - 8192, '\0') + pattern(4096, 2);
    ASSERT_NO_FATAL_FAILURE(
        mount({placeholder_dir("/cloud"), sparse(placeholder("/cloud/sparse", content)),
               plain_dir("/twins"), sparse(plain_file("/twins/sparse", content))}));
    const struct stat placeholder = stat_of(at("cloud/sparse")),
                      plain = stat_of(at("twins/sparse"));
    EXPECT_EQ(plain.st_blocks, placeholder.st_blocks);
    EXPECT_LT(placeholder.st_blocks, placeholder.st_size / 512) << "holes take no blocks";
    EXPECT_EQ(du_blocks(at("twins")), du_blocks(at("cloud")));

    // A copy of the placeholder is what a copy of its plain twin is, with
    // whichever way cp finds holes: --sparse=auto's guess from the blocks is
    // cp's own (coreutils 9.1 leaves holes out, 9.7 writes this file out in
    // full, plain files too), --sparse=always leaves out every run of zeros.
    for (const char *sparse : {"--sparse=auto", "--sparse=always"}) {
        SCOPED_TRACE(sparse);
        const std::string copy = directory + "/copy", twin_copy = directory + "/twin-copy";
        std::string output;
        ASSERT_EQ(0, ntfsvol::run({"cp", "-f", sparse, at("cloud/sparse"), copy}, &output))
            << output;
        ASSERT_EQ(0, ntfsvol::run({"cp", "-f", sparse, at("twins/sparse"), twin_copy}, &output))
            << output;
        EXPECT_TRUE(read_file(copy) == content);
        const struct stat copied = stat_of(copy), twin_copied = stat_of(twin_copy);
        EXPECT_EQ(twin_copied.st_blocks, copied.st_blocks);
        if (std::string(sparse) == "--sparse=always") {
            EXPECT_LT(copied.st_blocks, copied.st_size / 512) << "the copy was written out in full";
        }
        std::remove(copy.c_str());
        std::remove(twin_copy.c_str());
    }
}

E2E_ON_BOTH_DRIVERS(SizeOnDisk);

} // namespace
} // namespace e2e
