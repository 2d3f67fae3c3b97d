// The crash-report support library, once in the process: the first report loads it by its name and looks its
// entry points up, and each report reaches it with the caller's message and the exception code. The test puts
// the library in the process by its path first (where the loader searches is the system's business). A
// program of its own, because a loaded library stays loaded for the life of the process.
#include "Daemon/Core/Diagnostics/QJWriteStackshot.h"

#include "Platform/Process/PVProcess.h"
#include "Platform/Testing/PVLogCapture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

template <class Function> Function standIn(const char* symbol) {
    void* library = dlopen(kQJCrashSupportLibrary, RTLD_LAZY | RTLD_NOLOAD);
    if (!library)
        return nullptr;
    auto function = reinterpret_cast<Function>(dlsym(library, symbol));
    dlclose(library);
    return function;
}

TEST(QJCrashSupportLoadTest, ReportsReachTheLibraryLoadedByItsName) {
    void* present = dlopen(QJ_CRASH_SUPPORT_STAND_IN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(present) << dlerror();
    auto reset = reinterpret_cast<void (*)()>(dlsym(present, "QJCrashSupportStandInReset"));
    ASSERT_TRUE(reset) << dlerror();
    reset(); // what an earlier run in this process recorded
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    QJWriteStackshot("Step count has rolled back!!", false);
    EXPECT_FALSE(capture.contains("Could not load the crash-report support framework"))
        << ::testing::PrintToString(capture.lines());
    EXPECT_FALSE(capture.contains("is NULL"));
    EXPECT_TRUE(capture.contains("Wrote a stackshot"));

    auto message = standIn<const char* (*)()>("QJCrashSupportStandInMessage");
    auto code = standIn<uint64_t (*)()>("QJCrashSupportStandInCode");
    auto pid = standIn<pid_t (*)()>("QJCrashSupportStandInPid");
    auto reports = standIn<int (*)()>("QJCrashSupportStandInReports");
    auto crashes = standIn<int (*)()>("QJCrashSupportStandInCrashes");
    ASSERT_TRUE(message && code && pid && reports && crashes) << "the library is not in the process";
    EXPECT_EQ(reports(), 1);
    EXPECT_EQ(std::string(message()), "Step count has rolled back!!");
    EXPECT_EQ(code(), 0xD1510C8Dull);

    QJWriteStackshot("HeartAttack", true);
    EXPECT_TRUE(capture.contains("Simulated a crash"));
    EXPECT_EQ(crashes(), 1);
    EXPECT_EQ(pid(), PVProcess::pid());
    EXPECT_EQ(std::string(message()), "HeartAttack");
    EXPECT_EQ(reports(), 1); // the simulated crash writes no stack snapshot
    dlclose(present);
}

} // namespace
