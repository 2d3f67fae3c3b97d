#include "Platform/Dispatch/PVDispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

// Whether this process is the child GoogleTest starts to run one death test (it re-executes the program).
bool isDeathTestChild(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test"))
            return true;
    return false;
}

// Test programs run in parallel: each gets a root of its own (settings, stores, databases), whatever root
// the environment names, so that no program sees another's files and none writes into a real state
// directory (a shell that set VANTAGED_ROOT for the daemon). A death test's child inherits its parent's,
// and makes its temporary folders (pvtest::TemporaryRoot's) inside it: the child ends without removing
// them, the parent removes the whole root at its end.
class ProgramRoot {
public:
    ProgramRoot(int argc, char** argv) {
        const char* given = getenv("VANTAGED_ROOT");
        if (given && *given && isDeathTestChild(argc, argv)) {
            const std::string temporary = std::string(given) + "/death-test-tmp";
            std::error_code error;
            std::filesystem::create_directories(temporary, error);
            if (!error)
                setenv("TMPDIR", temporary.c_str(), 1);
            return;
        }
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
    ProgramRoot root(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // The runtime starts threads; forked death tests must re-execute the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Tests run on this thread: it serves the main queue whenever a test drains.
    PVDispatchSetMainThread();
    return RUN_ALL_TESTS();
}
