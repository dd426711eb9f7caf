// Reading and writing placeholder files, and refusing offline ones.
#include "fixture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace e2e {
namespace {

// Adds nothing to DriverTest. TEST_P ties the tests below to this name, and E2E_ON_BOTH_DRIVERS at
// the end instantiates them under it.
class Data : public DriverTest {};

constexpr std::size_t MiB = 1u << 20;

// Sizes are off_t: files here reach past 4 GiB, beyond a 32-bit size_t.
// Blocks are what the disk holds, compared with plain twins elsewhere
// (attributes_test.cpp, size_on_disk_test.cpp).
void expect_size(const std::string &path, off_t size) {
    // A failed ASSERT leaves this helper alone: the caller carries on with the failure recorded,
    // so callers that depend on the size have to check for that themselves.
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st)) << path << ": " << std::strerror(errno);
    EXPECT_EQ(size, st.st_size) << path;
}

// A negative offset selects write() at the descriptor's own position, which is the start of the
// file, or its end with O_APPEND. Any other offset goes through pwrite(), which on Linux would
// ignore the offset under O_APPEND.
void write_at(const std::string &path, int flags, off_t offset, const std::string &data) {
    Fd fd(path, flags);
    ASSERT_TRUE(fd) << path << ": " << std::strerror(errno);
    ssize_t n = offset < 0 ? write(fd.get(), data.data(), data.size())
                           : pwrite(fd.get(), data.data(), data.size(), offset);
    // A short write is not retried, so it counts as a failure here just as -1 does.
    EXPECT_EQ(static_cast<ssize_t>(data.size()), n) << path << ": " << std::strerror(errno);
}

// ------------------------------------------------------------------ reading

TEST_P(Data, ReadsWholeFilesAndRanges) {
    // The lengths sit on and around boundaries: nothing, one byte, exactly 4096, one byte past 64
    // KiB, and 3 MiB + 7, whose last page holds 7 bytes.
    const std::map<std::string, std::string> files{
        {"empty", ""},
        {"one", "x"},
        {"small", pattern(600, 1)},
        {"cluster", pattern(4096, 2)},
        {"odd", pattern(65537, 3)},
        {"big", pattern(3 * MiB + 7, 4)},
    };
    std::vector<Entry> entries{placeholder_dir("/cloud")};
    for (const auto &[name, content] : files) {
        // The same content goes to the root and to a placeholder directory, so a file is reached
        // both through an ordinary parent and through a placeholder one.
        entries.push_back(placeholder("/" + name, content));
        entries.push_back(placeholder("/cloud/" + name, content));
    }
    ASSERT_NO_FATAL_FAILURE(mount(entries));

    for (const auto &[name, content] : files) {
        for (const std::string &path : {name, "cloud/" + name}) {
            SCOPED_TRACE(path);
            expect_size(at(path), content.size());
            // 1000 does not divide a page, so some reads cross a page boundary: the fifth covers
            // bytes 4000 to 4999. With 4096 the reads start on page boundaries.
            for (std::size_t chunk : {std::size_t{1000}, std::size_t{4096}, MiB})
                EXPECT_TRUE(read_file(at(path), chunk) == content) << "in chunks of " << chunk;
        }
    }

    const struct {
        const char *name;
        off_t offset;
        std::size_t size;
    } ranges[] = {
        {"small", 0, 800},   // clipped to the data
        {"small", 550, 100}, // straddles the end
        {"small", 599, 1},   // the last byte
        {"small", 600, 10},  // at the end: nothing
        {"small", 700, 10},  // past the end: nothing
        {"one", 1, 1},
        {"big", 4095, 2},            // across a page
        {"big", MiB + 5, 200000},    // inside
        {"big", 3 * MiB, 4096},      // the last, partial, page
        {"big", 3 * MiB + 7, 1},     // at the end
        {"big", off_t{1} << 40, 10}, // far past the end
    };
    for (const auto &r : ranges) {
        SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(r.offset));
        const std::string &content = files.at(r.name);
        // Clipped as an off_t: the offset may not fit a size_t.
        const auto from =
            static_cast<std::size_t>(std::min(static_cast<off_t>(content.size()), r.offset));
        // substr() throws when its start lies past the end, hence the clipped `from`; it shortens
        // the length itself. For "small", 100 bytes at 550 give the last 50, and 10 bytes at 700
        // start from 600 and give an empty string.
        const std::string expected = content.substr(from, r.size);
        EXPECT_TRUE(read_at(at(r.name), r.offset, r.size) == expected);
        // Direct I/O hands the driver the request as made, not whole pages.
        EXPECT_TRUE(read_at(at(r.name), r.offset, r.size, O_RDONLY | O_DIRECT) == expected);
        // The same start with 8192 bytes more makes most of the requests run over the end: "small"
        // at 599 asks for 8193 bytes and must get one.
        EXPECT_TRUE(read_at(at(r.name), r.offset, r.size + 8192, O_RDONLY | O_DIRECT) ==
                    content.substr(from, r.size + 8192));
    }

    // Through the page cache, as programs that map files read them; a read
    // failing under a mapping would kill the test with SIGBUS instead.
    if (HasFailure()) return;
    const std::string &big = files.at("big");
    Fd fd(at("big"), O_RDONLY);
    ASSERT_TRUE(fd);
    // The length is 3 MiB + 7, so the last page is mapped whole but compared up to its seventh
    // byte.
    void *map = mmap(nullptr, big.size(), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    ASSERT_NE(MAP_FAILED, map) << std::strerror(errno);
    // The pages are read as the comparison touches them, not by mmap() itself, so this is where
    // the driver's data is checked.
    EXPECT_EQ(0, std::memcmp(map, big.data(), big.size()));
    munmap(map, big.size());
}

