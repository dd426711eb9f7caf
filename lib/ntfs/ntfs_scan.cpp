#include "ntfs_scan.h"

#include "ntfs_constants.h"
#include "ntfs_le.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>

namespace ntfs {

namespace {

// Where the driver looks for an Interix type: content longer than the magic,
// and no longer than the magic and a target of PATH_MAX units.
constexpr std::uint64_t INTX_MAGIC = 8, INTX_MAX = 8 + 2 * 4096, INTX_DEVICE = 24;
// libntfs-3g refuses longer attribute lists; ntfs-3g gives reparse data up
// to the size of an extended attribute.
constexpr std::uint64_t MAX_ATTRIBUTE_LIST = 0x40000, MAX_REPARSE = 65536;
// ntfs-3g converts names into at most PATH_MAX bytes, its NUL included.
constexpr std::size_t MAX_UTF8_NAME = 4095;
// A name's owner while the records are read: a position in files_, or one
// in extensions_ marked with this bit, until join_extensions() gives every
// name its base file's position, or NO_FILE for one to drop.
constexpr std::uint32_t IN_EXTENSION = 0x80000000u, NO_FILE = 0xFFFFFFFFu;
// A system file's content is read in one piece when its clusters lie
// within this many bytes of each other, whatever its runs.
constexpr std::uint64_t MAX_CONTENT_SPAN = 64 << 10;
constexpr std::size_t MAX_CONTENT_RUNS = 64;

// Clusters the $MFT may not map again: the boot sector's, $MFTMirr's and
// its own runs so far, by first cluster to the cluster past the end.
using Taken = std::map<std::uint64_t, std::uint64_t>;

// Takes the clusters [first, end), unless any of them is taken already.
bool take(Taken &taken, std::uint64_t first, std::uint64_t end) {
    const auto next = taken.lower_bound(first);
    if (next != taken.end() && next->first < end) return false;
    if (next != taken.begin() && std::prev(next)->second > first) return false;
    taken.emplace_hint(next, first, end);
    return true;
}

// Marks `f` damaged; the first damage found is the one reported.
void mark_damaged(ScannedFile &f, Damage damage) {
    if (!f.damaged) f.damage = damage;
    f.damaged = true;
}

} // namespace

std::string_view describe(Damage damage) {
    switch (damage) {
    case Damage::torn:
        return "a torn record: its update sequence does not match, read twice";
    case Damage::header:
        return "a damaged record header";
    case Damage::attributes:
        return "an attribute that does not fit its record";
    case Damage::no_standard_information:
        return "no standard information";
    case Damage::reparse_unreadable:
        return "its reparse point cannot be read";
    case Damage::data_unreadable:
        return "the content that tells its type cannot be read";
    }
    return "damaged";
}

std::uint32_t ScannedFile::reparse_tag() const {
    if (reparse_size < 4) return 0;
    return le32(std::as_bytes(std::span(reparse_head)), 0);
}

void append_utf8(std::string &out, std::span<const std::byte> units) {
    const std::size_t count = units.size() / 2;
    const auto put = [&](std::uint32_t c, int n) {
        if (n == 1) {
            out += static_cast<char>(c);
            return;
        }
        const unsigned lead = n == 2 ? 0xC0 : n == 3 ? 0xE0 : 0xF0;
        out += static_cast<char>(lead | (c >> (6 * (n - 1))));
        for (int i = n - 2; i >= 0; --i)
            out += static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F));
    };
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t c = le16(units, 2 * i);
        if (c == 0) break;
        if (c < 0x80)
            put(c, 1);
        else if (c < 0x800)
            put(c, 2);
        else if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && le16(units, 2 * i + 2) >= 0xDC00 &&
                 le16(units, 2 * i + 2) < 0xE000) {
            const std::uint32_t low = le16(units, 2 * i + 2);
            put(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00), 4);
            ++i;
        } else
            put(c, 3); // also a surrogate on its own, as the driver writes it
    }
}

std::string utf16_to_utf8(std::span<const std::byte> units) {
    std::string out;
    append_utf8(out, units);
    return out;
}

