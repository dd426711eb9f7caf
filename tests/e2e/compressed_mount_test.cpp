// Compressed and sparse placeholders through the drivers: each sequence of
// system calls, from an open to its close, leaves a placeholder with the
// content, size and layout of its plain twin, which the driver serves itself.
#include "sequences.h"
#include "fixture.h"

#include <fcntl.h>
#include <unistd.h>

namespace e2e {
namespace {

using sequences::Kind;
using sequences::Sequence;
using sequences::Step;

class CompressedAndSparse : public DriverTest {
  protected:
    struct File {
        Kind kind;
        const sequences::Content *content;
        std::string placeholder, twin; // paths from the root
        std::string model;
    };

    // Each content as a placeholder and a plain twin, compressed in a
    // compressed placeholder directory and sparse in another.
    void SetUp() override {
        DriverTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::vector<Entry> entries{compressed(placeholder_dir("/compressed")),
                                   placeholder_dir("/sparse")};
        for (Kind kind : {Kind::compressed, Kind::sparse}) {
            const std::string dir = kind == Kind::compressed ? "/compressed/" : "/sparse/";
            for (const sequences::Content &c : sequences::CONTENTS) {
                File file{kind, &c, dir + "placeholder-" + c.name, dir + "twin-" + c.name,
                          sequences::initial(kind, c)};
                Entry placeholder_entry = placeholder(file.placeholder, file.model);
                Entry twin_entry = plain_file(file.twin, file.model);
                entries.push_back(kind == Kind::sparse ? sparse(placeholder_entry)
                                                       : placeholder_entry);
                entries.push_back(kind == Kind::sparse ? sparse(twin_entry) : twin_entry);
                files.push_back(std::move(file));
            }
        }
        volume_size = 128ull << 20;
        ASSERT_EQ("", make_volume(image, entries, volume_size));
        std::vector<ntfsvol::DataLayout> layouts;
        ASSERT_EQ("", data_layouts(image, paths(), &layouts));
        for (std::size_t i = 0; i < files.size(); ++i) {
            const File &f = files[i];
            const ntfsvol::DataLayout &layout = layouts[2 * i];
            SCOPED_TRACE(f.placeholder);
            // Data that fits in the inode's record is never sparse.
            EXPECT_TRUE(f.kind == Kind::compressed ? layout.compressed
                                                   : layout.sparse == (f.content->size > 4096))
                << ntfsvol::describe(layout);
            EXPECT_EQ(layout, layouts[2 * i + 1]) << "the twin is laid out differently";
        }
    }

    // Every placeholder, each followed by its twin.
    std::vector<std::string> paths() const {
        std::vector<std::string> all;
        for (const File &f : files) {
            all.push_back(f.placeholder);
            all.push_back(f.twin);
        }
        return all;
    }

    // Runs `steps` on the file at `path`, opened for reading and writing
    // and, for the appends, with O_APPEND; both descriptors are closed at
    // the end.
    void run(const std::string &path, const std::vector<Step> &steps) {
        Fd rw(at(path), O_RDWR), appending(at(path), O_WRONLY | O_APPEND);
        ASSERT_TRUE(rw && appending) << path << ": " << std::strerror(errno);
        for (const Step &step : steps) {
            switch (step.op) {
            case Step::write:
                ASSERT_EQ(static_cast<ssize_t>(step.data.size()),
                          pwrite(rw.get(), step.data.data(), step.data.size(), step.at))
                    << "pwrite at " << step.at << ": " << std::strerror(errno);
                break;
            case Step::append:
                ASSERT_EQ(static_cast<ssize_t>(step.data.size()),
                          write(appending.get(), step.data.data(), step.data.size()))
                    << "append: " << std::strerror(errno);
                break;
            case Step::truncate_path:
                ASSERT_EQ(0, truncate(at(path).c_str(), step.at))
                    << "truncate to " << step.at << ": " << std::strerror(errno);
                break;
            case Step::truncate_fd:
                ASSERT_EQ(0, ftruncate(rw.get(), step.at))
                    << "ftruncate to " << step.at << ": " << std::strerror(errno);
                break;
            }
        }
    }

