// See folder_watch.h.

#include "folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace cirrova::dolphin {

namespace {

// What changes an entry's state: its attributes (setxattr), its content.
constexpr std::uint32_t EVENTS = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO;

} // namespace

FolderWatch::FolderWatch(std::size_t max)
    : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), max_(max) {}

FolderWatch::~FolderWatch() {
    if (fd_ >= 0) close(fd_);
}

void FolderWatch::forget(int wd) {
    folders_.erase(wd);
    order_.erase(std::remove(order_.begin(), order_.end(), wd), order_.end());
}

void FolderWatch::watch(const std::string &folder) {
    // The folder watched last returns here without a system call, so asking again for each entry
    // read from one folder costs little. Both containers hold the same descriptors, so the lookup
    // by order_.back() adds no entry to folders_.
    if (fd_ < 0 || (!order_.empty() && folders_[order_.back()] == folder)) return;
    // The same folder gives the same descriptor again.
    const int wd = inotify_add_watch(fd_, folder.c_str(), EVENTS | IN_ONLYDIR);
    if (wd < 0) return;
    // Dropping the old place first moves a folder already watched to the newest end and keeps it
    // from counting against max_. With max_ 2 and order_ {5, 7}, watching 5 again gives {7, 5} and
    // evicts nothing.
    forget(wd);
    while (order_.size() >= max_) {
        // The kernel answers a removal with an IN_IGNORED event; when changed() reads it, forget()
        // finds nothing left to erase and does no harm.
        inotify_rm_watch(fd_, order_.front());
        forget(order_.front());
    }
    folders_.emplace(wd, folder);
    order_.push_back(wd);
}

std::vector<std::string> FolderWatch::changed() {
    std::vector<std::string> paths;
    if (fd_ < 0) return paths;
    // A read returns whole events, and the buffer has room for one with the longest file name, so
    // no event is split between two reads.
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) return paths; // EAGAIN: nothing more
        const auto size = static_cast<std::size_t>(n);
        for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const std::size_t end = at + sizeof event + event.len;
            if (end > size) break;
            const char *name = buffer + at + sizeof event;
            if (event.mask & IN_IGNORED) {
                forget(event.wd); // the folder went, or was let go
            } else if (event.len > 0 && name[0] != '\0') {
                // Events queued before a folder was let go may still arrive; their descriptor is
                // no longer known, and they are dropped.
                const auto folder = folders_.find(event.wd);
                if (folder != folders_.end())
                    paths.push_back((folder->second == "/" ? "" : folder->second) + "/" +
                                    std::string(name, strnlen(name, event.len)));
            }
            at = end;
        }
    }
}

} // namespace cirrova::dolphin