std::size_t VolumeScan::file_index(std::uint64_t number) const {
    const auto it =
        std::lower_bound(files_.begin(), files_.end(), number,
                         [](const ScannedFile &f, std::uint64_t n) { return f.number < n; });
    return it != files_.end() && it->number == number
               ? static_cast<std::size_t>(it - files_.begin())
               : files_.size();
}

const ScannedFile *VolumeScan::file(std::uint64_t number) const {
    const std::size_t i = file_index(number);
    return i < files_.size() ? &files_[i] : nullptr;
}

ReadError VolumeScan::read_stream(const std::vector<VolumeReader::Run> &runs, std::uint64_t offset,
                                  std::size_t size, std::byte *out) {
    const std::uint64_t cluster = reader_.cluster_size();
    while (size > 0) {
        const std::uint64_t vcn = offset / cluster;
        // Runs are in VCN order: the last that starts at or before `vcn`.
        auto it =
            std::upper_bound(runs.begin(), runs.end(), vcn,
                             [](std::uint64_t v, const VolumeReader::Run &r) { return v < r.vcn; });
        if (it == runs.begin()) return ReadError::damaged;
        --it;
        if (vcn - it->vcn >= it->length) return ReadError::damaged;
        const std::uint64_t within = offset % cluster;
        const std::uint64_t left = (it->length - (vcn - it->vcn)) * cluster - within;
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
        if (ReadError e =
                reader_.read_at((it->lcn + (vcn - it->vcn)) * cluster + within, piece, out);
            e != ReadError::none)
            return e;
        out += piece;
        offset += piece;
        size -= piece;
    }
    return ReadError::none;
}

