// The scan of a volume's $MFT (lib/ntfs/ntfs_scan) and the tree cirrova-status
// --device makes of it (tools/status/status_scan), on real volumes made with mkntfs
// and libntfs-3g: what it gives of every file made, names in extension
// records, a record torn while it is read, names whose folder is gone, and
// what it says of a dirty or hibernated volume.
#include "ntfs_scan.h"
#include "ntfs_volume.h"
#include "status_scan.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// ------------------------------------------------ tearing a record
// The test executable's pread64 tears the record at `torn_offset` of the
// image (one sector's last bytes changed, as a write in progress leaves
// them) in the next `torn_reads` reads that cover it; a driver's writes
// cannot be timed to do that.
namespace {
int torn_fd = -1;
std::uint64_t torn_offset = 0;
int torn_reads = 0;
} // namespace

extern "C" ssize_t pread64(int fd, void *buf, size_t count, off64_t offset) {
    using Pread = ssize_t (*)(int, void *, size_t, off64_t);
    static const auto real = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread64"));
    const ssize_t n = real(fd, buf, count, offset);
    const auto end = static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(n > 0 ? n : 0);
    const std::uint64_t at = torn_offset + 510; // the end of the record's first sector
    if (fd == torn_fd && torn_reads > 0 && static_cast<std::uint64_t>(offset) <= at &&
        at + 2 <= end) {
        static_cast<unsigned char *>(buf)[at - static_cast<std::uint64_t>(offset)] ^= 0xFF;
        --torn_reads;
    }
    return n;
}

namespace {

using cirrova::ScanEntry;

// What scan_device gives, kept for the test to look at.
struct Recorded : cirrova::ScanSink {
    std::vector<ScanEntry> entries;
    std::vector<std::string> errors, said, notes;
    void entry(ScanEntry &&e) override { entries.push_back(std::move(e)); }
    void error(const std::string &path, const std::string &message, bool) override {
        errors.push_back(path + ": " + message);
    }
    void say(const std::string &text) override { said.push_back(text); }
    void note(const std::string &text) override { notes.push_back(text); }
    void not_walked(std::size_t) override {}
    const ScanEntry *find(std::string_view path) const {
        for (const ScanEntry &e : entries)
            if (e.path == path) return &e;
        return nullptr;
    }
};

constexpr std::uint32_t CLOUD = ntfs::CLOUD_TAG;
constexpr std::uint32_t OTHER_TAG = 0x80000018; // IO_REPARSE_TAG_WCI

class Scan : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("cirrova-scan-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        image_ = (dir_ / "volume.img").string();
        ASSERT_EQ("", ntfsvol::make_image(image_, 32 << 20));
        vol_ = ntfs_mount(image_.c_str(), static_cast<ntfs_mount_flags>(0));
        ASSERT_NE(nullptr, vol_);
        root_ = ntfs_inode_open(vol_, FILE_root);
        ASSERT_NE(nullptr, root_);
    }
    void TearDown() override {
        if (vol_) unmount();
        std::filesystem::remove_all(dir_);
    }
    void unmount() {
        if (root_) ntfs_inode_close(root_);
        root_ = nullptr;
        EXPECT_EQ(0, ntfs_umount(vol_, FALSE));
        vol_ = nullptr;
    }

