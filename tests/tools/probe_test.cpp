// The probe on real volumes made with mkntfs and libntfs-3g: which answer it
// gives for placeholders, other reparse points, none, and damaged indexes;
// that it reads at most its bound and writes nothing; and the program's
// output and exit status as udev meets them.
#include "ntfs_reader.h"
#include "ntfs_volume.h"
#include "process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// ------------------------------------------------ what the reader reads
// The test executable's pread64 and the write calls count what reaches the
// real ones for the descriptor under watch.
namespace {
int watched_fd = -1;
std::uint64_t watched_bytes = 0, watched_writes = 0;
} // namespace

extern "C" ssize_t pread64(int fd, void *buf, size_t count, off64_t offset) {
    using Pread = ssize_t (*)(int, void *, size_t, off64_t);
    static const auto real = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread64"));
    const ssize_t n = real(fd, buf, count, offset);
    if (fd == watched_fd && n > 0) watched_bytes += static_cast<std::uint64_t>(n);
    return n;
}
extern "C" ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset) {
    using Pwrite = ssize_t (*)(int, const void *, size_t, off64_t);
    static const auto real = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite64"));
    if (fd == watched_fd) ++watched_writes;
    return real(fd, buf, count, offset);
}
extern "C" ssize_t write(int fd, const void *buf, size_t count) {
    using Write = ssize_t (*)(int, const void *, size_t);
    static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    if (fd == watched_fd) ++watched_writes;
    return real(fd, buf, count);
}

namespace {

using ntfs::ReadError;

struct Answer {
    ReadError error = ReadError::none;
    bool yes = false;
    std::uint64_t bytes = 0, writes = 0;
};

// What the probe's reader answers for the image, as the program asks it.
Answer probe(const std::string &image) {
    Answer a;
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << image << ": " << std::strerror(errno);
        return a;
    }
    watched_fd = fd;
    watched_bytes = watched_writes = 0;
    ntfs::VolumeReader reader(fd);
    a.error = reader.open();
    if (a.error == ReadError::none) a.error = reader.has_cloud_reparse_points(&a.yes);
    a.bytes = watched_bytes;
    a.writes = watched_writes;
    EXPECT_EQ(a.bytes, reader.bytes_read());
    watched_fd = -1;
    close(fd);
    return a;
}

