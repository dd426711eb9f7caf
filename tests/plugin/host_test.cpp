// The test host itself: a fault armed on a wrapped call is what the plugin
// gets from that call, its value and its errno, so that a test of a
// library result (the -2 of a truncate on a full volume, a transfer of more
// than was asked) tests that result.
#include "host.h"

#include <gtest/gtest.h>

namespace {

using host::Call;
using host::Fault;

TEST(Host, AFaultGivesTheValueAndErrnoItIsArmedWith) {
    host::counters() = {};
    const struct {
        const char *what;
        Call call;
        std::int64_t value;
        int error;
        // Calls the wrapper as the plugin would; nothing reaches the library.
        std::int64_t (*call_it)();
    } cases[] = {
        {"truncate", Call::attr_truncate, -2, ENOSPC,
         [] { return s64{ntfs_attr_truncate(nullptr, 0)}; }},
        {"pclose", Call::attr_pclose, -7, EIO, [] { return s64{ntfs_attr_pclose(nullptr)}; }},
        {"readdir", Call::readdir, 3, 0,
         [] { return s64{ntfs_readdir(nullptr, nullptr, nullptr, nullptr)}; }},
        {"link", Call::link, -1, EMLINK,
         [] { return s64{ntfs_link(nullptr, nullptr, nullptr, 0)}; }},
        {"empty directory", Call::check_empty_dir, -1, ENOTEMPTY,
         [] { return s64{ntfs_check_empty_dir(nullptr)}; }},
        {"pread", Call::attr_pread, 501, 0,
         [] { return ntfs_attr_pread(nullptr, 0, 500, nullptr); }},
        {"pwrite", Call::attr_pwrite, -1, EROFS,
         [] { return ntfs_attr_pwrite(nullptr, 0, 500, nullptr); }},
        {"attribute open", Call::attr_open, 0, EMFILE,
         [] { return s64{ntfs_attr_open(nullptr, AT_DATA, nullptr, 0) != nullptr}; }},
        {"create", Call::create, 0, ENOSPC,
         [] { return s64{ntfs_create(nullptr, 0, nullptr, 1, S_IFREG) != nullptr}; }},
        {"search begin", Call::get_search_ctx, 0, ENOMEM,
         [] { return s64{ntfs_attr_get_search_ctx(nullptr, nullptr) != nullptr}; }},
        {"attribute lookup", Call::attr_lookup, -1, EIO,
         [] {
             return s64{ntfs_attr_lookup(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0,
                                         nullptr)};
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        host::arm(c.call, {Fault::returns(c.value, c.error)});
        errno = 0;
        EXPECT_EQ(c.value, c.call_it());
        EXPECT_EQ(c.error, errno);
        EXPECT_EQ(1u, host::counters().of(c.call));
    }
    host::disarm();
}

} // namespace
