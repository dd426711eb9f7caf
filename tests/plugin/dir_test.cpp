// opendir, readdir, create, link and unlink in placeholder directories.
#include "fixture.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <ntfs-3g/unistr.h>
}

namespace {

using host::Call;
using host::counters;
using host::Fault;
using host::Node;

class DirTest : public host::PluginTest {
  protected:
    DirTest() { reopen(); }

    // Opens the placeholder directory "/cloud" holding "f0", "f1", "f2" and
    // the placeholder file "doc.txt", after `more` has added to the volume.
    // Entries are made with the directory closed, as a second open copy of
    // it would go stale.
    template <typename More> void reopen(More more) {
        file.close();
        dir.close();
        more();
        dir = volume.open("/cloud");
    }
    void reopen() {
        reopen([this] {
            volume.dir("/cloud", ntfs::CLOUD_TAG, 3);
            volume.file("/cloud/doc.txt", "placeholder content", ntfs::cloud_tag(3));
        });
    }

    // The placeholder file "doc.txt", opened in the directory when first used.
    Node &doc() {
        if (!file) file = volume.open_in(dir, "doc.txt");
        return file;
    }

    Node dir, file; // the file is closed first, in its directory

    // Entry names of a directory and whether each is a directory, as the
    // library reports them (through the plugin when `via_plugin`).
    std::map<std::string, unsigned> list(const Node &d, bool via_plugin = true) {
        // libntfs-3g 2022.10.3 loses an open placeholder inode that a listing
        // of its directory meets (a leak, seen under valgrind): close it first.
        file.close();
        std::map<std::string, unsigned> names;
        s64 pos = 0;
        std::optional<host::Uncounted> ours;
        if (!via_plugin) ours.emplace();
        int result = via_plugin ? ops.readdir(d.ni, d.reparse, &pos, &names, collect, nullptr)
                                : ntfs_readdir(d.ni, &pos, &names, collect);
        EXPECT_EQ(0, result);
        return names;
    }

    static int collect(void *ctx, const ntfschar *name, const int name_len, const int name_type,
                       const s64, const MFT_REF, const unsigned dt_type) {
        if (name_type == FILE_NAME_DOS) return 0;
        char *mbs = nullptr;
        if (ntfs_ucstombs(name, name_len, &mbs, 0) < 0) return -1;
        (*static_cast<std::map<std::string, unsigned> *>(ctx))[mbs] = dt_type;
        std::free(mbs);
        return 0;
    }

