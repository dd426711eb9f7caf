// The scan of a volume's $MFT (lib/ntfs/ntfs_scan) and the tree cirrova-status
// --device makes of it (tools/status/status_scan), on real volumes made with mkntfs
// and libntfs-3g: what it gives of every file made, names in extension
// records, a record torn while it is read, names whose folder is gone, what
// it says of a dirty or hibernated volume, and a $MFT whose runs map
// clusters again or claim far more than the device holds.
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
#include <span>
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
    // The scan of the whole of `image`, and what it says of the volume.
    std::pair<Recorded, cirrova::ScanResult> scan_of(const std::string &image) {
        Recorded r;
        const cirrova::ScanResult result = cirrova::scan_device(image, {"/"}, true, r);
        return {r, result};
    }

    // The unmounted image's geometry and the $MFT's runs, as the reader sees them.
    struct Geometry {
        std::uint32_t cluster = 0, record = 0;
        std::uint64_t total_clusters = 0, mirror = 0, initialized = 0;
        std::vector<ntfs::VolumeReader::Run> runs;
    };
    Geometry geometry(const std::string &image) {
        Geometry g;
        const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        ntfs::VolumeReader reader(fd);
        EXPECT_EQ(ntfs::ReadError::none, reader.open());
        EXPECT_EQ(ntfs::ReadError::none, reader.runs(reader.mft_data(), 1 << 16, &g.runs));
        g.cluster = reader.cluster_size();
        g.record = reader.record_size();
        g.total_clusters = reader.total_clusters();
        g.initialized = reader.mft_data().initialized_size;
        std::byte boot[512];
        EXPECT_EQ(ntfs::ReadError::none, reader.read_at(0, sizeof boot, boot));
        g.mirror = get16(boot, 0x38) | get16(boot, 0x3A) << 16 |
                   static_cast<std::uint64_t>(get16(boot, 0x3C) | get16(boot, 0x3E) << 16) << 32;
        close(fd);
        return g;
    }
    static void read_file(const std::string &image, std::uint64_t at, std::vector<std::byte> &out) {
        std::ifstream f(image, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(at));
        f.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(out.size()));
        ASSERT_TRUE(f) << at;
    }
    static void write_file(const std::string &image, std::uint64_t at,
                           std::span<const std::byte> bytes) {
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(reinterpret_cast<const char *>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(f) << at;
    }
    // Record `number` of `image` (in the $MFT's first run), its update
    // sequence undone; empty when it does not have one.
    std::vector<std::byte> get_record(const std::string &image, const Geometry &g,
                                      std::uint64_t number) {
        std::vector<std::byte> r(g.record);
        read_file(image, g.runs.at(0).lcn * g.cluster + number * g.record, r);
        if (!ntfs::apply_fixups(r, "FILE")) r.clear();
        return r;
    }
    // Writes `r` back as record `number`, its update sequence applied.
    void put_record(const std::string &image, const Geometry &g, std::uint64_t number,
                    std::vector<std::byte> r) {
        const std::size_t usa = get16(r, 4), count = get16(r, 6);
        for (std::size_t i = 1; i < count; ++i) {
            const std::size_t end = i * 512 - 2;
            std::memcpy(&r[usa + 2 * i], &r[end], 2);
            std::memcpy(&r[end], &r[usa], 2);
        }
        write_file(image, g.runs.at(0).lcn * g.cluster + number * g.record, r);
    }
    static std::size_t get16(std::span<const std::byte> b, std::size_t at) {
        return std::to_integer<std::size_t>(b[at]) | std::to_integer<std::size_t>(b[at + 1]) << 8;
    }
    static std::size_t get32(std::span<const std::byte> b, std::size_t at) {
        return get16(b, at) | get16(b, at + 2) << 16;
    }
    static void put(std::vector<std::byte> &b, std::size_t at, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            b[at + static_cast<std::size_t>(i)] = static_cast<std::byte>(v >> (8 * i));
    }
    // The offset of the unnamed non-resident $DATA of record `r`.
    static std::size_t data_attribute(std::span<const std::byte> r) {
        for (std::size_t a = get16(r, 0x14);
             a + 8 < r.size() && get32(r, a) != 0xFFFFFFFF && get32(r, a + 4) != 0;
             a += get32(r, a + 4))
            if (get32(r, a) == 0x80 && std::to_integer<int>(r[a + 8]) != 0) return a;
        ADD_FAILURE() << "no $DATA";
        return 0;
    }
    // The mapping pair of a run of `length` clusters, `delta` from the last.
    static std::vector<std::byte> pair(std::uint64_t length, std::int64_t delta) {
        const auto bytes_of = [](std::int64_t v) {
            int n = 1;
            while (n < 8 &&
                   (v >= (std::int64_t{1} << (8 * n - 1)) || v < -(std::int64_t{1} << (8 * n - 1))))
                ++n;
            return n;
        };
        const int l = bytes_of(static_cast<std::int64_t>(length)), o = bytes_of(delta);
        std::vector<std::byte> p(static_cast<std::size_t>(1 + l + o));
        p[0] = static_cast<std::byte>(o << 4 | l);
        put(p, 1, length, l);
        put(p, static_cast<std::size_t>(1 + l), static_cast<std::uint64_t>(delta), o);
        return p;
    }
    // Gives record 0's $DATA the mapping pairs `pairs`, which map
    // `clusters` clusters from VCN 0, and the sizes they map, moving what
    // follows it.
    static void set_mft_runs(std::vector<std::byte> &r, const Geometry &g,
                             std::span<const std::byte> pairs, std::uint64_t clusters) {
        const std::size_t at = data_attribute(r), length = get32(r, at + 4),
                          start = get16(r, at + 0x20), in_use = get32(r, 0x18);
        const std::size_t new_length = (start + pairs.size() + 1 + 7) / 8 * 8;
        ASSERT_LE(in_use - length + new_length, r.size() - 8);
        std::vector<std::byte> body(r.begin() + static_cast<std::ptrdiff_t>(at),
                                    r.begin() + static_cast<std::ptrdiff_t>(at + start));
        body.insert(body.end(), pairs.begin(), pairs.end());
        body.resize(new_length);
        put(body, 4, new_length, 4);
        put(body, 0x18, clusters - 1, 8);
        for (std::size_t field : {0x28, 0x30, 0x38})
            put(body, field, clusters * g.cluster, 8);
        body.insert(body.end(), r.begin() + static_cast<std::ptrdiff_t>(at + length),
                    r.begin() + static_cast<std::ptrdiff_t>(in_use));
        std::fill(r.begin() + static_cast<std::ptrdiff_t>(at), r.end(), std::byte{0});
        std::copy(body.begin(), body.end(), r.begin() + static_cast<std::ptrdiff_t>(at));
        put(r, 0x18, at + body.size(), 4);
    }
    // An in-use extension record of record 0 holding the $DATA extent from
    // `vcn` mapped by `pairs` alone.
    static std::vector<std::byte> extension(const Geometry &g, std::uint64_t number,
                                            std::uint64_t vcn, std::uint64_t clusters,
                                            std::span<const std::byte> pairs) {
        std::vector<std::byte> r(g.record);
        std::memcpy(r.data(), "FILE", 4);
        const std::size_t count = g.record / 512 + 1, first = (0x30 + 2 * count + 7) / 8 * 8;
        const std::size_t length = (0x40 + pairs.size() + 7) / 8 * 8;
        put(r, 4, 0x30, 2);
        put(r, 6, count, 2);
        put(r, 0x10, 1, 2);     // sequence
        put(r, 0x14, first, 2); // first attribute
        put(r, 0x16, 1, 2);     // in use
        put(r, 0x18, first + length + 8, 4);
        put(r, 0x1C, g.record, 4);
        put(r, 0x20, std::uint64_t{1} << 48, 8); // record 0, sequence 1
        put(r, 0x2C, number, 4);
        put(r, 0x30, 1, 2); // the update sequence number
        put(r, first, 0x80, 4);
        put(r, first + 4, length, 4);
        put(r, first + 8, 1, 1); // non-resident
        put(r, first + 10, 0x40, 2);
        put(r, first + 0x10, vcn, 8);
        put(r, first + 0x18, vcn + clusters - 1, 8);
        put(r, first + 0x20, 0x40, 2);
        std::copy(pairs.begin(), pairs.end(),
                  r.begin() + static_cast<std::ptrdiff_t>(first + 0x40));
        put(r, first + length, 0xFFFFFFFF, 4);
        return r;
    }
    // The mapping pairs of `runs`, each from VCN 0 on.
    static std::vector<std::byte> pairs_of(const std::vector<ntfs::VolumeReader::Run> &runs) {
        std::vector<std::byte> out;
        std::uint64_t last = 0;
        for (const auto &run : runs) {
            const auto p = pair(run.length, static_cast<std::int64_t>(run.lcn) -
                                                static_cast<std::int64_t>(last));
            out.insert(out.end(), p.begin(), p.end());
            last = run.lcn;
        }
        return out;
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

TEST_F(Scan, MftRunsThatMapClustersAgainAreDamage) {
    for (int i = 0; i < 20; ++i)
        make(root_, "file " + std::to_string(i), S_IFREG, CLOUD, 0, "content");
    unmount();
    const Geometry g = geometry(image_);
    const auto [whole, whole_result] = scan_of(image_);
    ASSERT_EQ(std::vector<std::string>{}, whole.errors);
    ASSERT_EQ(21u, whole.entries.size()); // and the root
    const std::uint64_t mapped = g.runs.back().vcn + g.runs.back().length;
    const auto last = static_cast<std::int64_t>(g.runs.back().lcn);
    const ntfs::VolumeReader::Run first = g.runs.at(0);
    const auto joined = [](std::vector<std::vector<std::byte>> parts) {
        std::vector<std::byte> out;
        for (const auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        std::string what;
        std::vector<std::byte> more; // pairs after record 0's own
        std::uint64_t clusters;      // that they map
        int extensions;              // extension records, each mapping record 0's runs again
    };
    std::vector<Case> cases = {
        {"run 0 again, 100 times",
         joined({pair(first.length, static_cast<std::int64_t>(first.lcn) - last),
                 joined(std::vector<std::vector<std::byte>>(99, pair(first.length, 0)))}),
         100 * first.length, 0},
        {"a run over the boot sector", pair(1, -last), 1, 0},
        {"a run over $MFTMirr", pair(1, static_cast<std::int64_t>(g.mirror) - last), 1, 0},
        {"two extension records", {}, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = (dir_ / "damaged.img").string();
        std::filesystem::copy_file(image_, image,
                                   std::filesystem::copy_options::overwrite_existing);
        std::vector<std::byte> zero = get_record(image, g, 0);
        std::vector<std::byte> pairs = pairs_of(g.runs);
        pairs.insert(pairs.end(), c.more.begin(), c.more.end());
        set_mft_runs(zero, g, pairs, mapped + c.clusters);
        if (c.extensions) {
            // Extents from VCN `mapped` on, in the last records not in use,
            // that record 0's attribute list names.
            std::vector<std::byte> list(0x18);
            put(list, 0, 0x20, 4);
            put(list, 0x14, 0x18, 2);
            std::uint64_t number = g.initialized / g.record - 1;
            for (int i = 1; i <= c.extensions; ++i, --number) {
                while (number > 16 && !get_record(image, g, number).empty() &&
                       (get16(get_record(image, g, number), 0x16) & 1))
                    --number;
                const std::vector<std::byte> own = pairs_of(g.runs);
                const std::uint64_t vcn = static_cast<std::uint64_t>(i) * mapped;
                put_record(image, g, number, extension(g, number, vcn, mapped, own));
                std::vector<std::byte> entry(0x20);
                put(entry, 0, 0x80, 4);
                put(entry, 4, 0x20, 2);
                put(entry, 7, 0x1A, 1);
                put(entry, 8, vcn, 8);
                put(entry, 0x10, number | std::uint64_t{1} << 48, 8);
                list.insert(list.end(), entry.begin(), entry.end());
            }
            put(list, 4, list.size(), 4);
            put(list, 0x10, list.size() - 0x18, 4);
            const std::size_t at = data_attribute(zero);
            for (std::size_t field : {0x28, 0x30, 0x38})
                put(zero, at + field,
                    static_cast<std::uint64_t>(c.extensions + 1) * mapped * g.cluster, 8);
            const std::size_t end = get32(zero, 0x18) - 8;
            ASSERT_LE(end + list.size() + 8, zero.size());
            std::copy(list.begin(), list.end(), zero.begin() + static_cast<std::ptrdiff_t>(end));
            put(zero, end + list.size(), 0xFFFFFFFF, 4);
            put(zero, 0x18, end + list.size() + 8, 4);
        }
        put_record(image, g, 0, zero);

        // The records of record 0's own runs are read, once each; the
        // rest is said to be damage.
        const auto [r, result] = scan_of(image);
        EXPECT_EQ(whole.entries.size(), r.entries.size());
        EXPECT_EQ(mapped * g.cluster / g.record, result.records);
        const std::string said = image + ": the $MFT is damaged: its runs from record " +
                                 std::to_string(mapped * g.cluster / g.record) +
                                 " on map clusters it already maps, or the boot sector's or "
                                 "$MFTMirr's: those records are not read, and files in them are "
                                 "missing";
        EXPECT_EQ(std::vector<std::string>{said}, r.errors);
    }
}

TEST_F(Scan, AHugeClaimedMftIsBoundedByTheDevice) {
    for (int i = 0; i < 20; ++i)
        make(root_, "file " + std::to_string(i), S_IFREG, {}, 0, "content");
    unmount();
    const Geometry g = geometry(image_);
    // The boot sector and record 0 claim 64 GiB: the $MFT's runs, then one
    // from the volume's old end to its new one. The image, sparse, ends at 256 MiB.
    constexpr std::uint64_t CLAIMED = 64ull << 30, DEVICE = 256ull << 20;
    std::vector<std::byte> boot(512);
    read_file(image_, 0, boot);
    put(boot, 0x28, CLAIMED / 512 - 1, 8);
    write_file(image_, 0, boot);
    const std::uint64_t end = (CLAIMED - 512) / g.cluster;
    std::vector<std::byte> zero = get_record(image_, g, 0);
    std::vector<std::byte> pairs = pairs_of(g.runs);
    const auto more =
        pair(end - g.total_clusters, static_cast<std::int64_t>(g.total_clusters) -
                                         static_cast<std::int64_t>(g.runs.back().lcn));
    pairs.insert(pairs.end(), more.begin(), more.end());
    const std::uint64_t mapped = g.runs.back().vcn + g.runs.back().length;
    set_mft_runs(zero, g, pairs, mapped + end - g.total_clusters);
    put_record(image_, g, 0, zero);
    std::filesystem::resize_file(image_, DEVICE);

    const auto [r, result] = scan_of(image_);
    EXPECT_EQ(21u, r.entries.size());
    EXPECT_EQ(std::vector<std::string>{image_ +
                                       ": the $MFT could not be read to its end "
                                       "(read-error): files in the rest of it are missing"},
              r.errors);
    // The tables grow with the files, not with the quarter of a million
    // records never used.
    // Every record the device holds is taken, up to its end (which falls
    // inside a piece of the $MFT's reading), and none past it.
    EXPECT_EQ(mapped * g.cluster / g.record + (DEVICE - g.total_clusters * g.cluster) / g.record,
              result.records);
    EXPECT_LE(result.records, DEVICE / g.record);
    EXPECT_LE(result.files, 40u);
    EXPECT_LE(result.table_entries, 5 * result.files + 1);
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
