// What stat(2), readdir(3) and a recursive walk show of placeholders.
#include "fixture.h"

#include <dirent.h>

#include <filesystem>
#include <set>

namespace e2e {
namespace {

class Attributes : public DriverTest {};

constexpr std::size_t BIG = (3u << 20) + 7;
constexpr int LARGE_DIR_ENTRIES = 300;

std::vector<Entry> layout() {
    std::vector<Entry> entries{
        plain_file("/plain.txt", "an ordinary file"),
        plain_dir("/plain-dir"),
        placeholder("/empty"),
        placeholder("/small", pattern(600, 1)),
        placeholder("/cluster", pattern(4096, 2)),
        placeholder("/big", pattern(BIG, 3)),
        offline_placeholder("/offline", pattern(5000, 4)),
        placeholder_dir("/cloud"),
        placeholder_dir("/docs"),
        plain_file("/docs/a.txt", "a"),
        placeholder_dir("/docs/nested"),
        placeholder("/docs/nested/deep.bin", pattern(70000, 5)),
        plain_dir("/docs/sub"),
        placeholder("/docs/sub/leaf", pattern(10, 6)),
        placeholder_dir("/large"),
    };
    // Enough names that the index no longer fits in its root.
    for (int i = 0; i < LARGE_DIR_ENTRIES; ++i)
        entries.push_back(plain_file("/large/entry-" + std::to_string(i)));
    // A plain twin of each placeholder file, with the same content.
    entries.push_back(plain_dir("/twins"));
    for (const Entry &e : std::vector<Entry>(entries))
        if (e.tag && e.type == S_IFREG)
            entries.push_back(
                plain_file("/twins/" + e.path.substr(e.path.rfind('/') + 1), e.content));
    return entries;
}

TEST_P(Attributes, StatShowsPlaceholdersAsFilesAndDirectories) {
    const std::vector<Entry> entries = layout();
    ASSERT_EQ("", make_volume(image, entries));
    IndexSizes large;
    ASSERT_EQ("", index_allocation(image, "/large", &large));
    ASSERT_GT(large.data_size, 0) << "the index of /large should have left its root";
    ASSERT_NO_FATAL_FAILURE(mount());
    // The driver loads the plugin when a request first meets a placeholder.
    EXPECT_EQ(0u, occurrences(log(), PLUGIN_BANNER)) << log();

    struct Expected {
        const char *path;
        mode_t mode;
        off_t size;
        blkcnt_t blocks; // -1: those of the plain twin
        nlink_t nlink;
    };
    const Expected cases[] = {
        // Placeholder files report the size of their data, and the blocks
        // it takes on the disk as the driver counts a plain file's.
        {"empty", PLACEHOLDER_FILE, 0, 0, 1},
        {"small", PLACEHOLDER_FILE, 600, -1, 1},
        {"cluster", PLACEHOLDER_FILE, 4096, 8, 1},
        {"big", PLACEHOLDER_FILE, BIG, -1, 1},
        {"offline", PLACEHOLDER_FILE, 5000, 16, 1}, // its content is on this disk
        {"docs/nested/deep.bin", PLACEHOLDER_FILE, 70000, -1, 1},
        {"docs/sub/leaf", PLACEHOLDER_FILE, 10, -1, 1},
        // Freshly mounted, a directory whose index fits in its root shows
        // size 0; a larger one its index allocation. Always one link.
        {"cloud", PLACEHOLDER_DIR, 0, 0, 1},
        {"docs", PLACEHOLDER_DIR, 0, 0, 1},
        {"docs/nested", PLACEHOLDER_DIR, 0, 0, 1},
        {"large", PLACEHOLDER_DIR, large.data_size, large.allocated_size / 512, 1},
        // Ordinary inodes, for contrast: the driver's own reporting.
        {"plain-dir", PLAIN_DIR, 0, 0, 1},
        {"docs/sub", PLAIN_DIR, 0, 0, 1},
    };
    for (const Expected &c : cases) {
        SCOPED_TRACE(c.path);
        struct stat st;
        ASSERT_EQ(0, stat(at(c.path).c_str(), &st)) << std::strerror(errno);
        EXPECT_EQ(c.mode, st.st_mode) << std::oct << st.st_mode;
        EXPECT_EQ(c.size, st.st_size);
        if (S_ISREG(c.mode)) {
            const std::string name = c.path, twin = "twins/" + name.substr(name.rfind('/') + 1);
            struct stat plain;
            ASSERT_EQ(0, stat(at(twin).c_str(), &plain)) << twin << ": " << std::strerror(errno);
            EXPECT_EQ(plain.st_blocks, st.st_blocks) << "blocks of the plain twin " << twin;
        }
        if (c.blocks >= 0) {
            EXPECT_EQ(c.blocks, st.st_blocks);
        }
        EXPECT_EQ(c.nlink, st.st_nlink);
    }
    struct stat plain;
    ASSERT_EQ(0, stat(at("plain.txt").c_str(), &plain));
    EXPECT_EQ(PLAIN_FILE, plain.st_mode);
}

// On 64 KiB clusters a directory's index allocation is larger than the
// index it holds: the placeholder shows the size of its index and the
// blocks of its allocation, as the driver shows its plain twin.
TEST_P(Attributes, DirectoriesOnLargeClustersShowTheirIndexSizeAndAllocation) {
    std::vector<Entry> entries{placeholder_dir("/cloud"), plain_dir("/plain")};
    for (const char *dir : {"/cloud/", "/plain/"})
        for (int i = 0; i < 300; ++i)
            entries.push_back(plain_file(dir + std::to_string(i)));
    cluster_size = 64 << 10;
    ASSERT_EQ("", make_volume(image, entries, volume_size, cluster_size));
    IndexSizes cloud, plain;
    ASSERT_EQ("", index_allocation(image, "/cloud", &cloud));
    ASSERT_EQ("", index_allocation(image, "/plain", &plain));
    ASSERT_LT(cloud.data_size, cloud.allocated_size) << "the case needs the two sizes apart";
    ASSERT_NO_FATAL_FAILURE(mount());
    struct stat placeholder, twin;
    ASSERT_EQ(0, stat(at("cloud").c_str(), &placeholder)) << std::strerror(errno);
    ASSERT_EQ(0, stat(at("plain").c_str(), &twin)) << std::strerror(errno);
    EXPECT_EQ(PLACEHOLDER_DIR, placeholder.st_mode);
    EXPECT_EQ(cloud.data_size, placeholder.st_size);
    EXPECT_EQ(cloud.allocated_size / 512, placeholder.st_blocks);
    EXPECT_EQ(twin.st_size, placeholder.st_size);
    EXPECT_EQ(twin.st_blocks, placeholder.st_blocks);
}

// The driver masks the plugin's permissions with fmask and dmask, and
// replaces them by those of the security descriptor when it maps users.
TEST_P(Attributes, ModesFollowTheMountOptions) {
    ASSERT_NO_FATAL_FAILURE(
        mount({placeholder("/file", "data"), placeholder_dir("/dir"), plain_file("/plain")}));
    const struct {
        const char *options;
        mode_t file, dir, plain;
        uid_t uid;
    } cases[] = {
        {"", PLACEHOLDER_FILE, PLACEHOLDER_DIR, PLAIN_FILE, 0},
        {"fmask=0137,dmask=0027", S_IFREG | 0440, S_IFDIR | 0550, S_IFREG | 0640, 0},
        {"umask=0222", PLACEHOLDER_FILE, PLACEHOLDER_DIR, S_IFREG | 0555, 0},
        {"uid=1000,gid=1000", PLACEHOLDER_FILE, PLACEHOLDER_DIR, PLAIN_FILE, 1000},
        {"permissions", S_IFREG | 0777, S_IFDIR | 0777, PLAIN_FILE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("-o ") + c.options);
        if (&c != cases) {
            options = c.options;
            ASSERT_NO_FATAL_FAILURE(remount());
        }
        const struct {
            const char *path;
            mode_t mode;
        } expected[] = {{"file", c.file}, {"dir", c.dir}, {"plain", c.plain}};
        for (const auto &e : expected) {
            struct stat st;
            ASSERT_EQ(0, stat(at(e.path).c_str(), &st)) << e.path << ": " << std::strerror(errno);
            EXPECT_EQ(e.mode, st.st_mode) << e.path << ": 0" << std::oct << st.st_mode;
            EXPECT_EQ(c.uid, st.st_uid) << e.path;
        }
        // Whatever the mode shows, the content is there to read.
        EXPECT_EQ("data", read_file(at("file")));
    }
}

TEST_P(Attributes, ReaddirAndWalksSeeEveryEntryWithItsType) {
    const std::vector<Entry> entries = layout();
    ASSERT_NO_FATAL_FAILURE(mount(entries));

    // In an ordinary parent (the root) and in a placeholder one.
    const struct {
        const char *dir;
        std::map<std::string, unsigned char> types;
    } listings[] = {
        {"",
         {{"plain.txt", DT_REG},
          {"plain-dir", DT_DIR},
          {"empty", DT_REG},
          {"small", DT_REG},
          {"cluster", DT_REG},
          {"big", DT_REG},
          {"offline", DT_REG},
          {"cloud", DT_DIR},
          {"docs", DT_DIR},
          {"large", DT_DIR},
          {"twins", DT_DIR}}},
        {"docs", {{"a.txt", DT_REG}, {"nested", DT_DIR}, {"sub", DT_DIR}}},
        {"docs/nested", {{"deep.bin", DT_REG}}},
        {"cloud", {}},
    };
    for (const auto &expected : listings) {
        SCOPED_TRACE(std::string("listing /") + expected.dir);
        Listing listing = list(at(expected.dir));
        ASSERT_EQ(0, listing.error) << std::strerror(listing.error);
        EXPECT_TRUE(listing.dot);
        EXPECT_TRUE(listing.dotdot);
        EXPECT_EQ(expected.types, listing.types);
        EXPECT_EQ(expected.types.size(), listing.entries);
    }

    Listing large = list(at("large"));
    ASSERT_EQ(0, large.error);
    EXPECT_EQ(static_cast<std::size_t>(LARGE_DIR_ENTRIES), large.entries);
    EXPECT_EQ(static_cast<std::size_t>(LARGE_DIR_ENTRIES), large.types.size());
    for (int i = 0; i < LARGE_DIR_ENTRIES; ++i)
        EXPECT_EQ(DT_REG, large.types["entry-" + std::to_string(i)]) << i;

    // A walk descends into placeholder directories, at any depth.
    std::set<std::string> walked, laid_out;
    for (const Entry &entry : entries)
        laid_out.insert(entry.path.substr(1));
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(mountpoint, ec), end; !ec && it != end;
         it.increment(ec))
        walked.insert(fs::relative(it->path(), mountpoint).string());
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(laid_out, walked);
}

E2E_ON_BOTH_DRIVERS(Attributes);

} // namespace
} // namespace e2e
