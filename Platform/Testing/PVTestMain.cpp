#include "Platform/Dispatch/PVDispatch.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The runtime starts threads; forked death tests must re-execute the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Tests run on this thread: it serves the main queue whenever a test drains.
    PVDispatchSetMainThread();
    return RUN_ALL_TESTS();
}
