// The fall notifier on the main silo and the virtual clock, over the simulated SPU, with the simulated
// health store: event intake, gating and publication, clients' answers and their health-store record,
// workout types, and the configuration the coprocessor receives.
#include "Daemon/Motion/Fall/QJFallNotifier.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Daemon/Motion/Fall/QJFallArchivedValues.h"
#include "Daemon/Motion/Fall/QJFallNotifierAdapter.h"
#include "Platform/Alerts/PVAlerts.h"

#include "Daemon/Core/ClientManagement/Tests/QJMotionServiceDoubles.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/Fall/QJFallLoggerManager.h"
#include "Daemon/Motion/Fall/QJFallLogger.h"
#include "Daemon/Motion/Fall/QJFallServer.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingAllDayMTX.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Daemon/Motion/Fall/Tests/QJFakeFallTransport.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Core/SecureItem/QJSecureItemWrapper.h"
#include "Platform/Security/PVSecItem.h"
#include "Daemon/Motion/Utilities/JXByteReader.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Settings/QJMotionSettingsProvider.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifierAdapter.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Health/PVHealthStore.h"
#include "Platform/MotionFramework/JXAnomalyEvent.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Logging/Legacy/QJLog.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Type = QJFallNotifier_Type;
using ImpactEvent = QJFall_Types::ImpactEvent;
namespace sim = pvsim::Coprocessor;

constexpr uint64_t kFallBit = uint64_t(1) << 33;

ImpactEvent impact(uint64_t aop, uint8_t state, float peak, bool simulated = false) {
    ImpactEvent e = ImpactEvent::fresh();
    e.aopTsSensor = aop;
    e.state = state;
    e.isFall = state != 0;
    e.simulated = simulated;
    e.magnitude.xMin = e.magnitude.yMin = e.magnitude.zMin = 0;
    e.magnitude.yMax = e.magnitude.zMax = 0;
    e.magnitude.xMax = peak;
    e.absoluteTime = 800000100;
    return e;
}

