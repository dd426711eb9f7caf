#include "ntfs_reader.h"

#include "ntfs_constants.h"
#include "ntfs_le.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ntfs {

namespace {

constexpr std::uint32_t SECTOR = 512; // the stride of update sequences, whatever the sector size
// The smallest record header: the first attribute lies at or after it.
constexpr std::size_t RECORD_HEADER = 0x30;
constexpr std::uint32_t MAX_CLUSTER_SIZE = 2u << 20;
// Volume sizes, record numbers and VCNs are kept below these, so that no
// product of them with a size of at most 2 MiB overflows 64 bits.
constexpr std::uint64_t MAX_VOLUME_BYTES = 1ull << 60;
constexpr std::uint64_t MAX_VCN = 1ull << 40;

// A size in the boot sector's encoding: positive, a count of clusters;
// negative, a power of two bytes.
std::uint64_t encoded_size(std::int8_t v, std::uint32_t cluster) {
    if (v > 0) return std::uint64_t(v) * cluster;
    if (v < 0 && v > -32) return 1ull << -v;
    return 0;
}

} // namespace

bool apply_fixups(std::span<std::byte> record, std::string_view magic) {
    if (record.size() < SECTOR || record.size() % SECTOR) return false;
    if (std::memcmp(record.data(), magic.data(), 4) != 0) return false;
    const std::size_t offset = le16(record, 4), count = le16(record, 6);
    if (count != record.size() / SECTOR + 1) return false;
    if (offset % 2 || offset < 8 || offset + 2 * count > SECTOR - 2) return false;
    const std::uint16_t number = le16(record, offset);
    for (std::size_t i = 1; i < count; ++i) {
        const std::size_t end = i * SECTOR - 2;
        if (le16(record, end) != number) return false;
        record[end] = record[offset + 2 * i];
        record[end + 1] = record[offset + 2 * i + 1];
    }
    return true;
}

namespace {

bool is_power_of_two_in(std::uint64_t v, std::uint64_t low, std::uint64_t high) {
    return std::has_single_bit(v) && v >= low && v <= high;
}

// The entries of an index header at `at` of `area`: the header's offsets
// count from the header itself.
bool index_entries(std::span<const std::byte> area, std::size_t at,
                   std::span<const std::byte> *entries, bool *large) {
    if (at > area.size() || area.size() - at < 16) return false;
    const std::size_t first = le32(area, at), end = le32(area, at + 4);
    if (first < 16 || first % 8 || first >= end || end > area.size() - at) return false;
    *entries = area.subspan(at + first, end - first);
    *large = u8(area, at + 12) & 1;
    return true;
}

// Decodes the mapping pair at `*at`, the run starting at `vcn`: its length,
// and its first cluster in `*lcn`, which holds the previous run's. Checked
// against the volume's `total_clusters`; `*at` moves past the pair.
ReadError next_run(std::span<const std::byte> pairs, std::size_t *at, std::uint64_t vcn,
                   std::uint64_t total_clusters, std::int64_t *lcn, std::uint64_t *length) {
    const unsigned length_bytes = u8(pairs, *at) & 0xF, offset_bytes = u8(pairs, *at) >> 4;
    if (length_bytes == 0 || length_bytes > 8 || offset_bytes > 8) return ReadError::damaged;
    if (pairs.size() - *at - 1 < length_bytes + offset_bytes) return ReadError::damaged;
    *length = le(pairs, *at + 1, length_bytes);
    if (*length == 0 || *length > MAX_VCN || vcn > MAX_VCN) return ReadError::damaged;
    if (offset_bytes == 0) return ReadError::damaged; // metadata is never sparse
    std::uint64_t delta = le(pairs, *at + 1 + length_bytes, offset_bytes);
    if (offset_bytes < 8 && (delta >> (8 * offset_bytes - 1)) & 1)
        delta |= ~0ull << (8 * offset_bytes); // sign extension
    const auto signed_delta = static_cast<std::int64_t>(delta);
    if (signed_delta > std::int64_t(MAX_VCN) || signed_delta < -std::int64_t(MAX_VCN))
        return ReadError::damaged;
    *lcn += signed_delta;
    if (*lcn < 0 || std::uint64_t(*lcn) >= total_clusters ||
        *length > total_clusters - std::uint64_t(*lcn))
        return ReadError::damaged;
    *at += 1 + length_bytes + offset_bytes;
    return ReadError::none;
}

} // namespace

