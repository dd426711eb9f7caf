// Compressed and sparse files, and what programs do to them between an open
// and its close: shared by the in-process tests and those through the
// drivers, which run each sequence on a placeholder and on its plain twin
// and compare both with a model.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace sequences {

constexpr std::size_t CLUSTER = 4096;            // the test volumes' clusters
constexpr std::size_t COMPRESSION_BLOCK = 65536; // 16 clusters
constexpr std::size_t MiB = 1u << 20;

// Compressed: created in a compressed directory, the data compressed block
// by block. Sparse: the whole clusters of the middle half are a hole.
enum class Kind { compressed, sparse };

inline const char *name(Kind kind) {
    return kind == Kind::compressed ? "Compressed" : "Sparse";
}

struct Content {
    const char *name;
    std::size_t size;
    bool compressible; // text, or random bytes that do not compress
};

inline const Content CONTENTS[] = {
    {"empty", 0, true},
    {"text-100", 100, true},
    {"random-100", 100, false},
    {"text-5000", 5000, true},
    {"random-5000", 5000, false},
    {"text-70000", 70000, true},
    {"random-70000", 70000, false},
    {"text-1MiB", MiB, true},
    {"random-1MiB", MiB, false},
};

// `size` bytes that compress well (numbered lines of text) or not at all
// (xorshift), different for each `seed`.
inline std::string bytes(std::size_t size, bool compressible, unsigned seed) {
    std::string out;
    out.reserve(size + 80);
    if (compressible) {
        for (unsigned line = 0; out.size() < size; ++line)
            out += "line " + std::to_string(line) + " of part " + std::to_string(seed) +
                   ": the quick brown fox jumps over the lazy dog\n";
        out.resize(size);
        return out;
    }
    std::uint32_t state = 2463534242u ^ (seed * 0x9E3779B9u);
    out.resize(size);
    for (char &byte : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state >> 24);
    }
    return out;
}

// The content a file of `kind` starts with.
inline std::string initial(Kind kind, const Content &content) {
    std::string data = bytes(content.size, content.compressible, 1);
    if (kind == Kind::sparse) {
        // The clusters that meet the middle half and lie wholly in the file.
        const std::size_t first = content.size / 4 / CLUSTER;
        const std::size_t end =
            std::min((content.size * 3 / 4 + CLUSTER - 1) / CLUSTER, content.size / CLUSTER);
        for (std::size_t cluster = first; cluster < end; ++cluster)
            std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(cluster * CLUSTER), CLUSTER,
                        '\0');
    }
    return data;
}

// One system call on the open file.
struct Step {
    enum Op {
        write,         // pwrite(data, at)
        append,        // write(data) on a descriptor opened with O_APPEND
        truncate_path, // truncate(path, at)
        truncate_fd,   // ftruncate(fd, at)
    } op;
    std::int64_t at = 0;
    std::string data;
};

enum class Sequence {
    overwrite_inside,
    append_across_block,
    write_past_end_then_hole,
    truncate_down_and_up,
    small_appends,
};

inline const Sequence SEQUENCES[] = {
    Sequence::overwrite_inside,
    Sequence::append_across_block,
    Sequence::write_past_end_then_hole,
    Sequence::truncate_down_and_up,
    Sequence::small_appends,
};

inline const char *name(Sequence sequence) {
    switch (sequence) {
    case Sequence::overwrite_inside:
        return "OverwriteInside";
    case Sequence::append_across_block:
        return "AppendAcrossABlock";
    case Sequence::write_past_end_then_hole:
        return "WritePastTheEndThenIntoTheHole";
    case Sequence::truncate_down_and_up:
        return "TruncateDownAndUp";
    case Sequence::small_appends:
        return "ManySmallAppends";
    }
    return "?";
}

// For test output, in place of the bytes.
inline void PrintTo(Kind kind, std::ostream *out) {
    *out << name(kind);
}
inline void PrintTo(Sequence sequence, std::ostream *out) {
    *out << name(sequence);
}

// The steps of `sequence` on a file of `content`; what is written compresses
// as well as the content does.
inline std::vector<Step> steps(Sequence sequence, const Content &content) {
    const auto size = static_cast<std::int64_t>(content.size);
    auto data = [&](std::size_t n, unsigned seed) { return bytes(n, content.compressible, seed); };
    std::vector<Step> out;
    switch (sequence) {
    case Sequence::overwrite_inside:
        if (size == 0) break; // nothing inside: opened for writing and closed
        out.push_back({Step::write, size / 3,
                       data(static_cast<std::size_t>(std::min<std::int64_t>(size / 3, 20000)), 2)});
        out.push_back({Step::write, size - 1, "!"});
        break;
    case Sequence::append_across_block: {
        const std::size_t boundary = (content.size / COMPRESSION_BLOCK + 1) * COMPRESSION_BLOCK;
        out.push_back({Step::append, 0, data(boundary - content.size + 5000, 3)});
        break;
    }
    case Sequence::write_past_end_then_hole:
        out.push_back({Step::write, size + 100000, data(5000, 4)});
        out.push_back({Step::write, size + 30000, data(3000, 5)});
        break;
    case Sequence::truncate_down_and_up:
        out.push_back({Step::truncate_path, size / 2, {}});
        out.push_back({Step::truncate_path, size / 2 + 10000, {}});
        out.push_back({Step::truncate_fd, size / 4, {}});
        out.push_back({Step::truncate_fd, size + 200000, {}});
        out.push_back({Step::append, 0, data(1000, 6)});
        break;
    case Sequence::small_appends:
        for (unsigned i = 0; i < 150; ++i)
            out.push_back({Step::append, 0, data(999, 7 + i)});
        break;
    }
    return out;
}

// What the file holds after `step`.
inline void apply(const Step &step, std::string &model) {
    switch (step.op) {
    case Step::write: {
        const auto at = static_cast<std::size_t>(step.at);
        if (model.size() < at + step.data.size()) model.resize(at + step.data.size(), '\0');
        model.replace(at, step.data.size(), step.data);
        break;
    }
    case Step::append:
        model += step.data;
        break;
    case Step::truncate_path:
    case Step::truncate_fd:
        model.resize(static_cast<std::size_t>(step.at), '\0');
        break;
    }
}

} // namespace sequences
