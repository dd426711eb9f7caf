// The end-to-end tests run inside the sandbox: run directly, the executable
// enters one first.
#include "mount.h"

#include <vector>

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    // The arguments as given: InitGoogleTest takes its own out of argv.
    std::vector<char *> given(argv, argv + argc);
    testing::InitGoogleTest(&argc, argv);
    e2e::enter_sandbox(static_cast<int>(given.size()), given.data());
    return RUN_ALL_TESTS();
}
