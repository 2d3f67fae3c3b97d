// The calorimetry notifier on the main silo and the virtual clock, with in-memory histories and a
// recording estimator double: records stored and published (the last one to a new client), GPS
// availability, the onset, the running-VO2max calibration, the profile before and after the unlock, the
// reset, the MET-minute range and the aggregation timer.
#include "Daemon/Motion/Calorimetry/QJVerbenametryNotifier.h"

#include "Daemon/Core/DataProtection/QJDataProtectionManager.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Motion/Calorimetry/QJMarigoldData.h"
#include "Daemon/Motion/Calorimetry/QJMetMinuteEstimator.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModelInput.h"
#include "Daemon/Motion/Calorimetry/QJVerbenametryInputs.h"
#include "Daemon/Motion/Calorimetry/QJVerbenametryRecorderDb.h"
#include "Daemon/Motion/ExerciseMinute/QJExerciseMinuteEstimator.h"
#include "Daemon/Motion/Fall/QJFallMetMinuteStats.h"
#include "Daemon/Motion/Fall/QJFallMetMinuteTable.h"
#include "Daemon/Motion/Utilities/QJSPU.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Health/PVHealthStore.h"
#include "Platform/MotionFramework/JXMotionKeys.h"
#include "Platform/Prefs/PVFitnessLifestylePreferences.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"
#include "Shared/Motion/Msl/JXMslCalorimetryWorkout.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/Logger/Testing/JXMslLoggerCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <sys/stat.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_verbenametry_notifier_tests {

namespace {

using Type = QJVerbenametryNotifier_Type;
using Mediator = QJMotionStateMediator_Type;

struct EstimatorLog {
    int records = 0;
    int events = 0;
    int aggregations = 0;
    std::optional<bool> dataAvailable;
    QJVerbenametryEstimators::WorkoutResult next;
};

class RecordingEstimators final : public QJVerbenametryEstimators {
public:
    explicit RecordingEstimators(EstimatorLog& log) : fLog(log) {}
    void feedRecord(const QJVerbenaData&) override { ++fLog.records; }
    WorkoutResult feedWorkoutEvent(const Mediator::WorkoutEvent&) override {
        ++fLog.events;
        return std::exchange(fLog.next, {});
    }
    void setDataAvailable(bool available) override { fLog.dataAvailable = available; }
    void aggregate() override { ++fLog.aggregations; }

private:
    EstimatorLog& fLog;
};

PVDictionaryRef one(const char* key, double value) {
    return PVDictionary::create({{key, PVNumber::createDouble(value)}});
}

class VerbenametryNotifier : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fSettings.put("VerbenametryMaxDelay", -1.0);
        QJDaemonCache::instance()->clear(kOverride, -1);
        QJDaemonCache::instance()->clear("NumActiveCalibrations", -1);
        QJDaemonCache::instance()->clear("TimeFirstPAL", -1);
    }
    void TearDown() override {
        fNotifier.reset();
        pvtest::drain();
        SqliteTest::TearDown();
    }
    QJVerbenametryNotifier& notifier() {
        if (!fNotifier) {
            QJVerbenametryNotifier::Options options;
            options.inMemoryHistories = true;
            options.settings = &fSettings;
            options.estimators = std::make_unique<RecordingEstimators>(fEstimates);
            options.connectClients = false;
            options.coprocessor = fCoprocessor.get();
            fNotifier = std::make_unique<QJVerbenametryNotifier>(fUniverse, std::move(options));
        }
        return *fNotifier;
    }
    // A workout epoch of cross training: one record each.
    void epoch(double t, bool old = false, int32_t type = QJMotionActivity::kTypeCrossTraining) {
        Mediator::MediatedMotionActivity a;
        a.startTime = t;
        a.activity.type = QJMotionActivity::Type(type);
        a.isOverridden = true;
        a.isOld = old;
        a.extras.vectorMagnitude = 10;
        notifier().onMediatedActivity(a);
    }
    void workout(int32_t eventType, double t) {
        Mediator::WorkoutEvent e;
        e.workoutType = Mediator::kWorkoutRunning;
        e.eventType = eventType;
        e.eventTime = t;
        notifier().onWorkoutEvent(e);
    }
    template <class T> std::optional<T> last(int32_t n, T Type::NotificationData::*field) {
        Type::NotificationData d;
        if (!notifier().getLastNotificationData(n, d))
            return std::nullopt;
        return d.*field;
    }

    static constexpr const char* kOverride = "ActiveThistleCalibration";
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log;
    QJFakeMotionSettings fSettings;
    EstimatorLog fEstimates;
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    std::unique_ptr<QJMotionCoprocessorInterface> fCoprocessor;
    std::unique_ptr<QJVerbenametryNotifier> fNotifier;
};

TEST_F(VerbenametryNotifier, StoredRecordsArePublishedAndTheLastIsKeptForNewClients) {
    // Before any record nothing is kept for notification 0.
    EXPECT_FALSE(last(Type::kNotificationVerbenaData, &Type::NotificationData::verbena));
    EXPECT_EQ(notifier().lastRecord().startTime, -1.0);
    const double t = clock.absoluteTime();
    for (int i = 0; i < 3; ++i)
        epoch(t + 2.56 * i);
    pvtest::drain();
    EXPECT_EQ(fEstimates.records, 3);
    std::vector<QJVerbenaData> stored;
    ASSERT_EQ(notifier().history().queryVerbenaData(0, DBL_MAX, stored), 100);
    ASSERT_FALSE(stored.empty());
    auto kept = last(Type::kNotificationVerbenaData, &Type::NotificationData::verbena);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->recordId, stored.back().recordId);
    EXPECT_EQ(notifier().lastRecord().recordId, stored.back().recordId);
    EXPECT_TRUE(log.contains("CalorieHistory,recordId,"));
    // A query since the first record answers it again and the later ones.
    auto answer = notifier().queryVerbenaDataSince(stored.front());
    EXPECT_EQ(answer.code, 100);
    EXPECT_EQ(answer.records.size(), stored.size());
}

