// The driver killed in the middle of a stream of changes: after ntfsfix,
// every change that had returned is on the volume, in a placeholder folder
// as in a plain twin of it that took the same changes under the same kill.
#include "faults.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

namespace e2e {
namespace {

class KilledDriver : public Faults {};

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

// What was in flight in a folder when nothing was: an append of nothing to
// no name, which touches no file and reshapes no index.
const Change NOTHING_IN_FLIGHT{Step::APPEND, {}, {}, {}, 0};

const char *in_flight_name(const Change &change) {
    return change.name.empty() ? "nothing" : step_name(change.step);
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

// The folders the writer changes: a placeholder folder and its plain twin.
enum Folder { CLOUD, PLAIN };
const char *const FOLDER_NAMES[] = {"cloud", "plain"};

// Runs the stream from `model` in a child process, each change made in
// `dirs[CLOUD]`, then the same change in `dirs[PLAIN]`, reporting on `report`
// "done <folder> <n>" after each has returned and "failed <folder> <n>
// <errno>" when one fails, which ends the stream.
pid_t start_writer(const std::string (&dirs)[2], Model model, std::uint64_t seed, int report) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    int dir_fds[2];
    for (int folder : {CLOUD, PLAIN}) {
        dir_fds[folder] = open(dirs[folder].c_str(), O_RDONLY | O_DIRECTORY);
        if (dir_fds[folder] < 0) {
            dprintf(report, "failed %s 0 %d\n", FOLDER_NAMES[folder], errno);
            _exit(0);
        }
    }
    Rng rng(seed);
    // Bounded: the test kills the driver long before.
    for (std::size_t i = 0; i < 100000; ++i) {
        const Change change = next_change(model, rng, i);
        for (int folder : {CLOUD, PLAIN}) {
            if (int error = perform(dirs[folder], dir_fds[folder], change)) {
                dprintf(report, "failed %s %zu %d\n", FOLDER_NAMES[folder], i, error);
                _exit(0);
            }
            dprintf(report, "done %s %zu\n", FOLDER_NAMES[folder], i);
        }
        apply(model, change);
    }
    _exit(0);
}

// A difference between a folder and what the writer left in it: what it is
// about (a name, or the listing) and a line that tells it.
struct Problem {
    std::string about, text;
};
using Problems = std::vector<Problem>;

// Checks what the writer left in `dir` after the kill against the model of
// the changes that had returned (`done`) and of those plus the one in flight
// (`all`; NOTHING_IN_FLIGHT when the kill came while the writer worked in
// the other folder), and against `on_disk`, the names the records on the
// image give their files in `dir` (names_in_records). Returns the
// differences.
//
// What returned is there exactly: every name, its content, its links, its
// mode. The change in flight may have happened in part. A name it adds or
// removes may be there or not (a rename over a name gives the file that name
// holds a temporary name, which the driver may leave, unlinks the name and
// links it again to the renamed file).
// A name of a file it touches holds the content it had before or after the
// change, or, for an append, the content before and part of the data; the
// link counts of those files are not checked. A file it renames keeps at
// least one name. Neither the drivers nor libntfs-3g journal, and ntfsfix
// does not mend a record the kill left half-written: a name the change adds,
// moves or removes may fail to stat or open with EIO (a created one may also
// lead nowhere, ENOENT), and a file it appends to may fail with EIO past the
// content it had, which must still read back.
//
// A change that adds or removes a name may also reshape the directory's
// index, which libntfs-3g writes block by block, its root last (with the
// directory's record): killed in between, the index loses names of other
// files, or cannot be read (EIO). Through the mount such a name is then
// missing, or listed but not found (ENOENT), or listed twice, or the whole
// listing fails.
// The files stay on the disk: every name that returned, but those the
// change touches, is in its file's records with the file's content.
Problems check_recovered(const std::string &dir, const Model &done, const Model &all,
                         const Change &in_flight,
                         const std::map<std::string, RecordedFile> &on_disk) {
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
        // The temporary name is a second name of the file replaced.
        if (temporary(name)) return &done.files[done.names.at(in_flight.target)];
        auto it = model.names.find(name);
        return it == model.names.end() ? nullptr : &model.files[it->second];
    };
    auto mode = [](const Model::File *f) { return f->placeholder ? PLACEHOLDER_FILE : PLAIN_FILE; };
    const bool reshaping = in_flight.step != Step::APPEND;
    // A name the index may have lost: on the disk, in its file's records.
    auto in_records = [&](const std::string &name) {
        auto it = on_disk.find(name);
        return reshaping && it != on_disk.end() && it->second.unreadable.empty() &&
               it->second.content == done.files[done.names.at(name)].content;
    };

