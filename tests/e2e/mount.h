// Running the real ntfs-3g drivers over FUSE with the built plugin, without
// changing anything on the host. The test process runs inside the sandbox
// (scripts/sandbox): a private mount namespace whose overlay puts the built
// plugin in the driver's plugin directory, and a scratch tmpfs for images
// and mount points. Drivers are started and stopped through its command
// line, the one way every suite mounts.
#pragma once

#include <string>

namespace e2e {

// The process's place in the sandbox.
struct Sandbox {
    // What is missing, or empty.
    std::string error;
    // A tmpfs directory, private to this process, for images and mount points.
    std::string scratch;
};
const Sandbox &sandbox();

// Runs the test executable again inside a new sandbox with the built plugin,
// with the same arguments, unless it already runs in one. Returns only when
// it does, or when the arguments only list the tests.
void enter_sandbox(int argc, char **argv);

// A fresh directory inside the scratch space.
std::string make_directory(const std::string &prefix);

// The plugin's log lines and the driver's own messages that tell whether the
// plugin was loaded and whether any of its calls failed.
constexpr const char *PLUGIN_BANNER = "Cirrova plugin " CIRROVA_VERSION " for ntfs-3g";
constexpr const char *PLUGIN_ERRORS[] = {"Error in Cirrova plugin call", "cirrova_read error",
                                         "cirrova_write error", "Could not load plugin"};

// One run of a driver on an image: started by start(), stopped (unmounted and
// waited for) by stop() or on destruction, whatever path leaves the test.
class Mount {
  public:
    Mount(std::string driver, std::string image, std::string mountpoint, std::string log);
    ~Mount();
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;

    // Starts the driver and waits until the mount point is mounted. Returns
    // what went wrong, or an empty string.
    std::string start(const std::string &options = {});
    // Unmounts and waits for the driver to exit, so that the image is
    // complete. Returns what went wrong, or an empty string.
    std::string stop();

    // Kills the driver with `signal`, as a crash would, waits for it and
    // detaches its dead mount, whose requests fail with ENOTCONN. Returns
    // what went wrong, or an empty string.
    std::string kill_driver(int signal);

    bool running() const { return running_; }
    // Everything the driver wrote on stdout and stderr so far.
    std::string log() const;

  private:
    std::string driver_, image_, mountpoint_, log_;
    bool running_ = false;
};

} // namespace e2e