TEST_F(VerbenametryNotifier, GpsIsAvailableOnlyForAnEntryUnderTenSecondsOld) {
    notifier().checkAndNotifyGpsAvailability();
    EXPECT_EQ(last(Type::kNotificationGpsAvailability, &Type::NotificationData::gpsAvailable), false);
    struct Case {
        double age;
        bool available;
    } cases[] = {{10, false}, {9.9, true}, {-10, false}};
    for (const Case& c : cases) {
        QJOdometerEntry e;
        e.startTime = clock.absoluteTime() - c.age;
        notifier().inputs().gps.add(e);
        notifier().checkAndNotifyGpsAvailability();
        EXPECT_EQ(last(Type::kNotificationGpsAvailability, &Type::NotificationData::gpsAvailable),
                  c.available)
            << c.age;
        clock.advance(100);
    }
    // The check runs for a cycling activity flagged as the last.
    QJOdometerEntry fresh;
    fresh.startTime = clock.absoluteTime();
    notifier().inputs().gps.add(fresh);
    epoch(clock.absoluteTime(), true, QJMotionActivity::kTypeCycling);
    EXPECT_EQ(last(Type::kNotificationGpsAvailability, &Type::NotificationData::gpsAvailable), true);
}

TEST_F(VerbenametryNotifier, WorkoutRecordsAndOnsetsGoToBothSensorLogsOnlyWhenAsked) {
    for (const bool on : {false, true}) {
        fNotifier.reset();
        pvtest::drain();
        fSettings.put("LogBinaryVerbenametryOutputs", on);
        qjtest::QJBinaryLogCapture binaryLog;
        qjtest::JXMslLoggerCapture msl;
        const double t = clock.absoluteTime();
        for (int i = 0; i < 3; ++i)
            epoch(t + 2.56 * i);
        QJMarigoldData onset;
        onset.dataSource = 3;
        onset.heartRate = 121;
        onset.mode = 4;
        onset.context = 7;
        notifier().onMarigoldNotification(2, onset);
        pvtest::drain();
        std::vector<QJVerbenaData> stored;
        notifier().history().queryVerbenaData(0, DBL_MAX, stored);
        const auto records = binaryLog.recordsOf<QJBinaryLogTypes::VerbenaData>();
        const auto onsets = binaryLog.recordsOf<QJBinaryLogTypes::OnsetHeartRateData>();
        std::vector<std::unique_ptr<JXMsl::Item>> epochItems, onsetItems;
        for (auto& item : msl.items()) {
            if (item->verbenaData)
                epochItems.push_back(std::move(item));
            else if (item->onsetHeartRateData)
                onsetItems.push_back(std::move(item));
        }
        if (!on) {
            EXPECT_TRUE(records.empty());
            EXPECT_TRUE(onsets.empty());
            EXPECT_TRUE(epochItems.empty());
            EXPECT_TRUE(onsetItems.empty());
            continue;
        }
        // The motion-sensor log: an epoch has every field but the unsmoothed grade type; the onset every
        // field of its sample but the context.
        ASSERT_EQ(epochItems.size(), records.size());
        const JXMsl::VerbenaData& epochRecord = *epochItems.back()->verbenaData;
        EXPECT_DOUBLE_EQ(epochRecord.startTime, stored.back().startTime);
        EXPECT_TRUE(epochRecord.has.startTime && epochRecord.has.activityType && epochRecord.has.isStanding &&
                    epochRecord.has.fractionalGrade && epochRecord.has.gradeType && epochRecord.has.metSource &&
                    epochRecord.has.hrmin && epochRecord.has.mets && epochRecord.has.duration &&
                    epochRecord.has.fGpsAvailability);
        EXPECT_FALSE(epochRecord.has.rawGradeType);
        ASSERT_EQ(onsetItems.size(), 1u);
        const JXMsl::OnsetHeartRateData& onsetRecord = *onsetItems[0]->onsetHeartRateData;
        EXPECT_EQ(onsetRecord.heartRate, 121);
        EXPECT_EQ(onsetRecord.dataSource, 3u);
        EXPECT_EQ(onsetRecord.mode, 4u);
        EXPECT_TRUE(onsetRecord.has.dataSource && onsetRecord.has.interpolation && onsetRecord.has.heartRate &&
                    onsetRecord.has.confidence && onsetRecord.has.error && onsetRecord.has.timestamp &&
                    onsetRecord.has.startTime && onsetRecord.has.sinceLastGood && onsetRecord.has.mode);
        EXPECT_FALSE(onsetRecord.has.context) << "the onset record carries no context";
        ASSERT_FALSE(stored.empty());
        ASSERT_FALSE(records.empty());
        EXPECT_DOUBLE_EQ(records.back().startTime, stored.back().startTime);
        EXPECT_DOUBLE_EQ(records.back().mets, stored.back().mets);
        ASSERT_EQ(onsets.size(), 1u);
        EXPECT_EQ(onsets[0].dataSource, 3u);
        EXPECT_EQ(onsets[0].HeartRate, 121);
        EXPECT_EQ(onsets[0].mode, 4u);
    }
}

