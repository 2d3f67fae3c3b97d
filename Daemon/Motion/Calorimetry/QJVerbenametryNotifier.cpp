/*
 * Turns mediated activities into calorie records and keeps the body metrics they are computed
 * from. An activity passes through the controller into the calorie aggregator, and the history's
 * insert handler then publishes the stored record. Profile values from clients, heart-rate
 * notifications and estimators are sanitized, gathered in a pending dictionary, converted to body
 * metrics, handed to the consumers and written to disk once protected data is available. Handlers
 * call each other while holding the notifier's mutex, so it has to be recursive. Callbacks queued
 * on the silo check a weak token that shutdown resets.
 */
#include "Daemon/Motion/Calorimetry/QJVerbenametryNotifier.h"

#include "Daemon/Core/DataProtection/QJDataProtectionManagerProtocol.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Sqlite/QJActivityAggregator.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Motion/Activity/QJMotionStateUtils.h"
#include "Daemon/Motion/Calorimetry/QJCalorieController.h"
#include "Daemon/Motion/Calorimetry/QJMarigoldNotifier_Type.h"
#include "Daemon/Motion/Calorimetry/QJMetMinuteEstimator.h"
#include "Daemon/Motion/Calorimetry/QJVO2MaxHistory.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModelInput.h"
#include "Daemon/Motion/Calorimetry/QJVerbenametryInputs.h"
#include "Daemon/Motion/Calorimetry/QJVerbenametryRecorderDb.h"
#include "Daemon/Motion/Calorimetry/QJVerbenametryUserProfile.h"
#include "Daemon/Motion/ExerciseMinute/QJExerciseMinuteEstimator.h"
#include "Daemon/Motion/ExerciseMinute/QJExerciseMinuteRecorderDb.h"
#include "Daemon/Motion/Utilities/QJActivityDbExportAdapter.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Daemon/Motion/Workout/QJExerciseMinuteData.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Daemon/Shared/StepCount/QJVerbenaInput.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALCalorimetry.h"
#include "External/ActivityLogger/QJActivityLoggerClient.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Env/PVContextStore.h"
#include "Platform/Health/PVHealthStore.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/JXMotionKeys.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslCalorimetryWorkout.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <utility>

namespace {
using Type = QJVerbenametryNotifier_Type;
using DataProtection = QJDataProtectionManager_Type;
namespace Profile = QJVerbenametryProfile;

constexpr const char* kForegroundNotification = "DovetideSessionTrackerAppForegroundedNotification";
constexpr const char* kMachinePairingNotification =
    "DovetideSessionTrackerAppForegroundedForMachinePairingNotification";
constexpr const char* kMotionBundle = "com.veltrix.Kinetra";
// Keys in the daemon cache. The override flag is read back at construction, the count rises by one
// with each running calibration that is taken over, and setUserProfile writes the first-PAL time
// only while its key is absent.
constexpr const char* kOverrideKey = "ActiveThistleCalibration";
constexpr const char* kNumCalibrationsKey = "NumActiveCalibrations";
constexpr const char* kTimeFirstPalKey = "TimeFirstPAL";
// What a clear leaves the VO2max and the running VO2max at (METs).
constexpr float kClearedVo2max = 7;

double now() {
    return PVAbsoluteTimeGetCurrent();
}

// The result is kept as a raw pointer for the notifier's whole life, so settings passed in the
// options have to outlive it. It may be null, which is why later reads check it first.
const QJMotionSettings* motionSettings(const QJMotionSettings* given) {
    if (given)
        return given;
    return QJMotionCore::getSettings().get();
}

// The notifier's own silo, for the entry of a handler reached through a client's context.
const QJSilo& siloOf(void* context) {
    return *static_cast<QJVerbenametryNotifier*>(context)->universe()->silo();
}

// The coprocessor's stored user info: a record shorter than the body metrics is dropped.
class StoredUserInfoDispatcher final : public QJMotionNotifier::Dispatcher {
public:
    StoredUserInfoDispatcher(std::shared_ptr<QJSilo> silo, std::weak_ptr<int> alive,
                             QJVerbenametryNotifier* owner)
        : fSilo(std::move(silo)), fAlive(std::move(alive)), fOwner(owner) {}
    // The record is parsed before the hop to the silo, because the data pointer is only known to
    // be valid during this call. The block carries its own copy of the metrics and checks the
    // token when it runs, since a shutdown may have come in between.
    void dispatchData(int, const void* data, size_t size) override {
        QJBodyMetrics m;
        if (!QJVerbenametryNotifier::storedUserInfoFromRecord(data, size, m))
            return;
        fSilo->async([m, alive = fAlive, owner = fOwner] {
            if (!alive.lock())
                return;
            QJNotificationEntry entry("QJVerbenametryNotifier::onStoredUserInfo", siloOf(owner), owner);
            owner->onStoredUserInfo(m);
        });
    }

private:
    std::shared_ptr<QJSilo> fSilo;
    std::weak_ptr<int> fAlive;
    QJVerbenametryNotifier* fOwner;
};
} // namespace

// Groups what depends on the universe and the histories, so that it can be built in one step and
// freed after shutdown.
struct QJVerbenametryNotifier::Members {
    using CalorieAggregator = QJActivityAggregator<QJVerbenaData, QJActivityDB::ClassCDataProtectionPolicy>;
    using MinuteAggregator =
        QJActivityAggregator<QJExerciseMinuteData, QJActivityDB::ClassCDataProtectionPolicy>;
    // Without connected clients the inputs get a registrar that does nothing. An empty one would
    // not do, since that makes the sources register with the real notifier clients.
    Members(const std::shared_ptr<QJIntersiloUniverse>& universe, QJVerbenametryInputs::Windows windows,
            std::shared_ptr<QJVerbenametryRecorderDb> history,
            std::shared_ptr<QJExerciseMinuteRecorderDb> minutes, const QJMotionSettings* settings,
            bool connect)
        : calories(std::move(history)), minuteAggregator(std::move(minutes)),
          inputs(universe, windows,
                 connect ? QJVerbenametryInputs::Registrar{}
                         : QJVerbenametryInputs::Registrar{[](const char*, int32_t, bool) {}}),
          modelInput(std::make_shared<QJVerbenaModelInput>(inputs, settings)),
          controller(modelInput, settings, QJExerciseMinuteEstimator::serviceSink(universe)) {}

    CalorieAggregator calories;
    MinuteAggregator minuteAggregator;
    // The declaration order is also the construction order: the model input is built over the
    // inputs and the controller over the model input, so these three must stay in this sequence.
    QJVerbenametryInputs inputs;
    std::shared_ptr<QJVerbenaModelInput> modelInput;
    QJCalorieController controller;
    std::unique_ptr<Mediator::Client> mediator;
    std::unique_ptr<QJMarigoldNotifier_Type::Client> marigold;
    std::unique_ptr<DataProtection::Client> dataProtection;
    std::unique_ptr<StoredUserInfoDispatcher> storedUserInfo;
    // Not owned, and null where there is no coprocessor; each use checks it.
    QJMotionCoprocessorInterface* coprocessor = nullptr;
    // Carries no data. Callbacks hold it weakly, and its reset in shutdown is what tells them that
    // the notifier is no longer to be touched.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
};