std::string_view name_of(ReadError error) {
    switch (error) {
    case ReadError::none:
        return "none";
    case ReadError::read:
        return "read-error";
    case ReadError::not_ntfs:
        return "not-ntfs";
    case ReadError::damaged:
        return "damaged";
    case ReadError::unsupported:
        return "unsupported";
    case ReadError::no_reparse_index:
        return "no-reparse-index";
    }
    return "unknown";
}

ReadError VolumeReader::read_at(std::uint64_t offset, std::size_t size, std::byte *out) {
    while (size > 0) {
        const ssize_t n = pread(fd_, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ReadError::read;
        const auto got = static_cast<std::size_t>(n);
        bytes_read_ += got;
        out += got;
        offset += got;
        size -= got;
    }
    return ReadError::none;
}

ReadError VolumeReader::open() {
    std::byte boot[SECTOR];
    if (ReadError e = read_at(0, sizeof boot, boot); e != ReadError::none) return e;
    const std::span<const std::byte> b(boot);
    if (std::memcmp(boot + 3, "NTFS    ", 8) != 0) return ReadError::not_ntfs;

    const std::uint32_t sector = le16(b, 0x0B);
    if (!is_power_of_two_in(sector, 256, 4096)) return ReadError::not_ntfs;
    const std::uint8_t per_cluster = u8(b, 0x0D);
    // Above 0x80 the value is a negative power of two, for clusters above 64 KiB.
    const std::uint64_t cluster = per_cluster <= 0x80 ? std::uint64_t(per_cluster) * sector
                                  : 256 - per_cluster < 32
                                      ? std::uint64_t(sector) << (256 - per_cluster)
                                      : 0;
    if (!is_power_of_two_in(cluster, sector, MAX_CLUSTER_SIZE)) return ReadError::not_ntfs;
    const std::uint64_t sectors = le64(b, 0x28);
    if (sectors == 0 || sectors > MAX_VOLUME_BYTES / sector) return ReadError::not_ntfs;
    const std::uint64_t record =
        encoded_size(static_cast<std::int8_t>(u8(b, 0x40)), static_cast<std::uint32_t>(cluster));
    if (!is_power_of_two_in(record, SECTOR, 65536)) return ReadError::not_ntfs;
    if (record > MAX_RECORD_SIZE) return ReadError::unsupported;

    cluster_size_ = static_cast<std::uint32_t>(cluster);
    record_size_ = static_cast<std::uint32_t>(record);
    total_clusters_ = sectors * sector / cluster;
    mft_lcn_ = le64(b, 0x30);
    if (mft_lcn_ >= total_clusters_) return ReadError::damaged;

    // Record 0 is $MFT itself: where its data starts is in the boot
    // sector, and its $DATA maps the rest of the table.
    mft_record_.assign(record_size_, std::byte{0});
    if (ReadError e = read_at(mft_lcn_ * cluster_size_, record_size_, mft_record_.data());
        e != ReadError::none)
        return e;
    if (!apply_fixups(mft_record_, "FILE")) return ReadError::damaged;
    bool found = false;
    if (ReadError e = find_attribute(mft_record_, AT_DATA, {}, &mft_data_, &found);
        e != ReadError::none)
        return e;
    if (!found || !mft_data_.non_resident || mft_data_.lowest_vcn != 0) return ReadError::damaged;
    return ReadError::none;
}

ReadError VolumeReader::parse_attribute(std::span<const std::byte> a, Attribute *attribute) {
    const std::size_t length = a.size();
    if (length < 24) return ReadError::damaged;
    Attribute found;
    found.type = le32(a, 0);
    // The name: an 8-bit count of UTF-16 units at a 16-bit offset, inside the attribute.
    const std::size_t name_length = u8(a, 9), name_offset = le16(a, 10);
    if (name_offset > length || (length - name_offset) / 2 < name_length) return ReadError::damaged;
    found.name = a.subspan(name_offset, 2 * name_length);
    found.non_resident = u8(a, 8) != 0;
    found.flags = le16(a, 12);
    if (!found.non_resident) {
        const std::size_t value_length = le32(a, 0x10), value_offset = le16(a, 0x14);
        if (value_offset > length || value_length > length - value_offset)
            return ReadError::damaged;
        found.value = a.subspan(value_offset, value_length);
    } else {
        if (length < 0x40) return ReadError::damaged;
        const auto lowest = static_cast<std::int64_t>(le64(a, 0x10));
        const auto highest = static_cast<std::int64_t>(le64(a, 0x18));
        const std::size_t pairs = le16(a, 0x20);
        const std::uint64_t allocated = le64(a, 0x28), data_size = le64(a, 0x30),
                            initialized = le64(a, 0x38);
        if (lowest < 0 || std::uint64_t(lowest) > MAX_VCN || highest < lowest - 1 ||
            std::uint64_t(highest) > MAX_VCN)
            return ReadError::damaged;
        if (pairs < 0x40 || pairs >= length) return ReadError::damaged;
        if (data_size > MAX_VOLUME_BYTES || initialized > data_size) return ReadError::damaged;
        if (allocated > MAX_VOLUME_BYTES) return ReadError::damaged;
        found.lowest_vcn = lowest;
        found.highest_vcn = highest;
        found.mapping_pairs = a.subspan(pairs);
        found.allocated_size = allocated;
        found.data_size = data_size;
        found.initialized_size = initialized;
        // Compressed and sparse attributes carry the bytes they take on the
        // disk after the initialized size, when the header is long enough.
        found.compressed_size = allocated;
        if (found.flags & (ATTR_IS_COMPRESSED | ATTR_IS_SPARSE)) {
            if (length < 0x48 || pairs < 0x48) return ReadError::damaged;
            found.compressed_size = le64(a, 0x40);
            if (found.compressed_size > MAX_VOLUME_BYTES) return ReadError::damaged;
        }
    }
    *attribute = found;
    return ReadError::none;
}

AttributeWalk::AttributeWalk(std::span<const std::byte> record) : record_(record) {
    if (record.size() < RECORD_HEADER) {
        state_ = State::bad_header;
        return;
    }
    in_use_ = le32(record, 0x18);
    at_ = le16(record, 0x14);
    const std::size_t allocated = le32(record, 0x1C);
    if (allocated != record.size() || in_use_ > record.size() || at_ % 8 || at_ < RECORD_HEADER ||
        at_ >= in_use_)
        state_ = State::bad_header;
}

bool AttributeWalk::next(VolumeReader::Attribute *out) {
    if (state_ != State::walking) return false;
    // The type and length come first; the end marker is a type alone.
    if (in_use_ - at_ < 8) {
        state_ = State::bad_attribute;
        return false;
    }
    if (le32(record_, at_) == AT_END) {
        state_ = State::end;
        return false;
    }
    // Every attribute takes at least 24 bytes, which bounds the walk.
    const std::size_t length = le32(record_, at_ + 4);
    if (length < 24 || length % 8 || length > in_use_ - at_ ||
        VolumeReader::parse_attribute(record_.subspan(at_, length), out) != ReadError::none) {
        state_ = State::bad_attribute;
        return false;
    }
    at_ += length;
    return true;
}

namespace {

// Whether `a` is named `name`: ASCII, compared with its UTF-16 units.
bool is_named(const VolumeReader::Attribute &a, std::string_view name) {
    if (a.name.size() != 2 * name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (le16(a.name, 2 * i) != static_cast<unsigned char>(name[i])) return false;
    return true;
}

} // namespace

ReadError VolumeReader::find_attribute(std::span<const std::byte> record, std::uint32_t type,
                                       std::string_view name, Attribute *attribute, bool *found) {
    *found = false;
    AttributeWalk walk(record);
    Attribute a;
    bool listed = false;
    while (walk.next(&a)) {
        listed = listed || a.type == AT_ATTRIBUTE_LIST;
        if (a.type != type || !is_named(a, name)) continue;
        *attribute = a;
        *found = true;
        return ReadError::none;
    }
    if (walk.damaged()) return ReadError::damaged;
    // The attribute may be in an extension record that an attribute list
    // names: this reader does not follow those.
    return listed ? ReadError::unsupported : ReadError::none;
}

ReadError VolumeReader::read_non_resident(const Attribute &attribute, std::uint64_t offset,
                                          std::size_t size, std::byte *out) {
    if (!attribute.non_resident) return ReadError::damaged;
    if (size > attribute.initialized_size || offset > attribute.initialized_size - size)
        return ReadError::damaged;
    while (size > 0) {
        const std::uint64_t vcn = offset / cluster_size_;
        // Decode the mapping pairs up to the run that holds `vcn`; each pair
        // takes at least two bytes, which bounds the walk.
        const auto pairs = attribute.mapping_pairs;
        std::size_t at = 0;
        std::uint64_t run_vcn = static_cast<std::uint64_t>(attribute.lowest_vcn);
        std::int64_t lcn = 0;
        std::uint64_t run_lcn = 0, run_length = 0;
        bool mapped = false;
        while (at < pairs.size() && u8(pairs, at) != 0) {
            std::uint64_t length = 0;
            if (ReadError e = next_run(pairs, &at, run_vcn, total_clusters_, &lcn, &length);
                e != ReadError::none)
                return e;
            if (vcn >= run_vcn && vcn < run_vcn + length) {
                run_lcn = std::uint64_t(lcn) + (vcn - run_vcn);
                run_length = run_vcn + length - vcn;
                mapped = true;
                break;
            }
            run_vcn += length;
        }
        if (!mapped)
            return vcn > std::uint64_t(attribute.highest_vcn) ? ReadError::unsupported
                                                              : ReadError::damaged;
        const std::uint64_t within = offset % cluster_size_;
        // At most `size`, so it fits a size_t.
        const auto piece = static_cast<std::size_t>(
            std::min<std::uint64_t>(size, run_length * cluster_size_ - within));
        if (ReadError e = read_at(run_lcn * cluster_size_ + within, piece, out);
            e != ReadError::none)
            return e;
        out += piece;
        offset += piece;
        size -= piece;
    }
    return ReadError::none;
}

ReadError VolumeReader::runs(const Attribute &attribute, std::size_t max_runs,
                             std::vector<Run> *out) const {
    out->clear();
    if (!attribute.non_resident) return ReadError::damaged;
    const auto pairs = attribute.mapping_pairs;
    auto vcn = static_cast<std::uint64_t>(attribute.lowest_vcn);
    std::int64_t lcn = 0;
    // Each pair takes at least two bytes, which bounds the walk.
    for (std::size_t at = 0; at < pairs.size() && u8(pairs, at) != 0;) {
        std::uint64_t length = 0;
        if (ReadError e = next_run(pairs, &at, vcn, total_clusters_, &lcn, &length);
            e != ReadError::none)
            return e;
        if (out->size() == max_runs) return ReadError::unsupported;
        out->push_back({vcn, std::uint64_t(lcn), length});
        vcn += length;
    }
    return ReadError::none;
}

ReadError VolumeReader::read_record(std::uint64_t number, std::uint16_t sequence,
                                    std::vector<std::byte> *out) {
    if (number > MAX_VCN) return ReadError::damaged;
    out->assign(record_size_, std::byte{0});
    if (ReadError e =
            read_non_resident(mft_data_, number * record_size_, record_size_, out->data());
        e != ReadError::none)
        return e;
    const std::span<const std::byte> r(*out);
    if (!apply_fixups(*out, "FILE")) return ReadError::damaged;
    if (!(le16(r, 0x16) & MFT_RECORD_IN_USE)) return ReadError::damaged;
    if (sequence && le16(r, 0x10) != sequence) return ReadError::damaged;
    if (le64(r, 0x20) != 0) return ReadError::damaged; // an extension record, not a file's own
    return ReadError::none;
}

ReadError VolumeReader::search_node(std::span<const std::byte> entries, bool large,
                                    const IndexKeys &keys, const Compare &compare, KeyRange *range,
                                    bool *found, IndexEntry *match, std::int64_t *child) {
    *found = false;
    *child = -1;
    bool decided = false;
    KeyRange next;                       // the range of the child chosen
    std::span<const std::byte> previous; // the key before, in this node
    bool has_previous = false;
    // The child below an entry holds the keys between the one before and it.
    const auto go_down = [&](std::int64_t below, const std::span<const std::byte> *high) {
        *child = below;
        decided = true;
        next.has_low = has_previous || range->has_low;
        if (has_previous)
            next.low.assign(previous.begin(), previous.end());
        else
            next.low = range->low;
        next.has_high = high || range->has_high;
        if (high)
            next.high.assign(high->begin(), high->end());
        else
            next.high = range->high;
    };
    // Every entry takes at least 16 bytes, which bounds the walk.
    for (std::size_t at = 0;;) {
        if (entries.size() - at < 16) return ReadError::damaged;
        const std::size_t length = le16(entries, at + 8), key_length = le16(entries, at + 10);
        const std::uint16_t flags = le16(entries, at + 12);
        if (length < 16 || length % 8 || length > entries.size() - at) return ReadError::damaged;
        const auto entry = entries.subspan(at, length);
        at += length;
        // In a node with children every entry has one, the last too; in a leaf none.
        if (((flags & INDEX_ENTRY_NODE) != 0) != large) return ReadError::damaged;
        std::int64_t below = -1;
        std::size_t room = length - 16;
        if (flags & INDEX_ENTRY_NODE) {
            if (room < 8) return ReadError::damaged;
            room -= 8;
            const std::uint64_t vcn = le64(entry, length - 8);
            if (vcn > MAX_VCN) return ReadError::damaged;
            below = static_cast<std::int64_t>(vcn);
        }
        if (flags & INDEX_ENTRY_END) {
            // The last entry ends where the index header says the node does.
            if (at != entries.size()) return ReadError::damaged;
            // The keys ascend, so the last one is below the range's top.
            if (keys.collate && has_previous && range->has_high &&
                keys.collate(previous, range->high) >= 0)
                return ReadError::damaged;
            if (!decided) go_down(below, nullptr);
            break;
        }
        if (key_length == 0 || key_length > room) return ReadError::damaged;
        const auto key = entry.subspan(16, key_length);
        if (!keys.well_formed(key)) return ReadError::damaged;
        if (keys.collate) {
            const bool after_low = has_previous     ? keys.collate(previous, key) < 0
                                   : range->has_low ? keys.collate(range->low, key) < 0
                                                    : true;
            if (!after_low) return ReadError::damaged;
        }
        if (!decided) {
            const IndexEntry candidate{key, le64(entry, 0)};
            const int order = compare(candidate);
            if (order == 0) {
                *found = true;
                decided = true;
                if (match) *match = candidate;
            } else if (order > 0) {
                go_down(below, &key);
            }
        }
        previous = key;
        has_previous = true;
    }
    if (*child >= 0) *range = std::move(next);
    return ReadError::none;
}

ReadError VolumeReader::find_in_index(std::span<const std::byte> record, std::string_view name,
                                      const IndexKeys &keys, const Compare &compare, bool *found,
                                      IndexEntry *match) {
    *found = false;
    Attribute root;
    bool present = false;
    if (ReadError e = find_attribute(record, AT_INDEX_ROOT, name, &root, &present);
        e != ReadError::none)
        return e;
    if (!present) return ReadError::no_reparse_index;
    if (root.non_resident || root.value.size() < 32) return ReadError::damaged;
    if (le32(root.value, 4) != keys.collation) return ReadError::unsupported;
    const std::uint32_t block_size = le32(root.value, 8);
    if (!is_power_of_two_in(block_size, SECTOR, 65536)) return ReadError::damaged;
    if (block_size > MAX_INDEX_BLOCK_SIZE) return ReadError::unsupported;

    std::span<const std::byte> entries;
    bool large = false;
    if (!index_entries(root.value, 16, &entries, &large)) return ReadError::damaged;
    KeyRange range;
    std::int64_t child = -1;
    if (ReadError e = search_node(entries, large, keys, compare, &range, found, match, &child);
        e != ReadError::none)
        return e;
    if (*found || child < 0) return ReadError::none;

    Attribute allocation;
    if (ReadError e = find_attribute(record, AT_INDEX_ALLOCATION, name, &allocation, &present);
        e != ReadError::none)
        return e;
    if (!present || !allocation.non_resident) return ReadError::damaged;
    // VCNs of index blocks count clusters, or 512-byte units when a block is
    // smaller than a cluster.
    const std::uint64_t vcn_size = cluster_size_ <= block_size ? cluster_size_ : SECTOR;
    block_.assign(block_size, std::byte{0});
    for (unsigned depth = 0; depth < MAX_INDEX_DEPTH; ++depth) {
        const auto vcn = static_cast<std::uint64_t>(child);
        if (ReadError e = read_non_resident(allocation, vcn * vcn_size, block_size, block_.data());
            e != ReadError::none)
            return e;
        if (!apply_fixups(block_, "INDX")) return ReadError::damaged;
        const std::span<const std::byte> block(block_);
        if (le64(block, 0x10) != vcn) return ReadError::damaged;
        if (!index_entries(block, 0x18, &entries, &large)) return ReadError::damaged;
        if (ReadError e = search_node(entries, large, keys, compare, &range, found, match, &child);
            e != ReadError::none)
            return e;
        if (*found || child < 0) return ReadError::none;
    }
    // Deeper than any real index: a loop, or a crafted tree.
    return ReadError::damaged;
}

namespace {

// $R's keys: a reparse tag and an MFT reference, 12 bytes, ordered as three
// unsigned 32-bit numbers (the collation rule NTOFS_ULONGS), the tag first,
// then the reference's low half, then its high half.
bool is_reparse_key(std::span<const std::byte> key) {
    return key.size() == 12;
}
int collate_reparse_keys(std::span<const std::byte> a, std::span<const std::byte> b) {
    if (a.size() != 12 || b.size() != 12) return a.size() < b.size() ? -1 : 1;
    for (const std::size_t at : {0u, 4u, 8u}) {
        const std::uint32_t x = le32(a, at), y = le32(b, at);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// $I30's keys: a FILE_NAME, its name's length at 0x40 and its UTF-16 units
// from 0x42. Their order is by the volume's upcase table, which the probe
// does not read: they are checked for their form alone.
bool is_file_name_key(std::span<const std::byte> key) {
    return key.size() >= 0x42 && (key.size() - 0x42) / 2 >= u8(key, 0x40);
}

} // namespace

ReadError VolumeReader::has_cloud_reparse_points(bool *yes) {
    *yes = false;
    std::vector<std::byte> extend;
    if (ReadError e = read_record(FILE_EXTEND, 0, &extend); e != ReadError::none) return e;

    // $Extend's directory index, ordered by upper-cased name: "$Reparse" in it.
    constexpr std::string_view wanted = "$REPARSE";
    const auto by_name = [&](const IndexEntry &entry) {
        // A FILE_NAME: the name's length at 0x40, its UTF-16 units from 0x42.
        if (entry.key.size() < 0x42) return -1;
        const std::size_t length = u8(entry.key, 0x40);
        if ((entry.key.size() - 0x42) / 2 < length) return -1;
        for (std::size_t i = 0; i < length && i < wanted.size(); ++i) {
            std::uint16_t unit = le16(entry.key, 0x42 + 2 * i);
            if (unit >= 'a' && unit <= 'z') unit = static_cast<std::uint16_t>(unit - 'a' + 'A');
            const auto want = static_cast<std::uint16_t>(wanted[i]);
            if (unit != want) return unit < want ? -1 : 1;
        }
        return length < wanted.size() ? -1 : length > wanted.size() ? 1 : 0;
    };
    bool found = false;
    IndexEntry entry;
    const IndexKeys file_names{COLLATION_FILE_NAME, is_file_name_key, nullptr};
    ReadError e = find_in_index(extend, "$I30", file_names, by_name, &found, &entry);
    if (e != ReadError::none) return e == ReadError::no_reparse_index ? ReadError::damaged : e;
    if (!found) return ReadError::no_reparse_index;

    const std::uint64_t reference = entry.file_reference;
    std::vector<std::byte> reparse;
    e = read_record(reference & MFT_REF_MASK, static_cast<std::uint16_t>(reference >> 48),
                    &reparse);
    if (e != ReadError::none) return e;

    // $R is keyed by tag, then MFT reference, as unsigned 32-bit numbers:
    // the entries of one tag are together, found by a search on the tag.
    const IndexKeys reparse_keys{COLLATION_NTOFS_ULONGS, is_reparse_key, collate_reparse_keys};
    for (unsigned variant = 0; variant < 16; ++variant) {
        const std::uint32_t tag = cloud_tag(variant);
        const auto by_tag = [tag](const IndexEntry &entry) {
            if (entry.key.size() < 12) return -1;
            const std::uint32_t t = le32(entry.key, 0);
            return t < tag ? -1 : t > tag ? 1 : 0;
        };
        if (e = find_in_index(reparse, "$R", reparse_keys, by_tag, &found); e != ReadError::none)
            return e;
        if (found) {
            *yes = true;
            return ReadError::none;
        }
    }
    return ReadError::none;
}

} // namespace ntfs