TEST_P(Data, EveryCloudTagServesFilesAndDirectories) {
    std::vector<Entry> entries;
    for (unsigned variant = 0; variant < 16; ++variant) {
        const std::string n = std::to_string(variant);
        // Length and seed both follow the variant, so content served for the wrong file shows up:
        // variant 3 has 1111 bytes of pattern 3.
        Entry file = placeholder("/file-" + n, pattern(1000 + 37 * variant, variant),
                                 ntfs::cloud_tag(variant));
        Entry dir = placeholder_dir("/dir-" + n, ntfs::cloud_tag(variant));
        // Sync clients keep their own data after the header, of any length.
        file.reparse_data = pattern(8 * variant, 100 + variant);
        // Files carry 0 to 120 bytes in steps of 8, with none for variant 0; directories carry 100
        // to 115, which brings in lengths that are not multiples of 8.
        dir.reparse_data = pattern(100 + variant, 200 + variant);
        entries.push_back(file);
        entries.push_back(dir);
        entries.push_back(plain_file("/dir-" + n + "/inside", "inside " + n));
    }
    ASSERT_NO_FATAL_FAILURE(mount(entries));

    for (unsigned variant = 0; variant < 16; ++variant) {
        const std::string n = std::to_string(variant);
        // "tag 0x" and eight hexadecimal digits take 14 characters, 15 with the terminator.
        char tag[16];
        std::snprintf(tag, sizeof tag, "tag 0x%08X", ntfs::cloud_tag(variant));
        SCOPED_TRACE(tag);
        struct stat st;
        ASSERT_EQ(0, stat(at("file-" + n).c_str(), &st));
        EXPECT_EQ(PLACEHOLDER_FILE, st.st_mode);
        EXPECT_TRUE(read_file(at("file-" + n)) == pattern(1000 + 37 * variant, variant));
        ASSERT_EQ(0, stat(at("dir-" + n).c_str(), &st));
        EXPECT_EQ(PLACEHOLDER_DIR, st.st_mode);
        // The listing must hold exactly one name, so it has to be taken before "added" is written
        // below.
        Listing listing = list(at("dir-" + n));
        EXPECT_EQ((std::map<std::string, unsigned char>{{"inside", DT_REG}}), listing.types);
        EXPECT_EQ("inside " + n, read_file(at("dir-" + n + "/inside")));
        write_file(at("dir-" + n + "/added"), "added " + n);
    }
    // One table serves the whole family: the plugin starts once per mount.
    EXPECT_EQ(1u, occurrences(log(), PLUGIN_BANNER)) << log();

    // The added files are looked up again after the remount, so they have to come from the volume
    // and not from what the kernel had cached.
    ASSERT_NO_FATAL_FAILURE(remount());
    for (unsigned variant = 0; variant < 16; ++variant) {
        const std::string n = std::to_string(variant);
        EXPECT_EQ("added " + n, read_file(at("dir-" + n + "/added")));
    }
}