    // A file or folder `name` in `dir`, a placeholder if `tag`, with
    // `attributes` added and `content` as its data; closed. Its record number.
    std::uint64_t make(ntfs_inode *dir, std::string_view name, mode_t type,
                       std::optional<std::uint32_t> tag = {}, std::uint32_t attributes = 0,
                       std::string_view content = {}) {
        ntfs_inode *ni = ntfsvol::create(dir, name, type);
        EXPECT_NE(nullptr, ni) << name;
        if (!ni) return 0;
        if (!content.empty()) {
            EXPECT_EQ(0, ntfsvol::write_data(ni, content.data(), content.size()));
        }
        if (tag) {
            EXPECT_EQ(0, ntfsvol::set_reparse(ni, *tag));
        }
        if (attributes) ntfsvol::add_attributes(ni, attributes);
        const std::uint64_t number = ni->mft_no;
        EXPECT_EQ(0, ntfs_inode_close_in_dir(ni, dir));
        return number;
    }
    ntfs_inode *open(std::uint64_t number) {
        ntfs_inode *ni = ntfs_inode_open(vol_, number);
        EXPECT_NE(nullptr, ni);
        return ni;
    }
    void link(std::uint64_t number, ntfs_inode *dir, std::string_view name) {
        ntfs_inode *ni = open(number);
        const std::vector<ntfschar> units = ntfsvol::utf16(name);
        EXPECT_EQ(0, ntfs_link(ni, dir, const_cast<ntfschar *>(units.data()),
                               static_cast<unsigned char>(units.size())));
        EXPECT_EQ(0, ntfs_inode_close_in_dir(ni, dir));
    }

    Recorded scan(std::vector<std::string> paths = {"/"}) {
        Recorded r;
        cirrova::scan_device(image_, paths, true, r);
        return r;
    }

    // The record `number` of the unmounted image, where mkntfs put the
    // $MFT (one run from its first cluster): its position, and its bytes.
    std::uint64_t record_position(std::uint64_t number) {
        const int fd = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
        ntfs::VolumeReader reader(fd);
        EXPECT_EQ(ntfs::ReadError::none, reader.open());
        std::vector<ntfs::VolumeReader::Run> runs;
        EXPECT_EQ(ntfs::ReadError::none, reader.runs(reader.mft_data(), 16, &runs));
        close(fd);
        return runs.at(0).lcn * reader.cluster_size() + number * reader.record_size();
    }
    // Changes the parent reference of the first $FILE_NAME of record
    // `number` in the unmounted image; the bytes lie before the end of the
    // first sector, so the update sequence stays whole.
    void set_parent(std::uint64_t number, std::uint64_t parent) {
        const std::uint64_t at = record_position(number);
        std::fstream f(image_, std::ios::in | std::ios::out | std::ios::binary);
        std::vector<char> r(1024);
        f.seekg(static_cast<std::streamoff>(at));
        f.read(r.data(), static_cast<std::streamsize>(r.size()));
        const auto u16 = [&](std::size_t i) {
            return static_cast<std::size_t>(static_cast<unsigned char>(r[i]) |
                                            static_cast<unsigned char>(r[i + 1]) << 8);
        };
        const auto u32 = [&](std::size_t i) { return u16(i) | u16(i + 2) << 16; };
        for (std::size_t a = u16(0x14); a + 8 < r.size() && u32(a) != 0xFFFFFFFF; a += u32(a + 4)) {
            if (u32(a) != 0x30) continue;
            const std::size_t value = a + u16(a + 0x14);
            ASSERT_LT(value + 8, 510u);
            for (int i = 0; i < 8; ++i)
                r[value + i] = static_cast<char>(parent >> (8 * i));
            f.seekp(static_cast<std::streamoff>(at));
            f.write(r.data(), static_cast<std::streamsize>(r.size()));
            return;
        }
        FAIL() << "no file name in record " << number;
    }

    std::filesystem::path dir_;
    std::string image_;
    ntfs_volume *vol_ = nullptr;
    ntfs_inode *root_ = nullptr;
};

