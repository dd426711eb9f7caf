// What cirrova-status makes of the values each driver gives: the
// attributes and types ntfs3 gave on a Debian 13 kernel (6.12) for the
// sample volume, for a folder its mkdir made inside a placeholder folder
// and for a symbolic link its ln -s made, and those ntfs-3g gives for the
// same entries (0x10000430 and no reparse data for that folder, once ntfs3
// had made it); and those the kernel's read-write ntfs gave (Debian 13 with
// its backports kernel, 7.3) for the sample.
#include "status_classify.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

using cirrova::classify;
using cirrova::Driver;
using cirrova::Pin;
using cirrova::State;

constexpr std::uint32_t CLOUD = 0x9000001A;

struct Case {
    const char *what;
    Driver driver;
    mode_t type;
    std::uint32_t attributes;
    std::optional<std::uint32_t> tag;
    State state;
    Pin pin;
    bool unserved = false;
};

const Case CASES[] = {
    // ntfs3, as measured: no tag is ever read there.
    {"ntfs3 online-only", Driver::ntfs3, S_IFREG, 0x401620, {}, State::online_only, Pin::none},
    {"ntfs3 pinned local", Driver::ntfs3, S_IFREG, 0x80420, {}, State::reparse, Pin::pinned},
    {"ntfs3 unpinned online-only",
     Driver::ntfs3,
     S_IFREG,
     0x501620,
     {},
     State::online_only,
     Pin::unpinned},
    {"ntfs3 recall only", Driver::ntfs3, S_IFREG, 0x400620, {}, State::partial, Pin::none},
    {"ntfs3 local placeholder", Driver::ntfs3, S_IFREG, 0x420, {}, State::reparse, Pin::none},
    {"ntfs3 placeholder folder",
     Driver::ntfs3,
     S_IFDIR,
     0x10000400,
     {},
     State::reparse_dir,
     Pin::none},
    {"ntfs3 folder its mkdir damaged",
     Driver::ntfs3,
     S_IFDIR,
     0x10000420,
     {},
     State::reparse_dir,
     Pin::none},
    {"ntfs3 plain folder", Driver::ntfs3, S_IFDIR, 0x10000000, {}, State::plain_dir, Pin::none},
    {"ntfs3 plain file", Driver::ntfs3, S_IFREG, 0x20, {}, State::plain, Pin::none},
    // Offline alone promises nothing without a reparse point: ntfs3 reads the data there.
    {"ntfs3 offline, no reparse point",
     Driver::ntfs3,
     S_IFREG,
     0x1020,
     {},
     State::plain,
     Pin::none},
    {"ntfs3 symbolic link", Driver::ntfs3, S_IFLNK, 0x400, {}, State::plain, Pin::none},
    // The kernel's read-write ntfs (Linux 7.3.11, Debian 13's backports), as
    // measured on the sample: no tag; folders without the directory bit.
    {"ntfs online-only", Driver::ntfs, S_IFREG, 0x401620, {}, State::online_only, Pin::none},
    {"ntfs unpinned online-only",
     Driver::ntfs,
     S_IFREG,
     0x501620,
     {},
     State::online_only,
     Pin::unpinned},
    {"ntfs recall only", Driver::ntfs, S_IFREG, 0x400420, {}, State::partial, Pin::none},
    {"ntfs pinned local", Driver::ntfs, S_IFREG, 0x80420, {}, State::reparse, Pin::pinned},
    {"ntfs placeholder folder", Driver::ntfs, S_IFDIR, 0x420, {}, State::reparse_dir, Pin::none},
    {"ntfs plain folder", Driver::ntfs, S_IFDIR, 0x20, {}, State::plain_dir, Pin::none},
    {"ntfs plain file", Driver::ntfs, S_IFREG, 0x20, {}, State::plain, Pin::none},
    // ntfs-3g with the plugin.
    {"online-only", Driver::ntfs_3g, S_IFREG, 0x401620, CLOUD, State::online_only, Pin::none},
    {"pinned local", Driver::ntfs_3g, S_IFREG, 0x80420, CLOUD, State::local, Pin::pinned},
    {"recall only", Driver::ntfs_3g, S_IFREG, 0x400620, 0x9000F01A, State::partial, Pin::none},
    {"placeholder folder", Driver::ntfs_3g, S_IFDIR, 0x410, CLOUD, State::cloud_dir, Pin::none},
    {"symbolic link's reparse point", Driver::ntfs_3g, S_IFLNK, 0x420, 0xA000000C, State::plain,
     Pin::none},
    // ntfs-3g without the plugin: placeholders are shown as links.
    {"unserved file", Driver::ntfs_3g, S_IFLNK, 0x401620, CLOUD, State::online_only, Pin::none,
     true},
    {"unserved folder", Driver::ntfs_3g, S_IFLNK, 0x410, CLOUD, State::cloud_dir, Pin::none, true},
    // The folder ntfs3's mkdir damaged, through ntfs-3g: a link, the flag
    // and the directory bit, no reparse data, or data with tag 0.
    {"damaged folder", Driver::ntfs_3g, S_IFLNK, 0x10000430, {}, State::damaged_dir, Pin::none},
    {"damaged folder, tag 0", Driver::ntfs_3g, S_IFLNK, 0x430, 0, State::damaged_dir, Pin::none},
    {"link with the flag and no reparse data",
     Driver::ntfs_3g,
     S_IFLNK,
     0x420,
     {},
     State::plain,
     Pin::none},
    {"folder with a foreign tag", Driver::ntfs_3g, S_IFLNK, 0x430, 0xA000000C, State::plain,
     Pin::none},
};

void PrintTo(const Case &c, std::ostream *out) {
    *out << c.what;
}

class Classify : public testing::TestWithParam<Case> {};

TEST_P(Classify, GivesTheStateAndPin) {
    const Case &c = GetParam();
    const cirrova::Classified got = classify(c.driver, c.type, c.attributes, c.tag);
    EXPECT_EQ(cirrova::name_of(c.state), cirrova::name_of(got.state));
    EXPECT_EQ(c.pin, got.pin);
    EXPECT_EQ(c.unserved, got.unserved);
}

INSTANTIATE_TEST_SUITE_P(Values, Classify, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case> &info) {
                             std::string name;
                             for (const char *p = info.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

} // namespace
