// The companion activity aggregator on a phone profile, on the main silo with the virtual clock (UTC):
// day keys and ageing in text order, the events that fill an entry, the daily record's conversions, the
// identifier's lifetime, what the daemon cache keeps, damaged stored entries, and the query chain over the
// simulated health store (steps and active hours, workouts, a phone without watch sources, a stale run).
#include "Daemon/Analytics/QJCompanionActivityMTXAggregator.h"

#include "Daemon/Core/DataProtection/QJDataProtectionManager.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitorAdapter.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier.h"
#include "Platform/AppState/PVAppState.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Health/PVHealthStore.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>

namespace {

using Aggregator = QJCompanionActivityMTXAggregator;
constexpr double kDay = 86400;
// Noon of day 9000 after the reference date.
constexpr double kToday = 9000;
constexpr double kNoon = kToday * kDay + 43200;

const PVHealthStore::Source kPhone{"Phone", "com.veltrix.health", "Handora12,1"};
const PVHealthStore::Source kWatch{"Watch", "com.veltrix.health.watch", "Watch6,2"};

class CompanionActivity : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
        pvtest::writeDeviceProfile(
            root, PVDictionary::create(
                      {{"Answers", PVDictionary::create({{"DeviceClass", PVString::create("Phone")}})}}));
        QJPlatformInfo::resetCachesForTesting();
        consent(true);
        pvsim::Health::reset();
    }
    void TearDown() override {
        if (fAggregator)
            fAggregator->endService();
        pvtest::drain();
        // A test that runs the real data-protection manager registers its class for the whole program:
        // later vendors make one too, and none is left for the next test.
        QJDataProtectionManager::resetSharedInstanceForTesting();
        pvtest::drain();
        pvsim::Health::reset();
    }
    void consent(bool allowed) {
        auto d = PVDictionary::create(
            {{PVManagedConfiguration::kHealthDataSubmissionAllowedKey, PVBoolean::create(allowed)}});
        PVDataRef data = PVPropertyListCreateData(d, kPVPropertyListXMLFormat_v1_0);
        root.writeFile(std::string("private/var/Managed Preferences/mobile/") +
                           PVManagedConfiguration::kDomain + ".plist",
                       std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
    }
    // A vendor without the aggregator's neighbours: the tests that run the real ones register their classes
    // for the whole program, and the others hand the aggregator each event themselves.
    static std::shared_ptr<QJServiceVendor> vendorWithoutNeighbours() {
        auto vendor = QJServiceVendor::create();
        QJServiceVendor::ReplacementMap none;
        for (const char* name :
             {"QJDataProtectionManager", "QJAppMonitor", "QJCompanionNotifier", "QJLocationController"})
            none[name] = QJIntersiloPlaceholderServices::kUnSupportedService;
        vendor->setServiceReplacementMap(none, QJServiceVendor::kMissBehaviorSameName);
        return vendor;
    }
    void start(std::shared_ptr<QJServiceVendor> vendor = vendorWithoutNeighbours()) {
        fAggregator = std::make_shared<Aggregator>();
        fAggregator->setSilo(QJSilo::main());
        fAggregator->setVendor(std::move(vendor));
        fAggregator->setValid(true);
        fAggregator->beginService();
    }
    // Ends the service and the vendor's neighbours, and the data-protection manager its vendor made (a
    // later vendor makes its own).
    void retire(const std::shared_ptr<QJServiceVendor>& vendor) {
        fAggregator->endService();
        fAggregator.reset();
        clock.advance(2); // the manager's transaction after an unlock ends
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        QJDataProtectionManager::resetSharedInstanceForTesting();
        pvtest::drain();
    }
    const Aggregator::Record* day(double dayNumber) const {
        auto it = fAggregator->days().find(std::to_string(int(dayNumber)));
        return it == fAggregator->days().end() ? nullptr : &it->second;
    }
    // A query run finished to the end: every stage's answer taken.
    void run() {
        fAggregator->setEncryptedDataAvailable(true);
        fAggregator->onQueryTimer();
        pvtest::drain();
    }
    static void steps(double start, double count, const PVHealthStore::Source& source) {
        pvsim::Health::addStepCount({start, start + 60, count, source});
    }

    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock{kNoon};
    std::shared_ptr<Aggregator> fAggregator;
};

