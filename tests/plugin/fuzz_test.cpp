// Seeded random sequences of slot calls on a real image, checked against an
// in-memory model of the placeholder directory. Bounded by time:
//   CIRROVA_FUZZ_SECONDS (default 10), CIRROVA_FUZZ_SEED (default: random,
//   printed so that a failure can be replayed).
#include "fixture.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <strings.h>

extern "C" {
#include <ntfs-3g/unistr.h>
}

namespace {

using host::Node;

constexpr int MAX_ERRNO = 4095;
constexpr std::int64_t MAX_FILE = 1 << 20; // keeps the volume from filling up

struct Entry {
    bool directory = false;
    bool placeholder = false;
    bool offline = false;
    std::string data; // files only
    bool compressed = false;
};

class Fuzzer {
  public:
    Fuzzer(host::Volume &volume, std::uint64_t seed) : volume_(volume), random_(seed) {}

    void build() {
        // Half the rounds in a compressed directory, whose files all get
        // compressed data, those the plugin creates too.
        compressed_ = chance(50);
        if (compressed_)
            volume_.compressed_dir("/cloud", pick_cloud_tag());
        else
            volume_.dir("/cloud", pick_cloud_tag(), 0);
        for (int i = 0; i < 6; ++i) {
            std::string name = "p" + std::to_string(i);
            auto e = std::make_shared<Entry>(
                Entry{false, true, i == 5, random_bytes(static_cast<std::size_t>(pick(0, 3000))),
                      compressed_});
            volume_.file("/cloud/" + name, e->data, pick_cloud_tag(), e->offline);
            model_[name] = e;
        }
        volume_.dir("/cloud/sub", pick_cloud_tag(), 1);
        model_["sub"] = std::make_shared<Entry>(Entry{true, true, false, {}});
        dir_ = volume_.open("/cloud");
    }

    // One random call; a broken invariant is recorded as a test failure.
    void step() {
        ++steps_;
        close_children();
        switch (pick(0, 10)) {
        case 0:
            return getattr();
        case 1:
            return open();
        case 2:
        case 3:
            return read();
        case 4:
        case 5:
            return write();
        case 6:
            return truncate();
        case 7:
            return readdir();
        case 8:
            return create();
        case 9:
            return link();
        default:
            return unlink();
        }
    }

    // Every file's content through the library, against the model.
    void verify() {
        close_children();
        for (const auto &[name, e] : model_) {
            if (e->directory) continue;
            std::string data = host::data_of(child(name).ni);
            ASSERT_EQ(e->data.size(), data.size()) << name << " after " << steps_ << " steps";
            auto [at, _] = std::mismatch(data.begin(), data.end(), e->data.begin());
            ASSERT_TRUE(at == data.end())
                << name << " differs at " << (at - data.begin()) << " after " << steps_ << " steps";
        }
    }

    void finish() {
        verify();
        close_children();
        dir_.close();
    }

    unsigned long steps() const { return steps_; }
    unsigned long library_failures() const { return library_failures_; }
    // Writes and truncates the library was asked to do.
    unsigned long changes() const { return changes_; }

    // The calls that changed something, most recent last, for a failure report.
    std::string history() const {
        std::string all;
        for (const std::string &line : history_)
            all += line + "\n";
        return all;
    }

  private:
    host::Volume &volume_;
    std::mt19937_64 random_;
    // Hard links share one entry.
    std::map<std::string, std::shared_ptr<Entry>> model_;
    Node dir_;
    Node child_;
    unsigned long steps_ = 0;
    unsigned long names_ = 0;
    std::deque<std::string> history_;
    unsigned long library_failures_ = 0;
    unsigned long changes_ = 0;
    bool compressed_ = false;

    // Whether the failure `result` of the call made since `failures_before`
    // is one the library gave the plugin: the wrapped calls note every
    // failure they return. The plugin passes errno on, or EIO for a failure
    // that left errno clear or a transfer of nothing.
    static bool from_library(int result, unsigned failures_before) {
        const host::Counters &c = host::counters();
        if (c.failures == failures_before) return false;
        return result == -EIO || result == -c.failure_error;
    }