class FallNotifier : public ::testing::Test {
protected:
    void SetUp() override {
        clock.setAbsoluteTime(800000000);
        useCapabilities(kFallBit);
        pvsim::Health::reset();
        fSPU = std::make_unique<QJSimulatedSPU>(65);
        fUniverse->vendor()->setServiceReplacementMap({}, QJServiceVendor::kMissBehaviorUnsupported);
        fSettings.put("AnomalyDetectorEnabledKey", true);
    }
    void TearDown() override {
        fClient.reset();
        fNotifier.reset();
        pvtest::drain();
        fSPU.reset();
        pvsim::Health::reset();
        QJPlatformInfo::resetCachesForTesting();
    }
    void useCapabilities(uint64_t word, bool internalBuild = false) {
        auto profile = PVDictionary::create(
            {{"Answers", PVDictionary::create({{"ExtraMotionCapabilities", PVNumber::createSInt64(int64_t(word))},
                                               {"InternalBuild", PVBoolean::create(internalBuild)}})}});
        PVDataRef data = PVPropertyListCreateData(profile, kPVPropertyListXMLFormat_v1_0);
        root.writeFile("etc/vantaged/device.plist",
                       std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting(65);
    }
    void consent(bool allowed) {
        auto d = PVDictionary::create(
            {{PVManagedConfiguration::kHealthDataSubmissionAllowedKey, PVBoolean::create(allowed)}});
        PVDataRef data = PVPropertyListCreateData(d, kPVPropertyListXMLFormat_v1_0);
        root.writeFile(std::string("private/var/Managed Preferences/mobile/") + PVManagedConfiguration::kDomain +
                           ".plist",
                       std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
    }
    void make() {
        fNotifier = std::make_shared<QJFallNotifier>(fUniverse, &fSettings);
        MutexLock lock(fNotifier->mutex());
        fNotifier->applyConfig(0);
        fNotifier->selectFallModels();
    }
    // A client of notification 1 (the fall subscription's part).
    void listen() {
        fClient = std::make_unique<Type::Notifier::Client>(
            *fNotifier,
            [](int, const int32_t&, const ImpactEvent& e, void* context) {
                static_cast<std::vector<ImpactEvent>*>(context)->push_back(e);
            },
            &fHeard, fUniverse);
        fClient->registerForNotification(Type::kNotificationImpactEvent);
        pvtest::drain();
    }
    void fall(const ImpactEvent& e) {
        {
            MutexLock lock(fNotifier->mutex());
            fNotifier->onFallEventData(e);
        }
        pvtest::drain();
    }
    void answer(uint64_t aop, uint8_t state, uint8_t response, uint8_t resolution = 0) {
        ImpactEvent e = ImpactEvent::fresh();
        e.aopTsSensor = aop;
        e.state = state;
        e.response = response;
        e.resolution = resolution;
        {
            MutexLock lock(fNotifier->mutex());
            fNotifier->onClientFallEventSubscriptionRequest(e);
        }
        pvtest::drain();
    }
    void wrist(bool on, bool charger) {
        MutexLock lock(fNotifier->mutex());
        fNotifier->onWristMonitor(on ? 1 : 0, on ? 1 : 0, 2, 0, charger, false, true);
    }
    std::vector<std::vector<uint8_t>> configurations() { return sim::commandsWithId(0x06); }

    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    QJFakeMotionSettings fSettings;
    std::unique_ptr<QJSimulatedSPU> fSPU;
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    std::shared_ptr<QJFallNotifier> fNotifier;
    std::unique_ptr<Type::Notifier::Client> fClient;
    std::vector<ImpactEvent> fHeard;
};

TEST_F(FallNotifier, RepeatsAreIgnoredAndANewStateKeepsTheAnswer) {
    make();
    listen();
    fall(impact(100, 1, 60));
    ASSERT_EQ(fHeard.size(), 1u);
    answer(100, 1, 2);
    fHeard.clear();
    fall(impact(100, 1, 60));
    EXPECT_TRUE(fHeard.empty());
    EXPECT_TRUE(log.contains("Notifier - Received anomaly event notification (already seen it)"));
    fall(impact(100, 2, 60));
    ASSERT_EQ(fHeard.size(), 1u);
    EXPECT_EQ(fHeard[0].state, 2);
    EXPECT_EQ(fHeard[0].response, 2);
    EXPECT_EQ(fNotifier->config().lastReplyAopTimestamp, 100u);
}

// The system's snapshot notification, through the named-notification service, makes the fall data file
// in the crash-log directory on an internal build only.
TEST_F(FallNotifier, ASnapshotNotificationWritesTheAnomalyFileOnInternalBuilds) {
    const std::string basalt = QJBasaltNotifier_Type::kServiceName;
    fUniverse->vendor()->setServiceReplacementMap({{basalt, basalt}}, QJServiceVendor::kMissBehaviorUnsupported);
    for (const bool internal : {false, true}) {
        SCOPED_TRACE(internal);
        useCapabilities(kFallBit, internal);
        std::filesystem::remove_all(QJCommonGetCrashLogDirectory());
        make();
        pvtest::drain();
        log.clear();
        PVNotify::post("com.veltrix.diagsnap.diagsnapStarted");
        ASSERT_TRUE(pvtest::waitUntil([&] { return log.contains("Received diagsnap event"); }));
        pvtest::drain();
        std::vector<std::string> names;
        if (std::filesystem::exists(QJCommonGetCrashLogDirectory()))
            for (const auto& entry : std::filesystem::directory_iterator(QJCommonGetCrashLogDirectory()))
                names.push_back(entry.path().filename().string());
        if (!internal) {
            EXPECT_TRUE(names.empty());
            EXPECT_FALSE(log.contains("Logging anomaly info..."));
        } else {
            ASSERT_EQ(names.size(), 1u);
            EXPECT_EQ(names[0].rfind("KinetraDebug_AnomalyData_", 0), 0u) << names[0];
            EXPECT_TRUE(log.contains("Logging anomaly info done packing file"));
        }
        fNotifier->shutdown();
        fNotifier.reset();
        pvtest::drain();
    }
    fUniverse->vendor()->retireAllServices();
    pvtest::drain();
}

// A snapshot notification still on its way when the notifier shuts down writes no fall data and starts no
// study server for the subject line.
TEST_F(FallNotifier, ASnapshotAfterTheShutdownIsIgnored) {
    const std::string basalt = QJBasaltNotifier_Type::kServiceName;
    fUniverse->vendor()->setServiceReplacementMap({{basalt, basalt}},
                                                  QJServiceVendor::kMissBehaviorUnsupported);
    useCapabilities(kFallBit, true);
    fSettings.put("FallAdditionalProfileLoggingEnabled", true);
    std::filesystem::remove_all(QJCommonGetCrashLogDirectory());
    make();
    int servers = 0;
    fNotifier->serverFactory = [&servers]() -> std::shared_ptr<QJFallServer> {
        ++servers;
        return nullptr;
    };
    // A client of the same notification of our own: once it has heard it, so has the notifier.
    bool heard = false;
    auto witness = QJBasaltNotifier_Type::Client::create(
        [](int, const QJBasaltNotifier_Type::Notification& n, const QJBasaltNotifier_Type::NotificationData&,
           void* context) {
            if (n == QJBasaltNotifier_Type::kDiagsnapStarted)
                *static_cast<bool*>(context) = true;
        },
        &heard, fUniverse);
    witness->registerForNotification(QJBasaltNotifier_Type::kDiagsnapStarted);
    pvtest::drain();
    fNotifier->shutdown();
    pvtest::drain();
    log.clear();
    PVNotify::post("com.veltrix.diagsnap.diagsnapStarted");
    ASSERT_TRUE(pvtest::waitUntil([&] {
        pvtest::drain();
        return heard;
    }));
    pvtest::drain();
    EXPECT_FALSE(log.contains("Received diagsnap event"));
    EXPECT_EQ(servers, 0);
    EXPECT_FALSE(std::filesystem::exists(QJCommonGetCrashLogDirectory()) &&
                 !std::filesystem::is_empty(QJCommonGetCrashLogDirectory()));
    witness.reset();
    fNotifier.reset();
    pvtest::drain();
    fUniverse->vendor()->retireAllServices();
    pvtest::drain();
}

TEST_F(FallNotifier, GatingByWristChargerAndThreshold) {
    struct Case {
        const char* name;
        bool report; // false: no wrist report yet
        bool initialCharger;
        bool onWrist, charger; // the report that starts the wait
        double wait;
        float peak;
        bool simulated;
        bool published;
    };
    const Case cases[] = {
        {"below the threshold", false, false, true, false, 0, 49, false, false},
        {"no report yet: published at the threshold", false, false, true, false, 0, 50, false, true},
        {"off wrist for exactly 11 s", true, false, false, false, 11, 60, false, true},
        {"off wrist for 12 s", true, false, false, false, 12, 60, false, false},
        {"on the charger", true, false, true, true, 30, 60, false, false},
        {"off the charger for exactly 15 s", true, true, true, false, 15, 60, false, true},
        {"off the charger for 14 s", true, true, true, false, 14, 60, false, false},
        {"simulated on the charger with a low norm", true, false, true, true, 30, 1, true, true},
    };
    uint64_t aop = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fClient.reset();
        fNotifier.reset();
        pvtest::drain();
        make();
        listen();
        if (c.report)
            wrist(true, c.initialCharger);
        clock.advance(20); // the gating delay (15 s) has passed
        pvtest::drain();
        ASSERT_TRUE(fNotifier->gatingEnabled());
        if (c.report) {
            wrist(c.onWrist, c.charger);
            clock.advance(c.wait);
        }
        fHeard.clear();
        fall(impact(++aop, 1, c.peak, c.simulated));
        EXPECT_EQ(fHeard.size(), c.published ? 1u : 0u);
    }
}

TEST_F(FallNotifier, BeforeTheGatingDelayOnlyTheChargerWithholds) {
    make();
    listen();
    wrist(false, false);
    clock.advance(12); // off the wrist past its threshold, the gating delay (15 s) not yet over
    pvtest::drain();
    ASSERT_FALSE(fNotifier->gatingEnabled());
    fall(impact(3000, 1, 60));
    EXPECT_EQ(fHeard.size(), 1u);
    wrist(true, true);
    fHeard.clear();
    fall(impact(3001, 1, 60));
    EXPECT_TRUE(fHeard.empty());
}

TEST_F(FallNotifier, TheDetectorStopsOnlyAfterTheGracePeriodOnceTheLastClientHasGone) {
    make();
    listen();
    ASSERT_TRUE(fNotifier->algorithmsAllowed());
    fClient.reset(); // the last client goes: the detector keeps running for the grace period
    pvtest::drain();
    clock.advance(299);
    pvtest::drain();
    EXPECT_TRUE(fNotifier->algorithmsAllowed());
    clock.advance(1);
    pvtest::drain();
    EXPECT_FALSE(fNotifier->algorithmsAllowed());
    EXPECT_TRUE(fNotifier->config().detectorEnabled); // the coprocessor learns it with the next configuration
    {
        MutexLock lock(fNotifier->mutex());
        fNotifier->applyConfig(0);
    }
    EXPECT_FALSE(fNotifier->config().detectorEnabled);
    EXPECT_EQ(configurations().back()[42], 0);

    // A client that comes back within the grace period keeps it running.
    listen();
    fClient.reset();
    pvtest::drain();
    clock.advance(200);
    listen();
    clock.advance(200);
    pvtest::drain();
    EXPECT_TRUE(fNotifier->algorithmsAllowed());

    // With the detector setting off the last client stops it at once.
    fSettings.put("AnomalyDetectorEnabledKey", false);
    fClient.reset();
    pvtest::drain();
    EXPECT_FALSE(fNotifier->algorithmsAllowed());
}

TEST_F(FallNotifier, AWithheldEventIsNeverPublishedLaterEvenAfterARestart) {
    make();
    listen();
    fall(impact(500, 1, 10)); // below the threshold: withheld
    EXPECT_TRUE(fHeard.empty());
    answer(0, 0, 0); // a client asks for the stored event
    EXPECT_TRUE(fHeard.empty());
    // A new process: the stored identifier still withholds it.
    fClient.reset();
    fNotifier.reset();
    pvtest::drain();
    make();
    listen();
    auto high = impact(500, 2, 90);
    fall(high);
    EXPECT_TRUE(fHeard.empty());
    fall(impact(501, 1, 90));
    EXPECT_EQ(fHeard.size(), 1u);
}

TEST_F(FallNotifier, NothingIsTakenInWhileTheDetectorIsOff) {
    fSettings.put("AnomalyDetectorEnabledKey", false);
    make();
    listen();
    fall(impact(700, 1, 90));
    EXPECT_TRUE(fHeard.empty());
    EXPECT_EQ(fNotifier->fallEventSlot().aopTsSensor, 0u);
}

TEST_F(FallNotifier, ClientRequestsAdoptOrRepublish) {
    make();
    listen();
    answer(42, 1, 0); // the slot is empty: adopted, nothing published
    EXPECT_TRUE(fHeard.empty());
    EXPECT_EQ(fNotifier->fallEventSlot().aopTsSensor, 42u);
    fNotifier.reset();
    fClient.reset();
    pvtest::drain();
    make();
    listen();
    fall(impact(43, 1, 90));
    fHeard.clear();
    answer(41, 1, 0); // another event: the stored one again
    ASSERT_EQ(fHeard.size(), 1u);
    EXPECT_EQ(fHeard[0].aopTsSensor, 43u);
}

TEST_F(FallNotifier, TheFirstAnswerIsRecordedOnce) {
    struct Case {
        uint8_t response;
        bool recorded;
        bool actionRequested;
    };
    const Case cases[] = {{1, true, true}, {5, true, true}, {2, true, false}, {3, false, false}, {4, false, false}};
    uint64_t aop = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.response));
        pvsim::Health::reset();
        fClient.reset();
        fNotifier.reset();
        pvtest::drain();
        make();
        listen();
        fall(impact(++aop, 1, 90));
        answer(aop, 1, c.response);
        answer(aop, 1, c.response, 1); // a later answer of the same event: not again
        pvtest::drain();
        const auto saved = pvsim::Health::savedSamples();
        ASSERT_EQ(saved.size(), c.recorded ? 1u : 0u);
        if (c.recorded) {
            EXPECT_EQ(saved[0].type, PVHealthStore::kTypeFallEvent);
            EXPECT_DOUBLE_EQ(saved[0].value, 1);
            EXPECT_DOUBLE_EQ(saved[0].start, 800000100);
            auto flag = saved[0].metadata->valueForKeyAs<PVBoolean>("YHFallActionRequested");
            ASSERT_TRUE(flag);
            EXPECT_EQ(flag->value(), c.actionRequested);
        }
    }
    // Response 0 is never recorded.
    pvsim::Health::reset();
    answer(aop, 1, 0);
    EXPECT_TRUE(pvsim::Health::savedSamples().empty());
}

