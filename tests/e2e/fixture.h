// A test through one of the two drivers: its own image, laid out with
// libntfs-3g, mounted by the real driver in the process's sandbox. Every
// mount's log must show the plugin loaded and none of its calls failing.
//
// To investigate, CIRROVA_E2E_LOGS=1 prints every driver log (a failing
// test prints its own anyway) and CIRROVA_E2E_OPTIONS adds mount options,
// such as "debug" to log every request the driver serves.
#pragma once

#include "files.h"
#include "mount.h"
#include "volume.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace e2e {

// Modes in the drivers' default mount, which has permissions off: the
// plugin shows placeholders read-only, the driver everything else as 0777.
constexpr mode_t PLACEHOLDER_FILE = S_IFREG | 0555;
constexpr mode_t PLACEHOLDER_DIR = S_IFDIR | 0555;
constexpr mode_t PLAIN_FILE = S_IFREG | 0777;
constexpr mode_t PLAIN_DIR = S_IFDIR | 0777;

struct Driver {
    const char *label; // for test names
    const char *path;
    // lowntfs-3g refuses names longer than 255 bytes of UTF-8, whatever
    // their length in UTF-16 units; ntfs-3g counts units.
    bool limits_name_bytes;
};

inline const Driver DRIVERS[] = {{"ntfs_3g", "/usr/bin/ntfs-3g", false},
                                 {"lowntfs_3g", "/usr/bin/lowntfs-3g", true}};

// Names the driver in test output rather than dumping its bytes.
inline void PrintTo(const Driver &driver, std::ostream *out) {
    *out << driver.path;
}

class DriverTest : public ::testing::TestWithParam<Driver> {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the test's image with `entries`, then mounts it.
    void mount(const std::vector<Entry> &entries);
    // Mounts the test's image as it is.
    void mount();
    // Unmounts, waits for the driver and checks its log.
    void unmount();
    // Unmounts, checks the image with ntfsfix and mounts it again.
    void remount();
    // Kills the driver with SIGKILL, as a crash would, detaches its dead
    // mount and checks its log as unmount() does.
    void kill_driver();

    // The path of `relative` on the mounted volume.
    std::string at(const std::string &relative) const { return mountpoint + "/" + relative; }
    // What the driver has logged during the current (or last) mount.
    std::string log() const { return mount_ ? mount_->log() : std::string(); }

    std::string directory, image, mountpoint;
    // Mount options for the next mounts, besides no_detach.
    std::string options;
    // The size of the images mount(entries) makes.
    std::uint64_t volume_size = DEFAULT_VOLUME_SIZE;
    // Their cluster size; 0: mkntfs's 4 KiB.
    unsigned cluster_size = 0;
    // Messages of PLUGIN_ERRORS that the test provokes on purpose: the log
    // check leaves them out.
    std::vector<std::string> expected_errors;

  private:
    void check_log();

    std::unique_ptr<Mount> mount_;
    int mounts_ = 0;
};

// How many times `needle` occurs in `text`.
std::size_t occurrences(const std::string &text, const std::string &needle);

std::string driver_label(const ::testing::TestParamInfo<Driver> &info);

} // namespace e2e

// Runs the TEST_Ps of `suite` once through each driver, named after it.
#define E2E_ON_BOTH_DRIVERS(suite)                                                                 \
    INSTANTIATE_TEST_SUITE_P(Driver, suite, ::testing::ValuesIn(::e2e::DRIVERS),                   \
                             ::e2e::driver_label)
