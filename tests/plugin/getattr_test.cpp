// getattr: type, permissions, size and blocks of placeholder files and
// directories; a directory's sizes read from its index allocation and cached.
#include "fixture.h"

#include <climits>
#include <cstring>
#include <utility>

namespace {

using host::Call;
using host::counters;
using host::PluginTest;

constexpr unsigned long KNOWN_SIZE = 1UL << NI_KnownSize;

// A stat record as the driver prepares it: every byte set, so that any
// member the handler should not touch shows up when compared.
struct stat prepared() {
    struct stat st;
    std::memset(&st, 0xA5, sizeof st);
    return st;
}

void expect_same(const struct stat &expected, const struct stat &actual) {
    EXPECT_EQ(0, std::memcmp(&expected, &actual, sizeof expected))
        << "members other than mode, nlink, size and blocks changed";
}

struct FileCase {
    std::size_t size;
    blkcnt_t blocks;
    std::uint32_t tag;
    bool offline = false; // reported alike: only its open is refused
};

void PrintTo(const FileCase &c, std::ostream *os) {
    *os << c.size << " bytes" << (c.offline ? ", offline" : "");
}

class GetattrFile : public PluginTest, public testing::WithParamInterface<FileCase> {};

TEST_P(GetattrFile, ReportsRegularFileWithDataSizeAndAllocatedBlocks) {
    const FileCase &c = GetParam();
    host::Node file = volume.file("/file", std::string(c.size, 'x'), c.tag, c.offline);
    struct stat st = prepared(), expected = st;
    expected.st_mode = S_IFREG | 0555;
    expected.st_size = static_cast<off_t>(c.size);
    expected.st_blocks = c.blocks;

    ASSERT_EQ(0, ops.getattr(file.ni, file.reparse, &st));
    EXPECT_EQ(0100555u, st.st_mode); // 33133
    EXPECT_EQ(static_cast<off_t>(c.size), st.st_size);
    EXPECT_EQ(c.blocks, st.st_blocks);
    expect_same(expected, st); // st_nlink included: files keep the driver's count
    EXPECT_EQ(0u, counters().of(Call::attr_open)) << "a file's size comes from its inode";
}

INSTANTIATE_TEST_SUITE_P(Sizes, GetattrFile,
                         // Data in the inode's record takes its size rounded up
                         // to 8 bytes; 800 bytes no longer fit, and take a cluster.
                         testing::Values(FileCase{0, 0, 0x9000001A}, FileCase{1, 1, 0x9000101A},
                                         FileCase{511, 1, 0x9000701A}, FileCase{512, 1, 0x9000F01A},
                                         FileCase{513, 2, 0x9000001A}, FileCase{800, 8, 0x9000A01A},
                                         FileCase{1 << 20, 2048, 0x9000001A},
                                         FileCase{600, 2, 0x9000001A, true}),
                         [](const auto &info) {
                             return "bytes" + std::to_string(info.param.size) +
                                    (info.param.offline ? "_offline" : "");
                         });

// A file's blocks are what its data takes on the disk, as the drivers count
// a plain file's: holes, compression and online-only content change them,
// where the data size would not.
using GetattrAllocation = PluginTest;

// 512-byte blocks of what the library reports allocated to the data.
blkcnt_t blocks_on_disk(const ntfsvol::DataLayout &layout) {
    const std::int64_t bytes =
        layout.sparse || layout.compressed ? layout.compressed_size : layout.allocated_size;
    return (bytes + 511) / 512;
}

TEST_F(GetattrAllocation, FilesCountTheBlocksTheirDataTakesOnTheDisk) {
    const std::string text = "the local part of a sparse file\n";
    std::string compressible;
    while (compressible.size() < 20000)
        compressible += "a line that compresses well; ";
    compressible.resize(20000);
    volume.compressed_dir("/compressed");
    volume.file("/non-resident", std::string(5000, 'n'));
    volume.sparse_file("/sparse", text + std::string((1 << 20) - text.size(), '\0'));
    volume.file("/compressed/text", compressible);
    {
        // Offline as a sync client leaves it: the size recorded, no cluster.
        host::Node offline = volume.file("/offline", {}, ntfs::CLOUD_TAG, true);
        host::Uncounted ours;
        ntfs_attr *data = ntfs_attr_open(offline.ni, AT_DATA, AT_UNNAMED, 0);
        ASSERT_NE(nullptr, data);
        EXPECT_EQ(0, ntfs_attr_truncate(data, 48 << 10));
        ntfs_attr_close(data);
    }
    const struct {
        const char *path;
        blkcnt_t blocks; // -1: whatever the layout gives
    } cases[] = {
        {"/non-resident", 16}, // two 4 KiB clusters
        {"/sparse", -1},
        {"/compressed/text", -1},
        {"/offline", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const ntfsvol::DataLayout layout = volume.layout(c.path);
        const blkcnt_t expected = c.blocks < 0 ? blocks_on_disk(layout) : c.blocks;
        EXPECT_EQ(expected, blocks_on_disk(layout)) << ntfsvol::describe(layout);
        // Each case tells the allocation from the data size.
        EXPECT_NE((layout.data_size + 511) / 512, expected) << ntfsvol::describe(layout);
        host::Node file = volume.open(c.path);
        counters() = {};
        struct stat st = prepared();
        ASSERT_EQ(0, ops.getattr(file.ni, file.reparse, &st));
        EXPECT_EQ(layout.data_size, st.st_size);
        EXPECT_EQ(expected, st.st_blocks);
        EXPECT_EQ(0u, counters().of(Call::attr_open)) << "a file's blocks come from its inode";
    }
}

// A damaged disk can hold any allocated size: the count never overflows nor
// goes below zero.
TEST_F(GetattrAllocation, AnyAllocatedSizeGivesABlockCountInRange) {
    host::Node file = volume.file("/file", "data");
    const s64 allocated = file.ni->allocated_size;
    constexpr s64 MAX = INT64_MAX;
    const struct {
        s64 allocated;
        blkcnt_t blocks;
    } cases[] = {
        {MAX, MAX / 512 + 1},   // 511 bytes past the last whole block
        {MAX - 511, MAX / 512}, // whole blocks only
        {MAX - 512, MAX / 512}, {1, 1}, {0, 0}, {-1, 0}, {INT64_MIN, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.allocated);
        file.ni->allocated_size = c.allocated;
        struct stat st = prepared();
        ASSERT_EQ(0, ops.getattr(file.ni, file.reparse, &st));
        EXPECT_EQ(c.blocks, st.st_blocks);
    }
    file.ni->allocated_size = allocated;
}

using GetattrDirectory = PluginTest;

// The data and allocated sizes of a directory's index allocation, read by
// the test itself; zeros, and a failure, when it has none.
std::pair<s64, s64> index_allocation_sizes(const host::Node &dir) {
    host::Uncounted ours;
    ntfs_attr *index = ntfs_attr_open(dir.ni, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4);
    if (!index) {
        ADD_FAILURE() << "no index allocation: " << std::strerror(errno);
        return {0, 0};
    }
    const std::pair<s64, s64> sizes{index->data_size, index->allocated_size};
    ntfs_attr_close(index);
    return sizes;
}

TEST_F(GetattrDirectory, ReadsIndexAllocationOnceAndCachesIt) {
    // Enough entries that the index no longer fits in its root.
    host::Node dir = volume.dir("/big", ntfs::CLOUD_TAG, 300);
    const auto [data_size, allocated_size] = index_allocation_sizes(dir);
    ASSERT_GT(allocated_size, 0);
    dir.ni->state &= ~KNOWN_SIZE;
    dir.ni->data_size = dir.ni->allocated_size = 0;

    struct stat st = prepared(), expected = st;
    expected.st_mode = S_IFDIR | 0555;
    expected.st_nlink = 1;
    expected.st_size = data_size;
    expected.st_blocks = allocated_size / 512;
    ASSERT_EQ(0, ops.getattr(dir.ni, dir.reparse, &st));
    EXPECT_EQ(040555u, st.st_mode); // 16749
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_EQ(data_size, st.st_size);
    expect_same(expected, st);
    EXPECT_TRUE(dir.ni->state & KNOWN_SIZE);
    EXPECT_EQ(data_size, dir.ni->data_size);
    EXPECT_EQ(allocated_size, dir.ni->allocated_size);
    EXPECT_EQ(1u, counters().of(Call::attr_open));

    struct stat again = prepared();
    ASSERT_EQ(0, ops.getattr(dir.ni, dir.reparse, &again));
    expect_same(expected, again);
    EXPECT_EQ(1u, counters().of(Call::attr_open)) << "cached sizes must not be read again";
}

// On 64 KiB clusters a directory's index allocation is larger than the index
// it holds, where on 4 KiB clusters the two are equal: the size is the
// index's, the blocks are the allocation's.
class GetattrLargeClusters : public PluginTest {
  protected:
    GetattrLargeClusters() : PluginTest(64 << 10) {}
};

TEST_F(GetattrLargeClusters, DirectorySizeIsItsIndexAndBlocksItsAllocation) {
    ASSERT_EQ(64u << 10, volume.vol()->cluster_size);
    host::Node dir = volume.dir("/big", ntfs::CLOUD_TAG, 300);
    const auto [data_size, allocated_size] = index_allocation_sizes(dir);
    ASSERT_LT(data_size, allocated_size) << "the case needs the two sizes apart";
    dir.ni->state &= ~KNOWN_SIZE;
    struct stat st = prepared();
    ASSERT_EQ(0, ops.getattr(dir.ni, dir.reparse, &st));
    EXPECT_EQ(data_size, st.st_size);
    EXPECT_EQ(allocated_size / 512, st.st_blocks);
    EXPECT_EQ(data_size, dir.ni->data_size);
    EXPECT_EQ(allocated_size, dir.ni->allocated_size);
}

TEST_F(GetattrDirectory, CachedSizesRoundBlocksDown) {
    host::Node dir = volume.dir("/cached");
    dir.ni->state |= KNOWN_SIZE;
    dir.ni->data_size = 512;
    dir.ni->allocated_size = 800;
    struct stat st = prepared();
    ASSERT_EQ(0, ops.getattr(dir.ni, dir.reparse, &st));
    EXPECT_EQ(512, st.st_size);
    EXPECT_EQ(1, st.st_blocks) << "800 bytes allocated are one whole block";
    EXPECT_EQ(0u, counters().of(Call::attr_open));
}

TEST_F(GetattrDirectory, WithoutIndexAllocationKeepsInodeSizesAndTriesAgain) {
    host::Node dir = volume.dir("/small", ntfs::CLOUD_TAG, 2);
    dir.ni->state &= ~KNOWN_SIZE;
    dir.ni->data_size = 1234;
    dir.ni->allocated_size = 4096;
    for (int call = 1; call <= 2; ++call) {
        struct stat st = prepared();
        ASSERT_EQ(0, ops.getattr(dir.ni, dir.reparse, &st));
        EXPECT_EQ(040555u, st.st_mode);
        EXPECT_EQ(1u, st.st_nlink);
        EXPECT_EQ(1234, st.st_size);
        EXPECT_EQ(8, st.st_blocks);
        EXPECT_FALSE(dir.ni->state & KNOWN_SIZE);
        EXPECT_EQ(static_cast<unsigned>(call), counters().of(Call::attr_open));
    }
}

} // namespace