TEST_F(FallNotifier, TheHealthStoresAnswerIsLoggedAndNothingIsRetried) {
    struct Case {
        const char* name;
        uint8_t response;
        bool available;
        long saveError; // 0: the save succeeds
        bool candidate;
        const char* outcome; // the line that tells how it ended; null: none
        bool saved;
    };
    const Case cases[] = {
        {"no health data on the device", 1, false, 0, false, "YHHealthStore, health data not available", false},
        {"the save fails", 2, true, PVHealthStore::kErrorDatabaseInaccessible, true,
         "YHHealthStore, saveObjects failed on, ", false},
        {"the save succeeds", 5, true, 0, true, "Fall event successfully pushed to YHHealthStore", true},
        {"not confirmed", 3, true, 0, true, nullptr, false},
    };
    uint64_t aop = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pvsim::Health::reset();
        fClient.reset();
        fNotifier.reset();
        pvtest::drain();
        pvsim::Health::setAvailable(c.available);
        if (c.saveError)
            pvsim::Health::failNextSave(c.saveError);
        make();
        listen();
        fall(impact(++aop, 1, 90));
        log.clear();
        answer(aop, 1, c.response);
        pvtest::drain();
        EXPECT_EQ(log.contains("Candidate fall event record"), c.candidate);
        for (const char* line : {"YHHealthStore, health data not available", "YHHealthStore, saveObjects failed on, ",
                                 "Fall event successfully pushed to YHHealthStore"})
            EXPECT_EQ(log.count(line), c.outcome && std::string(line) == c.outcome ? 1u : 0u) << line;
        const auto saved = pvsim::Health::savedSamples();
        ASSERT_EQ(saved.size(), c.saved ? 1u : 0u) << "one save, never retried";
        if (c.saved) {
            EXPECT_EQ(saved[0].unit, "count");
            EXPECT_DOUBLE_EQ(saved[0].start, 800000100);
            EXPECT_DOUBLE_EQ(saved[0].end, 800000100);
        }
    }
}

TEST_F(FallNotifier, WorkoutTypesFromTheMediatorsEvents) {
    make();
    struct Case {
        int32_t kind, type, expected;
    };
    for (const Case& c : {Case{0, 37, 37}, Case{5, 26, 0}, Case{5, 25, 0}, Case{5, 52, 52}, Case{1, 37, 0}}) {
        MutexLock lock(fNotifier->mutex());
        fNotifier->onWorkoutEvent(c.kind, c.type);
        EXPECT_EQ(fNotifier->workoutType(), c.expected) << c.kind << " " << c.type;
    }
}

TEST_F(FallNotifier, ConfigurationFromConsentAndSettings) {
    struct Case {
        const char* name;
        bool consent, detector, sensorSetting, statsSetting, client;
        double counter;
        bool recordingEnabled, recordingActive, detectorEnabled;
        uint8_t mode;
    };
    // Hardware 65 is none of the listed ones: mode 3 whatever is on.
    const Case cases[] = {
        {"consent, always-on, detector off", true, false, false, false, false, 0, true, true, false, 3},
        {"no consent, detector on with a client", false, true, false, false, true, 0, false, false, true, 3},
        {"no consent, the sensor setting on", false, false, true, false, false, 0, true, true, false, 3},
        {"a counter of 240.5", true, false, false, false, false, 240.5, true, false, false, 3},
        {"a counter of 240", true, false, false, false, false, 240, true, true, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        consent(c.consent);
        fSettings.put("AnomalyDetectorEnabledKey", c.detector);
        fSettings.put("FallStatsSensorRecordingEnabled", c.sensorSetting);
        fSettings.put("FallStatsEnabled", c.statsSetting);
        QJDaemonCache::instance()->set("StatsRateLimitCounter", c.counter);
        fClient.reset();
        fNotifier.reset();
        pvtest::drain();
        make();
        if (c.client)
            listen();
        const auto config = fNotifier->generateConfig(0);
        EXPECT_EQ(config.sensorRecordingEnabled, c.recordingEnabled);
        EXPECT_EQ(config.sensorRecordingActive, c.recordingActive);
        EXPECT_EQ(config.detectorEnabled, c.detectorEnabled);
        EXPECT_EQ(config.mode, c.mode);
    }
}

// The mode follows the hardware whenever statistics or the detector are on; with neither it is 3.
TEST_F(FallNotifier, TheModeFollowsTheHardware) {
    struct Case {
        int hardware;
        bool detector;
        uint8_t mode;
    };
    const Case cases[] = {{69, true, 1},  {72, true, 1},  {80, true, 1},  {81, true, 1},  {96, true, 2},
                          {97, true, 2},  {104, true, 2}, {105, true, 2}, {113, true, 2}, {115, true, 2},
                          {117, true, 2}, {119, true, 2}, {70, true, 3},  {118, true, 3}, {69, false, 3},
                          {96, false, 3}};
    consent(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hardware);
        fSettings.put("AnomalyDetectorEnabledKey", c.detector);
        QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::Hardware(c.hardware));
        fClient.reset();
        fNotifier.reset();
        pvtest::drain();
        make();
        listen();
        EXPECT_EQ(fNotifier->generateConfig(0).mode, c.mode);
    }
}

// Without the daemon setting, on hardware whose switch decides (capability bit 34), the user's switch in
// "com.veltrix.SOS" turns the detector on and off; its change notice records or removes the opt-in time.
TEST_F(FallNotifier, TheUserSwitchDecidesTheDetectorAndItsOptInTime) {
    useCapabilities(uint64_t(1) << 34);
    fSettings.clear("AnomalyDetectorEnabledKey");
    auto userSwitch = [](bool on) {
        PVPreferences::setValue(QJFallNotifier::kUserSwitchKey, PVBoolean::create(on),
                                QJFallNotifier::kUserSwitchDomain, "mobile");
        PVNotify::post(QJFallNotifier::kUserSwitchNotification);
        pvtest::drain();
    };
    userSwitch(false);
    make();
    EXPECT_FALSE(fNotifier->isAnomalyDetectorEnabled());
    EXPECT_EQ(QJFallArchivedValues::readDate(QJFallNotifier::kOptInKey), QJFallArchivedValues::kAbsent);

    clock.advance(50);
    userSwitch(true);
    EXPECT_TRUE(fNotifier->isAnomalyDetectorEnabled());
    EXPECT_EQ(QJFallArchivedValues::readDate(QJFallNotifier::kOptInKey), 800000050.0);
    clock.advance(50);
    userSwitch(true); // still on: the first opt-in stays
    EXPECT_EQ(QJFallArchivedValues::readDate(QJFallNotifier::kOptInKey), 800000050.0);

    QJFallArchivedValues::writeDate(QJFallNotifier::kLastAlertKey, 800000060.0);
    userSwitch(false);
    EXPECT_FALSE(fNotifier->isAnomalyDetectorEnabled());
    EXPECT_EQ(QJFallArchivedValues::readDate(QJFallNotifier::kOptInKey), QJFallArchivedValues::kAbsent);
    EXPECT_EQ(QJFallArchivedValues::readDate(QJFallNotifier::kLastAlertKey), QJFallArchivedValues::kAbsent);
    PVPreferences::setValue(QJFallNotifier::kUserSwitchKey, nullptr, QJFallNotifier::kUserSwitchDomain, "mobile");
}

TEST_F(FallNotifier, TheFirstConfigurationWaitsForDiscoveryWhileTheDetectorIsOn) {
    sim::clearJournal();
    make();
    EXPECT_TRUE(configurations().empty());
    clock.advance(30); // the discovery delay
    pvtest::drain();
    ASSERT_FALSE(configurations().empty());
    EXPECT_EQ(configurations().back()[42], 0); // no client: the detector stays off

    // With the setting off it goes out at once.
    fSettings.put("AnomalyDetectorEnabledKey", false);
    fNotifier.reset();
    pvtest::drain();
    sim::clearJournal();
    make();
    EXPECT_FALSE(configurations().empty());
}

TEST_F(FallNotifier, TheDiscoveryDelaySendsTheConfigurationAgainAfterAnEarlyClient) {
    sim::clearJournal();
    make();
    listen(); // discovery finishes with the client: the detector goes on
    ASSERT_FALSE(configurations().empty());
    EXPECT_EQ(configurations().back()[42], 1);
    // The link sends its whole configuration for other reasons too: count the fall configuration's sends.
    log.clear();
    clock.advance(29);
    pvtest::drain();
    EXPECT_EQ(log.count("Configuration sent,"), 0u);
    clock.advance(1); // the start-up delay finishes discovery whether or not a client came
    pvtest::drain();
    EXPECT_EQ(log.count("Configuration sent,"), 1u);
    ASSERT_FALSE(configurations().empty());
    EXPECT_EQ(configurations().back()[42], 1);
}

