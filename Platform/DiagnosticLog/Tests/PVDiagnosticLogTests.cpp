/*
 * Exercises the facility as a client would, through looked-up symbols: one test creates a log and
 * inspects the resulting file, the other hides a symbol and restores it.
 */
#include "Platform/DiagnosticLog/PVDiagnosticLog.h"

#include "Platform/Testing/PVTemporaryRoot.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns full paths and skips names starting with a dot, which covers "." and ".."; a directory
// that cannot be opened gives an empty list.
std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* d = opendir(directory.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(directory + "/" + e->d_name);
        closedir(d);
    }
    return names;
}

TEST(PVDiagnosticLog, TheSubmissionFunctionCreatesAPrivateLogFilledByTheWriter) {
    pvtest::TemporaryRoot root;
    // The const_cast comes first because reinterpret_cast cannot drop the const of the looked-up
    // address.
    auto create = reinterpret_cast<PVDiagnosticLog::CreateForSubmissionFunction>(
        const_cast<void*>(PVDiagnosticLog::lookup(PVDiagnosticLog::kCreateForSubmissionSymbol)));
    auto type = static_cast<const char* const*>(PVDiagnosticLog::lookup(PVDiagnosticLog::kMotionStateProblemTypeSymbol));
    ASSERT_TRUE(create);
    ASSERT_TRUE(type);
    EXPECT_EQ(PVDiagnosticLog::lookup("NoSuchSymbol"), nullptr);
    int calls = 0;
    ASSERT_TRUE(create(*type, "JXActivityLog", nullptr, [&](int fd) {
        ++calls;
        // A failed ASSERT here returns from the lambda only; the size check below would still
        // catch a short write.
        ASSERT_EQ(write(fd, "abc", 3), 3);
    }));
    EXPECT_EQ(calls, 1);
    const auto files = entries(PVDiagnosticLog::submissionDirectory());
    ASSERT_EQ(files.size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 3);
    // A name that would leave the directory is refused, and the writer is not called.
    EXPECT_FALSE(create(*type, "../x", nullptr, [&](int) { ++calls; }));
    EXPECT_EQ(calls, 1);
}

TEST(PVDiagnosticLog, AHiddenSymbolIsAbsentUntilTheTableIsReset) {
    PVDiagnosticLog::setSymbolForTesting(PVDiagnosticLog::kCreateForSubmissionSymbol, nullptr);
    EXPECT_EQ(PVDiagnosticLog::lookup(PVDiagnosticLog::kCreateForSubmissionSymbol), nullptr);
    // The table outlives the test, so without this reset later tests in the process would find the
    // submission function missing.
    PVDiagnosticLog::resetForTesting();
    EXPECT_NE(PVDiagnosticLog::lookup(PVDiagnosticLog::kCreateForSubmissionSymbol), nullptr);
}

} // namespace
