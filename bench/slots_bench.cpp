// Each data slot of the plugin against the library sequence it performs,
// written out here, on a real mkntfs image in this process.
//
// The built plugin is dlopen()ed as the driver does; this executable exports
// nothing, so the plugin's calls bind straight to libntfs-3g (checked at
// start). One benchmark per slot runs rounds of a block of handler calls and
// a block of bare calls on the same inode, in alternating order, and reports
// both per-call times and their ratio: drift between the two cancels.
//
//   slots_bench [google-benchmark flags]
//   slots_bench --callgrind=CASE:handler|bare [--calls=N]
//       runs N calls of one side (after an uncounted warm-up) with callgrind
//       collecting only around them: valgrind --tool=callgrind
//       --instr-atstart=no --collect-atstart=no (bench/callgrind.sh does).
//   slots_bench --list
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#define FUSE_USE_VERSION 26
#include <fuse.h>

#include "ntfs_volume.h"

extern "C" {
#include <ntfs-3g/logging.h>
#include <ntfs-3g/plugin.h>
#include <ntfs-3g/reparse.h>
}

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#ifndef CIRROVA_PLUGIN_PATH
#error "CIRROVA_PLUGIN_PATH must name the built plugin"
#endif

namespace {

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "slots_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string error_text(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

// ------------------------------------------------------------ the volume

// A fresh image mounted with libntfs-3g and the plugin's table, for the
// whole process.
struct Bench {
    std::string dir, image;
    ntfs_volume *vol = nullptr;
    const plugin_operations *ops = nullptr;

    Bench() {
        const char *plugin_file = std::getenv("CIRROVA_PLUGIN");
        if (!plugin_file || !*plugin_file) plugin_file = CIRROVA_PLUGIN_PATH;
        void *handle = dlopen(plugin_file, RTLD_NOW | RTLD_LOCAL);
        if (!handle) die(std::string("cannot load the plugin: ") + dlerror());
        auto init = reinterpret_cast<const plugin_operations *(*)(le32)>(dlsym(handle, "init"));
        if (!init) die("the plugin has no init");
        check_binding();
        ops = init(cpu_to_le32(ntfs::CLOUD_TAG));
        if (!ops) die("init refused the cloud tag");

        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cirrova-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) die(error_text("mkdtemp"));
        dir = pattern;
        image = dir + "/volume.img";
        std::string err = ntfsvol::make_image(image, 256ull << 20);
        if (!err.empty()) die(err);
        vol = ntfs_mount(image.c_str(), static_cast<ntfs_mount_flags>(0));
        if (!vol) die(error_text("ntfs_mount"));
    }

    // The plugin's undefined symbols bind in the global scope; what that
    // scope gives for them must be libntfs-3g itself, not a wrapper.
    static void check_binding() {
        for (const char *name :
             {"ntfs_attr_open", "ntfs_attr_pread", "ntfs_attr_pwrite", "ntfs_attr_truncate",
              "ntfs_attr_close", "ntfs_readdir", "ntfs_create", "ntfs_delete"}) {
            Dl_info info{};
            void *symbol = dlsym(RTLD_DEFAULT, name);
            if (!symbol || !dladdr(symbol, &info) || !info.dli_fname ||
                !std::strstr(info.dli_fname, "libntfs-3g"))
                die(std::string(name) + " does not resolve to libntfs-3g");
        }
    }

    void close() {
        if (vol && ntfs_umount(vol, FALSE)) std::fprintf(stderr, "slots_bench: unclean unmount\n");
        vol = nullptr;
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        dir.clear();
    }
};

Bench &bench() {
    static Bench b;
    return b;
}

// An inode held open as the driver holds it during a request, with the
// reparse data the driver would hand the plugin.
struct Held {
    ntfs_inode *ni = nullptr;
    REPARSE_POINT *reparse = nullptr;