    // libntfs-3g 2022.10.3 sometimes fails to extend a file whose record
    // overflowed into an attribute list ("bad runlist", EIO). The plugin must
    // pass that on as an error, which it does; the model then takes what the
    // volume holds. Any other error is the plugin's own, and a fault.
    void library_failed(Node &n, Entry &e, int result, unsigned failures_before) {
        ASSERT_TRUE(from_library(result, failures_before))
            << "error " << result << " that the library did not give";
        ++library_failures_;
        e.data = host::data_of(n.ni);
    }

    void trace(const std::string &call, const std::string &name, std::int64_t a, std::int64_t b,
               int result) {
        history_.push_back(call + " " + name.substr(0, 40) + " " + std::to_string(a) + " " +
                           std::to_string(b) + " -> " + std::to_string(result));
        if (history_.size() > 60) history_.pop_front();
    }

    const plugin_operations &ops = host::ops();

    std::int64_t pick(std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(random_);
    }
    bool chance(int percent) { return pick(0, 99) < percent; }
    std::uint32_t pick_cloud_tag() { return ntfs::cloud_tag(static_cast<unsigned>(pick(0, 15))); }

    std::string random_bytes(std::size_t n) {
        std::string s(n, '\0');
        for (auto &c : s)
            c = static_cast<char>(pick(0, 255));
        return s;
    }

    // Offsets and sizes: small, around the end of the data, or huge.
    std::int64_t pick_offset(std::int64_t end) {
        switch (pick(0, 5)) {
        case 0:
            return 0;
        case 1:
            return end;
        case 2:
            return end + pick(1, 5000);
        case 3:
            return std::max<std::int64_t>(0, end - pick(0, 600));
        case 4:
            return pick(0, std::max<std::int64_t>(end, 1));
        default:
            return chance(50) ? std::numeric_limits<std::int64_t>::max() : -pick(1, 1 << 20);
        }
    }

    // Like the driver, every request opens its inode and closes it after:
    // two open copies of one inode (two names of it) would go stale.
    Node &child(const std::string &name) {
        child_.close(); // before the next open, which may be of the same inode
        child_ = volume_.open_in(dir_, name);
        return child_;
    }
    void close_children() { child_.close(); }

    // A reparse point as the driver might hand it: the inode's own, another
    // cloud tag, a foreign tag, or none.
    const REPARSE_POINT *pick_reparse(const Node &n, REPARSE_POINT &fake, bool &valid) {
        switch (pick(0, 9)) {
        case 0:
            valid = false;
            return nullptr;
        case 1: {
            std::uint32_t tag;
            do
                tag = static_cast<std::uint32_t>(pick(0, UINT32_MAX));
            while (ntfs::is_cloud_tag(tag));
            fake.reparse_tag = cpu_to_le32(tag);
            valid = false;
            return &fake;
        }
        case 2:
            fake.reparse_tag = cpu_to_le32(pick_cloud_tag());
            valid = true;
            return &fake;
        default:
            valid = n.reparse != nullptr;
            return n.reparse;
        }
    }

    // The entry a call acts on, opened as the driver would, and the reparse
    // data the call is given.
    struct Target {
        std::string name;
        Node *node = nullptr;
        REPARSE_POINT fake{};
        const REPARSE_POINT *reparse = nullptr;
        bool valid = false;
    };
    bool pick_target(Target &t) {
        t.name = pick_name();
        if (t.name.empty()) return false;
        t.node = &child(t.name);
        t.reparse = pick_reparse(*t.node, t.fake, t.valid);
        return true;
    }

    // A random name of the model, or of nothing.
    std::string pick_name(bool files_only = false) {
        std::vector<std::string> names;
        for (const auto &[name, e] : model_)
            if (!files_only || !e->directory) names.push_back(name);
        if (names.empty()) return {};
        return names[static_cast<std::size_t>(
            pick(0, static_cast<std::int64_t>(names.size()) - 1))];
    }

