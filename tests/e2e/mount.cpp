#include "mount.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#ifndef CIRROVA_PLUGIN_PATH
#error "CIRROVA_PLUGIN_PATH must name the built plugin"
#endif
#ifndef CIRROVA_DRIVER_LIBDIR
#error "CIRROVA_DRIVER_LIBDIR must name the directory holding the driver's plugin directory"
#endif

namespace fs = std::filesystem;

namespace e2e {
namespace {

// Guards against a hang only: a mount or an exit takes milliseconds.
constexpr auto GUARD = std::chrono::seconds(60);
constexpr auto POLL = std::chrono::milliseconds(2);

std::string failed(const std::string &what, int error = errno) {
    return what + ": " + std::strerror(error);
}

std::string scratch_path;

// The namespace vanishes with the process; only the scratch directory's
// name is left on the host, and it is removed here.
void leave_sandbox() {
    umount2(CIRROVA_DRIVER_LIBDIR, MNT_DETACH);
    if (!scratch_path.empty() && umount2(scratch_path.c_str(), MNT_DETACH) == 0)
        rmdir(scratch_path.c_str());
}

Sandbox enter_sandbox() {
    Sandbox box;
    if (geteuid() != 0) {
        box.skip = "mounting with FUSE and an overlay needs root";
        return box;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        box.skip = failed("/dev/fuse is not usable");
        return box;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        box.error = failed("unshare(CLONE_NEWNS)");
        return box;
    }
    // Nothing mounted from now on propagates back to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        box.error = failed("making / private");
        return box;
    }

    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cirrova-e2e-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        box.error = failed("mkdtemp " + pattern);
        return box;
    }
    std::error_code ec;
    scratch_path = fs::canonical(pattern, ec).string();
    if (mount("tmpfs", scratch_path.c_str(), "tmpfs", 0, "mode=0700") != 0) {
        box.error = failed("mounting a tmpfs on " + scratch_path);
        rmdir(pattern.c_str());
        scratch_path.clear();
        return box;
    }
    std::atexit(leave_sandbox);

    const std::string upper = scratch_path + "/overlay-upper",
                      work = scratch_path + "/overlay-work";
    fs::create_directories(upper + "/ntfs-3g", ec);
    if (!ec) fs::create_directories(work, ec);
    if (!ec) fs::copy_file(CIRROVA_PLUGIN_PATH, upper + "/ntfs-3g/ntfs-plugin-9000001a.so", ec);
    if (ec) {
        box.error = "preparing the overlay's upper layer: " + ec.message();
        return box;
    }
    const std::string options = std::string("lowerdir=") + CIRROVA_DRIVER_LIBDIR +
                                ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", CIRROVA_DRIVER_LIBDIR, "overlay", 0, options.c_str()) != 0) {
        box.error = failed(std::string("overlay on ") + CIRROVA_DRIVER_LIBDIR);
        return box;
    }
    box.scratch = scratch_path;
    return box;
}

// mountinfo escapes space, tab, newline and backslash as octal.
std::string unescape(const std::string &field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "stopped";
}

} // namespace

const Sandbox &sandbox() {
    static const Sandbox box = enter_sandbox();
    return box;
}

std::string make_directory(const std::string &prefix) {
    std::string pattern = sandbox().scratch + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    return pattern;
}

bool is_mounted(const std::string &path) {
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountpoint;
        fields >> id >> parent >> device >> root >> mountpoint;
        if (unescape(mountpoint) == path) return true;
    }
    return false;
}

Mount::Mount(std::string driver, std::string image, std::string mountpoint, std::string log)
    : driver_(std::move(driver)), image_(std::move(image)), mountpoint_(std::move(mountpoint)),
      log_(std::move(log)) {}

Mount::~Mount() {
    stop();
}

std::string Mount::start(const std::string &options) {
    if (running()) return "already running";
    if (is_mounted(mountpoint_)) return mountpoint_ + " is already a mount point";

    std::vector<std::string> args{
        driver_, "-o", "no_detach" + (options.empty() ? "" : "," + options), image_, mountpoint_};
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return failed("fork");
    if (pid == 0) {
        // The driver goes when the test process does, even when it dies of
        // a signal: on SIGTERM it unmounts and closes the image.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        int in = open("/dev/null", O_RDONLY);
        int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(127);
        execv(driver_.c_str(), argv.data());
        _exit(127);
    }
    pid_ = pid;

    // The kernel holds requests until the driver answers FUSE_INIT, so the
    // mount point is usable as soon as it appears.
    const auto deadline = std::chrono::steady_clock::now() + GUARD;
    while (!is_mounted(mountpoint_)) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return driver_ + " " + describe_status(status) + " before mounting:\n" + log();
        }
        if (std::chrono::steady_clock::now() > deadline) {
            std::string problem = stop();
            return driver_ + " did not mount " + mountpoint_ + "; " + problem + "\n" + log();
        }
        std::this_thread::sleep_for(POLL);
    }
    return {};
}

std::string Mount::stop() {
    if (!running()) return {};
    std::string problems;
    if (is_mounted(mountpoint_) && umount2(mountpoint_.c_str(), 0) != 0) {
        problems += failed("umount " + mountpoint_) + "; ";
        umount2(mountpoint_.c_str(), MNT_DETACH);
    }
    // The driver writes back and closes the image when it sees the unmount.
    const auto deadline = std::chrono::steady_clock::now() + GUARD;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (done < 0) {
            problems += failed("waitpid") + "; ";
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            problems += driver_ + " did not exit after the unmount; ";
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(POLL);
    }
    pid_ = -1;
    if (problems.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        problems += driver_ + " " + describe_status(status) + "; ";
    return problems;
}

std::string Mount::kill_driver(int signal) {
    if (!running()) return "not running";
    std::string problems;
    if (::kill(pid_, signal) != 0) problems += failed("kill") + "; ";
    const auto deadline = std::chrono::steady_clock::now() + GUARD;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            if (!(WIFSIGNALED(status) && WTERMSIG(status) == signal))
                problems += driver_ + " " + describe_status(status) + "; ";
            break;
        }
        if (done < 0) {
            problems += failed("waitpid") + "; ";
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            problems += driver_ + " did not die; ";
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(POLL);
    }
    pid_ = -1;
    // The driver is gone, so the mount can only be detached, as umount -l does.
    if (is_mounted(mountpoint_) && umount2(mountpoint_.c_str(), MNT_DETACH) != 0)
        problems += failed("umount -l " + mountpoint_) + "; ";
    return problems;
}

std::string Mount::log() const {
    std::ifstream in(log_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace e2e