// The histories, the members over them, the input cache and the estimators are built before any
// client connects, because the handlers use them without a check. The final steps hand out the
// initial metrics and then read the profile if protected data is available.
QJVerbenametryNotifier::QJVerbenametryNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                               Options options)
    : Type::Notifier(Type::kServiceName, universe) {
    const QJMotionSettings* settings = fSettings = motionSettings(options.settings);
    fHistory = std::make_shared<QJVerbenametryRecorderDb>(options.inMemoryHistories);
    fExerciseMinutes = std::make_shared<QJExerciseMinuteRecorderDb>(options.inMemoryHistories);
    fLogBinaryOutputs = QJMotionDefaultsWrite<bool>(settings, "LogBinaryVerbenametryOutputs", false).value;
    fSimulateVo2Max = QJMotionDefaultsWrite<bool>(settings, "SimulateVo2MaxEstimates", false).value;
    // Stands for no record until the insert handler stores the first one.
    fLastRecord.startTime = -1.0;

    // The input windows: longer while motion logging or a workout recorder wants the time after a workout.
    QJVerbenametryInputs::Windows windows{30, 180, 180};
    if (QJPlatformInfo::isInternalBuild()) {
        // An interval set explicitly wins: 60 gives windows of 60, 60 and 60. Failing that, an
        // enabled export or a running workout recorder gives 180 for all three, and otherwise all
        // are 30. Builds that are not internal keep 30, 180 and 180 and leave post-workout logging
        // as it was.
        auto interval = QJMotionDefaultsWrite<double>(settings, "MotionLoggerPostWorkoutLoggingInterval", 30);
        if (interval.set) {
            fPostWorkoutLogging = true;
            windows = {interval.value, interval.value, interval.value};
        } else if ((settings && QJActivityDbExportAdapter::checkExportEnabled(*settings)) ||
                   (universe->vendor() && universe->vendor()->isServiceRunning("QJWorkoutRecorder"))) {
            fPostWorkoutLogging = true;
            windows = {180, 180, 180};
        } else {
            windows = {30, 30, 30};
        }
    }
    fMembers = std::make_unique<Members>(universe, windows, fHistory, fExerciseMinutes, settings,
                                         options.connectClients);
    // Until the first start event arrives, the onset delay is measured from construction.
    fWorkoutStartTime = now();
    fInputCache = std::make_shared<QJVO2MaxInputCache>(options.inMemoryHistories);
    // Estimators given in the options take the place of the daemon's own. The daemon's share the
    // input cache with this notifier, which is how queryVO2MaxInputs can answer from it.
    fEstimators = options.estimators
                      ? std::move(options.estimators)
                      : QJVerbenametryEstimators::create(
                            universe, fInputCache,
                            QJMotionDefaultsWrite<bool>(settings, "FallStatsEnabled", false).value);
    if (!fEstimators)
        fEstimators = std::make_unique<QJVerbenametryEstimators>();

    std::weak_ptr<int> alive = fMembers->alive;
    // Without clients the coprocessor comes from the options; with clients it is the shared
    // instance fetched further down.
    if (!options.connectClients)
        fMembers->coprocessor = options.coprocessor;
    if (options.connectClients) {
        fMembers->mediator = Mediator::Client::create(
            [](int, const Mediator::Notification& n, const Mediator::NotificationData& d, void* self) {
                QJNotificationEntry entry("QJVerbenametryNotifier::onMotionStateMediatorNotification",
                                          siloOf(self), self);
                auto* me = static_cast<QJVerbenametryNotifier*>(self);
                if (n == Mediator::kNotificationMediatedActivity)
                    me->onMediatedActivity(d.mediatedActivity);
                else if (n == Mediator::kNotificationWorkoutEvent)
                    me->onWorkoutEvent(d.workoutEvent);
            },
            this, universe);
        fMembers->mediator->registerForNotification(Mediator::kNotificationMediatedActivity);
        fMembers->mediator->registerForNotification(Mediator::kNotificationWorkoutEvent);
        fMembers->marigold = QJMarigoldNotifier_Type::Client::create(
            [](int, const QJMarigoldNotifier_Type::Notification& n,
               const QJMarigoldNotifier_Type::NotificationData& d, void* self) {
                QJNotificationEntry entry("QJVerbenametryNotifier::onMarigoldNotification", siloOf(self),
                                          self);
                static_cast<QJVerbenametryNotifier*>(self)->onMarigoldNotification(n, d.marigold);
            },
            this, universe);
        for (auto n :
             {QJMarigoldNotifier_Type::kNotificationOnset, QJMarigoldNotifier_Type::kNotificationMinimum,
              QJMarigoldNotifier_Type::kNotificationMarigold, QJMarigoldNotifier_Type::kNotificationRaw})
            fMembers->marigold->registerForNotification(n);
        // The manager keeps its last data: a new client learns the current state at once.
        fMembers->dataProtection = DataProtection::Client::create(
            [](int, const DataProtection::Notification& n, const DataProtection::NotificationData& d,
               void* self) {
                QJNotificationEntry entry("QJVerbenametryNotifier::onDataProtectionNotification",
                                          siloOf(self), self);
                auto* me = static_cast<QJVerbenametryNotifier*>(self);
                // Two different payloads are reduced to one bool here: for the availability
                // notification only the available state counts as true, so any other state is
                // treated as unavailable; for the other one it is the unlocked-since-boot flag.
                // The handler tells them apart by the notification number.
                me->onDataProtectionNotification(
                    n, n == DataProtection::kNotificationEncryptedDataAvailability
                           ? d.availability == DataProtection::kDataAvailabilityAvailable
                           : d.deviceUnlockedSinceBoot);
            },
            this, universe);
        fMembers->dataProtection->registerForNotification(
            DataProtection::kNotificationEncryptedDataAvailability);
        fMembers->dataProtection->registerForNotification(
            DataProtection::kNotificationDeviceUnlockedSinceFirstBoot);
        // Asked at once as well: the manager's notification may come behind the kept data of the other
        // notifiers (the mediator's last activity), which must not be computed before the profile is read.
        auto vendor = universe->vendor();
        if (vendor && vendor->isServiceEnabled("QJDataProtectionManager"))
            if (auto manager =
                    vendor->proxyForService<QJDataProtectionManagerProtocol>("QJDataProtectionManager")) {
                // If the service is disabled or gives no proxy, both flags keep their initial
                // values until a notification changes them.
                fDataUnavailable =
                    manager->syncgetDataAvailability() != DataProtection::kDataAvailabilityAvailable;
                fUnlockedSinceFirstBoot = manager->syncgetDeviceUnlockedSinceFirstBoot();
            }
        if ((fMembers->coprocessor = QJMotionCoprocessorInterface::instance())) {
            fMembers->storedUserInfo =
                std::make_unique<StoredUserInfoDispatcher>(universe->silo(), alive, this);
            fMembers->coprocessor->addDispatcher(QJMotionCoprocessorInterface::kStoredUserInfo,
                                                 fMembers->storedUserInfo.get(), PVTimeInterval(-1.0));
        }
        // The observer runs on a global queue, so it only passes the name on to the silo, where
        // the token is checked and the inputs may be touched. The last argument ties the observer
        // to this object, and cancelAll in shutdown removes it by that same pointer.
        for (const char* name : {kForegroundNotification, kMachinePairingNotification})
            PVNotify::observe(
                name, PVDispatchQueue::global(),
                [this, alive, silo = universe->silo(), n = std::string(name)](PVNotifyToken) {
                    silo->async([this, alive, n] {
                        if (!alive.lock())
                            return;
                        QJNotificationEntry entry(
                            "QJVerbenametryNotifier::onSessionTrackerAppLaunchNotification",
                            *this->universe()->silo(), this);
                        onSessionTrackerAppLaunch(n);
                    });
                },
                this);
    }

    // The flag outlives the daemon's process: a calibration taken over in an earlier run keeps
    // overriding. If the key is absent, the flag stays at its default.
    if (QJDaemonCache::instance()->get(kOverrideKey, fActiveVo2maxOverride))
        PVLOG_DEFAULT(QJVerbena::log(), "Found vo2max calibration override flag,%d ",
                      int(fActiveVo2maxOverride));
    createAggregationTimer();
    setUpdateFinishedHandlers();
    MutexLock lock(mutex());
    // Every consumer gets the model input's initial metrics first, so they have something to work
    // with even if the profile cannot be read yet. A successful read then replaces them, and only
    // after that does the PAL estimator learn that data is available.
    applyBodyMetrics(fMembers->modelInput->bodyMetrics);
    if (!fDataUnavailable)
        readUserProfile();
    fEstimators->setDataAvailable(!fDataUnavailable);
}

