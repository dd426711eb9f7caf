/*
 * Gives each test its own directory and image, runs the driver on it, and judges the driver by its
 * log and the volume it leaves. Setup only prepares paths; the test mounts the volume itself,
 * after choosing sizes and options. Ending a mount checks its log, and teardown ends one still
 * running before it checks the image.
 */
#include "fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace e2e {

std::size_t occurrences(const std::string &text, const std::string &needle) {
    std::size_t count = 0;
    // Resuming one character further on counts overlapping matches: "aa" occurs twice in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

std::string driver_label(const ::testing::TestParamInfo<Driver> &info) {
    return info.param.label;
}

void DriverTest::SetUp() {
    ASSERT_EQ("", sandbox().error);
    directory = make_directory("test");
    ASSERT_NE("", directory);
    image = directory + "/volume.img";
    mountpoint = directory + "/mnt";
    ASSERT_EQ(0, mkdir(mountpoint.c_str(), 0755));
}

void DriverTest::TearDown() {
    if (!mount_) return;
    // After kill_driver nothing is running, so only the image check below applies.
    if (mount_->running()) unmount();
    // Whatever the test did, the driver left a consistent volume.
    EXPECT_EQ("", check_volume(image));
}

void DriverTest::mount(const std::vector<Entry> &entries) {
    ASSERT_EQ("", make_volume(image, entries, volume_size, cluster_size));
    mount();
}

void DriverTest::mount() {
    ASSERT_FALSE(mount_ && mount_->running()) << "already mounted";
    // A fresh number per mount keeps the logs apart: driver-1.log, then driver-2.log after a
    // remount.
    const std::string log_path = directory + "/driver-" + std::to_string(++mounts_) + ".log";
    mount_ = std::make_unique<Mount>(GetParam().path, image, mountpoint, log_path);
    std::string all = options;
    if (const char *extra = std::getenv("CIRROVA_E2E_OPTIONS"))
        all += (all.empty() ? "" : ",") + std::string(extra);
    ASSERT_EQ("", mount_->start(all));
}

void DriverTest::unmount() {
    ASSERT_TRUE(mount_ && mount_->running()) << "not mounted";
    // A non-fatal check, so the log is still examined when stopping fails.
    EXPECT_EQ("", mount_->stop());
    check_log();
}

void DriverTest::kill_driver() {
    ASSERT_TRUE(mount_ && mount_->running()) << "not mounted";
    EXPECT_EQ("", mount_->kill_driver(SIGKILL));
    check_log();
}

void DriverTest::check_log() {
    const std::string text = mount_->log();
    // For investigating: every mount's log, or those of a failing test.
    if (std::getenv("CIRROVA_E2E_LOGS") || HasFailure())
        std::cout << "--- " << GetParam().path << " log, mount " << mounts_ << ":\n" << text;
    // Every test touches placeholders in every mount, so the plugin loads.
    EXPECT_NE(std::string::npos, text.find(PLUGIN_BANNER)) << text;
    for (const char *error : PLUGIN_ERRORS) {
        // Whole strings are compared, so an expected error must equal its PLUGIN_ERRORS entry
        // exactly; part of the message excuses nothing.
        if (std::find(expected_errors.begin(), expected_errors.end(), error) !=
            expected_errors.end())
            continue;
        EXPECT_EQ(std::string::npos, text.find(error)) << text;
    }
}

void DriverTest::remount() {
    ASSERT_NO_FATAL_FAILURE(unmount());
    ASSERT_EQ("", check_volume(image));
    ASSERT_NO_FATAL_FAILURE(mount());
}

} // namespace e2e
