// cirrova-status tells a volume that the kernel's own NTFS drivers mounted
// by the file system type statfs reports, and names the driver and what to
// do in what it says of one.
#include "entry.h"
#include "kernel_ntfs.h"

#include <sys/vfs.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(KernelNtfs, NamesEachKernelDriverAndWhatToDo) {
    // The old driver gives no attributes: nothing is classified. ntfs3's
    // volumes and the new ntfs driver's are classified, with their own
    // messages.
    for (auto [message, driver] :
         {std::pair{cirrova::old_ntfs_message(), "the kernel's old read-only ntfs driver"},
          {cirrova::ntfs3_without_attributes(), "the kernel's ntfs3 driver"},
          {cirrova::ntfs3_warning(), "the kernel's ntfs3 driver"},
          {cirrova::ntfs_warning(), "the kernel's ntfs driver (Linux 7.2 and later)"}}) {
        SCOPED_TRACE(driver);
        EXPECT_EQ(0u, message.find(std::string("mounted by ") + driver));
        EXPECT_NE(std::string::npos, message.find("mount -t ntfs-3g DEVICE MOUNTPOINT"));
    }
    for (cirrova::Driver d : {cirrova::Driver::ntfs3, cirrova::Driver::ntfs}) {
        SCOPED_TRACE(cirrova::name_of(d));
        EXPECT_TRUE(cirrova::is_kernel_driver(d));
        EXPECT_NE(std::string::npos,
                  cirrova::kernel_warning(d).find("serves online-only files as zeros"));
    }
    EXPECT_FALSE(cirrova::is_kernel_driver(cirrova::Driver::ntfs_3g));
    EXPECT_EQ("", cirrova::kernel_warning(cirrova::Driver::ntfs_3g));
    EXPECT_EQ("", cirrova::without_attributes(cirrova::Driver::ntfs_3g));
}

// Every file system mounted here, as statfs reports it: none is a kernel
// NTFS driver's (this machine has neither), and FUSE ones, as ntfs-3g's
// are, never are.
TEST(KernelNtfs, TakesNoMountedFileSystemHereForOne) {
    std::ifstream mountinfo("/proc/self/mountinfo");
    int statted = 0;
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountpoint, field;
        fields >> id >> parent >> device >> root >> mountpoint;
        while (fields >> field && field != "-") {
        }
        std::string type;
        fields >> type;
        struct statfs fs;
        if (mountpoint.find('\\') != std::string::npos || statfs(mountpoint.c_str(), &fs) != 0)
            continue;
        SCOPED_TRACE(mountpoint + " (" + type + ")");
        ++statted;
        const auto f_type = static_cast<unsigned long>(fs.f_type);
        EXPECT_EQ(type == "ntfs3" || type == "ntfs",
                  f_type == cirrova::NTFS3_MAGIC || f_type == cirrova::NTFS_MAGIC);
    }
    EXPECT_GT(statted, 0);
    EXPECT_EQ(cirrova::Driver::ntfs_3g, cirrova::driver_of(0x65735546)) << "FUSE_SUPER_MAGIC";
}

} // namespace