ReadError VolumeScan::mft_runs(std::vector<VolumeReader::Run> *runs) {
    const VolumeReader::Attribute &data = reader_.mft_data();
    if (ReadError e = reader_.runs(data, MAX_MFT_RUNS, runs); e != ReadError::none) return e;
    const std::uint64_t cluster = reader_.cluster_size();
    const std::uint64_t total_clusters = reader_.total_clusters();

    // Each cluster the $MFT maps holds records of its own: a run that maps
    // the boot sector, $MFTMirr or clusters an earlier run maps (the same
    // records again, however often it is repeated) ends the $MFT there.
    Taken taken;
    take(taken, 0, 1);
    std::byte boot[512];
    if (ReadError e = reader_.read_at(0, sizeof boot, boot); e != ReadError::none) return e;
    // $MFTMirr where the boot sector puts it: as large as libntfs-3g reads,
    // 4 records or a cluster.
    const std::uint64_t mirror = le64(std::span<const std::byte>(boot), 0x38);
    const std::uint64_t mirror_bytes = std::max<std::uint64_t>(4 * reader_.record_size(), cluster);
    if (mirror > 0 && mirror < total_clusters)
        take(taken, mirror,
             mirror + std::min((mirror_bytes + cluster - 1) / cluster, total_clusters - mirror));
    const auto keep_apart = [&](std::size_t from) {
        for (std::size_t i = from; i < runs->size(); ++i) {
            const VolumeReader::Run &r = (*runs)[i];
            if (take(taken, r.lcn, r.lcn + r.length)) continue;
            mft_overlap_ = true;
            mft_overlap_record_ = r.vcn * cluster / reader_.record_size();
            runs->resize(i);
            return false;
        }
        return true;
    };
    if (!keep_apart(0)) return ReadError::none;
    const std::uint64_t clusters = (data.initialized_size + cluster - 1) / cluster;
    std::uint64_t mapped = static_cast<std::uint64_t>(data.highest_vcn) + 1;
    if (mapped >= clusters) return ReadError::none;

    // A fragmented $MFT: the rest of its runs are in extension records that
    // record 0's attribute list names, each extent starting where the last ended.
    std::vector<std::byte> zero(reader_.record_size());
    if (ReadError e = read_stream(*runs, 0, zero.size(), zero.data()); e != ReadError::none)
        return e;
    if (!apply_fixups(zero, "FILE")) return ReadError::damaged;
    VolumeReader::Attribute list;
    bool found = false;
    if (ReadError e = VolumeReader::find_attribute(zero, AT_ATTRIBUTE_LIST, {}, &list, &found);
        e != ReadError::none && e != ReadError::unsupported)
        return e;
    if (!found) return ReadError::damaged;
    std::vector<std::byte> held;
    std::span<const std::byte> entries = list.value;
    if (list.non_resident) {
        if (list.data_size > MAX_ATTRIBUTE_LIST) return ReadError::damaged;
        held.resize(static_cast<std::size_t>(list.data_size));
        if (ReadError e = reader_.read_non_resident(list, 0, held.size(), held.data());
            e != ReadError::none)
            return e;
        entries = held;
    }
    std::vector<std::byte> extension(reader_.record_size());
    std::vector<VolumeReader::Run> more;
    // Every entry takes at least 0x20 bytes, which bounds the walk.
    for (std::size_t at = 0; at + 0x20 <= entries.size() && mapped < clusters;) {
        const std::size_t length = le16(entries, at + 4);
        if (length < 0x20 || length % 8 || length > entries.size() - at) return ReadError::damaged;
        const auto entry = entries.subspan(at, length);
        at += length;
        if (le32(entry, 0) != AT_DATA || u8(entry, 6) != 0) continue;
        if (le64(entry, 8) != mapped) continue; // the extents already followed
        const std::uint64_t number = le64(entry, 0x10) & MFT_REF_MASK;
        if (number == 0 || number > std::numeric_limits<std::uint64_t>::max() / zero.size())
            return ReadError::damaged;
        if (ReadError e =
                read_stream(*runs, number * extension.size(), extension.size(), extension.data());
            e != ReadError::none)
            return e;
        if (!apply_fixups(extension, "FILE") || (le64(extension, 0x20) & MFT_REF_MASK) != 0)
            return ReadError::damaged;
        VolumeReader::Attribute extent;
        if (ReadError e = VolumeReader::find_attribute(extension, AT_DATA, {}, &extent, &found);
            e != ReadError::none)
            return e;
        if (!found || !extent.non_resident || std::uint64_t(extent.lowest_vcn) != mapped)
            return ReadError::damaged;
        if (ReadError e = reader_.runs(extent, MAX_MFT_RUNS - runs->size(), &more);
            e != ReadError::none)
            return e;
        const std::size_t before = runs->size();
        runs->insert(runs->end(), more.begin(), more.end());
        if (!keep_apart(before)) return ReadError::none;
        mapped = static_cast<std::uint64_t>(extent.highest_vcn) + 1;
    }
    return mapped >= clusters ? ReadError::none : ReadError::damaged;
}

ReadError VolumeScan::run() {
    std::vector<VolumeReader::Run> runs;
    if (ReadError e = mft_runs(&runs); e != ReadError::none) return e;
    const std::size_t record_size = reader_.record_size();
    // The records its initialized size holds, of those its runs map: the
    // runs map each cluster of the volume once at most. Memory grows with
    // the records in use, not with what a boot sector or the $MFT claims.
    const std::uint64_t mapped_bytes =
        runs.empty() ? 0 : (runs.back().vcn + runs.back().length) * reader_.cluster_size();
    const std::uint64_t total =
        std::min(reader_.mft_data().initialized_size, mapped_bytes) / record_size;
    const std::size_t per_piece = std::max<std::size_t>(1, PIECE_BYTES / record_size);
    std::vector<std::byte> piece(per_piece * record_size);
    ReadError result = mft_overlap_ ? ReadError::damaged : ReadError::none;
    for (std::uint64_t first = 0; first < total; first += per_piece) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(per_piece, total - first));
        std::size_t whole = count;
        ReadError e = read_stream(runs, first * record_size, count * record_size, piece.data());
        if (e != ReadError::none) {
            // What can be read is kept: the records of this piece up to the
            // first that cannot (the device ends early, or a run is unreadable).
            for (whole = 0; whole < count; ++whole)
                if (read_stream(runs, (first + whole) * record_size, record_size,
                                piece.data() + whole * record_size) != ReadError::none)
                    break;
        }
        for (std::size_t i = 0; i < whole; ++i)
            record(first + i, std::span(piece).subspan(i * record_size, record_size), runs);
        if (e != ReadError::none) {
            result = e;
            break;
        }
    }
    join_extensions();
    return result;
}

