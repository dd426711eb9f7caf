// Compressed and sparse placeholders against their plain twins: the same
// requests on both, the placeholder's through the plugin and the twin's
// through libntfs-3g as the drivers serve plain files, and the same content,
// size and layout on the volume afterwards.
#include "fixture.h"
#include "ntfsprogs.h"
#include "sequences.h"

#include <fcntl.h>

#include <tuple>

namespace {

using host::Call;
using host::counters;
using host::Fault;
using host::Node;
using sequences::Kind;
using sequences::Sequence;
using sequences::Step;

// The CLOSE_* flags of the drivers (1 to 16): the plugin's mark in fh must
// leave them clear, as ntfs-3g reads its own there after release.
constexpr std::uint64_t DRIVER_FLAGS = 0x1F;

constexpr int WRITE_FLAGS[] = {O_WRONLY, O_RDWR, O_RDWR | O_APPEND, O_WRONLY | O_TRUNC};
constexpr int READ_FLAGS[] = {O_RDONLY, O_RDONLY | O_APPEND};

// A file opened by a program, request by request as a driver serves it:
// every request opens the inode afresh and closes it after.
class Opened {
  public:
    virtual ~Opened() = default;
    virtual int open(int flags) = 0;
    virtual int write(const std::string &data, off_t at) = 0;
    virtual int truncate(off_t size) = 0;
    virtual int release() = 0;
    // The size the driver reports, where the kernel appends.
    virtual off_t size() = 0;
};

// A placeholder: the driver's calls into the plugin.
class PlaceholderOpened : public Opened {
  public:
    PlaceholderOpened(host::Volume &volume, std::string path)
        : volume_(volume), path_(std::move(path)) {}

    int open(int flags) override {
        Node n = volume_.open(path_);
        fi_ = {};
        fi_.flags = flags;
        return ops_.open(n.ni, n.reparse, &fi_);
    }
    int write(const std::string &data, off_t at) override {
        Node n = volume_.open(path_);
        return ops_.write(n.ni, n.reparse, data.data(), data.size(), at, &fi_);
    }
    int truncate(off_t size) override {
        Node n = volume_.open(path_);
        return ops_.truncate(n.ni, n.reparse, size);
    }
    // Only a marked open reaches the plugin's release.
    int release() override {
        if (!fi_.fh) return 0;
        Node n = volume_.open(path_);
        return ops_.release(n.ni, n.reparse, &fi_);
    }
    off_t size() override {
        Node n = volume_.open(path_);
        struct stat st {};
        EXPECT_EQ(0, ops_.getattr(n.ni, n.reparse, &st));
        return st.st_size;
    }

  private:
    host::Volume &volume_;
    std::string path_;
    fuse_file_info fi_{};
    const plugin_operations &ops_ = host::ops();
};

// A plain file: what ntfs-3g's open, write, truncate and release do with
// the library themselves.
class PlainOpened : public Opened {
  public:
    PlainOpened(host::Volume &volume, std::string path) : volume_(volume), path_(std::move(path)) {}

    int open(int flags) override {
        return with_data([&](ntfs_attr *na) {
            finish_ = (flags & O_ACCMODE) != O_RDONLY && compressed(na);
            return 0;
        });
    }
    int write(const std::string &data, off_t at) override {
        return with_data([&](ntfs_attr *na) {
            for (std::size_t done = 0; done < data.size();) {
                s64 n = ntfs_attr_pwrite(na, at + static_cast<off_t>(done),
                                         static_cast<s64>(data.size() - done), data.data() + done);
                if (n <= 0) return -errno;
                done += static_cast<std::size_t>(n);
            }
            return static_cast<int>(data.size());
        });
    }
    int truncate(off_t size) override {
        return with_data([&](ntfs_attr *na) {
            if (compressed(na) && size > na->initialized_size) {
                const char zero = 0;
                return ntfs_attr_pwrite(na, size - 1, 1, &zero) == 1 ? 0 : -errno;
            }
            return ntfs_attr_truncate(na, size) ? -errno : 0;
        });
    }
    int release() override {
        if (!finish_) return 0;
        return with_data([](ntfs_attr *na) { return ntfs_attr_pclose(na) ? -errno : 0; });
    }
    off_t size() override {
        host::Uncounted driver_work;
        return volume_.open(path_).ni->data_size;
    }