TEST_F(VerbenametryNotifier, AnOnsetIsConsumedOnlyMoreThanNinetySecondsIntoAWorkout) {
    QJFitnessTrackingMTX::instance().resetForTesting();
    const double start = clock.absoluteTime();
    workout(Mediator::kEventStart, start);
    // The first start after launch: the PAL delta is still the smallest integer, not 0.
    EXPECT_EQ(QJFitnessTrackingMTX::instance().snapshotForTesting().record.PALStat, 1);
    QJMarigoldData onset;
    onset.dataSource = 3;
    onset.heartRate = 120;
    notifier().onMarigoldNotification(2, onset);
    EXPECT_TRUE(notifier().isOnsetPending());
    EXPECT_FLOAT_EQ(notifier().bodyMetrics().hronset, 120);
    clock.advance(90);
    epoch(start + 90);
    EXPECT_TRUE(notifier().isOnsetPending());
    clock.advance(0.5);
    epoch(start + 90.5);
    EXPECT_FALSE(notifier().isOnsetPending());
    // An onset of another kind is not kept; a workout end clears one.
    onset.dataSource = 1;
    notifier().onMarigoldNotification(2, onset);
    EXPECT_FALSE(notifier().isOnsetPending());
    onset.dataSource = 4;
    notifier().onMarigoldNotification(2, onset);
    workout(Mediator::kEventStop, start + 200);
    EXPECT_FALSE(notifier().isOnsetPending());
    EXPECT_EQ(fEstimates.events, 2);
    QJFitnessTrackingMTX::instance().resetForTesting();
}

// What counts is when the activity arrives, not the time it is stamped with: an epoch handed over late
// (stamped inside the first 90 s) consumes the onset, an early-stamped one inside them does not.
TEST_F(VerbenametryNotifier, AnOnsetIsConsumedByTheTimeAnActivityArrivesNotItsStamp) {
    QJFitnessTrackingMTX::instance().resetForTesting();
    QJMarigoldData onset;
    onset.dataSource = 3;
    onset.heartRate = 120;
    struct Case {
        const char* name;
        double arrival; // s after the start
        double stamp;   // s after the start
        bool pendingAfter;
    };
    const Case cases[] = {
        {"stamped inside the first 90 s, arriving after them", 95, 5, false},
        {"stamped after 90 s, arriving inside them", 60, 95, true},
        {"arriving at exactly 90 s", 90, 91, true},
    };
    for (const Case& c : cases) {
        const double start = clock.absoluteTime();
        workout(Mediator::kEventStart, start);
        notifier().onMarigoldNotification(2, onset);
        ASSERT_TRUE(notifier().isOnsetPending()) << c.name;
        clock.advance(c.arrival);
        epoch(start + c.stamp);
        EXPECT_EQ(notifier().isOnsetPending(), c.pendingAfter) << c.name;
        workout(Mediator::kEventStop, clock.absoluteTime());
        clock.advance(100);
    }
    QJFitnessTrackingMTX::instance().resetForTesting();
}

TEST_F(VerbenametryNotifier, ARunningCalibrationAppliesOnlyAtCalibrationLevelTwo) {
    fSettings.put("Vo2MaxCalLevel", int64_t(1));
    EXPECT_EQ(notifier().palDelta(), INT32_MIN);
    fEstimates.next = {-1, 42};
    workout(Mediator::kEventStop, clock.absoluteTime());
    EXPECT_TRUE(notifier().isOverrideActive());
    EXPECT_FLOAT_EQ(notifier().bodyMetrics().runningVo2max, 12);
    EXPECT_EQ(notifier().calibrationLevel(), 1);
    int32_t count = 0;
    ASSERT_TRUE(QJDaemonCache::instance()->get("NumActiveCalibrations", count));
    EXPECT_EQ(count, 1);
    // Level 1 now: a second calibration changes nothing.
    fEstimates.next = {-1, 49};
    workout(Mediator::kEventStop, clock.absoluteTime());
    EXPECT_FLOAT_EQ(notifier().bodyMetrics().runningVo2max, 12);
    QJDaemonCache::instance()->get("NumActiveCalibrations", count);
    EXPECT_EQ(count, 1);
}

