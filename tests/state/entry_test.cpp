// The reading of an entry the status walk and the Dolphin plugin share
// (lib/state/entry.h), where it needs no NTFS volume: which driver each
// file system type names, which file system a symbolic link is asked about,
// and what a file system without NTFS attributes answers. On NTFS volumes
// it is run through the real drivers by Status.*, States.* and Dolphin.*.
#include "entry.h"
#include "kernel_ntfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using cirrova::Driver;

// A directory of its own for each test, in /tmp.
class EntryReading : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/cirrova-entry.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(name));
        dir_ = name;
    }
    void TearDown() override {
        for (const char *entry : {"/to-proc", "/file"})
            unlink((dir_ + entry).c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_F(EntryReading, NamesTheDriverOfEachFileSystemType) {
    constexpr unsigned long FUSE_SUPER_MAGIC = 0x65735546;
    constexpr unsigned long EXT4_SUPER_MAGIC = 0xef53;
    const struct {
        unsigned long f_type;
        Driver driver;
        const char *without_attributes; // what is said where no entry has them
    } cases[] = {
        {cirrova::NTFS3_MAGIC, Driver::ntfs3, "mounted by the kernel's ntfs3 driver"},
        // The new driver's type, and the old driver's: without attributes,
        // the old one.
        {cirrova::NTFS_MAGIC, Driver::ntfs, "mounted by the kernel's old read-only ntfs driver"},
        {FUSE_SUPER_MAGIC, Driver::ntfs_3g, ""},
        {EXT4_SUPER_MAGIC, Driver::ntfs_3g, ""}, // counts only with system.ntfs_attrib
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.f_type);
        EXPECT_EQ(c.driver, cirrova::driver_of(c.f_type));
        const std::string said = cirrova::without_attributes(c.driver);
        EXPECT_EQ(0u, said.find(c.without_attributes)) << said;
        EXPECT_EQ(!*c.without_attributes, said.empty());
    }
}

// statfs follows a link: a link is asked about through its directory, so a
// link to /proc is of the directory's file system, not of proc.
TEST_F(EntryReading, AsksAboutASymbolicLinkThroughItsDirectory) {
    ASSERT_EQ(0, symlink("/proc", (dir_ + "/to-proc").c_str()));
    struct statfs here, proc;
    ASSERT_EQ(0, statfs(dir_.c_str(), &here));
    ASSERT_EQ(0, statfs("/proc", &proc));
    ASSERT_NE(here.f_type, proc.f_type);

    const cirrova::FileSystemType link =
        cirrova::file_system_of((dir_ + "/to-proc").c_str(), S_IFLNK);
    EXPECT_EQ(0, link.error);
    EXPECT_EQ(static_cast<unsigned long>(here.f_type), link.type);
    const cirrova::FileSystemType target = cirrova::file_system_of("/proc", S_IFDIR);
    EXPECT_EQ(static_cast<unsigned long>(proc.f_type), target.type);

    const cirrova::FileSystemType gone = cirrova::file_system_of((dir_ + "/gone").c_str(), S_IFREG);
    EXPECT_EQ(ENOENT, gone.error);
    EXPECT_EQ(0u, gone.type);
}

// A file system without NTFS attributes says so, for either driver, and no
// tag is read.
TEST_F(EntryReading, ReadsNoAttributesOffNtfs) {
    const std::string file = dir_ + "/file";
    const int fd = creat(file.c_str(), 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    cirrova::AttributeReader reader;
    for (Driver driver : {Driver::ntfs_3g, Driver::ntfs3, Driver::ntfs}) {
        const cirrova::EntryAttributes a = reader.read(file.c_str(), driver);
        EXPECT_TRUE(a.error == ENOTSUP || a.error == ENODATA) << a.error;
        EXPECT_EQ(0u, a.attributes);
        EXPECT_FALSE(a.tag);
    }
    EXPECT_EQ(ENOENT, reader.read((dir_ + "/gone").c_str(), Driver::ntfs_3g).error);
}

} // namespace