  private:
    static bool compressed(const ntfs_attr *na) {
        return (na->data_flags & ATTR_COMPRESSION_MASK) != 0;
    }
    template <typename F> int with_data(F f) {
        host::Uncounted driver_work;
        Node n = volume_.open(path_);
        ntfs_attr *na = ntfs_attr_open(n.ni, AT_DATA, AT_UNNAMED, 0);
        if (!na) return -errno;
        const int result = f(na);
        ntfs_attr_close(na);
        return result;
    }

    host::Volume &volume_;
    std::string path_;
    bool finish_ = false;
};

// Runs `steps` from an open for reading and writing to the release, and
// applies them to `model`. An append is a write where the file ends, as the
// driver reports it to the kernel.
void run(Opened &file, const std::vector<Step> &steps, std::string &model) {
    ASSERT_EQ(0, file.open(O_RDWR));
    for (const Step &step : steps) {
        switch (step.op) {
        case Step::write:
        case Step::append: {
            const off_t at = step.op == Step::append ? file.size() : step.at;
            ASSERT_EQ(static_cast<int>(step.data.size()), file.write(step.data, at)) << "at " << at;
            sequences::apply(step, model);
            break;
        }
        case Step::truncate_path:
        case Step::truncate_fd:
            ASSERT_EQ(0, file.truncate(step.at)) << "to " << step.at;
            sequences::apply(step, model);
            break;
        }
    }
    ASSERT_EQ(0, file.release());
}

std::string placeholder_path(const sequences::Content &c) {
    return std::string("/cloud/placeholder-") + c.name;
}
std::string twin_path(const sequences::Content &c) {
    return std::string("/cloud/twin-") + c.name;
}

class Twins : public host::PluginTest,
              public testing::WithParamInterface<std::tuple<Kind, Sequence>> {
  protected:
    Kind kind() const { return std::get<0>(GetParam()); }
    Sequence sequence() const { return std::get<1>(GetParam()); }

    // A placeholder and a plain twin of every content in /cloud, made the
    // same way, and their layout as the kind has it.
    void SetUp() override {
        if (kind() == Kind::compressed)
            volume.compressed_dir("/cloud");
        else
            volume.dir("/cloud");
        for (const sequences::Content &c : sequences::CONTENTS) {
            const std::string data = sequences::initial(kind(), c);
            if (kind() == Kind::compressed) {
                volume.file(placeholder_path(c), data);
                volume.file(twin_path(c), data, 0);
            } else {
                volume.sparse_file(placeholder_path(c), data);
                volume.sparse_file(twin_path(c), data, 0);
            }
            const ntfsvol::DataLayout layout = volume.layout(placeholder_path(c));
            if (kind() == Kind::compressed) {
                ASSERT_TRUE(layout.compressed) << c.name << ": " << ntfsvol::describe(layout);
            } else {
                // Data that fits in the inode's record is never sparse.
                ASSERT_EQ(c.size > 4096, layout.sparse)
                    << c.name << ": " << ntfsvol::describe(layout);
            }
            ASSERT_EQ(layout, volume.layout(twin_path(c))) << c.name;
        }
    }

    // Content, size and layout of the placeholder equal the model and the twin.
    void expect_twins(const sequences::Content &c, const std::string &model) {
        const std::string placeholder = volume.content(placeholder_path(c));
        const std::string twin = volume.content(twin_path(c));
        EXPECT_EQ(model.size(), placeholder.size());
        EXPECT_TRUE(placeholder == model) << "placeholder content differs from the model";
        EXPECT_TRUE(twin == model) << "twin content differs from the model";
        const ntfsvol::DataLayout layout = volume.layout(placeholder_path(c));
        const ntfsvol::DataLayout twin_layout = volume.layout(twin_path(c));
        EXPECT_EQ(layout, twin_layout) << "the placeholder's layout differs from the twin's";
    }
};

TEST_P(Twins, PlaceholderEndsLikeItsPlainTwin) {
    std::vector<std::string> models;
    for (const sequences::Content &c : sequences::CONTENTS) {
        SCOPED_TRACE(c.name);
        const std::vector<Step> steps = sequences::steps(sequence(), c);
        std::string model = sequences::initial(kind(), c), twin_model = model;
        PlaceholderOpened placeholder(volume, placeholder_path(c));
        PlainOpened twin(volume, twin_path(c));
        ASSERT_NO_FATAL_FAILURE(run(placeholder, steps, model));
        ASSERT_NO_FATAL_FAILURE(run(twin, steps, twin_model));
        expect_twins(c, model);
        models.push_back(std::move(model));
    }

    volume.remount();
    for (std::size_t i = 0; i < models.size(); ++i) {
        SCOPED_TRACE(std::string(sequences::CONTENTS[i].name) + " after a remount");
        expect_twins(sequences::CONTENTS[i], models[i]);
    }
    expect_consistent();
    // Read again by another program with its own copy of the library.
    for (std::size_t i = 0; i < models.size(); ++i) {
        SCOPED_TRACE(sequences::CONTENTS[i].name);
        for (const std::string &path :
             {placeholder_path(sequences::CONTENTS[i]), twin_path(sequences::CONTENTS[i])}) {
            std::string content;
            ASSERT_EQ("", ntfsvol::ntfscat(image.path(), path, &content));
            EXPECT_TRUE(content == models[i]) << path << " through ntfscat";
        }
    }
}

std::string twins_name(const testing::TestParamInfo<std::tuple<Kind, Sequence>> &info) {
    return std::string(sequences::name(std::get<0>(info.param))) +
           sequences::name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Twins,
                         testing::Combine(testing::Values(Kind::compressed, Kind::sparse),
                                          testing::ValuesIn(sequences::SEQUENCES)),
                         twins_name);

// The library's own truncate grows compressed data without initializing
// it, as another program may have left it: its initialized size stays
// below its data size. A truncate to a size between the two is served as
// the drivers serve the plain file, by the initialized size: both end laid
// out alike.
using InitializedBelowSize = host::PluginTest;

TEST_F(InitializedBelowSize, CompressedDataTruncatesLikeItsPlainTwin) {
    volume.compressed_dir("/cloud");
    const std::string text = sequences::bytes(70000, true, 1);
    volume.file("/cloud/placeholder", text);
    volume.file("/cloud/twin", text, 0);
    for (const char *path : {"/cloud/placeholder", "/cloud/twin"}) {
        host::Uncounted ours;
        Node n = volume.open(path);
        ntfs_attr *na = ntfs_attr_open(n.ni, AT_DATA, AT_UNNAMED, 0);
        ASSERT_NE(nullptr, na);
        EXPECT_EQ(0, ntfs_attr_truncate(na, 300000));
        ntfs_attr_close(na);
    }
    const ntfsvol::DataLayout grown = volume.layout("/cloud/placeholder");
    ASSERT_TRUE(grown.compressed) << ntfsvol::describe(grown);
    ASSERT_LT(grown.initialized_size, grown.data_size) << ntfsvol::describe(grown);
    ASSERT_EQ(grown, volume.layout("/cloud/twin"));

    PlaceholderOpened placeholder(volume, "/cloud/placeholder");
    PlainOpened twin(volume, "/cloud/twin");
    for (off_t size : {off_t{100000}, off_t{250000}, off_t{200000}}) {
        SCOPED_TRACE(size);
        for (Opened *file : {static_cast<Opened *>(&placeholder), static_cast<Opened *>(&twin)}) {
            ASSERT_EQ(0, file->open(O_RDWR));
            ASSERT_EQ(0, file->truncate(size));
            ASSERT_EQ(0, file->release());
        }
        const ntfsvol::DataLayout layout = volume.layout("/cloud/placeholder");
        EXPECT_EQ(volume.layout("/cloud/twin"), layout);
        EXPECT_TRUE(volume.content("/cloud/placeholder") == volume.content("/cloud/twin"));
    }
}

// ----------------------------------------------------------- open, release

class CompressedFile : public host::PluginTest {
  protected:
    CompressedFile() {
        volume.compressed_dir("/compressed");
        file = volume.file("/compressed/placeholder", sequences::bytes(5000, true, 1));
    }

