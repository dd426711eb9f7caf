// What the plugin reads from the volume is hostile input: a damaged or
// crafted disk can hold any bit pattern in any field. Here the inode and its
// records, as the library read them, hold such values; every handler must
// answer without undefined behaviour (the sanitized build aborts on any),
// and report sizes in range.
#include "fixture.h"

#include <fcntl.h>

#include <bit>
#include <climits>
#include <cstring>

namespace {

using host::Call;
using host::counters;
using host::Node;

constexpr s64 MAX = INT64_MAX;
constexpr unsigned long KNOWN_SIZE = 1UL << NI_KnownSize;

// Stores `bits` in the inode's file attributes as the library does from
// the disk: FILE_ATTR_FLAGS has no enumerator above bit 29.
void set_file_attributes(ntfs_inode *ni, std::uint32_t bits) {
    const le32 stored = cpu_to_le32(bits);
    std::memcpy(&ni->flags, &stored, sizeof stored);
}

std::uint32_t file_attributes(const ntfs_inode *ni) {
    le32 stored;
    std::memcpy(&stored, &ni->flags, sizeof stored);
    return le32_to_cpu(stored);
}

class Hostile : public host::PluginTest {
  protected:
    // Non-resident data: its sizes are in the attribute's record.
    Node file = volume.file("/placeholder", std::string(5000, 'c'));

    // The record of the unnamed data attribute, in the inode's copy of its
    // MFT record: where ntfs_attr_open reads the sizes from. Changed only
    // in memory, never written back.
    ATTR_RECORD *data_record() {
        host::Uncounted ours;
        ntfs_attr_search_ctx *search = ntfs_attr_get_search_ctx(file.ni, nullptr);
        EXPECT_NE(nullptr, search);
        if (!search) return nullptr;
        ATTR_RECORD *a = nullptr;
        if (!ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, search))
            a = search->attr;
        ntfs_attr_put_search_ctx(search);
        EXPECT_TRUE(a && a->non_resident);
        return a;
    }
};

// Bits 30 and 31 of the file attributes are outside FILE_ATTR_FLAGS: open
// and truncate still read the offline bit right.
TEST_F(Hostile, FileAttributesOutsideTheEnumsRange) {
    const std::uint32_t attributes = file_attributes(file.ni);
    const struct {
        std::uint32_t added;
        bool offline;
    } cases[] = {
        {0x40000000, false}, {0x80000000, false},
        {0xC0000000, false}, {0x80000000 | ntfs::FILE_ATTRIBUTE_OFFLINE, true},
        {0xFFFFFFFF, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.added);
        set_file_attributes(file.ni, attributes | c.added);
        struct stat st {};
        ASSERT_EQ(0, ops.getattr(file.ni, file.reparse, &st));
        EXPECT_EQ(S_IFREG | 0555u, st.st_mode);
        fuse_file_info fi{};
        fi.flags = O_RDWR;
        EXPECT_EQ(c.offline ? -EREMOTE : 0, ops.open(file.ni, file.reparse, &fi));
        EXPECT_EQ(c.offline ? -EREMOTE : 0, ops.truncate(file.ni, file.reparse, 5000));
    }
    set_file_attributes(file.ni, attributes);
    EXPECT_EQ(std::string(5000, 'c'), host::data_of(file.ni));
}

// A size the inode holds, whatever its value: never below zero, and the
// blocks never overflow (the file's blocks: GetattrAllocation).
TEST_F(Hostile, GetattrReportsSizesInRange) {
    Node dir = volume.dir("/cloud");
    const s64 data_size = file.ni->data_size;
    const struct {
        s64 size;
        off_t reported;
        blkcnt_t directory_blocks; // the size as an index allocation
    } cases[] = {
        {MAX, MAX, MAX / 512}, {MAX - 511, MAX - 511, MAX / 512}, {1, 1, 0}, {0, 0, 0}, {-1, 0, 0},
        {INT64_MIN, 0, 0},     {INT64_MIN + 511, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        file.ni->data_size = c.size;
        struct stat st {};
        ASSERT_EQ(0, ops.getattr(file.ni, file.reparse, &st));
        EXPECT_EQ(c.reported, st.st_size);

        dir.ni->state |= KNOWN_SIZE;
        dir.ni->data_size = dir.ni->allocated_size = c.size;
        ASSERT_EQ(0, ops.getattr(dir.ni, dir.reparse, &st));
        EXPECT_EQ(c.reported, st.st_size);
        EXPECT_EQ(c.directory_blocks, st.st_blocks);
    }
    file.ni->data_size = data_size;
    dir.ni->state &= ~KNOWN_SIZE;
}

// The data size read clips to comes from the attribute's record. Past the
// content the library gives what it gives; negative sizes hold nothing,
// and a negative offset is the library's to refuse.
TEST_F(Hostile, ReadClipsToAnyDataSizeWithoutOverflow) {
    ATTR_RECORD *a = data_record();
    ASSERT_NE(nullptr, a);
    const sle64 stored = a->data_size;
    const struct {
        s64 data_size;
        off_t offset;
        std::size_t size;
        int expected; // INT_MIN: a negative errno from the library
    } cases[] = {
        {-1, 0, 100, 0},
        {INT64_MIN, 0, 100, 0},
        {INT64_MIN, INT64_MIN, 100, INT_MIN},
        {MAX, -1, 100, INT_MIN},
        {MAX, INT64_MIN, 100, INT_MIN},
        {MAX, 100, 100, 100},
        {MAX - 511, 4900, 100, 100},
        {4000, 3950, 100, 50}, // a data size below what was written
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.size << " bytes at " << c.offset << " of " << c.data_size);
        a->data_size = cpu_to_sle64(c.data_size);
        std::string buf(c.size, '\xEE');
        const int n = ops.read(file.ni, file.reparse, buf.data(), c.size, c.offset, nullptr);
        if (c.expected == INT_MIN) {
            EXPECT_LT(n, 0);
            EXPECT_EQ(n, -counters().failure_error) << "the library's error";
        } else {
            ASSERT_EQ(c.expected, n);
            EXPECT_EQ(std::string(static_cast<std::size_t>(n), 'c'),
                      buf.substr(0, static_cast<std::size_t>(n)));
        }
    }
    a->data_size = stored;
}

} // namespace