TEST_F(FallNotifier, ASimulationIsFollowedByAConfigurationWithout) {
    make();
    listen();
    sim::clearJournal();
    {
        MutexLock lock(fNotifier->mutex());
        fNotifier->simulateEvent(0x103);
    }
    ASSERT_FALSE(configurations().empty());
    EXPECT_EQ(configurations().back()[40], 3);
    clock.advance(1); // the simulated coprocessor answers with a simulated fall
    pvtest::drain();
    ASSERT_EQ(fHeard.size(), 1u);
    EXPECT_EQ(fHeard[0].simulated, 1);
    EXPECT_EQ(configurations().back()[40], 0);
}

TEST_F(FallNotifier, AnUnknownAgeNeverReplacesAKnownOne) {
    make();
    QJBodyMetrics m = fNotifier->bodyMetrics();
    m.age = 70;
    {
        MutexLock lock(fNotifier->mutex());
        fNotifier->onBodyMetrics(m);
    }
    EXPECT_FLOAT_EQ(fNotifier->thresholds().fImpactMaxAccelNormAlertThreshold, 23.6f);
    m.age = 30;
    {
        MutexLock lock(fNotifier->mutex());
        fNotifier->onBodyMetrics(m);
    }
    EXPECT_FLOAT_EQ(fNotifier->bodyMetrics().age, 70);
}

// The thresholds go to the coprocessor; the selected models stay with the notifier (the link only logs them).
TEST_F(FallNotifier, TheThresholdsReachTheCoprocessorAndTheModelsDoNot) {
    sim::clearJournal();
    make();
    EXPECT_TRUE(sim::commandsWithId(0x22).empty());
    const auto thresholds = sim::commandsWithId(0x20);
    ASSERT_EQ(thresholds.size(), 1u);
    EXPECT_FLOAT_EQ(JXByteReader(thresholds[0].data(), thresholds[0].size()).f32(1), 50.0f);
}

TEST_F(FallNotifier, AScriptedFallReachesTheClient) {
    make();
    listen();
    sim::Encoder::FallEvent f;
    f.aopTsSensor = f.aopTsNow = 9000;
    f.state = 1;
    f.isFall = 1;
    f.peak[0] = 40;
    f.peak[1] = 30;
    sim::postReport(sim::Encoder::fallEvent(f));
    pvtest::drain();
    ASSERT_EQ(fHeard.size(), 1u); // a norm of 50
    EXPECT_EQ(fHeard[0].aopTsSensor, 9000u);
    EXPECT_EQ(fNotifier->lastFallStatsSlot().aopTsSensor, 9000u);
}

} // namespace

namespace {

// Whether a handler was entered through its trampoline: the activity line that names it.
bool entered(const pvtest::LogCapture& log, const std::string& handler) {
    const std::string quoted = "\"QJFallNotifier::" + handler + "\"";
    for (const std::string& line : log.lines())
        if (line.find(quoted) != std::string::npos && line.find("activity") != std::string::npos)
            return true;
    return false;
}

// Every coprocessor record reaches its handler through the trampoline that names it (with the notifier
// category's debug lines on, the activity line): the fall record both as statistics and as a confirmed
// fall, and one report of each impact kind (the 800 Hz one carries the sixteen samples of a hand-over).
TEST_F(FallNotifier, CoprocessorRecordsEnterTheirHandlersThroughTheTrampoline) {
    make();
    sim::Encoder::FallEvent f;
    f.aopTsSensor = f.aopTsNow = 9100;
    f.state = 1;
    f.isFall = 1;
    f.peak[0] = 40;
    struct Case {
        const char* name;
        std::vector<uint8_t> report;
        std::vector<std::string> handlers;
    };
    const Case cases[] = {
        {"fall record", sim::Encoder::fallEvent(f), {"onFallStatsData", "onFallEventData"}},
        {"gyroscope 200 Hz", sim::Encoder::blank(37), {"onImpactDataGyro200"}},
        {"accelerometer 800 Hz", sim::Encoder::blank(39), {"onImpactDataAccel800"}},
        {"quaternion", sim::Encoder::blank(40), {"onImpactDataQuaternion6"}},
        {"suppression features", sim::Encoder::blank(41), {"onFalsePositiveSuppressionFeatures"}},
    };
    for (const Case& c : cases) {
        pvtest::LogCapture debug({}, kPVLogTypeDebug);
        sim::postReport(c.report);
        pvtest::drain();
        for (const std::string& handler : c.handlers)
            EXPECT_TRUE(entered(debug, handler)) << c.name << ": " << handler;
    }
}

// The managed configuration's change notice arrives off the silo and runs its handler on the silo, inside
// the activity named after it, before the notice's delivery ends.
TEST_F(FallNotifier, TheManagedConfigurationNoticeRunsOnTheSiloInsideItsActivity) {
    make();
    pvtest::LogCapture debug({}, kPVLogTypeDebug);
    PVNotify::post(PVManagedConfiguration::kEffectiveSettingsChangedNotification);
    EXPECT_TRUE(pvtest::waitUntil([&] {
        return entered(debug, "onDataCollectionChangedNotification") &&
               debug.contains("Data collection setting was toggled");
    }));
}

TEST_F(FallNotifier, StatisticsRecordsGoToTheStudyFilesAndRepeatsAreDropped) {
    fSettings.put("FallStatsEnabled", true);
    make();
    auto stats = [&](const ImpactEvent& e) {
        MutexLock lock(fNotifier->mutex());
        fNotifier->onFallStatsData(e);
    };
    stats(impact(10, 0, 40));  // not a fall: statistics and state, the fall slot stays
    stats(impact(10, 0, 40));  // a repeat
    stats(impact(11, 1, 10));  // below the statistics threshold (32): not written
    stats(impact(12, 1, 40));
    stats(impact(12, 1, 40));  // the same fall and state: dropped
    stats(impact(12, 2, 40));  // a new state: its state again
    EXPECT_EQ(fNotifier->lastFallStatsSlot().aopTsSensor, 12u);
    EXPECT_EQ(fNotifier->lastFallStatsSlot().state, 2);
    for (const auto& logger : fNotifier->fileLoggers())
        logger->stopLogging();
    auto size = [&](const char* prefix) {
        const std::string dir = root.path(std::string(QJFallNotifier::kStatsDirectory).substr(1));
        const std::string name = QJFallLogger::fileName(prefix, QJFallLogger::hourNumber(clock.absoluteTime()), "");
        struct stat st {};
        return ::stat((dir + "/" + name).c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
    };
    EXPECT_EQ(size("orreryStats"), 2 * 171);
    // State: 10 (statistics), 12 (statistics and fall), 12 again with state 2.
    EXPECT_EQ(size("orreryState"), 4 * 43);
}

TEST_F(FallNotifier, TheHandOutNeverGivesAFileBeingWrittenNorALink) {
    fSettings.put("FallStatsEnabled", true);
    make();
    const std::string dir = std::string(QJFallNotifier::kStatsDirectory).substr(1);
    root.writeFile(dir + "/orreryStats.v5.1.bin", "old");
    const std::string outside = root.writeFile("secret", "secret");
    ASSERT_EQ(::symlink(outside.c_str(), root.path(dir + "/link.bin").c_str()), 0);
    {
        MutexLock lock(fNotifier->mutex());
        fNotifier->onFallStatsData(impact(20, 1, 60)); // opens the current hour's files
    }
    auto handOut = [&] {
        const std::string target = root.path("out.bin");
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        MutexLock lock(fNotifier->mutex());
        return fNotifier->moveFallStatsToFile(fd);
    };
    auto first = handOut();
    int64_t available = 0;
    PVCast<PVNumber>(first->valueForKey("JXFallSetStatsNumberOfAvailableFiles"))->getSInt64(available);
    EXPECT_EQ(available, 1);
    EXPECT_TRUE(PVCast<PVBoolean>(first->valueForKey("JXReturnCode"))->value());
    EXPECT_EQ(PVCast<PVString>(first->valueForKey("JXFallSetStatsNameOfCurrentFile"))->str(), "orreryStats.v5.1.bin");
    auto second = handOut(); // only files being written (and the link) are left
    PVCast<PVNumber>(second->valueForKey("JXFallSetStatsNumberOfAvailableFiles"))->getSInt64(available);
    EXPECT_EQ(available, 0);
    EXPECT_FALSE(PVCast<PVBoolean>(second->valueForKey("JXReturnCode"))->value());
    struct stat st {};
    EXPECT_EQ(::lstat(root.path(dir + "/link.bin").c_str(), &st), 0);
}

} // namespace

namespace {

TEST_F(FallNotifier, TheEventSessionFlushesOnlyWithResolutionAndBufferFlush) {
    clock.setAbsoluteTime(600000000); // server logging ends at the collection end (2020-10-01)
    consent(true);
    make();
    listen();
    auto stats = [&](uint64_t aop) {
        MutexLock lock(fNotifier->mutex());
        fNotifier->onFallStatsData(impact(aop, 1, 60));
    };
    stats(30);
    const double armed = fNotifier->failSafeTimer()->nextFireTime();
    EXPECT_NE(armed, kQJTimerNever);
    clock.advance(10);
    stats(31); // a second high impact within 180 s: armed once
    EXPECT_EQ(fNotifier->failSafeTimer()->nextFireTime(), armed);

    fall(impact(31, 1, 60)); // published: the session opens
    ASSERT_TRUE(fNotifier->alertSeen());
    {
        MutexLock lock(fNotifier->mutex());
        fNotifier->flushLoggerManager(); // neither resolution nor flush packet: kept
    }
    EXPECT_TRUE(fNotifier->alertSeen());
    EXPECT_TRUE(log.contains("did not meet all conditions for flushing yet"));
    answer(31, 1, 1, 1); // resolved
    EXPECT_TRUE(fNotifier->alertSeen());
    fNotifier->onFallBufferFlush();
    pvtest::drain();
    EXPECT_FALSE(fNotifier->alertSeen());
    EXPECT_TRUE(log.contains("Flush handler being invoked - sending poayloads to server"));
    EXPECT_EQ(fNotifier->failSafeTimer()->nextFireTime(), kQJTimerNever);

    // Without an alert the payloads are cleared.
    {
        MutexLock lock(fNotifier->mutex());
        fNotifier->flushLoggerManager();
    }
    EXPECT_TRUE(log.contains("did not see an alert - cleared payloads"));
}

TEST_F(FallNotifier, TheFailSafeForcesTheFlushOfAnAlertSession) {
    clock.setAbsoluteTime(600000000);
    consent(true);
    make();
    listen();
    {
        MutexLock lock(fNotifier->mutex());
        fNotifier->onFallStatsData(impact(40, 1, 60));
    }
    fall(impact(40, 1, 60));
    ASSERT_TRUE(fNotifier->alertSeen());
    clock.advance(181);
    pvtest::drain();
    EXPECT_FALSE(fNotifier->alertSeen());
    EXPECT_TRUE(log.contains("Fail safe sensor recording handler"));
}

TEST_F(FallNotifier, TheInternalTestShowsAnAlertAndLogsAnAlertThatCouldNotBePosted) {
    fSettings.put("AnomalyMotionInternalTest", true);
    make();
    listen();
    fall(impact(50, 1, 60));
    EXPECT_TRUE(fHeard.empty());
    std::vector<PVAlerts::Alert> alerts = PVAlerts::pending();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].header, "We think you fell\nScreenshot please?");
    // The process is kept up while the alert waits, and let go with the answer.
    EXPECT_EQ(PVTransaction::count(QJFallNotifier::kInternalTestAlertTransaction), 1u);
    PVAlerts::respond(alerts[0].id, PVAlerts::kResponseDefault);
    pvtest::drain();
    EXPECT_TRUE(log.contains("User said OK at time"));
    EXPECT_TRUE(log.contains("User responded 2 for fall"));
    EXPECT_EQ(PVTransaction::count(QJFallNotifier::kInternalTestAlertTransaction), 0u);
    // State 3 has no header: no alert, so no answer to wait for.
    fall(impact(51, 3, 60));
    EXPECT_TRUE(PVAlerts::pending().empty());
    EXPECT_TRUE(log.contains("PVUserNotificationReceiveResponse returned -1 at time"));
    EXPECT_EQ(PVTransaction::count(QJFallNotifier::kInternalTestAlertTransaction), 0u);
    for (const PVAlerts::Alert& a : PVAlerts::pending())
        PVAlerts::cancel(a.id);
    pvtest::drain();
}

