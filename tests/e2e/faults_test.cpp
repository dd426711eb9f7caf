// Faults met through the drivers: a full volume, the driver killed in the
// middle of a stream of changes, and several processes working at once.
// Each test prints its figures ("figure: ...") and records them as test
// properties.
#include "fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

class Faults : public DriverTest {
  protected:
    void figure(const std::string &name, long long value) {
        RecordProperty(name, std::to_string(value));
        std::printf("figure: %s %s = %lld\n", GetParam().label, name.c_str(), value);
    }
};

constexpr std::size_t KiB = 1u << 10, MiB = 1u << 20;

// Guards against a hang only.
constexpr auto GUARD = std::chrono::seconds(60);

// A repeatable sequence of choices (splitmix64).
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n).
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // Uniform in [low, high].
    std::size_t between(std::size_t low, std::size_t high) { return low + below(high - low + 1); }

  private:
    std::uint64_t state_;
};

// Writes all of `data` at the descriptor's offset; 0 or errno.
int write_all(int fd, const std::string &data) {
    for (std::size_t done = 0; done < data.size();) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// The reparse data that makes a file a placeholder, as the driver's
// system.ntfs_reparse_data takes it: tag, data length, reserved, no data.
std::string cloud_reparse_data() {
    std::string data(8, '\0');
    for (int i = 0; i < 4; ++i)
        data[i] = static_cast<char>(ntfs::CLOUD_TAG >> (8 * i));
    return data;
}

// The files of a directory as a model holds them: names, each naming one of
// the files; names of one file are its hard links, all in that directory.
struct Model {
    struct File {
        std::string content;
        bool placeholder = false;
    };
    std::vector<File> files;
    std::map<std::string, std::size_t> names;

    std::size_t links(std::size_t file) const {
        std::size_t count = 0;
        for (const auto &[name, index] : names)
            count += index == file;
        return count;
    }
    // What snapshot() of the directory should show.
    Tree tree() const {
        Tree expected;
        for (const auto &[name, index] : names)
            expected[name] = {files[index].placeholder ? PLACEHOLDER_FILE : PLAIN_FILE,
                              static_cast<nlink_t>(links(index)), DT_REG, files[index].content};
        return expected;
    }
    // A name chosen at random, or "" when there are none.
    std::string any_name(Rng &rng) const {
        if (names.empty()) return {};
        auto it = names.begin();
        std::advance(it, static_cast<long>(rng.below(names.size())));
        return it->first;
    }
};

// ---------------------------------------------------------------- full volume

// Extends each file in turn with writes of one size until the volume
// refuses each of them, then with smaller writes, down to single bytes: at
// the end not one more byte fits. Every write counted as done is in the
// model; a refusal must be ENOSPC and leave the size as the model says.
struct Growing {
    std::string path;
    std::string stream; // what the file holds: its first `size` bytes
    std::size_t size;
    int short_writes = 0, refusals = 0;
};

void fill(std::vector<Growing> &files) {
    std::vector<Fd> fds;
    for (Growing &file : files) {
        fds.emplace_back(file.path, O_WRONLY | O_APPEND);
        ASSERT_TRUE(fds.back()) << file.path << ": " << std::strerror(errno);
    }
    for (std::size_t chunk : {MiB, 64 * KiB, 4 * KiB, std::size_t{512}, std::size_t{1}}) {
        std::vector<bool> refused(files.size(), false);
        // Bounded: every round but the last adds at least a byte to a file,
        // and the volume holds fewer bytes than the bound.
        for (std::size_t round = 0; round < 100000; ++round) {
            if (std::find(refused.begin(), refused.end(), false) == refused.end()) break;
            for (std::size_t i = 0; i < files.size(); ++i) {
                if (refused[i]) continue;
                Growing &file = files[i];
                ASSERT_LE(file.size + chunk, file.stream.size())
                    << file.path << " holds more than the volume";
                ssize_t n = write(fds[i].get(), file.stream.data() + file.size, chunk);
                if (n < 0) {
                    ASSERT_EQ(ENOSPC, errno)
                        << file.path << " at " << file.size << ": " << std::strerror(errno);
                    refused[i] = true;
                    ++file.refusals;
                    struct stat st;
                    ASSERT_EQ(0, fstat(fds[i].get(), &st));
                    ASSERT_EQ(static_cast<off_t>(file.size), st.st_size)
                        << file.path << ": a refused write of " << chunk << " changed the size";
                    continue;
                }
                ASSERT_GT(n, 0) << file.path << ": nothing written, no error";
                ASSERT_LE(static_cast<std::size_t>(n), chunk) << file.path;
                if (static_cast<std::size_t>(n) < chunk) ++file.short_writes;
                file.size += static_cast<std::size_t>(n);
            }
        }
        ASSERT_EQ(refused, std::vector<bool>(files.size(), true)) << "writes of " << chunk;
    }
}

TEST_P(Faults, FullVolumeRefusesWithENOSPCAndKeepsEveryByteWritten) {
    volume_size = 24 * MiB;
    // The plugin logs each write the library refuses.
    expected_errors = {"cirrova_write error"};
    std::vector<Growing> growing{{at("big"), pattern(volume_size, 1), 5000},
                                 {at("cloud/big"), pattern(volume_size, 2), 7000}};
    // Truncating up on the full volume: an extension the library can leave
    // as a hole succeeds and reads as zeros; data still resident in the MFT
    // record needs a cluster to move out to, and there is none.
    const struct Extension {
        const char *name;
        std::string before;
        bool through_fd;
        int error;
    } extensions[] = {
        {"cloud/grow-empty", "", false, 0},
        {"cloud/grow-large", pattern(64 * KiB, 3), true, 0},
        {"cloud/grow-small", pattern(100, 4), false, ENOSPC},
        {"grow-small", pattern(100, 5), true, ENOSPC},
    };
    std::vector<Entry> entries{
        placeholder("/big", growing[0].stream.substr(0, growing[0].size)),
        placeholder_dir("/cloud"),
        placeholder("/cloud/big", growing[1].stream.substr(0, growing[1].size))};
    for (const Extension &e : extensions)
        entries.push_back(placeholder(std::string("/") + e.name, e.before));
    ASSERT_NO_FATAL_FAILURE(mount(entries));

    ASSERT_NO_FATAL_FAILURE(fill(growing));
    std::size_t written = 0;
    for (const Growing &file : growing) {
        SCOPED_TRACE(file.path);
        EXPECT_TRUE(read_file(file.path) == file.stream.substr(0, file.size));
        written += file.size;
    }
    struct statvfs fs;
    ASSERT_EQ(0, statvfs(mountpoint.c_str(), &fs));
    figure("volume_bytes", static_cast<long long>(volume_size));
    figure("bytes_stored_when_full", static_cast<long long>(written));
    figure("free_bytes_reported_when_full", static_cast<long long>(fs.f_bfree * fs.f_bsize));
    figure("short_writes", growing[0].short_writes + growing[1].short_writes);
    figure("enospc_refusals", growing[0].refusals + growing[1].refusals);

    // Overwriting allocated data needs no space.
    for (Growing &file : growing) {
        const std::string over = pattern(64 * KiB, 6);
        Fd fd(file.path, O_WRONLY);
        ASSERT_TRUE(fd);
        ASSERT_EQ(static_cast<ssize_t>(over.size()),
                  pwrite(fd.get(), over.data(), over.size(), 100000))
            << file.path << ": " << std::strerror(errno);
        file.stream.replace(100000, over.size(), over);
    }

    for (const Extension &e : extensions) {
        SCOPED_TRACE(e.name);
        const std::string path = at(e.name);
        const off_t longer = static_cast<off_t>(e.before.size() + MiB);
        if (e.through_fd) {
            Fd fd(path, O_WRONLY);
            ASSERT_TRUE(fd);
            EXPECT_EQ(e.error, error_of(ftruncate(fd.get(), longer)));
        } else {
            EXPECT_EQ(e.error, error_of(truncate(path.c_str(), longer)));
        }
        const std::string after = e.error ? e.before : e.before + std::string(MiB, '\0');
        EXPECT_TRUE(read_file(path) == after);
        // A byte inside the hole needs a cluster of its own.
        Fd fd(path, O_WRONLY);
        ASSERT_TRUE(fd);
        EXPECT_EQ(-1, pwrite(fd.get(), "x", 1, static_cast<off_t>(e.before.size() + 8192)));
        EXPECT_EQ(ENOSPC, errno);
        EXPECT_TRUE(read_file(path) == after);
    }

    // New names in the full placeholder directory (files, directories and
    // links) until three are refused; a refused name is absent. The first
    // refusal is ENOSPC. A later one may be EEXIST: libntfs-3g, failing to
    // add an attribute list to the directory's inode for its growing index,
    // leaves the inode marked as having one, and refuses with EEXIST every
    // name that needs the index to grow until the volume is mounted again.
    std::set<std::string> names{"big", "grow-empty", "grow-large", "grow-small"};
    int refused = 0, eexist = 0;
    for (int i = 0; i < 2000 && refused < 3; ++i) {
        const std::string name = "n-" + std::to_string(i), path = at("cloud/" + name);
        int error = 0;
        switch ((i + refused) % 3) {
        case 0:
            error = open_error(path, O_WRONLY | O_CREAT | O_EXCL);
            break;
        case 1:
            error = error_of(mkdir(path.c_str(), 0755));
            break;
        default:
            error = error_of(link(at("cloud/big").c_str(), path.c_str()));
        }
        if (!error) {
            names.insert(name);
            continue;
        }
        if (refused++ == 0)
            EXPECT_EQ(ENOSPC, error) << name << ": " << std::strerror(error);
        else if (error == EEXIST)
            ++eexist;
        else
            EXPECT_EQ(ENOSPC, error) << name << ": " << std::strerror(error);
        EXPECT_EQ(ENOENT, error_of(access(path.c_str(), F_OK))) << name;
    }
    ASSERT_EQ(3, refused);
    figure("names_added_when_full", static_cast<long long>(names.size() - 4));
    figure("later_refusals_with_eexist", eexist);
    auto listed = [&] {
        std::set<std::string> out;
        for (const auto &[name, type] : list(at("cloud")).types)
            out.insert(name);
        return out;
    };
    EXPECT_EQ(names, listed());

    // The plugin logged each write the library refused, with its reason: a
    // refused write(2), or the part of one the kernel then reports short,
    // as the plugin itself never returns a short count.
    int write_refusals = static_cast<int>(std::size(extensions));
    for (const Growing &file : growing)
        write_refusals += file.refusals + file.short_writes;
    EXPECT_EQ(static_cast<std::size_t>(write_refusals), occurrences(log(), "cirrova_write error"));
    EXPECT_LE(static_cast<std::size_t>(write_refusals),
              occurrences(log(), "No space left on device"));

    // Freeing space lets the placeholders grow again.
    ASSERT_EQ(0, truncate(growing[0].path.c_str(), MiB)) << std::strerror(errno);
    growing[0].size = MiB;
    {
        Fd fd(growing[1].path, O_WRONLY | O_APPEND);
        ASSERT_TRUE(fd);
        Growing &file = growing[1];
        ASSERT_EQ(0, write_all(fd.get(), file.stream.substr(file.size, 256 * KiB)));
        file.size += 256 * KiB;
    }

    // The directory's inode is still the one libntfs-3g marked: whether it
    // takes a name now is recorded, not asserted.
    const std::string freed = at("cloud/freed-link");
    const int freed_error = error_of(link(at("cloud/big").c_str(), freed.c_str()));
    figure("errno_of_a_link_after_freeing", freed_error);
    if (!freed_error) names.insert("freed-link");
    EXPECT_EQ(names, listed());

    ASSERT_NO_FATAL_FAILURE(remount());
    for (const Growing &file : growing) {
        SCOPED_TRACE(file.path);
        EXPECT_TRUE(read_file(file.path) == file.stream.substr(0, file.size));
    }
    for (const Extension &e : extensions)
        EXPECT_TRUE(read_file(at(e.name)) ==
                    (e.error ? e.before : e.before + std::string(MiB, '\0')))
            << e.name;
    EXPECT_EQ(names, listed());
    // With space again, and the directory read afresh, it takes new names.
    write_file(at("cloud/after"), "after");
    ASSERT_EQ(0, link(at("cloud/big").c_str(), at("cloud/after-link").c_str()))
        << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(remount());
    names.insert({"after", "after-link"});
    EXPECT_EQ(names, listed());
    EXPECT_EQ("after", read_file(at("cloud/after")));
    EXPECT_TRUE(read_file(at("cloud/after-link")) == growing[1].stream.substr(0, growing[1].size));
}

// ------------------------------------------------------- the driver killed

// One change of the writer's stream in its placeholder directory. Each is
// made durable before it counts as done: the file's data with fsync, its
// directory entry with an fsync of the directory.
enum class Step { APPEND, CREATE, LINK, RENAME, REPLACE, UNLINK };

const char *step_name(Step step) {
    static const char *const NAMES[] = {"append", "create", "link", "rename", "replace", "unlink"};
    return NAMES[static_cast<int>(step)];
}

struct Change {
    Step step = Step::APPEND;
    std::string name;   // the name changed, or appended to
    std::string target; // the new name of a link or rename
    std::string data;   // appended, or the content created
    off_t end = 0;      // where an append starts: the file's size
};

// The stream follows from its seed and from the model it builds, so the
// writer and the test derive the same one.
Change next_change(const Model &model, Rng &rng, std::size_t index) {
    const std::string id = std::to_string(index);
    const std::size_t roll = rng.below(100);
    const std::string name = model.any_name(rng);
    const unsigned seed = static_cast<unsigned>(rng.next());
    if (roll < 20 || model.names.size() < 3)
        return {Step::CREATE, "c" + id, {}, pattern(rng.below(6000), seed)};
    if (roll < 55) {
        const off_t end = static_cast<off_t>(model.files[model.names.at(name)].content.size());
        return {Step::APPEND, name, {}, pattern(rng.between(1, 12000), seed), end};
    }
    if (model.names.size() > 40 || roll >= 90) return {Step::UNLINK, name, {}, {}};
    if (roll < 68) return {Step::LINK, name, "h" + id, {}};
    if (roll < 78) return {Step::RENAME, name, "m" + id, {}};
    // Over a name of another file, if there is one.
    std::vector<std::string> others;
    for (const auto &[other, file] : model.names)
        if (file != model.names.at(name)) others.push_back(other);
    if (others.empty()) return {Step::RENAME, name, "m" + id, {}};
    return {Step::REPLACE, name, others[rng.below(others.size())], {}};
}

void apply(Model &model, const Change &change) {
    switch (change.step) {
    case Step::APPEND:
        model.files[model.names.at(change.name)].content += change.data;
        break;
    case Step::CREATE:
        model.files.push_back({change.data, false});
        model.names[change.name] = model.files.size() - 1;
        break;
    case Step::LINK:
        model.names[change.target] = model.names.at(change.name);
        break;
    case Step::RENAME:
    case Step::REPLACE: {
        const std::size_t file = model.names.at(change.name);
        model.names.erase(change.name);
        model.names[change.target] = file;
        break;
    }
    case Step::UNLINK:
        model.names.erase(change.name);
        break;
    }
}

// Writes all of `data` at `offset`; 0 or errno.
int pwrite_all(int fd, const std::string &data, off_t offset) {
    for (std::size_t done = 0; done < data.size();) {
        ssize_t n =
            pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Makes the change in `dir`, whose descriptor is `dir_fd`. 0 or errno.
//
// Appends write at the end the model knows rather than with O_APPEND: the
// kernel takes an O_APPEND offset from the size it has cached for the name
// opened, and ntfs-3g, serving paths, gives each hard link a kernel inode
// of its own, so an append through one name lands over what was appended
// through another.
int perform(const std::string &dir, int dir_fd, const Change &change) {
    const std::string path = dir + "/" + change.name, target = dir + "/" + change.target;
    auto result = [](long r) { return r < 0 ? errno : 0; };
    switch (change.step) {
    case Step::APPEND:
    case Step::CREATE: {
        const bool append = change.step == Step::APPEND;
        const int fd = open(path.c_str(), append ? O_WRONLY : O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return errno;
        int error = pwrite_all(fd, change.data, change.end);
        if (!error) error = result(fsync(fd));
        if (close(fd) != 0 && !error) error = errno;
        if (error || append) return error;
        break;
    }
    case Step::LINK:
        if (link(path.c_str(), target.c_str()) != 0) return errno;
        break;
    case Step::RENAME:
    case Step::REPLACE:
        if (rename(path.c_str(), target.c_str()) != 0) return errno;
        break;
    case Step::UNLINK:
        if (unlink(path.c_str()) != 0) return errno;
        break;
    }
    return result(fsync(dir_fd));
}

// Runs the stream in `dir` from `model` in a child process, reporting on
// `report` "done <n>" after each change has returned and "failed <n>
// <errno>" when one fails, which ends the stream.
pid_t start_writer(const std::string &dir, Model model, std::uint64_t seed, int report) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir_fd < 0) {
        dprintf(report, "failed 0 %d\n", errno);
        _exit(0);
    }
    Rng rng(seed);
    // Bounded: the test kills the driver long before.
    for (std::size_t i = 0; i < 100000; ++i) {
        const Change change = next_change(model, rng, i);
        if (int error = perform(dir, dir_fd, change)) {
            dprintf(report, "failed %zu %d\n", i, error);
            _exit(0);
        }
        apply(model, change);
        dprintf(report, "done %zu\n", i);
    }
    _exit(0);
}

// Checks what the writer left in `dir` after the kill against the model of
// the changes that had returned (`done`) and of those plus the one in flight
// (`all`). Returns the differences, one a line.
//
// What returned is there exactly: every name, its content, its links, its
// mode. The change in flight may have happened in part. A name it adds or
// removes may be there or not (a rename over a name unlinks that name
// before linking it again, through a temporary name the driver may leave).
// A name of a file it touches holds the content it had before or after the
// change, or, for an append, the content before and part of the data; the
// link counts of those files are not checked. A file it renames keeps at
// least one name. Neither the drivers nor libntfs-3g journal, and ntfsfix
// does not mend a record the kill left half-written: a file the change
// creates may have its name but fail to open with EIO, and a file it appends
// to may fail with EIO past the content it had, which must still read back.
std::string check_recovered(const std::string &dir, const Model &done, const Model &all,
                            const Change &in_flight) {
    const Tree actual = snapshot(dir, true);
    const Tree expected = done.tree();
    // Files of the change in flight; `all` numbers them as `done` does.
    std::set<std::size_t> touched;
    for (const std::string &name : {in_flight.name, in_flight.target}) {
        if (done.names.count(name)) touched.insert(done.names.at(name));
        if (all.names.count(name)) touched.insert(all.names.at(name));
    }
    const bool replacing = in_flight.step == Step::REPLACE;
    auto temporary = [&](const std::string &name) {
        return replacing && name.rfind(in_flight.target + ".ntfs-3g-", 0) == 0;
    };
    auto file = [&](const Model &model, const std::string &name) -> const Model::File * {
        if (temporary(name)) return &done.files[done.names.at(in_flight.name)];
        auto it = model.names.find(name);
        return it == model.names.end() ? nullptr : &model.files[it->second];
    };
    auto mode = [](const Model::File *f) { return f->placeholder ? PLACEHOLDER_FILE : PLAIN_FILE; };

    std::ostringstream problems;
    for (const auto &[name, node] : actual) {
        const Model::File *was = file(done, name), *now = file(all, name);
        const bool is_touched = temporary(name) ||
                                (done.names.count(name) && touched.count(done.names.at(name))) ||
                                (all.names.count(name) && touched.count(all.names.at(name)));
        if (!is_touched) {
            auto it = expected.find(name);
            if (it == expected.end())
                problems << "unexpected: " << name << "\n";
            else if (!(it->second == node))
                problems << diff({*it}, {{name, node}});
            continue;
        }
        const bool readable = node.error == 0;
        const bool content_ok =
            (readable && was && node.content == was->content) ||
            (readable && now && node.content == now->content) ||
            (in_flight.step == Step::APPEND && was && now &&
             (readable ? node.content.size() <= now->content.size() : node.error == EIO) &&
             node.content.compare(0, was->content.size(), was->content) == 0) ||
            (in_flight.step == Step::CREATE && !was && now &&
             (node.error == EIO || (readable && node.content.size() <= now->content.size())));
        const bool mode_ok = (was && node.mode == mode(was)) || (now && node.mode == mode(now));
        if (!content_ok || !mode_ok)
            problems << "changed: " << name << " (in flight: " << step_name(in_flight.step)
                     << "): mode 0" << std::oct << node.mode << std::dec << ", "
                     << node.content.size() << " bytes, expected "
                     << (was ? std::to_string(was->content.size()) : "none") << " or "
                     << (now ? std::to_string(now->content.size()) : "none") << "\n";
    }
    for (const auto &[name, index] : done.names)
        if (all.names.count(name) && !actual.count(name) &&
            !(replacing && name == in_flight.target))
            problems << "missing: " << name << " (in flight: " << step_name(in_flight.step)
                     << ")\n";
    if (in_flight.step == Step::RENAME || replacing) {
        bool named = actual.count(in_flight.name) || actual.count(in_flight.target);
        for (const auto &[name, node] : actual)
            named = named || temporary(name);
        if (!named)
            problems << "the file renamed in flight lost every name: " << in_flight.name << "\n";
    }
    return problems.str();
}

struct Round {
    std::string label;
    std::string dir; // relative to the mount point
    std::uint64_t seed;
    std::size_t kill_after; // changes reported done before the kill
};

TEST_P(Faults, KilledDriverLosesNothingThatReturned) {
    const std::string keep = pattern(30000, 40);
    // Three rounds on one image, each writer in a placeholder directory of
    // its own, each round ended by killing the driver.
    const Round rounds[] = {
        {"r0", "cloud/r0", 41, 40}, {"r1", "cloud/r1", 42, 150}, {"r2", "cloud/r2", 43, 400}};
    std::vector<Entry> entries{placeholder_dir("/cloud"), placeholder("/cloud/keep", keep)};
    Model initial;
    const std::size_t sizes[] = {0, 700, 5000, 70000};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        initial.files.push_back({pattern(sizes[i], 50 + i), true});
        initial.names["p" + std::to_string(i)] = i;
    }
    for (const Round &round : rounds) {
        entries.push_back(placeholder_dir("/" + round.dir));
        for (const auto &[name, file] : initial.names)
            entries.push_back(
                placeholder("/" + round.dir + "/" + name, initial.files[file].content));
    }
    ASSERT_NO_FATAL_FAILURE(mount(entries));

    std::map<std::string, Tree> settled; // the rounds done, as they were recovered
    for (const Round &round : rounds) {
        SCOPED_TRACE(round.dir);
        int fds[2];
        ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
        const pid_t writer = start_writer(at(round.dir), initial, round.seed, fds[1]);
        close(fds[1]);
        ASSERT_GT(writer, 0);

        // Reads the writer's reports until it ends, killing the driver
        // after `kill_after` changes have returned.
        std::size_t done = 0;
        long failed_at = -1;
        int failure = 0;
        bool killed = false;
        std::string pending;
        const auto deadline = std::chrono::steady_clock::now() + GUARD;
        for (bool open = true; open && std::chrono::steady_clock::now() < deadline;) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) {
                open = false;
                continue;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::istringstream line(pending.substr(0, end));
                pending.erase(0, end + 1);
                std::string word;
                line >> word;
                if (word == "done") {
                    ++done;
                } else {
                    line >> failed_at >> failure;
                }
            }
            if (!killed && done >= round.kill_after) {
                ASSERT_NO_FATAL_FAILURE(kill_driver());
                killed = true;
            }
        }
        close(fds[0]);
        if (!killed) kill(writer, SIGKILL);
        int status;
        ASSERT_EQ(writer, waitpid(writer, &status, 0));
        ASSERT_TRUE(killed) << "the writer stopped after " << done
                            << " changes: " << std::strerror(failure);
        // The writer's first change to fail is the one the kill interrupted
        // or the next: the connection is gone.
        ASSERT_EQ(static_cast<long>(done), failed_at);
        EXPECT_TRUE(failure == ENOTCONN || failure == ECONNABORTED) << std::strerror(failure);

        Model model = initial, all;
        Rng rng(round.seed);
        std::size_t appended = 0;
        Change in_flight;
        for (std::size_t i = 0; i <= done; ++i) {
            const Change change = next_change(model, rng, i);
            if (i == done) {
                in_flight = change;
                all = model;
                apply(all, change);
            } else {
                if (change.step == Step::APPEND) appended += change.data.size();
                apply(model, change);
            }
        }
        figure(round.label + "_changes_returned_before_kill", static_cast<long long>(done));
        figure(round.label + "_bytes_appended_and_synced", static_cast<long long>(appended));
        figure(round.label + "_names_synced", static_cast<long long>(model.names.size()));
        std::printf("%s: %s in flight at the kill, writer saw: %s\n", round.dir.c_str(),
                    step_name(in_flight.step), std::strerror(failure));

        ASSERT_EQ("", repair_volume(image));
        ASSERT_NO_FATAL_FAILURE(mount());
        // Placeholders are served: a file read, the directory listed.
        EXPECT_TRUE(read_file(at("cloud/keep")) == keep);
        const Listing cloud = list(at("cloud"));
        EXPECT_EQ(0, cloud.error);
        EXPECT_EQ(1u + std::size(rounds), cloud.types.size());
        EXPECT_EQ("", check_recovered(at(round.dir), model, all, in_flight));
        // The earlier rounds are as they were recovered.
        for (const auto &[dir, tree] : settled)
            EXPECT_EQ("", diff(tree, snapshot(at(dir), true))) << dir;
        settled[round.dir] = snapshot(at(round.dir), true);
        if (HasFailure()) return;
    }
    // A clean unmount keeps it all.
    ASSERT_NO_FATAL_FAILURE(remount());
    for (const auto &[dir, tree] : settled)
        EXPECT_EQ("", diff(tree, snapshot(at(dir), true))) << dir;
}

