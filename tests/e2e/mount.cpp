/*
 * Runs the sandbox's command line for every step on a driver: mounting, unmounting and killing are
 * each one run of that tool, whose output is handed back when it fails. The environment variable
 * CIRROVA_SANDBOX tells whether the process is already inside: enter_sandbox starts the tool in
 * its place when the variable is not set, and sandbox() later takes the scratch path from it. A
 * Mount tracks its driver with a single flag, raised by a successful start.
 */
#include "mount.h"

#include "process.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#ifndef CIRROVA_PLUGIN_PATH
#error "CIRROVA_PLUGIN_PATH must name the built plugin"
#endif
#ifndef CIRROVA_SANDBOX_TOOL
#error "CIRROVA_SANDBOX_TOOL must name the sandbox's command line"
#endif

namespace e2e {
namespace {

// The sandbox's command line, with `args`: its output when it fails.
std::string sandbox_tool(std::vector<std::string> args) {
    args.insert(args.begin(), CIRROVA_SANDBOX_TOOL);
    std::string output;
    return ntfsvol::run(args, &output) == 0 ? std::string() : output;
}

} // namespace

const Sandbox &sandbox() {
    // Built from the environment at the first call and kept, so later changes to the variable go
    // unseen.
    static const Sandbox box = [] {
        Sandbox b;
        const char *scratch = std::getenv("CIRROVA_SANDBOX");
        if (scratch && *scratch)
            b.scratch = scratch;
        else
            b.error = "not in a sandbox: run the tests through " CIRROVA_SANDBOX_TOOL " run";
        return b;
    }();
    return box;
}

void enter_sandbox(int argc, char **argv) {
    if (std::getenv("CIRROVA_SANDBOX") || testing::GTEST_FLAG(list_tests)) return;
    char self[4096];
    // readlink writes no terminating null, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0) return; // the tests then say they are not in a sandbox
    self[n] = '\0';
    std::vector<const char *> args{CIRROVA_SANDBOX_TOOL, "run", "--plugin",
                                   CIRROVA_PLUGIN_PATH,  "--",  self};
    // argv[0] is left out, since self already stands in its place after "--".
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    // execv returns only on failure, and the caller then carries on in this process.
    execv(args[0], const_cast<char *const *>(args.data()));
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
}

std::string make_directory(const std::string &prefix) {
    std::string pattern = sandbox().scratch + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    return pattern;
}

Mount::Mount(std::string driver, std::string image, std::string mountpoint, std::string log)
    : driver_(std::move(driver)), image_(std::move(image)), mountpoint_(std::move(mountpoint)),
      log_(std::move(log)) {}

Mount::~Mount() {
    stop();
}

std::string Mount::start(const std::string &options) {
    if (running()) return "already running";
    std::string problem =
        sandbox_tool({"mount", mountpoint_, log_, driver_, "-o",
                      "no_detach" + (options.empty() ? "" : "," + options), image_, mountpoint_});
    running_ = problem.empty();
    return problem;
}

std::string Mount::stop() {
    if (!running()) return {};
    // Cleared before the tool runs, so the destructor does not repeat an unmount that failed.
    running_ = false;
    return sandbox_tool({"unmount", mountpoint_});
}

std::string Mount::kill_driver(int signal) {
    if (!running()) return "not running";
    running_ = false;
    return sandbox_tool({"kill", mountpoint_, std::to_string(signal)});
}

std::string Mount::log() const {
    std::ifstream in(log_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace e2e