TEST_F(FallNotifier, AShutdownWhileASessionWaitsForItsFlushReleasesThePowerAssertion) {
    clock.setAbsoluteTime(600000000);
    consent(true);
    make();
    listen();
    {
        MutexLock lock(fNotifier->mutex());
        fNotifier->onFallStatsData(impact(41, 1, 60));
    }
    fall(impact(41, 1, 60)); // the session waits for the answer and the coprocessor's flush
    ASSERT_TRUE(fNotifier->holdsPowerAssertion());
    fNotifier->shutdown();
    EXPECT_FALSE(fNotifier->holdsPowerAssertion());
    EXPECT_TRUE(log.contains("Releasing power assertion due to Fall Notifier destruction."));
}

} // namespace

namespace {

// Through the daemon's own settings, as the running daemon has them: the switches a client sets are read
// back at once, and the last requestor switching statistics off takes them away.
TEST_F(FallNotifier, StatisticsSwitchesGoThroughTheDaemonSettingsAndLeaveWithTheLastRequestor) {
    auto daemonSettings = QJDaemonSettings::instance();
    for (const char* key : {"FallStatsEnabled", "FallStatsPressureEnabled", "AnomalyDetectorEnabledKey"})
        daemonSettings->clear(key, -1);
    const std::shared_ptr<const QJMotionSettings> settings = QJMakeMotionSettings(true);
    fNotifier = std::make_shared<QJFallNotifier>(fUniverse, settings.get());
    struct Step {
        uint32_t flags;
        std::pair<bool, bool> state;
        bool kept; // the switches are still in the settings afterwards
    };
    const Step steps[] = {{3, {true, true}, true}, {1, {true, false}, true}, {0, {false, false}, false}};
    for (const Step& step : steps) {
        MutexLock lock(fNotifier->mutex());
        EXPECT_EQ(fNotifier->setFallStatsEnabled("com.veltrix.study", step.flags), step.state) << step.flags;
        EXPECT_EQ(settings->contains("FallStatsEnabled"), step.kept) << step.flags;
        EXPECT_EQ(settings->contains("FallStatsPressureEnabled"), step.kept) << step.flags;
    }
    EXPECT_TRUE(fNotifier->requestors().empty());
    fNotifier.reset();
    pvtest::drain();
}

TEST_F(FallNotifier, RemovingTheLastRequestorByAnUninstallClearsTheFallLogs) {
    fSettings.put("FallStatsEnabled", true);
    make();
    std::vector<std::pair<std::string, bool>> written;
    fNotifier->setSettingsWriterForTesting([&](const char* key, const bool* value) {
        written.emplace_back(key, value != nullptr);
    });
    {
        MutexLock lock(fNotifier->mutex());
        EXPECT_EQ(fNotifier->setFallStatsEnabled("com.veltrix.study", 1).first, true);
        fNotifier->onFallStatsData(impact(50, 1, 60)); // a study file
    }
    EXPECT_EQ(fNotifier->requestors().size(), 1u);
    for (const auto& logger : fNotifier->fileLoggers())
        logger->stopLogging();
    const std::string dir = root.path(std::string(QJFallNotifier::kStatsDirectory).substr(1));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    {
        MutexLock lock(fNotifier->mutex());
        fNotifier->onApplicationUninstalled("com.veltrix.study.morvaneapp");
    }
    pvtest::drain();
    EXPECT_TRUE(fNotifier->requestors().empty());
    EXPECT_NE(::stat(dir.c_str(), &st), 0); // the files and their directory are gone
    // The settings of the study went with the last requestor.
    EXPECT_EQ(written.back(), (std::pair<std::string, bool>{"AnomalyDetectorEnabledKey", false}));
}

} // namespace

