// Every handler refuses what is not its kind of placeholder: a null inode,
// null reparse data, a tag outside the cloud family, the wrong kind of
// inode, or a null argument it needs. It returns its validation code at
// once and calls nothing in the library; unlink, whose inodes the drivers
// take as closed once it returns, closes them as ntfs_delete would.
#include "fixture.h"

#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using host::Call;
using host::counters;
using host::Node;

enum class Serves { files, directories, both };

// What a call is given besides the inode and the reparse data it checks.
struct Arguments {
    int null_argument; // 0: every other argument is valid; i: the i-th is null
    Node *target;      // link and unlink: the inode to link or remove
};

struct Handler {
    const char *name;
    Serves serves;
    int refusal;
    int pointer_arguments; // besides the inode and the reparse data
    // Calls the slot; create's null inode becomes -errno.
    int (*call)(const plugin_operations &ops, ntfs_inode *ni, const REPARSE_POINT *reparse,
                const Arguments &a);
};

int collect(void *, const ntfschar *, const int, const int, const s64, const MFT_REF,
            const unsigned) {
    return 0;
}

ntfschar NAME[] = {const_cpu_to_le16('x')};

void PrintTo(const Handler &h, std::ostream *os) {
    *os << h.name;
}

const Handler HANDLERS[] = {
    {"getattr", Serves::both, -EOPNOTSUPP, 1,
     [](const plugin_operations &ops, ntfs_inode *ni, const REPARSE_POINT *rp, const Arguments &a) {
         struct stat st, before;
         std::memset(&st, 0xA5, sizeof st);
         before = st;
         int r = ops.getattr(ni, rp, a.null_argument == 1 ? nullptr : &st);
         EXPECT_EQ(0, std::memcmp(&before, &st, sizeof st)) << "the stat record changed";
         return r;
     }},
    {"open", Serves::files, -EOPNOTSUPP, 0,
     [](const plugin_operations &ops, ntfs_inode *ni, const REPARSE_POINT *rp, const Arguments &) {
         fuse_file_info fi{};
         return ops.open(ni, rp, &fi);
     }},
    {"read", Serves::both, -EINVAL, 1,
     [](const plugin_operations &ops, ntfs_inode *ni, const REPARSE_POINT *rp, const Arguments &a) {
         char buf[16];
         return ops.read(ni, rp, a.null_argument == 1 ? nullptr : buf, sizeof buf, 0, nullptr);
     }},
    {"write", Serves::files, -EINVAL, 1,
     [](const plugin_operations &ops, ntfs_inode *ni, const REPARSE_POINT *rp, const Arguments &a) {
         return ops.write(ni, rp, a.null_argument == 1 ? nullptr : "x", 1, 0, nullptr);
     }},
    {"truncate", Serves::files, -EINVAL, 0,
     [](const plugin_operations &ops, ntfs_inode *ni, const REPARSE_POINT *rp, const Arguments &) {
         return ops.truncate(ni, rp, 0);
     }},
    {"opendir", Serves::directories, -EOPNOTSUPP, 1,
     [](const plugin_operations &ops, ntfs_inode *ni, const REPARSE_POINT *rp, const Arguments &a) {
         fuse_file_info fi{};
         return ops.opendir(ni, rp, a.null_argument == 1 ? nullptr : &fi);
     }},
    {"readdir", Serves::directories, -EOPNOTSUPP, 3,
     [](const plugin_operations &ops, ntfs_inode *ni, const REPARSE_POINT *rp, const Arguments &a) {
         s64 pos = 0;
         int context = 0;
         int r = ops.readdir(ni, rp, a.null_argument == 1 ? nullptr : &pos,
                             a.null_argument == 2 ? nullptr : &context,
                             a.null_argument == 3 ? nullptr : collect, nullptr);
         EXPECT_EQ(0, pos) << "the position moved";
         return r;
     }},
    {"create", Serves::directories, -EOPNOTSUPP, 0,
     [](const plugin_operations &ops, ntfs_inode *ni, const REPARSE_POINT *rp, const Arguments &) {
         errno = 0;
         ntfs_inode *created = ops.create(ni, rp, const_cpu_to_le32(0), NAME, 1, S_IFREG);
         EXPECT_EQ(nullptr, created);
         return -errno;
     }},
    {"link", Serves::directories, -EOPNOTSUPP, 0,
     [](const plugin_operations &ops, ntfs_inode *ni, const REPARSE_POINT *rp, const Arguments &a) {
         return ops.link(ni, rp, a.target->ni, NAME, 1);
     }},
    {"unlink", Serves::directories, -EOPNOTSUPP, 0,
     [](const plugin_operations &ops, ntfs_inode *ni, const REPARSE_POINT *rp, const Arguments &a) {
         return ops.unlink(ni, rp, nullptr, a.target->ni, NAME, 1);
     }},
};

class Refusal : public host::PluginTest, public testing::WithParamInterface<Handler> {
  protected:
    Refusal() {
        volume.file("/file", "content");
        volume.dir("/dir", ntfs::CLOUD_TAG, 1);
        // Another inode: two open copies of one inode go stale in libntfs-3g.
        volume.file("/target", "linked or removed");
    }
};

TEST_P(Refusal, ReturnsItsCodeAndCallsNothing) {
    const Handler &h = GetParam();
    const bool of_directory = h.serves == Serves::directories;
    const char *right = of_directory ? "/dir" : "/file";
    const char *wrong = of_directory ? "/file" : "/dir";
    struct Case {
        std::string what;
        const char *path; // the inode checked; none when null
        bool null_reparse = false;
        std::uint32_t foreign_tag = 0; // reparse data with this tag instead
        int null_argument = 0;
    };
    std::vector<Case> cases = {{"null inode", nullptr},
                               {"null reparse data", right, true},
                               {"symbolic-link tag", right, false, ntfs::SYMLINK_TAG},
                               // Bit 11 lies just below the bits the family ignores.
                               {"cloud tag with bit 11 set", right, false, 0x9000081A},
                               {"cloud tag with bit 16 set", right, false, 0x9001001A}};
    if (h.serves != Serves::both) cases.push_back({"not its kind of inode", wrong});
    for (int i = 1; i <= h.pointer_arguments; ++i)
        cases.push_back({"null argument " + std::to_string(i), right, false, 0, i});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Node checked = c.path ? volume.open(c.path) : Node();
        Node target = volume.open("/target");
        REPARSE_POINT foreign{};
        foreign.reparse_tag = cpu_to_le32(c.foreign_tag);
        const REPARSE_POINT *reparse = c.null_reparse  ? nullptr
                                       : c.foreign_tag ? &foreign
                                       : checked       ? checked.reparse
                                                       : target.reparse;
        counters() = {};
        EXPECT_EQ(h.refusal, h.call(ops, checked.ni, reparse, {c.null_argument, &target}));

        unsigned closes = 0;
        if (std::string(h.name) == "unlink") {
            // Both inodes are the plugin's to close, as after ntfs_delete,
            // which passes a null one to ntfs_inode_close too.
            closes = 2;
            checked.release();
            target.release();
        }
        EXPECT_EQ(closes, counters().of(Call::inode_close));
        for (int call = 0; call < static_cast<int>(Call::count_); ++call) {
            if (static_cast<Call>(call) == Call::inode_close) continue;
            EXPECT_EQ(0u, counters().calls[call]) << "library call " << call;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Handlers, Refusal, testing::ValuesIn(HANDLERS),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