TEST(CompanionActivityDays, KeysAreWholeDaysTruncatedTowardZero) {
    struct Case {
        double time;
        const char* key;
    };
    for (const Case& c : {Case{86399.9, "0"}, Case{86400.0, "1"}, Case{-1.0, "0"}, Case{-86400.5, "-1"},
                          Case{NAN, "0"}, Case{1e300, "2147483647"}})
        EXPECT_EQ(Aggregator::timeToDayKey(c.time), c.key) << c.time;
    EXPECT_EQ(Aggregator::truncateLatLong(37.34), 373);
    EXPECT_EQ(Aggregator::truncateLatLong(-122.06), -1221);
}

TEST_F(CompanionActivity, AgeOutFollowsTextOrderAndKeepsTheIdentifier) {
    start();
    const std::string uuid = fAggregator->uuid();
    for (double d : {9099, 9100, 9101, 1000, 9999})
        fAggregator->entryForTime(d * kDay);
    fAggregator->ageOutCache("9100");
    EXPECT_EQ(day(9099), nullptr);
    EXPECT_EQ(day(9100), nullptr);
    EXPECT_NE(day(9101), nullptr);
    EXPECT_EQ(day(1000), nullptr) << "\"1000\" sorts before \"9100\"";
    fAggregator->entryForTime(1000 * kDay);
    fAggregator->ageOutCache("10000");
    EXPECT_EQ(day(1000), nullptr);
    EXPECT_NE(day(9999), nullptr) << "\"9999\" sorts after \"10000\"";
    EXPECT_EQ(fAggregator->uuid(), uuid);
}

TEST_F(CompanionActivity, WatchConnectedOverMidnightCountsForTheDayOfTheDisconnection) {
    clock.setAbsoluteTime(kToday * kDay + 23 * 3600);
    start();
    fAggregator->onCompanionNotification(true);
    clock.advance(3600);
    fAggregator->onCompanionNotification(true); // still connected: the first time holds
    clock.advance(3600);
    fAggregator->onCompanionNotification(false);
    fAggregator->onCompanionNotification(false); // a second disconnection adds nothing
    ASSERT_NE(day(kToday + 1), nullptr);
    EXPECT_EQ(day(kToday + 1)->watchConnectedTime, 7200);
    EXPECT_TRUE(day(kToday + 1)->wearableActive);
    EXPECT_EQ(day(kToday + 1)->wearableType, 1);
    EXPECT_EQ(day(kToday + 1)->accessoryModel, "Watch");
    EXPECT_EQ(day(kToday)->watchConnectedTime, 0);
}

TEST_F(CompanionActivity, ApplicationsMarkWearablesOnceAndWorkoutAppUse) {
    start();
    fAggregator->onAppMonitorNotification("com.pulseband.companion.ios");
    EXPECT_EQ(day(kToday)->wearableType, 2);
    EXPECT_EQ(day(kToday)->accessoryModel, "com.pulseband.companion");
    EXPECT_TRUE(day(kToday)->wearableActive);
    fAggregator->onAppMonitorNotification("com.orbitwatch.app");
    EXPECT_EQ(day(kToday)->wearableType, 2) << "a type-2 day stays so";
    EXPECT_EQ(day(kToday)->accessoryModel, "com.pulseband.companion");
    EXPECT_FALSE(day(kToday)->fitnessAppUser);
    fAggregator->onAppMonitorNotification("com.runlog.app");
    EXPECT_TRUE(day(kToday)->fitnessAppUser);
    // The paired watch on top of another maker's wearable gives both.
    fAggregator->onCompanionNotification(true);
    clock.advance(60);
    fAggregator->onCompanionNotification(false);
    EXPECT_EQ(day(kToday)->wearableType, 4);
}