namespace {

// Sensor recording to the study server, over a fake network: the session's upload, the rate limit and its
// timer, the power assertion, the post-impact heart rate and the debug-profile wipe.
class FallRecording : public FallNotifier {
protected:
    void SetUp() override {
        FallNotifier::SetUp();
        clock.setAbsoluteTime(600000000); // before the collection end
        consent(true);
        fSettings.put("ServerHost", std::string("https://study.test:8443"));
        fSettings.put("ServerStudyID", std::string("b2789bae-2f31-4262-b4bd-e2d01660c5dc"));
        fSettings.put("ServerCertificate", qjfalltest::testKey().base64());
        // Credentials of an earlier registration: collecting from the first unlock on.
        QJDaemonCache::instance()->set(QJFallServer::kSubjectUUIDKey,
                                       std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
        auto item = QJSecureItemWrapper::initWithIdentifier(PVString::create(QJFallServer::kSubjectAuthIdentifier));
        item->setObjectForKey(PVString::create("token"), kPVSecValueData);
    }
    void TearDown() override {
        FallNotifier::TearDown();
        fUniverse->vendor()->retireAllServices();
        pvtest::drain();
        qjtest::resetMotionServiceState();
    }
    // The vendor offers this service too (every other one is unsupported).
    void offer(const std::string& service) {
        fOffered[service] = service;
        fUniverse->vendor()->setServiceReplacementMap(fOffered, QJServiceVendor::kMissBehaviorUnsupported);
    }
    // The calorimetry service answers with this user profile.
    void withCalorimetry(PVDictionaryRef profile) {
        qjtest::registerMotionServiceDoubles();
        {
            std::lock_guard<std::mutex> lock(qjtest::motionServiceMutex());
            qjtest::motionServiceState().userProfile = std::move(profile);
        }
        offer("QJVerbenametryNotifier");
    }
    PVDictionaryRef uploadedPairs(size_t index) {
        auto content = qjfalltest::testKey().open(fNet->uploads.at(index).body);
        return content ? PVCast<PVDictionary>(content->valueForKey("keyValuePairs")) : nullptr;
    }
    // The upload's data: the flushed logs back to back.
    std::string uploadedPayload(size_t index) {
        auto content = qjfalltest::testKey().open(fNet->uploads.at(index).body);
        auto payload = content ? PVCast<PVData>(content->valueForKey("payload")) : nullptr;
        return payload ? std::string(reinterpret_cast<const char*>(payload->bytes()), payload->length()) : "";
    }
    void makeRecording() {
        fNotifier = std::make_shared<QJFallNotifier>(fUniverse, &fSettings);
        fNotifier->serverFactory = [this] {
            return QJFallServer::initInUniverse(fUniverse, &fSettings,
                                                std::make_unique<qjfalltest::FakeTransport>(fNet));
        };
        MutexLock lock(fNotifier->mutex());
        fNotifier->applyConfig(0);
        fNotifier->selectFallModels();
    }
    void unlock() {
        ASSERT_TRUE(fNotifier->server());
        fNotifier->server()->onDataProtectionManagerNotification(
            QJDataProtectionManager_Type::kNotificationDeviceUnlockedSinceFirstBoot, true);
    }
    // One session: statistics at t, accelerometer samples until t + span, a published fall, the answer
    // and the coprocessor's flush.
    void session(uint64_t aop, double t, double span) {
        ImpactEvent e = impact(aop, 1, 60);
        e.absoluteTime = t;
        {
            MutexLock lock(fNotifier->mutex());
            fNotifier->onFallStatsData(e);
        }
        const double times[1] = {t + span}, stamps[1] = {0};
        const uint8_t samples[1][16] = {};
        const uint64_t sampleTimes[1] = {1};
        fNotifier->onImpactSamples(0, times, stamps, samples, sampleTimes, 1);
        fall(e);
        answer(aop, 1, 1, 1);
        fNotifier->onFallBufferFlush();
        pvtest::drain();
    }
    std::shared_ptr<qjfalltest::FakeNetwork> fNet = std::make_shared<qjfalltest::FakeNetwork>();
    QJServiceVendor::ReplacementMap fOffered;
};

// The clean-up reads its staleness when it runs: a setting changed while recording is on holds from the
// next clean-up on.
TEST_F(FallRecording, TheCleanUpReadsItsStalenessWhenItRuns) {
    makeRecording();
    ASSERT_TRUE(fNotifier->server());
    fSettings.put("ServerCleanUpFileStalenessThreshold", 7200.0);
    clock.advance(1.5);
    pvtest::drain();
    EXPECT_TRUE(log.contains("Cleaning up Server files older than 7200.000000(s)"));
    EXPECT_FALSE(log.contains("Cleaning up Server files older than 129600.000000(s)"));
}

TEST_F(FallRecording, ASessionIsUploadedAndSpendsTheBudgetUntilTheRateLimiterClearsIt) {
    makeRecording();
    listen();
    unlock();
    ASSERT_TRUE(fNotifier->server()->dataCollectionEnabled());
    EXPECT_TRUE(fNotifier->hasFlushSender());
    EXPECT_TRUE(fNotifier->config().sensorRecordingActive);
    // Never cleared before: the first clearing comes 2 s from now, then every interval.
    EXPECT_DOUBLE_EQ(fNotifier->rateLimitTimer()->nextFireTime(), clock.absoluteTime() + 2);
    EXPECT_DOUBLE_EQ(fNotifier->cleanUpTimer()->nextFireTime(), clock.absoluteTime() + 1);
    clock.advance(3);
    pvtest::drain();
    EXPECT_TRUE(log.contains("Clearing fall stats rate limit counter"));

    {
        MutexLock lock(fNotifier->mutex());
        const uint8_t report[24] = {36, 0, 0, 0, 0x00, 0x00, 0xC8, 0x42}; // 100.0 hPa
        fNotifier->onFilteredPressure(report, 600000005);
    }
    session(70, 600000010, 241);
    EXPECT_FALSE(fNotifier->holdsPowerAssertion());
    EXPECT_TRUE(log.contains("Taking power assertion due to significant impact event subscription."));
    EXPECT_TRUE(log.contains("Releasing power assertion"));
    ASSERT_EQ(fNet->uploads.size(), 1u);
    EXPECT_EQ(fNet->uploads[0].path, fNotifier->server()->logDirectory() + "/600000251_600000010_orrerygm.dat");
    auto content = qjfalltest::testKey().open(fNet->uploads[0].body);
    ASSERT_TRUE(content);
    auto pairs = PVCast<PVDictionary>(content->valueForKey("keyValuePairs"));
    ASSERT_TRUE(pairs);
    for (const char* key : {"idx-AopAccel800", "idx-Pressure", "idx-Stats", "idx-State", "JXWorkoutType",
                            "JXImpactMaxAccelNormAlertThreshold", "JXMetMinutePercentile98", "JXCrownUpDown"})
        EXPECT_TRUE(pairs->valueForKey(key)) << key;

    // 241 s spent: over the budget, so no server logging and no recording until the counter clears.
    EXPECT_DOUBLE_EQ(fNotifier->rateLimitCounter(), 241);
    EXPECT_FALSE(fNotifier->shouldLogToServer());
    EXPECT_FALSE(fNotifier->config().sensorRecordingActive);
    EXPECT_TRUE(fNotifier->config().sensorRecordingEnabled);
    double stored = 0;
    EXPECT_TRUE(QJDaemonCache::instance()->get("StatsRateLimitCounter", stored));
    EXPECT_DOUBLE_EQ(stored, 241);
    clock.advance(86400);
    pvtest::drain();
    EXPECT_DOUBLE_EQ(fNotifier->rateLimitCounter(), 0);
    EXPECT_TRUE(fNotifier->shouldLogToServer());
    EXPECT_TRUE(fNotifier->config().sensorRecordingActive);
}

// The upload's profile is the calorimetry service's, with the age coarsened.
TEST_F(FallRecording, TheUploadCarriesTheCalorimetryProfileWithACoarsenedAge) {
    withCalorimetry(PVDictionary::create({{QJFallLoggerManager::kAgeKey, PVNumber::createDouble(23)},
                                          {"JXVerbenameterSetUserHeightMeter", PVNumber::createDouble(1.8)}}));
    makeRecording();
    listen();
    unlock();
    session(70, 600000010, 10);
    ASSERT_EQ(fNet->uploads.size(), 1u);
    auto pairs = uploadedPairs(0);
    ASSERT_TRUE(pairs);
    double age = 0, height = 0;
    auto number = [&](const char* key, double& out) {
        auto n = PVCast<PVNumber>(pairs->valueForKey(key));
        return n && n->getDouble(out);
    };
    ASSERT_TRUE(number(QJFallLoggerManager::kAgeKey, age));
    EXPECT_EQ(age, 20.0);
    ASSERT_TRUE(number("JXVerbenameterSetUserHeightMeter", height));
    EXPECT_EQ(height, 1.8);
}

// "JXCrownUpDown" is 1 when the crown faces the hand (right wrist with the crown on the right, or left
// wrist with it inverted), as the watch-orientation service tells how the wearer put the watch on.
TEST_F(FallRecording, TheUploadTellsWhetherTheCrownFacesTheHandAsTheWearerChose) {
    namespace orientation = pvsim::WatchOrientation;
    QJWatchOrientationSettingsNotifierAdapter::registerServiceClass();
    offer(QJWatchOrientationSettingsNotifier_Type::kServiceName);
    makeRecording();
    listen();
    unlock();
    auto crownUpDown = [&](size_t upload) {
        auto pairs = uploadedPairs(upload);
        auto n = pairs ? PVCast<PVNumber>(pairs->valueForKey("JXCrownUpDown")) : nullptr;
        int64_t value = 0;
        return n && n->getSInt64(value) ? value : 0;
    };
    session(70, 600000010, 10); // no preferences: the left wrist, the crown on the right
    orientation::setWornOnRightArm(true);
    pvtest::drain();
    session(71, 600000100, 10);
    orientation::setInvertUI(true);
    pvtest::drain();
    session(72, 600000200, 10);
    ASSERT_EQ(fNet->uploads.size(), 3u);
    EXPECT_EQ(crownUpDown(0), -1);
    EXPECT_EQ(crownUpDown(1), 1);
    EXPECT_EQ(crownUpDown(2), -1);
    orientation::setWornOnRightArm(std::nullopt);
    orientation::setInvertUI(std::nullopt);
    pvtest::drain();
}

// A client notification enters its handler through the trampoline too: the wearer's orientation settings
// from the real orientation notifier.
TEST_F(FallRecording, AClientNotificationEntersItsHandlerThroughTheTrampoline) {
    namespace orientation = pvsim::WatchOrientation;
    QJWatchOrientationSettingsNotifierAdapter::registerServiceClass();
    offer(QJWatchOrientationSettingsNotifier_Type::kServiceName);
    makeRecording();
    pvtest::drain();
    pvtest::LogCapture debug({}, kPVLogTypeDebug);
    orientation::setWornOnRightArm(true);
    pvtest::drain();
    EXPECT_TRUE(entered(debug, "onWatchOrientationSettingsNotification"));
    orientation::setWornOnRightArm(std::nullopt);
    pvtest::drain();
}

// A session the notifier discards leaves none of its bytes to the next alert's upload: neither one no
// alert came for nor the logs of a study whose last requestor went.
TEST_F(FallRecording, ADiscardedSessionDoesNotGoOutWithTheNextUpload) {
    struct Case {
        const char* name;
        std::function<void(QJFallNotifier&)> discard;
    };
    const Case cases[] = {
        {"no alert came: the coprocessor's flush clears it",
         [](QJFallNotifier& n) { n.onFallBufferFlush(); }},
        {"the last requestor was uninstalled",
         [](QJFallNotifier& n) {
             MutexLock lock(n.mutex());
             n.onApplicationUninstalled("com.veltrix.study");
         }},
    };
    makeRecording();
    fNotifier->setSettingsWriterForTesting([](const char*, const bool*) {});
    listen();
    unlock();
    uint64_t aop = 0x5AFE00DDC0FFEE00;
    double t = 600000010;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fNet->uploads.clear();
        const uint64_t discarded = ++aop, kept = ++aop;
        {
            MutexLock lock(fNotifier->mutex());
            fNotifier->setFallStatsEnabled("com.veltrix.study", 1);
            fNotifier->onFallStatsData(impact(discarded, 0, 60)); // a strong impact that is no fall
        }
        pvtest::drain();
        c.discard(*fNotifier);
        pvtest::drain();
        session(kept, t += 100, 10);
        ASSERT_EQ(fNet->uploads.size(), 1u);
        const std::string payload = uploadedPayload(0);
        auto holds = [&](uint64_t id) {
            return payload.find(std::string(reinterpret_cast<const char*>(&id), sizeof id)) !=
                   std::string::npos;
        };
        EXPECT_TRUE(holds(kept));
        EXPECT_FALSE(holds(discarded));
    }
}

TEST_F(FallRecording, TheRateLimiterWaitsForTheRestOfTheIntervalOrTwoSecondsAfterAClockMovedBack) {
    struct Case {
        const char* name;
        double lastZeroedAgo;
        double delay;
    };
    const Case cases[] = {
        {"an hour into the interval", 3600, 82800},
        {"the interval long over", 200000, 2},
        {"cleared in the future: the clock moved back", -1000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJDaemonCache::instance()->set("StatsRateLimitLastZeroed", clock.absoluteTime() - c.lastZeroedAgo);
        makeRecording();
        EXPECT_DOUBLE_EQ(fNotifier->rateLimitTimer()->nextFireTime(), clock.absoluteTime() + c.delay);
        fNotifier.reset();
        pvtest::drain();
    }
    EXPECT_TRUE(log.contains("Time moved backwards. Reset timer immediately."));
}

TEST_F(FallRecording, AZeroLengthBatchDoesNotClearTheBudget) {
    QJDaemonCache::instance()->set("StatsRateLimitCounter", 100.0);
    makeRecording();
    listen();
    unlock();
    EXPECT_DOUBLE_EQ(fNotifier->rateLimitCounter(), 100);
    session(71, 600000010, 0); // one instant: nothing spent, nothing cleared
    EXPECT_EQ(fNet->uploads.size(), 1u);
    EXPECT_DOUBLE_EQ(fNotifier->rateLimitCounter(), 100);
}

TEST_F(FallRecording, RecordingOffReleasesTheServerAndDisarmsItsTimers) {
    makeRecording();
    ASSERT_TRUE(fNotifier->server());
    consent(false);
    {
        MutexLock lock(fNotifier->mutex());
        fNotifier->applyConfig(0);
    }
    EXPECT_FALSE(fNotifier->server());
    EXPECT_FALSE(fNotifier->hasFlushSender());
    EXPECT_EQ(fNotifier->rateLimitTimer()->nextFireTime(), kQJTimerNever);
    EXPECT_EQ(fNotifier->cleanUpTimer()->nextFireTime(), kQJTimerNever);
    EXPECT_TRUE(log.contains("Tearing down sensor recording to server."));
    EXPECT_TRUE(log.contains("Removed 0 Server files")); // cleaned up everything first
}

TEST_F(FallRecording, AStrongImpactSubscribesThePostImpactHeartRateUntilTheSessionCompletes) {
    fSettings.put("FallStatsHeartRateEnabled", true);
    fSettings.put("FallStatsEnabled", true);
    makeRecording();
    listen();
    {
        MutexLock lock(fNotifier->mutex());
        fNotifier->onFallStatsData(impact(80, 0, 40)); // below the heart-rate threshold (44)
    }
    EXPECT_FALSE(fNotifier->heartRateRegistered());
    {
        MutexLock lock(fNotifier->mutex());
        fNotifier->onFallStatsData(impact(81, 1, 60));
    }
    EXPECT_TRUE(fNotifier->heartRateRegistered());
    EXPECT_TRUE(log.contains("High impact event HR subscription."));
    QJMarigoldData sample;
    sample.heartRate = 97;
    {
        MutexLock lock(fNotifier->mutex());
        fNotifier->onPostImpactHeartRate(sample);
    }
    EXPECT_TRUE(log.contains("Received post event HR : 97.000000"));
    fNotifier->onFallBufferFlush();
    pvtest::drain();
    EXPECT_FALSE(fNotifier->heartRateRegistered());
}

TEST_F(FallRecording, TheDiagnosticSnapshotNamesTheSubjectOnlyWithTheAdditionalProfile) {
    struct Case {
        bool profile;
        size_t lines;
    } cases[] = {{false, 0}, {true, 1}};
    for (const Case& c : cases) {
        // The profile was already seen: its presence wipes no subject here.
        QJDaemonCache::instance()->set("LastFallAdditionalProfileLoggingEnabled", std::to_string(int(c.profile)));
        fSettings.put("FallAdditionalProfileLoggingEnabled", c.profile);
        makeRecording();
        log.clear();
        {
            MutexLock lock(fNotifier->mutex());
            fNotifier->onDiagnosticSnapshot();
        }
        EXPECT_EQ(log.count("Additional logging profile installed - Subject UUID: "
                            "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"),
                  c.lines)
            << c.profile;
        fNotifier->shutdown();
        fNotifier.reset();
        pvtest::drain();
    }
}

TEST_F(FallRecording, AChangedDebugProfileWipesTheSubjectOnce) {
    makeRecording();
    const size_t before = fNet->posts.size();
    fSettings.put("FallAdditionalProfileLoggingEnabled", true);
    fNotifier->checkDebugProfilePresence();
    pvtest::drain();
    EXPECT_EQ(fNet->posts.size(), before + 1); // the recording's server registers again
    std::string stored;
    EXPECT_TRUE(QJDaemonCache::instance()->get("LastFallAdditionalProfileLoggingEnabled", stored));
    EXPECT_EQ(stored, "1");
    fNotifier->checkDebugProfilePresence();
    pvtest::drain();
    EXPECT_EQ(fNet->posts.size(), before + 1);
    EXPECT_EQ(log.count("Debug profile presence has been changed, wiping subject UUID"), 1u);
}

} // namespace

namespace {

TEST_F(FallNotifier, TheFirstAnswerAndTheAgeGroupReachTheAllDayCollectorWithConsent) {
    auto& collector = QJFitnessTrackingAllDayMTX::instance();
    collector.resetForTesting();
    consent(true);
    make();
    listen();
    fall(impact(90, 1, 60));
    answer(90, 1, 1);
    answer(90, 1, 1); // not a first answer: counted once
    auto c = collector.recordForTesting();
    EXPECT_EQ(c.NumFallAlerts, 1);
    EXPECT_EQ(c.NumUserResponseConfirmedActionRequested, 1);
    EXPECT_EQ(c.NumUserResponseDismissed, 0);
    ASSERT_EQ(c.timesSinceLastAlert.size(), 1u);
    EXPECT_LE(c.timesSinceLastAlert[0], 0); // the first alert since opt-in
    EXPECT_FALSE(c.userAgeGroupSet);
    QJBodyMetrics metrics = fNotifier->bodyMetrics();
    metrics.age = 70;
    {
        MutexLock lock(fNotifier->mutex());
        fNotifier->onBodyMetrics(metrics);
    }
    c = collector.recordForTesting();
    ASSERT_TRUE(c.userAgeGroupSet);
    EXPECT_EQ(c.userAgeGroup, 1); // 65 or older

    // Without consent nothing is counted.
    collector.resetForTesting();
    consent(false);
    fall(impact(91, 1, 60));
    answer(91, 1, 2);
    c = collector.recordForTesting();
    EXPECT_EQ(c.NumFallAlerts, 0);
    EXPECT_EQ(c.NumUserResponseConfirmedNoActionRequested, 0);
    collector.resetForTesting();
}

TEST_F(FallNotifier, AnAlertAnsweredWithoutConsentIsNotTheLastAlertOfTheNextCount) {
    auto& collector = QJFitnessTrackingAllDayMTX::instance();
    collector.resetForTesting();
    consent(false);
    make();
    listen();
    fall(impact(95, 1, 60));
    answer(95, 1, 1);
    PVTypeRef value;
    EXPECT_FALSE(QJDaemonCache::instance()->get(QJFallNotifier::kLastAlertKey, value));

    // With consent the next answer is still the first alert since opt-in: negative.
    consent(true);
    clock.advance(100);
    fall(impact(96, 1, 60));
    answer(96, 1, 1);
    const auto c = collector.recordForTesting();
    ASSERT_EQ(c.timesSinceLastAlert.size(), 1u);
    EXPECT_LT(c.timesSinceLastAlert[0], 0);
    EXPECT_TRUE(QJDaemonCache::instance()->get(QJFallNotifier::kLastAlertKey, value));
    collector.resetForTesting();
}

} // namespace

namespace {

// The service as the fall subscription reaches it: the vendor makes the service object on its own silo,
// the typed client registers for notification 1 through the vendor's proxy, and the client's answers and
// simulations go through the same proxy.
class FallService : public FallNotifier {
protected:
    void SetUp() override {
        FallNotifier::SetUp();
        QJFallNotifierAdapter::resetForTesting(&fSettings);
        QJFallNotifierAdapter::registerServiceClass();
        fUniverse->vendor()->setServiceReplacementMap({{Type::kServiceName, Type::kServiceName}},
                                                      QJServiceVendor::kMissBehaviorUnsupported);
        fProxy = fUniverse->vendor()->proxyForService<QJFallNotifierProtocol>(Type::kServiceName);
        fTyped = Type::Client::create(
            [](int, const Type::Notification&, const ImpactEvent& e, void* context) {
                static_cast<std::vector<ImpactEvent>*>(context)->push_back(e);
            },
            &fHeard, fUniverse);
        fTyped->registerForNotification(Type::kNotificationImpactEvent);
        pvtest::drain();
    }
    void TearDown() override {
        fTyped.reset();
        fProxy.reset();
        pvtest::drain();
        fUniverse->vendor()->retireAllServices();
        pvtest::drain();
        QJFallNotifierAdapter::resetForTesting(nullptr);
        pvtest::drain();
        FallNotifier::TearDown();
    }
    void fallThroughService(const ImpactEvent& e) {
        fProxy->doAsyncOnFallNotifier([e](QJFallNotifier* n) {
            ASSERT_TRUE(n);
            MutexLock lock(n->mutex());
            n->onFallEventData(e);
        });
        pvtest::drain();
    }
    void clientAnswer(uint64_t identifier, uint8_t state, uint8_t response) {
        JXAnomalyEvent event;
        event.identifier = identifier;
        event.state = state;
        event.response = response;
        fProxy->onClientAnomalyEventSubscriptionRequest(event.toArchiveObject());
        pvtest::drain();
    }
    std::shared_ptr<QJFallNotifierProtocol> fProxy;
    std::unique_ptr<Type::Client> fTyped;
};

TEST_F(FallService, ClientRequestsAndSimulationsReachTheNotifierThroughTheService) {
    ASSERT_TRUE(fProxy);
    fallThroughService(impact(500, 1, 90));
    ASSERT_EQ(fHeard.size(), 1u);
    EXPECT_EQ(fHeard[0].aopTsSensor, 500u);

    // An absent object is ignored; a request without an event (identifier 0) republishes the stored fall.
    fProxy->onClientAnomalyEventSubscriptionRequest(nullptr);
    pvtest::drain();
    EXPECT_EQ(fHeard.size(), 1u);
    clientAnswer(0, 0, 0);
    ASSERT_EQ(fHeard.size(), 2u);
    EXPECT_EQ(fHeard[1].aopTsSensor, 500u);

    // The first answer of the event is recorded in the health-data store, once, and the clients hear the
    // answered event.
    clientAnswer(500, 1, 1);
    clientAnswer(500, 1, 1);
    ASSERT_FALSE(fHeard.empty());
    EXPECT_EQ(fHeard.back().response, 1);
    const auto saved = pvsim::Health::savedSamples();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].type, PVHealthStore::kTypeFallEvent);

