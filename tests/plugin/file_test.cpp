// open, release, read, write and truncate of placeholder files.
#include "fixture.h"

#include <fcntl.h>

#include <climits>
#include <cstring>
#include <limits>

namespace {

using host::Call;
using host::counters;
using host::Fault;
using host::Node;

// `size` bytes that differ from position to position.
std::string pattern(std::size_t size, char seed = 'a') {
    // The values repeat with a period of 23, which shares no factor with a power of two, so data
    // taken from a wrong block offset does not match. With seed 'A', position 1 << 20 leaves
    // remainder 6 and holds 'G', while position 0 holds 'A'.
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(seed + i % 23);
    return s;
}

// GoogleTest builds a new object for each test, so `file` starts from the same 600 bytes whatever
// an earlier test did. Its initializer uses `volume`, which is ready because the base class is
// constructed first.
class FileTest : public host::PluginTest {
  protected:
    // A placeholder file with 600 bytes of local content.
    Node file = volume.file("/placeholder", pattern(600));

    // Calls the plugin with a buffer of exactly `size` bytes. The 0xEE filler occurs in no pattern
    // used here, so a byte that is counted but never stored shows up as a mismatch. On success
    // `out` shrinks to the returned count, so comparing it checks the length too; on failure it
    // keeps the filler.
    int read(Node &node, std::string &out, std::size_t size, off_t offset) {
        out.assign(size, '\xEE');
        int n = ops.read(node.ni, node.reparse, out.data(), size, offset, nullptr);
        if (n >= 0) out.resize(static_cast<std::size_t>(n));
        return n;
    }
    // Returns the plugin's result unchanged: the byte count, or a negative errno value.
    int write(Node &node, const std::string &data, off_t offset) {
        return ops.write(node.ni, node.reparse, data.data(), data.size(), offset, nullptr);
    }
    std::vector<host::Message> messages() const { return log.plugin(); }
};

// ---------------------------------------------------------------- open

TEST_F(FileTest, OpenAcceptsLocalContentAndRefusesOfflineInEveryAccessMode) {
    // Same content as `file`, but created offline, so the differing results below come from that
    // state and not from the data.
    Node offline = volume.file("/online-only", pattern(600), ntfs::CLOUD_TAG, true);
    for (int flags : {O_RDONLY, O_WRONLY, O_RDWR, O_RDWR | O_APPEND, O_WRONLY | O_TRUNC}) {
        SCOPED_TRACE(flags);
        fuse_file_info fi{};
        fi.flags = flags;
        EXPECT_EQ(0, ops.open(file.ni, file.reparse, &fi));
        EXPECT_EQ(-EREMOTE, ops.open(offline.ni, offline.reparse, &fi));
        EXPECT_EQ(0u, fi.fh) << "uncompressed data: nothing to finish at release";
    }
    // An open for writing looks whether the data is compressed; one for reading does not.
    EXPECT_EQ(4u, counters().opened) << "the four opens for writing";
}

TEST_F(FileTest, OpenReadsNoFileInformationAndReleaseDoesNothing) {
    fuse_file_info fi{};
    EXPECT_EQ(0, ops.open(file.ni, file.reparse, nullptr)) << "the file information is not read";
    // Release has to return 0 without following any of its three pointers.
    EXPECT_EQ(0, ops.release(nullptr, nullptr, nullptr));
    EXPECT_EQ(0, ops.release(file.ni, file.reparse, &fi));
}

// ---------------------------------------------------------------- read

TEST_F(FileTest, ReadClipsToTheData) {
    const std::string content = pattern(600);
    struct {
        std::size_t size;
        off_t offset;
        // The count is the smaller of the size asked for and what is left after the offset: 100
        // bytes at 550 give 50. An offset at or past the end, such as 600 or 700, gives 0 and not
        // an error.
        int expected;
    } cases[] = {{800, 0, 600},  {600, 0, 600}, {800, 600, 0}, {800, 700, 0},
                 {100, 550, 50}, {1, 599, 1},   {0, 10, 0},    {4096, 0, 600}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes at " << c.offset);
        std::string got;
        ASSERT_EQ(c.expected, read(file, got, c.size, c.offset));
        // The offset is capped at 600 because substr throws when it starts past the end of the
        // string; starting exactly at the end gives the empty string that offset 700 needs.
        EXPECT_EQ(
            content.substr(static_cast<std::size_t>(std::min<off_t>(c.offset, 600)), c.expected),
            got);
    }
    // The count includes the reads that return 0, so neither a zero size nor an offset past the
    // end skips the attribute open.
    EXPECT_EQ(counters().opened, std::size(cases)) << "one attribute open per call";
    EXPECT_TRUE(messages().empty());
}

TEST_F(FileTest, ReadOfLargeFileAtOffsets) {
    const std::string content = pattern(3 << 20, 'A');
    Node large = volume.file("/large", content, ntfs::cloud_tag(0xB));
    std::string got;
    ASSERT_EQ(1 << 20, read(large, got, 1 << 20, 1 << 20));
    EXPECT_EQ(content.substr(1 << 20, 1 << 20), got);
    // The last 4096 bytes, starting at 3141632, so the read ends exactly at the end of the data.
    ASSERT_EQ(4096, read(large, got, 4096, (3 << 20) - 4096));
    EXPECT_EQ(content.substr((3 << 20) - 4096), got);
}

TEST_F(FileTest, ReadPassesOnAFailedAttributeOpen) {
    // A directory has no data attribute: the library says ENOENT.
    Node dir = volume.dir("/folder");
    char buf[16];
    EXPECT_EQ(-ENOENT, ops.read(dir.ni, dir.reparse, buf, 16, 0, nullptr));
    // For an attribute open, the made-up result 0 is a null pointer, and EMFILE is the errno that
    // goes with it. The plugin has to hand back that errno negated.
    host::arm(Call::attr_open, {Fault::returns(0, EMFILE)});
    EXPECT_EQ(-EMFILE, ops.read(file.ni, file.reparse, buf, 16, 0, nullptr));
    EXPECT_TRUE(messages().empty());
}

// The message names the offset of the transfer that came up short, not
// the bytes read before it: the read starts inside the file.
TEST_F(FileTest, ReadContinuesAfterAShortTransferAndLogsIt) {
    // Armed faults are used up in order, one per call, and later calls run normally. The 800 bytes
    // asked for at 50 are clipped to 550, which arrive as 100 at offset 50, 200 at 150 and the
    // remaining 250 at 350.
    host::arm(Call::attr_pread, {Fault::shortened(100), Fault::shortened(200)});
    std::string got;
    ASSERT_EQ(550, read(file, got, 800, 50));
    EXPECT_EQ(pattern(600).substr(50), got);
    EXPECT_EQ(3u, counters().of(Call::attr_pread));
    auto logged = messages();
    // Only the two short transfers are logged; the third delivers all that was left.
    ASSERT_EQ(2u, logged.size());
    for (std::size_t i = 0; i < logged.size(); ++i) {
        EXPECT_EQ("cirrova_read", logged[i].function);
        EXPECT_EQ(static_cast<u32>(NTFS_LOG_LEVEL_PERROR), logged[i].level);
        EXPECT_EQ("cirrova_read error reading inode " + std::to_string(file.ni->mft_no) +
                      " at offset " + (i == 0 ? "50" : "150") + "\n",
                  logged[i].text);
    }
}

// After the first 100 bytes, 500 of the file's 600 remain, so a result of 501 is one more than was
// asked for. The bytes already moved do not turn the failure into a partial success: the caller
// gets the error, not 100.
TEST_F(FileTest, ReadFailsOnAnEmptyOverlongOrFailedTransfer) {
    struct {
        const char *what;
        Fault second; // the first transfer is short, so offsets show in the message
        int expected;
    } cases[] = {
        {"nothing transferred", Fault::returns(0), -EIO},
        {"more than asked", Fault::returns(501), -EIO},
        {"library failure", Fault::returns(-1, EACCES), -EACCES},
        {"failure without errno", Fault::returns(-1, 0), -EIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        host::arm(Call::attr_pread, {Fault::shortened(100), c.second});
        char buf[800];
        EXPECT_EQ(c.expected, ops.read(file.ni, file.reparse, buf, 800, 0, nullptr));
        auto logged = messages();
        // One message is for the short first transfer at offset 0, the other for the failure at
        // offset 100.
        ASSERT_EQ(2u, logged.size());
        EXPECT_EQ("cirrova_read error reading inode " + std::to_string(file.ni->mft_no) +
                      " at offset 100\n",
                  logged[1].text);
        EXPECT_EQ(static_cast<u32>(NTFS_LOG_LEVEL_PERROR), logged[1].level);
    }
    // A failed first transfer, too.
    log.clear();
    host::arm(Call::attr_pread, {Fault::returns(0)});
    char buf[800];
    EXPECT_EQ(-EIO, ops.read(file.ni, file.reparse, buf, 800, 0, nullptr));
    EXPECT_EQ(1u, messages().size());
}

// ---------------------------------------------------------------- write

TEST_F(FileTest, WriteOverwritesAndExtendsWithZeroFilledGap) {
    ASSERT_EQ(5, write(file, "HELLO", 10));
    // The file ends at 600, so writing at 700 leaves a gap of 100 bytes that must read as zeros,
    // and the new size is 700 + 10 = 710.
    ASSERT_EQ(10, write(file, "0123456789", 700));
    std::string expected = pattern(600);
    expected.replace(10, 5, "HELLO");
    expected += std::string(100, '\0') + "0123456789";
    EXPECT_EQ(expected, host::data_of(file.ni));
    EXPECT_EQ(710, file.ni->data_size);
    EXPECT_TRUE(messages().empty());
    // The checks above look at the open inode; after the close the same content is read again by
    // path.
    file.close();
    EXPECT_EQ(expected, volume.content("/placeholder"));
    expect_consistent();
}

TEST_F(FileTest, WriteOfNothingStillOpensTheDataAttribute) {
    EXPECT_EQ(0, write(file, "", 0));
    EXPECT_EQ(1u, counters().opened);
    EXPECT_EQ(0u, counters().of(Call::attr_pwrite));

    Node bare = volume.file("/no-data", "x");
    // Without an unnamed data attribute the open fails, and that error must reach the caller even
    // though there is nothing to write.
    ASSERT_EQ(0, ntfs_attr_remove(bare.ni, AT_DATA, AT_UNNAMED, 0));
    EXPECT_EQ(-ENOENT, write(bare, "", 0));
}

// Found by the fuzz test: libntfs-3g does not check that pos + count fits,
// and copied such a write to wherever the wrapped offset pointed.
TEST_F(FileTest, WriteWhoseEndPassesTheLargestOffsetIsRefused) {
    // A hundred bytes from here would end 90 past the largest offset. The second write is the
    // smallest one that does not fit: one byte starting at the largest offset itself.
    const off_t near_end = std::numeric_limits<off_t>::max() - 10;
    EXPECT_EQ(-EFBIG, write(file, std::string(100, 'x'), near_end));
    EXPECT_EQ(-EFBIG, write(file, "x", std::numeric_limits<off_t>::max()));
    EXPECT_EQ(0u, counters().of(Call::attr_pwrite));
    // Only the original 600 bytes are compared, to show that the refused writes did not land on
    // them.
    EXPECT_EQ(pattern(600), host::data_of(file.ni).substr(0, 600));
}

// A write that ends exactly at the largest offset fits, and reaches the
// library; its transfer is made up, so the volume is not asked to hold it.
TEST_F(FileTest, WriteEndingAtTheLargestOffsetReachesTheLibrary) {
    const off_t end = std::numeric_limits<off_t>::max();
    for (std::size_t size : {std::size_t{1}, std::size_t{10}}) {
        SCOPED_TRACE(size);
        // Reset for each size, so that the count of one transfer below belongs to this write
        // alone.
        counters() = {};
        host::arm(Call::attr_pwrite, {Fault::returns(static_cast<std::int64_t>(size))});
        EXPECT_EQ(static_cast<int>(size),
                  write(file, std::string(size, 'x'), end - static_cast<off_t>(size)));
        EXPECT_EQ(1u, counters().of(Call::attr_pwrite));
    }
    EXPECT_EQ(-EFBIG, write(file, std::string(11, 'x'), end - 10)) << "one byte past it";
}

TEST_F(FileTest, WriteContinuesSilentlyAfterShortTransfers) {
    const std::string data = pattern(1000, 'K');
    // The 1000 bytes go out as 4 at offset 100, 300 at 104 and the last 696 at 404. Unlike a read,
    // a write logs nothing when a transfer is short.
    host::arm(Call::attr_pwrite, {Fault::shortened(4), Fault::shortened(300)});
    ASSERT_EQ(1000, write(file, data, 100));
    EXPECT_EQ(3u, counters().of(Call::attr_pwrite));
    EXPECT_EQ(pattern(100) + data, host::data_of(file.ni));
    EXPECT_TRUE(messages().empty()) << "a short write is not an error";
}

// Each case writes 100 bytes at 700. The first transfer moves 4, so the second asks for 96 at
// offset 704, and 97 is one more than that.
TEST_F(FileTest, WriteFailsOnAnEmptyOverlongOrFailedTransfer) {
    struct {
        const char *what;
        Fault second;
        int expected;
    } cases[] = {
        {"nothing transferred", Fault::returns(0), -EIO},
        // Taken as written, the remainder would wrap and the next transfer
        // would read past the caller's buffer.
        {"more than asked", Fault::returns(97), -EIO},
        {"library failure", Fault::returns(-1, ENOSPC), -ENOSPC},
        {"failure without errno", Fault::returns(-1, 0), -EIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        counters() = {};
        host::arm(Call::attr_pwrite, {Fault::shortened(4), c.second});
        EXPECT_EQ(c.expected, write(file, pattern(100), 700));
        EXPECT_EQ(2u, counters().of(Call::attr_pwrite)) << "no transfer after the failure";
        // The data attribute has to be closed on the failure paths as well.
        EXPECT_EQ(counters().opened, counters().closed);
        auto logged = messages();
        // Only the failure is logged, where the matching read test expects a second message for
        // the short transfer.
        ASSERT_EQ(1u, logged.size());
        EXPECT_EQ("cirrova_write", logged[0].function);
        EXPECT_EQ(static_cast<u32>(NTFS_LOG_LEVEL_PERROR), logged[0].level);
        EXPECT_EQ("cirrova_write error writing to inode " + std::to_string(file.ni->mft_no) +
                      " at offset 704\n",
                  logged[0].text);
    }
    host::arm(Call::attr_open, {Fault::returns(0, EMFILE)});
    EXPECT_EQ(-EMFILE, write(file, "x", 0));
}

// A result is an int: a request for more than INT_MAX bytes moves INT_MAX
// and says so, as read(2) and write(2) do. The transfers are made up: the
// library is never asked to touch that much memory.
TEST_F(FileTest, ReadAndWriteMoveAtMostIntMaxBytesACall) {
    // 3 GiB is 3221225472 bytes, above INT_MAX at 2147483647.
    constexpr std::size_t huge = std::size_t{3} << 30;
    {
        // Keeps the test's own library calls out of the counters until the end of this block.
        host::Uncounted ours;
        ntfs_attr *na = ntfs_attr_open(file.ni, AT_DATA, AT_UNNAMED, 0);
        ASSERT_NE(nullptr, na);
        // The file must really be longer than INT_MAX, or the read would be clipped to its 600
        // bytes and never reach the limit.
        ASSERT_EQ(0, ntfs_attr_truncate(na, static_cast<s64>(huge))) << std::strerror(errno);
        ntfs_attr_close(na);
    }
    // Far smaller than the size passed below, which works only because the armed results replace
    // the real transfers.
    char buf[16];
    // One result is enough when the request is capped. The spare ones catch a plugin that goes on
    // after INT_MAX bytes: it then fails the count of one below instead of reaching the library
    // with the tiny buffer.
    const std::vector<Fault> moved_int_max(3, Fault::returns(INT_MAX));
    host::arm(Call::attr_pread, moved_int_max);
    EXPECT_EQ(INT_MAX, ops.read(file.ni, file.reparse, buf, huge, 0, nullptr));
    host::arm(Call::attr_pwrite, moved_int_max);
    EXPECT_EQ(INT_MAX, ops.write(file.ni, file.reparse, buf, huge, 0, nullptr));
    EXPECT_EQ(1u, counters().of(Call::attr_pread));
    EXPECT_EQ(1u, counters().of(Call::attr_pwrite));
    EXPECT_TRUE(messages().empty());
}

// ------------------------------------------------------------- truncate

TEST_F(FileTest, TruncateShortensExtendsWithZerosAndEmpties) {
    ASSERT_EQ(0, ops.truncate(file.ni, file.reparse, 100));
    EXPECT_EQ(pattern(100), host::data_of(file.ni));
    // Growing again must give zeros from 100 on, not the bytes that were cut off just before.
    ASSERT_EQ(0, ops.truncate(file.ni, file.reparse, 5000));
    EXPECT_EQ(pattern(100) + std::string(4900, '\0'), host::data_of(file.ni));
    ASSERT_EQ(0, ops.truncate(file.ni, file.reparse, 0));
    EXPECT_EQ("", host::data_of(file.ni));
    EXPECT_EQ(3u, counters().opened);
    file.close();
    EXPECT_EQ("", volume.content("/placeholder"));
    expect_consistent();
}

// Both drivers report errno, not the result, when truncate fails: every
// failure must leave errno equal to the error returned, whatever it was before.
TEST_F(FileTest, TruncateFailuresReturnAndLeaveTheErrorInErrno) {
    Node offline = volume.file("/online-only", pattern(600), ntfs::CLOUD_TAG, true);
    Node dir = volume.dir("/folder");
    struct {
        const char *what;
        Node *node;
        // Kept apart from the node, so a case can pair a valid file with null or with another
        // tag's reparse data.
        const REPARSE_POINT *reparse;
        std::vector<std::pair<Call, Fault>> faults;
        int error;
    } cases[] = {
        {"offline placeholder", &offline, offline.reparse, {}, EREMOTE},
        {"directory", &dir, dir.reparse, {}, EINVAL},
        {"null reparse data", &file, nullptr, {}, EINVAL},
        {"symbolic-link tag", &file, &symlink, {}, EINVAL},
        {"data attribute cannot be opened",
         &file,
         file.reparse,
         {{Call::attr_open, Fault::returns(0, EMFILE)}},
         EMFILE},
        // The attribute's close after the failure may change errno.
        {"library failure",
         &file,
         file.reparse,
         {{Call::attr_truncate, Fault::returns(-1, EDQUOT)},
          {Call::attr_close, Fault::returns(0, ESTALE)}},
         EDQUOT},
        // The library's own value for a full volume is -2, not -1.
        {"no space",
         &file,
         file.reparse,
         {{Call::attr_truncate, Fault::returns(-2, ENOSPC)},
          {Call::attr_close, Fault::returns(0, ESTALE)}},
         ENOSPC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &[call, fault] : c.faults)
            host::arm(call, {fault});
        // Starting from 0 shows that errno is really set, and starting from EBADF that an old
        // value is replaced. The two cases that make the library's truncate fail run once for
        // each, which gives the four calls counted at the end.
        for (int stale : {0, EBADF}) {
            errno = stale;
            EXPECT_EQ(-c.error, ops.truncate(c.node->ni, c.reparse, 10));
            EXPECT_EQ(c.error, errno);
            for (const auto &[call, fault] : c.faults)
                host::arm(call, {fault});
        }
        // The last pass armed the faults once more without using them; left in place, they would
        // hit the next case.
        host::disarm();
    }
    errno = EBADF;
    EXPECT_EQ(-EINVAL, ops.truncate(nullptr, file.reparse, 10));
    EXPECT_EQ(EINVAL, errno);

    // Nothing was cut: the offline placeholder keeps its size.
    EXPECT_EQ(4u, counters().of(Call::attr_truncate)) << "only the injected failures ran";
    EXPECT_EQ(600, offline.ni->data_size);
    offline.close();
    EXPECT_EQ(pattern(600), volume.content("/online-only"));
    // Every attempt asked for a size of 10, so the full 600 bytes show that none took effect.
    EXPECT_EQ(pattern(600), host::data_of(file.ni));
}

} // namespace