    Problems problems;
    auto problem = [&](const std::string &about, const std::string &text) {
        problems.push_back({about, text});
    };
    for (const auto &[name, index] : done.names) {
        if (touched.count(index)) continue;
        auto it = on_disk.find(name);
        if (it == on_disk.end())
            problem(name, "not in the records on the disk: " + name);
        else if (!it->second.unreadable.empty())
            problem(name, "in the records on the disk, but " + it->second.unreadable + ": " + name);
        else if (it->second.content != done.files[index].content)
            problem(name, "in the records on the disk with " +
                              std::to_string(it->second.content.size()) + " bytes, not " +
                              std::to_string(done.files[index].content.size()) + ": " + name);
    }
    // An index block the kill left split in part (its tail copied to a new
    // block, not yet cut from the old) lists names twice.
    if (const Listing listing = list(dir); listing.entries != listing.types.size() && !reshaping)
        problem(".",
                "names listed twice: " + std::to_string(listing.entries - listing.types.size()));
    if (auto it = actual.find("."); it != actual.end()) {
        if (!(reshaping && it->second.error == EIO))
            problem(".", std::string("listing: ") + std::strerror(it->second.error));
        return problems;
    }
    for (const auto &[name, node] : actual) {
        const Model::File *was = file(done, name), *now = file(all, name);
        const bool is_touched = temporary(name) ||
                                (done.names.count(name) && touched.count(done.names.at(name))) ||
                                (all.names.count(name) && touched.count(all.names.at(name)));
        if (!is_touched) {
            auto it = expected.find(name);
            if (it == expected.end())
                problem(name, "unexpected: " + name);
            else if (node.mode == 0 && node.error == ENOENT && in_records(name))
                continue; // listed, but the index leads nowhere
            else if (!(it->second == node))
                problem(name, diff({*it}, {{name, node}}));
            continue;
        }
        const bool readable = node.error == 0;
        const bool stat_failed = node.mode == 0;
        // A record the kill left half-written: a name the change in flight
        // adds, moves or removes may fail with EIO, and the name a create
        // adds may lead nowhere (ENOENT).
        const bool names_changing =
            in_flight.step != Step::APPEND && in_flight.step != Step::CREATE;
        const bool creating = in_flight.step == Step::CREATE && !was && now;
        const bool damaged = ((names_changing || creating) && node.error == EIO) ||
                             (creating && stat_failed && node.error == ENOENT);
        const bool content_ok =
            (readable && was && node.content == was->content) ||
            (readable && now && node.content == now->content) ||
            (in_flight.step == Step::APPEND && was && now && !stat_failed &&
             (readable ? node.content.size() <= now->content.size() : node.error == EIO) &&
             node.content.compare(0, was->content.size(), was->content) == 0) ||
            (creating && readable && node.content.size() <= now->content.size()) || damaged;
        const bool mode_ok = (was && node.mode == mode(was)) || (now && node.mode == mode(now)) ||
                             (damaged && stat_failed);
        if (!content_ok || !mode_ok) {
            std::ostringstream text;
            text << "changed: " << name << " (in flight: " << in_flight_name(in_flight)
                 << "): mode 0" << std::oct << node.mode << std::dec << ", " << node.content.size()
                 << " bytes" << (node.error ? std::string(", ") + std::strerror(node.error) : "")
                 << ", expected " << (was ? std::to_string(was->content.size()) : "none") << " or "
                 << (now ? std::to_string(now->content.size()) : "none");
            problem(name, text.str());
        }
    }
    for (const auto &[name, index] : done.names)
        if (all.names.count(name) && !actual.count(name) &&
            !(replacing && name == in_flight.target) &&
            !(!touched.count(index) && in_records(name)))
            problem(name, "missing: " + name + " (in flight: " + in_flight_name(in_flight) + ")");
    // The renamed file has its old name until it has its new one.
    if (in_flight.step == Step::RENAME || replacing) {
        const bool named = actual.count(in_flight.name) || actual.count(in_flight.target);
        if (!named)
            problem(in_flight.name,
                    "the file renamed in flight lost every name: " + in_flight.name);
    }
    return problems;
}

// The problems of the placeholder folder that its plain twin does not have
// about the same name (or about its listing), one a line: a loss that
// libntfs-3g causes in both under the kill is the library's, not the
// plugin's.
std::string the_plugins(const Problems &cloud, const Problems &plain) {
    std::set<std::string> in_plain;
    for (const Problem &p : plain)
        in_plain.insert(p.about);
    std::string lines;
    for (const Problem &p : cloud)
        if (!in_plain.count(p.about)) lines += p.text + (p.text.ends_with('\n') ? "" : "\n");
    return lines;
}

std::string lines_of(const Problems &problems) {
    return the_plugins(problems, {});
}

struct Round {
    std::string dir; // below each folder of the mount point
    std::uint64_t seed;
    std::size_t kill_after; // changes returned in both folders before the kill
};

// What returned in one folder before the kill, and what was in flight.
struct Replayed {
    Model done, all;
    Change in_flight = NOTHING_IN_FLIGHT;
    std::size_t appended = 0; // bytes appended by the changes that returned
};

// The writer's stream from `initial` replayed: `returned` changes, then the
// next one if it was in flight.
Replayed replay(const Model &initial, std::uint64_t seed, std::size_t returned, bool in_flight) {
    Replayed r;
    r.done = initial;
    Rng rng(seed);
    for (std::size_t i = 0; i < returned; ++i) {
        const Change change = next_change(r.done, rng, i);
        if (change.step == Step::APPEND) r.appended += change.data.size();
        apply(r.done, change);
    }
    r.all = r.done;
    if (in_flight) {
        r.in_flight = next_change(r.done, rng, returned);
        apply(r.all, r.in_flight);
    }
    return r;
}

TEST_P(KilledDriver, LosesNothingThatReturned) {
    const std::string keep = pattern(30000, 40);
    // Three rounds on one image, each writer in a placeholder directory of
    // its own and in its plain twin, each round ended by killing the driver.
    const Round rounds[] = {{"r0", 41, 40}, {"r1", 42, 150}, {"r2", 43, 400}};
    std::vector<Entry> entries{placeholder_dir("/cloud"), placeholder("/cloud/keep", keep),
                               plain_dir("/plain")};
    Model initial[2];
    const std::size_t sizes[] = {0, 700, 5000, 70000};
    for (int folder : {CLOUD, PLAIN}) {
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            initial[folder].files.push_back(
                {pattern(sizes[i], static_cast<unsigned>(50 + i)), folder == CLOUD});
            initial[folder].names["p" + std::to_string(i)] = i;
        }
    }
    for (const Round &round : rounds) {
        entries.push_back(placeholder_dir("/cloud/" + round.dir));
        entries.push_back(plain_dir("/plain/" + round.dir));
        for (const auto &[name, file] : initial[CLOUD].names) {
            const std::string &content = initial[CLOUD].files[file].content;
            entries.push_back(placeholder("/cloud/" + round.dir + "/" + name, content));
            entries.push_back(plain_file("/plain/" + round.dir + "/" + name, content));
        }
    }
    ASSERT_NO_FATAL_FAILURE(mount(entries));