// Shutdown detaches all callbacks while the members still exist; freeing the members first would
// leave clients and observers pointing at them.
QJVerbenametryNotifier::~QJVerbenametryNotifier() {
    shutdown();
    fMembers.reset();
}

// The detaching runs once, guarded by the flag, while the base class's shutdown runs on each call.
// The members themselves stay until the destructor, so methods called after a shutdown still find
// them.
void QJVerbenametryNotifier::shutdown() {
    MutexLock lock(mutex());
    if (!fShutDown) {
        fShutDown = true;
        if (fAggregationTimer)
            fAggregationTimer->invalidate();
        fAggregationTimer.reset();
        if (fMembers) {
            // The token goes first, so that blocks already queued on the silo return without
            // acting once the clients are being torn down.
            fMembers->alive.reset();
            fMembers->mediator.reset();
            fMembers->marigold.reset();
            fMembers->dataProtection.reset();
            // The coprocessor holds the dispatcher by raw pointer, so it has to let go of it
            // before the dispatcher is freed below.
            if (fMembers->coprocessor && fMembers->storedUserInfo)
                fMembers->coprocessor->removeDispatcher(QJMotionCoprocessorInterface::kStoredUserInfo,
                                                        fMembers->storedUserInfo.get());
            fMembers->storedUserInfo.reset();
        }
        PVNotify::cancelAll(this);
        // The histories are shared with the aggregators and may live on after this object, so
        // handlers that capture it must not stay in them.
        fHistory->setFinishedInsertHandler(nullptr, nullptr);
        fExerciseMinutes->setFinishedInsertHandler(nullptr, nullptr);
    }
    Type::Notifier::shutdown();
}

// Takes a record at least as long as the body metrics and reads only that many bytes, so a longer
// record passes and its tail is ignored. On failure the output is untouched. Copying the bytes
// avoids any demand on the alignment of the data, but it ties the record's layout to that of
// QJBodyMetrics.
bool QJVerbenametryNotifier::storedUserInfoFromRecord(const void* data, size_t size, QJBodyMetrics& out) {
    if (!data || size < sizeof(QJBodyMetrics)) {
        PVLOG_ERROR(QJVerbena::log(), "UserProfile, stored user info too short, %zu", size);
        return false;
    }
    std::memcpy(static_cast<void*>(&out), data, sizeof out);
    return true;
}

QJVerbenametryInputs& QJVerbenametryNotifier::inputs() {
    return fMembers->inputs;
}

// Empty until readFromDisk has opened the store for the first time.
std::string QJVerbenametryNotifier::profileStorePath() const {
    return fProfileStore ? fProfileStore->getFilePath() : std::string();
}

bool QJVerbenametryNotifier::registerForNotificationInternal(int32_t) {
    // The base hands the kept last data (the last calorie record, once there is one) to each new client.
    return true;
}

void QJVerbenametryNotifier::publish(int32_t notification, const Type::NotificationData& data) {
    MutexLock lock(mutex());
    notifyClientsWithData(notification, data, true);
}

void QJVerbenametryNotifier::setUpdateFinishedHandlers() {
    std::weak_ptr<int> alive = fMembers->alive;
    // Clients hear of a record from here and not from onMediatedActivity, so what they get has
    // already been inserted and carries its record number.
    fHistory->setFinishedInsertHandler(universe()->silo(), [this, alive](const QJVerbenaData& r) {
        if (!alive.lock())
            return;
        MutexLock lock(mutex());
        PVLOG_DEFAULT(QJVerbena::log(),
                      "CalorieHistory,recordId,%d,startTime,%.3f,activityType,%d,userMets,%lf,calories,%lld,"
                      "basalCalories,%lld",
                      r.recordId, r.startTime, r.activityType, r.mets, (long long)r.verbenas,
                      (long long)r.basalVerbenas);
        Type::NotificationData d;
        d.verbena = r;
        publish(Type::kNotificationVerbenaData, d);
        fLastRecord = r;
    });
    fExerciseMinutes->setFinishedInsertHandler(universe()->silo(), [this, alive](QJExerciseMinuteData m) {
        if (!alive.lock())
            return;
        MutexLock lock(mutex());
        PVLOG_DEFAULT(QJVerbena::log(), "ExerciseMinuteHistory,recordId,%d,startTime,%.3f", m.recordId,
                      m.startTime);
        Type::NotificationData d;
        // The third field tells whether the minute has an identifier, so a client need not test
        // the string.
        d.exerciseMinute = {m.recordId, m.startTime, !m.identifier.empty(), m.identifier};
        publish(Type::kNotificationExerciseMinute, d);
    });
}

// ---- aggregation ----

void QJVerbenametryNotifier::createAggregationTimer() {
    fMembers->calories.setExpirationRule(kExpiration);
    fMembers->minuteAggregator.setExpirationRule(kExpiration);
    int64_t interval = 0;
    const QJMotionSettings* settings = fSettings;
    double every = kAggregationInterval;
    // Only a positive setting replaces the default interval. Zero or a negative number is ignored,
    // as the timer needs a real period.
    if (settings && settings->getInteger("CalorieAggregationTimeInterval", interval) && interval > 0)
        every = double(interval);
    fAggregationTimer = universe()->silo()->newTimer();
    std::weak_ptr<int> alive = fMembers->alive;
    fAggregationTimer->setHandler([this, alive] {
        if (alive.lock())
            onAggregationTimer();
    });
    // First at once (on the silo, after the construction), then at the interval.
    fAggregationTimer->setNextFireAfterDelay(every, every);
    universe()->silo()->async([this, alive] {
        if (alive.lock())
            onAggregationTimer();
    });
}

// With no timer, as after a shutdown, the next time is the largest double, which reads as never.
double QJVerbenametryNotifier::nextAggregationTime() const {
    return fAggregationTimer ? fAggregationTimer->nextFireTime() : DBL_MAX;
}

void QJVerbenametryNotifier::onAggregationTimer() {
    fMembers->calories.aggregateRecords();
    fMembers->minuteAggregator.aggregateRecords();
    fEstimators->aggregate();
}

// ---- handlers ----

