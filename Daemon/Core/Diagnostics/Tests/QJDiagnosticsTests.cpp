/*
 * Checks the byte counters and the stackshot calls mainly through the log lines that
 * pvtest::LogCapture collects. Two fake entry points write what they receive into file-level
 * variables and return gAnswer, which a test sets to choose success or failure. The installed
 * entry points are process-wide, so each stackshot test sets them first, whatever ran before it.
 */
#include "Daemon/Core/Diagnostics/QJDebugBytes.h"
#include "Daemon/Core/Diagnostics/QJWriteStackshot.h"

#include "Platform/Process/PVProcess.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Private values are shown while a test reads them.
class ShowPrivate {
public:
    // Keeps the previous setting so that the destructor can put it back for later tests, however
    // the test's scope is left.
    ShowPrivate() : fPrevious(PVLogShowPrivate()) { PVLogSetShowPrivate(true); }
    ~ShowPrivate() { PVLogSetShowPrivate(fPrevious); }

private:
    bool fPrevious;
};

std::string gMessage;
uint64_t gCode = 0;
pid_t gPid = 0;
int gAnswer = 1;

int writeReport(const char* message, uint64_t code) {
    gMessage = message;
    gCode = code;
    return gAnswer;
}

int simulateCrash(pid_t pid, uint64_t code, const char* message) {
    gPid = pid;
    gCode = code;
    gMessage = message;
    return gAnswer;
}

} // namespace

TEST(QJDebugBytesTest, CountersAreClearedOnlyByClear) {
    ShowPrivate show;
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    QJDebugBytes bytes("tiles");
    EXPECT_TRUE(capture.contains("Bytes: construct, name, tiles"));
    EXPECT_TRUE(capture.contains("Bytes: clear, name, tiles"));
    EXPECT_EQ(bytes.bytesSent() + bytes.bytesReceived() + bytes.requests() + bytes.responses(), 0);

    bytes.lock(); // owners may hold it around several updates
    bytes.addBytesSent(120);
    bytes.addRequests(1);
    bytes.unlock();
    bytes.addBytesReceived(4096);
    bytes.addResponses(1);
    capture.clear();
    // Logged twice with equal numbers: writing the line leaves the counters as they are.
    bytes.log("queryLocation", 2);
    bytes.log("queryLocation", 2);
    const std::string line =
        "Bytes: log, name, tiles, m, queryLocation, s, 120, r, 4096, t, 1, ts, 1, reachability, 2";
    EXPECT_EQ(capture.count(line), 2u);
    bytes.clear();
    EXPECT_EQ(bytes.bytesReceived(), 0);
    EXPECT_TRUE(bytes.__assertNotOwned());
}

TEST(QJWriteStackshotTest, WithoutTheLibraryEveryCallLogsAndReturns) {
    QJSetCrashSupportForTesting(nullptr, nullptr);
    pvtest::LogCapture capture;
    QJWriteStackshot("Potential JX database inconsistency, time jump", false);
    QJWriteStackshot("again", true);
    // Both null means not loaded, so each of the two calls tries dlopen again and logs its own
    // failure. This counts on the loader not finding the library by its name. The "is NULL" lines
    // come once each, from the branch that call took.
    EXPECT_EQ(capture.count("Could not load the crash-report support framework"), 2u);
    EXPECT_EQ(capture.count("QJWriteStackshotReport is NULL"), 1u);
    EXPECT_EQ(capture.count("QJSimulateCrash is NULL"), 1u);
}

TEST(QJWriteStackshotTest, EntryPointsGetTheMessageAndTheExceptionCode) {
    QJSetCrashSupportForTesting(writeReport, simulateCrash);
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    gAnswer = 1;
    QJWriteStackshot("time jump", false);
    EXPECT_EQ(gMessage, "time jump");
    EXPECT_EQ(gCode, 0xD1510C8Dull);
    EXPECT_TRUE(capture.contains("Wrote a stackshot"));
    QJWriteStackshot("crash", true);
    EXPECT_EQ(gPid, PVProcess::pid());
    EXPECT_TRUE(capture.contains("Simulated a crash"));
    // From here the fakes return 0, which the caller takes as failure.
    gAnswer = 0;
    QJWriteStackshot("time jump", false);
    QJWriteStackshot("crash", true);
    EXPECT_TRUE(capture.contains("#Warning Failed to write a stackshot"));
    EXPECT_TRUE(capture.contains("#Warning Failed to simulate a crash"));
    QJSetCrashSupportForTesting(nullptr, nullptr);
}