    static void expect_convention(int result, std::int64_t limit, const char *what) {
        EXPECT_TRUE((result >= 0 && result <= limit) || (result < 0 && result >= -MAX_ERRNO))
            << what << " returned " << result;
    }

    void getattr() {
        std::string name = pick_name();
        bool of_dir = name.empty() || chance(20);
        Node &n = of_dir ? dir_ : child(name);
        REPARSE_POINT fake{};
        bool valid;
        const REPARSE_POINT *reparse = pick_reparse(n, fake, valid);
        struct stat st {};
        ntfs_inode *ni = chance(3) ? nullptr : n.ni;
        valid = valid && ni;
        int r = ops.getattr(ni, reparse, &st);
        if (r == 0) {
            EXPECT_TRUE(valid);
            const bool directory = of_dir || model_[name]->directory;
            EXPECT_EQ(directory ? S_IFDIR | 0555 : S_IFREG | 0555, st.st_mode);
            if (!directory) {
                EXPECT_EQ(static_cast<off_t>(model_[name]->data.size()), st.st_size);
            }
        } else {
            EXPECT_EQ(-EOPNOTSUPP, r);
        }
    }

    void open() {
        Target t;
        if (!pick_target(t)) return;
        auto &[name, node, fake, reparse, valid] = t;
        Node &n = *node;
        fuse_file_info fi{};
        fi.flags = static_cast<int>(pick(0, 3)) | (chance(30) ? O_TRUNC | O_APPEND : 0);
        const Entry &e = *model_[name];
        int r = ops.open(n.ni, reparse, &fi);
        if (!valid || e.directory)
            EXPECT_EQ(-EOPNOTSUPP, r);
        else
            EXPECT_EQ(e.offline ? -EREMOTE : 0, r);
        // Compressed data opened for writing is finished at release, which
        // the driver calls only for a marked open.
        const bool finish = r == 0 && e.compressed && (fi.flags & O_ACCMODE) != O_RDONLY;
        EXPECT_EQ(finish, fi.fh != 0);
        if (fi.fh) {
            EXPECT_EQ(0, ops.release(n.ni, reparse, &fi));
        }
    }

    void read() {
        Target t;
        if (!pick_target(t)) return;
        auto &[name, node, fake, reparse, valid] = t;
        Node &n = *node;
        const Entry &e = *model_[name];
        const auto end = static_cast<std::int64_t>(e.data.size());
        const std::int64_t offset = pick_offset(end);
        // A huge size is fine: the handler clips it to the data, and only as
        // much of the buffer as that is written. Guard bytes follow.
        std::size_t size = chance(10) ? SIZE_MAX : static_cast<std::size_t>(pick(0, 70000));
        const std::size_t room =
            offset >= 0 && offset < end ? static_cast<std::size_t>(end - offset) : 0;
        std::string buf(std::min(size, room) + 64, '\xEE');
        char *into = chance(3) ? nullptr : buf.data();
        valid = valid && into;
        const unsigned failures_before = host::counters().failures;
        int r = ops.read(n.ni, reparse, into, size, offset, nullptr);
        trace("read", std::to_string(n.ni->mft_no) + ":" + name, offset,
              static_cast<std::int64_t>(size), r);
        expect_convention(r, static_cast<std::int64_t>(std::min<std::size_t>(size, INT32_MAX)),
                          "read");
        if (!valid) {
            EXPECT_EQ(-EINVAL, r);
            return;
        }
        if (e.directory) {
            EXPECT_EQ(-ENOENT, r) << "a directory has no data";
            EXPECT_TRUE(from_library(r, failures_before));
            return;
        }
        if (r == -EINVAL) {
            EXPECT_TRUE(offset < 0) << "refused a read at " << offset;
            EXPECT_TRUE(from_library(r, failures_before)) << "the library takes no such offset";
            return;
        }
        ASSERT_GE(r, 0) << "read of " << size << " at " << offset;
        const std::size_t expected =
            offset >= end ? 0 : std::min(size, static_cast<std::size_t>(end - offset));
        ASSERT_EQ(expected, static_cast<std::size_t>(r));
        EXPECT_EQ(0, std::memcmp(buf.data(), e.data.data() + std::min(offset, end), expected));
        EXPECT_EQ('\xEE', buf[expected]) << "read wrote past what it returned";
    }