    explicit Held(const std::string &path) {
        ni = ntfs_pathname_to_inode(bench().vol, nullptr, path.c_str());
        if (!ni) die(error_text("open " + path));
        reparse = ntfs_get_reparse_point(ni);
        if (!reparse) die(error_text("no reparse point on " + path));
    }
    ~Held() {
        std::free(reparse);
        if (ni) ntfs_inode_close(ni);
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
};

ntfs_inode *open_root() {
    ntfs_inode *root = ntfs_inode_open(bench().vol, FILE_root);
    if (!root) die(error_text("open root"));
    return root;
}

// A placeholder file in the root holding `size` bytes of a non-zero pattern.
std::string placeholder_file(const std::string &name, std::size_t size) {
    // 1 MiB of a 23-byte cycle, repeated.
    std::string pattern(1 << 20, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>('a' + i % 23);
    ntfs_inode *root = open_root();
    if (ntfsvol::add(
            root, name,
            {.content = pattern, .size = static_cast<std::int64_t>(size), .tag = ntfs::CLOUD_TAG}))
        die(error_text("make " + name));
    ntfs_inode_close(root);
    return "/" + name;
}

// A placeholder directory in the root holding `entries` empty plain files.
std::string placeholder_dir(const std::string &name, int entries) {
    ntfs_inode *root = open_root();
    ntfs_inode *dir = ntfsvol::create(root, name, {.directory = true, .tag = ntfs::CLOUD_TAG});
    if (!dir) die(error_text("make " + name));
    for (int i = 0; i < entries; ++i)
        if (ntfsvol::add(dir, "f" + std::to_string(i), {}))
            die(error_text("create entry in " + name));
    ntfs_inode_close_in_dir(dir, root);
    ntfs_inode_close(root);
    return "/" + name;
}

// ------------------------------------------------------------- the cases

enum class Side { handler, bare };

// How the work of a block is measured: by the clock, or by switching
// callgrind's collection on around it.
struct Clock {
    using time_point = std::chrono::steady_clock::time_point;
    static time_point start() { return std::chrono::steady_clock::now(); }
    static std::int64_t stop(time_point since) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - since)
            .count();
    }
};

struct Collect {
    using time_point = int;
    static time_point start() {
        CALLGRIND_TOGGLE_COLLECT;
        return 0;
    }
    static std::int64_t stop(time_point) {
        CALLGRIND_TOGGLE_COLLECT;
        return 0;
    }
};

// A case is the state one slot works on plus, for each side, call(k): the
// k-th call of a block, returning a value both sides must agree on. Cases
// whose calls need untimed work between them (create/unlink) measure
// themselves in block().
struct Case {
    virtual ~Case() = default;
    // Read once: the handler side pays for nothing the bare side does not.
    const plugin_operations *const ops = bench().ops;
};

fuse_file_info no_flags() {
    fuse_file_info fi{};
    return fi;
}

// read, clipped to the data and looped over short counts as the plugin does.
s64 bare_read(ntfs_inode *ni, char *buf, size_t size, off_t offset) {
    ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, nullptr, 0);
    if (!na) return -errno;
    s64 total = 0;
    if (offset > na->data_size)
        size = 0;
    else if (size > static_cast<u64>(na->data_size - offset))
        size = static_cast<size_t>(na->data_size - offset);
    while (size > 0) {
        s64 n = ntfs_attr_pread(na, offset, static_cast<s64>(size), buf + total);
        if (n <= 0) {
            total = n < 0 ? -errno : -EIO;
            break;
        }
        total += n;
        offset += n;
        size -= static_cast<size_t>(n);
    }
    ntfs_attr_close(na);
    return total;
}

s64 bare_write(ntfs_inode *ni, const char *buf, size_t size, off_t offset) {
    ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, nullptr, 0);
    if (!na) return -errno;
    s64 total = 0;
    while (size > 0) {
        s64 n = ntfs_attr_pwrite(na, offset, static_cast<s64>(size), buf + total);
        if (n <= 0) {
            total = n < 0 ? -errno : -EIO;
            break;
        }
        total += n;
        offset += n;
        size -= static_cast<size_t>(n);
    }
    ntfs_attr_close(na);
    return total;
}

constexpr std::size_t DATA_FILE_SIZE = 4 << 20;

template <std::size_t Size> struct Read : Case {
    static constexpr int block = Size <= 4096 ? 64 : 8;
    Held file{placeholder_file("read-" + std::to_string(Size), DATA_FILE_SIZE)};
    std::vector<char> buf = std::vector<char>(Size);
    fuse_file_info fi = no_flags();

    // Sequential through the file, the same offsets for both sides.
    static off_t offset(int k) { return static_cast<off_t>((k * Size) % DATA_FILE_SIZE); }

    template <Side S> s64 call(int k) {
        if constexpr (S == Side::handler)
            return ops->read(file.ni, file.reparse, buf.data(), Size, offset(k), &fi);
        else
            return bare_read(file.ni, buf.data(), Size, offset(k));
    }
};

