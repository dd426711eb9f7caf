// Wrappers of the libntfs-3g functions the plugin calls. The test executable
// exports them, so the plugin binds to them when it is loaded; each forwards
// to the library's own function. Calls that come neither from inside the
// library nor from the host's own work are the plugin's: they are counted
// and, when a fault is armed, answered by the fault.
#include "host.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <type_traits>

#include <gtest/gtest.h>

namespace host {

namespace {

Counters counts;
std::deque<Fault> armed[static_cast<int>(Call::count_)];

bool uncounted = false;

struct Range {
    ElfW(Addr) base;
    std::uintptr_t begin = UINTPTR_MAX, end = 0;
};

int find_segments(dl_phdr_info *info, size_t, void *data) {
    auto *range = static_cast<Range *>(data);
    if (info->dlpi_addr != range->base) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        range->begin = std::min<std::uintptr_t>(range->begin, info->dlpi_addr + ph.p_vaddr);
        range->end =
            std::max<std::uintptr_t>(range->end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    return 1;
}

// Where libntfs-3g is mapped: its calls to its own functions are its business.
Range library_range() {
    Dl_info info{};
    if (!dladdr(dlsym(RTLD_NEXT, "ntfs_attr_open"), &info)) std::abort();
    Range range{reinterpret_cast<ElfW(Addr)>(info.dli_fbase)};
    dl_iterate_phdr(find_segments, &range);
    return range;
}

bool counted(const void *return_address) {
    static const Range library = library_range();
    auto address = reinterpret_cast<std::uintptr_t>(return_address);
    return !uncounted && !(address >= library.begin && address < library.end);
}

template <typename F> F real(const char *name) {
    void *f = dlsym(RTLD_NEXT, name);
    if (!f) {
        std::fprintf(stderr, "libntfs-3g lacks %s\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(f);
}

// Counts a call from the plugin and takes the next fault armed for it.
Fault intercept(Call call, const void *return_address) {
    if (!counted(return_address)) return {};
    ++counts.calls[static_cast<int>(call)];
    auto &queue = armed[static_cast<int>(call)];
    if (queue.empty()) return {};
    Fault fault = queue.front();
    queue.pop_front();
    return fault;
}

// Notes what a call from the plugin gave when it failed, for tests that
// tell the library's failures from the plugin's own.
template <typename R> R noted(const void *from, R result, bool failed) {
    if (failed && counted(from)) {
        ++counts.failures;
        counts.failure_error = errno;
    }
    return result;
}

// A transfer (pread or pwrite) under a fault: shortened, or replaced. The
// plugin asks for at least a byte, so nothing transferred is a failure too.
template <typename Transfer>
s64 transfer(Call call, const void *from, Transfer forward, s64 count) {
    Fault fault = intercept(call, from);
    s64 n;
    switch (fault.kind) {
    case Fault::shorten:
        n = forward(std::min(count, fault.value));
        break;
    case Fault::result:
        errno = fault.error;
        n = fault.value;
        break;
    default:
        n = forward(count);
    }
    return noted(from, n, n <= 0);
}

// The value a fault is armed with, as the call's result: a pointer result
// can only be made null.
template <typename R> R armed_value(std::int64_t value) {
    if constexpr (std::is_pointer_v<R>) {
        if (value != 0) ADD_FAILURE() << "a pointer result can only be faulted to null";
        return nullptr;
    } else {
        return static_cast<R>(value);
    }
}

// A call whose only fault is a result of its own, with errno.
template <typename Forward, typename Failed>
auto simple(Call call, const void *from, Forward forward, Failed failed) {
    using R = decltype(forward());
    Fault fault = intercept(call, from);
    if (fault.kind == Fault::result) {
        const R result = armed_value<R>(fault.value);
        errno = fault.error;
        return noted(from, result, failed(result));
    }
    R result = forward();
    return noted(from, result, failed(result));
}

// Failure values: -1 or another non-zero int, or a null pointer.
bool non_zero(int result) {
    return result != 0;
}
template <typename T> bool null(T *result) {
    return result == nullptr;
}

} // namespace

Counters &counters() {
    return counts;
}

void arm(Call call, std::vector<Fault> faults) {
    // ntfs_delete closes both inodes even when it fails, which a made-up
    // failure could not imitate; closing an inode has no fault to give.
    if (call == Call::delete_ || call == Call::inode_close) {
        ADD_FAILURE() << "the host cannot fault call " << static_cast<int>(call);
        return;
    }
    armed[static_cast<int>(call)].assign(faults.begin(), faults.end());
}

void disarm() {
    for (auto &queue : armed)
        queue.clear();
}

Uncounted::Uncounted() : outer_(!uncounted) {
    uncounted = true;
}

Uncounted::~Uncounted() {
    if (outer_) uncounted = false;
}

} // namespace host

using host::Call;

extern "C" {

ntfs_attr *ntfs_attr_open(ntfs_inode *ni, const ATTR_TYPES type, ntfschar *name, u32 name_len) {
    static auto forward = host::real<decltype(&ntfs_attr_open)>("ntfs_attr_open");
    const void *from = __builtin_return_address(0);
    ntfs_attr *na = host::simple(
        Call::attr_open, from, [&] { return forward(ni, type, name, name_len); },
        host::null<ntfs_attr>);
    if (na && host::counted(from)) ++host::counts.opened;
    return na;
}

void ntfs_attr_close(ntfs_attr *na) {
    static auto forward = host::real<decltype(&ntfs_attr_close)>("ntfs_attr_close");
    const void *from = __builtin_return_address(0);
    host::Fault fault = host::intercept(Call::attr_close, from);
    if (na && host::counted(from)) ++host::counts.closed;
    forward(na);
    if (fault.kind == host::Fault::result) errno = fault.error;
}

s64 ntfs_attr_pread(ntfs_attr *na, const s64 pos, s64 count, void *b) {
    static auto forward = host::real<decltype(&ntfs_attr_pread)>("ntfs_attr_pread");
    return host::transfer(
        Call::attr_pread, __builtin_return_address(0),
        [&](s64 n) { return forward(na, pos, n, b); }, count);
}

s64 ntfs_attr_pwrite(ntfs_attr *na, const s64 pos, s64 count, const void *b) {
    static auto forward = host::real<decltype(&ntfs_attr_pwrite)>("ntfs_attr_pwrite");
    return host::transfer(
        Call::attr_pwrite, __builtin_return_address(0),
        [&](s64 n) { return forward(na, pos, n, b); }, count);
}

int ntfs_attr_truncate(ntfs_attr *na, const s64 newsize) {
    static auto forward = host::real<decltype(&ntfs_attr_truncate)>("ntfs_attr_truncate");
    return host::simple(
        Call::attr_truncate, __builtin_return_address(0), [&] { return forward(na, newsize); },
        host::non_zero);
}

int ntfs_attr_pclose(ntfs_attr *na) {
    static auto forward = host::real<decltype(&ntfs_attr_pclose)>("ntfs_attr_pclose");
    return host::simple(
        Call::attr_pclose, __builtin_return_address(0), [&] { return forward(na); },
        host::non_zero);
}

int ntfs_readdir(ntfs_inode *dir_ni, s64 *pos, void *dirent, ntfs_filldir_t filldir) {
    static auto forward = host::real<decltype(&ntfs_readdir)>("ntfs_readdir");
    return host::simple(
        Call::readdir, __builtin_return_address(0),
        [&] { return forward(dir_ni, pos, dirent, filldir); }, host::non_zero);
}

ntfs_inode *ntfs_create(ntfs_inode *dir_ni, le32 securid, const ntfschar *name, u8 name_len,
                        mode_t type) {
    static auto forward = host::real<decltype(&ntfs_create)>("ntfs_create");
    return host::simple(
        Call::create, __builtin_return_address(0),
        [&] { return forward(dir_ni, securid, name, name_len, type); }, host::null<ntfs_inode>);
}

int ntfs_link(ntfs_inode *ni, ntfs_inode *dir_ni, const ntfschar *name, u8 name_len) {
    static auto forward = host::real<decltype(&ntfs_link)>("ntfs_link");
    return host::simple(
        Call::link, __builtin_return_address(0),
        [&] { return forward(ni, dir_ni, name, name_len); }, host::non_zero);
}

// Only counted, as inode closes are.
int ntfs_delete(ntfs_volume *vol, const char *pathname, ntfs_inode *ni, ntfs_inode *dir_ni,
                const ntfschar *name, u8 name_len) {
    static auto forward = host::real<decltype(&ntfs_delete)>("ntfs_delete");
    const void *from = __builtin_return_address(0);
    host::intercept(Call::delete_, from);
    int result = forward(vol, pathname, ni, dir_ni, name, name_len);
    return host::noted(from, result, result != 0);
}

int ntfs_check_empty_dir(ntfs_inode *ni) {
    static auto forward = host::real<decltype(&ntfs_check_empty_dir)>("ntfs_check_empty_dir");
    return host::simple(
        Call::check_empty_dir, __builtin_return_address(0), [&] { return forward(ni); },
        host::non_zero);
}

ntfs_attr_search_ctx *ntfs_attr_get_search_ctx(ntfs_inode *ni, MFT_RECORD *mrec) {
    static auto forward =
        host::real<decltype(&ntfs_attr_get_search_ctx)>("ntfs_attr_get_search_ctx");
    const void *from = __builtin_return_address(0);
    ntfs_attr_search_ctx *search = host::simple(
        Call::get_search_ctx, from, [&] { return forward(ni, mrec); },
        host::null<ntfs_attr_search_ctx>);
    if (search && host::counted(from)) ++host::counts.searches_begun;
    return search;
}

int ntfs_attr_lookup(const ATTR_TYPES type, const ntfschar *name, const u32 name_len,
                     const IGNORE_CASE_BOOL ic, const VCN lowest_vcn, const u8 *val,
                     const u32 val_len, ntfs_attr_search_ctx *ctx) {
    static auto forward = host::real<decltype(&ntfs_attr_lookup)>("ntfs_attr_lookup");
    return host::simple(
        Call::attr_lookup, __builtin_return_address(0),
        [&] { return forward(type, name, name_len, ic, lowest_vcn, val, val_len, ctx); },
        host::non_zero);
}

// Ends the search; under a fault, then leaves the fault's errno, as the
// free it ends with may (glibc's did before 2.33).
void ntfs_attr_put_search_ctx(ntfs_attr_search_ctx *ctx) {
    static auto forward =
        host::real<decltype(&ntfs_attr_put_search_ctx)>("ntfs_attr_put_search_ctx");
    const void *from = __builtin_return_address(0);
    host::Fault fault = host::intercept(Call::put_search_ctx, from);
    if (ctx && host::counted(from)) ++host::counts.searches_ended;
    forward(ctx);
    if (fault.kind == host::Fault::result) errno = fault.error;
}

int ntfs_inode_close(ntfs_inode *ni) {
    static auto forward = host::real<decltype(&ntfs_inode_close)>("ntfs_inode_close");
    host::intercept(Call::inode_close, __builtin_return_address(0));
    return forward(ni);
}

} // extern "C"
