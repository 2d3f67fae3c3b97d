// The collector base on a controller double: enabling, the upload timer's options, battery and
// reachability changes, pruning, clearing, the age check and the metrics period.
#include "Daemon/Shared/Harvester/Subharvesters/QJSubHarvester.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_sub_harvester_tests {

namespace {

struct Harness : QJHarvestSystemInterface::Controller,
                 QJHarvestSystemInterface::StatusMonitor,
                 QJHarvestSystemInterface::Configuration {
    double now = 10000;
    QJDaemonStatus_Type::Battery battery{};
    QJDaemonStatus_Type::Reachability reachability = 2;
    std::vector<std::pair<int32_t, double>> uploadTimes;
    std::vector<std::string> registrations;
    QJMotionActivity activity{};

    std::string getMetricsIdentifier() override { return "metrics-id"; }
    void registerForNotification(QJHarvestSystemInterface::Identifier h, QJHarvestNotificationType t) override {
        registrations.push_back("+" + std::to_string(h) + ":" + std::to_string(t));
    }
    void unregisterForNotification(QJHarvestSystemInterface::Identifier h, QJHarvestNotificationType t) override {
        registrations.push_back("-" + std::to_string(h) + ":" + std::to_string(t));
    }
    void updateHarvestingState() override {}
    void applyOverrides() override {}
    void takePowerAssertion(const char*) override {}
    void setUploadTime(QJHarvestSystemInterface::Identifier h, double t) override { uploadTimes.push_back({h, t}); }
    double getCurrentTime() override { return now; }
    int getProviders() override { return 0; }
    const QJMotionActivity& getRawMotionActivity() override { return activity; }
    const QJMotionActivity& getMotionActivity() override { return activity; }
    const QJMotionActivity& getDominantMotionActivity() override { return activity; }
    bool uploadRequirementsMet() override { return true; }
    bool isUserMoving() override { return false; }
    bool isInVehicle() override { return false; }
    bool isHarvestingAllowed() override { return true; }
    bool isHarvestEligible(const QJDaemonLocation&) override { return true; }
    bool isStoreDemoMode() override { return false; }
    bool vehicleConnectionChangedRecently() override { return false; }
    bool isVehicleConnected() override { return false; }
    bool isCallActive() override { return false; }
    bool isWifiPowerOn() override { return false; }
    void getWifiScanResults(std::vector<QJWifiService_Type::AccessPoint>&, double&) override {}
    bool retrieveAppSageLocation() override { return false; }

    const QJDaemonStatus_Type::Battery& getBatteryStatus() override { return battery; }
    QJDaemonStatus_Type::Reachability getReachability() override { return reachability; }
    bool isThermalAcceptableForLowCpuTasks() override { return true; }
    bool isThermalAcceptableForHighCpuTasks() override { return true; }

    double getMaxHarvestAge() override { return 64800; }
    int getMaxHarvestPointsPer() override { return 1000; }
    int getMaxHarvestPointsPerUpload() override { return 1000; }
};

// A collector with a point count of its own.
class TestHarvester : public QJSubHarvester {
public:
    TestHarvester(std::shared_ptr<Harness> h, const QJHarvestRule& rule)
        : QJSubHarvester(nullptr, kQJSubHarvesterIdentifierPressure, h, h, h, nullptr, nullptr, rule) {}
    uint32_t points = 0, pruneTo = 0;
    int uploads = 0;
    void applyHarvestRules(const QJNameValuePair& rules) override {
        applyHarvestRulesWithKey(rules, "Pressure", *QJHarvestRule::defaultForKey("Pressure"));
    }
    bool isSupported() override { return true; }
    uint32_t getPointCount() override { return points; }
    void prunePoints() override { points = pruneTo; }
    void clearPoints() override { points = 0; }
    void uploadHarvestData() override {
        ++uploads;
        points = 0;
    }
};

struct SubHarvesterTest : ::testing::Test {
    pvtest::TemporaryRoot root;
    std::shared_ptr<Harness> harness = std::make_shared<Harness>();
    QJHarvestRule rule{true, 2, 2, 0, 600, 600};
    SubHarvesterTest() { QJDaemonStats::resetInstanceForTesting(); }
    ~SubHarvesterTest() override { QJDaemonStats::resetInstanceForTesting(); }
};

} // namespace