template <std::size_t Size> struct Write : Case {
    static constexpr int block = Size <= 4096 ? 64 : 8;
    Held file{placeholder_file("write-" + std::to_string(Size), DATA_FILE_SIZE)};
    std::vector<char> buf = std::vector<char>(Size, 'w');
    fuse_file_info fi = no_flags();

    static off_t offset(int k) { return static_cast<off_t>((k * Size) % DATA_FILE_SIZE); }

    template <Side S> s64 call(int k) {
        if constexpr (S == Side::handler)
            return ops->write(file.ni, file.reparse, buf.data(), Size, offset(k), &fi);
        else
            return bare_write(file.ni, buf.data(), Size, offset(k));
    }
};

// Alternates between two sizes: every call shrinks the data to 64 KiB or
// extends it to 128 KiB (the library extends with a hole, allocating no
// clusters). Blocks are even, so each starts from the same size.
struct Truncate : Case {
    static constexpr int block = 16;
    Held file{placeholder_file("truncate", 128 << 10)};

    static off_t size(int k) { return k % 2 ? 128 << 10 : 64 << 10; }

    // Both sides must also leave the same size behind.
    template <Side S> s64 call(int k) {
        s64 result;
        if constexpr (S == Side::handler) {
            result = ops->truncate(file.ni, file.reparse, size(k));
        } else {
            ntfs_attr *na = ntfs_attr_open(file.ni, AT_DATA, nullptr, 0);
            if (!na) return -errno;
            result = ntfs_attr_truncate(na, size(k));
            ntfs_attr_close(na);
        }
        return result + file.ni->data_size;
    }
};

struct GetattrFile : Case {
    static constexpr int block = 4096;
    Held file{placeholder_file("getattr", 600)};
    struct stat st {};

    template <Side S> s64 call(int) {
        s64 result;
        if constexpr (S == Side::handler) {
            result = ops->getattr(file.ni, file.reparse, &st);
        } else {
            ntfs_inode *ni = file.ni;
            st.st_mode = S_IFREG | 0555;
            st.st_size = ni->data_size;
            st.st_blocks = (ni->data_size + 511) >> 9;
            result = 0;
        }
        benchmark::ClobberMemory();
        return result + st.st_blocks;
    }
};

constexpr unsigned long KNOWN_SIZE = 1UL << NI_KnownSize;

// A directory whose sizes the inode already holds: neither side opens its
// index allocation (callgrind.sh counts the opens).
struct GetattrDirCached : Case {
    static constexpr int block = 4096;
    Held dir{placeholder_dir("getattr-dir", 100)};
    struct stat st {};

    GetattrDirCached() {
        // The first call reads the sizes and caches them in the inode.
        if (ops->getattr(dir.ni, dir.reparse, &st) || !(dir.ni->state & KNOWN_SIZE))
            die("the directory's sizes were not cached");
    }

    template <Side S> s64 call(int) {
        s64 result;
        if constexpr (S == Side::handler) {
            result = ops->getattr(dir.ni, dir.reparse, &st);
        } else {
            ntfs_inode *ni = dir.ni;
            st.st_mode = S_IFDIR | 0555;
            if (!(ni->state & KNOWN_SIZE)) {
                ntfs_attr *na = ntfs_attr_open(ni, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4);
                if (na) {
                    ni->state |= KNOWN_SIZE;
                    ni->data_size = na->data_size;
                    ni->allocated_size = na->allocated_size;
                    ntfs_attr_close(na);
                }
            }
            st.st_nlink = 1;
            st.st_size = ni->data_size;
            st.st_blocks = ni->allocated_size >> 9;
            result = 0;
        }
        benchmark::ClobberMemory();
        return result + st.st_blocks;
    }
};

int count_entry(void *count, const ntfschar *, const int, const int, const s64, const MFT_REF,
                const unsigned) {
    ++*static_cast<s64 *>(count);
    return 0;
}