TEST_F(VerbenametryNotifier, TheProfileIsReadAndWrittenOnlyOnceDataIsAvailable) {
    EXPECT_TRUE(notifier().isDataUnavailable());
    notifier().setUserProfile(*one(kJXVerbenameterSetUserWeightKG, 81), true);
    // Applied in memory, kept pending, not readable yet.
    EXPECT_FLOAT_EQ(notifier().bodyMetrics().weightKg, 81);
    EXPECT_EQ(notifier().pendingProfileCount(), 1u);
    EXPECT_EQ(notifier().getUserProfile()->count(), 0u);
    EXPECT_TRUE(notifier().profileStorePath().empty());
    // A weight that is not a number is refused and never joins the pending profile.
    notifier().setUserProfile(*one(kJXVerbenameterSetUserWeightKG, std::nan("")), true);
    EXPECT_FLOAT_EQ(notifier().bodyMetrics().weightKg, 81);

    notifier().onDataProtectionNotification(0, true);
    EXPECT_TRUE(notifier().isProfileRead());
    EXPECT_EQ(notifier().pendingProfileCount(), 0u);
    EXPECT_EQ(fEstimates.dataAvailable, true);
    const std::string path = notifier().profileStorePath();
    ASSERT_FALSE(path.empty());
    EXPECT_NE(path.find("userinfo"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto profile = notifier().getUserProfile();
    auto weight = profile->valueForKeyAs<PVNumber>(kJXVerbenameterSetUserWeightKG);
    ASSERT_TRUE(weight);
    double w = 0;
    weight->getDouble(w);
    EXPECT_FLOAT_EQ(float(w), 81);

    // A later notifier reads the stored weight back.
    fNotifier.reset();
    pvtest::drain();
    notifier().onDataProtectionNotification(0, true);
    EXPECT_FLOAT_EQ(notifier().bodyMetrics().weightKg, 81);
}

// Built on an unlocked device, the notifier asks the vendor's data-protection manager at once and reads the
// stored profile before it handles anything: the mediator's kept activity, delivered ahead of the
// manager's notification, is computed with the user's metrics, not the defaults.
TEST_F(VerbenametryNotifier, OnAnUnlockedDeviceTheProfileIsReadWhileTheNotifierIsBuilt) {
    notifier().onDataProtectionNotification(0, true);
    notifier().setUserProfile(*one(kJXVerbenameterSetUserWeightKG, 95), false);
    ASSERT_EQ(notifier().pendingProfileCount(), 0u) << "stored";
    fNotifier.reset();
    pvtest::drain();

    QJDataProtectionManager::resetSharedInstanceForTesting();
    pvtest::drain();
    pvsim::KeyBag::reset();
    QJDataProtectionManagerAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    const std::shared_ptr<void> retire(nullptr, [this, vendor](void*) {
        fNotifier.reset();
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        QJDataProtectionManager::resetSharedInstanceForTesting();
        pvtest::drain();
    });
    ASSERT_TRUE(vendor->isServiceEnabled("QJDataProtectionManager"));
    QJVerbenametryNotifier::Options options;
    options.inMemoryHistories = true;
    options.settings = &fSettings;
    options.estimators = std::make_unique<RecordingEstimators>(fEstimates);
    fNotifier = std::make_unique<QJVerbenametryNotifier>(
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), vendor), std::move(options));
    // Nothing delivered yet.
    EXPECT_FALSE(fNotifier->isDataUnavailable());
    EXPECT_TRUE(fNotifier->isProfileRead());
    EXPECT_FLOAT_EQ(fNotifier->bodyMetrics().weightKg, 95);
    EXPECT_EQ(fEstimates.dataAvailable, true);
    // The manager's notification of the same state changes nothing.
    pvtest::drain();
    EXPECT_TRUE(fNotifier->isProfileRead());
    EXPECT_FLOAT_EQ(fNotifier->bodyMetrics().weightKg, 95);
}

TEST_F(VerbenametryNotifier, AResetOfTheVo2maxClearsTheCalibrationBookkeeping) {
    notifier().onDataProtectionNotification(0, true);
    notifier().setActiveVo2maxOverride(true);
    QJDaemonCache::instance()->set("NumActiveCalibrations", int32_t(3));
    notifier().setUserProfile(*one(kJXVerbenameterSetUserHeightMeter, 1.9), false);
    notifier().resetUserProfileForKeys(
        {kJXVerbenameterSetUserVo2max, kJXVerbenameterSetUserHeightMeter, kJXVerbenameterSetUserOnsetVo2max});
    EXPECT_FALSE(notifier().isOverrideActive());
    int32_t count = -1;
    QJDaemonCache::instance()->get("NumActiveCalibrations", count);
    EXPECT_EQ(count, 0);
    double first = 0;
    QJDaemonCache::instance()->get("TimeFirstPAL", first);
    EXPECT_EQ(first, -DBL_MAX);
    EXPECT_FLOAT_EQ(notifier().bodyMetrics().heightM, 1.7f);
    EXPECT_FLOAT_EQ(notifier().bodyMetrics().vo2max, 7);
}

// The paired phone writes "userinfo" and asks for a refresh: a stored value updates, a negative one
// clears (VO2max back to 7; the running VO2max to 7 with the override off).
TEST_F(VerbenametryNotifier, TheRefreshTakesTheStoredVo2maxesAndANegativeOneClears) {
    notifier().onDataProtectionNotification(0, true);
    auto write = [&](double vo2max, double running) {
        QJPersistentStore store(fUniverse, "userinfo", QJPersistentStore::kDomainMutable,
                                kQJPersistentStoreTypeDefault, kQJPersistentStoreDataProtectionComplete);
        store.set(kJXVerbenameterSetUserPal, double(notifier().bodyMetrics().pal));
        store.set(kJXVerbenameterSetUserVo2max, vo2max);
        store.set(kJXVerbenameterSetUserRunVo2max, running);
        ASSERT_TRUE(store.store());
    };
    write(11, 12);
    notifier().refreshMetrics();
    // 11, then merged with the running 12 now that the override is on.
    EXPECT_GT(notifier().bodyMetrics().vo2max, 11);
    EXPECT_FLOAT_EQ(notifier().bodyMetrics().runningVo2max, 12);
    EXPECT_TRUE(notifier().isOverrideActive());
    EXPECT_TRUE(log.contains("UserProfile, Forcing a vo2max update."));
    EXPECT_TRUE(log.contains("UserProfile, Forcing a run vo2max update."));

    write(-1, -1);
    notifier().refreshMetrics();
    EXPECT_TRUE(log.contains("UserProfile, Forcing a vo2max clear."));
    EXPECT_TRUE(log.contains("UserProfile, Forcing a run vo2max clear."));
    EXPECT_FALSE(notifier().isOverrideActive());
    EXPECT_FLOAT_EQ(notifier().bodyMetrics().runningVo2max, 7);
    // 7, then merged once without the running VO2max.
    EXPECT_LT(notifier().bodyMetrics().vo2max, 11);
    EXPECT_GE(notifier().bodyMetrics().vo2max, 7);
    // The clear was written back: a later notifier reads no negative value.
    fNotifier.reset();
    pvtest::drain();
    notifier().onDataProtectionNotification(0, true);
    EXPECT_GE(notifier().bodyMetrics().vo2max, 7);
    EXPECT_FLOAT_EQ(notifier().bodyMetrics().runningVo2max, 7);
}

