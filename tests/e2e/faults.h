// What the fault tests through the drivers share: their fixture, which
// prints and records figures, a repeatable random sequence, complete writes,
// and the model of a directory's files. The tests are a full volume
// (full_volume_test.cpp), the driver killed in a stream of changes
// (killed_driver_test.cpp) and several processes at once
// (parallel_load_test.cpp).
#pragma once

#include "fixture.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace e2e {

class Faults : public DriverTest {
  protected:
    void figure(const std::string &name, long long value) {
        RecordProperty(name, std::to_string(value));
        std::printf("figure: %s %s = %lld\n", GetParam().label, name.c_str(), value);
    }
};

constexpr std::size_t KiB = 1u << 10, MiB = 1u << 20;

// Guards against a hang only.
constexpr auto GUARD = std::chrono::seconds(60);

// A repeatable sequence of choices (splitmix64).
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n).
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // Uniform in [low, high].
    std::size_t between(std::size_t low, std::size_t high) { return low + below(high - low + 1); }

  private:
    std::uint64_t state_;
};

// Writes all of `data` at the descriptor's offset; 0 or errno.
inline int write_all(int fd, const std::string &data) {
    for (std::size_t done = 0; done < data.size();) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// The reparse data that makes a file a placeholder, as the driver's
// system.ntfs_reparse_data takes it: tag, data length, reserved, no data.
inline std::string cloud_reparse_data() {
    std::string data(8, '\0');
    for (int i = 0; i < 4; ++i)
        data[i] = static_cast<char>(ntfs::CLOUD_TAG >> (8 * i));
    return data;
}

// The files of a directory as a model holds them: names, each naming one of
// the files; names of one file are its hard links, all in that directory.
struct Model {
    struct File {
        std::string content;
        bool placeholder = false;
    };
    std::vector<File> files;
    std::map<std::string, std::size_t> names;

    std::size_t links(std::size_t file) const {
        std::size_t count = 0;
        for (const auto &[name, index] : names)
            count += index == file;
        return count;
    }
    // What snapshot() of the directory should show.
    Tree tree() const {
        Tree expected;
        for (const auto &[name, index] : names)
            expected[name] = {files[index].placeholder ? PLACEHOLDER_FILE : PLAIN_FILE,
                              static_cast<nlink_t>(links(index)), DT_REG, files[index].content};
        return expected;
    }
    // A name chosen at random, or "" when there are none.
    std::string any_name(Rng &rng) const {
        if (names.empty()) return {};
        auto it = names.begin();
        std::advance(it, static_cast<long>(rng.below(names.size())));
        return it->first;
    }
};

// Writes all of `data` at `offset`; 0 or errno.
inline int pwrite_all(int fd, const std::string &data, off_t offset) {
    for (std::size_t done = 0; done < data.size();) {
        ssize_t n =
            pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace e2e
