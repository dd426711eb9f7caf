/*
 * Loads the plugin once per process and gives tests real NTFS images to run it on. An Image owns
 * the temporary file, a Volume mounts it, and a Node holds one open inode, which has to be closed
 * before its volume is unmounted. The builders create an entry under an Uncounted guard, close it
 * so that it is written back, then reopen it by path, so a test starts from what the volume holds.
 * Log messages go to one process-wide list that LogCapture empties and reads.
 */
#include "host.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

extern "C" {
#include <ntfs-3g/reparse.h>
}

#ifndef CIRROVA_PLUGIN_PATH
#error "CIRROVA_PLUGIN_PATH must name the built plugin"
#endif

namespace host {

// ------------------------------------------------------------------ plugin

namespace {

Plugin load() {
    const char *path = plugin_path();
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        std::abort();
    }
    auto init = reinterpret_cast<const plugin_operations *(*)(le32)>(dlsym(handle, "init"));
    if (!init) {
        std::fprintf(stderr, "%s has no init: %s\n", path, dlerror());
        std::abort();
    }
    return {handle, init};
}

} // namespace

// An empty CIRROVA_PLUGIN counts as unset and falls back to the built path.
const char *plugin_path() {
    const char *chosen = std::getenv("CIRROVA_PLUGIN");
    return chosen && *chosen ? chosen : CIRROVA_PLUGIN_PATH;
}

const Plugin &plugin() {
    static const Plugin loaded = load();
    return loaded;
}

const plugin_operations &ops() {
    // The tag goes to init in little-endian form, and init runs on the first call only. A null
    // table aborts the process, since there is nothing a reference could be bound to.
    static const plugin_operations *table = plugin().init(cpu_to_le32(ntfs::CLOUD_TAG));
    if (!table) {
        ADD_FAILURE() << "init refused the cloud tag";
        std::abort();
    }
    return *table;
}

// --------------------------------------------------------------- log capture

namespace {

// Shared by every LogCapture: constructing a second one while the first lives empties the first
// one's list too.
std::vector<Message> captured;

int capture(const char *function, const char *file, int line, u32 level, void *, const char *format,
            va_list args) {
    // Saved before anything else, because formatting and growing the vector may change errno. It
    // is put back at the end, so that logging does not alter the error the code that logged is
    // about to report. Text beyond 1023 characters is cut.
    int error = errno;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    captured.push_back({function ? function : "", file ? file : "", text, line, level, error});
    errno = error;
    return 0;
}

// ntfs_log_set_levels adds these to the levels already on. Debug, trace and verbose are not in the
// mask.
constexpr u32 LOGGED_LEVELS = NTFS_LOG_LEVEL_INFO | NTFS_LOG_LEVEL_QUIET | NTFS_LOG_LEVEL_WARNING |
                              NTFS_LOG_LEVEL_ERROR | NTFS_LOG_LEVEL_PERROR |
                              NTFS_LOG_LEVEL_CRITICAL | NTFS_LOG_LEVEL_PROGRESS;

} // namespace

LogCapture::LogCapture() {
    captured.clear();
    ntfs_log_set_levels(LOGGED_LEVELS);
    ntfs_log_set_handler(capture);
}

LogCapture::~LogCapture() {
    // Installs the library's stderr handler, whatever handler was there before the capture.
    ntfs_log_set_handler(ntfs_log_handler_stderr);
}

// The file name is compared exactly, so messages match only if the plugin was compiled with this
// relative spelling of its source path.
std::vector<Message> LogCapture::plugin() const {
    std::vector<Message> own;
    for (const Message &m : captured)
        if (m.file == "src/cirrova.cpp") own.push_back(m);
    return own;
}

void LogCapture::clear() {
    captured.clear();
}

// ------------------------------------------------------------------ volume