    std::map<std::string, Tree> settled; // the rounds done, as they were recovered
    for (const Round &round : rounds) {
        SCOPED_TRACE(round.dir);
        const std::string dirs[2] = {"cloud/" + round.dir, "plain/" + round.dir};
        int fds[2];
        ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
        const std::string paths[2] = {at(dirs[CLOUD]), at(dirs[PLAIN])};
        const pid_t writer = start_writer(paths, initial[CLOUD], round.seed, fds[1]);
        close(fds[1]);
        ASSERT_GT(writer, 0);

        // Reads the writer's reports until it ends, killing the driver
        // after `kill_after` changes have returned in both folders.
        std::size_t done[2] = {0, 0};
        long failed_at = -1;
        std::string failed_in;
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
                std::string word, folder;
                line >> word >> folder;
                if (word == "done") {
                    ++done[folder == FOLDER_NAMES[CLOUD] ? CLOUD : PLAIN];
                } else {
                    failed_in = folder;
                    line >> failed_at >> failure;
                }
            }
            if (!killed && done[PLAIN] >= round.kill_after) {
                ASSERT_NO_FATAL_FAILURE(kill_driver());
                killed = true;
            }
        }
        close(fds[0]);
        if (!killed) kill(writer, SIGKILL);
        int status;
        ASSERT_EQ(writer, waitpid(writer, &status, 0));
        ASSERT_TRUE(killed) << "the writer stopped after " << done[CLOUD] << " and " << done[PLAIN]
                            << " changes: " << std::strerror(failure);
        // The writer's first change to fail is the one the kill interrupted
        // or the next: the connection is gone. It makes each change in the
        // placeholder folder first, so the two are at most one change apart.
        ASSERT_TRUE(failed_in == FOLDER_NAMES[CLOUD] || failed_in == FOLDER_NAMES[PLAIN])
            << failed_in;
        const Folder failed = failed_in == FOLDER_NAMES[CLOUD] ? CLOUD : PLAIN;
        ASSERT_EQ(static_cast<long>(done[failed]), failed_at);
        ASSERT_EQ(done[PLAIN] + (failed == PLAIN), done[CLOUD]);
        EXPECT_TRUE(failure == ENOTCONN || failure == ECONNABORTED) << std::strerror(failure);

        Replayed replayed[2];
        for (int folder : {CLOUD, PLAIN})
            replayed[folder] = replay(initial[folder], round.seed, done[folder], folder == failed);
        const Replayed &cloud_changes = replayed[CLOUD];
        figure(round.dir + "_changes_returned_before_kill", static_cast<long long>(done[CLOUD]));
        figure(round.dir + "_bytes_appended_and_synced",
               static_cast<long long>(cloud_changes.appended));
        figure(round.dir + "_names_synced",
               static_cast<long long>(cloud_changes.done.names.size()));
        std::printf("%s: %s in flight in the %s folder at the kill, writer saw: %s\n",
                    round.dir.c_str(), in_flight_name(replayed[failed].in_flight),
                    FOLDER_NAMES[failed], std::strerror(failure));

        ASSERT_EQ("", repair_volume(image));
        std::map<std::string, RecordedFile> on_disk[2];
        for (int folder : {CLOUD, PLAIN})
            ASSERT_EQ("", names_in_records(image, "/" + dirs[folder], &on_disk[folder]));
        ASSERT_NO_FATAL_FAILURE(mount());
        // Placeholders are served: a file read, the directory listed.
        EXPECT_TRUE(read_file(at("cloud/keep")) == keep);
        const Listing cloud = list(at("cloud"));
        EXPECT_EQ(0, cloud.error);
        EXPECT_EQ(1u + std::size(rounds), cloud.types.size());
        Problems problems[2];
        for (int folder : {CLOUD, PLAIN}) {
            const Replayed &r = replayed[folder];
            problems[folder] =
                check_recovered(at(dirs[folder]), r.done, r.all, r.in_flight, on_disk[folder]);
        }
        // What the plain twin lost too is the library's; it is shown, not
        // counted.
        if (const std::string lost = lines_of(problems[PLAIN]); !lost.empty())
            std::printf("%s: the plain twin after the kill:\n%s", round.dir.c_str(), lost.c_str());
        EXPECT_EQ("", the_plugins(problems[CLOUD], problems[PLAIN]));
        // The earlier rounds are as they were recovered.
        for (const auto &[dir, tree] : settled)
            EXPECT_EQ("", diff(tree, snapshot(at(dir), true))) << dir;
        settled[dirs[CLOUD]] = snapshot(at(dirs[CLOUD]), true);
        if (HasFailure()) return;
    }
    // A clean unmount keeps it all.
    ASSERT_NO_FATAL_FAILURE(remount());
    for (const auto &[dir, tree] : settled)
        EXPECT_EQ("", diff(tree, snapshot(at(dir), true))) << dir;
}

E2E_ON_BOTH_DRIVERS(KilledDriver);

} // namespace
} // namespace e2e