void QJVerbenametryNotifier::onMediatedActivity(const Mediator::MediatedMotionActivity& activity) {
    MutexLock lock(mutex());
    PVLOG_DEBUG(QJVerbena::log(), "MediatedActivity,startTime,%.3f,type,%d,overridden,%d", activity.startTime,
                int(activity.activity.type), int(activity.isOverridden));
    // Each activity during a workout renews the active heart-rate stream when the time after the
    // workout is to be logged as well.
    if (fWorkoutActive && fPostWorkoutLogging)
        fMembers->inputs.marigold.refreshActive();
    // One activity may give several records or none. Each is handed to the aggregator before the
    // estimator sees it, and only those with an override set go to the binary log.
    for (const QJVerbenaData& record : fMembers->controller.feedActivity(activity)) {
        fMembers->calories.addRecord(record);
        if (fLogBinaryOutputs && record.overrideSet)
            logBinaryRecord(record);
        fEstimators->feedRecord(record);
    }
    // Timed by the activity's arrival: an epoch handed over late still counts as 90 s into the workout.
    if (fOnsetPending && now() - fWorkoutStartTime > kOnsetDelay) {
        // There is one attempt for each onset: the flag is cleared below even if the result is not
        // positive, and then the profile stays as it was. With a workout started at 1000 and the
        // 90 s delay, the attempt falls on the first activity that arrives after 1090.
        const float onset = fMembers->modelInput->computeOnsetVo2max(fOnsetHeartRate);
        if (onset > 0) {
            auto profile = PVMutableDictionary::create();
            profile->setValue(kJXVerbenameterSetUserOnsetVo2max, PVNumber::createDouble(onset));
            setUserProfile(*profile, true);
        }
        fOnsetPending = false;
    }
    if (activity.isOld && QJMotionActivity::isTypeCycling(activity.activity.type))
        checkAndNotifyGpsAvailability();
}

// Writes the same record to two logs. Neither is read back here, so this has no influence on the
// calories.
void QJVerbenametryNotifier::logBinaryRecord(const QJVerbenaData& r) {
    QJBinaryLogTypes::VerbenaData record;
    record.Time = now();
    record.startTime = r.startTime;
    record.activityType = uint32_t(r.activityType);
    record.isStanding = r.isStanding;
    record.fractionalGrade = r.fractionalGrade;
    // The record holds a single grade type, which fills both the plain and the raw field.
    record.gradeType = record.rawGradeType = uint32_t(r.gradeType);
    record.metSource = uint32_t(r.metSource);
    record.hrmin = r.hrmin, record.mets = r.mets, record.duration = r.duration;
    record.fGpsAvailability = r.fGpsAvailability;
    QJBinaryLog::instance().write(record);
    // The lambda refers to the record by reference, so it relies on being run before this call
    // returns.
    JXMsl::Logger::logNewItem(now(), [&r](JXMsl::Item& item) {
        JXMsl::VerbenaData* m = item.mutableVerbenaData();
        // Each value is paired with its presence bit; a field added here needs both, since the bit
        // is what marks the value as set.
        m->startTime = r.startTime, m->has.startTime = 1;
        m->activityType = uint32_t(r.activityType), m->has.activityType = 1;
        m->isStanding = r.isStanding, m->has.isStanding = 1;
        m->fractionalGrade = r.fractionalGrade, m->has.fractionalGrade = 1;
        m->gradeType = uint32_t(r.gradeType), m->has.gradeType = 1;
        m->metSource = uint32_t(r.metSource), m->has.metSource = 1;
        m->hrmin = r.hrmin, m->has.hrmin = 1;
        m->mets = r.mets, m->has.mets = 1;
        m->duration = r.duration, m->has.duration = 1;
        m->fGpsAvailability = r.fGpsAvailability, m->has.fGpsAvailability = 1;
    });
}

void QJVerbenametryNotifier::logBinaryOnset(const QJMarigoldData& d) {
    QJBinaryLogTypes::OnsetHeartRateData record;
    record.Time = now();
    record.dataSource = uint32_t(d.dataSource), record.interpolation = uint32_t(d.interpolation);
    record.HeartRate = d.heartRate, record.confidence = d.confidence, record.error = d.error;
    // The sample's staleness is what both logs call the time since the last good reading.
    record.timestamp = d.timestamp, record.startTime = d.startTime, record.sinceLastGood = d.staleness;
    record.mode = uint32_t(d.mode);
    QJBinaryLog::instance().write(record);
    JXMsl::Logger::logNewItem(now(), [&d](JXMsl::Item& item) {
        JXMsl::OnsetHeartRateData* m = item.mutableOnsetHeartRateData();
        m->dataSource = uint32_t(d.dataSource), m->has.dataSource = 1;
        m->interpolation = uint32_t(d.interpolation), m->has.interpolation = 1;
        m->heartRate = d.heartRate, m->has.heartRate = 1;
        m->confidence = d.confidence, m->has.confidence = 1;
        m->error = d.error, m->has.error = 1;
        m->timestamp = d.timestamp, m->has.timestamp = 1;
        m->startTime = d.startTime, m->has.startTime = 1;
        m->sinceLastGood = d.staleness, m->has.sinceLastGood = 1;
        m->mode = uint32_t(d.mode), m->has.mode = 1;
        // The onset record carries no context: it is the onset heart rate, not a streamed sample.
    });
}

// State is updated before the estimators see the event, and they get every event, including those
// that are neither a start nor a stop. What they return is handled last: a running calibration
// goes into the profile, an estimate goes to the health store.
void QJVerbenametryNotifier::onWorkoutEvent(const Mediator::WorkoutEvent& event) {
    MutexLock lock(mutex());
    if (event.eventType == Mediator::kEventStart) {
        if (PVContextStore::hasUserContext()) {
            PVContextStore::addForegroundService(kMotionBundle);
            PVLOG_DEFAULT(QJVerbena::log(), "Added %{public}s to the services shown in the foreground",
                          kMotionBundle);
        }
        fWorkoutActive = true;
        setCoprocessorWorkoutType(QJMotionActivityCollapseType(event.workoutType));
        // An onset still waiting from before this workout must not be computed against the new
        // start time, so it is discarded.
        fOnsetPending = false;
        fWorkoutStartTime = event.eventTime;
        QJFitnessTrackingMTX::instance().setPALStatus(fPalDelta != 0 ? 1 : 2);
        // From here on the coarse elevation waits only 2 s instead of up to 200, so records of a
        // running workout are not delayed by late all-day data.
        fMembers->inputs.coarseElevation.setWorkoutActive(true);
    } else if (event.eventType == Mediator::kEventStop) {
        // The call reports whether the service was listed, so a stop without a matching start logs
        // nothing.
        if (PVContextStore::removeForegroundService(kMotionBundle))
            PVLOG_DEFAULT(QJVerbena::log(), "Removed %{public}s from the services shown in the foreground",
                          kMotionBundle);
        fWorkoutActive = false;
        setCoprocessorWorkoutType(0);
        fOnsetPending = false;
        // On internal builds with the simulation switched on, each stop saves a fixed 18
        // ml/(kg*min), independently of what the estimators return below.
        if (fSimulateVo2Max && QJPlatformInfo::isInternalBuild())
            storeVO2maxToVitara(event.eventTime, 18.0);
        fMembers->inputs.coarseElevation.setWorkoutActive(false);
    }
    const QJVerbenametryEstimators::WorkoutResult result = fEstimators->feedWorkoutEvent(event);
    // A calibration is taken over only at level 2; at other levels the result is ignored.
    if (result.runningCalibration > 0 && fCalibrationLevel == 2) {
        int32_t count = 0;
        QJDaemonCache* cache = QJDaemonCache::instance();
        // A missing key leaves the count at zero, so the first calibration stores 1.
        cache->get(kNumCalibrationsKey, count);
        cache->set(kNumCalibrationsKey, count + 1);
        int64_t level = fCalibrationLevel;
        // The setting is read again after a calibration, so a changed level takes effect from the
        // next event on. If it is not set, the level stays as it is.
        if (const QJMotionSettings* s = fSettings; s && s->getInteger("Vo2MaxCalLevel", level))
            fCalibrationLevel = int32_t(level);
        // This has to precede setUserProfile, whose conversion passes the flag on to the VO2max
        // calculation.
        fActiveVo2maxOverride = true;
        auto profile = PVMutableDictionary::create();
        // The estimator answers in ml/(kg*min) and the profile holds METs, at 3.5 ml/(kg*min)
        // each: a calibration of 35 becomes 10.
        profile->setValue(kJXVerbenameterSetUserRunVo2max,
                          PVNumber::createDouble(result.runningCalibration / 3.5));
        setUserProfile(*profile, true);
    }
    if (result.estimatedVo2max > 0)
        storeVO2maxToVitara(event.eventTime, result.estimatedVo2max);
}