    // Size and content of a placeholder and its twin as the driver shows
    // them, against the model. Freshly mounted, before the kernel caches
    // anything, both count the same blocks on the disk.
    void expect_mounted(const File &f, bool fresh) {
        blkcnt_t blocks[2];
        int i = 0;
        for (const std::string &path : {f.placeholder, f.twin}) {
            struct stat st;
            ASSERT_EQ(0, stat(at(path).c_str(), &st)) << path << ": " << std::strerror(errno);
            EXPECT_EQ(static_cast<off_t>(f.model.size()), st.st_size) << path;
            EXPECT_TRUE(read_file(at(path)) == f.model) << path << ": content differs";
            blocks[i++] = st.st_blocks;
        }
        if (fresh) {
            EXPECT_EQ(blocks[1], blocks[0]) << "blocks of the placeholder and its twin";
        }
    }

    // Through ntfscat, the same layout as the twin's, and a consistent volume.
    void expect_on_the_image() {
        std::vector<ntfsvol::DataLayout> layouts;
        ASSERT_EQ("", data_layouts(image, paths(), &layouts));
        for (std::size_t i = 0; i < files.size(); ++i) {
            const File &f = files[i];
            SCOPED_TRACE(f.placeholder);
            EXPECT_EQ(layouts[2 * i + 1], layouts[2 * i]) << "the placeholder's layout differs";
            for (const std::string &path : {f.placeholder, f.twin}) {
                std::string content;
                ASSERT_EQ("", ntfsvol::ntfscat(image, path, &content));
                EXPECT_TRUE(content == f.model) << path << " differs through ntfscat";
            }
        }
        EXPECT_EQ("", check_volume(image));
    }

    void run_everywhere(Sequence sequence) {
        ASSERT_NO_FATAL_FAILURE(mount());
        for (const File &f : files) {
            SCOPED_TRACE(f.placeholder + " as made");
            expect_mounted(f, true);
        }
        for (File &f : files) {
            SCOPED_TRACE(f.placeholder);
            const std::vector<Step> steps = sequences::steps(sequence, *f.content);
            ASSERT_NO_FATAL_FAILURE(run(f.placeholder, steps));
            ASSERT_NO_FATAL_FAILURE(run(f.twin, steps));
            for (const Step &step : steps)
                sequences::apply(step, f.model);
            expect_mounted(f, false);
        }
        ASSERT_NO_FATAL_FAILURE(unmount());
        expect_on_the_image();
        ASSERT_NO_FATAL_FAILURE(mount());
        for (const File &f : files) {
            SCOPED_TRACE(f.placeholder + " after a remount");
            expect_mounted(f, true);
        }
    }

    std::vector<File> files;
};

TEST_P(CompressedAndSparse, OverwriteInside) {
    run_everywhere(Sequence::overwrite_inside);
}

TEST_P(CompressedAndSparse, AppendAcrossACompressionBlock) {
    run_everywhere(Sequence::append_across_block);
}

TEST_P(CompressedAndSparse, WritePastTheEndThenIntoTheHole) {
    run_everywhere(Sequence::write_past_end_then_hole);
}

TEST_P(CompressedAndSparse, TruncateDownAndUpByPathAndByDescriptor) {
    run_everywhere(Sequence::truncate_down_and_up);
}

// Without compression for new data, what is compressed stays so.
TEST_P(CompressedAndSparse, TruncateDownAndUpMountedWithNocompression) {
    options = "nocompression";
    run_everywhere(Sequence::truncate_down_and_up);
}

TEST_P(CompressedAndSparse, ManySmallAppends) {
    run_everywhere(Sequence::small_appends);
}

E2E_ON_BOTH_DRIVERS(CompressedAndSparse);

} // namespace
} // namespace e2e