void VolumeScan::record(std::uint64_t number, std::span<std::byte> raw,
                        const std::vector<VolumeReader::Run> &runs) {
    records_ = number + 1;
    static constexpr std::byte ZERO[4] = {};
    if (std::memcmp(raw.data(), ZERO, 4) == 0) return; // never used

    // The update sequence: a driver writing the record as it was read tears
    // it, so a torn record is read once more before it counts as damaged.
    if (!apply_fixups(raw, "FILE")) {
        const bool file_magic = std::memcmp(raw.data(), "FILE", 4) == 0;
        if (!file_magic ||
            read_stream(runs, number * raw.size(), raw.size(), raw.data()) != ReadError::none ||
            !apply_fixups(raw, "FILE")) {
            problems_.push_back({number, file_magic ? Damage::torn : Damage::header});
            return;
        }
    }
    const std::span<const std::byte> r(raw);
    if (!(le16(r, 0x16) & MFT_RECORD_IN_USE)) return;

    // Its attributes: a base record's are its file's, an extension record's
    // wait for join_extensions() to find its base.
    Part part;
    part.base = le64(r, 0x20);
    part.file.number = number;
    if (!parse(number, r, &part)) {
        problems_.push_back({number, Damage::header});
        return;
    }
    if (part.base != 0) {
        if (extensions_.size() < IN_EXTENSION - 1) extensions_.push_back(part);
        return;
    }
    ScannedFile &f = part.file;
    if (!f.damaged && !part.has_standard_information) {
        f.damaged = true;
        f.damage = Damage::no_standard_information;
    }
    if (files_.size() >= IN_EXTENSION - 1) return;
    files_.push_back(f);
}

bool VolumeScan::parse(std::uint64_t number, std::span<const std::byte> r, Part *part) {
    AttributeWalk walk(r);
    if (!walk.header_valid()) return false;
    ScannedFile &f = part->file;
    f.sequence = le16(r, 0x10);
    f.link_count = le16(r, 0x12);
    f.directory = le16(r, 0x16) & MFT_RECORD_IS_DIRECTORY;
    const bool base = part->base == 0;
    // Who the names found here belong to, until the extensions are joined.
    const auto owner =
        static_cast<std::uint32_t>(base ? files_.size() : IN_EXTENSION | extensions_.size());

    VolumeReader::Attribute attribute;
    while (walk.next(&attribute)) {
        switch (attribute.type) {
        case AT_STANDARD_INFORMATION:
            // A base record's first, and only when libntfs-3g would open the
            // inode: it needs the 48 bytes of version 1.
            if (!base || part->has_standard_information) break;
            if (attribute.non_resident || attribute.value.size() < 48) break;
            part->has_standard_information = true;
            f.attributes = le32(attribute.value, 0x20);
            break;
        case AT_ATTRIBUTE_LIST:
            // Only a file with one has extension records to join.
            f.attribute_list = true;
            break;
        case AT_FILE_NAME:
            // The parent reference, the namespace and the name itself.
            if (attribute.non_resident || attribute.value.size() < 0x42) {
                mark_damaged(f, Damage::attributes);
                break;
            }
            add_name(owner, attribute.value);
            break;
        case AT_VOLUME_INFORMATION:
            if (number == FILE_VOLUME && base && !attribute.non_resident &&
                attribute.value.size() >= 12) {
                has_volume_flags_ = true;
                volume_flags_ = le16(attribute.value, 0x0A);
            }
            break;
        case AT_DATA:
            // The first extent of the unnamed stream, as the library sizes an inode.
            if (!attribute.name.empty() || f.has_data) break;
            if (attribute.non_resident && attribute.lowest_vcn != 0) break;
            f.has_data = true;
            f.data_resident = !attribute.non_resident;
            if (attribute.non_resident) {
                f.data_size = attribute.data_size;
                f.allocated_size = attribute.compressed_size;
            } else {
                f.data_size = attribute.value.size();
                f.allocated_size = (f.data_size + 7) & ~std::uint64_t{7};
            }
            if (base) look_at_content(f, attribute);
            break;
        case AT_REPARSE_POINT:
            if (!f.has_reparse) read_reparse_head(f, attribute);
            break;
        default:
            break;
        }
    }
    if (walk.damaged()) mark_damaged(f, Damage::attributes);
    return true;
}

