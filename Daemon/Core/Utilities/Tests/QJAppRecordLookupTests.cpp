// The application record lookup: an installed application's record, and none with one fault line for
// an unknown identifier.
#include "Daemon/Core/Utilities/QJAppRecordLookup.h"

#include "Platform/Apps/Tests/PVAppTestSupport.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

namespace {

TEST(AppRecordLookup, InstalledAppOrOneFaultLine) {
    pvtest::TemporaryRoot root;
    pvtest::installApp(root, "Runner", "com.example.runner", {});
    pvtest::LogCapture log;
    auto record = QJAppRecordLookup::applicationRecord("com.example.runner");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->identifier, "com.example.runner");
    EXPECT_FALSE(log.contains("no app proxy available"));
    for (int call = 1; call <= 2; ++call) {
        EXPECT_FALSE(QJAppRecordLookup::applicationRecord("com.example.unknown"));
        EXPECT_EQ(log.count("no app proxy available for com.example.unknown"), size_t(call));
    }
}

} // namespace