// ------------------------------------------------------------------ offline

TEST_P(Data, OfflineFilesRefuseOpenAndTruncateAndKeepTheirData) {
    const std::string remote = pattern(5000, 7), nested = pattern(700, 8);
    ASSERT_NO_FATAL_FAILURE(mount({
        offline_placeholder("/remote", remote),
        placeholder_dir("/cloud"),
        offline_placeholder("/cloud/remote", nested),
        offline_placeholder("/cloud/to-move", "moved"),
        offline_placeholder("/cloud/to-remove", "removed"),
    }));

    // These two files stay where they are throughout, because expect_refused runs on them again
    // after the remount. The moves and removals use other entries.
    const struct {
        const char *path;
        std::size_t size;
    } files[] = {{"remote", remote.size()}, {"cloud/remote", nested.size()}};
    auto expect_refused = [&](const char *when) {
        for (const auto &file : files) {
            SCOPED_TRACE(std::string(file.path) + " " + when);
            // O_TRUNC is among the flags, so the size check after this loop also shows that a
            // refused open did not empty the file.
            for (int flags : {O_RDONLY, O_WRONLY, O_RDWR, O_WRONLY | O_TRUNC, O_RDWR | O_APPEND})
                EXPECT_EQ(EREMOTE, open_error(at(file.path), flags)) << "flags " << flags;
            expect_size(at(file.path), file.size);
            // Emptying, shrinking and growing are each tried; for "remote", of 5000 bytes, the
            // last size is 6000. The size is checked after each attempt, so a truncation that
            // reports an error but still takes effect is caught.
            for (off_t size : {off_t{0}, off_t{1}, static_cast<off_t>(file.size + 1000)}) {
                EXPECT_EQ(EREMOTE, error_of(truncate(at(file.path).c_str(), size))) << size;
                expect_size(at(file.path), file.size);
            }
        }
    };
    expect_refused("when first mounted");

    // The names themselves are still the user's to move and remove.
    ASSERT_EQ(0, rename(at("cloud/to-move").c_str(), at("cloud/moved").c_str()));
    ASSERT_EQ(0, unlink(at("cloud/to-remove").c_str()));
    EXPECT_EQ(EREMOTE, open_error(at("cloud/moved"), O_RDONLY));

    ASSERT_NO_FATAL_FAILURE(remount());
    expect_refused("after a remount");
    // The file is still offline under its new name, and stays so across the remount.
    EXPECT_EQ(EREMOTE, open_error(at("cloud/moved"), O_RDONLY));
    EXPECT_EQ((std::map<std::string, unsigned char>{{"remote", DT_REG}, {"moved", DT_REG}}),
              list(at("cloud")).types);

    // What the driver would not read is intact on the volume.
    ASSERT_NO_FATAL_FAILURE(unmount());
    // The paths start at the root of the volume, as read_data works on the image and not through
    // the mount point. The contents are references to `remote` and `nested`, which outlive this
    // table.
    const struct {
        const char *path;
        const std::string &content;
    } stored[] = {{"/remote", remote}, {"/cloud/remote", nested}};
    for (const auto &file : stored) {
        std::string content;
        ASSERT_EQ("", read_data(image, file.path, &content));
        EXPECT_TRUE(content == file.content) << file.path;
    }
}

// ------------------------------------------------------------------ writing

