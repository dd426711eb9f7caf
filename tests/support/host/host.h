// The test host: plays the ntfs-3g driver around the plugin. It makes real
// NTFS images, opens them with libntfs-3g, builds placeholders, loads the
// built plugin as the driver does, captures its log messages and wraps the
// library calls the plugin makes (counting them and injecting faults).
#pragma once

#include "ntfs_volume.h"

#define FUSE_USE_VERSION 26
#include <fuse.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <ntfs-3g/logging.h>
#include <ntfs-3g/plugin.h>
}

namespace host {

// ------------------------------------------------------------------ plugin

// The built shared object, dlopen()ed once per process with RTLD_NOW so that
// a symbol it cannot bind fails the load at once.
struct Plugin {
    void *handle;
    const plugin_operations *(*init)(le32 tag);
};
const Plugin &plugin();
// The built plugin, or the file named by $CIRROVA_PLUGIN (an installed copy).
const char *plugin_path();

// The operations table for the cloud tag; fails the test if refused.
const plugin_operations &ops();

// --------------------------------------------------------------- log capture

struct Message {
    std::string function, file, text;
    int line;
    std::uint32_t level;
    int error; // errno when the message was logged
};

// Captures every libntfs-3g log message while it lives.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    // Messages logged from the plugin's own source file.
    std::vector<Message> plugin() const;
    void clear();
};

// ------------------------------------------------- wrapped library calls

enum class Call {
    attr_open,
    attr_close,
    attr_pread,
    attr_pwrite,
    attr_truncate,
    attr_pclose,
    readdir,
    create,
    link,
    delete_,
    inode_close,
    check_empty_dir,
    get_search_ctx,
    attr_lookup,
    put_search_ctx,
    count_
};

// What a wrapped call made by the plugin does instead of its usual work.
struct Fault {
    enum Kind { pass, shorten, result } kind = pass;
    std::int64_t value = 0; // shorten: the count passed on; result: the value returned
    int error = 0;          // result: errno set before returning

    static Fault shortened(std::int64_t count) { return {shorten, count, 0}; }
    // For attr_close, which returns nothing: it closes, then leaves `error`
    // in errno, as a close that wrote something back may. For
    // put_search_ctx: it ends the search, then leaves `error` in errno, as
    // the free it ends with may.
    static Fault returns(std::int64_t value, int error = 0) { return {result, value, error}; }
};

// Calls made by the plugin to each wrapped function, the attribute handles
// it opened and closed, the attribute searches it began and ended, and the
// failures the library (or a fault) gave it.
// Calls from inside libntfs-3g are not counted, nor the host's own while an
// Uncounted guard lives. (A return address in the plugin would not do: the
// plugin may reach a function by a tail call.)
struct Counters {
    unsigned calls[static_cast<int>(Call::count_)] = {};
    unsigned opened = 0, closed = 0;
    unsigned searches_begun = 0, searches_ended = 0;
    unsigned failures = 0;
    int failure_error = 0; // the errno the latest failure left
    unsigned of(Call c) const { return calls[static_cast<int>(c)]; }
};
Counters &counters();
// Faults consumed, in order, by the next calls of `call` from the plugin.
// delete_ and inode_close cannot be faulted: arming them fails the test.
void arm(Call call, std::vector<Fault> faults);
void disarm();

// While it lives, the test's own calls into the library are neither counted
// nor faulted.
class Uncounted {
  public:
    Uncounted();
    ~Uncounted();
    Uncounted(const Uncounted &) = delete;
    Uncounted &operator=(const Uncounted &) = delete;

  private:
    bool outer_;
};

// ------------------------------------------------------------------ volume

// A fresh NTFS image in its own temporary directory, removed afterwards.
class Image {
  public:
    // `cluster_size` 0: mkntfs's choice, 4 KiB.
    explicit Image(std::uint64_t size = 64ull << 20, unsigned cluster_size = 0);
    ~Image();
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string dir_, path_;
};

// An inode as the driver holds it: opened, with its reparse data read.
// Closed in its directory when `dir` is set (as the driver does), or alone.
struct Node {
    ntfs_inode *ni = nullptr;
    REPARSE_POINT *reparse = nullptr;
    ntfs_inode *dir = nullptr;

    Node() = default;
    Node(ntfs_inode *ni, ntfs_inode *dir);
    Node(Node &&other) noexcept;
    Node &operator=(Node &&other) noexcept;
    ~Node();
    void close();
    // Forgets the inode without closing it (for calls that close it).
    void release();
    explicit operator bool() const { return ni != nullptr; }
};

// The image mounted with libntfs-3g in this process.
class Volume {
  public:
    explicit Volume(const std::string &image);
    ~Volume();
    ntfs_volume *vol() const { return vol_; }
    // Unmounts; returns whether the library did so cleanly.
    bool unmount();
    void remount();

    // Opens an inode by path from the root ("/dir/file"), alone.
    Node open(const std::string &path);
    // Opens `name` inside the open directory `dir`, to be closed in it.
    Node open_in(const Node &dir, const std::string &name);

    // Creates a file in `parent` (the root when null) with `content`, makes
    // it a placeholder with `tag` unless `tag` is 0, and flags it offline.
    Node file(const std::string &path, const std::string &content = {},
              std::uint32_t tag = ntfs::CLOUD_TAG, bool offline = false);
    // Creates a directory, a placeholder with `tag` unless it is 0, holding
    // `entries` empty plain files named "f0", "f1", ...
    Node dir(const std::string &path, std::uint32_t tag = ntfs::CLOUD_TAG, int entries = 0);
    // Creates a directory like dir(), marked compressed: the files made in
    // it get compressed data, written block by block and finished as the
    // driver finishes a file at its close.
    Node compressed_dir(const std::string &path, std::uint32_t tag = ntfs::CLOUD_TAG);
    // Creates a file like file(), with the all-zero clusters of `content`
    // left as holes of sparse data.
    Node sparse_file(const std::string &path, const std::string &content,
                     std::uint32_t tag = ntfs::CLOUD_TAG);

    // Content of the unnamed data attribute of the inode at `path`.
    std::string content(const std::string &path);
    // How that data lies on the volume.
    ntfsvol::DataLayout layout(const std::string &path);

  private:
    Node make_file(const std::string &path, const std::string &content, std::uint32_t tag,
                   bool offline, bool sparse);

    std::string image_;
    ntfs_volume *vol_ = nullptr;
};

// Content of the unnamed data attribute of an open inode.
std::string data_of(ntfs_inode *ni);

// A name of `units` UTF-16 units, all of them ASCII `fill`.
std::vector<ntfschar> name_of(std::size_t units, char fill = 'n');

} // namespace host
