// One pass over a volume's $MFT, read in large sequential pieces straight
// from the device: for every file (an in-use base record, with what its
// extension records add) what a report of sync states needs, and every name
// with its parent reference. It reads volumes an attacker may have made, or
// one a driver is writing to while it reads: every length, offset and count
// is checked before use, a record whose update sequence does not match is
// read once more and then reported, never used, and memory grows with the
// records read, never with what a field claims.
#pragma once

#include "ntfs_reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ntfs {

// What the scan could not use, record by record.
enum class Damage : std::uint8_t {
    torn,                    // the update sequence does not match, read twice
    header,                  // the record header's sizes or offsets are impossible
    attributes,              // an attribute's length or value lies outside the record
    no_standard_information, // no standard information of at least 48 bytes
    reparse_unreadable,      // the reparse point's value cannot be read
    data_unreadable,         // the content the driver reads to tell the type cannot be read
};
std::string_view describe(Damage damage);

struct ScannedFile {
    std::uint64_t number = 0;
    std::uint16_t sequence = 0;
    std::uint16_t link_count = 0; // the record's, which counts DOS names too
    bool directory = false;       // the record's directory flag
    bool attribute_list = false;  // extension records may hold more
    bool damaged = false;         // see damage
    Damage damage = Damage::header;
    std::uint32_t attributes = 0; // standard information's file attributes

    // The unnamed $DATA as libntfs-3g sizes an inode: its data size, and
    // the bytes it takes (compressed size for compressed or sparse data).
    bool has_data = false;
    bool data_resident = false;
    std::uint64_t data_size = 0, allocated_size = 0;

    // The reparse point: its size and first bytes (tag, data length, and
    // the start of the data, enough for the library's checks).
    bool has_reparse = false;
    std::uint32_t reparse_size = 0;
    std::uint8_t reparse_head[16] = {};

    // A system file whose content marks an Interix special file, as the
    // driver reads it: a symbolic link (with its target's length in UTF-8),
    // a block or a character device.
    enum class Interix : std::uint8_t { none, symlink, block, character };
    Interix interix = Interix::none;
    std::uint32_t interix_target_length = 0;

    std::uint32_t reparse_tag() const;
};

struct ScannedName {
    std::uint32_t file = 0;   // index in files()
    std::uint64_t parent = 0; // MFT reference: record number, sequence in the top 16 bits
    std::uint32_t at = 0;     // the name in UTF-8, as ntfs-3g converts it, in the name pool
    std::uint16_t length = 0;
    std::uint8_t space = 0; // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
};

struct ScanProblem {
    std::uint64_t record = 0;
    Damage damage = Damage::torn;
};

class VolumeScan {
  public:
    // The reader must be open(); the scan reads through it.
    explicit VolumeScan(VolumeReader &reader) : reader_(reader) {}

    // Reads the whole $MFT once. An error means the $MFT itself could not be
    // read (or not to its end); damaged records are problems(), not errors.
    // Runs of the $MFT that map clusters already mapped (by an earlier run,
    // the boot sector or $MFTMirr) end it there: the records before them
    // are read, and run() gives ReadError::damaged with mft_overlap() set.
    ReadError run();
    // Whether the $MFT was cut at a run that overlaps an earlier one or the
    // volume's metadata, and the first record it left out.
    bool mft_overlap() const { return mft_overlap_; }
    std::uint64_t mft_overlap_record() const { return mft_overlap_record_; }

    const std::vector<ScannedFile> &files() const { return files_; }
    const std::vector<ScannedName> &names() const { return names_; }
    std::string_view name(const ScannedName &n) const {
        return std::string_view(pool_).substr(n.at, n.length);
    }
    // The file of record `number`, or null when it is not an in-use base
    // record. files() is in record order: a search, no table by record.
    const ScannedFile *file(std::uint64_t number) const;
    // Its position in files(), or files().size() when there is none.
    std::size_t file_index(std::uint64_t number) const;
    // Records that could not be used: torn, or their header damaged.
    const std::vector<ScanProblem> &problems() const { return problems_; }

    // Records taken from the $MFT, never-used ones included: at most what
    // its initialized size and its runs (each cluster of the volume once) hold.
    std::uint64_t records() const { return records_; }
    // $Volume's flags (VOLUME_IS_DIRTY is 1), when its record could be read.
    bool has_volume_flags() const { return has_volume_flags_; }
    std::uint16_t volume_flags() const { return volume_flags_; }

    // Reads the first `size` bytes of the unnamed $DATA of `f` (at most
    // what it holds): for a look at a few known files after the scan.
    ReadError read_data_start(const ScannedFile &f, std::size_t size, std::vector<std::byte> *out);

    // Records read per piece of the $MFT: 1 MiB at a time.
    static constexpr std::size_t PIECE_BYTES = 1 << 20;
    // Extents of the $MFT's own $DATA followed, and runs in all of them.
    static constexpr std::size_t MAX_MFT_RUNS = 1 << 16;

  private:
    // What one record gives, before extension records are joined to their base.
    struct Part {
        std::uint64_t base = 0; // the base record's reference; 0 for a base record
        ScannedFile file;
        bool has_standard_information = false;
    };
    ReadError mft_runs(std::vector<VolumeReader::Run> *runs);
    ReadError read_content(const VolumeReader::Attribute &attribute, std::size_t size,
                           std::byte *out);
    ReadError read_stream(const std::vector<VolumeReader::Run> &runs, std::uint64_t offset,
                          std::size_t size, std::byte *out);
    void record(std::uint64_t number, std::span<std::byte> raw,
                const std::vector<VolumeReader::Run> &runs);
    bool parse(std::uint64_t number, std::span<const std::byte> r, Part *part);
    void read_reparse_head(ScannedFile &f, const VolumeReader::Attribute &attribute);
    void add_name(std::uint32_t file, std::span<const std::byte> value);
    void join_extensions();
    void look_at_content(ScannedFile &f, const VolumeReader::Attribute &attribute);

    VolumeReader &reader_;
    std::vector<ScannedFile> files_;
    std::vector<ScannedName> names_;
    std::string pool_;
    bool mft_overlap_ = false;
    std::uint64_t mft_overlap_record_ = 0;
    std::vector<Part> extensions_;
    std::vector<ScanProblem> problems_;
    std::uint64_t records_ = 0;
    bool has_volume_flags_ = false;
    std::uint16_t volume_flags_ = 0;
};

// UTF-16LE `units` in UTF-8 as ntfs-3g converts names by default: up to the
// first NUL unit, and a surrogate that is not part of a pair as the 3 bytes
// of its own value.
std::string utf16_to_utf8(std::span<const std::byte> units);
// The same, appended to `out`.
void append_utf8(std::string &out, std::span<const std::byte> units);

} // namespace ntfs
