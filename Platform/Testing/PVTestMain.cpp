#include "Platform/Dispatch/PVDispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Test programs run in parallel: each gets a root of its own (settings, stores, databases) unless the
// environment names one, so that no program sees another's files. A death test's child inherits it.
class ProgramRoot {
public:
    ProgramRoot() {
        const char* given = getenv("VANTAGED_ROOT");
        if (given && *given)
            return;
        char pattern[] = "/tmp/vantaged-test-XXXXXX";
        if (!mkdtemp(pattern))
            return;
        fPath = pattern;
        setenv("VANTAGED_ROOT", fPath.c_str(), 1);
    }
    ~ProgramRoot() {
        if (fPath.empty())
            return;
        std::error_code error;
        std::filesystem::remove_all(fPath, error);
    }

private:
    std::string fPath;
};

} // namespace

int main(int argc, char** argv) {
    ProgramRoot root;
    ::testing::InitGoogleTest(&argc, argv);
    // The runtime starts threads; forked death tests must re-execute the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Tests run on this thread: it serves the main queue whenever a test drains.
    PVDispatchSetMainThread();
    return RUN_ALL_TESTS();
}