struct Readdir : Case {
    static constexpr int block = 2;
    Held dir{placeholder_dir("list", 1000)};
    fuse_file_info fi = no_flags();

    template <Side S> s64 call(int) {
        s64 pos = 0, count = 0;
        int result;
        if constexpr (S == Side::handler)
            result = ops->readdir(dir.ni, dir.reparse, &pos, &count, count_entry, &fi);
        else
            result = ntfs_readdir(dir.ni, &pos, &count, count_entry) ? -errno : 0;
        return result ? result : count;
    }
};

// create, then unlink, of one name in a placeholder directory of 100
// entries. Between the two the new inode is closed in its directory and
// reopened, and after the unlink (which closes both) the directory is
// reopened, as the driver does around the slots: that work is not measured.
struct CreateUnlink : Case {
    static constexpr int block = 4;
    static constexpr const char *entry = "bench-entry";
    Held dir{placeholder_dir("create", 100)};
    std::vector<ntfschar> name = ntfsvol::utf16(entry);
    std::string pathname = "/create/" + std::string(entry);
    MFT_REF dir_mref = dir.ni->mft_no;

    template <Side S, typename Meter> s64 block_of(int calls, std::int64_t *ns) {
        s64 sum = 0;
        const u8 len = static_cast<u8>(name.size());
        for (int k = 0; k < calls; ++k) {
            auto t = Meter::start();
            ntfs_inode *child;
            if constexpr (S == Side::handler)
                child = ops->create(dir.ni, dir.reparse, const_cpu_to_le32(0), name.data(), len,
                                    S_IFREG);
            else
                child = ntfs_create(dir.ni, const_cpu_to_le32(0), name.data(), len, S_IFREG);
            *ns += Meter::stop(t);
            if (!child) die(error_text("create"));
            const MFT_REF mref = child->mft_no;
            ntfs_inode_close_in_dir(child, dir.ni);
            child = ntfs_inode_open(bench().vol, mref);
            if (!child) die(error_text("reopen the new inode"));

            t = Meter::start();
            int result;
            if constexpr (S == Side::handler)
                result =
                    ops->unlink(dir.ni, dir.reparse, pathname.c_str(), child, name.data(), len);
            else
                result =
                    ntfs_delete(bench().vol, pathname.c_str(), child, dir.ni, name.data(), len);
            *ns += Meter::stop(t);
            dir.ni = ntfs_inode_open(bench().vol, dir_mref);
            if (!dir.ni) die(error_text("reopen the directory"));
            sum += result;
        }
        return sum;
    }
};

template <typename C> constexpr bool measures_itself = requires(C &c, std::int64_t *ns) {
    c.template block_of<Side::bare, Clock>(1, ns);
};

// Runs `calls` calls of one side; adds the measured nanoseconds to *ns and
// returns the sum of the results.
template <typename C, Side S, typename Meter> s64 run_block(C &c, int calls, std::int64_t *ns) {
    if constexpr (measures_itself<C>) {
        return c.template block_of<S, Meter>(calls, ns);
    } else {
        s64 sum = 0;
        auto t = Meter::start();
        for (int k = 0; k < calls; ++k)
            sum += c.template call<S>(k);
        *ns += Meter::stop(t);
        return sum;
    }
}

std::vector<std::unique_ptr<Case>> &instances() {
    static std::vector<std::unique_ptr<Case>> all;
    return all;
}

// Each case's files are made the first time it runs, and kept.
template <typename C> C &instance() {
    static C *made = [] {
        auto owned = std::make_unique<C>();
        C *raw = owned.get();
        instances().push_back(std::move(owned));
        return raw;
    }();
    return *made;
}