// A bundle identifier that contains two wearable companion applications: every one found counts, the
// type follows the day's type before the event and the last one found names the accessory model.
TEST_F(CompanionActivity, EveryWearableApplicationInTheBundleIdentifierCounts) {
    struct Case {
        bool watchFirst;
        int32_t type;
    };
    for (const Case& c : {Case{false, 2}, Case{true, 4}}) {
        start();
        if (c.watchFirst) {
            fAggregator->onCompanionNotification(true);
            clock.advance(60);
            fAggregator->onCompanionNotification(false);
            ASSERT_EQ(day(kToday)->wearableType, 1);
        }
        fAggregator->onAppMonitorNotification("com.pulseband.companion.com.orbitwatch.app");
        EXPECT_EQ(day(kToday)->wearableType, c.type) << c.watchFirst;
        EXPECT_EQ(day(kToday)->accessoryModel, "com.orbitwatch.app") << c.watchFirst;
        EXPECT_TRUE(day(kToday)->wearableActive);
        fAggregator->endService();
        fAggregator.reset();
        QJDaemonCache::instance()->clear(Aggregator::kCacheKey, -1);
    }
}

// The consent's change notice, posted as the platform posts it, reaches the running service on its silo:
// the consent is read again.
TEST_F(CompanionActivity, TheConsentChangeNoticeIsReadAgainOnTheSilo) {
    start();
    ASSERT_TRUE(fAggregator->serviceEnabled());
    consent(false);
    PVNotify::post(PVManagedConfiguration::kEffectiveSettingsChangedNotification);
    EXPECT_TRUE(pvtest::waitUntil([&] { return !fAggregator->serviceEnabled(); }));
    consent(true);
    PVNotify::post(PVManagedConfiguration::kEffectiveSettingsChangedNotification);
    EXPECT_TRUE(pvtest::waitUntil([&] { return fAggregator->serviceEnabled(); }));
}

TEST_F(CompanionActivity, TheDailyRecordIsOfTwoDaysBackConvertedAndTakenOnce) {
    start();
    struct Case {
        int32_t standHours, connectivity;
    };
    for (const Case& c : {Case{18, 75}, Case{1, 4}, Case{0, 0}, Case{24, 100}}) {
        Aggregator::Record& e = fAggregator->entryForTime(kNoon - 2 * kDay);
        e.watchConnectivity = c.standHours;
        e.handoraStaticness = 43199;
        e.watchConnectedTime = 7200;
        e.companionStepsPerDay = 559;
        fAggregator->entryForTime(kNoon - 3 * kDay);
        const auto record = fAggregator->syncgetActivityStats();
        EXPECT_TRUE(record.valid);
        EXPECT_EQ(record.watchConnectivity, c.connectivity) << c.standHours;
        EXPECT_EQ(record.handoraStaticness, 719);
        EXPECT_EQ(record.watchConnectedTime, 120);
        EXPECT_EQ(record.companionStepsPerDay, 559);
        EXPECT_EQ(record.userID, fAggregator->uuid());
        EXPECT_EQ(day(kToday - 2), nullptr) << "the reported day leaves";
        EXPECT_EQ(day(kToday - 3), nullptr) << "older days leave with it";
        EXPECT_NE(day(kToday), nullptr);
        EXPECT_FALSE(fAggregator->syncgetActivityStats().valid) << "a day is reported once";
    }
}

TEST_F(CompanionActivity, WithoutConsentNothingIsKeptOrAnswered) {
    QJDaemonCache::instance()->set(Aggregator::kCacheKey, PVTypeRef(PVDictionary::create({})));
    consent(false);
    start();
    EXPECT_FALSE(fAggregator->serviceEnabled());
    EXPECT_FALSE(fAggregator->hasClients());
    EXPECT_FALSE(QJDaemonCache::instance()->contains(Aggregator::kCacheKey));
    EXPECT_TRUE(fAggregator->days().empty());
    EXPECT_FALSE(fAggregator->syncgetActivityStats().valid);
}

