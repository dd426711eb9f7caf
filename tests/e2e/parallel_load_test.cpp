// Several processes at once through the drivers: every read checked while
// they run, every file checked mounted and again after a remount.
#include "faults.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

class ParallelLoad : public Faults {};

// What one worker did, counted by kind.
enum Count {
    // Counts every iteration that did something, reads included.
    CHANGES,
    READS,
    BYTES_READ,
    SHARED_READS,
    SHARED_BYTES_READ,
    WRITES,
    BYTES_WRITTEN,
    TRUNCATES,
    CREATES,
    // A subset of CREATES, not a kind of change of its own.
    MADE_PLACEHOLDERS,
    LINKS,
    UNLINKS,
    RENAMES,
    // Stays last: it sizes `Tally` and COUNT_NAMES, whose entries must keep the order above.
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

// With the limits below, the workers' files hold at most 8 * 32 * 256 KiB = 64 MiB, half the
// volume the test asks for.
constexpr int WORKERS = 8;
constexpr std::size_t MAX_FILE = 256 * KiB, MAX_NAMES = 32;
// Each worker stops at whichever bound it meets first.
constexpr auto LOAD_TIME = std::chrono::seconds(4);
// Counts loop iterations, including those that found their change impossible.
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
    // The seed fixes the sequence of choices, but the time limit decides how far along it a run
    // gets.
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
        // The offset may equal the file's size, where both the read and the expected part are
        // empty. In a file of 900 bytes, offset 800 and size 500 must give exactly the last 100
        // bytes.
        const std::size_t offset = rng.below(expected.size() + 1), size = rng.between(1, most);
        Fd fd(file, O_RDONLY);
        if (!fd) return fail("open " + file, errno);
        std::string buffer(size, '\0');
        ssize_t n = pread(fd.get(), buffer.data(), size, static_cast<off_t>(offset));
        if (n < 0) return fail("pread " + file, errno);
        buffer.resize(static_cast<std::size_t>(n));
        // Compares lengths too, so a read that stops short of the expected range is a failure, as
        // is one that runs past the end.
        if (buffer != expected.substr(offset, size)) {
            problem << file << ": " << n << " bytes read at " << offset << " differ";
            return problem.str();
        }
        bytes += n;
        return {};
    };
    // `primary` runs parallel to `model.files`: both are indexed by the file's number, which the
    // names map to.
    auto is_primary = [&](const std::string &name) {
        return primary[model.names.at(name)] == name;
    };
    const std::string reparse = cloud_reparse_data();
    const auto stop = std::chrono::steady_clock::now() + LOAD_TIME;
    for (long long i = 0; i < MAX_CHANGES && std::chrono::steady_clock::now() < stop; ++i) {
        // The iteration number makes new names unique: "c12", "l12" and "m12" can each be made
        // only once, and none equals an initial "f" name.
        const std::string id = std::to_string(i);
        const std::size_t roll = rng.below(100);
        // There is always a name to draw: an unlink needs more than two, and a rename over another
        // name needs two and leaves one.
        const std::string name = model.any_name(rng);
        const std::size_t index = model.names.at(name);
        // This reference lasts only until the create branch grows `model.files`, so it must not be
        // used after that push_back. `index` stays valid, as entries are never removed from
        // `model.files`.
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
            // The offset stays below MAX_FILE, which leaves at least one byte to write and keeps
            // the end within the limit.
            const std::size_t offset = rng.below(std::min(content.size() + 16 * KiB, MAX_FILE));
            const std::string data = pattern(rng.between(1, std::min(64 * KiB, MAX_FILE - offset)),
                                             static_cast<unsigned>(rng.next()));
            Fd fd(data_path, O_WRONLY);
            if (!fd) return fail("open " + data_path, errno);
            if (int error = pwrite_all(fd.get(), data, static_cast<off_t>(offset)))
                return fail("pwrite " + data_path, error);
            // A write past the end leaves a gap that must read as zeros. With 900 bytes, 50
            // written at 1000 make the model 1050 long, bytes 900 to 999 being zero. A write
            // across the end needs no resize: replace cuts at the end and grows the string.
            if (offset > content.size()) content.resize(offset, '\0');
            content.replace(offset, data.size(), data);
            ++tally[WRITES];
            tally[BYTES_WRITTEN] += static_cast<long long>(data.size());
        } else if (roll < 56) { // truncate, down or up
            // The added 1 lets the size reach the bound itself, MAX_FILE included.
            const std::size_t size = rng.below(std::min(content.size() + 64 * KiB, MAX_FILE) + 1);
            // Half the truncations go by path and half through an open descriptor, so both forms
            // of the request are exercised.
            if (rng.below(2)) {
                if (truncate(data_path.c_str(), static_cast<off_t>(size)) != 0)
                    return fail("truncate " + data_path, errno);
            } else {
                Fd fd(data_path, O_WRONLY);
                if (!fd || ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
                    return fail("ftruncate " + data_path, errno);
            }
            // Growing a file must add zeros, and so does the model.
            content.resize(size, '\0');
            ++tally[TRUNCATES];
        } else if (roll < 66 && model.names.size() < MAX_NAMES) { // a new file
            const std::string created = "c" + id;
            const std::string data =
                pattern(rng.below(32 * KiB), static_cast<unsigned>(rng.next()));
            {
                // O_EXCL makes a name the model does not know about an error. The braces close the
                // file before it is turned into a placeholder.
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
            // The model and `primary` must grow together, or the file's number would point at
            // another file's primary name.
            model.files.push_back({data, placeholder});
            model.names[created] = model.files.size() - 1;
            primary.push_back(created);
            ++tally[CREATES];
            tally[MADE_PLACEHOLDERS] += placeholder;
        } else if (roll < 76 && model.names.size() < MAX_NAMES) { // a hard link
            // The link may be made from any name of the file. The new name does not become
            // primary, so data still goes through the old one.
            const std::string linked = "l" + id;
            if (link(path(name).c_str(), path(linked).c_str()) != 0)
                return fail("link " + path(linked), errno);
            model.names[linked] = index;
            ++tally[LINKS];
        } else if (roll < 86 && model.names.size() > 2 &&
                   (!is_primary(name) || model.links(index) == 1)) {
            // A primary name goes only when it is the file's last. Of "f0" (primary) and "l7",
            // "l7" can be removed now and "f0" only once it is alone. Create and link rolls also
            // arrive here when the directory is at MAX_NAMES, and so make room again.
            if (unlink(path(name).c_str()) != 0) return fail("unlink " + path(name), errno);
            // The file's entry in `model.files` stays behind, unnamed, so that the numbers of the
            // other files do not shift.
            model.names.erase(name);
            ++tally[UNLINKS];
        } else if (roll >= 86) { // a rename, to a new name or over another file's name
            std::string target = "m" + id;
            const std::string over = model.any_name(rng);
            const std::size_t over_index = model.names.at(over);
            // Two names of one file are excluded because rename then succeeds without doing
            // anything, while the model would drop a name. A primary name is replaced only if its
            // file has no other, as for unlink.
            if (rng.below(2) && over_index != index &&
                (!is_primary(over) || model.links(over_index) == 1))
                target = over;
            if (rename(path(name).c_str(), path(target).c_str()) != 0)
                return fail("rename " + path(name) + " to " + target, errno);
            model.names.erase(name);
            model.names[target] = index;
            // When the primary name moves, the new name takes over its role; renaming another link
            // leaves the primary as it was.
            if (primary[index] == name) primary[index] = target;
            ++tally[RENAMES];
        } else {
            // Reached by rolls from 56 to 85 when the directory has too few names, or when the
            // name drawn is primary and its file has other links.
            continue; // not possible now: not counted
        }
        ++tally[CHANGES];
    }
    return {};
}

