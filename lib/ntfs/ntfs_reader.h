// A reader of NTFS on-disk structures that needs no driver and no library:
// the boot sector, MFT records and B+ tree indexes, read from a file
// descriptor. It reads volumes an attacker may have made, so every length,
// offset and count is checked before use and every walk has a bound: it
// answers "cannot tell" rather than guess. Standard C++ and POSIX only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace ntfs {

// Applies a multi-sector record's update sequence in place: the last two
// bytes of each 512-byte sector must hold the sequence number, and get back
// the bytes saved in the array. False: the record is torn or not `magic`.
bool apply_fixups(std::span<std::byte> record, std::string_view magic);

// Why a question about the volume could not be answered.
enum class ReadError {
    none,
    read,             // the device gave an error or ended early
    not_ntfs,         // no NTFS boot sector
    damaged,          // a structure fails its checks
    unsupported,      // a layout this reader does not follow (e.g. a fragmented $MFT)
    no_reparse_index, // no $Extend/$Reparse, or it has no $R index
};
// One word for each, as the probe prints it: "read-error", "damaged", ...
std::string_view name_of(ReadError error);

// The bounds every walk keeps to, whatever the volume says.
constexpr std::uint32_t MAX_RECORD_SIZE = 4096;      // MFT records: 1 KiB or 4 KiB on real volumes
constexpr std::uint32_t MAX_INDEX_BLOCK_SIZE = 4096; // what Windows and mkntfs write
constexpr unsigned MAX_INDEX_DEPTH = 8;              // levels below an index root

class VolumeReader {
  public:
    // Reads from `fd`, which the caller opened (read-only) and closes.
    explicit VolumeReader(int fd) : fd_(fd) {}

    // Reads and checks the boot sector. Must succeed before anything else.
    ReadError open();

    // Whether any reparse point of the volume has one of the sixteen cloud
    // tags, from the $R index of $Extend/$Reparse: `yes` set on success.
    ReadError has_cloud_reparse_points(bool *yes);

    // Bytes read from the device so far, and the most any call of
    // has_cloud_reparse_points() after open() can read.
    std::uint64_t bytes_read() const { return bytes_read_; }
    static constexpr std::uint64_t MAX_PROBE_BYTES =
        512 + 3 * MAX_RECORD_SIZE + (1 + 16) * MAX_INDEX_DEPTH * MAX_INDEX_BLOCK_SIZE;

    std::uint32_t cluster_size() const { return cluster_size_; }
    std::uint32_t record_size() const { return record_size_; }

    // An MFT record, its update sequence applied and its header checked;
    // `sequence` nonzero: the record must carry that sequence number.
    ReadError read_record(std::uint64_t number, std::uint16_t sequence,
                          std::vector<std::byte> *out);

    // An attribute's type and name, and where its value lies: resident
    // bytes, or the mapping pairs of a non-resident one with its sizes.
    // Spans point into a record buffer.
    struct Attribute {
        std::uint32_t type = 0;
        std::span<const std::byte> name; // UTF-16LE units, empty when unnamed
        bool non_resident = false;
        std::span<const std::byte> value;         // resident
        std::span<const std::byte> mapping_pairs; // non-resident
        std::uint16_t flags = 0; // compressed 0x0001, encrypted 0x4000, sparse 0x8000
        std::int64_t lowest_vcn = 0, highest_vcn = 0;
        std::uint64_t allocated_size = 0, data_size = 0, initialized_size = 0;
        // The bytes it takes on the disk: the allocated size, or for a
        // compressed or sparse attribute its compressed size.
        std::uint64_t compressed_size = 0;
    };
    // Decodes and checks the attribute `attribute`, the whole of it (header
    // included) as AttributeWalk cuts it from its record.
    static ReadError parse_attribute(std::span<const std::byte> attribute, Attribute *out);
    // Finds the attribute of `type` named `name` (ASCII, compared as
    // UTF-16) in a record read by read_record(): found set when it is there.
    // An attribute before it that fails its checks makes the record damaged.
    static ReadError find_attribute(std::span<const std::byte> record, std::uint32_t type,
                                    std::string_view name, Attribute *attribute, bool *found);

    // Reads `size` bytes at `offset` of a non-resident attribute's value.
    ReadError read_non_resident(const Attribute &attribute, std::uint64_t offset, std::size_t size,
                                std::byte *out);

    // One entry of an index: its flags-checked key, and for a directory
    // index the MFT reference it names.
    struct IndexEntry {
        std::span<const std::byte> key;
        std::uint64_t file_reference = 0;
    };
    // The order of an index entry against what is looked for: < 0 before
    // it, 0 a match, > 0 after it.
    using Compare = std::function<int(const IndexEntry &)>;