// Raw samples go straight to the estimators and leave the profile alone. A new minimum or onset
// heart rate goes into the profile without a merge.
void QJVerbenametryNotifier::onMarigoldNotification(int32_t notification, const QJMarigoldData& data) {
    MutexLock lock(mutex());
    if (notification == QJMarigoldNotifier_Type::kNotificationRaw) {
        fEstimators->feedMarigold(data);
    } else if (notification == QJMarigoldNotifier_Type::kNotificationMinimum) {
        PVLOG_DEFAULT(QJVerbena::log(), "Updating min. HR, %f", data.heartRate);
        auto profile = PVMutableDictionary::create();
        profile->setValue(kJXVerbenameterSetUserHrmin, PVNumber::createDouble(data.heartRate));
        setUserProfile(*profile, false);
    } else if (notification == QJMarigoldNotifier_Type::kNotificationOnset) {
        PVLOG_DEFAULT(QJVerbena::log(), "Received Onset notification from MarigoldNotifier (%f bpm)!",
                      data.heartRate);
        auto profile = PVMutableDictionary::create();
        profile->setValue(kJXVerbenameterSetUserHronset, PVNumber::createDouble(data.heartRate));
        setUserProfile(*profile, false);
        // Only an onset from one of these two sources arms the onset estimate, which
        // onMediatedActivity computes later; one from another source still updates the profile
        // above.
        if (data.dataSource == 3 || data.dataSource == 4) {
            fOnsetHeartRate = data.heartRate;
            fOnsetPending = true;
        }
        if (fLogBinaryOutputs)
            logBinaryOnset(data);
    }
}

void QJVerbenametryNotifier::onDataProtectionNotification(int32_t notification, bool value) {
    MutexLock lock(mutex());
    if (notification == DataProtection::kNotificationDeviceUnlockedSinceFirstBoot) {
        fUnlockedSinceFirstBoot = value;
        return;
    }
    if (notification != DataProtection::kNotificationEncryptedDataAvailability)
        return;
    const bool was = fDataUnavailable;
    // The flag has to change before the read below, because readFromDisk refuses to work while it
    // says unavailable.
    fDataUnavailable = !value;
    PVLOG_DEFAULT(QJVerbena::log(),
                  "UserProfile, Encrypted data availability, was, %d, now, %d, availability, %d", int(was),
                  int(fDataUnavailable), int(value));
    // Reading comes before saving for two reasons: the read opens the store that the save needs,
    // and a save of metrics that had not yet taken in the disk values would overwrite them.
    // Pending values are dropped only after a successful write, so a failed one is tried again at
    // a later chance.
    if (value) {
        if (!fProfileRead)
            readUserProfile();
        if (pendingProfileCount() > 0 && persistCachedValues())
            fPendingProfile = PVMutableDictionary::create();
    }
    // Comes last, so that the PAL estimator is switched on only after the stored profile has been
    // taken in.
    fEstimators->setDataAvailable(value);
}

void QJVerbenametryNotifier::onSessionTrackerAppLaunch(const std::string& name) {
    MutexLock lock(mutex());
    fMembers->inputs.marigold.refreshActive();
    // Opening the app starts both heart rate and GPS ahead of a workout, while the machine-pairing
    // launch needs only the heart rate.
    if (name == kForegroundNotification) {
        fMembers->inputs.gps.refreshActive();
        PVLOG_DEFAULT(QJVerbena::log(), "Proactively running HR and Odometer");
    } else {
        PVLOG_DEFAULT(QJVerbena::log(), "Proactively running HR");
    }
}

void QJVerbenametryNotifier::checkAndNotifyGpsAvailability() {
    MutexLock lock(mutex());
    const auto& entries = fMembers->inputs.gps.entries();
    const double t = now();
    Type::NotificationData d;
    // The absolute difference lets an entry stamped slightly ahead of the clock count as fresh
    // too. The notification goes out in both cases, so clients also learn that GPS is missing.
    if (!entries.empty() && std::fabs(entries.back().startTime - t) < kGpsFreshness) {
        PVLOG_DEFAULT(QJVerbena::log(),
                      "GPS availability at time %lf, companion time, %lf, GPS timestamp, %lf, %d", t,
                      entries.back().startTime, entries.back().timestampGps, 1);
        d.gpsAvailable = true;
    } else {
        PVLOG_DEFAULT(QJVerbena::log(), "GPS not available at time %lf", t);
    }
    publish(Type::kNotificationGpsAvailability, d);
}

// Start and end are the same moment, so the sample stands for a point in time. The quantity has to
// be in ml/(kg*min), not in the METs of the body metrics.
void QJVerbenametryNotifier::storeVO2maxToVitara(double date, double quantity) {
    PVHealthStore::QuantitySample sample;
    sample.type = PVHealthStore::kTypeVO2Max;
    sample.start = sample.end = date;
    sample.value = quantity;
    sample.unit = "ml/(kg*min)";
    sample.metadata = PVDictionary::create({{"VO2MaxTestType", PVNumber::createSInt32(2)}});
    // The outcome is only logged. Date and quantity are captured by value because the completion
    // may run after this method has returned.
    PVHealthStore::saveSample(sample, [date, quantity](bool saved, long error) {
        if (saved)
            PVLOG_DEFAULT(QJVerbena::log(), "Saved VO2max %f at %f", quantity, date);
        else
            PVLOG_ERROR(QJVerbena::log(), "Failed to save VO2max %f at %f, error %ld", quantity, date, error);
    });
}

// ---- histories ----

void QJVerbenametryNotifier::recordExerciseMinute(const QJExerciseMinuteData& minute) {
    MutexLock lock(mutex());
    // The minute is published only once its insertion finishes, by the handler set in
    // setUpdateFinishedHandlers.
    fMembers->minuteAggregator.addRecord(minute);
}

Type::QueryAnswer QJVerbenametryNotifier::queryVerbenaDataSince(const QJVerbenaData& record) {
    MutexLock lock(mutex());
    Type::QueryAnswer answer;
    answer.code = fHistory->queryVerbenaDataSince(record, answer.records);
    return answer;
}

int32_t QJVerbenametryNotifier::queryExerciseMinuteDataSince(QJExerciseMinuteData& record,
                                                             std::vector<QJExerciseMinuteData>& out) {
    MutexLock lock(mutex());
    return fExerciseMinutes->queryExerciseMinuteDataSince(record, out);
}