TEST_F(SubHarvesterTest, ANewCollectorWaitsOneIntervalAndTheTimerOptions) {
    TestHarvester h(harness, rule);
    EXPECT_EQ(h.lastUploadTime(), 10000) << "no cache entry: now, written back";
    double cached = 0;
    ASSERT_TRUE(QJDaemonCache::instance()->get("LastUploadTimeQJSubHarvesterPressure", cached));
    EXPECT_EQ(cached, 10000);

    h.enable();
    EXPECT_TRUE(harness->uploadTimes.empty()) << "no points: incapable, and the controller is not told";
    h.points = 3;
    harness->now = 10100;
    h.updateUploadTimer();
    ASSERT_EQ(harness->uploadTimes.size(), 1u);
    EXPECT_EQ(harness->uploadTimes.back().second, 10600) << "option B: last upload + interval";
    // A stored time still ahead and before the due time is kept (option A) and the controller not told.
    h.setLastUploadTime(10500);
    harness->now = 10300;
    h.updateUploadTimer();
    EXPECT_EQ(harness->uploadTimes.size(), 1u);
    EXPECT_EQ(h.nextUploadTime(), 10600);
    harness->now = 11000;
    h.updateUploadTimer();
    EXPECT_EQ(harness->uploadTimes.back().second, 11100) << "option B again: 10500 + 600";
    h.setLastUploadTime(5000);
    harness->now = 11001;
    h.updateUploadTimer();
    EXPECT_EQ(harness->uploadTimes.back().second, 11001) << "option C: overdue uploads now";
    h.upload();
    EXPECT_EQ(h.uploads, 1);
    EXPECT_EQ(h.lastUploadTime(), 11001);
    h.points = 0;
    h.updateUploadTimer();
    EXPECT_EQ(harness->uploadTimes.back().second, QJSubHarvester::kNoUpload);
    const size_t told = harness->uploadTimes.size();
    h.updateUploadTimer();
    h.onReachabilityChanged(1);
    EXPECT_EQ(harness->uploadTimes.size(), told) << "still incapable: nothing more is said";
}

TEST_F(SubHarvesterTest, EnablingFollowsTheRuleAndHappensOnce) {
    pvtest::LogCapture capture;
    QJHarvestRule off = rule;
    off.fHarvesterEnabled = false;
    TestHarvester disabled(harness, off);
    disabled.enable();
    EXPECT_FALSE(disabled.isEnabled());
    EXPECT_TRUE(capture.contains("cannot be enabled: disabled by harvest rule"));
    TestHarvester h(harness, rule);
    h.enable();
    h.enable();
    EXPECT_TRUE(h.isEnabled());
    EXPECT_EQ(harness->registrations, std::vector<std::string>{"+7:0"});
    h.disable();
    EXPECT_EQ(harness->registrations.back(), "-7:0");
}

TEST_F(SubHarvesterTest, ReachabilityAndBatteryDecideReadiness) {
    TestHarvester h(harness, QJHarvestRule(true, 2, 1, 0, 600, 600));
    harness->reachability = 2;
    h.enable();
    h.points = 1;
    EXPECT_TRUE(h.baseUploadRequirementsMet()) << "exactly the level needed";
    h.onReachabilityChanged(1);
    EXPECT_TRUE(h.baseUploadRequirementsMet()) << "on battery 1 suffices";
    QJDaemonStatus_Type::NotificationData data;
    data.battery = QJDaemonStatus_Type::kInitialBattery;
    data.battery.connected = true;
    h.onStatusNotification(QJDaemonStatus_Type::kNotificationBattery, data);
    EXPECT_FALSE(h.baseUploadRequirementsMet()) << "on power it needs 2";
    const size_t told = harness->uploadTimes.size();
    data.battery.wasConnected = true;
    h.onStatusNotification(QJDaemonStatus_Type::kNotificationBattery, data);
    EXPECT_EQ(harness->uploadTimes.size(), told) << "wasConnected alone is no change";
}

TEST_F(SubHarvesterTest, PruningClearingAgeAndMetrics) {
    pvtest::LogCapture capture;
    TestHarvester h(harness, rule);
    h.enable();
    h.points = 5;
    h.pruneTo = 5;
    h.prune();
    EXPECT_TRUE(capture.contains("\"prunedPointsCount\":0"));
    h.pruneTo = 2;
    h.prune();
    h.clear();
    EXPECT_EQ(h.metrics().pointsPruned, 3u);
    EXPECT_EQ(h.metrics().pointsCleared, 2u);
    EXPECT_TRUE(h.isTimestampWithinMaxAge(10000 - 64800)) << "exactly the maximum age";
    EXPECT_FALSE(h.isTimestampWithinMaxAge(10000 - 64800.5));
    harness->now = 10300;
    h.submitMetrics();
    EXPECT_TRUE(capture.contains("SubHarvesterMetrics"));
    EXPECT_EQ(h.metrics().pointsPruned, 0u) << "a new period";
    EXPECT_EQ(h.metrics().metricsIdentifier, "metrics-id");
}

TEST_F(SubHarvesterTest, ApplyingRulesResetsToTheDefaultFirst) {
    TestHarvester h(harness, rule);
    QJNameValuePair rules;
    rules.set("Pressure", QJNameValuePair(PVDictionary::create({{"UploadInterval", PVNumber::createLong(60)}})));
    h.applyHarvestRules(rules);
    EXPECT_EQ(h.harvestRule().fPoweredUploadInterval, 60);
    h.applyHarvestRules(QJNameValuePair());
    EXPECT_EQ(h.harvestRule().fPoweredUploadInterval, 43200);
    EXPECT_EQ(subHarvesterIdentifierToString(10), "Unknown");
}

}  // namespace qj_sub_harvester_tests
