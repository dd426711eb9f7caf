// A fresh image, mounted, with the plugin's log captured and its calls into
// the library counted; every test ends with the handles it opened closed
// and the attribute searches it began ended.
#pragma once

#include "host.h"
#include "ntfsprogs.h"

#include <gtest/gtest.h>

namespace host {

class PluginTest : public ::testing::Test {
  protected:
    // `cluster_size` 0: the 4 KiB clusters of mkntfs's choice.
    explicit PluginTest(unsigned cluster_size = 0)
        : image(64ull << 20, cluster_size), volume(image.path()) {
        counters() = {};
        disarm();
    }

    void TearDown() override {
        disarm();
        EXPECT_EQ(counters().opened, counters().closed) << "attribute handles left open";
        EXPECT_EQ(counters().searches_begun, counters().searches_ended)
            << "attribute searches left unended";
    }

    // Unmounts and checks the image with ntfsfix; the volume stays unmounted.
    void expect_consistent() {
        ASSERT_TRUE(volume.unmount());
        EXPECT_EQ("", ntfsvol::check_volume(image.path()));
    }

    const plugin_operations &ops = host::ops();
    // Reparse data of a symbolic link, a tag the plugin must refuse.
    const REPARSE_POINT symlink = [] {
        REPARSE_POINT rp{};
        rp.reparse_tag = cpu_to_le32(ntfs::SYMLINK_TAG);
        return rp;
    }();
    Image image;
    Volume volume;
    LogCapture log;
};

} // namespace host