std::string file_content(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

constexpr std::uint32_t JUNCTION_TAG = 0xA0000003; // IO_REPARSE_TAG_MOUNT_POINT

std::string le16(std::uint16_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// Reparse data the library accepts for `tag`: a relative symbolic link and a
// junction need their substitute and print names, which it checks.
std::string reparse_data(std::uint32_t tag) {
    const auto names = [](std::string_view substitute, std::string_view print) {
        std::string out = le16(0) + le16(static_cast<std::uint16_t>(2 * substitute.size())) +
                          le16(static_cast<std::uint16_t>(2 * substitute.size())) +
                          le16(static_cast<std::uint16_t>(2 * print.size()));
        return std::pair{out, [=] {
                             std::string units;
                             for (char c : std::string(substitute) + std::string(print))
                                 units += std::string{c, '\0'};
                             return units;
                         }()};
    };
    if (tag == ntfs::SYMLINK_TAG) {
        auto [header, units] = names("target", "target");
        return header + std::string("\1\0\0\0", 4) + units; // flags: relative
    }
    if (tag == JUNCTION_TAG) {
        auto [header, units] = names("\\??\\C:\\target", "C:\\target");
        return header + units;
    }
    return "reparse data";
}

// A fresh volume in a temporary directory, built through libntfs-3g, and
// byte patches of its image at places the library names.
class Volume {
  public:
    // mkntfs's choice of geometry, or sectors and clusters of the sizes
    // given, on an image of `size` bytes.
    explicit Volume(unsigned sector = 0, unsigned cluster = 0, std::uint64_t size = 64ull << 20) {
        char templ[] = "/tmp/cirrova-probe-test-XXXXXX";
        if (!mkdtemp(templ)) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        dir_ = templ;
        image_ = dir_ + "/volume.img";
        if (sector == 0) {
            const std::string err = ntfsvol::make_image(image_, size, {}, cluster);
            if (!err.empty()) ADD_FAILURE() << err;
        } else {
            std::ofstream(image_).close();
            std::filesystem::resize_file(image_, size);
            std::string output;
            if (ntfsvol::run({"mkntfs", "-F", "-Q", "-q", "-s", std::to_string(sector), "-c",
                              std::to_string(cluster), image_},
                             &output) != 0)
                ADD_FAILURE() << "mkntfs: " << output;
        }
        mount();
    }
    ~Volume() {
        unmount();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string &image() const { return image_; }

    // A file named `name` in the root with a reparse point of `tag`; a
    // directory for a junction, as the library requires.
    void reparse_point(const std::string &name, std::uint32_t tag) {
        ntfs_inode *root = ntfs_inode_open(vol_, FILE_root);
        ASSERT_NE(root, nullptr);
        ntfs_inode *ni = ntfsvol::create(root, name, tag == JUNCTION_TAG ? S_IFDIR : S_IFREG);
        ASSERT_NE(ni, nullptr) << name << ": " << std::strerror(errno);
        EXPECT_EQ(0, ntfsvol::set_reparse(ni, tag, reparse_data(tag))) << name;
        ntfs_inode_close_in_dir(ni, root);
        ntfs_inode_close(root);
    }

    // Where the attribute of `type` named `name` of the inode at `path` lies
    // in the image: the inode's record, the attribute's header, its name and
    // its (resident) value.
    struct Place {
        std::uint64_t record = 0, attribute = 0, name = 0, value = 0;
    };
    Place place(const char *path, ATTR_TYPES type, const char *name) {
        Place p;
        ntfs_inode *ni = ntfs_pathname_to_inode(vol_, nullptr, path);
        if (!ni) {
            ADD_FAILURE() << path << ": " << std::strerror(errno);
            return p;
        }
        // mkntfs writes $MFT in one run, so record n lies n records after its start.
        p.record = (static_cast<std::uint64_t>(vol_->mft_lcn) << vol_->cluster_size_bits) +
                   ni->mft_no * vol_->mft_record_size;
        std::vector<ntfschar> units = ntfsvol::utf16(name);
        ntfs_attr_search_ctx *ctx = ntfs_attr_get_search_ctx(ni, nullptr);
        if (ctx && !ntfs_attr_lookup(type, units.data(), static_cast<u32>(units.size()),
                                     CASE_SENSITIVE, 0, nullptr, 0, ctx)) {
            p.attribute =
                p.record + static_cast<std::uint64_t>(reinterpret_cast<char *>(ctx->attr) -
                                                      reinterpret_cast<char *>(ctx->mrec));
            p.name = p.attribute + le16_to_cpu(ctx->attr->name_offset);
            p.value = p.attribute + le16_to_cpu(ctx->attr->value_offset);
        } else
            ADD_FAILURE() << path << " has no attribute " << name;
        ntfs_attr_put_search_ctx(ctx);
        ntfs_inode_close(ni);
        return p;
    }
    // Where the blocks of the $R index lie, when it has any (or of the index
    // `name` of the inode at `path`): one position per cluster, so that with
    // clusters of the index block's size the n-th is the block of VCN n.
    std::vector<std::uint64_t> reparse_index_blocks(const char *path = "$Extend/$Reparse",
                                                    const char *name = "$R") {
        std::vector<std::uint64_t> blocks;
        ntfs_inode *ni = ntfs_pathname_to_inode(vol_, nullptr, path);
        std::vector<ntfschar> r = ntfsvol::utf16(name);
        ntfs_attr *na =
            ni ? ntfs_attr_open(ni, AT_INDEX_ALLOCATION, r.data(), static_cast<u32>(r.size()))
               : nullptr;
        if (na && ntfs_attr_map_whole_runlist(na) == 0)
            for (runlist_element *rl = na->rl; rl && rl->length; ++rl)
                for (s64 c = 0; rl->lcn >= 0 && c < rl->length; ++c)
                    blocks.push_back(static_cast<std::uint64_t>(rl->lcn + c)
                                     << vol_->cluster_size_bits);
        if (na) ntfs_attr_close(na);
        if (ni) ntfs_inode_close(ni);
        return blocks;
    }

    void unmount() {
        if (vol_) {
            EXPECT_EQ(0, ntfs_umount(vol_, FALSE));
        }
        vol_ = nullptr;
    }
    void mount() {
        vol_ = ntfs_mount(image_.c_str(), static_cast<ntfs_mount_flags>(0));
        if (!vol_)
            ADD_FAILURE() << image_ << ": ntfs_mount: " << std::strerror(errno);
        else
            record_size_ = vol_->mft_record_size;
    }

    // Writes `bytes` at `offset` of the unmounted image.
    void patch(std::uint64_t offset, std::string_view bytes) {
        ASSERT_EQ(vol_, nullptr) << "patch an unmounted image";
        const int fd = open(image_.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
    // The record or index block of `size` bytes at `offset` of the image,
    // its update sequence undone.
    std::string unprotected(std::uint64_t offset, std::size_t size) {
        std::string bytes = read(offset, size);
        if (bytes.size() != size || size % 512) return ADD_FAILURE() << "no block there", "";
        for (std::size_t i = 1; i <= size / 512; ++i)
            bytes.replace(i * 512 - 2, 2, bytes, sequence(bytes) + 2 * i, 2);
        return bytes;
    }
    // Changes the record or index block of `size` bytes at `offset` of the
    // unmounted image as `change` does to its unprotected bytes, and writes
    // it back protected again: the structure stays whole but for the change.
    void edit(std::uint64_t offset, std::size_t size,
              const std::function<void(std::string &)> &change) {
        std::string bytes = unprotected(offset, size);
        if (bytes.empty()) return;
        change(bytes);
        for (std::size_t i = 1; i <= size / 512; ++i) {
            bytes.replace(sequence(bytes) + 2 * i, 2, bytes, i * 512 - 2, 2);
            bytes.replace(i * 512 - 2, 2, bytes, sequence(bytes), 2);
        }
        patch(offset, bytes);
    }
    std::uint32_t record_size() const { return record_size_; }

    std::string read(std::uint64_t offset, std::size_t size) {
        std::string bytes(size, '\0');
        const int fd = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t n = fd < 0 ? -1 : pread(fd, bytes.data(), size, static_cast<off_t>(offset));
        if (fd >= 0) close(fd);
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    }

  private:
    // Where the update sequence of a record or index block lies.
    static std::size_t sequence(const std::string &bytes) {
        return static_cast<unsigned char>(bytes[4]) | static_cast<unsigned char>(bytes[5]) << 8;
    }

    std::string dir_, image_;
    ntfs_volume *vol_ = nullptr;
    std::uint32_t record_size_ = 0;
};

// Little-endian fields of a node's bytes, as the tests craft them.
std::uint32_t field(const std::string &bytes, std::size_t at, std::size_t size) {
    std::uint32_t v = 0;
    for (std::size_t i = size; i-- > 0;)
        v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}
void set_field(std::string &bytes, std::size_t at, std::size_t size, std::uint64_t v) {
    for (std::size_t i = 0; i < size; ++i, v >>= 8)
        bytes[at + i] = static_cast<char>(v & 0xFF);
}

// The offsets of the entries of the index node whose index header lies at
// `header` of `bytes`, the last entry (END) last.
std::vector<std::size_t> node_entries(const std::string &bytes, std::size_t header) {
    std::vector<std::size_t> entries;
    for (std::size_t at = header + field(bytes, header, 4),
                     end = header + field(bytes, header + 4, 4);
         at + 16 <= end;) {
        entries.push_back(at);
        if (field(bytes, at + 12, 2) & ntfs::INDEX_ENTRY_END) break;
        at += field(bytes, at + 8, 2);
    }
    return entries;
}

// ------------------------------------------------------------- answers

struct Case {
    const char *name;
    std::vector<std::uint32_t> tags; // reparse points made, in this order
    bool yes;
};

void PrintTo(const Case &c, std::ostream *out) {
    *out << c.name;
}

class Tags : public ::testing::TestWithParam<Case> {};

TEST_P(Tags, AnswerFromTheIndex) {
    Volume v;
    for (std::size_t i = 0; i < GetParam().tags.size(); ++i)
        v.reparse_point("r" + std::to_string(i), GetParam().tags[i]);
    v.unmount();
    const Answer a = probe(v.image());
    EXPECT_EQ(a.error, ReadError::none) << ntfs::name_of(a.error);
    EXPECT_EQ(a.yes, GetParam().yes);
    EXPECT_LE(a.bytes, ntfs::VolumeReader::MAX_PROBE_BYTES);
    EXPECT_EQ(a.writes, 0u);
}

std::vector<Case> tag_cases() {
    std::vector<Case> cases{
        {"none", {}, false},
        {"symlink", {ntfs::SYMLINK_TAG}, false},
        // A junction, a symlink, WCI, ProjFS, and tags one bit off the family.
        {"others",
         {JUNCTION_TAG, ntfs::SYMLINK_TAG, 0x80000018, 0x9000001C, 0x9000001B, 0x9001001A,
          0x8000001A, 0xB000001A, 0x9000F01B, 0x9000F41A},
         false},
        {"cloud_among_others", {JUNCTION_TAG, 0x9000001B, ntfs::cloud_tag(7), 0x9000F01B}, true},
    };
    static const char *variants[16] = {
        "cloud_0", "cloud_1", "cloud_2", "cloud_3", "cloud_4", "cloud_5", "cloud_6", "cloud_7",
        "cloud_8", "cloud_9", "cloud_A", "cloud_B", "cloud_C", "cloud_D", "cloud_E", "cloud_F"};
    for (unsigned v = 0; v < 16; ++v)
        cases.push_back({variants[v], {ntfs::cloud_tag(v)}, true});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Probe, Tags, ::testing::ValuesIn(tag_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Enough reparse points for $R to have index blocks below its root; the
// cloud one, whose tag sorts first, lies in a block.
TEST(Probe, IndexBlocks) {
    for (const bool cloud : {true, false}) {
        SCOPED_TRACE(cloud ? "with a placeholder" : "without");
        Volume v;
        for (int i = 0; i < 1500; ++i)
            v.reparse_point("link" + std::to_string(i), ntfs::SYMLINK_TAG);
        if (cloud) v.reparse_point("placeholder", ntfs::cloud_tag(15));
        ASSERT_FALSE(v.reparse_index_blocks().empty()) << "$R has no index blocks";
        v.unmount();
        const Answer a = probe(v.image());
        EXPECT_EQ(a.error, ReadError::none) << ntfs::name_of(a.error);
        EXPECT_EQ(a.yes, cloud);
        EXPECT_LE(a.bytes, ntfs::VolumeReader::MAX_PROBE_BYTES);
        EXPECT_EQ(a.writes, 0u);
    }
}

// mkntfs makes $Extend/$Reparse with an empty $R index, all in its root: a
// volume that never held a reparse point answers a certain no. Only a
// missing $Reparse or $R is unknown (Damaged: no_R_index, no_reparse_file).
TEST(Probe, FreshVolumeHasAnEmptyIndex) {
    Volume v;
    const Volume::Place root = v.place("$Extend/$Reparse", AT_INDEX_ROOT, "$R");
    EXPECT_TRUE(v.reparse_index_blocks().empty());
    v.unmount();
    // The root's index header: its first entry is its last.
    const std::string bytes = v.unprotected(root.record, v.record_size());
    const std::vector<std::size_t> entries = node_entries(bytes, static_cast<std::size_t>(root.value - root.record + 16));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(field(bytes, entries[0] + 12, 2), ntfs::INDEX_ENTRY_END);
    const Answer a = probe(v.image());
    EXPECT_EQ(a.error, ReadError::none) << ntfs::name_of(a.error);
    EXPECT_FALSE(a.yes);
}

// --------------------------------------------------- cannot tell: unknown

struct Damage {
    const char *name;
    ReadError error;
    // Damages the unmounted image of a volume holding one placeholder.
    std::function<void(Volume &)> apply;
};

void PrintTo(const Damage &d, std::ostream *out) {
    *out << d.name;
}

class Damaged : public ::testing::TestWithParam<Damage> {};

TEST_P(Damaged, AnswersUnknown) {
    Volume v;
    v.reparse_point("placeholder", ntfs::CLOUD_TAG);
    GetParam().apply(v);
    const Answer a = probe(v.image());
    EXPECT_EQ(a.error, GetParam().error) << ntfs::name_of(a.error);
    EXPECT_LE(a.bytes, ntfs::VolumeReader::MAX_PROBE_BYTES);
    EXPECT_EQ(a.writes, 0u);
}

// Offsets in the value of the $R index root: its collation rule, the index
// header, and the first entry.
constexpr std::uint64_t R_COLLATION = 4, R_HEADER = 16, R_ENTRY = R_HEADER + 16;

Volume::Place reparse_root(Volume &v) {
    Volume::Place p = v.place("$Extend/$Reparse", AT_INDEX_ROOT, "$R");
    v.unmount();
    return p;
}

const std::vector<Damage> damages{
    {"not_ntfs", ReadError::not_ntfs, [](Volume &v) { v.unmount(), v.patch(3, "EXFAT   "); }},
    {"record_size_64k", ReadError::unsupported,
     [](Volume &v) { v.unmount(), v.patch(0x40, "\xF0"); }},
    {"truncated", ReadError::read,
     [](Volume &v) {
         v.unmount();
         std::filesystem::resize_file(v.image(), 8192);
     }},
    {"record_fixup", ReadError::damaged,
     [](Volume &v) { v.patch(reparse_root(v).record + 510, "\xEE\xEE"); }},
    {"index_length", ReadError::damaged,
     [](Volume &v) { v.patch(reparse_root(v).value + R_HEADER + 4, le16(0x7FF0)); }},
    {"entry_length", ReadError::damaged,
     [](Volume &v) { v.patch(reparse_root(v).value + R_ENTRY + 8, le16(3)); }},
    // The placeholder's entry made the last, with a child in a root that has none.
    {"entry_flags", ReadError::damaged,
     [](Volume &v) { v.patch(reparse_root(v).value + R_ENTRY + 12, le16(3)); }},
    {"collation", ReadError::unsupported,
     [](Volume &v) { v.patch(reparse_root(v).value + R_COLLATION, le16(0x10)); }},
    {"no_R_index", ReadError::no_reparse_index,
     [](Volume &v) {
         // The index root's name, "$R" in UTF-16, renamed "$S".
         v.patch(reparse_root(v).name + 2, "S");
     }},
    {"no_reparse_file", ReadError::no_reparse_index,
     [](Volume &v) {
         // $Extend's directory entry of "$Reparse", renamed "$Reparsf".
         const Volume::Place p = v.place("$Extend", AT_INDEX_ROOT, "$I30");
         v.unmount();
         const std::string record = v.read(p.record, 1024);
         const std::string name("$\0R\0e\0p\0a\0r\0s\0e\0", 16);
         const std::size_t at = record.find(name);
         ASSERT_NE(at, std::string::npos);
         v.patch(p.record + at + 14, "f");
     }},
};
INSTANTIATE_TEST_SUITE_P(Probe, Damaged, ::testing::ValuesIn(damages),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Probe, DamagedIndexBlock) {
    Volume v;
    for (int i = 0; i < 1500; ++i)
        v.reparse_point("link" + std::to_string(i), ntfs::SYMLINK_TAG);
    v.reparse_point("placeholder", ntfs::CLOUD_TAG);
    const std::vector<std::uint64_t> blocks = v.reparse_index_blocks();
    v.unmount();
    ASSERT_FALSE(blocks.empty());
    for (std::uint64_t block : blocks)
        v.patch(block, "XXXX");
    const Answer a = probe(v.image());
    EXPECT_EQ(a.error, ReadError::damaged) << ntfs::name_of(a.error);
    EXPECT_LE(a.bytes, ntfs::VolumeReader::MAX_PROBE_BYTES);
}

// ------------------------------------- an index that does not hold together

constexpr std::size_t BLOCK = 4096, BLOCK_HEADER = 0x18; // mkntfs's index blocks
constexpr std::uint32_t WCI_TAG = 0x80000018;            // sorts before every cloud tag
constexpr std::uint32_t LAST_CLOUD_TAG = ntfs::cloud_tag(15);

// A volume whose $R has index blocks below its root: 1,500 reparse points of
// a tag that sorts before the family's, then one placeholder, whose entry
// sorts last: the search for it goes down the last entry of every node.
struct Tree {
    Volume v;
    std::vector<std::uint64_t> blocks;  // of $R, by VCN
    std::vector<std::uint64_t> folders; // of the root folder's $I30, by VCN
    Tree() {
        for (int i = 0; i < 1500; ++i)
            v.reparse_point("wci" + std::to_string(i), WCI_TAG);
        v.reparse_point("placeholder", LAST_CLOUD_TAG);
        blocks = v.reparse_index_blocks();
        folders = v.reparse_index_blocks("/", "$I30");
        v.unmount();
    }
    // The VCN of the $R block that holds the placeholder's entry, and where
    // the entry lies in it.
    std::pair<std::size_t, std::size_t> placeholder_entry() {
        for (std::size_t vcn = 0; vcn < blocks.size(); ++vcn) {
            const std::string bytes = v.unprotected(blocks[vcn], BLOCK);
            for (std::size_t at : node_entries(bytes, BLOCK_HEADER))
                if (field(bytes, at + 12, 2) == 0 && field(bytes, at + 16, 4) == LAST_CLOUD_TAG)
                    return {vcn, at};
        }
        ADD_FAILURE() << "no block holds the placeholder's entry";
        return {0, 0};
    }
    // Changes the node above the placeholder's leaf, whose last entry leads
    // to it: `change` gets its bytes and where its entries lie.
    void edit_parent(
        const std::function<void(std::string &, const std::vector<std::size_t> &)> &change) {
        const std::size_t leaf = placeholder_entry().first;
        for (std::size_t vcn = 0; vcn < blocks.size(); ++vcn) {
            const std::string bytes = v.unprotected(blocks[vcn], BLOCK);
            const std::vector<std::size_t> entries = node_entries(bytes, BLOCK_HEADER);
            const std::size_t end = entries.back();
            if (!(field(bytes, end + 12, 2) & ntfs::INDEX_ENTRY_NODE) ||
                field(bytes, end + field(bytes, end + 8, 2) - 8, 4) != leaf)
                continue;
            ASSERT_GE(entries.size(), 2u) << "the leaf's parent has one child";
            v.edit(blocks[vcn], BLOCK, [&](std::string &b) { change(b, entries); });
            return;
        }
        ADD_FAILURE() << "no block leads to the placeholder's";
    }
};

struct Inconsistency {
    const char *name;
    std::function<void(Tree &)> apply; // nothing: the healthy tree
};
void PrintTo(const Inconsistency &c, std::ostream *out) {
    *out << c.name;
}
class Inconsistent : public ::testing::TestWithParam<Inconsistency> {};

// Each change leaves every structure whole (fixups, lengths, VCNs), so that
// only the tree's own consistency can tell; a probe that trusts it answers a
// certain no.
TEST_P(Inconsistent, CannotTell) {
    Tree t;
    ASSERT_GE(t.blocks.size(), 3u);
    const bool healthy = !GetParam().apply;
    if (!healthy) GetParam().apply(t);
    const Answer a = probe(t.v.image());
    EXPECT_EQ(a.error, healthy ? ReadError::none : ReadError::damaged) << ntfs::name_of(a.error);
    EXPECT_EQ(a.yes, healthy);
    EXPECT_LE(a.bytes, ntfs::VolumeReader::MAX_PROBE_BYTES);
    EXPECT_EQ(a.writes, 0u);
}

const std::vector<Inconsistency> inconsistencies{
    {"healthy", nullptr},
    // The last entry of the leaf's parent, the way down to the placeholder,
    // without its child in a node whose entries have children.
    {"end_without_child",
     [](Tree &t) {
         t.edit_parent([](std::string &bytes, const std::vector<std::size_t> &entries) {
             set_field(bytes, entries.back() + 12, 2, ntfs::INDEX_ENTRY_END);
         });
     }},
    // The entry before the placeholder's gets a tag that sorts after it.
    {"keys_out_of_order",
     [](Tree &t) {
         const auto [vcn, at] = t.placeholder_entry();
         t.v.edit(t.blocks[vcn], BLOCK, [at = at](std::string &bytes) {
             const std::vector<std::size_t> entries = node_entries(bytes, BLOCK_HEADER);
             std::size_t before = 0;
             for (std::size_t e : entries)
                 if (e < at) before = e;
             ASSERT_NE(before, 0u) << "the placeholder's entry is its block's first";
             bytes[before + 16 + 3] = '\xFF'; // 0x80000018 -> 0xFF000018
         });
     }},
    // The placeholder's entry flagged as the last, before the end of its node.
    {"end_before_node_end",
     [](Tree &t) {
         const auto [vcn, at] = t.placeholder_entry();
         t.v.edit(t.blocks[vcn], BLOCK, [at = at](std::string &bytes) {
             set_field(bytes, at + 12, 2, ntfs::INDEX_ENTRY_END);
         });
     }},
    // The placeholder's block holds the root folder's $I30 block of the same
    // VCN, as when a run of $R's allocation points at it: whole, its own
    // VCN, but file names for keys.
    {"foreign_block",
     [](Tree &t) {
         const std::size_t vcn = t.placeholder_entry().first;
         ASSERT_LT(vcn, t.folders.size()) << "the root folder has no block of VCN " << vcn;
         t.v.patch(t.blocks[vcn], t.v.read(t.folders[vcn], BLOCK));
     }},
    // The last entry of the leaf's parent leads to the parent's first
    // child, a whole leaf whose keys lie below the parent's separators.
    {"child_elsewhere",
     [](Tree &t) {
         t.edit_parent([](std::string &bytes, const std::vector<std::size_t> &entries) {
             const std::size_t first = entries.front() + field(bytes, entries.front() + 8, 2) - 8,
                               last = entries.back() + field(bytes, entries.back() + 8, 2) - 8;
             ASSERT_NE(field(bytes, first, 4), field(bytes, last, 4));
             bytes.replace(last, 8, bytes, first, 8);
         });
     }},
};
INSTANTIATE_TEST_SUITE_P(Probe, Inconsistent, ::testing::ValuesIn(inconsistencies),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------- every geometry of mkntfs

struct Geometry {
    unsigned sector, cluster;
    std::uint64_t size;
};
void PrintTo(const Geometry &g, std::ostream *out) {
    *out << g.sector << "/" << g.cluster;
}
class Geometries : public ::testing::TestWithParam<Geometry> {};

// The same answers whatever the sizes of sectors and clusters: no on a fresh
// volume and with 1,500 other reparse points in index blocks, yes with a
// placeholder among them or alone in the root.
TEST_P(Geometries, SameAnswers) {
    const Geometry g = GetParam();
    const auto expect = [](Volume &v, bool yes, const char *what) {
        SCOPED_TRACE(what);
        v.unmount();
        const Answer a = probe(v.image());
        EXPECT_EQ(a.error, ReadError::none) << ntfs::name_of(a.error);
        EXPECT_EQ(a.yes, yes);
        EXPECT_LE(a.bytes, ntfs::VolumeReader::MAX_PROBE_BYTES);
        v.mount();
    };
    Volume many(g.sector, g.cluster, g.size);
    expect(many, false, "fresh");
    for (int i = 0; i < 1500; ++i)
        many.reparse_point("wci" + std::to_string(i), WCI_TAG);
    EXPECT_FALSE(many.reparse_index_blocks().empty()) << "$R has no index blocks";
    expect(many, false, "other reparse points");
    many.reparse_point("placeholder", LAST_CLOUD_TAG);
    expect(many, true, "a placeholder among them");
    Volume one(g.sector, g.cluster, g.size);
    one.reparse_point("placeholder", ntfs::CLOUD_TAG);
    expect(one, true, "a placeholder alone");
}

std::vector<Geometry> geometries() {
    std::vector<Geometry> all;
    for (unsigned sector : {512u, 4096u})
        for (unsigned cluster = sector; cluster <= 65536; cluster *= 2)
            all.push_back({sector, cluster, 64ull << 20});
    // Clusters above 64 KiB, whose count of sectors the boot sector gives as
    // a negative power of two: mkntfs makes them up to 2 MiB.
    all.push_back({512, 128u << 10, 256ull << 20});
    all.push_back({512, 2u << 20, 1ull << 30});
    return all;
}
INSTANTIATE_TEST_SUITE_P(Probe, Geometries, ::testing::ValuesIn(geometries()),
                         [](const auto &info) {
                             return std::to_string(info.param.sector) + "_" +
                                    std::to_string(info.param.cluster);
                         });

// ------------------------------------------------------- the program

struct Outcome {
    int status;
    std::string out;
};
Outcome run_probe(const std::vector<std::string> &args) {
    std::vector<std::string> argv{CIRROVA_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    // stdout only: udev imports what the program prints there.
    const std::string command = [&] {
        std::string c;
        for (const std::string &a : argv)
            c += "'" + a + "' ";
        return c + "2>/dev/null";
    }();
    Outcome r{-1, {}};
    FILE *p = popen(command.c_str(), "r");
    if (!p) return r;
    char chunk[256];
    for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;)
        r.out.append(chunk, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(ProbeProgram, OutputAndStatus) {
    Volume plain, cloud, damaged, unindexed;
    plain.unmount();
    unindexed.patch(reparse_root(unindexed).name + 2, "S"); // $R renamed $S
    cloud.reparse_point("placeholder", ntfs::CLOUD_TAG);
    cloud.unmount();
    damaged.unmount();
    damaged.patch(3, "EXFAT   ");
    const std::string sample = cloud.image() + ".sample";
    ASSERT_EQ(0, ntfsvol::run({CIRROVA_SAMPLE, sample}));

    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{sample}, 0, "CIRROVA_PLACEHOLDERS=yes\n"},
        {{cloud.image()}, 0, "CIRROVA_PLACEHOLDERS=yes\n"},
        {{plain.image()}, 0, "CIRROVA_PLACEHOLDERS=no\n"},
        {{damaged.image()}, 0, "CIRROVA_PLACEHOLDERS=unknown\nCIRROVA_PROBE_ERROR=not-ntfs\n"},
        {{unindexed.image()},
         0,
         "CIRROVA_PLACEHOLDERS=unknown\nCIRROVA_PROBE_ERROR=no-reparse-index\n"},
        {{"/dev/null"}, 0, "CIRROVA_PLACEHOLDERS=unknown\nCIRROVA_PROBE_ERROR=read-error\n"},
        {{plain.image() + ".absent"},
         1,
         "CIRROVA_PLACEHOLDERS=unknown\nCIRROVA_PROBE_ERROR=open\n"},
        {{}, 2, ""},
        {{plain.image(), cloud.image()}, 2, ""},
        {{"--bogus"}, 2, ""},
        {{"--bogus", plain.image()}, 2, ""},
        {{"--verbose", plain.image()}, 0, "CIRROVA_PLACEHOLDERS=no\n"},
    };
    const std::vector<std::string> images{sample, cloud.image(), plain.image(), damaged.image()};
    std::vector<std::string> before;
    for (const std::string &image : images)
        before.push_back(file_content(image));
    for (const auto &c : cases) {
        const Outcome r = run_probe(c.args);
        const std::string label = c.args.empty() ? "(no argument)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out, c.out) << label;
    }
    // Nothing written, whatever the volume.
    for (std::size_t i = 0; i < images.size(); ++i)
        EXPECT_TRUE(file_content(images[i]) == before[i]) << images[i] << " changed";
    std::filesystem::remove(sample);
}

} // namespace