// Writes `tree` to `path`, and reads it back: one "name mode nlink size"
// line per entry, then its content.
void save_tree(const std::string &path, const Tree &tree) {
    // The content follows its size with no separator after it, so it may hold any bytes. The names
    // must be free of white space.
    std::ofstream out(path, std::ios::binary);
    for (const auto &[name, node] : tree)
        out << name << ' ' << node.mode << ' ' << node.nlink << ' ' << node.content.size() << '\n'
            << node.content;
}
Tree load_tree(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    Tree tree;
    std::string name;
    // Ends when no further entry can be read; a file that is not there gives an empty tree.
    for (mode_t mode; in >> name >> mode;) {
        nlink_t nlink;
        std::size_t size;
        in >> nlink >> size;
        // Takes just the newline after the size. Skipping white space here would eat the start of
        // content that begins with it.
        in.get();
        std::string content(size, '\0');
        in.read(content.data(), static_cast<std::streamsize>(size));
        // The type is not saved: workers make nothing but regular files.
        tree[name] = {mode, nlink, DT_REG, content};
    }
    return tree;
}

// Forks the workers, each with its own directory and model, collects their models and tallies
// through files, then compares every directory with its model twice.
TEST_P(ParallelLoad, WorkersLoseNothing) {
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
            // Each file gets a seed of its own, such as 203 for "f3" of worker 2, so that data
            // landing in another worker's file shows up as a difference.
            models[w].files.push_back(
                {pattern(sizes[i], static_cast<unsigned>(100 * w + i)), true});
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
    // Nothing is ever written to the pipe: its end of file is the signal.
    ASSERT_EQ(0, pipe2(go, O_CLOEXEC));
    std::vector<pid_t> workers;
    const pid_t parent = getpid();
    for (int w = 0; w < WORKERS; ++w) {
        // The child works on its own copy of `models`, so what it changes there reaches the test
        // only through the files it saves.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid > 0) {
            workers.push_back(pid);
            continue;
        }
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the prctl call, no death signal would come, so the child
        // checks that it still has the same parent.
        if (getppid() != parent) _exit(2);
        // A child's own copy of the write end would keep its read from ever seeing the end of
        // file.
        close(go[1]);
        char byte;
        if (read(go[0], &byte, 1) != 0) _exit(2);
        const std::string base = directory + "/worker-" + std::to_string(w);
        std::vector<std::string> primary;
        // In the order of `models[w].files`, as `work` expects.
        for (std::size_t i = 0; i < std::size(sizes); ++i)
            primary.push_back("f" + std::to_string(i));
        Tally tally{};
        const std::string problem =
            work(at("cloud/w" + std::to_string(w)), models[w], primary, shared, 1000 + w, tally);
        // Saved after a failure too, when it holds the changes completed until then.
        save_tree(base + ".model", models[w].tree());
        {
            // The scope closes the stream, and so flushes it, before _exit, which runs no
            // destructors. The counts go on the first line, the problem after it.
            std::ofstream out(base + ".tally");
            for (long long count : tally)
                out << count << ' ';
            out << '\n' << problem;
        }
        // Leaves without the cleanup of the test and its fixture, which belong to the parent.
        _exit(problem.empty() ? 0 : 1);
    }
    close(go[0]);
    close(go[1]);

    // Bounded by the workers' own bounds; the guard only stops a hang.
    const auto deadline = std::chrono::steady_clock::now() + LOAD_TIME + GUARD;
    // The workers are waited for in turn but share one deadline, so several that hang do not add
    // up their waits.
    for (pid_t &pid : workers) {
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        // A worker ended by a signal fails here as well as one that reported a problem.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << pid;
    }

    Tally total{};
    std::vector<Tree> trees;
    for (int w = 0; w < WORKERS; ++w) {
        const std::string base = directory + "/worker-" + std::to_string(w);
        std::ifstream in(base + ".tally");
        for (long long &sum : total) {
            // Stays 0 if the worker left no tally, which then adds nothing to the sum.
            long long count = 0;
            in >> count;
            sum += count;
        }
        std::string rest, problem;
        // Takes what is left of the line of counts, so that the problem starts at its first
        // character.
        std::getline(in, rest);
        // Reads up to a NUL, in effect to the end of the file, so a message of several lines is
        // kept whole.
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
            // Does not stop at a difference, so one run reports every directory that is wrong.
            EXPECT_EQ("", diff(trees[w], snapshot(at(dir)))) << dir;
            names += static_cast<long long>(trees[w].size());
            for (const auto &[name, node] : trees[w])
                bytes += static_cast<long long>(node.content.size());
        }
        for (const auto &[path, content] : shared) {
            // These paths already include the mount point, unlike the workers' directories, which
            // go through `at`.
            EXPECT_TRUE(read_file(path) == content) << path;
            ++names;
            bytes += static_cast<long long>(content.size());
        }
        figure(std::string("names_checked_") + when, names);
        figure(std::string("bytes_checked_") + when, bytes);
    };
    check("mounted");
    ASSERT_NO_FATAL_FAILURE(remount());
    // The models are the same as before, so anything that was right only in memory and never
    // reached the image shows up now.
    check("remounted");
}

E2E_ON_BOTH_DRIVERS(ParallelLoad);

} // namespace
} // namespace e2e