std::string utf8_of(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

TEST_F(Scan, GivesEveryFileAsTheDriverShowsIt) {
    const std::string long_name(255, 'n'), combining = utf8_of(U"e\u0301te\u0301"),
                                           astral = utf8_of(U"\U0001F600 smile");
    const std::uint64_t cloud = make(root_, "OneDrive", S_IFDIR, CLOUD);
    ntfs_inode *top = open(cloud);
    const std::uint64_t nested = make(top, "nested", S_IFDIR, ntfs::cloud_tag(3));
    make(top, "local.txt", S_IFREG, CLOUD, 0, "local content");
    make(top, "online.docx", S_IFREG, CLOUD, ntfs::FILE_ATTRIBUTE_OFFLINE, "0123456789");
    make(top, "partial.txt", S_IFREG, CLOUD, ntfs::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS, "12");
    make(top, long_name, S_IFREG, CLOUD, ntfs::FILE_ATTRIBUTE_PINNED, "long");
    make(top, combining, S_IFREG, CLOUD, ntfs::FILE_ATTRIBUTE_UNPINNED, "x");
    ntfs_inode *inner = open(nested);
    make(inner, astral, S_IFREG, ntfs::cloud_tag(15), ntfs::FILE_ATTRIBUTE_OFFLINE, "astral!");
    EXPECT_EQ(0, ntfs_inode_close_in_dir(inner, top));
    const std::uint64_t plain = make(root_, "plain.txt", S_IFREG, {}, 0, "plain");
    link(plain, top, "linked.txt");
    make(root_, "other reparse", S_IFREG, OTHER_TAG);
    EXPECT_EQ(0, ntfs_inode_close_in_dir(top, root_));
    unmount();

    const Recorded r = scan();
    EXPECT_EQ(std::vector<std::string>{}, r.errors);
    struct Expected {
        std::string path;
        mode_t type;
        std::optional<std::uint32_t> tag;
        std::optional<std::uint64_t> size;
        std::uint64_t links;
    };
    const std::vector<Expected> expected = {
        {"/", S_IFDIR, {}, {}, 1},
        {"/OneDrive", S_IFDIR, CLOUD, {}, 1},
        {"/OneDrive/" + combining, S_IFREG, CLOUD, 1, 1},
        {"/OneDrive/linked.txt", S_IFREG, {}, 5, 2},
        {"/OneDrive/local.txt", S_IFREG, CLOUD, 13, 1},
        {"/OneDrive/nested", S_IFDIR, ntfs::cloud_tag(3), {}, 1},
        {"/OneDrive/nested/" + astral, S_IFREG, ntfs::cloud_tag(15), 7, 1},
        {"/OneDrive/" + long_name, S_IFREG, CLOUD, 4, 1},
        {"/OneDrive/online.docx", S_IFREG, CLOUD, 10, 1},
        {"/OneDrive/partial.txt", S_IFREG, CLOUD, 2, 1},
        // A tag the driver has no handler for: it shows a link to
        // "unsupported reparse tag 0x80000018".
        {"/other reparse", S_IFLNK, OTHER_TAG, 34, 1},
        {"/plain.txt", S_IFREG, {}, 5, 2},
    };
    ASSERT_EQ(expected.size(), r.entries.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected &x = expected[i];
        const ScanEntry &e = r.entries[i];
        EXPECT_EQ(x.path, e.path);
        EXPECT_EQ(x.type, e.type) << x.path;
        EXPECT_EQ(x.tag, e.tag) << x.path;
        EXPECT_EQ(x.size, e.size) << x.path;
        EXPECT_EQ(x.links, e.links) << x.path;
    }
    const auto attributes = [&](std::string_view path) {
        const ScanEntry *e = r.find(path);
        return e ? e->attributes : 0;
    };
    using namespace ntfs;
    EXPECT_EQ(FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_REPARSE_POINT | 0x20,
              attributes("/OneDrive/online.docx"));
    EXPECT_EQ(FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_REPARSE_POINT | 0x20,
              attributes("/OneDrive/" + long_name));
    EXPECT_TRUE(attributes("/OneDrive/nested") & FILE_ATTRIBUTE_DIRECTORY);

    // An operand inside the volume, and one that is not on it.
    const Recorded sub = scan({"/OneDrive/nested", "/OneDrive/none"});
    ASSERT_EQ(2u, sub.entries.size());
    EXPECT_EQ("/OneDrive/nested", sub.entries[0].path);
    EXPECT_EQ("/OneDrive/nested/" + astral, sub.entries[1].path);
    EXPECT_EQ(std::vector<std::string>{"/OneDrive/none: No such file or directory"}, sub.errors);
}

TEST_F(Scan, NamesInExtensionRecordsBelongToTheirFile) {
    // Eighty names of 200 units do not fit one record: the library moves
    // them to extension records that an attribute list names.
    const std::uint64_t file = make(root_, "first", S_IFREG, {}, 0, "shared");
    const std::uint64_t folder = make(root_, "links", S_IFDIR);
    ntfs_inode *dir = open(folder);
    for (int i = 0; i < 80; ++i) {
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, "%02d", i);
        link(file, dir, std::string(200, 'L') + suffix);
    }
    EXPECT_EQ(0, ntfs_inode_close_in_dir(dir, root_));
    unmount();

    const int fd = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
    ntfs::VolumeReader reader(fd);
    ASSERT_EQ(ntfs::ReadError::none, reader.open());
    ntfs::VolumeScan v(reader);
    ASSERT_EQ(ntfs::ReadError::none, v.run());
    close(fd);
    const ntfs::ScannedFile *f = v.file(file);
    ASSERT_NE(nullptr, f);
    EXPECT_TRUE(f->attribute_list);
    EXPECT_EQ(81, f->link_count);
    EXPECT_EQ(6u, f->data_size);
    const auto index = static_cast<std::uint32_t>(f - v.files().data());
    EXPECT_EQ(81, std::count_if(v.names().begin(), v.names().end(),
                                [&](const ntfs::ScannedName &n) { return n.file == index; }));

    const Recorded r = scan();
    EXPECT_EQ(std::vector<std::string>{}, r.errors);
    ASSERT_EQ(83u, r.entries.size()); // the root, "first", "links" and its 80 names
    EXPECT_EQ(81, std::count_if(r.entries.begin(), r.entries.end(), [&](const ScanEntry &e) {
                  return e.record == file && e.links == 81;
              }));
}

