// Running the real ntfs-3g drivers over FUSE with the built plugin, without
// changing anything on the host: the test process moves into a private mount
// namespace, lays a tmpfs over a scratch directory for its files, and puts an
// overlay on the library directory whose upper layer holds the plugin.
#pragma once

#include <sys/types.h>

#include <string>

namespace e2e {

// The process's private scratch space, set up on first use.
struct Sandbox {
    // Why the tests cannot run here (not root, no /dev/fuse), or empty.
    std::string skip;
    // What failed while setting up, or empty.
    std::string error;
    // A tmpfs directory, private to this process, for images and mount points.
    std::string scratch;
};
const Sandbox &sandbox();

// A fresh directory inside the scratch space.
std::string make_directory(const std::string &prefix);

// The plugin's log lines and the driver's own messages that tell whether the
// plugin was loaded and whether any of its calls failed.
constexpr const char *PLUGIN_BANNER = "Cirrova plugin 1.2.0 for ntfs-3g";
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

    bool running() const { return pid_ > 0; }
    // Everything the driver wrote on stdout and stderr so far.
    std::string log() const;

  private:
    std::string driver_, image_, mountpoint_, log_;
    pid_t pid_ = -1;
};

// Whether `path` is a mount point in this process's namespace.
bool is_mounted(const std::string &path);

} // namespace e2e