// The mutex covers only the query; the estimate then works on the local records, so a long range
// does not hold up the handlers. An empty or reversed range skips the query and counts as done
// with no records. When the query fails, the output stays empty and the code says why.
int32_t QJVerbenametryNotifier::estimateMetMinutes(double start, double end, std::vector<QJMetMinute>& out) {
    out.clear();
    std::vector<QJVerbenaData> records;
    int32_t code = QJVerbenametryRecorderDb::kResultDone;
    {
        MutexLock lock(mutex());
        if (start < end)
            code = fHistory->queryVerbenaData(start, end, records);
    }
    if (code == QJVerbenametryRecorderDb::kResultDone)
        QJMetMinuteEstimator::estimateMetMinutes(start, records, out);
    return code;
}

int32_t QJVerbenametryNotifier::queryVO2MaxInputs(int64_t fromId, std::vector<VO2MaxInput>& out) {
    MutexLock lock(mutex());
    // The query takes an input as its starting point, and here only the id of that input is filled
    // in.
    VO2MaxInput from;
    from.id = fromId;
    return fInputCache->queryVO2MaxInputSince(from, out);
}

void QJVerbenametryNotifier::pause() {
    MutexLock lock(mutex());
    fMembers->controller.pause();
}

void QJVerbenametryNotifier::resume() {
    MutexLock lock(mutex());
    fMembers->controller.resume();
}

// ---- user profile ----

QJBodyMetrics QJVerbenametryNotifier::bodyMetrics() const {
    // The model input's copy is the current state: conversions start from it and applyBodyMetrics
    // replaces it.
    return fMembers->modelInput->bodyMetrics;
}

size_t QJVerbenametryNotifier::pendingProfileCount() const {
    return fPendingProfile ? fPendingProfile->count() : 0;
}

// Works out new metrics from a profile laid over the previous ones, without applying them; the
// caller decides what happens to the result. It does have one side effect, on the PAL change kept
// in fPalDelta, so a caller that must not disturb that has to save and restore it.
QJBodyMetrics QJVerbenametryNotifier::conversion(const PVDictionary& profile, const QJBodyMetrics& previous,
                                                 bool merge) {
    const Profile::Models models{&QJVerbenaModelInput::estimateHRmin,
                                 &QJVerbenaModelInput::computeDerivedVo2max};
    const Profile::Conversion c =
        Profile::toBodyMetrics(profile, previous, merge, fActiveVo2maxOverride, models);
    // Set only when the conversion yields a PAL change, so a profile without one keeps the earlier
    // change for the next workout's start.
    if (c.palDelta)
        fPalDelta = *c.palDelta;
    if (merge) {
        // Read for this line only.
        int32_t calibrations = 0;
        double firstPal = 0;
        QJDaemonCache::instance()->get(kNumCalibrationsKey, calibrations);
        QJDaemonCache::instance()->get(kTimeFirstPalKey, firstPal);
        PVLOG_DEFAULT(QJVerbena::log(),
                      "UserProfile, Number of active vo2max calibrations, %d, first PAL estimate at, %.3f, "
                      "VO2max delta, %f",
                      calibrations, firstPal, c.mergeDelta);
    }
    PVLOG_INFO(QJVerbena::log(),
               "UserProfile,runVo2maxVal,%f,runVo2maxFlag,%d,runVo2maxUpdatedFlag,%d,hronsetVo2max,%f,"
               "hronsetVo2maxFlag,%d,derivedVo2max,%f,derivedVo2maxFlag,%d,oldVo2max,%f,estimatedVo2max,%f,"
               "mergedVo2max,%f,boundedVo2max,%f,doMerge,%d",
               c.runVo2max, int(c.runFlag), int(c.runFlag), c.onsetVo2max, int(c.onsetFlag), c.derivedVo2max,
               int(c.derivedFlag), c.oldVo2max, c.estimated, c.merged, double(c.metrics.vo2max), int(merge));
    std::string text;
    // A profile that cannot be written as JSON affects only the log text, not the result.
    if (!PVJSONWrite(PVDictionaryRef(PVDictionary::createCopy(profile)), text))
        text = "(unprintable)";
    PVLOG_DEFAULT(QJVerbena::log(), "UserProfile, update completed with result, %{private}@", text.c_str());
    return c.metrics;
}

// The common way in for profile changes. The values are added to those still waiting for the disk,
// and the whole pending set is converted, not just the new part, so that earlier unsaved values
// are not lost.
void QJVerbenametryNotifier::setUserProfile(const PVDictionary& profile, bool merge) {
    MutexLock lock(mutex());
    if (!fPendingProfile)
        fPendingProfile = PVMutableDictionary::create();
    // Only the sanitized keys join the pending profile, so it never grows with anything else.
    const PVMutableDictionaryRef clean = Profile::sanitize(profile);
    // A later value replaces an earlier one under the same key.
    for (const auto& [key, value] : *clean)
        fPendingProfile->setValue(key, value);
    const QJBodyMetrics metrics = conversion(*fPendingProfile, bodyMetrics(), merge);
    if (fCalibrationLevel >= 1 && clean->containsKey(kJXVerbenameterSetUserPal)) {
        QJDaemonCache* cache = QJDaemonCache::instance();
        if (!cache->contains(kTimeFirstPalKey))
            cache->set(kTimeFirstPalKey, now());
    }
    // Has to come before the height is pushed and the values are persisted, since both read the
    // applied metrics and not the local copy.
    applyBodyMetrics(metrics);
    if (clean->containsKey(kJXVerbenameterSetUserHeightMeter))
        pushHeightToCoprocessor();
    // Before the profile has been read, the metrics may still be mere defaults, and sending them
    // would overwrite the user info that the coprocessor has stored.
    if (fProfileRead)
        sendUserInfoToCoprocessor(metrics);
    // While data is unavailable the values stay pending: a weight set then is applied at once,
    // laid over the disk values by readUserProfile once they can be read, and written after that.
    if (!fDataUnavailable && persistCachedValues())
        fPendingProfile = PVMutableDictionary::create();
    logBodyMetrics(metrics);
}

void QJVerbenametryNotifier::logBodyMetrics(const QJBodyMetrics& m) {
    ALActivityLog entry;
    entry.setTimestamp(now());
    ALQJBodyMetrics& b = entry.mutableBodyMetrics();
    b.setGender(int32_t(m.gender));
    b.setHeightM(m.heightM);
    b.setWeightKG(m.weightKg);
    b.setVo2max(m.vo2max);
    b.setAge(m.age);
    b.setHrmin(m.hrmin);
    // The metrics hold no maximum heart rate, so it is derived from the age for the log: at 40 it
    // is 208 - 28 = 180.
    b.setHrmax(208 - 0.7f * m.age);
    b.setHronset(m.hronset);
    b.setPal(m.pal);
    QJActivityLoggerLogData(universe(), entry);
}

// Hands one set of metrics to the model input, the history, the controller, the clients and the
// estimators, so that they do not drift apart. It neither saves them nor sends them to the
// coprocessor; callers do that where it is wanted.
void QJVerbenametryNotifier::applyBodyMetrics(const QJBodyMetrics& metrics) {
    MutexLock lock(mutex());
    fMembers->modelInput->updateBodyMetrics(metrics);
    fHistory->setBodyMetrics(metrics);
    fMembers->controller.feedBodyMetrics(metrics);
    Type::NotificationData d;
    d.bodyMetrics = metrics;
    publish(Type::kNotificationBodyMetrics, d);
    fEstimators->setBodyMetrics(metrics);
}