// The consent taken back while running: the next store clears what was stored instead of writing.
TEST_F(CompanionActivity, AConsentTakenBackStopsTheStores) {
    start();
    ASSERT_TRUE(QJDaemonCache::instance()->contains(Aggregator::kCacheKey));
    consent(false);
    fAggregator->onDataCollectionChangedNotification();
    fAggregator->storeCache();
    EXPECT_FALSE(QJDaemonCache::instance()->contains(Aggregator::kCacheKey));
    EXPECT_FALSE(fAggregator->syncgetActivityStats().valid);
    consent(true);
    fAggregator->onDataCollectionChangedNotification();
    fAggregator->storeCache();
    EXPECT_TRUE(QJDaemonCache::instance()->contains(Aggregator::kCacheKey));
}

TEST_F(CompanionActivity, AnOldIdentifierIsReplacedAndAnnounced) {
    static std::atomic<int> posts{0};
    posts = 0;
    auto queue = PVDispatchQueue::createSerial("CompanionTokenTest");
    PVNotifyToken token = PVNotify::observe(
        Aggregator::kTokenChangedNotification, queue, [](PVNotifyToken) { ++posts; }, this);
    struct Case {
        double ageDays;
        bool replaced;
    };
    for (const Case& c : {Case{500, false}, Case{548, true}}) {
        posts = 0;
        QJDaemonCache::instance()->set(
            Aggregator::kCacheKey,
            PVTypeRef(PVDictionary::create(
                {{Aggregator::kUUIDKey, PVString::create("OLD-TOKEN")},
                 {Aggregator::kUUIDTimestampKey, PVNumber::createDouble(kNoon - c.ageDays * kDay)},
                 {std::to_string(int(kToday - 1)), PVDictionary::create({{Aggregator::kWatchConnectedTimeKey,
                                                                          PVNumber::createSInt64(60)}})}})));
        start();
        pvtest::drain();
        auto preference = PVCast<PVString>(PVPreferences::copyValue(
            Aggregator::kTokenPreference, Aggregator::kTokenDomain, Aggregator::kTokenUser));
        if (c.replaced) {
            EXPECT_NE(fAggregator->uuid(), "OLD-TOKEN");
            EXPECT_EQ(fAggregator->uuid().size(), 36u);
            ASSERT_NE(preference, nullptr);
            EXPECT_EQ(preference->str(), fAggregator->uuid());
            EXPECT_EQ(posts.load(), 1);
            EXPECT_EQ(day(kToday - 1), nullptr) << "the old cache's days go with it";
        } else {
            EXPECT_EQ(fAggregator->uuid(), "OLD-TOKEN");
            EXPECT_EQ(posts.load(), 0);
            ASSERT_NE(day(kToday - 1), nullptr);
            EXPECT_EQ(day(kToday - 1)->watchConnectedTime, 60);
        }
        fAggregator->endService();
        fAggregator.reset();
    }
    PVNotify::cancel(token);
}