    void write() {
        Target t;
        if (!pick_target(t)) return;
        auto &[name, node, fake, reparse, valid] = t;
        Node &n = *node;
        Entry &e = *model_[name];
        const auto end = static_cast<std::int64_t>(e.data.size());
        const std::int64_t offset = pick_offset(end);
        const std::string data = random_bytes(static_cast<std::size_t>(pick(0, 20000)));
        const char *from = chance(3) ? nullptr : data.data();
        valid = valid && from;
        const unsigned failures_before = host::counters().failures;
        int r = ops.write(n.ni, reparse, from, data.size(), offset, nullptr);
        trace("write", std::to_string(n.ni->mft_no) + ":" + name, offset,
              static_cast<std::int64_t>(data.size()), r);
        expect_convention(r, static_cast<std::int64_t>(data.size()), "write");
        if (!valid || e.directory) {
            EXPECT_EQ(-EINVAL, r);
            return;
        }
        if (data.empty()) {
            EXPECT_EQ(0, r);
            return;
        }
        // Offsets are near the data, or negative, or the largest there is.
        if (offset < 0) {
            EXPECT_EQ(-EINVAL, r);
            EXPECT_TRUE(from_library(r, failures_before)) << "the library takes no such offset";
            return;
        }
        if (data.size() > static_cast<std::uint64_t>(INT64_MAX - offset)) {
            EXPECT_EQ(-EFBIG, r) << "a write whose end passes the largest offset";
            return;
        }
        ++changes_;
        if (r < 0) return library_failed(n, e, r, failures_before);
        ASSERT_EQ(static_cast<int>(data.size()), r);
        const auto at = static_cast<std::size_t>(offset);
        if (e.data.size() < at + data.size()) e.data.resize(at + data.size(), '\0');
        e.data.replace(at, data.size(), data);
    }

    void truncate() {
        Target t;
        if (!pick_target(t)) return;
        auto &[name, node, fake, reparse, valid] = t;
        Node &n = *node;
        Entry &e = *model_[name];
        const std::int64_t size = chance(5) ? -pick(1, 100) : pick(0, MAX_FILE);
        errno = 0;
        const unsigned failures_before = host::counters().failures;
        int r = ops.truncate(n.ni, reparse, size);
        trace("truncate", std::to_string(n.ni->mft_no) + ":" + name, size, 0, r);
        if (r < 0) {
            EXPECT_EQ(-r, errno) << "truncate must leave its error in errno";
        }
        if (!valid || e.directory) {
            EXPECT_EQ(-EINVAL, r);
            return;
        }
        if (e.offline) {
            EXPECT_EQ(-EREMOTE, r);
            return;
        }
        if (size < 0) {
            EXPECT_EQ(-EINVAL, r);
            EXPECT_TRUE(from_library(r, failures_before)) << "the library takes no such size";
            return;
        }
        ++changes_;
        if (r < 0) return library_failed(n, e, r, failures_before);
        e.data.resize(static_cast<std::size_t>(size), '\0');
    }

    static int count(void *ctx, const ntfschar *, const int, const int name_type, const s64,
                     const MFT_REF, const unsigned) {
        if (name_type != FILE_NAME_DOS) ++*static_cast<std::size_t *>(ctx);
        return 0;
    }

