// Changing the entries of placeholder directories.
#include "fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace e2e {
namespace {

// Adds nothing to DriverTest; the tests below run once per driver parameter, which the name-length
// test reads through GetParam().
class Directory : public DriverTest {};

// Builds what a snapshot should show for a file. The defaults describe an ordinary file with one
// name; hard-linked files pass 2, and placeholders pass their own mode.
Node file(std::string content, nlink_t nlink = 1, mode_t mode = PLAIN_FILE) {
    return {mode, nlink, DT_REG, std::move(content)};
}
// Directories are expected with a link count of 1 however many subdirectories they hold: "cloud"
// has several below and still uses this.
Node dir(mode_t mode = PLAIN_DIR) {
    return {mode, 1, DT_DIR, {}};
}

// `name` may itself hold slashes, as in "newdir/deep.txt", since the two parts are simply put
// together.
std::string join(const std::string &dir, const std::string &name) {
    return dir + "/" + name;
}

// The steps build on one another, and one tree at the end describes their combined result. A
// change to an early step therefore has to be carried through to the renames, the removals and
// that tree.
TEST_P(Directory, EntriesAreCreatedLinkedRenamedAndRemoved) {
    const std::string keep = pattern(3000, 30), inner = pattern(900, 31);
    ASSERT_NO_FATAL_FAILURE(mount({
        plain_file("/outside.txt", "outside"),
        plain_file("/incoming.txt", "incoming"),
        plain_dir("/incoming-dir"),
        plain_file("/incoming-dir/f", "in dir"),
        placeholder_dir("/pempty"),
        placeholder("/pfile", "root placeholder"),
        placeholder_dir("/cloud"),
        placeholder("/cloud/keep.txt", keep),
        plain_file("/cloud/old.txt", "old"),
        plain_file("/cloud/leaving.txt", "leaving"),
        plain_dir("/cloud/full"),
        plain_file("/cloud/full/x", "x"),
        placeholder_dir("/cloud/psub"),
        placeholder("/cloud/psub/inner.txt", inner),
        placeholder_dir("/cloud/pleaving"),
        placeholder("/cloud/pleaving/p", "p"),
        placeholder("/cloud/gone.txt", "gone"),
        plain_dir("/cloud/gone-dir"),
        placeholder_dir("/cloud/gone-pdir"),
        plain_file("/cloud/replacer.txt", "replacer"),
        placeholder("/cloud/replaced.txt", "replaced"),
        plain_dir("/cloud/dir-a"),
        plain_file("/cloud/dir-a/kept", "kept"),
        plain_dir("/cloud/dir-empty"),
        placeholder("/cloud/Case.txt", "case"),
    }));
    const std::string cloud = at("cloud");

    // New files and directories, nested below new directories.
    const std::string created = pattern(20000, 32);
    write_file(join(cloud, "new.txt"), created);
    EXPECT_TRUE(read_file(join(cloud, "new.txt")) == created);
    // The parent has to exist before the files in it are written, so directories are made from the
    // outside in.
    ASSERT_EQ(0, mkdir(join(cloud, "newdir").c_str(), 0755)) << std::strerror(errno);
    write_file(join(cloud, "newdir/deep.txt"), "deep");
    ASSERT_EQ(0, mkdir(join(cloud, "newdir/deeper").c_str(), 0755)) << std::strerror(errno);
    write_file(join(cloud, "newdir/deeper/deepest"), "deepest");

    // Hard links: one inode, two names, inside, into and out of the directory.
    ASSERT_EQ(0, link(join(cloud, "keep.txt").c_str(), join(cloud, "keep-link").c_str()))
        << std::strerror(errno);
    struct stat first, second;
    ASSERT_EQ(0, stat(join(cloud, "keep.txt").c_str(), &first));
    ASSERT_EQ(0, stat(join(cloud, "keep-link").c_str(), &second));
    // The same inode number under both names shows that the link made no copy; the count of 2 must
    // be visible through either of them.
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(2u, first.st_nlink);
    EXPECT_EQ(2u, second.st_nlink);
    {
        // The append goes through the new name and is read back through the old one. The block
        // ends the descriptor's life before that read.
        Fd fd(join(cloud, "keep-link"), O_WRONLY | O_APPEND);
        ASSERT_TRUE(fd);
        ASSERT_EQ(5, write(fd.get(), "+more", 5));
    }
    EXPECT_TRUE(read_file(join(cloud, "keep.txt")) == keep + "+more");
    // This name is removed again below, so outside.txt is back to a link count of 1 in the final
    // tree.
    ASSERT_EQ(0, link(at("outside.txt").c_str(), join(cloud, "outside-link").c_str()))
        << std::strerror(errno);
    EXPECT_EQ("outside", read_file(join(cloud, "outside-link")));
    // old.txt is renamed below while it has this second name: old-link and cloud/renamed.txt must
    // then be the two names of one file, each showing a count of 2.
    ASSERT_EQ(0, link(join(cloud, "old.txt").c_str(), at("old-link").c_str()))
        << std::strerror(errno);

    // Renames inside, into and out of the directory, of files and directories.
    const struct {
        const char *from, *to;
    } renames[] = {
        {"cloud/old.txt", "cloud/renamed.txt"},
        {"incoming.txt", "cloud/incoming.txt"},
        {"incoming-dir", "cloud/incoming-dir"},
        {"cloud/leaving.txt", "left.txt"},
        {"cloud/psub", "cloud/psub-renamed"},
        {"cloud/pleaving", "pleft"},
        {"cloud/Case.txt", "cloud/case.txt"}, // names differing only in case are distinct
        // Over existing names: a file over a file, a directory over an
        // empty directory.
        {"cloud/replacer.txt", "cloud/replaced.txt"},
        {"cloud/dir-a", "cloud/dir-empty"},
    };
    // A failed rename does not stop the loop, so one run reports them all; the final tree then
    // differs as well.
    for (const auto &r : renames)
        EXPECT_EQ(0, error_of(rename(at(r.from).c_str(), at(r.to).c_str())))
            << r.from << " -> " << r.to << ": " << std::strerror(errno);
    // The file inside was not touched itself: it must still be found and read as a placeholder
    // below the directory's new name.
    EXPECT_TRUE(read_file(join(cloud, "psub-renamed/inner.txt")) == inner);

    // Removals, and the ones refused.
    EXPECT_EQ(0, error_of(unlink(join(cloud, "gone.txt").c_str()))) << std::strerror(errno);
    EXPECT_EQ(0, error_of(rmdir(join(cloud, "gone-dir").c_str()))) << std::strerror(errno);
    EXPECT_EQ(0, error_of(rmdir(join(cloud, "gone-pdir").c_str()))) << std::strerror(errno);
    EXPECT_EQ(0, error_of(unlink(join(cloud, "outside-link").c_str()))) << std::strerror(errno);
    // These two placeholders lie in the root, so here an ordinary directory loses placeholder
    // entries.
    EXPECT_EQ(0, error_of(rmdir(at("pempty").c_str()))) << std::strerror(errno);
    EXPECT_EQ(0, error_of(unlink(at("pfile").c_str()))) << std::strerror(errno);
    // The directory still holds "x", which has to survive both this refusal and the next.
    EXPECT_EQ(ENOTEMPTY, error_of(rmdir(join(cloud, "full").c_str())));
    // A directory may replace an empty directory only. After the refusal both must be left as they
    // were, so the tree below lists psub-renamed and full with their contents.
    EXPECT_EQ(ENOTEMPTY,
              error_of(rename(join(cloud, "psub-renamed").c_str(), join(cloud, "full").c_str())));

    // The complete tree, so names left over from renames and removals show up too. Moved
    // placeholders keep their mode, as pleft does outside the placeholder directory, while
    // replaced.txt takes the plain mode and content of the file renamed over it.
    const Tree expected{
        {"outside.txt", file("outside")},
        {"old-link", file("old", 2)},
        {"left.txt", file("leaving")},
        {"pleft", dir(PLACEHOLDER_DIR)},
        {"pleft/p", file("p", 1, PLACEHOLDER_FILE)},
        {"cloud", dir(PLACEHOLDER_DIR)},
        {"cloud/keep.txt", file(keep + "+more", 2, PLACEHOLDER_FILE)},
        {"cloud/keep-link", file(keep + "+more", 2, PLACEHOLDER_FILE)},
        {"cloud/renamed.txt", file("old", 2)},
        {"cloud/new.txt", file(created)},
        {"cloud/newdir", dir()},
        {"cloud/newdir/deep.txt", file("deep")},
        {"cloud/newdir/deeper", dir()},
        {"cloud/newdir/deeper/deepest", file("deepest")},
        {"cloud/incoming.txt", file("incoming")},
        {"cloud/incoming-dir", dir()},
        {"cloud/incoming-dir/f", file("in dir")},
        {"cloud/full", dir()},
        {"cloud/full/x", file("x")},
        {"cloud/psub-renamed", dir(PLACEHOLDER_DIR)},
        {"cloud/psub-renamed/inner.txt", file(inner, 1, PLACEHOLDER_FILE)},
        {"cloud/replaced.txt", file("replacer")},
        {"cloud/dir-empty", dir()},
        {"cloud/dir-empty/kept", file("kept")},
        {"cloud/case.txt", file("case", 1, PLACEHOLDER_FILE)},
    };
    EXPECT_EQ("", diff(expected, snapshot(mountpoint)));
    // The first comparison may be answered from what the driver and the kernel hold in memory; the
    // second needs the changes to be on the volume.
    ASSERT_NO_FATAL_FAILURE(remount());
    EXPECT_EQ("", diff(expected, snapshot(mountpoint)));
}

// A non-empty directory whose record says it has two names: the library
// then removes its only name and orphans what it holds, as the driver does
// to the plain twin. In a placeholder directory it is refused, and kept.
TEST_P(Directory, ANonEmptyDirectoryWithAWrongLinkCountIsNotRemoved) {
    ASSERT_NO_FATAL_FAILURE(mount({
        placeholder_dir("/cloud"),
        with_link_count(plain_dir("/cloud/full"), 2),
        plain_file("/cloud/full/kept.txt", "kept"),
        with_link_count(placeholder_dir("/cloud/pfull"), 2),
        placeholder("/cloud/pfull/kept.txt", "kept too"),
        plain_dir("/plain"),
        with_link_count(plain_dir("/plain/full"), 2),
        plain_file("/plain/full/lost.txt", "lost"),
    }));
    // An ordinary and a placeholder directory are both tried, since the refusal goes by the
    // directory that holds them and not by their own kind.
    EXPECT_EQ(ENOTEMPTY, error_of(rmdir(at("cloud/full").c_str())));
    EXPECT_EQ(ENOTEMPTY, error_of(rmdir(at("cloud/pfull").c_str())));
    EXPECT_EQ(0, error_of(rmdir(at("plain/full").c_str())))
        << "the plain twin no longer shows the fault the plugin guards against";
    // Reading the files after a remount shows that the refused removals left both their names and
    // their contents on the volume.
    ASSERT_NO_FATAL_FAILURE(remount());
    EXPECT_EQ("kept", read_file(at("cloud/full/kept.txt")));
    EXPECT_EQ("kept too", read_file(at("cloud/pfull/kept.txt")));
}

// Names are limited to 255 UTF-16 units. Renaming over an existing name
// first links a temporary name 19 units longer, so that fails from 237 units.
TEST_P(Directory, NameLengthsAreLimitedTo255Units) {
    // `count` is the number of repeats, not of UTF-16 units or bytes: 127 emoji make 254 units and
    // 508 bytes.
    const auto name = [](std::size_t count, const std::string &unit) {
        std::string s;
        for (std::size_t i = 0; i < count; ++i)
            s += unit;
        return s;
    };
    const std::string e_acute = "\xC3\xA9";       // one unit, two bytes
    const std::string emoji = "\xF0\x9F\x98\x80"; // two units (a surrogate pair)
    // With the 19 units of the temporary name, 236 comes to exactly 255 and still fits, while 237
    // comes to 256 and does not.
    const std::string a255 = name(255, "a"), b236 = name(236, "b"), c237 = name(237, "c");
    ASSERT_NO_FATAL_FAILURE(mount({
        plain_file("/outside", "outside"),
        placeholder_dir("/cloud"),
        plain_file("/cloud/" + a255, "long 255"),
        plain_file("/cloud/" + b236, "long 236"),
        plain_file("/cloud/" + c237, "long 237"),
        plain_file("/cloud/source-255", "source 255"),
        plain_file("/cloud/source-236", "source 236"),
        plain_file("/cloud/source-237", "source 237"),
        placeholder("/cloud/linked", "linked"),
    }));
    const std::string cloud = at("cloud");

    // 255 units that take more than 255 bytes.
    const int long_utf8 = GetParam().limits_name_bytes ? ENAMETOOLONG : 0;
    using Call = std::function<int()>;
    // The builders make calls that run later, in the loop over the cases. The path is captured by
    // value, because `entry` may refer to a temporary that is gone by then.
    const auto create = [&](const std::string &entry) -> Call {
        return [path = join(cloud, entry)] { return open_error(path, O_WRONLY | O_CREAT); };
    };
    const auto make_dir = [&](const std::string &entry) -> Call {
        return [path = join(cloud, entry)] { return error_of(mkdir(path.c_str(), 0755)); };
    };
    // All links start from the same placeholder, so the one link that succeeds brings its count to
    // 2 in the tree below.
    const auto hard_link = [&](const std::string &entry) -> Call {
        return [from = join(cloud, "linked"), to = join(cloud, entry)] {
            return error_of(link(from.c_str(), to.c_str()));
        };
    };
    // The two paths have different bases: `from` starts at the mount point and `to` inside the
    // placeholder directory, so "outside" can serve as a source.
    const auto move = [&](const std::string &from, const std::string &to) -> Call {
        return [from = at(from), to = join(cloud, to)] {
            return error_of(rename(from.c_str(), to.c_str()));
        };
    };
    // The cases run in order and share entries: "outside" is a source twice, which works because
    // its first rename must be refused. 127 two-byte characters take 254 bytes and fit under a
    // limit in bytes too, while 255 of them take 510 and depend on the driver.
    const struct {
        const char *what;
        Call call;
        int error;
    } cases[] = {
        {"create 255 ASCII", create(name(255, "n")), 0},
        {"create 256 ASCII", create(name(256, "n")), ENAMETOOLONG},
        {"create 127 two-byte", create(name(127, e_acute)), 0},
        {"create 255 two-byte", create(name(255, e_acute)), long_utf8},
        {"create 256 two-byte", create(name(256, e_acute)), ENAMETOOLONG},
        {"create 126 units of pairs", create(name(63, emoji)), 0},
        {"create 254 units of pairs", create(name(127, emoji)), long_utf8},
        {"create 256 units of pairs", create(name(128, emoji)), ENAMETOOLONG},
        {"mkdir 255", make_dir(name(255, "m")), 0},
        {"mkdir 256", make_dir(name(256, "m")), ENAMETOOLONG},
        {"link 255", hard_link(name(255, "l")), 0},
        {"link 256", hard_link(name(256, "l")), ENAMETOOLONG},
        {"rename into, 256", move("outside", name(256, "r")), ENAMETOOLONG},
        {"rename over 236", move("cloud/source-236", b236), 0},
        {"rename over 237", move("cloud/source-237", c237), ENAMETOOLONG},
        {"rename over 255", move("cloud/source-255", a255), ENAMETOOLONG},
        {"rename into, over 255", move("outside", a255), ENAMETOOLONG},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.error, c.call()) << c.what;

    // The refused calls left nothing behind: no shortened names, no
    // temporary names, the targets of refused renames untouched.
    Tree expected{
        {"outside", file("outside")},
        {"cloud", dir(PLACEHOLDER_DIR)},
        {"cloud/" + a255, file("long 255")},
        {"cloud/" + b236, file("source 236")},
        {"cloud/" + c237, file("long 237")},
        {"cloud/source-255", file("source 255")},
        {"cloud/source-237", file("source 237")},
        {"cloud/linked", file("linked", 2, PLACEHOLDER_FILE)},
        {"cloud/" + name(255, "l"), file("linked", 2, PLACEHOLDER_FILE)},
        {"cloud/" + name(255, "n"), file("")},
        {"cloud/" + name(127, e_acute), file("")},
        {"cloud/" + name(63, emoji), file("")},
        {"cloud/" + name(255, "m"), dir()},
    };
    // These names take 510 and 508 bytes but stay within 255 units. Where the driver limits bytes
    // as well, their creation was refused and they must be missing from the tree.
    if (!long_utf8) {
        expected["cloud/" + name(255, e_acute)] = file("");
        expected["cloud/" + name(127, emoji)] = file("");
    }
    EXPECT_EQ("", diff(expected, snapshot(mountpoint)));
    // A second comparison from the volume, where a temporary name or a shortened one left by a
    // refused call would still be found.
    ASSERT_NO_FATAL_FAILURE(remount());
    EXPECT_EQ("", diff(expected, snapshot(mountpoint)));
}

TEST_P(Directory, OnlyFilesAndDirectoriesCanBeCreated) {
    ASSERT_NO_FATAL_FAILURE(mount({placeholder_dir("/cloud"), plain_file("/target", "t")}));
    const std::string cloud = at("cloud");
    // Linux itself refuses device nodes with EPERM to a caller without CAP_MKNOD, before the
    // driver is asked, so the two device rows need that privilege to reach the expected error.
    const struct {
        const char *what;
        std::function<int()> call;
        int error;
    } cases[] = {
        {"symlink", [&] { return error_of(symlink("../target", join(cloud, "symlink").c_str())); },
         EOPNOTSUPP},
        {"fifo", [&] { return error_of(mkfifo(join(cloud, "fifo").c_str(), 0644)); }, EOPNOTSUPP},
        {"socket",
         [&] { return error_of(mknod(join(cloud, "socket").c_str(), S_IFSOCK | 0644, 0)); },
         EOPNOTSUPP},
        {"character device",
         [&] { return error_of(mknod(join(cloud, "chr").c_str(), S_IFCHR | 0644, makedev(1, 3))); },
         EOPNOTSUPP},
        {"block device",
         [&] { return error_of(mknod(join(cloud, "blk").c_str(), S_IFBLK | 0644, makedev(7, 0))); },
         EOPNOTSUPP},
        {"regular file by mknod",
         [&] { return error_of(mknod(join(cloud, "regular").c_str(), S_IFREG | 0644, 0)); }, 0},
        // The same driver makes symbolic links in an ordinary directory.
        {"symlink outside", [&] { return error_of(symlink("target", at("symlink").c_str())); }, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.error, c.call()) << c.what;
    // The exact listing shows that a refused call left no entry behind under its name; it is taken
    // again after the remount.
    EXPECT_EQ((std::map<std::string, unsigned char>{{"regular", DT_REG}}), list(cloud).types);
    ASSERT_NO_FATAL_FAILURE(remount());
    EXPECT_EQ((std::map<std::string, unsigned char>{{"regular", DT_REG}}), list(cloud).types);
}

// A rewound stream lists the directory afresh (the driver asks the plugin
// again) and finds the same names.
void expect_same_after_rewind(const std::string &dir) {
    // One descriptor serves both passes, as the test is about rewinding an open stream; opening
    // the directory again would start a new one.
    Fd stream(dir, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(stream) << std::strerror(errno);
    std::vector<DirectoryEntry> names, again;
    ASSERT_EQ(0, read_directory(stream.get(), names));
    // The first pass left the position at the end, so without this the second would find nothing
    // more to read.
    ASSERT_EQ(0, lseek(stream.get(), 0, SEEK_SET)) << std::strerror(errno);
    ASSERT_EQ(0, read_directory(stream.get(), again));
    // The vectors are compared element by element, so the order of the names has to match as well.
    EXPECT_TRUE(names == again) << names.size() << " names, then " << again.size();
}

TEST_P(Directory, ThousandsOfEntriesAreListedAndRemoved) {
    constexpr int COUNT = 3000;
    // An ordinary twin receives the same names, to compare the sizes shown.
    ASSERT_NO_FATAL_FAILURE(mount({placeholder_dir("/cloud"), plain_dir("/twin")}));
    const std::string cloud = at("cloud"), twin = at("twin");
    // Long names fill index blocks sooner, so the index gains depth.
    const auto entry = [](int i) {
        // Names are 48 to 51 characters long: "entry-", the number, a dash and 40 times one
        // letter. The letter changes with the number, so entry 27 ends in a run of "b".
        return "entry-" + std::to_string(i) + "-" +
               std::string(40, static_cast<char>('a' + i % 26));
    };
    // Compares the two directories as the driver shows them, without fixed numbers. This holds as
    // long as both get the same names in the same order.
    const auto expect_sizes_as_twin = [&](const char *when) {
        struct stat placeholder, ordinary;
        ASSERT_EQ(0, stat(cloud.c_str(), &placeholder));
        ASSERT_EQ(0, stat(twin.c_str(), &ordinary));
        EXPECT_EQ(ordinary.st_size, placeholder.st_size) << when;
        EXPECT_EQ(ordinary.st_blocks, placeholder.st_blocks) << when;
    };
    const auto expect_all = [&] {
        Listing listing = list(cloud);
        ASSERT_EQ(0, listing.error);
        // `entries` counts what was listed and `types` holds distinct names, so a name listed
        // twice would make the first exceed 3000 while the second stays at it.
        EXPECT_EQ(static_cast<std::size_t>(COUNT), listing.entries);
        ASSERT_EQ(static_cast<std::size_t>(COUNT), listing.types.size());
        // operator[] would add a missing name with type 0, which is not DT_REG, so a wrong name
        // fails here even though the total is right.
        for (int i = 0; i < COUNT; ++i)
            ASSERT_EQ(DT_REG, listing.types[entry(i)]) << entry(i);
    };

    // Both directories grow in step, one name at a time, so that their indexes go through the same
    // splits and end with comparable sizes.
    for (int i = 0; i < COUNT; ++i) {
        ASSERT_EQ(0, open_error(join(cloud, entry(i)), O_WRONLY | O_CREAT)) << i;
        ASSERT_EQ(0, open_error(join(twin, entry(i)), O_WRONLY | O_CREAT)) << i;
    }
    expect_all();
    expect_sizes_as_twin("after creating");
    expect_same_after_rewind(cloud);

    // Freshly mounted, the directory reports its index allocation.
    ASSERT_NO_FATAL_FAILURE(unmount());
    // The check and the index sizes are read from the image itself, so the volume has to be
    // unmounted first.
    ASSERT_EQ("", check_volume(image));
    IndexSizes index;
    ASSERT_EQ("", index_allocation(image, "/cloud", &index));
    // A size above 0 shows that the names have outgrown the record and an index allocation exists,
    // so the comparison below is not between two zeros.
    EXPECT_GT(index.data_size, 0);
    ASSERT_NO_FATAL_FAILURE(mount());
    struct stat st;
    ASSERT_EQ(0, stat(cloud.c_str(), &st));
    EXPECT_EQ(index.data_size, st.st_size);
    // st_blocks counts units of 512 bytes: an allocation of 65536 bytes would show as 128.
    EXPECT_EQ(index.allocated_size / 512, st.st_blocks);
    expect_sizes_as_twin("after remounting");
    expect_all();

    // Removed in the order of creation from both, so the twin remains a fair measure of the sizes
    // after emptying.
    for (int i = 0; i < COUNT; ++i) {
        ASSERT_EQ(0, error_of(unlink(join(cloud, entry(i)).c_str()))) << i;
        ASSERT_EQ(0, error_of(unlink(join(twin, entry(i)).c_str()))) << i;
    }
    EXPECT_EQ(0u, list(cloud).entries);
    expect_sizes_as_twin("after removing");
    ASSERT_NO_FATAL_FAILURE(remount());
    Listing after = list(cloud);
    EXPECT_EQ(0, after.error);
    EXPECT_EQ(0u, after.entries);
    // "." and ".." are kept apart from the count of entries, so an emptied directory has 0 entries
    // and must still list these two.
    EXPECT_TRUE(after.dot && after.dotdot);
    expect_sizes_as_twin("emptied and remounted");
}

E2E_ON_BOTH_DRIVERS(Directory);

} // namespace
} // namespace e2e