TEST_F(CompanionActivity, TheDaemonCacheKeepsNoHealthValuesAndDamagedEntriesGiveDefaults) {
    start();
    Aggregator::Record& e = fAggregator->entryForTime(kNoon);
    e.companionStepsPerDay = 559;
    e.coarseLocationLat = 373;
    e.watchConnectedTime = 7200;
    e.fitnessAppUser = true;
    fAggregator->storeCache();
    PVTypeRef stored;
    ASSERT_TRUE(QJDaemonCache::instance()->get(Aggregator::kCacheKey, stored));
    auto whole = PVCast<PVDictionary>(stored);
    ASSERT_NE(whole, nullptr);
    auto entry = whole->valueForKeyAs<PVDictionary>(std::to_string(int(kToday)));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->keys(),
              (std::vector<std::string>{"kFitnessAppUserKey", "kWatchConnectedTimeKey",
                                        "kWatchConnectivityKey", "kWearableActiveKey", "kWearableTypeKey"}));
    EXPECT_NE(whole->valueForKeyAs<PVString>(Aggregator::kUUIDKey), nullptr);

    // Values of the wrong kind (texts, fractions, out-of-range and negative numbers, a non-dictionary
    // entry) read as the defaults; the right ones stay.
    auto damaged = Aggregator::dictionaryToDailyRecord(PVDictionary::create({
        {Aggregator::kWearableTypeKey, PVString::create("4")},
        {Aggregator::kWearableActiveKey, PVNumber::createSInt32(1)},
        {Aggregator::kWatchConnectedTimeKey, PVNumber::createSInt64(-5)},
        {Aggregator::kWatchConnectivityKey, PVNumber::createDouble(2.5)},
        {Aggregator::kFlightsClimbedKey, PVNumber::createSInt64(int64_t(1) << 40)},
        {Aggregator::kAccessoryModelKey, PVBoolean::trueValue()},
        {Aggregator::kFitnessAppUserKey, PVBoolean::trueValue()},
        {Aggregator::kCoarseLocationLatKey, PVNumber::createSInt64(-373)},
    }));
    EXPECT_EQ(damaged.wearableType, 0);
    EXPECT_FALSE(damaged.wearableActive);
    EXPECT_EQ(damaged.watchConnectedTime, 0);
    EXPECT_EQ(damaged.watchConnectivity, 0);
    EXPECT_EQ(damaged.flightsClimbed, 0);
    EXPECT_EQ(damaged.accessoryModel, "");
    EXPECT_TRUE(damaged.fitnessAppUser);
    EXPECT_EQ(damaged.coarseLocationLat, -373);

    fAggregator->endService();
    QJDaemonCache::instance()->set(
        Aggregator::kCacheKey,
        PVTypeRef(PVDictionary::create({{Aggregator::kUUIDKey, PVString::create("KEPT")},
                                        {Aggregator::kUUIDTimestampKey, PVNumber::createDouble(kNoon)},
                                        {std::to_string(int(kToday)), PVString::create("not an entry")}})));
    fAggregator->beginService();
    EXPECT_EQ(fAggregator->uuid(), "KEPT");
    ASSERT_NE(day(kToday), nullptr);
    EXPECT_EQ(day(kToday)->watchConnectedTime, 0);
}

TEST_F(CompanionActivity, TheQueriesFillTheTwoDaysBeforeTheRun) {
    const double twoBack = (kToday - 2) * kDay, oneBack = (kToday - 1) * kDay;
    for (const auto& [hour, count] : {std::pair{0, 29.0}, {1, 30.0}, {2, 500.0}})
        steps(twoBack + hour * 3600, count, kPhone);
    steps(oneBack + 3600, 40, kPhone);
    steps(twoBack + 7200, 1000, kWatch);
    pvsim::Health::addWorkout({twoBack + 100, twoBack + 1900, 37, true, true, kWatch, 0});  // running
    pvsim::Health::addWorkout({twoBack + 3600, twoBack + 5400, 13, true, true, kWatch, 0}); // cycling, 30 min
    PVHealthStore::QuantitySample stand;
    stand.type = PVHealthStore::kTypeStandHour;
    stand.start = oneBack + 600;
    stand.end = oneBack + 660;
    stand.source = kWatch;
    pvsim::Health::addSample(stand);
    PVHealthStore::QuantitySample flights = stand;
    flights.type = PVHealthStore::kTypeFlightsClimbed;
    flights.value = 4;
    flights.source = {};
    pvsim::Health::addSample(flights);
    start();
    run();
    EXPECT_EQ(fAggregator->queryState(), Aggregator::kQueryIdle) << "the run ended";
    ASSERT_NE(day(kToday - 2), nullptr);
    ASSERT_NE(day(kToday - 1), nullptr);
    EXPECT_EQ(day(kToday - 2)->companionStepsPerDay, 559);
    EXPECT_EQ(day(kToday - 2)->hoursActive, 2);
    EXPECT_EQ(day(kToday - 2)->watchStepsPerDay, 1000);
    EXPECT_EQ(day(kToday - 2)->watchNonPedWorkouts, 1);
    EXPECT_EQ(day(kToday - 2)->watchNonPedWorkoutMinutes, 30);
    EXPECT_EQ(day(kToday - 1)->companionStepsPerDay, 40);
    EXPECT_EQ(day(kToday - 1)->hoursActive, 1);
    EXPECT_EQ(day(kToday - 1)->watchConnectivity, 1);
    EXPECT_EQ(day(kToday - 1)->flightsClimbed, 4);
}

