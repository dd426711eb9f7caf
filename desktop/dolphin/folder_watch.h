// A watch (inotify) of the entries of some folders: which entry changed.
// inotify sees every change made through this kernel, FUSE mounts included,
// where KDirWatch falls back to polling the folder's own times (KF6 does so
// for FUSE), which a change of an entry's attributes leaves as they are.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace cirrova::dolphin {

class FolderWatch {
  public:
    // Watches at most `max` folders: those asked to be watched last.
    explicit FolderWatch(std::size_t max);
    ~FolderWatch();
    FolderWatch(const FolderWatch &) = delete;
    FolderWatch &operator=(const FolderWatch &) = delete;

    // Readable when changes wait; -1 when inotify cannot be had.
    int fd() const { return fd_; }

    // Watches the entries of `folder` (an absolute path).
    void watch(const std::string &folder);

    // The paths of the entries whose attributes or content changed since the
    // last call; does not wait.
    std::vector<std::string> changed();

  private:
    void forget(int wd);

    int fd_;
    std::size_t max_;
    std::unordered_map<int, std::string> folders_; // by watch descriptor
    std::deque<int> order_;                        // the latest watched last
};

} // namespace cirrova::dolphin