void VolumeScan::read_reparse_head(ScannedFile &f, const VolumeReader::Attribute &attribute) {
    // Its size, and as many of its first bytes as the library's checks read.
    f.has_reparse = true;
    const std::uint64_t value_size =
        attribute.non_resident ? attribute.data_size : attribute.value.size();
    if (value_size > MAX_REPARSE) return mark_damaged(f, Damage::reparse_unreadable);
    f.reparse_size = static_cast<std::uint32_t>(value_size);
    const std::size_t head = std::min<std::size_t>(f.reparse_size, sizeof f.reparse_head);
    auto *into = reinterpret_cast<std::byte *>(f.reparse_head);
    if (!attribute.non_resident)
        std::memcpy(into, attribute.value.data(), head);
    else if (reader_.read_non_resident(attribute, 0, head, into) != ReadError::none)
        mark_damaged(f, Damage::reparse_unreadable);
}

void VolumeScan::look_at_content(ScannedFile &f, const VolumeReader::Attribute &attribute) {
    // The driver reads a system file's content for an Interix type, when
    // it is neither a folder nor a reparse point.
    if (!(f.attributes & FILE_ATTRIBUTE_SYSTEM) || f.directory ||
        (f.attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return;
    if (f.data_size <= INTX_MAGIC || f.data_size > INTX_MAX) return;
    std::vector<std::byte> held;
    std::span<const std::byte> content = attribute.value;
    if (attribute.non_resident) {
        held.resize(static_cast<std::size_t>(f.data_size));
        if (read_content(attribute, held.size(), held.data()) != ReadError::none) {
            f.damaged = true;
            f.damage = Damage::data_unreadable;
            return;
        }
        content = held;
    }
    static constexpr char LNK[] = "IntxLNK\1", BLK[] = "IntxBLK", CHR[] = "IntxCHR";
    if (std::memcmp(content.data(), LNK, 8) == 0) {
        const std::string target = utf16_to_utf8(content.subspan(8));
        if (target.size() > MAX_UTF8_NAME) {
            f.damaged = true;
            f.damage = Damage::data_unreadable;
            return;
        }
        f.interix = ScannedFile::Interix::symlink;
        f.interix_target_length = static_cast<std::uint32_t>(target.size());
    } else if (f.data_size == INTX_DEVICE && std::memcmp(content.data(), BLK, 8) == 0) {
        f.interix = ScannedFile::Interix::block;
    } else if (f.data_size == INTX_DEVICE && std::memcmp(content.data(), CHR, 8) == 0) {
        f.interix = ScannedFile::Interix::character;
    }
}

ReadError VolumeScan::read_content(const VolumeReader::Attribute &attribute, std::size_t size,
                                   std::byte *out) {
    // Where each piece of the content lies, run by run from its start.
    std::vector<VolumeReader::Run> runs;
    if (attribute.lowest_vcn != 0 || size > attribute.initialized_size ||
        reader_.runs(attribute, MAX_CONTENT_RUNS, &runs) != ReadError::none)
        return reader_.read_non_resident(attribute, 0, size, out);
    const std::uint64_t cluster = reader_.cluster_size();
    struct Piece {
        std::uint64_t at;
        std::size_t size;
    };
    std::vector<Piece> pieces;
    std::uint64_t low = std::numeric_limits<std::uint64_t>::max(), high = 0;
    std::size_t got = 0;
    for (const VolumeReader::Run &r : runs) {
        if (got == size) break;
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - got, r.length * cluster));
        pieces.push_back({r.lcn * cluster, n});
        low = std::min(low, r.lcn * cluster);
        high = std::max(high, r.lcn * cluster + n);
        got += n;
    }
    // Scattered far apart, or not all mapped: a read a run, as the reader does.
    if (got < size || high - low > MAX_CONTENT_SPAN)
        return reader_.read_non_resident(attribute, 0, size, out);
    // Runs of a cluster or two close together (or one cluster mapped again
    // and again): one read of the clusters they lie in.
    std::vector<std::byte> span(static_cast<std::size_t>(high - low));
    if (ReadError e = reader_.read_at(low, span.size(), span.data()); e != ReadError::none)
        return e;
    for (const Piece &p : pieces) {
        std::memcpy(out, span.data() + (p.at - low), p.size);
        out += p.size;
    }
    return ReadError::none;
}