// The phone stores a new PAL and a new VO2max together: the refresh takes both, the save keeps the
// phone's VO2max, and a second refresh finds nothing to change.
TEST_F(VerbenametryNotifier, TheRefreshTakesAStoredPalAndVo2maxTogether) {
    notifier().onDataProtectionNotification(0, true);
    notifier().setUserProfile(*one(kJXVerbenameterSetUserVo2max, 10), false);
    const float pal = notifier().bodyMetrics().pal + 0.25f;
    auto stored = [&](const char* key) {
        QJPersistentStore store(fUniverse, "userinfo", QJPersistentStore::kDomainMutable,
                                kQJPersistentStoreTypeDefault, kQJPersistentStoreDataProtectionComplete);
        double v = 0;
        EXPECT_TRUE(store.get(key, v)) << key;
        return v;
    };
    {
        QJPersistentStore store(fUniverse, "userinfo", QJPersistentStore::kDomainMutable,
                                kQJPersistentStoreTypeDefault, kQJPersistentStoreDataProtectionComplete);
        store.set(kJXVerbenameterSetUserPal, double(pal));
        store.set(kJXVerbenameterSetUserVo2max, 12.0);
        ASSERT_TRUE(store.store());
    }
    notifier().refreshMetrics();
    EXPECT_TRUE(log.contains("UserProfile, Forcing a pal update."));
    EXPECT_TRUE(log.contains("UserProfile, Forcing a vo2max update."));
    EXPECT_TRUE(log.contains("UserProfile, Number of active vo2max calibrations, "));
    // The dictionary itself, kept private (it was once only its key count).
    const std::vector<std::string> lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "UserProfile, update completed with result, <private>"),
              lines.end());
    EXPECT_FLOAT_EQ(notifier().bodyMetrics().pal, pal);
    EXPECT_FLOAT_EQ(notifier().bodyMetrics().vo2max, 12);
    EXPECT_FLOAT_EQ(float(stored(kJXVerbenameterSetUserVo2max)), 12);

    const size_t updates = log.count("UserProfile, Forcing a");
    notifier().refreshMetrics();
    EXPECT_EQ(log.count("UserProfile, Forcing a"), updates);
    EXPECT_FLOAT_EQ(notifier().bodyMetrics().vo2max, 12);
}

TEST_F(VerbenametryNotifier, PalUpdatesArePublishedAndSetTheDelta) {
    notifier().updatePAL(4.0f);
    EXPECT_EQ(last(Type::kNotificationPal, &Type::NotificationData::pal), 4.0f);
    EXPECT_EQ(notifier().palDelta(), 0);
    auto metrics = last(Type::kNotificationBodyMetrics, &Type::NotificationData::bodyMetrics);
    ASSERT_TRUE(metrics);
    EXPECT_FLOAT_EQ(metrics->pal, 4.0f);
}

TEST_F(VerbenametryNotifier, AnEmptyOrBackwardMetMinuteRangeAnswersNothing) {
    std::vector<QJMetMinute> minutes;
    EXPECT_EQ(notifier().estimateMetMinutes(1000, 500, minutes), 100);
    EXPECT_TRUE(minutes.empty());
    EXPECT_EQ(notifier().estimateMetMinutes(1000, 2000, minutes), 100);
    EXPECT_TRUE(minutes.empty());
}

TEST_F(VerbenametryNotifier, TheHistoriesAggregateAtStartAndThenDaily) {
    notifier();
    pvtest::drain();
    EXPECT_EQ(fEstimates.aggregations, 1);
    clock.advance(86400 - 1);
    pvtest::drain();
    EXPECT_EQ(fEstimates.aggregations, 1);
    clock.advance(1);
    pvtest::drain();
    EXPECT_EQ(fEstimates.aggregations, 2);
}

// "CalorieAggregationTimeInterval" sets the period after the first run; without it (or with no usable
// value) the histories aggregate daily.
TEST_F(VerbenametryNotifier, TheAggregationPeriodFollowsTheSetting) {
    const struct {
        std::optional<int64_t> setting;
        double period;
    } cases[] = {{std::nullopt, 86400}, {600, 600}, {0, 86400}, {-5, 86400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or(-999));
        if (c.setting) // the unset case comes first
            fSettings.put("CalorieAggregationTimeInterval", *c.setting);
        fEstimates.aggregations = 0;
        const double start = clock.absoluteTime();
        notifier();
        pvtest::drain();
        EXPECT_EQ(fEstimates.aggregations, 1);
        EXPECT_NEAR(notifier().nextAggregationTime(), start + c.period, 1e-6);
        clock.advance(c.period);
        pvtest::drain();
        EXPECT_EQ(fEstimates.aggregations, 2);
        fNotifier.reset();
        pvtest::drain();
    }
}

TEST_F(VerbenametryNotifier, AStoredUserInfoRecordShorterThanTheMetricsIsDropped) {
    QJBodyMetrics m = QJBodyMetricsMotionDefaults();
    m.weightKg = 90;
    QJBodyMetrics out;
    EXPECT_FALSE(QJVerbenametryNotifier::storedUserInfoFromRecord(&m, sizeof m - 1, out));
    EXPECT_FALSE(QJVerbenametryNotifier::storedUserInfoFromRecord(nullptr, sizeof m, out));
    ASSERT_TRUE(QJVerbenametryNotifier::storedUserInfoFromRecord(&m, sizeof m, out));
    // Before the profile is read the coprocessor's metrics are the base; a value out of range is refused.
    out.heightM = 9;
    notifier().onStoredUserInfo(out);
    EXPECT_FLOAT_EQ(notifier().bodyMetrics().weightKg, 90);
    EXPECT_FLOAT_EQ(notifier().bodyMetrics().heightM, 1.7f);
}

} // namespace