    // A simulation takes the low byte of the request and the simulated coprocessor answers with a fall.
    sim::clearJournal();
    fProxy->simulateEvent(0x103);
    pvtest::drain();
    ASSERT_FALSE(configurations().empty());
    EXPECT_EQ(configurations().front()[40], 3);
    clock.advance(1);
    pvtest::drain();
    ASSERT_FALSE(fHeard.empty());
    EXPECT_EQ(fHeard.back().simulated, 1);
}

// After a restart the notifier knows no fall: the client's event (its identifier and the time it was told)
// is adopted, and the answer that follows records the fall at that time, not at the reference date.
TEST_F(FallService, AnAnswerAfterARestartRecordsTheFallAtTheTimeTheClientWasTold) {
    ASSERT_TRUE(fProxy);
    JXAnomalyEvent event;
    event.identifier = 700;
    event.timestamp = 799999000;
    event.state = 1;
    fProxy->onClientAnomalyEventSubscriptionRequest(event.toArchiveObject());
    pvtest::drain();
    EXPECT_TRUE(fHeard.empty());
    event.response = 1;
    fProxy->onClientAnomalyEventSubscriptionRequest(event.toArchiveObject());
    pvtest::drain();
    const auto saved = pvsim::Health::savedSamples();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].start, 799999000);
    EXPECT_EQ(saved[0].end, 799999000);
}

} // namespace

