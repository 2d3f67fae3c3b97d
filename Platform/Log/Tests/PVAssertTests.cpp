#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

void failingFunction(int value) {
    PV_ASSERT(value == 2);
}

TEST(PVAssertDeathTest, LogsTheConditionThenPrintsTheLocation) {
    // With no sink installed the fault and the error reach stderr, before the location line.
    EXPECT_DEATH(failingFunction(1), "<Fault>: .\"msg\":\"Assertion failed\", \"event\":\"assert\", "
                                     "\"condition\":\"<private>\".*"
                                     "<Error>: .\"msg\":\"Assertion failed\".*"
                                     "PVAssertTests\\.cpp:[0-9]+: assertion failure in void "
                                     ".anonymous.::failingFunction.int.\n");
}

TEST(PVAssertDeathTest, MessageAndConditionWhenPrivateIsShown) {
    EXPECT_DEATH(
        {
            PVLogSetShowPrivate(true);
            PV_ASSERT_MSG(1 + 1 == 3, "Replay must not be ongoing");
        },
        "\"msg\":\"Replay must not be ongoing\", \"event\":\"assert\", \"condition\":\"1 \\+ 1 == 3\"");
}

TEST(PVAssertDeathTest, RunsTheFlushHookBeforeTheLocationLine) {
    EXPECT_DEATH(
        {
            PVAssertSetFlushHook([] { fprintf(stderr, "legacy log flushed\n"); });
            PVAssertFail("QJSilo.mm", 42, "-[QJSilo assertInside]", "0");
        },
        "legacy log flushed\nQJSilo\\.mm:42: assertion failure in -.QJSilo assertInside.\n");
}

TEST(PVAssertDeathTest, AnAssertionInsideTheFlushHookDoesNotRecurse) {
    // A second entry into the hook would exit with 3 instead of aborting.
    EXPECT_EXIT(
        {
            PVAssertSetFlushHook([] {
                static int calls = 0;
                if (++calls > 1)
                    _exit(3);
                PVAssertFail("QJLog.mm", 7, "QJLog::flush", "fFile");
            });
            PVAssertFail("QJSilo.mm", 1, "outer", "0");
        },
        ::testing::KilledBySignal(SIGABRT), "QJLog\\.mm:7: assertion failure in QJLog::flush\n");
}

TEST(PVAssertDeathTest, AnotherThreadFailingMeanwhileStillEndsTheProcess) {
    // The hook waits for a thread that fails too; that thread must end the process rather than wait
    // for the first failure forever.
    EXPECT_EXIT(
        {
            PVAssertSetFlushHook([] {
                std::thread([] { PVAssertFail("Other.cpp", 9, "worker", "0"); }).join();
                _exit(3);
            });
            PVAssertFail("First.cpp", 1, "first", "0");
        },
        ::testing::KilledBySignal(SIGABRT), "Other\\.cpp:9: assertion failure in worker\n");
}

} // namespace