namespace {

// The service object over the daemon's own notifier: blocks, and a MET-minute range with no record.
TEST_F(VerbenametryNotifier, TheServiceRunsBlocksAndAnswersAnEmptyRange) {
    auto service = std::make_shared<QJVerbenametryNotifierAdapter>();
    service->setSilo(QJSilo::main());
    service->setVendor(QJServiceVendor::create());
    service->setValid(true);
    service->beginService();
    ASSERT_TRUE(service->adaptee());
    QJNotifierBase* seen = nullptr;
    EXPECT_FALSE(service->syncgetDoSyncOnVerbenametryNotifier([&](QJNotifierBase* n) { seen = n; }));
    EXPECT_EQ(seen, service->adaptee());
    std::optional<std::pair<size_t, int32_t>> answer;
    service->queryMetMinutesInTimeRangeWithReply(2000, 1000, [&](PVArrayRef minutes, int32_t code) {
        answer = std::make_pair(minutes ? minutes->count() : size_t(99), code);
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, 0u);
    EXPECT_EQ(answer->second, 100);
    service->endService();
    service.reset();
    pvtest::drain();
}

TEST_F(VerbenametryNotifier, TheInputWindowsFollowTheBuildAndTheActivityExport) {
    // Internal builds with the activity export on keep the three minutes after a workout in every input.
    struct Case {
        const char* name;
        bool internal;
        std::optional<bool> dataCollection;
        std::optional<double> postWorkoutInterval;
        double a, b, c;
    } cases[] = {
        {"customer build", false, true, std::nullopt, 30, 180, 180},
        {"internal, export off", true, false, std::nullopt, 30, 30, 30},
        {"internal, export on", true, true, std::nullopt, 180, 180, 180},
        {"internal, interval set", true, true, 45.0, 45, 45, 45},
    };
    for (const Case& c : cases) {
        pvtest::writeDeviceProfile(root, PVDictionary::create({{"Answers",
            PVDictionary::create({{"InternalBuild", PVBoolean::create(c.internal)}})}}));
        QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::Hardware(98));
        PVPreferences::setValue(PVFitnessLifestylePreferences::kDataCollectionEnabledKey,
                                c.dataCollection ? PVBoolean::create(*c.dataCollection) : nullptr,
                                PVFitnessLifestylePreferences::kDomain, "mobile");
        if (c.postWorkoutInterval)
            fSettings.put("MotionLoggerPostWorkoutLoggingInterval", *c.postWorkoutInterval);
        fNotifier.reset();
        pvtest::drain();
        EXPECT_EQ(notifier().inputs().marigold.activationWindow(), c.a) << c.name;
        EXPECT_EQ(notifier().inputs().gps.activationWindow(), c.b) << c.name;
        EXPECT_EQ(notifier().inputs().elevation.activationWindow(), c.c) << c.name;
    }
    QJPlatformInfo::resetCachesForTesting();
}

} // namespace

namespace {

// With the simulated coprocessor: what the notifier tells it, read from the coprocessor's journal.
class VerbenametryNotifierCoprocessor : public VerbenametryNotifier {
protected:
    static constexpr QJPlatformInfo::Hardware kSPUWatch = 65;
    void SetUp() override {
        VerbenametryNotifier::SetUp();
        pvsim::HID::reset();
        pvsim::Coprocessor::reset();
        QJPlatformInfo::resetCachesForTesting(kSPUWatch);
        pvsim::Coprocessor::addSPU();
        fCoprocessor = std::make_unique<QJSPU>(false, &fSettings);
        pvtest::drain();
        pvsim::Coprocessor::clearJournal();
    }
    void TearDown() override {
        fNotifier.reset();
        fCoprocessor.reset();
        pvtest::drain();
        pvsim::HID::reset();
        pvsim::Coprocessor::reset();
        QJPlatformInfo::resetCachesForTesting();
        VerbenametryNotifier::TearDown();
    }
    std::vector<std::string> sent(uint8_t id) {
        std::vector<std::string> out;
        for (const auto& c : pvsim::Coprocessor::journal())
            if (!c.bytes.empty() && c.bytes[0] == id)
                out.push_back(c.text);
        return out;
    }
};

// A minute the exercise-minute estimator awards goes through the vendor's proxy to the calorimetry
// service the vendor runs, whose own notifier keeps it in its exercise-minute history.
TEST_F(VerbenametryNotifierCoprocessor, AnAwardedExerciseMinuteReachesTheServicesHistory) {
    QJVerbenametryNotifierAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    auto universe = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), vendor);
    // Whatever the outcome, the services end here, not in a later test.
    const std::shared_ptr<void> retire(nullptr, [vendor](void*) {
        vendor->retireAllServices();
        pvtest::drain();
    });
    auto calorimetry = vendor->proxyForService<QJVerbenametryNotifierProtocol>("QJVerbenametryNotifier");
    ASSERT_TRUE(calorimetry) << "the service is supported here";

    QJVerbenametryInputs inputs{universe, {}, [](const char*, int32_t, bool) {}};
    QJVerbenaModelInput input{inputs, &fSettings};
    input.activity.activity.type = QJMotionActivity::kTypeCycling;
    QJExerciseMinuteEstimator estimator(QJExerciseMinuteEstimator::serviceSink(universe));
    const double start = clock.absoluteTime();
    for (int i = 1; i <= 6; ++i) { // six 10-s epochs at 5 METs: one minute from the first start
        input.currentTime = input.epochEnd = start + 10 * i;
        input.epochStart = input.epochEnd - 10;
        estimator.computeExerciseMinutes(5, input);
    }
    std::vector<std::pair<int32_t, double>> stored;
    const bool arrived = pvtest::waitUntil([&] {
        stored.clear();
        auto answer = calorimetry->syncgetQueryExerciseMinuteDataSince(0, 0, "");
        auto records = answer ? PVCast<PVArray>(answer->valueForKey("Records")) : nullptr;
        for (size_t i = 0; records && i < records->count(); ++i) {
            auto r = PVCast<PVDictionary>(records->valueAt(i));
            auto id = r ? PVCast<PVNumber>(r->valueForKey("recordId")) : nullptr;
            auto t = r ? PVCast<PVNumber>(r->valueForKey("startTime")) : nullptr;
            int32_t recordId = 0;
            double startTime = 0;
            if (id && t && id->getSInt32(recordId) && t->getDouble(startTime))
                stored.push_back({recordId, startTime});
        }
        return !stored.empty();
    });
    ASSERT_TRUE(arrived);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_GT(stored[0].first, 0) << "a row id of the history";
    EXPECT_DOUBLE_EQ(stored[0].second, start);
}