    Node file;
};

TEST_F(CompressedFile, OpenMarksCompressedDataOpenedForWritingOnly) {
    const std::string text = sequences::bytes(70000, true, 1);
    volume.compressed_dir("/compressed-empty");
    Node empty = volume.file("/compressed-empty/placeholder");
    Node plain = volume.file("/plain", text);
    Node sparse = volume.sparse_file("/sparse", std::string(8192, '\0') + text);
    const struct {
        const char *what;
        Node *node;
        bool marked_for_writing;
    } files[] = {
        {"compressed", &file, true},
        // Empty data is compressed once written: the mark is for its close.
        {"compressed, empty", &empty, true},
        {"uncompressed", &plain, false},
        {"sparse", &sparse, false},
    };
    auto open = [&](Node &n, int flags) {
        fuse_file_info fi{};
        fi.flags = flags;
        EXPECT_EQ(0, ops.open(n.ni, n.reparse, &fi));
        return fi.fh;
    };
    for (const auto &f : files) {
        SCOPED_TRACE(f.what);
        for (int flags : WRITE_FLAGS) {
            const std::uint64_t fh = open(*f.node, flags);
            EXPECT_EQ(f.marked_for_writing, fh != 0) << "flags " << flags;
            EXPECT_EQ(0u, fh & DRIVER_FLAGS) << "flags " << flags;
        }
        for (int flags : READ_FLAGS)
            EXPECT_EQ(0u, open(*f.node, flags)) << "flags " << flags;
    }
    EXPECT_EQ(std::size(files) * std::size(WRITE_FLAGS), counters().opened)
        << "the data is looked at for writing only";
}

TEST_F(CompressedFile, OpenOfOfflineOrUnreadableDataFails) {
    Node offline = volume.file("/compressed/online-only", sequences::bytes(5000, true, 1),
                               ntfs::CLOUD_TAG, true);
    for (int flags : WRITE_FLAGS) {
        SCOPED_TRACE(flags);
        fuse_file_info fi{};
        fi.flags = flags;
        EXPECT_EQ(-EREMOTE, ops.open(offline.ni, offline.reparse, &fi));
        EXPECT_EQ(0u, fi.fh);
        host::arm(Call::attr_open, {Fault::returns(0, EMFILE)});
        EXPECT_EQ(-EMFILE, ops.open(file.ni, file.reparse, &fi));
        EXPECT_EQ(0u, fi.fh);
    }
    EXPECT_EQ(0u, counters().opened);
}

TEST_F(CompressedFile, ReleaseFinishesTheDataOfMarkedOpensOnly) {
    fuse_file_info unmarked{};
    unmarked.flags = O_RDWR;
    EXPECT_EQ(0, ops.release(file.ni, file.reparse, &unmarked));
    EXPECT_EQ(0, ops.release(nullptr, nullptr, &unmarked));
    EXPECT_EQ(0, ops.release(file.ni, file.reparse, nullptr));
    EXPECT_EQ(0u, counters().of(Call::attr_open)) << "nothing to do";

    fuse_file_info marked{};
    marked.flags = O_WRONLY;
    ASSERT_EQ(0, ops.open(file.ni, file.reparse, &marked));
    ASSERT_NE(0u, marked.fh);
    const struct {
        const char *what;
        ntfs_inode *ni;
        const REPARSE_POINT *reparse;
        std::vector<std::pair<Call, Fault>> faults;
        int expected;
    } cases[] = {
        {"finished", file.ni, file.reparse, {}, 0},
        {"null inode", nullptr, file.reparse, {}, -EINVAL},
        {"null reparse data", file.ni, nullptr, {}, -EINVAL},
        {"symbolic-link tag", file.ni, &symlink, {}, -EINVAL},
        {"data cannot be opened",
         file.ni,
         file.reparse,
         {{Call::attr_open, Fault::returns(0, EMFILE)}},
         -EMFILE},
        {"library failure",
         file.ni,
         file.reparse,
         {{Call::attr_pclose, Fault::returns(-1, ENOSPC)}},
         -ENOSPC},
        {"failure without errno",
         file.ni,
         file.reparse,
         {{Call::attr_pclose, Fault::returns(-1, 0)}},
         -EIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        counters() = {};
        for (const auto &[call, fault] : c.faults)
            host::arm(call, {fault});
        errno = 0;
        EXPECT_EQ(c.expected, ops.release(c.ni, c.reparse, &marked));
        EXPECT_EQ(counters().opened, counters().closed);
        host::disarm();
    }
}

// ---------------------------------------------------------------- truncate

// Growing compressed data writes its last byte: a failed write fails the
// truncate, with errno equal to the error returned, as every truncate failure.
TEST_F(CompressedFile, TruncateThatCannotWriteTheNewEndFails) {
    const struct {
        const char *what;
        Fault fault;
        int error;
    } cases[] = {
        {"nothing written", Fault::returns(0), EIO},
        {"more than asked", Fault::returns(2), EIO},
        {"library failure", Fault::returns(-1, ENOSPC), ENOSPC},
        {"failure without errno", Fault::returns(-1, 0), EIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (int stale : {0, EBADF}) {
            host::arm(Call::attr_pwrite, {c.fault});
            errno = stale;
            EXPECT_EQ(-c.error, ops.truncate(file.ni, file.reparse, 200000));
            EXPECT_EQ(c.error, errno);
        }
    }
    EXPECT_EQ(0u, counters().of(Call::attr_truncate));
    EXPECT_EQ(5000u, host::data_of(file.ni).size()) << "the size is unchanged";
}

} // namespace