TEST_F(CompanionActivity, APhoneWithoutWatchSourcesStartsWithItsStepsAndStillCountsStandHours) {
    steps((kToday - 2) * kDay, 100, kPhone);
    start();
    fAggregator->entryForTime((kToday - 2) * kDay).watchConnectivity = 9;
    run();
    EXPECT_EQ(fAggregator->queryState(), Aggregator::kQueryIdle);
    EXPECT_EQ(day(kToday - 2)->companionStepsPerDay, 100);
    EXPECT_EQ(day(kToday - 2)->watchConnectivity, 0) << "the stand-hour stage ran and found none";
    EXPECT_EQ(day(kToday - 2)->watchStepsPerDay, 0);
}

TEST_F(CompanionActivity, ErrorsAndMissingDataEndTheRun) {
    start();
    run();
    EXPECT_EQ(fAggregator->queryState(), Aggregator::kQueryIdle) << "no sources at all";
    steps((kToday - 2) * kDay, 100, kPhone);
    for (long error : {PVHealthStore::kErrorDatabaseInaccessible, 11L}) {
        pvsim::Health::failNextQuery(error);
        run();
        EXPECT_EQ(fAggregator->queryState(), Aggregator::kQueryIdle) << error;
        EXPECT_EQ(day(kToday - 2), nullptr) << "nothing filled";
    }
    // Locked, or no health data: the requested run waits.
    fAggregator->onDataProtectionNotification(0, 0);
    fAggregator->onQueryTimer();
    EXPECT_EQ(fAggregator->queryState(), Aggregator::kQueryRequested);
    fAggregator->onDataProtectionNotification(0, 1);
    pvtest::drain();
    EXPECT_EQ(fAggregator->queryState(), Aggregator::kQueryIdle);
    EXPECT_EQ(day(kToday - 2)->companionStepsPerDay, 100);
}

// The lock state reaches the aggregator through the daemon's own data-protection manager: a run the timer
// asked for while the device was locked starts at the unlock the manager publishes.
TEST_F(CompanionActivity, TheDataProtectionManagersUnlockStartsTheWaitingRun) {
    pvsim::KeyBag::reset();
    QJDataProtectionManager::resetSharedInstanceForTesting();
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    QJDataProtectionManagerAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    ASSERT_TRUE(vendor->isServiceEnabled("QJDataProtectionManager"));
    steps((kToday - 2) * kDay, 100, kPhone);
    start(vendor);
    pvtest::drain();
    clock.advance(Aggregator::kFirstTimerDelay);
    pvtest::drain();
    EXPECT_EQ(fAggregator->queryState(), Aggregator::kQueryRequested) << "locked: the run waits";
    EXPECT_EQ(day(kToday - 2), nullptr);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    EXPECT_EQ(fAggregator->queryState(), Aggregator::kQueryIdle);
    ASSERT_NE(day(kToday - 2), nullptr);
    EXPECT_EQ(day(kToday - 2)->companionStepsPerDay, 100);
    retire(vendor);
    pvsim::KeyBag::reset();
}

// An application in front reaches the aggregator through the daemon's own application monitor, in the
// shell's form: a wearable companion application marks the day, a workout application its use.
TEST_F(CompanionActivity, TheApplicationMonitorsForegroundApplicationsMarkTheDay) {
    QJAppMonitorRegisterService();
    auto vendor = QJServiceVendor::create();
    ASSERT_TRUE(vendor->isServiceEnabled("QJAppMonitor"));
    start(vendor);
    pvtest::drain();
    pvsim::AppState::postStateChange(1234, PVAppState::kShellStateForegroundRunning,
                                     "com.orbitwatch.app.ios");
    pvtest::drain();
    ASSERT_NE(day(kToday), nullptr);
    EXPECT_EQ(day(kToday)->wearableType, 2);
    EXPECT_EQ(day(kToday)->accessoryModel, "com.orbitwatch.app");
    EXPECT_TRUE(day(kToday)->wearableActive);
    EXPECT_FALSE(day(kToday)->fitnessAppUser);
    pvsim::AppState::postStateChange(1235, PVAppState::kShellStateForegroundRunning, "com.runlog.app");
    pvtest::drain();
    EXPECT_TRUE(day(kToday)->fitnessAppUser);
    retire(vendor);
}