    ntfs_inode *create(const Node &d, const std::vector<ntfschar> &name, mode_t type) {
        return ops.create(d.ni, d.reparse, const_cpu_to_le32(0),
                          const_cast<ntfschar *>(name.data()), static_cast<int>(name.size()), type);
    }
    int link(const Node &d, const Node &target, const std::vector<ntfschar> &name) {
        return ops.link(d.ni, d.reparse, target.ni, const_cast<ntfschar *>(name.data()),
                        static_cast<int>(name.size()));
    }
};

using Entries = std::map<std::string, unsigned>;

// -------------------------------------------------------------- opendir

TEST_F(DirTest, OpendirOnlyForReading) {
    struct {
        int flags;
        int expected;
    } cases[] = {
        {O_RDONLY, 0},
        {O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_LARGEFILE | O_CLOEXEC, 0},
        {O_WRONLY, -EOPNOTSUPP},
        {O_RDWR, -EOPNOTSUPP},
        {O_RDWR | O_DIRECTORY, -EOPNOTSUPP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        fuse_file_info fi{};
        fi.flags = c.flags;
        EXPECT_EQ(c.expected, ops.opendir(dir.ni, dir.reparse, &fi));
        EXPECT_EQ(0u, fi.fh);
    }
}

// -------------------------------------------------------------- readdir

TEST_F(DirTest, ReaddirListsEveryEntryWithDotAndDotDot) {
    reopen([this] { volume.dir("/cloud/sub", ntfs::CLOUD_TAG); });
    // The library types a placeholder as a reparse point, neither file nor
    // directory: the driver asks getattr for the rest.
    Entries expected{{".", NTFS_DT_DIR},      {"..", NTFS_DT_DIR}, {"f0", NTFS_DT_REG},
                     {"f1", NTFS_DT_REG},     {"f2", NTFS_DT_REG}, {"doc.txt", NTFS_DT_REPARSE},
                     {"sub", NTFS_DT_REPARSE}};
    EXPECT_EQ(expected, list(dir));
    EXPECT_EQ(1u, counters().of(Call::readdir));
}

TEST_F(DirTest, ReaddirListsADirectoryWithAnIndexAllocation) {
    reopen([this] { volume.dir("/cloud/big", ntfs::cloud_tag(0xF), 400); });
    Node big = volume.open_in(dir, "big");
    {
        host::Uncounted ours;
        ntfs_attr *index = ntfs_attr_open(big.ni, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4);
        ASSERT_NE(nullptr, index) << "too few entries to need an index allocation";
        ntfs_attr_close(index);
    }
    Entries got = list(big);
    EXPECT_EQ(402u, got.size());
    EXPECT_EQ(list(big, false), got) << "the same as the library lists it";
    for (int i = 0; i < 400; ++i)
        EXPECT_EQ(1u, got.count("f" + std::to_string(i))) << i;
}

TEST_F(DirTest, ReaddirPassesOnTheLibraryError) {
    host::arm(Call::readdir, {Fault::returns(-1, ENOMEM)});
    Entries names;
    s64 pos = 0;
    EXPECT_EQ(-ENOMEM, ops.readdir(dir.ni, dir.reparse, &pos, &names, collect, nullptr));
}

// --------------------------------------------------------------- create

TEST_F(DirTest, CreatesFilesAndDirectories) {
    for (auto [name, type] : {std::pair{"new.txt", S_IFREG}, std::pair{"newdir", S_IFDIR}}) {
        SCOPED_TRACE(name);
        ntfs_inode *ni = create(dir, ntfsvol::utf16(name), type);
        ASSERT_NE(nullptr, ni) << std::strerror(errno);
        EXPECT_EQ(type == S_IFDIR, (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0);
        ntfs_inode_close_in_dir(ni, dir.ni);
    }
    // A name of the longest length NTFS allows.
    ntfs_inode *longest = create(dir, host::name_of(255), S_IFREG);
    ASSERT_NE(nullptr, longest) << std::strerror(errno);
    ntfs_inode_close_in_dir(longest, dir.ni);

    Entries got = list(dir);
    EXPECT_EQ(NTFS_DT_REG, got["new.txt"]);
    EXPECT_EQ(NTFS_DT_DIR, got["newdir"]);
    EXPECT_EQ(1u, got.count(std::string(255, 'n')));
    EXPECT_EQ(3u, counters().of(Call::create));
    file.close();
    dir.close();
    expect_consistent();
}

TEST_F(DirTest, CreateRefusesOtherTypes) {
    const mode_t refused[] = {S_IFLNK,        S_IFCHR,        S_IFBLK, S_IFIFO,          S_IFSOCK,
                              S_IFREG | 0644, S_IFDIR | 0755, 0,       S_IFREG | S_ISUID};
    for (mode_t type : refused) {
        SCOPED_TRACE(type);
        errno = 0;
        EXPECT_EQ(nullptr, create(dir, ntfsvol::utf16("x"), type));
        EXPECT_EQ(EOPNOTSUPP, errno);
    }
    EXPECT_EQ(0u, counters().of(Call::create));
    EXPECT_EQ(0u, list(dir).count("x"));
}

// The library's length is 8 bits: 256 units would become a 0-unit name,
// 274 units an 18-unit one, and 263 units "doc.txt" with a prefix cut off.
TEST_F(DirTest, CreateLinkAndUnlinkRefuseNamesNtfsCannotHold) {
    const Entries before = list(dir);
    for (std::size_t units : {0u, 256u, 263u, 274u, 511u}) {
        SCOPED_TRACE(units);
        std::vector<ntfschar> name = host::name_of(units ? units : 1);
        if (units == 263) std::copy_n(ntfsvol::utf16("doc.txt").begin(), 7, name.begin() + 256);
        const int len = static_cast<int>(units);
        errno = 0;
        EXPECT_EQ(nullptr, ops.create(dir.ni, dir.reparse, 0, name.data(), len, S_IFREG));
        EXPECT_EQ(ENAMETOOLONG, errno);
        EXPECT_EQ(-ENAMETOOLONG, ops.link(dir.ni, dir.reparse, doc().ni, name.data(), len));

        // The drivers take both inodes as closed after unlink, whatever it
        // returns: the refusal closes them.
        const unsigned closes = counters().of(Call::inode_close);
        EXPECT_EQ(-ENAMETOOLONG,
                  ops.unlink(dir.ni, dir.reparse, nullptr, doc().ni, name.data(), len));
        EXPECT_EQ(closes + 2, counters().of(Call::inode_close));
        file.release();
        dir.release();
        dir = volume.open("/cloud");
    }
    EXPECT_EQ(0u, counters().of(Call::create));
    EXPECT_EQ(0u, counters().of(Call::link));
    EXPECT_EQ(0u, counters().of(Call::delete_));
    EXPECT_EQ(before, list(dir)) << "nothing added or removed";
    EXPECT_EQ(1, le16_to_cpu(doc().ni->mrec->link_count));
}

// ----------------------------------------------------------------- link

TEST_F(DirTest, LinkAddsASecondNameToTheSameData) {
    ASSERT_EQ(0, link(dir, doc(), ntfsvol::utf16("second name.txt")));
    EXPECT_EQ(2, le16_to_cpu(doc().ni->mrec->link_count));
    EXPECT_EQ(1u, counters().of(Call::link));
    file.close();
    dir.close();
    EXPECT_EQ("placeholder content", volume.content("/cloud/second name.txt"));
    EXPECT_EQ("placeholder content", volume.content("/cloud/doc.txt"));
    expect_consistent();
}

TEST_F(DirTest, LinkPassesOnLibraryErrors) {
    // The name is taken: the library fails with EEXIST, not a bare -1.
    EXPECT_EQ(-EEXIST, link(dir, doc(), ntfsvol::utf16("f0")));
    EXPECT_EQ(1, le16_to_cpu(doc().ni->mrec->link_count));
}

// --------------------------------------------------------------- unlink

TEST_F(DirTest, UnlinkRemovesOneNameAndKeepsTheOthersAndTheData) {
    ASSERT_EQ(0, link(dir, doc(), ntfsvol::utf16("alias")));
    std::vector<ntfschar> name = ntfsvol::utf16("doc.txt");
    // The library closes both inodes, whatever it returns.
    int result = ops.unlink(dir.ni, dir.reparse, nullptr, doc().ni, name.data(),
                            static_cast<int>(name.size()));
    file.release();
    dir.release();
    ASSERT_EQ(0, result);
    EXPECT_EQ(1u, counters().of(Call::delete_));

    Node reopened = volume.open("/cloud");
    Entries got = list(reopened);
    EXPECT_EQ(0u, got.count("doc.txt"));
    EXPECT_EQ(1u, got.count("alias"));
    EXPECT_EQ(1u, got.count("f0"));
    reopened.close();
    EXPECT_EQ("placeholder content", volume.content("/cloud/alias"));
    expect_consistent();
}

TEST_F(DirTest, UnlinkOfANonEmptyDirectoryFailsWithNotEmpty) {
    reopen([this] { volume.dir("/cloud/full", 0, 1); });
    Node full = volume.open_in(dir, "full");
    std::vector<ntfschar> name = ntfsvol::utf16("full");
    int result = ops.unlink(dir.ni, dir.reparse, "/cloud/full", full.ni, name.data(),
                            static_cast<int>(name.size()));
    full.release();
    dir.release();
    EXPECT_EQ(-ENOTEMPTY, result);

    Node reopened = volume.open("/cloud");
    EXPECT_EQ(1u, list(reopened).count("full"));
    reopened.close();
    Node still = volume.open("/cloud/full/f0");
    EXPECT_TRUE(still);
}

// A directory whose record holds a wrong link count. ntfs_delete takes a
// count above one for another name (above two when the name removed has a
// DOS alias), as a rename has between its link and its unlink, and removes
// every name of a non-empty directory, orphaning what it holds. The plugin
// counts the names instead, a DOS alias not among them.
TEST_F(DirTest, UnlinkRefusesANonEmptyDirectoryWhoseLinkCountIsWrong) {
    const struct {
        const char *what;
        const char *name;         // its Win32 name
        const char *dos_name;     // its DOS alias, if it has one
        std::uint16_t link_count; // one more than it should be
        const char *unlinked;     // the name unlink is given
    } cases[] = {
        {"one name", "full", nullptr, 2, "full"},
        {"a Win32 and a DOS name", "Long folder one", "LONGFO~1", 3, "Long folder one"},
        {"a Win32 and a DOS name, unlinked by the DOS name", "Long folder two", "LONGFO~2", 3,
         "LONGFO~2"},
    };
    // A non-empty directory under `parent` with that damage.
    auto damaged = [this](const std::string &parent, const auto &c) {
        host::Uncounted ours;
        const std::string path = parent + "/" + c.name;
        volume.dir(path, 0, 2);
        if (c.dos_name) {
            Node up = volume.open(parent);
            Node named = volume.open_in(up, c.name);
            EXPECT_EQ(
                0, ntfs_set_ntfs_dos_name(named.ni, up.ni, c.dos_name, std::strlen(c.dos_name), 0))
                << std::strerror(errno);
            // The library closes both inodes.
            named.release();
            up.release();
        }
        Node d = volume.open(path);
        if (!d) return;
        EXPECT_EQ(c.link_count - 1, le16_to_cpu(d.ni->mrec->link_count)) << "before the damage";
        ntfsvol::set_link_count(d.ni, c.link_count);
    };
    reopen([this] { volume.dir("/plain", 0); });

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = std::string("/cloud/") + c.name;
        reopen([&] {
            damaged("/cloud", c);
            damaged("/plain", c);
        });
        std::vector<ntfschar> name = ntfsvol::utf16(c.unlinked);
        {
            // The fault, on the plain twin: the library removes it, all its names.
            host::Uncounted ours;
            Node plain = volume.open("/plain");
            Node twin = volume.open_in(plain, c.name);
            EXPECT_EQ(0, ntfs_delete(volume.vol(), nullptr, twin.ni, plain.ni, name.data(),
                                     static_cast<u8>(name.size())));
            twin.release();
            plain.release();
            for (const char *gone : {c.name, c.dos_name}) {
                if (!gone) continue;
                const std::string twin_path = std::string("/plain/") + gone;
                EXPECT_EQ(nullptr, ntfs_pathname_to_inode(volume.vol(), nullptr, twin_path.c_str()))
                    << twin_path;
            }
        }

        counters() = {};
        Node full = volume.open_in(dir, c.name);
        const u64 mft_no = full.ni->mft_no;
        const int result = ops.unlink(dir.ni, dir.reparse, path.c_str(), full.ni, name.data(),
                                      static_cast<int>(name.size()));
        full.release();
        dir.release();
        EXPECT_EQ(-ENOTEMPTY, result);
        EXPECT_EQ(0u, counters().of(Call::delete_));
        EXPECT_EQ(2u, counters().of(Call::inode_close))
            << "both inodes closed, as ntfs_delete does";

        // Every name stays, and what the directory holds is reachable.
        Node reopened = volume.open("/cloud");
        EXPECT_EQ(1u, list(reopened).count(c.name));
        reopened.close();
        if (c.dos_name) {
            Node alias = volume.open(std::string("/cloud/") + c.dos_name);
            EXPECT_TRUE(alias && alias.ni->mft_no == mft_no) << "the DOS name stays";
        }
        EXPECT_TRUE(volume.open(path + "/f1"));
        // A failure to open it has been reported.
        if (Node kept = volume.open(path)) {
            EXPECT_EQ(c.link_count, le16_to_cpu(kept.ni->mrec->link_count)) << "untouched";
        }
    }
}

// The names are counted in the directory's record. A search of it that
// fails (a damaged record) is passed on, and nothing is removed, even
// where the names found until then would have let the name go.
TEST_F(DirTest, UnlinkPassesOnAFailedSearchOfADirectorysNames) {
    // "sub" as a rename leaves it between its link and its unlink: without
    // a failure, the unlink removes "sub" and keeps "renamed".
    reopen([this] {
        volume.dir("/cloud/sub", 0, 2);
        host::Uncounted ours;
        Node cloud = volume.open("/cloud");
        Node sub = volume.open_in(cloud, "sub");
        const std::vector<ntfschar> renamed = ntfsvol::utf16("renamed");
        EXPECT_EQ(0, ntfs_link(sub.ni, cloud.ni, renamed.data(), static_cast<u8>(renamed.size())));
    });
    const struct {
        const char *what;
        Call call;
        std::vector<Fault> faults;
        int error;
    } cases[] = {
        {"the search cannot begin", Call::get_search_ctx, {Fault::returns(0, ENOMEM)}, ENOMEM},
        {"the first lookup fails", Call::attr_lookup, {Fault::returns(-1, EIO)}, EIO},
        {"a lookup after the first name fails",
         Call::attr_lookup,
         {Fault{}, Fault::returns(-1, EIO)},
         EIO},
        {"a lookup after both names fails",
         Call::attr_lookup,
         {Fault{}, Fault{}, Fault::returns(-1, EIO)},
         EIO},
    };
    std::vector<ntfschar> name = ntfsvol::utf16("sub");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!dir) dir = volume.open("/cloud");
        Node sub = volume.open_in(dir, "sub");
        counters() = {};
        host::arm(c.call, c.faults);
        const int result = ops.unlink(dir.ni, dir.reparse, "/cloud/sub", sub.ni, name.data(),
                                      static_cast<int>(name.size()));
        sub.release();
        dir.release();
        host::disarm();
        EXPECT_EQ(-c.error, result);
        EXPECT_EQ(c.faults.size(), counters().of(c.call)) << "the search ends at the failure";
        EXPECT_EQ(0u, counters().of(Call::delete_));
        EXPECT_EQ(2u, counters().of(Call::inode_close))
            << "both inodes closed, as ntfs_delete does";
        EXPECT_EQ(counters().searches_begun, counters().searches_ended);
    }
    for (const char *kept : {"/cloud/sub/f1", "/cloud/renamed/f1"})
        EXPECT_TRUE(volume.open(kept)) << kept;
    {
        Node sub = volume.open("/cloud/sub");
        ASSERT_TRUE(sub);
        EXPECT_EQ(2, le16_to_cpu(sub.ni->mrec->link_count));
    }
    expect_consistent();
}

