// The crash-report support library found on the loader's path: the first call loads it and looks its entry
// points up by name, and each report reaches it with the caller's message and the exception code. A program
// of its own, because a loaded library stays loaded for the life of the process.
#include "Daemon/Core/Diagnostics/QJWriteStackshot.h"

#include "Platform/Process/PVProcess.h"
#include "Platform/Testing/PVLogCapture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

template <class Function> Function standIn(const char* symbol) {
    // Only a library the first call has already loaded answers (no load of our own).
    void* library = dlopen(kQJCrashSupportLibrary, RTLD_LAZY | RTLD_NOLOAD);
    if (!library)
        return nullptr;
    auto function = reinterpret_cast<Function>(dlsym(library, symbol));
    dlclose(library);
    return function;
}

TEST(QJCrashSupportLoadTest, ReportsReachTheLibraryOnTheLoadersPath) {
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    QJWriteStackshot("Step count has rolled back!!", false);
    EXPECT_FALSE(capture.contains("Could not load the crash-report support framework"));
    EXPECT_FALSE(capture.contains("is NULL"));
    EXPECT_TRUE(capture.contains("Wrote a stackshot"));

    auto message = standIn<const char* (*)()>("QJCrashSupportStandInMessage");
    auto code = standIn<uint64_t (*)()>("QJCrashSupportStandInCode");
    auto pid = standIn<pid_t (*)()>("QJCrashSupportStandInPid");
    auto reports = standIn<int (*)()>("QJCrashSupportStandInReports");
    auto crashes = standIn<int (*)()>("QJCrashSupportStandInCrashes");
    ASSERT_TRUE(message && code && pid && reports && crashes) << "the library was not loaded";
    EXPECT_EQ(reports(), 1);
    EXPECT_EQ(std::string(message()), "Step count has rolled back!!");
    EXPECT_EQ(code(), 0xD1510C8Dull);

    QJWriteStackshot("HeartAttack", true);
    EXPECT_TRUE(capture.contains("Simulated a crash"));
    EXPECT_EQ(crashes(), 1);
    EXPECT_EQ(pid(), PVProcess::pid());
    EXPECT_EQ(std::string(message()), "HeartAttack");
    EXPECT_EQ(reports(), 1); // the simulated crash writes no stack snapshot
}

} // namespace