Image::Image(std::uint64_t size, unsigned cluster_size) {
    // A writable array, since mkdtemp replaces the X's in place. If it fails, dir_ stays empty and
    // the destructor removes nothing.
    char templ[] = "/tmp/cirrova-test-XXXXXX";
    if (!mkdtemp(templ)) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    dir_ = templ;
    path_ = dir_ + "/volume.img";
    std::string err = ntfsvol::make_image(path_, size, {}, cluster_size);
    if (!err.empty()) ADD_FAILURE() << err;
}

Image::~Image() {
    // With an error_code, remove_all reports a failed removal without throwing a filesystem error
    // out of the destructor.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Takes ownership of `ni` and of the reparse buffer the library allocates, but only borrows `dir`,
// which must stay open until this node is closed.
Node::Node(ntfs_inode *ni, ntfs_inode *dir) : ni(ni), dir(dir) {
    if (ni) reparse = ntfs_get_reparse_point(ni);
}

Node::Node(Node &&other) noexcept : ni(other.ni), reparse(other.reparse), dir(other.dir) {
    other.ni = nullptr;
    other.reparse = nullptr;
}

Node &Node::operator=(Node &&other) noexcept {
    if (this != &other) {
        close();
        // After close() both own pointers are null, so the swaps leave `other` empty and its
        // destructor has nothing to free.
        std::swap(ni, other.ni);
        std::swap(reparse, other.reparse);
        dir = other.dir;
    }
    return *this;
}

Node::~Node() {
    close();
}

// Can be called repeatedly: the pointers are nulled, so the destructor does nothing after an
// explicit close. The guard keeps these closes out of the plugin's counts.
void Node::close() {
    Uncounted host_work;
    std::free(reparse);
    reparse = nullptr;
    if (ni) {
        if (dir)
            ntfs_inode_close_in_dir(ni, dir);
        else
            ntfs_inode_close(ni);
    }
    ni = nullptr;
}

// The reparse buffer is still the host's to free. Only the inode is given up, for instance after
// ntfs_delete, which closes it even when it fails.
void Node::release() {
    std::free(reparse);
    reparse = nullptr;
    ni = nullptr;
}

Volume::Volume(const std::string &image) : image_(image) {
    remount();
}

Volume::~Volume() {
    unmount();
}

bool Volume::unmount() {
    if (!vol_) return true;
    int result = ntfs_umount(vol_, FALSE);
    // Cleared even when the unmount failed, so the destructor or remount() never passes the same
    // volume twice.
    vol_ = nullptr;
    return result == 0;
}

void Volume::remount() {
    unmount();
    vol_ = ntfs_mount(image_.c_str(), static_cast<ntfs_mount_flags>(0));
    if (!vol_) ADD_FAILURE() << "ntfs_mount " << image_ << ": " << std::strerror(errno);
}

Node Volume::open(const std::string &path) {
    ntfs_inode *ni = ntfs_pathname_to_inode(vol_, nullptr, path.c_str());
    if (!ni) ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
    return Node(ni, nullptr);
}

Node Volume::open_in(const Node &dir, const std::string &name) {
    ntfs_inode *ni = ntfs_pathname_to_inode(vol_, dir.ni, name.c_str());
    if (!ni) ADD_FAILURE() << "cannot open " << name << ": " << std::strerror(errno);
    return Node(ni, dir.ni);
}

namespace {

// Gives parent and name: "/a/b" becomes "/a" and "b", while "/a" and "a" both become "/" and "a".
std::pair<std::string, std::string> split(const std::string &path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {"/", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace

Node Volume::file(const std::string &path, const std::string &content, std::uint32_t tag,
                  bool offline) {
    return make_file(path, content, tag, offline, false);
}

Node Volume::sparse_file(const std::string &path, const std::string &content, std::uint32_t tag) {
    return make_file(path, content, tag, false, true);
}

Node Volume::make_file(const std::string &path, const std::string &content, std::uint32_t tag,
                       bool offline, bool sparse) {
    auto [parent, name] = split(path);
    {
        // Declared first and so destroyed last: `file` closes while `dir` is still open, then
        // `dir` closes, both still under the guard.
        Uncounted host_work;
        Node dir = open(parent);
        Node file(ntfsvol::create(dir.ni, name, S_IFREG), dir.ni);
        if (!file) {
            ADD_FAILURE() << "cannot create " << path << ": " << std::strerror(errno);
            return {};
        }
        if (sparse) {
            EXPECT_EQ(0, ntfsvol::write_sparse(file.ni, content.data(), content.size()));
        } else if (!content.empty()) {
            EXPECT_EQ(0, ntfsvol::write_data(file.ni, content.data(), content.size()));
        }
        // Compressed data is left as a driver leaves it at the close.
        EXPECT_EQ(0, ntfsvol::finish_data(file.ni));
        if (tag) {
            EXPECT_EQ(0, ntfsvol::set_reparse(file.ni, tag));
        }
        if (offline) ntfsvol::add_attributes(file.ni, ntfs::FILE_ATTRIBUTE_OFFLINE);
    }
    return open(path);
}

Node Volume::dir(const std::string &path, std::uint32_t tag, int entries) {
    auto [parent, name] = split(path);
    {
        Uncounted host_work;
        Node up = open(parent);
        Node dir(ntfsvol::create(up.ni, name, S_IFDIR), up.ni);
        if (!dir) {
            ADD_FAILURE() << "cannot create " << path << ": " << std::strerror(errno);
            return {};
        }
        if (tag) {
            EXPECT_EQ(0, ntfsvol::set_reparse(dir.ni, tag));
        }
        for (int i = 0; i < entries; ++i) {
            ntfs_inode *entry = ntfsvol::create(dir.ni, "f" + std::to_string(i), S_IFREG);
            EXPECT_NE(nullptr, entry) << std::strerror(errno);
            if (entry) ntfs_inode_close_in_dir(entry, dir.ni);
        }
    }
    return open(path);
}

Node Volume::compressed_dir(const std::string &path, std::uint32_t tag) {
    {
        // Closed, and so written back, before anything is created in it.
        Node dir = this->dir(path, tag);
        if (!dir) return {};
        // This guard ends before `dir` is destroyed, but close() takes one of its own.
        Uncounted host_work;
        EXPECT_EQ(0, ntfsvol::set_compressed(dir.ni));
    }
    return open(path);
}

std::string data_of(ntfs_inode *ni) {
    // The calls below reach the counting wrappers, so without the guard this handle would be added
    // to the plugin's opened and closed totals.
    Uncounted host_work;
    ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (!na) {
        ADD_FAILURE() << "no data in inode " << ni->mft_no << ": " << std::strerror(errno);
        return {};
    }
    // On a 32-bit host a size_t holds less than some data sizes do.
    if (static_cast<std::uint64_t>(na->data_size) > std::string().max_size()) {
        ADD_FAILURE() << "inode " << ni->mft_no << " holds " << na->data_size
                      << " bytes, more than memory can";
        ntfs_attr_close(na);
        return {};
    }
    std::string data(static_cast<std::size_t>(na->data_size), '\0');
    // A short read fails the test but still returns the full length, with zero bytes where nothing
    // was read.
    EXPECT_EQ(na->data_size, ntfs_attr_pread(na, 0, na->data_size, data.data()));
    ntfs_attr_close(na);
    return data;
}

// An empty result means either an empty file or a failed open; the latter has already been
// recorded as a test failure.
std::string Volume::content(const std::string &path) {
    Node node = open(path);
    return node ? data_of(node.ni) : std::string();
}

ntfsvol::DataLayout Volume::layout(const std::string &path) {
    Node node = open(path);
    ntfsvol::DataLayout layout;
    if (node) {
        Uncounted host_work;
        EXPECT_EQ(0, ntfsvol::data_layout(node.ni, &layout)) << path;
    }
    return layout;
}

// Units are little-endian, as NTFS stores names, with no terminator: name_of(3, 'a') gives three
// units of 0x0061, and the caller passes the length separately.
std::vector<ntfschar> name_of(std::size_t units, char fill) {
    return std::vector<ntfschar>(units, cpu_to_le16(static_cast<u16>(fill)));
}

} // namespace host