// Ending the search frees it, and free may change errno (glibc's did before
// 2.33): the error passed on is the failed lookup's, not what the end of
// the search left in errno. The lookup's failure is the one a damaged
// record gives, which the library cannot give here without failing the
// emptiness test first.
TEST_F(DirTest, UnlinkPassesOnTheSearchsErrorNotWhatEndingItLeft) {
    reopen([this] {
        volume.dir("/cloud/sub", 0, 2);
        host::Uncounted ours;
        Node cloud = volume.open("/cloud");
        Node sub = volume.open_in(cloud, "sub");
        const std::vector<ntfschar> renamed = ntfsvol::utf16("renamed");
        EXPECT_EQ(0, ntfs_link(sub.ni, cloud.ni, renamed.data(), static_cast<u8>(renamed.size())));
    });
    const struct {
        const char *what;
        std::vector<Fault> lookups;
    } cases[] = {
        {"the first lookup fails", {Fault::returns(-1, EIO)}},
        {"a lookup after the first name fails", {Fault{}, Fault::returns(-1, EIO)}},
        {"a lookup after both names fails", {Fault{}, Fault{}, Fault::returns(-1, EIO)}},
    };
    std::vector<ntfschar> name = ntfsvol::utf16("sub");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!dir) dir = volume.open("/cloud");
        Node sub = volume.open_in(dir, "sub");
        counters() = {};
        host::arm(Call::attr_lookup, c.lookups);
        host::arm(Call::put_search_ctx, {Fault::returns(0, EBADF)});
        const int result = ops.unlink(dir.ni, dir.reparse, "/cloud/sub", sub.ni, name.data(),
                                      static_cast<int>(name.size()));
        sub.release();
        dir.release();
        host::disarm();
        EXPECT_EQ(-EIO, result) << std::strerror(-result);
        EXPECT_EQ(1u, counters().of(Call::put_search_ctx)) << "the search ended, errno changed";
        EXPECT_EQ(0u, counters().of(Call::delete_));
        EXPECT_EQ(2u, counters().of(Call::inode_close));
    }
    for (const char *kept : {"/cloud/sub/f1", "/cloud/renamed/f1"})
        EXPECT_TRUE(volume.open(kept)) << kept;
    expect_consistent();
}