template <typename C> void pair(benchmark::State &state) {
    C &c = instance<C>();
    std::int64_t handler_ns = 0, bare_ns = 0, calls = 0;
    bool handler_first = true;
    for (auto _ : state) {
        std::int64_t h = 0, b = 0;
        s64 from_handler, from_bare;
        if (handler_first) {
            from_handler = run_block<C, Side::handler, Clock>(c, C::block, &h);
            from_bare = run_block<C, Side::bare, Clock>(c, C::block, &b);
        } else {
            from_bare = run_block<C, Side::bare, Clock>(c, C::block, &b);
            from_handler = run_block<C, Side::handler, Clock>(c, C::block, &h);
        }
        handler_first = !handler_first;
        if (from_handler != from_bare) {
            state.SkipWithError("the handler and the bare sequence disagree");
            break;
        }
        handler_ns += h;
        bare_ns += b;
        calls += C::block;
        state.SetIterationTime(static_cast<double>(h + b) * 1e-9);
    }
    if (calls == 0 || bare_ns == 0) return;
    state.counters["handler_ns"] = static_cast<double>(handler_ns) / static_cast<double>(calls);
    state.counters["bare_ns"] = static_cast<double>(bare_ns) / static_cast<double>(calls);
    state.counters["ratio"] = static_cast<double>(handler_ns) / static_cast<double>(bare_ns);
    state.counters["calls"] = static_cast<double>(calls);
}

template <typename C> s64 callgrind_run(Side side, long calls) {
    C &c = instance<C>();
    std::int64_t unused = 0;
    // Warm up both sides (lazy binding, first-touch allocations) uncollected.
    run_block<C, Side::handler, Clock>(c, C::block, &unused);
    run_block<C, Side::bare, Clock>(c, C::block, &unused);
    // Instrumented from here on, so that callgrind counts only the calls
    // made below; collected only inside the measured parts.
    CALLGRIND_START_INSTRUMENTATION;
    s64 sum = 0;
    for (long done = 0; done < calls; done += C::block) {
        sum += side == Side::handler ? run_block<C, Side::handler, Collect>(c, C::block, &unused)
                                     : run_block<C, Side::bare, Collect>(c, C::block, &unused);
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    return sum;
}

struct Entry {
    const char *name;
    void (*benchmark)(benchmark::State &);
    s64 (*callgrind)(Side, long);
    int block;
};

template <typename C> Entry entry(const char *name) {
    return {name, pair<C>, callgrind_run<C>, C::block};
}

const std::vector<Entry> &cases() {
    static const std::vector<Entry> all = {
        entry<Read<4096>>("read_4k"),
        entry<Read<131072>>("read_128k"),
        entry<Write<4096>>("write_4k"),
        entry<Write<131072>>("write_128k"),
        entry<Truncate>("truncate"),
        entry<GetattrFile>("getattr_file"),
        entry<GetattrDirCached>("getattr_dir_cached"),
        entry<Readdir>("readdir_1000"),
        entry<CreateUnlink>("create_unlink"),
    };
    return all;
}

double minimum(const std::vector<double> &v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}
double maximum(const std::vector<double> &v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

void teardown() {
    instances().clear(); // closes the held inodes before the volume goes
    bench().close();
}

int callgrind_main(const std::string &choice, long calls) {
    auto colon = choice.find(':');
    std::string name = choice.substr(0, colon);
    std::string side = colon == std::string::npos ? "" : choice.substr(colon + 1);
    if (side != "handler" && side != "bare") die("--callgrind=CASE:handler or CASE:bare");
    for (const Entry &e : cases()) {
        if (name != e.name) continue;
        // Whole blocks, so that both sides do the same calls.
        long rounded = (calls + e.block - 1) / e.block * e.block;
        s64 sum = e.callgrind(side == "handler" ? Side::handler : Side::bare, rounded);
        teardown();
        std::printf("%s %s calls=%ld result_sum=%lld\n", e.name, side.c_str(), rounded,
                    static_cast<long long>(sum));
        return 0;
    }
    die("no case " + name + " (--list shows them)");
}

} // namespace

int main(int argc, char **argv) {
    std::string callgrind;
    long calls = 1000;
    std::vector<char *> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--callgrind=", 0) == 0) {
            callgrind = arg.substr(12);
        } else if (arg.rfind("--calls=", 0) == 0) {
            calls = std::atol(arg.c_str() + 8);
        } else if (arg == "--list") {
            for (const Entry &e : cases())
                std::printf("%s\n", e.name);
            return 0;
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (!callgrind.empty()) return callgrind_main(callgrind, calls);

    for (const Entry &e : cases())
        benchmark::RegisterBenchmark(e.name, e.benchmark)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", minimum)
            ->ComputeStatistics("max", maximum);
    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    teardown();
    return 0;
}
