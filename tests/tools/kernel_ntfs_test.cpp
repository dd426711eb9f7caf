// cirrova-status tells a volume that the kernel's own NTFS drivers mounted
// by the file system type statfs reports.
#include "kernel_ntfs.h"

#include <sys/vfs.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(KernelNtfs, NamesEachKernelDriverAndWhatToDo) {
    for (auto [type, driver] : {std::pair{cirrova::NTFS3_MAGIC, "the kernel's ntfs3 driver"},
                                {cirrova::NTFS_MAGIC, "the kernel's old read-only ntfs driver"}}) {
        SCOPED_TRACE(driver);
        const std::string message = cirrova::kernel_ntfs_message(type);
        EXPECT_EQ(0u, message.find(std::string("mounted by ") + driver +
                                   ", which does not use "
                                   "ntfs-3g plugins"));
        EXPECT_NE(std::string::npos, message.find("mount -t ntfs-3g DEVICE MOUNTPOINT"));
    }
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
        EXPECT_EQ(type == "ntfs3" || type == "ntfs",
                  !cirrova::kernel_ntfs_message(static_cast<unsigned long>(fs.f_type)).empty());
    }
    EXPECT_GT(statted, 0);
    EXPECT_EQ("", cirrova::kernel_ntfs_message(0x65735546)) << "FUSE_SUPER_MAGIC";
}

} // namespace