// A rename of a non-empty directory links its new name, then unlinks the
// old one: that unlink removes a name the directory has besides another.
TEST_F(DirTest, UnlinkOfANonEmptyDirectoryWithASecondNameRemovesOnlyThatName) {
    reopen([this] { volume.dir("/cloud/sub", ntfs::CLOUD_TAG, 2); });
    Node sub = volume.open_in(dir, "sub");
    ASSERT_EQ(0, link(dir, sub, ntfsvol::utf16("renamed")));
    std::vector<ntfschar> name = ntfsvol::utf16("sub");
    const int result = ops.unlink(dir.ni, dir.reparse, "/cloud/sub", sub.ni, name.data(),
                                  static_cast<int>(name.size()));
    sub.release();
    dir.release();
    ASSERT_EQ(0, result);
    EXPECT_EQ(1u, counters().of(Call::delete_));
    EXPECT_TRUE(volume.open("/cloud/renamed/f1"));
    Node reopened = volume.open("/cloud");
    EXPECT_EQ(0u, list(reopened).count("sub"));
    reopened.close();
    expect_consistent();
}

TEST_F(DirTest, UnlinkPassesOnAFailureToTellWhetherADirectoryIsEmpty) {
    reopen([this] { volume.dir("/cloud/sub", 0, 1); });
    Node sub = volume.open_in(dir, "sub");
    host::arm(Call::check_empty_dir, {Fault::returns(-1, EIO)});
    std::vector<ntfschar> name = ntfsvol::utf16("sub");
    const int result = ops.unlink(dir.ni, dir.reparse, nullptr, sub.ni, name.data(),
                                  static_cast<int>(name.size()));
    sub.release();
    dir.release();
    EXPECT_EQ(-EIO, result);
    EXPECT_EQ(0u, counters().of(Call::delete_));
    EXPECT_EQ(2u, counters().of(Call::inode_close));
    EXPECT_TRUE(volume.open("/cloud/sub/f0"));
}

} // namespace
