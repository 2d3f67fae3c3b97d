// The application monitor's registry lookups.
#include "Daemon/Shared/AppMonitor/QJAppMonitor.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Apps/Tests/PVAppTestSupport.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVBundle.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

namespace {

class QJAppMonitorLookupTests : public ::testing::Test {
protected:
    void SetUp() override {
        fApp = pvtest::installApp(fRoot, "Runner", "com.example.runner", {{"PVApplicationType", "Internal"}});
        fPlugIn = pvtest::installPlugIn(fRoot, "Runner", "Widget", "com.example.runner.widget",
                                        "com.veltrix.widget-extension");
        pvtest::installApp(fRoot, "Maps", "com.veltrix.maps", {{"PVApplicationType", "System"}});
        pvtest::installApp(fRoot, "Odd", "com.example.odd", {{"PVApplicationType", "Beta"}});
    }
    void TearDown() override {
        pvsim::AppRegistry::setRemovedSystemApplications({});
        QJPlatformInfo::resetCachesForTesting();
    }
    void setWatch(bool watch) {
        auto answers = PVDictionary::create({{"watch-companion", PVBoolean::create(!watch)}});
        PVDataRef data = PVPropertyListCreateData(PVDictionary::create({{"Answers", answers}}),
                                                  kPVPropertyListXMLFormat_v1_0);
        fRoot.writeFile("etc/vantaged/device.plist",
                        std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
    }

    pvtest::TemporaryRoot fRoot;
    std::string fApp;
    std::string fPlugIn;
};

TEST_F(QJAppMonitorLookupTests, AppTypes) {
    pvtest::LogCapture log;
    EXPECT_EQ(QJAppMonitor::getAppType("com.example.runner"), QJAppMonitor_Type::kAppTypeInternal);
    EXPECT_EQ(QJAppMonitor::getAppType("com.veltrix.maps"), QJAppMonitor_Type::kAppTypeSystem);
    EXPECT_EQ(QJAppMonitor::getAppType("com.example.odd"), QJAppMonitor_Type::kAppTypeUnknown);
    EXPECT_FALSE(log.contains("no app type available"));
    EXPECT_FALSE(log.contains("no app proxy available"));
    // An unknown identifier: the record lookup's fault line once per call, then the type's warning.
    for (size_t call = 1; call <= 2; ++call) {
        EXPECT_EQ(QJAppMonitor::getAppType("com.example.unknown"), QJAppMonitor_Type::kAppTypeUnknown);
        EXPECT_EQ(log.count("no app proxy available for com.example.unknown"), call);
        EXPECT_EQ(log.count("#Warning no app type available for"), call);
    }
}

TEST_F(QJAppMonitorLookupTests, ApplicationProxyIsTheRegistrysRecord) {
    pvtest::LogCapture log;
    PVAppRecordRef record = QJAppMonitor::getApplicationProxy("com.example.runner");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->path, fApp);
    // A plug-in has no application record.
    EXPECT_FALSE(QJAppMonitor::getApplicationProxy("com.example.runner.widget"));
    EXPECT_EQ(log.count("no app proxy available for com.example.runner.widget"), 1u);
}

TEST_F(QJAppMonitorLookupTests, ARemovedSystemApplicationIsNotInstalled) {
    EXPECT_TRUE(QJAppMonitor::isApplicationInstalled("com.veltrix.maps"));
    pvsim::AppRegistry::setRemovedSystemApplications({"com.veltrix.maps"});
    EXPECT_FALSE(QJAppMonitor::isApplicationInstalled("com.veltrix.maps"));
    EXPECT_TRUE(QJAppMonitor::isApplicationInstalled("com.example.runner"));
    EXPECT_FALSE(QJAppMonitor::isApplicationInstalled("com.example.runner.widget"));
}

TEST_F(QJAppMonitorLookupTests, APlugInsBundleIsItsOwn) {
    EXPECT_TRUE(QJAppMonitor::isPlugin("com.example.runner.widget"));
    EXPECT_FALSE(QJAppMonitor::isPlugin("com.example.runner"));
    EXPECT_EQ(QJAppMonitor::getBundleURLForIdentifier("com.example.runner.widget"), "file://" + fPlugIn);
    EXPECT_EQ(QJAppMonitor::getBundlePathForIdentifier("com.example.runner"), fApp);
    EXPECT_FALSE(QJAppMonitor::getBundlePathForIdentifier("com.example.unknown"));
}

TEST_F(QJAppMonitorLookupTests, PartitionKeepsInputOrderAndClearsTheOutputs) {
    std::vector<std::string> notInstalled{"stale"}, installed{"stale"};
    QJAppMonitor::partitionByInstallation({}, notInstalled, installed);
    EXPECT_TRUE(notInstalled.empty());
    EXPECT_TRUE(installed.empty());
    QJAppMonitor::partitionByInstallation({"com.veltrix.maps", "com.example.gone", "com.example.runner"},
                                          notInstalled, installed);
    EXPECT_EQ(installed, (std::vector<std::string>{"com.veltrix.maps", "com.example.runner"}));
    EXPECT_EQ(notInstalled, (std::vector<std::string>{"com.example.gone"}));
}

TEST_F(QJAppMonitorLookupTests, CompanionPlaceholderOnlyOnAWatch) {
    fRoot.writeFile("Applications/Runner.app/CompanionPlaceholder/Info.plist",
                    pvtest::infoPlist({{"PVBundleIdentifier", "com.example.runner.placeholder"}}));
    setWatch(false);
    pvtest::LogCapture log;
    EXPECT_FALSE(QJAppMonitor::copyCompanionPlaceholderBundle("com.example.runner"));
    EXPECT_TRUE(log.contains("Attempted to locate companion placeholder bundle on a non-watch device"));

    setWatch(true);
    const std::string placeholder = fApp + "/CompanionPlaceholder";
    EXPECT_EQ(QJAppMonitor::getCompanionPlaceholderBundlePath("com.example.runner"), placeholder);
    // A plug-in leads to its containing application's placeholder.
    EXPECT_EQ(QJAppMonitor::getCompanionPlaceholderBundleURL("com.example.runner.widget"),
              "file://" + placeholder);
    EXPECT_FALSE(QJAppMonitor::getCompanionPlaceholderBundlePath("com.veltrix.maps"));
    EXPECT_FALSE(log.contains("no app proxy available"));
    // An identifier that is neither plug-in nor application: the record lookup says so.
    EXPECT_FALSE(QJAppMonitor::copyCompanionPlaceholderBundle("com.example.unknown"));
    EXPECT_EQ(log.count("no app proxy available for com.example.unknown"), 1u);
}

} // namespace