// On a phone the activity-level estimator of the service the vendor runs makes its first run 120 s after
// the service starts, over a week of the watch's steps in the health store, and its estimate comes back
// through the vendor's proxy to the same service, whose user profile then holds it.
TEST_F(VerbenametryNotifierCoprocessor, OnAPhoneTheServicesOwnActivityLevelEstimateReachesItsProfile) {
    pvtest::writeDeviceProfile(
        root, PVDictionary::create(
                  {{"Answers", PVDictionary::create({{"DeviceClass", PVString::create("Phone")}})}}));
    QJPlatformInfo::resetCachesForTesting(kSPUWatch);
    ASSERT_TRUE(QJPlatformInfo::isPhone());
    pvsim::Health::reset();
    const std::shared_ptr<void> restore(nullptr, [](void*) { pvsim::Health::reset(); });
    const double firstRun = clock.absoluteTime() + 120;
    const PVHealthStore::Source watch{"Watch", "com.veltrix.watch.health", "VXWatch79,1"};
    for (int i = 0; i < 7; ++i) { // 8000 steps a day: level 6
        const double start = firstRun - (7 - i) * 86400.0;
        pvsim::Health::addStepCount({start, start + 86400, 8000, watch});
    }

    QJVerbenametryNotifierAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    auto universe = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), vendor);
    const std::shared_ptr<void> retire(nullptr, [vendor](void*) {
        vendor->retireAllServices();
        pvtest::drain();
    });
    auto calorimetry = vendor->proxyForService<QJVerbenametryNotifierProtocol>("QJVerbenametryNotifier");
    ASSERT_TRUE(calorimetry);
    auto pal = [&] {
        auto profile = calorimetry->syncgetUserProfileInternal();
        auto value = profile ? PVCast<PVNumber>(profile->valueForKey(kJXVerbenameterSetUserPal)) : nullptr;
        double out = -1;
        return value && value->getDouble(out) ? out : -1.0;
    };
    // Protected data becomes available (the data-protection manager's notification): the profile is read
    // and the estimator enabled.
    calorimetry->doAsyncOnVerbenametryNotifier([](QJNotifierBase* n) {
        static_cast<QJVerbenametryNotifier*>(n)->onDataProtectionNotification(0, true);
    });
    pvtest::drain();
    const double before = pal();
    EXPECT_NE(before, 6) << "the profile's own level to begin with";
    clock.advance(121);
    EXPECT_TRUE(pvtest::waitUntil([&] { return pal() == 6; })) << "level now " << pal();
}

// The fall feature's maximum-METs table is fed from the MET minutes of the calorimetry service the vendor
// runs: half an hour of workout records, stored six and a half days ago by the service's own notifier,
// come back through the vendor's proxy, are read by the fall statistics and counted into the table, whose compute time moves
// to just after the last whole minute, not to the end of the range asked for.
TEST_F(VerbenametryNotifierCoprocessor, TheFallTableCountsTheServicesMetMinutes) {
    QJDaemonCache::instance()->clear(QJFallMetMinuteTable::kTableKey, -1);
    QJDaemonCache::instance()->clear(QJFallMetMinuteTable::kComputeTimeKey, -1);
    QJVerbenametryNotifierAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    const std::shared_ptr<void> retire(nullptr, [vendor](void*) {
        vendor->retireAllServices();
        pvtest::drain();
        QJDaemonCache::instance()->clear(QJFallMetMinuteTable::kTableKey, -1);
        QJDaemonCache::instance()->clear(QJFallMetMinuteTable::kComputeTimeKey, -1);
    });
    auto calorimetry = vendor->proxyForService<QJVerbenametryNotifierProtocol>("QJVerbenametryNotifier");
    ASSERT_TRUE(calorimetry);
    // Replies go to a caller registered with its silo, as the fall notifier registers.
    struct Caller : QJIntersiloProxyDelegateProtocol {
        bool valid() const override { return true; }
        void setValid(bool) override {}
    };
    auto caller = std::make_shared<Caller>();
    calorimetry->registerDelegate(caller, QJSilo::main());
    // Six and a half days ago: within the day the statistics ask for first.
    const double t0 = clock.absoluteTime() - 6.5 * 86400;
    calorimetry->syncgetDoSyncOnVerbenametryNotifier([t0](QJNotifierBase* n) {
        auto* notifier = static_cast<QJVerbenametryNotifier*>(n);
        for (int i = 0; i < 700; ++i) {
            Mediator::MediatedMotionActivity a;
            a.startTime = t0 + 2.56 * i;
            a.activity.type = QJMotionActivity::kTypeCrossTraining;
            a.isOverridden = true;
            a.extras.vectorMagnitude = 10;
            notifier->onMediatedActivity(a);
        }
    });
    pvtest::drain();
    std::vector<QJVerbenaData> stored;
    calorimetry->syncgetDoSyncOnVerbenametryNotifier([&](QJNotifierBase* n) {
        static_cast<QJVerbenametryNotifier*>(n)->history().queryVerbenaData(0, DBL_MAX, stored);
    });
    ASSERT_GT(stored.size(), 600u);
    ASSERT_GT(stored.back().truthMets, 2.0) << "a workout's records, above the table's floor";

    QJFallMetMinuteStats stats(
        [calorimetry](double start, double end, QJFallMetMinuteStats::Reply reply) {
            calorimetry->queryMetMinutesInTimeRangeWithReply(
                start, end, [reply](PVArrayRef minutes, int32_t code) { reply(std::move(minutes), code); });
        },
        &fSettings);
    EXPECT_EQ(stats.getTotalCount(), 0); // loads the table: an empty one a week back
    const double askedEnd = clock.absoluteTime() - 6 * 86400;
    ASSERT_TRUE(stats.requestMetMinutes(1800, 0.9));
    ASSERT_TRUE(pvtest::waitUntil([&] { return stats.getTotalCount() > 0; }));
    const double counted = stats.table().computeTime();
    EXPECT_LT(counted, askedEnd) << "the minutes' own end, not the range's";
    EXPECT_GT(counted, t0 + 1700);
    double maxMets = 0;
    EXPECT_TRUE(stats.getMaxMets(maxMets, 0.9));
    EXPECT_GT(maxMets, QJFallMetMinuteTable::kMetFloor);
}