TEST_P(Data, WritesReachTheVolume) {
    using Action = std::function<void(const std::string &path)>;
    // A row gives the content at mount, a change and the content expected afterwards, worked out
    // in memory. The change runs once in the root and once in /cloud, so it must depend on nothing
    // but its path. In "past-end", 600 bytes and a write at 10000 leave a gap of 9400 bytes,
    // expected to read as zeros.
    const struct Change {
        const char *name;
        std::string before;
        Action change;
        std::string after;
    } changes[] = {
        {"append", pattern(600, 10),
         [](const std::string &path) {
             // Two separate opens, so the second append must find the end the first one left: 600
             // + 5000 + 3 makes 5603 bytes.
             write_at(path, O_WRONLY | O_APPEND, -1, pattern(5000, 11));
             write_at(path, O_WRONLY | O_APPEND, -1, "end");
         },
         pattern(600, 10) + pattern(5000, 11) + "end"},
        {"past-end", pattern(600, 12),
         [](const std::string &path) { write_at(path, O_WRONLY, 10000, "tail"); },
         pattern(600, 12) + std::string(9400, '\0') + "tail"},
        {"past-end-large", pattern(MiB, 13),
         [](const std::string &path) { write_at(path, O_RDWR, 3 * MiB + 1, pattern(3000, 14)); },
         pattern(MiB, 13) + std::string(2 * MiB + 1, '\0') + pattern(3000, 14)},
        {"overwrite", pattern(3 * MiB + 7, 15),
         [](const std::string &path) { write_at(path, O_WRONLY, MiB + 123, pattern(100000, 16)); },
         pattern(3 * MiB + 7, 15).replace(MiB + 123, 100000, pattern(100000, 16))},
        {"shrink-then-grow", pattern(3 * MiB, 17),
         [](const std::string &path) {
             ASSERT_EQ(0, truncate(path.c_str(), 1000)) << std::strerror(errno);
             expect_size(path, 1000);
             // The file began as 3 MiB of pattern 17, so this relies on a shorter pattern being
             // the start of a longer one with the same seed.
             EXPECT_TRUE(read_file(path) == pattern(1000, 17));
             // Growing again must show zeros from 1000 to 199999, not the old bytes that were cut
             // off there.
             ASSERT_EQ(0, truncate(path.c_str(), 200000)) << std::strerror(errno);
         },
         pattern(1000, 17) + std::string(199000, '\0')},
        {"ftruncate", pattern(600, 18),
         [](const std::string &path) {
             Fd fd(path, O_RDWR);
             ASSERT_TRUE(fd);
             // Growing from 600 to 5000 adds 4400 zeros; the write that follows uses the same
             // descriptor and changes bytes 100 to 102 without moving the end.
             ASSERT_EQ(0, ftruncate(fd.get(), 5000)) << std::strerror(errno);
             ASSERT_EQ(3, pwrite(fd.get(), "mid", 3, 100));
         },
         pattern(600, 18).replace(100, 3, "mid") + std::string(4400, '\0')},
        {"open-truncate", pattern(3 * MiB, 19),
         [](const std::string &path) {
             // O_TRUNC empties the file first, so the write starts at 0 and nothing of the former
             // 3 MiB may remain after byte 70000.
             write_at(path, O_WRONLY | O_TRUNC, -1, pattern(70000, 20));
         },
         pattern(70000, 20)},
        {"to-zero", pattern(70000, 21),
         [](const std::string &path) { ASSERT_EQ(0, truncate(path.c_str(), 0)); }, ""},
        {"mapped", pattern(10000, 23),
         [](const std::string &path) {
             Fd fd(path, O_RDWR);
             ASSERT_TRUE(fd);
             void *map = mmap(nullptr, 10000, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
             ASSERT_NE(MAP_FAILED, map) << std::strerror(errno);
             std::memcpy(static_cast<char *>(map) + 5000, "mapped", 6);
             // MS_SYNC waits for the changed page to be written, so an error in writing it back is
             // reported here; munmap() would not report it.
             EXPECT_EQ(0, msync(map, 10000, MS_SYNC)) << std::strerror(errno);
             munmap(map, 10000);
         },
         pattern(10000, 23).replace(5000, 6, "mapped")},
        {"direct", pattern(10000, 24),
         [](const std::string &path) {
             // Offset and length are multiples of 4096, as direct I/O may demand. The write
             // replaces the last 1808 of the 10000 bytes and extends the file to 12288.
             write_at(path, O_WRONLY | O_DIRECT, 8192, pattern(4096, 25));
         },
         pattern(8192, 24) + pattern(4096, 25)},
        {"empty-filled", "",
         [](const std::string &path) { write_at(path, O_WRONLY, -1, pattern(2 * MiB, 22)); },
         pattern(2 * MiB, 22)},
    };
    std::vector<Entry> entries{placeholder_dir("/cloud")};
    for (const Change &c : changes) {
        entries.push_back(placeholder(std::string("/") + c.name, c.before));
        entries.push_back(placeholder(std::string("/cloud/") + c.name, c.before));
    }
    ASSERT_NO_FATAL_FAILURE(mount(entries));

    for (const Change &c : changes) {
        for (const std::string &path : {std::string(c.name), std::string("cloud/") + c.name}) {
            SCOPED_TRACE(path);
            c.change(at(path));
            expect_size(at(path), c.after.size());
            EXPECT_TRUE(read_file(at(path)) == c.after);
            // A written placeholder must still show the mode of a placeholder and not turn into
            // that of a plain file.
            struct stat st;
            ASSERT_EQ(0, stat(at(path).c_str(), &st));
            EXPECT_EQ(PLACEHOLDER_FILE, st.st_mode);
        }
    }

    // Taken while still mounted, as the reference for the tree found after the remount.
    const Tree written = snapshot(mountpoint);
    ASSERT_NO_FATAL_FAILURE(remount());
    EXPECT_EQ("", diff(written, snapshot(mountpoint)));
    for (const Change &c : changes)
        expect_size(at(c.name), c.after.size());
}

// Offsets past 4 GiB pass through the plugin unnarrowed; the volume is far
// smaller, so the gap must be left as a hole.
TEST_P(Data, OffsetsBeyond4GiB) {
    // 5 GiB + 3 is 5368709123; cut to 32 bits it would become 1 GiB + 3, and the data would land
    // in the wrong place. The odd 3 keeps it off any block boundary.
    constexpr off_t FAR = (off_t{5} << 30) + 3;
    ASSERT_NO_FATAL_FAILURE(mount({placeholder("/huge", "head")}));
    const std::string huge = at("huge");
    write_at(huge, O_WRONLY, FAR, "tail");
    const auto expect_far_content = [&](const char *when) {
        SCOPED_TRACE(when);
        expect_size(huge, FAR + 4);
        struct stat st;
        ASSERT_EQ(0, stat(huge.c_str(), &st));
        // st_blocks counts units of 512 bytes, so the limit of 2048 is 1 MiB.
        EXPECT_LT(st.st_blocks, 2048) << "the hole of 5 GiB takes no space on the disk";
        EXPECT_EQ("head", read_at(huge, 0, 4));
        // 100 bytes are asked for and 4 are left before the end.
        EXPECT_EQ("tail", read_at(huge, FAR, 100));
        EXPECT_EQ(std::string(4096, '\0'), read_at(huge, off_t{4} << 30, 4096));
        EXPECT_EQ("", read_at(huge, FAR + 4, 100, O_RDONLY | O_DIRECT));
    };
    expect_far_content("written");
    ASSERT_NO_FATAL_FAILURE(remount());
    expect_far_content("remounted");
    // The new end falls inside the hole: "tail" is cut off, and the one byte left at 4 GiB must
    // read as zero.
    ASSERT_EQ(0, truncate(huge.c_str(), (off_t{4} << 30) + 1)) << std::strerror(errno);
    expect_size(huge, (off_t{4} << 30) + 1);
    EXPECT_EQ(std::string(1, '\0'), read_at(huge, off_t{4} << 30, 100));
}

E2E_ON_BOTH_DRIVERS(Data);

} // namespace
} // namespace e2e