    void readdir() {
        // libntfs-3g loses an open placeholder inode that a listing meets.
        close_children();
        REPARSE_POINT fake{};
        bool valid;
        const REPARSE_POINT *reparse = pick_reparse(dir_, fake, valid);
        std::size_t entries = 0;
        s64 pos = 0;
        s64 *position = chance(3) ? nullptr : &pos;
        int r = ops.readdir(dir_.ni, reparse, position, &entries, count, nullptr);
        if (!valid || !position) {
            EXPECT_EQ(-EOPNOTSUPP, r);
            return;
        }
        ASSERT_EQ(0, r);
        EXPECT_EQ(model_.size() + 2, entries) << "with . and ..";
    }

    std::vector<ntfschar> random_name(int units) {
        std::string base = "c" + std::to_string(names_++) + "-";
        std::vector<ntfschar> name(static_cast<std::size_t>(std::max(units, 1)), cpu_to_le16('x'));
        for (std::size_t i = 0; i < base.size() && i < name.size(); ++i)
            name[i] = cpu_to_le16(static_cast<u16>(base[i]));
        return name;
    }

    // Whether the model holds `name` already: Win32 names compare without case.
    bool taken(const std::string &name) const {
        for (const auto &[other, e] : model_)
            if (strcasecmp(other.c_str(), name.c_str()) == 0) return true;
        return false;
    }

    static std::string narrow(const std::vector<ntfschar> &name, int units) {
        std::string s;
        for (int i = 0; i < units; ++i)
            s += static_cast<char>(le16_to_cpu(name[i]));
        return s;
    }

    void create() {
        const int units = static_cast<int>(chance(20) ? pick(0, 300) : pick(1, 40));
        std::vector<ntfschar> name = random_name(units);
        const mode_t types[] = {S_IFREG, S_IFDIR, S_IFLNK, S_IFIFO, S_IFREG | 0644, S_IFCHR};
        const mode_t type = types[pick(0, 5)];
        REPARSE_POINT fake{};
        bool valid;
        const REPARSE_POINT *reparse = pick_reparse(dir_, fake, valid);
        errno = 0;
        ntfs_inode *ni = ops.create(dir_.ni, reparse, 0, name.data(), units, type);
        trace("create", narrow(name, units), type, units, ni ? 0 : -errno);
        if (!ni) {
            EXPECT_NE(0, errno);
            if (!valid || (type != S_IFREG && type != S_IFDIR))
                EXPECT_EQ(EOPNOTSUPP, errno);
            else if (units < 1 || units > 255)
                EXPECT_EQ(ENAMETOOLONG, errno);
            else if (taken(narrow(name, units)))
                EXPECT_EQ(EEXIST, errno);
            else
                ADD_FAILURE() << "create failed: " << std::strerror(errno);
            return;
        }
        EXPECT_TRUE(valid && (type == S_IFREG || type == S_IFDIR) && units >= 1 && units <= 255);
        EXPECT_FALSE(taken(narrow(name, units))) << "created a name twice";
        ntfs_inode_close_in_dir(ni, dir_.ni);
        model_[narrow(name, units)] =
            std::make_shared<Entry>(Entry{type == S_IFDIR, false, false, {}, compressed_});
    }

    void link() {
        // libntfs-3g 2022.10.3 corrupts compressed data whose inode has its
        // attributes in a list, as many names make it: a compressed round
        // adds none.
        if (compressed_) return;
        std::string target = pick_name(true);
        if (target.empty()) return;
        const int units = static_cast<int>(chance(20) ? pick(0, 300) : pick(1, 40));
        std::vector<ntfschar> name = random_name(units);
        REPARSE_POINT fake{};
        bool valid;
        const REPARSE_POINT *reparse = pick_reparse(dir_, fake, valid);
        Node &n = child(target);
        int r = ops.link(dir_.ni, reparse, n.ni, name.data(), units);
        trace("link " + target, narrow(name, std::clamp(units, 0, 300)), 0, units, r);
        expect_convention(r, 0, "link");
        if (!valid) {
            EXPECT_EQ(-EOPNOTSUPP, r);
            return;
        }
        if (units < 1 || units > 255) {
            EXPECT_EQ(-ENAMETOOLONG, r);
            return;
        }
        if (taken(narrow(name, units))) {
            EXPECT_EQ(-EEXIST, r);
            return;
        }
        ASSERT_EQ(0, r);
        model_[narrow(name, units)] = model_[target];
    }