// ------------------------------------------------------------ parallel load

// What one worker did, counted by kind.
enum Count {
    CHANGES,
    READS,
    BYTES_READ,
    SHARED_READS,
    SHARED_BYTES_READ,
    WRITES,
    BYTES_WRITTEN,
    TRUNCATES,
    CREATES,
    MADE_PLACEHOLDERS,
    LINKS,
    UNLINKS,
    RENAMES,
    COUNTS
};
constexpr const char *COUNT_NAMES[COUNTS] = {"changes",
                                             "own_reads_checked",
                                             "own_bytes_read_and_checked",
                                             "shared_reads_checked",
                                             "shared_bytes_read_and_checked",
                                             "writes",
                                             "bytes_written",
                                             "truncates",
                                             "creates",
                                             "created_then_made_placeholders",
                                             "links",
                                             "unlinks",
                                             "renames"};
using Tally = std::array<long long, COUNTS>;

constexpr int WORKERS = 8;
constexpr std::size_t MAX_FILE = 256 * KiB, MAX_NAMES = 32;
// Each worker stops at whichever bound it meets first.
constexpr auto LOAD_TIME = std::chrono::seconds(4);
constexpr long long MAX_CHANGES = 20000;

// One worker: reads, writes, truncates, creates, links, renames and unlinks
// in its own placeholder directory `dir`, and reads the shared files,
// checking every read against its model. Returns what went wrong, or "".
//
// Each file's data is reached through one name of it, the first it had
// (renames carry it along): ntfs-3g gives each hard link its own kernel
// inode, whose cached pages and size do not follow changes made through
// another name. Names are removed so that this name stays while the file
// has others.
std::string work(const std::string &dir, Model &model, std::vector<std::string> &primary,
                 const std::vector<std::pair<std::string, std::string>> &shared, std::uint64_t seed,
                 Tally &tally) {
    Rng rng(seed);
    std::ostringstream problem;
    auto path = [&](const std::string &name) { return dir + "/" + name; };
    auto fail = [&](const std::string &what, int error) {
        problem << what << ": " << std::strerror(error);
        return problem.str();
    };
    // Reads up to `most` bytes somewhere in `file`, which should hold
    // `expected`; counts the bytes read, or says what differs.
    auto check_range = [&](const std::string &file, const std::string &expected, std::size_t most,
                           long long &bytes) -> std::string {
        const std::size_t offset = rng.below(expected.size() + 1), size = rng.between(1, most);
        Fd fd(file, O_RDONLY);
        if (!fd) return fail("open " + file, errno);
        std::string buffer(size, '\0');
        ssize_t n = pread(fd.get(), buffer.data(), size, static_cast<off_t>(offset));
        if (n < 0) return fail("pread " + file, errno);
        buffer.resize(static_cast<std::size_t>(n));
        if (buffer != expected.substr(offset, size)) {
            problem << file << ": " << n << " bytes read at " << offset << " differ";
            return problem.str();
        }
        bytes += n;
        return {};
    };
    auto is_primary = [&](const std::string &name) {
        return primary[model.names.at(name)] == name;
    };
    const std::string reparse = cloud_reparse_data();
    const auto stop = std::chrono::steady_clock::now() + LOAD_TIME;
    for (long long i = 0; i < MAX_CHANGES && std::chrono::steady_clock::now() < stop; ++i) {
        const std::string id = std::to_string(i);
        const std::size_t roll = rng.below(100);
        const std::string name = model.any_name(rng);
        const std::size_t index = model.names.at(name);
        std::string &content = model.files[index].content;
        const std::string data_path = path(primary[index]);
        if (roll < 18) { // read a range of its own
            if (auto p = check_range(data_path, content, 128 * KiB, tally[BYTES_READ]); !p.empty())
                return p;
            ++tally[READS];
        } else if (roll < 28) { // read a range of a shared file
            const auto &[file, expected] = shared[rng.below(shared.size())];
            if (auto p = check_range(file, expected, 256 * KiB, tally[SHARED_BYTES_READ]);
                !p.empty())
                return p;
            ++tally[SHARED_READS];
        } else if (roll < 48) { // write, inside or past the end
            const std::size_t offset = rng.below(std::min(content.size() + 16 * KiB, MAX_FILE));
            const std::string data = pattern(rng.between(1, std::min(64 * KiB, MAX_FILE - offset)),
                                             static_cast<unsigned>(rng.next()));
            Fd fd(data_path, O_WRONLY);
            if (!fd) return fail("open " + data_path, errno);
            if (int error = pwrite_all(fd.get(), data, static_cast<off_t>(offset)))
                return fail("pwrite " + data_path, error);
            if (offset > content.size()) content.resize(offset, '\0');
            content.replace(offset, data.size(), data);
            ++tally[WRITES];
            tally[BYTES_WRITTEN] += static_cast<long long>(data.size());
        } else if (roll < 56) { // truncate, down or up
            const std::size_t size = rng.below(std::min(content.size() + 64 * KiB, MAX_FILE) + 1);
            if (rng.below(2)) {
                if (truncate(data_path.c_str(), static_cast<off_t>(size)) != 0)
                    return fail("truncate " + data_path, errno);
            } else {
                Fd fd(data_path, O_WRONLY);
                if (!fd || ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
                    return fail("ftruncate " + data_path, errno);
            }
            content.resize(size, '\0');
            ++tally[TRUNCATES];
        } else if (roll < 66 && model.names.size() < MAX_NAMES) { // a new file
            const std::string created = "c" + id;
            const std::string data =
                pattern(rng.below(32 * KiB), static_cast<unsigned>(rng.next()));
            {
                Fd fd(path(created), O_WRONLY | O_CREAT | O_EXCL);
                if (!fd) return fail("create " + path(created), errno);
                if (int error = write_all(fd.get(), data))
                    return fail("write " + path(created), error);
            }
            // Half of them become placeholders, served by the plugin from then on.
            const bool placeholder = rng.below(2);
            if (placeholder && setxattr(path(created).c_str(), "system.ntfs_reparse_data",
                                        reparse.data(), reparse.size(), 0) != 0)
                return fail("making " + path(created) + " a placeholder", errno);
            model.files.push_back({data, placeholder});
            model.names[created] = model.files.size() - 1;
            primary.push_back(created);
            ++tally[CREATES];
            tally[MADE_PLACEHOLDERS] += placeholder;
        } else if (roll < 76 && model.names.size() < MAX_NAMES) { // a hard link
            const std::string linked = "l" + id;
            if (link(path(name).c_str(), path(linked).c_str()) != 0)
                return fail("link " + path(linked), errno);
            model.names[linked] = index;
            ++tally[LINKS];
        } else if (roll < 86 && model.names.size() > 2 &&
                   (!is_primary(name) || model.links(index) == 1)) {
            if (unlink(path(name).c_str()) != 0) return fail("unlink " + path(name), errno);
            model.names.erase(name);
            ++tally[UNLINKS];
        } else if (roll >= 86) { // a rename, to a new name or over another file's name
            std::string target = "m" + id;
            const std::string over = model.any_name(rng);
            const std::size_t over_index = model.names.at(over);
            if (rng.below(2) && over_index != index &&
                (!is_primary(over) || model.links(over_index) == 1))
                target = over;
            if (rename(path(name).c_str(), path(target).c_str()) != 0)
                return fail("rename " + path(name) + " to " + target, errno);
            model.names.erase(name);
            model.names[target] = index;
            if (primary[index] == name) primary[index] = target;
            ++tally[RENAMES];
        } else {
            continue; // not possible now: not counted
        }
        ++tally[CHANGES];
    }
    return {};
}

// Writes `tree` to `path`, and reads it back: one "name mode nlink size"
// line per entry, then its content.
void save_tree(const std::string &path, const Tree &tree) {
    std::ofstream out(path, std::ios::binary);
    for (const auto &[name, node] : tree)
        out << name << ' ' << node.mode << ' ' << node.nlink << ' ' << node.content.size() << '\n'
            << node.content;
}
Tree load_tree(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    Tree tree;
    std::string name;
    for (mode_t mode; in >> name >> mode;) {
        nlink_t nlink;
        std::size_t size;
        in >> nlink >> size;
        in.get();
        std::string content(size, '\0');
        in.read(content.data(), static_cast<std::streamsize>(size));
        tree[name] = {mode, nlink, DT_REG, content};
    }
    return tree;
}

TEST_P(Faults, ParallelWorkersLoseNothing) {
    volume_size = 128 * MiB;
    const std::vector<std::pair<std::string, std::string>> shared_content{
        {"/shared-root", pattern(40000, 60)},
        {"/cloud/shared/s0", pattern(3000, 61)},
        {"/cloud/shared/s1", pattern(200000, 62)},
        {"/cloud/shared/s2", pattern(MiB + 5, 63)},
    };
    std::vector<Entry> entries{placeholder_dir("/cloud"), placeholder_dir("/cloud/shared")};
    for (const auto &[path, content] : shared_content)
        entries.push_back(placeholder(path, content));
    const std::size_t sizes[] = {0, 900, 20000, 200000};
    std::vector<Model> models(WORKERS);
    for (int w = 0; w < WORKERS; ++w) {
        const std::string dir = "/cloud/w" + std::to_string(w);
        entries.push_back(placeholder_dir(dir));
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            const std::string name = "f" + std::to_string(i);
            models[w].files.push_back({pattern(sizes[i], 100 * w + i), true});
            models[w].names[name] = i;
            entries.push_back(placeholder(dir + "/" + name, models[w].files[i].content));
        }
    }
    ASSERT_NO_FATAL_FAILURE(mount(entries));
    std::vector<std::pair<std::string, std::string>> shared;
    for (const auto &[path, content] : shared_content)
        shared.emplace_back(mountpoint + path, content);

    // The workers start together, when the test closes `go`.
    int go[2];
    ASSERT_EQ(0, pipe2(go, O_CLOEXEC));
    std::vector<pid_t> workers;
    const pid_t parent = getpid();
    for (int w = 0; w < WORKERS; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid > 0) {
            workers.push_back(pid);
            continue;
        }
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(2);
        close(go[1]);
        char byte;
        if (read(go[0], &byte, 1) != 0) _exit(2);
        const std::string base = directory + "/worker-" + std::to_string(w);
        std::vector<std::string> primary;
        for (std::size_t i = 0; i < std::size(sizes); ++i)
            primary.push_back("f" + std::to_string(i));
        Tally tally{};
        const std::string problem =
            work(at("cloud/w" + std::to_string(w)), models[w], primary, shared, 1000 + w, tally);
        save_tree(base + ".model", models[w].tree());
        {
            std::ofstream out(base + ".tally");
            for (long long count : tally)
                out << count << ' ';
            out << '\n' << problem;
        }
        _exit(problem.empty() ? 0 : 1);
    }
    close(go[0]);
    close(go[1]);

    // Bounded by the workers' own bounds; the guard only stops a hang.
    const auto deadline = std::chrono::steady_clock::now() + LOAD_TIME + GUARD;
    for (pid_t &pid : workers) {
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << pid;
    }

    Tally total{};
    std::vector<Tree> trees;
    for (int w = 0; w < WORKERS; ++w) {
        const std::string base = directory + "/worker-" + std::to_string(w);
        std::ifstream in(base + ".tally");
        for (long long &sum : total) {
            long long count = 0;
            in >> count;
            sum += count;
        }
        std::string rest, problem;
        std::getline(in, rest);
        std::getline(in, problem, '\0');
        EXPECT_EQ("", problem) << "worker " << w;
        trees.push_back(load_tree(base + ".model"));
    }
    for (int c = 0; c < COUNTS; ++c)
        figure(COUNT_NAMES[c], total[c]);

    // Every file against its worker's model, through the mount and again
    // after a remount; the shared files unchanged.
    const auto check = [&](const char *when) {
        SCOPED_TRACE(when);
        long long names = 0, bytes = 0;
        for (int w = 0; w < WORKERS; ++w) {
            const std::string dir = "cloud/w" + std::to_string(w);
            EXPECT_EQ("", diff(trees[w], snapshot(at(dir)))) << dir;
            names += static_cast<long long>(trees[w].size());
            for (const auto &[name, node] : trees[w])
                bytes += static_cast<long long>(node.content.size());
        }
        for (const auto &[path, content] : shared) {
            EXPECT_TRUE(read_file(path) == content) << path;
            ++names;
            bytes += static_cast<long long>(content.size());
        }
        figure(std::string("names_checked_") + when, names);
        figure(std::string("bytes_checked_") + when, bytes);
    };
    check("mounted");
    ASSERT_NO_FATAL_FAILURE(remount());
    check("remounted");
}

E2E_ON_BOTH_DRIVERS(Faults);

} // namespace
} // namespace e2e