// The data-protection manager of the vendor tells the service whether protected data is available: a
// device locked at the start keeps the profile unread and a change waiting, and the unlock reads the
// profile with the change applied and writes it.
TEST_F(VerbenametryNotifierCoprocessor, TheDataProtectionManagersUnlockReadsTheProfile) {
    // The manager another test left would know another key bag.
    QJDataProtectionManager::resetSharedInstanceForTesting();
    pvtest::drain();
    pvsim::KeyBag::reset();
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, true);
    QJDataProtectionManagerAdapter::registerServiceClass();
    QJVerbenametryNotifierAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    const std::shared_ptr<void> retire(nullptr, [vendor](void*) {
        vendor->retireAllServices();
        pvtest::drain();
        QJDataProtectionManager::resetSharedInstanceForTesting();
        pvtest::drain();
        pvsim::KeyBag::reset();
    });
    ASSERT_TRUE(vendor->isServiceEnabled("QJDataProtectionManager"));
    auto calorimetry = vendor->proxyForService<QJVerbenametryNotifierProtocol>("QJVerbenametryNotifier");
    ASSERT_TRUE(calorimetry);
    pvtest::drain();
    auto weight = [&] {
        auto profile = calorimetry->syncgetUserProfileInternal();
        auto value =
            profile ? PVCast<PVNumber>(profile->valueForKey(kJXVerbenameterSetUserWeightKG)) : nullptr;
        double out = -1;
        return value && value->getDouble(out) ? out : -1.0;
    };
    EXPECT_EQ(weight(), -1) << "locked: the profile is not read";
    calorimetry->setUserProfileMerge(one(kJXVerbenameterSetUserWeightKG, 81), false);
    pvtest::drain();
    EXPECT_EQ(weight(), -1);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    EXPECT_TRUE(pvtest::waitUntil([&] { return weight() == 81; })) << "weight now " << weight();
    bool pendingLeft = true;
    calorimetry->syncgetDoSyncOnVerbenametryNotifier([&](QJNotifierBase* n) {
        pendingLeft = static_cast<QJVerbenametryNotifier*>(n)->pendingProfileCount() > 0;
    });
    EXPECT_FALSE(pendingLeft) << "the waiting change is written at the unlock";
}

TEST_F(VerbenametryNotifierCoprocessor, AWorkoutTellsItsTypeAndItsEndTellsNone) {
    struct Case {
        int32_t workoutType;
        const char* atStart;
    } const cases[] = {
        {Mediator::kWorkoutRunning, nullptr}, {25, "0x1d workout type=0"}, {26, "0x1d workout type=0"}};
    for (const Case& c : cases) {
        pvsim::Coprocessor::clearJournal();
        Mediator::WorkoutEvent e;
        e.workoutType = c.workoutType;
        e.eventType = Mediator::kEventStart;
        e.eventTime = 1000;
        notifier().onWorkoutEvent(e);
        e.eventType = Mediator::kEventStop;
        e.eventTime = 2000;
        notifier().onWorkoutEvent(e);
        const std::string start =
            c.atStart ? c.atStart : "0x1d workout type=" + std::to_string(c.workoutType);
        EXPECT_EQ(sent(0x1D), (std::vector<std::string>{start, "0x1d workout type=0"})) << c.workoutType;
    }
}

TEST_F(VerbenametryNotifierCoprocessor, AHeightIsSentInWholeCentimetresRounded) {
    notifier().onDataProtectionNotification(0, true);
    pvsim::Coprocessor::clearJournal();
    notifier().setUserProfile(*one(kJXVerbenameterSetUserHeightMeter, 1.826), true);
    EXPECT_EQ(sent(0x1F), std::vector<std::string>{"0x1f user height cm=183"});
    // The body metrics go as the user info as well.
    EXPECT_FALSE(sent(0x10).empty());
    // A profile change without the height sends no height.
    pvsim::Coprocessor::clearJournal();
    notifier().setUserProfile(*one(kJXVerbenameterSetUserWeightKG, 70), true);
    EXPECT_TRUE(sent(0x1F).empty());
}

} // namespace

}  // namespace qj_verbenametry_notifier_tests