void VolumeScan::add_name(std::uint32_t file, std::span<const std::byte> value) {
    const std::size_t units = u8(value, 0x40);
    if ((value.size() - 0x42) / 2 < units) return;
    // At most 3 bytes a unit: the pool's offsets stay 32-bit.
    if (pool_.size() > std::numeric_limits<std::uint32_t>::max() - 3 * units) return;
    ScannedName n;
    n.file = file;
    n.parent = le64(value, 0);
    n.at = static_cast<std::uint32_t>(pool_.size());
    append_utf8(pool_, value.subspan(0x42, 2 * units));
    n.length = static_cast<std::uint16_t>(pool_.size() - n.at);
    n.space = u8(value, 0x41);
    names_.push_back(n);
}

void VolumeScan::join_extensions() {
    // An extension record's attributes belong to the in-use base record it
    // names, of the same sequence, that has an attribute list to find them.
    // Any other extension record is dropped, with its names.
    std::vector<std::uint32_t> base_of(extensions_.size(), NO_FILE);
    for (std::size_t i = 0; i < extensions_.size(); ++i) {
        const Part &p = extensions_[i];
        const std::uint64_t number = p.base & MFT_REF_MASK;
        const auto sequence = static_cast<std::uint16_t>(p.base >> 48);
        const std::size_t index = file_index(number);
        if (index == files_.size()) continue;
        ScannedFile &f = files_[index];
        if ((sequence && sequence != f.sequence) || !f.attribute_list) continue;
        base_of[i] = static_cast<std::uint32_t>(index);
        // What the base record lacks, the extension gives: the data's
        // first extent, the reparse point, and its damage.
        const ScannedFile &e = p.file;
        if (!f.has_data && e.has_data) {
            f.has_data = true;
            f.data_resident = e.data_resident;
            f.data_size = e.data_size;
            f.allocated_size = e.allocated_size;
        }
        if (!f.has_reparse && e.has_reparse) {
            f.has_reparse = true;
            f.reparse_size = e.reparse_size;
            std::memcpy(f.reparse_head, e.reparse_head, sizeof f.reparse_head);
        }
        if (e.damaged && !f.damaged) {
            f.damaged = true;
            f.damage = e.damage;
        }
    }
    // Names found in extension records go to their base file.
    for (ScannedName &n : names_)
        if (n.file & IN_EXTENSION) n.file = base_of[n.file & ~IN_EXTENSION];
    std::erase_if(names_, [](const ScannedName &n) { return n.file == NO_FILE; });
    extensions_.clear();
    extensions_.shrink_to_fit();
}

ReadError VolumeScan::read_data_start(const ScannedFile &f, std::size_t size,
                                      std::vector<std::byte> *out) {
    out->clear();
    std::vector<std::byte> record;
    if (ReadError e = reader_.read_record(f.number, f.sequence, &record); e != ReadError::none)
        return e;
    VolumeReader::Attribute data;
    bool found = false;
    if (ReadError e = VolumeReader::find_attribute(record, AT_DATA, {}, &data, &found);
        e != ReadError::none)
        return e;
    if (!found) return ReadError::damaged;
    if (!data.non_resident) {
        const auto n = std::min(size, data.value.size());
        out->assign(data.value.begin(), data.value.begin() + static_cast<std::ptrdiff_t>(n));
        return ReadError::none;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, data.initialized_size));
    out->resize(n);
    return reader_.read_non_resident(data, 0, n, out->data());
}

} // namespace ntfs