namespace {
// Wrist and charger gating from the real on-wrist monitor through the real watch-orientation service (its
// remapped states): a fall on the wrist is published, one long off the wrist or on the charger is not.
TEST_F(FallRecording, WristGatingFollowsTheRealOnWristMonitor) {
    QJWatchOrientationSettingsNotifierAdapter::registerServiceClass();
    offer(QJWatchOrientationSettingsNotifier_Type::kServiceName);
    make();
    listen();
    auto report = [](int32_t state, bool charger) {
        PVOnWristState s;
        s.onWristState = s.sensorOnWristState = state;
        s.confidence = 2;
        s.onCharger = charger;
        pvsim::OnWrist::setState(s);
        pvtest::drain();
    };
    report(1, false);  // on the wrist
    clock.advance(20); // the gating delay and the off-charger time have passed
    pvtest::drain();
    fall(impact(1, 1, 60));
    EXPECT_EQ(fHeard.size(), 1u);
    report(2, false); // off the wrist
    clock.advance(12);
    pvtest::drain();
    fall(impact(2, 1, 60));
    EXPECT_EQ(fHeard.size(), 1u);
    EXPECT_TRUE(log.contains("Avoided event dispatch with watch off wrist for too long"));
    report(1, true); // back on the wrist, on the charger
    fall(impact(3, 1, 60));
    EXPECT_EQ(fHeard.size(), 1u);
    EXPECT_TRUE(log.contains("Avoided event dispatch with watch on charger"));
    pvsim::OnWrist::reset();
    pvtest::drain();
}
} // namespace