void QJVerbenametryNotifier::sendUserInfoToCoprocessor(const QJBodyMetrics& metrics) {
    if (fMembers->coprocessor)
        fMembers->coprocessor->setUserInfo(metrics);
}

// A negative type is sent as 0, the value also used for no workout, since a cast of -1 would give
// 4294967295.
void QJVerbenametryNotifier::setCoprocessorWorkoutType(int type) {
    if (fMembers->coprocessor)
        fMembers->coprocessor->setWorkoutType(uint32_t(std::max(type, 0)));
}

// Adding 0.5 before the cut to an integer rounds to the nearest: 1.756 m gives 176.1 and so 176,
// while 1.754 m gives 175.9 and so 175. The height is read from the applied metrics, so this must
// follow applyBodyMetrics.
void QJVerbenametryNotifier::pushHeightToCoprocessor() {
    // The coprocessor takes the height in whole centimetres with the rest of the user info.
    const auto centimetres = unsigned(bodyMetrics().heightM * 100 + 0.5f);
    PVLOG_DEBUG(QJVerbena::log(), "UserProfile, height to the coprocessor, %u cm", centimetres);
    if (fMembers->coprocessor)
        fMembers->coprocessor->setUserHeight(centimetres);
}

// Lays the stored values over what the caller put into the metrics. Returns false, with the
// metrics untouched, while protected data is unavailable. It only reads: applying the result is up
// to the caller.
bool QJVerbenametryNotifier::readFromDisk(QJBodyMetrics& m) {
    if (fDataUnavailable) {
        PVLOG_DEFAULT(QJVerbena::log(), "UserProfile, read before device unlock");
        return false;
    }
    // A new store object replaces the former one at each read, and persistCachedValues later
    // writes through it.
    fProfileStore = std::make_unique<QJPersistentStore>(
        universe(), "userinfo", QJPersistentStore::kDomainMutable, kQJPersistentStoreTypeDefault,
        kQJPersistentStoreDataProtectionComplete);
    // The file is outside input too: each stored value is sanitized like a client's before it is used.
    auto stored = PVMutableDictionary::create();
    for (const Profile::Key& key : Profile::keys()) {
        if (!key.stored)
            continue;
        double v = 0;
        if (fProfileStore->get(key.name, v))
            stored->setValue(key.name, PVNumber::createDouble(v));
    }
    const PVMutableDictionaryRef clean = Profile::sanitize(*stored);
    // An absent or rejected key leaves the field as the caller set it, which is how current values
    // survive a partly filled store.
    auto read = [&](const char* key, float& field) {
        if (auto n = clean->valueForKeyAs<PVNumber>(key)) {
            double v = 0;
            n->getDouble(v);
            field = float(v);
        }
    };
    // Unlike the float fields, a missing whole number reads as 0, so gender and condition do not
    // keep the caller's value.
    auto whole = [&](const char* key) -> uint32_t {
        double v = 0;
        if (auto n = clean->valueForKeyAs<PVNumber>(key))
            n->getDouble(v);
        return uint32_t(v);
    };
    m.gender = whole(kJXVerbenameterSetUserBiologicalSex) ? 1 : 0;
    read(kJXVerbenameterSetUserHeightMeter, m.heightM);
    read(kJXVerbenameterSetUserWeightKG, m.weightKg);
    read(kJXVerbenameterSetUserVo2max, m.vo2max);
    read(kJXVerbenameterSetUserRunVo2max, m.runningVo2max);
    read(kJXVerbenameterSetUserAgeYr, m.age);
    read(kJXVerbenameterSetUserHrmin, m.hrmin);
    read(kJXVerbenameterSetUserPal, m.pal);
    m.condition = whole(kJXVerbenameterSetUserCondition);
    // A negative stored VO2max is how the paired phone asks for a clear: it passes as -1, which only
    // the refresh acts on (any other stored value outside the range was dropped above).
    for (auto [key, field] : {std::pair{kJXVerbenameterSetUserVo2max, &m.vo2max},
                              std::pair{kJXVerbenameterSetUserRunVo2max, &m.runningVo2max}}) {
        // Asks the store again, because the sanitized copy no longer holds a negative value. Any
        // finite negative counts, so -3 becomes -1 as well.
        double v = 0;
        if (fProfileStore->get(key, v) && std::isfinite(v) && v < 0)
            *field = -1;
    }
    return true;
}

bool QJVerbenametryNotifier::persistCachedValues() {
    // The store exists only after readFromDisk has opened it, so nothing can be saved before the
    // first read.
    if (!fProfileStore) {
        PVLOG_FAULT(QJVerbena::log(), "UserProfile, Persistent store not yet initialized ");
        return false;
    }
    // The whole current state is written and not just the pending keys, so the changes must have
    // been applied before. The onset heart rate is not among the stored values. The result tells
    // the caller whether the pending profile may be dropped.
    const QJBodyMetrics m = bodyMetrics();
    fProfileStore->set(kJXVerbenameterSetUserHeightMeter, double(m.heightM));
    fProfileStore->set(kJXVerbenameterSetUserWeightKG, double(m.weightKg));
    fProfileStore->set(kJXVerbenameterSetUserAgeYr, double(m.age));
    fProfileStore->set(kJXVerbenameterSetUserBiologicalSex, int32_t(m.gender));
    fProfileStore->set(kJXVerbenameterSetUserPal, double(m.pal));
    fProfileStore->set(kJXVerbenameterSetUserHrmin, double(m.hrmin));
    fProfileStore->set(kJXVerbenameterSetUserVo2max, double(m.vo2max));
    fProfileStore->set(kJXVerbenameterSetUserRunVo2max, double(m.runningVo2max));
    fProfileStore->set(kJXVerbenameterSetUserCondition, int32_t(m.condition));
    return fProfileStore->store();
}

void QJVerbenametryNotifier::readUserProfile() {
    MutexLock lock(mutex());
    // Starting from the current metrics gives a value to each float field the store lacks.
    QJBodyMetrics copy = bodyMetrics();
    if (!readFromDisk(copy)) {
        PVLOG_DEFAULT(QJVerbena::log(), "UserProfile, Unable to read from disk!");
        return;
    }
    // From now on getUserProfile answers with real values, changes are sent to the coprocessor,
    // and the coprocessor's own record is ignored.
    fProfileRead = true;
    // A clear the refresh has not acted on yet reads as the cleared value, never as a negative VO2max.
    for (float* field : {&copy.vo2max, &copy.runningVo2max})
        if (*field < 0)
            *field = kClearedVo2max;
    // A condition in the settings from 0 to 6 takes precedence over the stored one; anything else
    // there is ignored.
    int64_t condition = 0;
    if (const QJMotionSettings* s = fSettings;
        s && s->getInteger("UserCondition", condition) && condition >= 0 && condition <= 6)
        copy.condition = uint32_t(condition);
    if (!fPendingProfile)
        fPendingProfile = PVMutableDictionary::create();
    // Values set before the read are newer than the disk's, so they are laid over them. They stay
    // pending here, as this method saves nothing.
    const QJBodyMetrics metrics = conversion(*fPendingProfile, copy, true);
    applyBodyMetrics(metrics);
    sendUserInfoToCoprocessor(metrics);
    pushHeightToCoprocessor();
}

