// init, the operations table, and the shared object as the driver sees it.
#include "fixture.h"
#include "process.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

namespace {

using host::LogCapture;

const plugin_operations *init(std::uint32_t tag) {
    return host::plugin().init(cpu_to_le32(tag));
}

TEST(Init, AcceptsEveryCloudTagWithTheSameTable) {
    LogCapture log;
    const plugin_operations *table = init(0x9000001A);
    ASSERT_NE(nullptr, table);
    for (unsigned variant = 0; variant < 16; ++variant) {
        SCOPED_TRACE(variant);
        EXPECT_EQ(table, init(ntfs::cloud_tag(variant)));
    }

    auto messages = log.plugin();
    ASSERT_EQ(17u, messages.size());
    for (const auto &m : messages) {
        EXPECT_EQ("init", m.function);
        EXPECT_EQ("src/cirrova.cpp", m.file); // not the build machine's path
        EXPECT_GT(m.line, 0);
        EXPECT_EQ(static_cast<std::uint32_t>(NTFS_LOG_LEVEL_INFO), m.level);
        EXPECT_EQ("Cirrova plugin " CIRROVA_VERSION " for ntfs-3g\n", m.text);
    }
}

TEST(Init, RefusesEveryOtherTag) {
    const std::uint32_t refused[] = {
        0x9000001B, // bit 0
        0x9001001A, // bit 16
        0x8000001A, // bit 28
        0x9000011A, // bit 8
        0x9000081A, // bit 11, just below the ignored nibble
        0x9001F01A, // an ignored nibble does not excuse another difference
        0xA000000C, // symbolic link
        0x00000000, 0xFFFFFFFF,
    };
    for (std::uint32_t tag : refused) {
        SCOPED_TRACE(testing::Message() << std::hex << tag);
        LogCapture log;
        errno = 0;
        EXPECT_EQ(nullptr, init(tag));
        EXPECT_EQ(EINVAL, errno);
        auto messages = log.plugin();
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ("init", messages[0].function);
        EXPECT_EQ(static_cast<std::uint32_t>(NTFS_LOG_LEVEL_ERROR), messages[0].level);
        EXPECT_EQ("Error in Cirrova plugin call\n", messages[0].text);
    }
}

// ------------------------------------------------------------ shared object

// A sanitized build links the sanitizer runtimes into the plugin: the object
// the driver gets is the plain build, and that is what these tests check.
class SharedObject : public testing::Test {
  protected:
    void SetUp() override {
#ifdef CIRROVA_SANITIZED
        if (!std::getenv("CIRROVA_PLUGIN")) GTEST_SKIP() << "sanitized build of the plugin";
#endif
    }
};

std::string readelf(const char *option) {
    std::string output;
    EXPECT_EQ(0, ntfsvol::run({"readelf", "-W", option, host::plugin_path()}, &output)) << output;
    return output;
}

std::vector<std::string> fields(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

struct Symbol {
    std::string name, version, bind;
    bool defined;
};

// The dynamic symbols, with "name@VERSION" split.
std::vector<Symbol> dynamic_symbols() {
    std::vector<Symbol> symbols;
    std::istringstream in(readelf("--dyn-syms"));
    for (std::string line; std::getline(in, line);) {
        auto f = fields(line);
        // Num: Value Size Type Bind Vis Ndx Name
        if (f.size() < 8 || f[0].back() != ':') continue;
        std::string name = f[7], version;
        if (auto at = name.find('@'); at != std::string::npos) {
            version = name.substr(name.find_first_not_of('@', at));
            name.erase(at);
        }
        symbols.push_back({name, version, f[4], f[6] != "UND"});
    }
    return symbols;
}

TEST_F(SharedObject, ExportsOnlyInit) {
    std::set<std::string> exported;
    for (const Symbol &s : dynamic_symbols())
        if (s.defined && (s.bind == "GLOBAL" || s.bind == "WEAK")) exported.insert(s.name);
    EXPECT_EQ(std::set<std::string>{"init"}, exported);
}

// libntfs-3g's functions bind to the driver's copies, libc's to the system's;
// nothing else may be asked for, or an older driver dies at the first call.
TEST_F(SharedObject, ImportsOnlyLibcAndTheLibraryFunctionsItCalls) {
    // The drivers of every release the plugin serves import these too, so
    // their libntfs-3g exports them.
    const std::set<std::string> library = {"ntfs_attr_open",       "ntfs_attr_pread",
                                           "ntfs_attr_pwrite",     "ntfs_attr_truncate",
                                           "ntfs_attr_close",      "ntfs_readdir",
                                           "ntfs_create",          "ntfs_link",
                                           "ntfs_delete",          "ntfs_inode_close",
                                           "ntfs_log_redirect",    "ntfs_attr_pclose",
                                           "ntfs_check_empty_dir", "ntfs_attr_get_search_ctx",
                                           "ntfs_attr_lookup",     "ntfs_attr_put_search_ctx"};
    const std::set<std::string> libc = {"__errno_location", "__cxa_finalize", "__stack_chk_fail"};
    // Weak references from the toolchain's start files, resolved or not.
    const std::set<std::string> startup = {"__gmon_start__", "_ITM_registerTMCloneTable",
                                           "_ITM_deregisterTMCloneTable"};
    for (const Symbol &s : dynamic_symbols()) {
        if (s.defined || s.name.empty()) continue;
        SCOPED_TRACE(s.name);
        if (library.count(s.name)) {
            EXPECT_EQ("", s.version) << "libntfs-3g symbols carry no version";
        } else if (libc.count(s.name)) {
            EXPECT_EQ(0u, s.version.rfind("GLIBC_", 0)) << s.version;
        } else {
            EXPECT_TRUE(startup.count(s.name) && s.bind == "WEAK") << "unexpected import";
        }
    }
}

// Built here, the binary must still run on distributions with older glibc.
TEST_F(SharedObject, NeedsNoGlibcNewerThan2_31) {
    for (const Symbol &s : dynamic_symbols()) {
        if (s.version.rfind("GLIBC_", 0) != 0) continue;
        SCOPED_TRACE(s.name + "@" + s.version);
        int major = 0, minor = 0;
        ASSERT_EQ(2, std::sscanf(s.version.c_str(), "GLIBC_%d.%d", &major, &minor));
        EXPECT_TRUE(major < 2 || (major == 2 && minor <= 31));
    }
}

TEST_F(SharedObject, NeedsOnlyLibcAndIsPositionIndependent) {
    std::string dynamic = readelf("--dynamic");
    std::vector<std::string> needed;
    std::istringstream in(dynamic);
    for (std::string line; std::getline(in, line);)
        if (line.find("(NEEDED)") != std::string::npos)
            needed.push_back(line.substr(line.find('[') + 1, line.find(']') - line.find('[') - 1));
    EXPECT_EQ(std::vector<std::string>{"libc.so.6"}, needed);
    EXPECT_EQ(std::string::npos, dynamic.find("TEXTREL"));
    EXPECT_NE(std::string::npos, readelf("--file-header").find("DYN (Shared object file)"));
}

} // namespace