    // What the keys of an index must be, checked in every node read:
    // `well_formed` tells whether a key is one this index holds; `collate`,
    // when given, orders two keys as the index's collation rule does (< 0,
    // 0, > 0), so that the keys of a node must ascend and lie between the
    // keys of its parent that lead to it.
    struct IndexKeys {
        std::uint32_t collation = 0;
        bool (*well_formed)(std::span<const std::byte> key) = nullptr;
        int (*collate)(std::span<const std::byte> a, std::span<const std::byte> b) = nullptr;
    };

    // Searches the index named `name` of the record `record` (as read by
    // read_record()), whose collation rule must be `keys.collation`, for an
    // entry that compares equal; `found` tells if one was, `match`
    // (optional) receives it (its key points into storage valid until the
    // next call). Every node read is checked whole, wherever the match lies:
    // each key well formed and in order, each entry's child flag the same as
    // its node's, the last entry ending the node; a node that fails makes
    // the index damaged, so that "not found" is an answer only from a tree
    // that holds together along the path walked. An index without that root
    // is ReadError::no_reparse_index.
    ReadError find_in_index(std::span<const std::byte> record, std::string_view name,
                            const IndexKeys &keys, const Compare &compare, bool *found,
                            IndexEntry *match = nullptr);

    // One run of a non-resident attribute: `length` clusters from `lcn`.
    struct Run {
        std::uint64_t vcn = 0, lcn = 0, length = 0;
    };
    // The runs of a non-resident attribute that no sparse run interrupts
    // (as metadata is), at most `max_runs` of them, each inside the volume.
    ReadError runs(const Attribute &attribute, std::size_t max_runs, std::vector<Run> *out) const;

    // The non-resident $DATA of record 0, which maps $MFT itself.
    const Attribute &mft_data() const { return mft_data_; }
    std::uint64_t total_clusters() const { return total_clusters_; }

    // `size` bytes at byte `offset` of the device.
    ReadError read_at(std::uint64_t offset, std::size_t size, std::byte *out);

  private:
    // The keys a node's keys must lie strictly between: the separators of
    // its parent (and theirs) on the way down; none at the root.
    struct KeyRange {
        bool has_low = false, has_high = false;
        std::vector<std::byte> low, high;
    };
    // Checks the node whose entries are `entries` (`large`: a node with
    // children) against `keys` and `*range`, and searches it: `found` and
    // `match`, or the VCN of the child to go down to in `child` (-1: none)
    // with `*range` narrowed to that child's.
    ReadError search_node(std::span<const std::byte> entries, bool large, const IndexKeys &keys,
                          const Compare &compare, KeyRange *range, bool *found, IndexEntry *match,
                          std::int64_t *child);

    int fd_;
    std::uint64_t bytes_read_ = 0;
    std::uint32_t cluster_size_ = 0, record_size_ = 0;
    std::uint64_t total_clusters_ = 0, mft_lcn_ = 0;
    std::vector<std::byte> mft_record_; // record 0, which maps $MFT's own data
    Attribute mft_data_;                // its $DATA, pointing into mft_record_
    std::vector<std::byte> block_;      // the index block last read
};

// The attributes of an MFT record (its update sequence applied), in the
// order they lie in it: the one walk of a record's attributes, with the one
// set of checks of the record header and of every attribute header.
//
//     AttributeWalk walk(record);
//     VolumeReader::Attribute a;
//     while (walk.next(&a)) ...;
//     if (walk.damaged()) ...;
class AttributeWalk {
  public:
    // Checks the record header: the bytes in use and allocated, and where
    // the first attribute lies. A record that fails has nothing to walk.
    explicit AttributeWalk(std::span<const std::byte> record);

    // Whether the record header passed its checks.
    bool header_valid() const { return state_ != State::bad_header; }
    // The next attribute, decoded and checked: false at the end marker, or
    // at the first attribute that does not fit the record or fails its checks.
    bool next(VolumeReader::Attribute *out);
    // Whether the walk stopped, or cannot start, at damage rather than at
    // the end marker.
    bool damaged() const { return state_ == State::bad_header || state_ == State::bad_attribute; }

  private:
    enum class State { walking, end, bad_header, bad_attribute };
    std::span<const std::byte> record_;
    std::size_t in_use_ = 0; // bytes of the record in use: the walk stays below
    std::size_t at_ = 0;     // the next attribute's offset
    State state_ = State::walking;
};

} // namespace ntfs