void QJVerbenametryNotifier::onStoredUserInfo(const QJBodyMetrics& stored) {
    MutexLock lock(mutex());
    PVLOG_DEFAULT(QJVerbena::log(), "UserProfile, Received from SPU, data protection enabled %d",
                  int(fDataUnavailable));
    // The profile on disk takes precedence, so the coprocessor's record only bridges the time
    // until it can be read.
    if (fProfileRead)
        return;
    // The coprocessor's record is outside input: its values pass the sanitizer over the current metrics.
    auto record = PVMutableDictionary::create();
    for (const Profile::Key& key : Profile::keys())
        if (key.stored || key.isInternal)
            record->setValue(key.name, PVNumber::createDouble(Profile::valueOf(stored, key.name)));
    // The record keeps the gender value; the profile key takes the biological sex.
    record->setValue(kJXVerbenameterSetUserBiologicalSex, PVNumber::createSInt64(stored.gender == 0 ? 2 : 1));
    // Taking the coprocessor's PAL over is no PAL change of the user's.
    const int32_t palDelta = fPalDelta;
    // The first pass lays the coprocessor's record over the current metrics without a merge; the
    // second lays the clients' pending values over that, so theirs win. In the record, gender 0
    // becomes biological sex 2 and any other gender becomes 1.
    const QJBodyMetrics base = conversion(*record, bodyMetrics(), false);
    fPalDelta = palDelta;
    if (!fPendingProfile)
        fPendingProfile = PVMutableDictionary::create();
    // The result is neither sent back to the coprocessor it came from nor written to disk.
    applyBodyMetrics(conversion(*fPendingProfile, base, true));
}

// Takes over values that were changed in the store from outside, such as by the paired phone. It
// compares the stored PAL, VO2max and running VO2max with the current ones and sends each
// difference through setUserProfile.
void QJVerbenametryNotifier::refreshMetrics() {
    MutexLock lock(mutex());
    const QJBodyMetrics current = bodyMetrics();
    // A float key that the store lacks keeps its current value and so shows no difference. The
    // copy is taken before any update, because the first setUserProfile may rewrite the file while
    // the later comparisons still need its original content.
    QJBodyMetrics stored = current;
    if (!readFromDisk(stored))
        return;
    auto one = [](const char* key, double value) {
        auto d = PVMutableDictionary::create();
        d->setValue(key, PVNumber::createDouble(value));
        return d;
    };
    // Exact comparison works here, since a float saved as a double and read back is the same
    // float.
    if (stored.pal != current.pal) {
        PVLOG_DEFAULT(QJVerbena::log(), "UserProfile, Forcing a pal update.");
        // The phone may have stored a VO2max with its PAL: the PAL's own merge must not hide it, or
        // the save would overwrite the phone's value, so the VO2max steps run as well.
        updatePAL(stored.pal);
    }
    if (stored.vo2max != current.vo2max) {
        if (stored.vo2max < 0) {
            PVLOG_DEFAULT(QJVerbena::log(), "UserProfile, Forcing a vo2max clear.");
            setUserProfile(*one(kJXVerbenameterSetUserVo2max, kClearedVo2max), false);
        } else {
            PVLOG_DEFAULT(QJVerbena::log(), "UserProfile, Forcing a vo2max update.");
            setUserProfile(*one(kJXVerbenameterSetUserVo2max, stored.vo2max), false);
        }
    }
    if (stored.runningVo2max != current.runningVo2max) {
        if (stored.runningVo2max < 0) {
            PVLOG_DEFAULT(QJVerbena::log(), "UserProfile, Forcing a run vo2max clear.");
            // Clearing the flag first matters: the conversion inside setUserProfile would
            // otherwise still treat the running VO2max as an active override.
            setActiveVo2maxOverride(false);
            setUserProfile(*one(kJXVerbenameterSetUserRunVo2max, kClearedVo2max), true);
        } else {
            PVLOG_DEFAULT(QJVerbena::log(), "UserProfile, Forcing a run vo2max update.");
            QJDaemonCache::instance()->set(kOverrideKey, true);
            // Here the flag has to be set beforehand, so that the stored running VO2max is merged
            // as an override.
            setActiveVo2maxOverride(true);
            setUserProfile(*one(kJXVerbenameterSetUserRunVo2max, stored.runningVo2max), true);
        }
    }
}

// Merges the PAL into the profile, so the VO2max is worked out again with it, and then publishes
// it. Clients therefore get the new body metrics before the PAL notification.
void QJVerbenametryNotifier::updatePAL(float pal) {
    MutexLock lock(mutex());
    auto d = PVMutableDictionary::create();
    d->setValue(kJXVerbenameterSetUserPal, PVNumber::createDouble(pal));
    setUserProfile(*d, true);
    Type::NotificationData data;
    data.pal = pal;
    publish(Type::kNotificationPal, data);
}

// Besides changing the flag in memory, this writes the cache out at once, so the choice survives a
// restart. It does not recompute the metrics; callers follow it with setUserProfile.
void QJVerbenametryNotifier::setActiveVo2maxOverride(bool active) {
    fActiveVo2maxOverride = active;
    QJDaemonCache* cache = QJDaemonCache::instance();
    cache->set(kOverrideKey, active);
    cache->store();
    PVLOG_DEFAULT(QJVerbena::log(), "fActiveVo2maxOverride has been set to %d", int(active));
}

// Gathers the reset values and applies them in one call, so clients see one change of the body
// metrics and not one for each key.
void QJVerbenametryNotifier::resetUserProfileForKeys(const std::vector<std::string>& keys) {
    std::string list;
    for (const std::string& k : keys)
        list += (list.empty() ? "" : ", ") + k;
    PVLOG_DEFAULT(QJVerbena::log(), "UserProfile, Resetting to defaults for keys, %{public}s", list.c_str());
    auto reset = PVMutableDictionary::create();
    for (const std::string& k : keys) {
        const Profile::Key* key = Profile::findKey(k);
        // An unknown key, or one without a reset value, is passed over.
        if (key && key->resetValue)
            reset->setValue(k, PVNumber::createDouble(*key->resetValue));
        if (k == kJXVerbenameterSetUserVo2max) {
            PVLOG_DEFAULT(
                QJVerbena::log(),
                "UserProfile, Resetting ActiveVo2Calibration, NumActiveCalibrations, and TimeFirstPAL.");
            // Resetting the VO2max also forgets its calibration history. This happens before
            // setUserProfile below, so the conversion no longer applies the override.
            setActiveVo2maxOverride(false);
            QJDaemonCache* cache = QJDaemonCache::instance();
            cache->set(kNumCalibrationsKey, int32_t(0));
            cache->set(kTimeFirstPalKey, -DBL_MAX);
            cache->store();
        }
    }
    setUserProfile(*reset, false);
}

PVDictionaryRef QJVerbenametryNotifier::getUserProfile() {
    MutexLock lock(mutex());
    // Until the profile has been read, the answer is an empty dictionary, so that a client does
    // not mistake defaults for the user's own values.
    return fProfileRead ? Profile::publicProfile(bodyMetrics()) : PVDictionary::create({});
}

PVDictionaryRef QJVerbenametryNotifier::getUserProfileInternal() {
    MutexLock lock(mutex());
    // Follows the same rule, with the internal set of keys.
    return fProfileRead ? Profile::internalProfile(bodyMetrics()) : PVDictionary::create({});
}