TEST_F(Scan, FollowsAFragmentedMft) {
    // Large files between bursts of small ones: the $MFT grows in pieces
    // wherever the volume has room left, until the volume is full.
    const std::string large(256 << 10, 'x');
    std::size_t made = 0;
    for (int round = 0; round < 200; ++round) {
        ntfs_inode *big = ntfsvol::create(root_, "large " + std::to_string(round), S_IFREG);
        if (!big) break;
        ++made;
        // The last one may not fit: it stays, shorter.
        ntfsvol::write_data(big, large.data(), large.size());
        EXPECT_EQ(0, ntfs_inode_close_in_dir(big, root_));
        for (int i = 0; i < 100; ++i, ++made) {
            ntfs_inode *ni = ntfsvol::create(root_, "small " + std::to_string(made), S_IFREG);
            if (!ni) goto full;
            EXPECT_EQ(0, ntfs_inode_close_in_dir(ni, root_));
        }
    }
full:
    unmount();
    const int fd = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
    ntfs::VolumeReader reader(fd);
    ASSERT_EQ(ntfs::ReadError::none, reader.open());
    std::vector<ntfs::VolumeReader::Run> runs;
    ASSERT_EQ(ntfs::ReadError::none, reader.runs(reader.mft_data(), 1 << 16, &runs));
    close(fd);
    EXPECT_GT(runs.size(), 10u);
    const Recorded r = scan();
    EXPECT_EQ(std::vector<std::string>{}, r.errors);
    EXPECT_EQ(made + 1, r.entries.size()); // and the root
}

