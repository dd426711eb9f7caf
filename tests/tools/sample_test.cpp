// The sample-volume tool: the image it writes holds the tree it lists, is
// consistent, and an existing file or a bad option is refused.

#include "ntfs_volume.h"
#include "ntfsprogs.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

extern "C" {
#include <ntfs-3g/reparse.h>
}

namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged. A path that can't be opened gives an empty string, because the
// iterator is then at its end at once.
std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Result {
    int status;
    std::string output;
};

// Takes the arguments by value, so putting the program's path in front leaves the caller's list as
// it was.
Result sample(std::vector<std::string> args) {
    args.insert(args.begin(), CIRROVA_SAMPLE);
    Result r;
    r.status = ntfsvol::run(args, &r.output);
    return r;
}

// A line of --list: kind, tag, offline flag, size, attributes, the state and
// pin cirrova-status should report, path.
struct Listed {
    // The size stays text and is converted only for entries of kind "file". The tag is "-" or a
    // hexadecimal number.
    std::string kind, tag, offline, size;
    std::uint32_t attributes = 0;
    std::string state, pin, path;
};

// The attributes a sync client sets and the tool lists.
constexpr std::uint32_t SYNC_ATTRIBUTES =
    ntfs::FILE_ATTRIBUTE_OFFLINE | ntfs::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS |
    ntfs::FILE_ATTRIBUTE_PINNED | ntfs::FILE_ATTRIBUTE_UNPINNED;

// The large size must be the one the image was written with, or the listed sizes won't match it.
// The checks are EXPECT, since ASSERT can't be used in a function that returns a value.
std::vector<Listed> listing(const std::string &large) {
    Result r = sample({"--list", "--large", large});
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<Listed> entries;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        Listed e;
        std::istringstream fields(line);
        // Hex applies from the attributes on, so a field of 1000 is read as 4096. std::ws then
        // drops the blanks that would otherwise begin the path.
        fields >> e.kind >> e.tag >> e.offline >> e.size >> std::hex >> e.attributes >> e.state >>
            e.pin >> std::ws;
        // The path is the rest of the line, spaces and all.
        std::getline(fields, e.path);
        // Reaching the end of the line sets only eofbit, so fields still counts as good. A missing
        // field sets failbit and is reported with the whole line.
        EXPECT_TRUE(fields && e.path.starts_with("/")) << line;
        entries.push_back(e);
    }
    return entries;
}

// Each test gets a new, empty directory, so the image path names nothing until the test or the
// tool creates it.
class SampleTool : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char dir[] = "/tmp/cirrova-sample-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        dir_ = dir;
        image_ = dir_ / "sample.ntfs";
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_, image_;
};