    // Removes `name` through the plugin; the library closes both inodes.
    void unlink() {
        std::string name = pick_name();
        if (name.empty()) return;
        close_children();
        std::vector<ntfschar> units = ntfsvol::utf16(name);
        Node n = volume_.open_in(dir_, name);
        REPARSE_POINT fake{};
        bool valid;
        const REPARSE_POINT *reparse = pick_reparse(dir_, fake, valid);
        int r = ops.unlink(dir_.ni, reparse, nullptr, n.ni, units.data(),
                           static_cast<int>(units.size()));
        trace("unlink", name, 0, 0, r);
        expect_convention(r, 0, "unlink");
        if (!valid) {
            EXPECT_EQ(-EOPNOTSUPP, r);
            return;
        }
        n.release();
        dir_.release();
        dir_ = volume_.open("/cloud");
        if (name == "sub") {
            EXPECT_EQ(-ENOTEMPTY, r) << "sub holds a file";
            return;
        }
        EXPECT_EQ(0, r) << "unlink " << name;
        model_.erase(name);
    }
};

std::uint64_t seed_from_environment() {
    if (const char *s = std::getenv("CIRROVA_FUZZ_SEED")) return std::strtoull(s, nullptr, 0);
    return std::random_device{}();
}

double seconds_from_environment() {
    const char *s = std::getenv("CIRROVA_FUZZ_SECONDS");
    return s ? std::strtod(s, nullptr) : 10.0;
}

using Fuzz = host::PluginTest;

TEST_F(Fuzz, RandomSlotSequencesKeepTheModelAndTheVolume) {
    const std::uint64_t seed = seed_from_environment();
    const double seconds = seconds_from_environment();
    std::printf("fuzz: seed %llu for %.0f s (CIRROVA_FUZZ_SEED=%llu replays it)\n",
                static_cast<unsigned long long>(seed), seconds,
                static_cast<unsigned long long>(seed));
    log.clear();
    const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    unsigned long rounds = 0, steps = 0, changes = 0, library_failures = 0;
    while (std::chrono::steady_clock::now() < stop && !HasFailure()) {
        // A fresh volume every round, so that long runs do not fill it.
        host::Image image;
        host::Volume volume(image.path());
        Fuzzer fuzzer(volume, seed + rounds);
        fuzzer.build();
        for (int i = 0; i < 2000 && !HasFailure(); ++i) {
            fuzzer.step();
            if (i % 250 == 249) fuzzer.verify();
        }
        if (HasFailure()) {
            std::printf("fuzz: round %lu failed (CIRROVA_FUZZ_SEED=%llu replays it) after:\n%s",
                        rounds, static_cast<unsigned long long>(seed), fuzzer.history().c_str());
            for (const host::Message &m : log.plugin())
                std::printf("log: %s", m.text.c_str());
            break;
        }
        log.clear();
        fuzzer.finish();
        steps += fuzzer.steps();
        changes += fuzzer.changes();
        library_failures += fuzzer.library_failures();
        ASSERT_EQ(host::counters().opened, host::counters().closed) << "round " << rounds;
        ASSERT_EQ(host::counters().searches_begun, host::counters().searches_ended)
            << "round " << rounds;
        ASSERT_TRUE(volume.unmount());
        ASSERT_EQ("", ntfsvol::check_volume(image.path())) << "round " << rounds;
        ++rounds;
    }
    std::printf("fuzz: %lu calls in %lu rounds (%lu failures of the library passed on, in %lu "
                "writes and truncates), seed %llu\n",
                steps, rounds, library_failures, changes, static_cast<unsigned long long>(seed));
    // The library's own failures are rare (one in thousands of changes); a
    // plugin failing where the library did not is caught call by call.
    EXPECT_LE(library_failures, changes / 100 + 10)
        << "CIRROVA_FUZZ_SEED=" << seed << " replays it";
}

} // namespace