TEST_F(Scan, TornRecordIsReadAgainThenReported) {
    const std::uint64_t number = make(root_, "torn.txt", S_IFREG, CLOUD, 0, "content");
    make(root_, "whole.txt", S_IFREG, {}, 0, "content");
    unmount();
    const std::uint64_t at = record_position(number);
    struct Case {
        int torn_reads;
        bool seen;
    };
    // Torn once, as a write in progress leaves it: the second read is whole.
    // Torn on both reads: reported, never used.
    for (const Case c : {Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE(c.torn_reads);
        Recorded r;
        torn_offset = at;
        torn_reads = c.torn_reads;
        // The descriptor the scan opens next: the lowest free one.
        torn_fd = dup(0);
        close(torn_fd);
        cirrova::scan_device(image_, {"/"}, true, r);
        torn_fd = -1;
        EXPECT_EQ(0, torn_reads);
        EXPECT_EQ(c.seen, r.find("/torn.txt") != nullptr);
        EXPECT_NE(nullptr, r.find("/whole.txt"));
        const std::vector<std::string> errors =
            c.seen ? std::vector<std::string>{}
                   : std::vector<std::string>{
                         image_ + ": MFT record " + std::to_string(number) +
                         ": a torn record: its update sequence does not match, read twice: not "
                         "read, and what it names is missing"};
        EXPECT_EQ(errors, r.errors);
    }
}

TEST_F(Scan, NamesNoWalkReachesAreSaidNotFollowed) {
    const std::uint64_t a = make(root_, "a", S_IFDIR);
    ntfs_inode *dir_a = open(a);
    const std::uint64_t b = make(dir_a, "b", S_IFDIR);
    ntfs_inode *dir_b = open(b);
    make(dir_b, "in the circle.txt", S_IFREG);
    EXPECT_EQ(0, ntfs_inode_close_in_dir(dir_b, dir_a));
    EXPECT_EQ(0, ntfs_inode_close_in_dir(dir_a, root_));
    const std::uint64_t gone = make(root_, "gone parent.txt", S_IFREG);
    const std::uint64_t reused = make(root_, "reused parent.txt", S_IFREG);
    const std::uint64_t kept = make(root_, "kept.txt", S_IFREG);
    const std::uint16_t b_sequence = [&] {
        ntfs_inode *ni = open(b);
        const std::uint16_t s = le16_to_cpu(ni->mrec->sequence_number);
        ntfs_inode_close(ni);
        return s;
    }();
    unmount();
    // "a" in "b", which is in "a"; a parent record never used; the root
    // with a sequence it does not have.
    set_parent(a, b | std::uint64_t{b_sequence} << 48);
    set_parent(gone, 1000 | std::uint64_t{1} << 48);
    set_parent(reused, FILE_root | std::uint64_t{0x7777} << 48);

    const Recorded r = scan();
    std::vector<std::string> paths;
    for (const ScanEntry &e : r.entries)
        paths.push_back(e.path);
    EXPECT_EQ((std::vector<std::string>{"/", "/kept.txt"}), paths);
    EXPECT_NE(0u, kept);
    EXPECT_EQ(std::vector<std::string>{"1 name in a folder whose record is free or no folder; 1 "
                                       "name in a folder whose record was reused (another "
                                       "sequence number); 3 names in folders that hold each "
                                       "other in a circle: no walk of the volume reaches them, "
                                       "and they are not reported"},
              r.notes);
}

TEST_F(Scan, SaysWhatAHibernatedVolumeHides) {
    std::string hibernation = "hibr";
    hibernation.resize(8192, '\0');
    make(root_, "hiberfil.sys", S_IFREG, {}, 0x6, hibernation);
    EXPECT_EQ(0, ntfs_volume_write_flags(vol_, VOLUME_IS_DIRTY));
    unmount();
    const Recorded r = scan();
    EXPECT_EQ((std::vector<std::string>{
                  image_ + ": the volume is marked dirty (in use, or not unmounted cleanly): "
                           "changes still only in Windows' log are not seen",
                  image_ + ": Windows left this volume hibernated (or shut down with Fast "
                           "Startup): what it changed since is in its hibernation file and log, "
                           "and is not seen"}),
              r.said);
}

} // namespace