// The paired watch's link reaches the aggregator through the daemon's own companion notifier, as the
// platform's companion service reports it: the span from 23:00 to 01:00 counts for the day of 01:00.
TEST_F(CompanionActivity, TheCompanionNotifiersLinkCountsTheWatchConnectedTime) {
    PVCompanionSim::reset();
    QJCompanionNotifierAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    ASSERT_TRUE(vendor->isServiceEnabled("QJCompanionNotifier"));
    clock.setAbsoluteTime(kToday * kDay + 23 * 3600);
    start(vendor);
    pvtest::drain();
    PVCompanionSim::setNearby(true);
    pvtest::drain();
    clock.advance(7200);
    PVCompanionSim::setNearby(false);
    pvtest::drain();
    ASSERT_NE(day(kToday + 1), nullptr);
    EXPECT_EQ(day(kToday + 1)->watchConnectedTime, 7200);
    EXPECT_EQ(day(kToday + 1)->wearableType, 1);
    EXPECT_EQ(day(kToday + 1)->accessoryModel, "Watch");
    retire(vendor);
    PVCompanionSim::reset();
}

// A store that never answers: the run restarts once it is 12 hours old, by the next data-protection
// notice or query timer, and the first run's late answer advances nothing.
TEST_F(CompanionActivity, AStaleRunRestartsAndItsLateAnswerIsDropped) {
    steps((kToday - 2) * kDay, 100, kPhone);
    struct Case {
        bool byTimer;
    };
    for (const Case& c : {Case{false}, Case{true}}) {
        // The query timer's interval is the setting; the data-protection path keeps the timer out of the way.
        QJDaemonSettings::instance()->set(Aggregator::kQueryIntervalSetting, c.byTimer ? 43200.0 : 1e7);
        pvsim::Health::holdAnswers(true);
        start();
        fAggregator->setEncryptedDataAvailable(true);
        clock.advance(Aggregator::kFirstTimerDelay); // the timer's first run
        ASSERT_EQ(fAggregator->queryState(), Aggregator::kQueryInFlight) << c.byTimer;
        const double first = *fAggregator->queryStartDate();
        clock.advance(43199);
        fAggregator->onDataProtectionNotification(0, 1);
        EXPECT_EQ(*fAggregator->queryStartDate(), first) << "not stale yet";
        clock.advance(1);
        if (!c.byTimer)
            fAggregator->onDataProtectionNotification(0, 1);
        EXPECT_EQ(*fAggregator->queryStartDate(), first + 43200) << c.byTimer;
        EXPECT_EQ(fAggregator->queryState(), Aggregator::kQueryInFlight);
        pvsim::Health::holdAnswers(false); // both sources answers come now; the first run's is dropped
        pvtest::drain();
        EXPECT_EQ(fAggregator->queryState(), Aggregator::kQueryIdle);
        EXPECT_EQ(fAggregator->pendingStage(), (std::pair<int, int>{0, 0}));
        fAggregator->endService();
        fAggregator.reset();
        clock.setAbsoluteTime(kNoon);
    }
}