TEST_F(SampleTool, WritesTheTreeItLists) {
    const std::string large = "3000001"; // not a whole number of clusters
    Result r = sample({"--size", "32M", "--large", large, image_});
    ASSERT_EQ(r.status, 0) << r.output;
    // M is 2^20 bytes: 32M must give exactly 33554432.
    EXPECT_EQ(fs::file_size(image_), 32u << 20);

    EXPECT_EQ("", ntfsvol::check_volume(image_));

    const std::vector<Listed> tree = listing(large);
    std::set<std::string> tags;
    std::set<std::uint32_t> combinations;
    ntfs_volume *vol = ntfs_mount(image_.c_str(), NTFS_MNT_RDONLY);
    ASSERT_TRUE(vol) << std::strerror(errno);
    for (const Listed &e : tree) {
        SCOPED_TRACE(e.path);
        ntfs_inode *ni = ntfs_pathname_to_inode(vol, nullptr, e.path.c_str());
        ASSERT_TRUE(ni) << std::strerror(errno);
        EXPECT_EQ((ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0, e.kind == "dir");
        EXPECT_EQ((ni->flags & FILE_ATTR_OFFLINE) != 0, e.offline == "offline");
        // The inode's flags are little-endian and SYNC_ATTRIBUTES is in host order, hence the
        // conversion. The mask drops flags the tool doesn't list, which would spoil the
        // comparison.
        EXPECT_EQ(le32_to_cpu(ni->flags) & SYNC_ATTRIBUTES, e.attributes);
        combinations.insert(e.attributes);

        if (e.tag == "-") {
            EXPECT_FALSE(ni->flags & FILE_ATTR_REPARSE_POINT);
        } else {
            // ntfs-3g allocates this buffer, and the caller has to free it.
            REPARSE_POINT *reparse = ntfs_get_reparse_point(ni);
            ASSERT_TRUE(reparse);
            EXPECT_EQ(le32_to_cpu(reparse->reparse_tag), std::stoul(e.tag, nullptr, 16));
            std::free(reparse);
            tags.insert(e.tag);
        }

        if (e.kind == "file") {
            ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
            ASSERT_TRUE(na);
            EXPECT_EQ(na->data_size, std::stoll(e.size));
            // For an offline entry the buffer is empty, so its size is checked but none of its
            // content is read.
            std::string data(e.offline == "offline" ? 0 : static_cast<std::size_t>(na->data_size),
                             '\0');
            EXPECT_EQ(ntfs_attr_pread(na, 0, data.size(), data.data()), (s64)data.size());
            ntfs_attr_close(na);

            if (e.path.starts_with("/OneDrive/tags/")) {
                // The tag is printed as eight upper-case digits: 9000101a gives "cloud tag
                // 0x9000101A" and a newline, 22 bytes with the terminator.
                char expected[32];
                std::snprintf(expected, sizeof expected, "cloud tag 0x%08lX\n",
                              std::stoul(e.tag, nullptr, 16));
                EXPECT_EQ(data, expected);
            }
            if (e.path == "/OneDrive/photo.jpg") {
                std::size_t i = 0;
                // Byte i holds i % 251. As 251 doesn't divide a power of two, blocks don't all
                // start alike: byte 4096 holds 80, not 0, so a misplaced block shows. The cast
                // matters where char is signed, for values above 127.
                while (i < data.size() && static_cast<unsigned char>(data[i]) == i % 251)
                    ++i;
                EXPECT_EQ(i, data.size()) << "the pattern breaks at byte " << i;
            }
        }
        // Inodes are closed before the volume they belong to is unmounted.
        ntfs_inode_close(ni);
    }
    EXPECT_EQ(ntfs_umount(vol, FALSE), 0);

    EXPECT_EQ(tags.size(), 16u) << "one file under each cloud tag";
    // Online-only, not fully local, pinned local, and unpinned online-only.
    const std::uint32_t dehydrated =
        ntfs::FILE_ATTRIBUTE_OFFLINE | ntfs::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
    // The match is exact: an entry with one more of the sync attributes doesn't stand in for a
    // combination.
    for (std::uint32_t expected :
         {dehydrated, ntfs::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS, ntfs::FILE_ATTRIBUTE_PINNED,
          ntfs::FILE_ATTRIBUTE_UNPINNED | dehydrated})
        EXPECT_TRUE(combinations.count(expected)) << std::hex << expected << " is missing";
}

TEST_F(SampleTool, LeavesAnExistingFileAloneWithoutForce) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the tool runs.
    std::ofstream(image_) << "not an image";
    Result r = sample({"--size", "16M", image_});
    // Refusing an existing file is status 1; a bad command line is 2.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("exists; use --force"), std::string::npos) << r.output;
    EXPECT_EQ(slurp(image_), "not an image");

    r = sample({"--size", "16M", "--force", image_});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(fs::file_size(image_), 16u << 20);
}

TEST_F(SampleTool, RefusesBadCommandLines) {
    const std::string image = image_;
    // 99999999999999999999 is too big for 64 bits. 9000000000 fits, but times 2^30 it is about
    // 9.66e18, past the signed 64-bit limit of about 9.22e18.
    const std::vector<std::vector<std::string>> cases = {
        {"--size", "abc", image},
        {"--size", "0", image},
        {"--size", "12Q", image},
        {"--size", "-5M", image},
        {"--size", "64MB", image},
        {"--size", "99999999999999999999", image},
        {"--size", "9000000000G", image},
        {"--size", "2M", image}, // smaller than the tree
        {"--large", "0", image},
        {"--large", "1G", image}, // bigger than the default image
        {"--size", "16M", "--large", "15M", image},
        {"--bogus", image},
        {"--size"},
        {},
        {image, image + ".2"},
        {"--list", image},
    };
    for (const auto &args : cases) {
        std::string line;
        for (const std::string &a : args)
            line += a + " ";
        SCOPED_TRACE(line);
        Result r = sample(args);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find("cirrova-sample"), std::string::npos) << r.output;
        // The cases share one path, so a file left by one would also fail this check in those
        // after it.
        EXPECT_FALSE(fs::exists(image_));
    }

    Result help = sample({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the very start, so nothing may be printed before the
    // usage line.
    EXPECT_EQ(help.output.rfind("Usage: cirrova-sample", 0), 0u) << help.output;
    EXPECT_NE(help.output.find("--version"), std::string::npos) << help.output;
}

// As coreutils does it: name, package and version on the first line, then
// the copyright and the licence.
TEST_F(SampleTool, PrintsItsVersion) {
    Result r = sample({"--version"});
    EXPECT_EQ(r.status, 0);
    // CIRROVA_VERSION has to be a string literal, since it is joined to its neighbours at compile
    // time.
    EXPECT_EQ(r.output.rfind("cirrova-sample (Cirrova) " CIRROVA_VERSION "\nCopyright (C) ", 0), 0u)
        << r.output;
    EXPECT_NE(r.output.find("\nLicense GPLv2+"), std::string::npos) << r.output;
}

} // namespace