// Random stored caches (the daemon cache file may be damaged or older): each is refused or read, never
// crashing, and an entry read comes back unchanged through its dictionary.
TEST(CompanionActivityStoredCache, BoundedRandomCachesAreRefusedOrReadSafely) {
    std::mt19937 random(133);
    const std::vector<std::string> keys = {Aggregator::kUUIDKey,
                                           Aggregator::kUUIDTimestampKey,
                                           "9000",
                                           "abc",
                                           Aggregator::kWearableTypeKey,
                                           Aggregator::kWatchConnectedTimeKey,
                                           Aggregator::kAccessoryModelKey,
                                           Aggregator::kCoarseLocationLatKey,
                                           Aggregator::kFitnessAppUserKey};
    std::function<PVTypeRef(int)> value = [&](int depth) -> PVTypeRef {
        switch (random() % (depth > 2 ? 5 : 7)) {
        case 0:
            return PVNumber::createSInt64(int64_t(random()) - (int64_t(1) << 31));
        case 1:
            return PVNumber::createDouble(std::ldexp(double(random()), int(random() % 80) - 20));
        case 2:
            return PVBoolean::create(random() % 2);
        case 3:
            return PVString::create(std::string(random() % 40, 'x'));
        case 4:
            return PVNumber::createDouble(800000000.0 - double(random() % 100000000));
        case 5:
            return PVArray::create({value(depth + 1), value(depth + 1)});
        default: {
            PVDictionary::Map m;
            for (int i = 0, n = int(random() % 8); i < n; ++i)
                m[keys[random() % keys.size()]] = value(depth + 1);
            return PVDictionary::create(std::move(m));
        }
        }
    };
    int read = 0;
    for (int i = 0; i < 3000; ++i) {
        auto cache = Aggregator::parseStoredCache(value(0), 800000000);
        if (!cache)
            continue;
        ++read;
        EXPECT_FALSE(cache->uuid.empty());
        for (const auto& [key, record] : cache->days) {
            const auto back =
                Aggregator::dictionaryToDailyRecord(Aggregator::dailyRecordToDictionary(record));
            EXPECT_EQ(back.watchConnectedTime, record.watchConnectedTime);
            EXPECT_EQ(back.wearableType, record.wearableType);
            EXPECT_EQ(back.coarseLocationLat, record.coarseLocationLat);
            EXPECT_EQ(back.accessoryModel, record.accessoryModel);
        }
    }
    EXPECT_GT(read, 0) << "some random caches are well formed";
}

TEST(CompanionActivityStaticTime, StationaryRunsCountToTheNextMovementAndTheDaysEnd) {
    const double dayStart = 9000 * kDay;
    auto activity = [](int32_t type, double start) {
        return PVDictionary::create(
            {{"type", PVNumber::createSInt32(type)}, {"startTime", PVNumber::createDouble(start)}});
    };
    const int32_t stat = QJMotionActivity::kTypeStatic, walk = QJMotionActivity::kTypeWalking;
    struct Case {
        PVArrayRef activities;
        double seconds;
    };
    for (const Case& c : {
             Case{PVArray::create({activity(stat, dayStart), activity(walk, dayStart + 28800),
                                   activity(stat, dayStart + 72000)}),
                  43199},
             Case{nullptr, 0},
             Case{PVArray::create({}), 0},
             // Time before the first activity counts; two stationary records form one run.
             Case{PVArray::create({activity(walk, dayStart + 100), activity(stat, dayStart + 200),
                                   activity(stat, dayStart + 300), activity(walk, dayStart + 400)}),
                  100 + 200},
             Case{PVArray::create({PVString::create("junk"), activity(walk, dayStart + 50)}), 50},
             // The history keeps a stationary state whose confidence rose as a record of its own: the
             // run that lasts to the day's end counts from its first record.
             Case{PVArray::create({activity(walk, dayStart), activity(stat, dayStart + 72000),
                                   activity(stat, dayStart + 72300)}),
                  14399},
             Case{PVArray::create({activity(stat, dayStart), activity(stat, dayStart + 1800)}), 86399},
         })
        EXPECT_EQ(Aggregator::staticTimeOfDay(c.activities, dayStart), c.seconds);
}

TEST_F(CompanionActivity, SupportedOnlyOnAPhone) {
    pvtest::writeDeviceProfile(
        root, PVDictionary::create(
                  {{"Answers", PVDictionary::create({{"DeviceClass", PVString::create("Watch")}})}}));
    QJPlatformInfo::resetCachesForTesting();
    EXPECT_FALSE(QJPlatformInfo::isPhone());
    EXPECT_FALSE(Aggregator::isSupported());
}

} // namespace
