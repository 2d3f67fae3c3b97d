/*
 * Turns coprocessor motion reports, touch and vibrator events and location fixes into the
 * service's current activity, its notifications and its stored history. Inputs from other threads
 * are posted to the service silo, and the handlers there take the base class's mutex before
 * changing state. A new report is compared with the current activity, then stored through the
 * filter or directly, published and logged. Location input is registered or dropped in one place,
 * updateStateOnAuthorization(), which runs again on reports, queries and authorization changes.
 * Teardown ends the registrations before it frees what their callbacks point to.
 */
#include "Daemon/Shared/Context/QJMotionState7.h"

#include "Daemon/Core/ClientManagement/QJClientAuthorizationCacheProtocol.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Activity/QJMotionStateFilter.h"
#include "Daemon/Motion/Activity/QJMotionStateRecorderDb.h"
#include "Daemon/Motion/Activity/QJMotionStateUtils.h"
#include "Daemon/Shared/Context/QJMotionStateLog.h"
#include "Daemon/Shared/Context/QJMotionStateReplay.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALMotionState.h"
#include "External/ActivityLogger/QJActivityLoggerClient.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Motion/IO/QJIoHidInterface.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <cfloat>
#include <cmath>

namespace {

constexpr unsigned kStoreDirectlyBit = 30; // 0x40000000
// Seconds: 7 * 86400.
constexpr double kWeek = 604800;
// Seconds a touch stays reported after the latest touched event, unless an event reading zero
// clears it sooner.
constexpr double kTouchHold = 1;
// Seconds the vibrating state lasts after the latest non-zero reading, unless a zero reading
// clears it sooner.
constexpr double kVibrationHold = 5;
// The digitizer's touch screen, and its touch field (non-zero while touched).
constexpr uint32_t kDigitizerPage = 13;
constexpr uint32_t kTouchScreen = 4;
constexpr HIDEventType kHIDEventTypeDigitizer = 11;

// Reads one setting, or gives the fallback when there are no settings. Types other than bool
// travel through double and are cast back, so a large integer type would lose precision here.
template <class T> T readSetting(const QJMotionSettings* settings, const char* key, T fallback) {
    if (!settings)
        return fallback;
    if constexpr (std::is_same_v<T, bool>) {
        // Seeded with the fallback, so a key the getter leaves untouched yields the fallback.
        bool value = fallback;
        settings->getBool(key, value);
        return value;
    } else {
        double value = double(fallback);
        settings->getDouble(key, value);
        return T(value);
    }
}

constexpr unsigned kLocationClassificationBit = 19; // 0x80000

} // namespace

// The passive client of the filtered location controller, while authorized for location.
struct QJMotionState7::LocationLink {
    std::unique_ptr<QJLocationProvider_Type::Client> client;
};

// The "MotionCalibration" service provider and its client: authorization changes always, Wi-Fi batches
// while authorized for location.
struct QJMotionState7::CalibrationLink {
    std::shared_ptr<QJServiceLocationProvider> provider;
    std::unique_ptr<QJServiceLocationProvider_Type::Client> client;
    // Set while the Wi-Fi batch notification is registered on the client, so that
    // updateStateOnAuthorization() unregisters only what it registered.
    bool batchRegistered = false;
};

// The HID device lives on the motion thread; its events are posted to the service silo.
struct QJMotionState7::TouchLink {
    // Expires when the owner's destructor drops its token. The raw owner pointer below may be used
    // only after this has been checked on the silo.
    std::weak_ptr<int> alive;
    QJMotionState7* owner = nullptr;
    QJSiloRef silo;
    std::shared_ptr<QJIoHidInterface::Device> device;

    // Runs where the device delivers its events, so it only reads the event and posts the result.
    // The context is the link itself, which must outlive the callback's registration.
    static void onEvent(void* context, void*, const HIDServiceClientRef&, const HIDEventRef& event) {
        auto* link = static_cast<TouchLink*>(context);
        if (HIDEventGetType(event) != kHIDEventTypeDigitizer)
            return;
        const bool touched = HIDEventGetFloatValue(event, HIDEventFieldBase(kHIDEventTypeDigitizer)) != 0;
        // Nanoseconds to seconds: 2500000000 becomes 2.5.
        const double time = double(HIDEventGetTimeStamp(event)) * 1e-9;
        // The block copies the token and the owner instead of the link pointer, so a block still
        // queued after the link is gone does not reach into it.
        link->silo->async([alive = link->alive, owner = link->owner, touched, time] {
            if (alive.lock())
                owner->updateTouchState(touched, time);
        });
    }
};

QJMotionState7::QJMotionState7(const std::shared_ptr<QJIntersiloUniverse>& universe,
                               const QJMotionSettings* settings, bool inMemoryHistory)
    : QJMotionState(universe, settings) {
    // Holds the shared settings until the constructor returns. The raw pointer is read only here,
    // and the values needed later are copied into fields.
    std::shared_ptr<const QJMotionSettings> owned;
    if (!settings) {
        owned = QJMotionCore::getSettings();
        settings = owned.get();
    }
    fHistory = std::make_shared<QJMotionStateRecorderDb>(inMemoryHistory);
    fFilterTimer = universe->silo()->newTimer();
    fFilter = std::make_unique<QJMotionStateFilter>(!QJPlatformInfo::isWatch());
    fTouchTimer = universe->silo()->newTimer();
    fVibrationTimer = universe->silo()->newTimer();

    fAggregationDisabled = readSetting(settings, "MotionStateDisableAggregation", false);
    fSpeedUpRate = readSetting(settings, "MotionStateSpeedUpRate", 1.0);
    fLogLatLong = readSetting(settings, "LogLatLongToBinary", false);
    fDetailedLogging = readSetting(settings, "MotionStateDetailedLogging", true);
    fForceActiveWsb = readSetting(settings, "MotionStateForceActiveWSB", false);
    fForceWifiFilter = readSetting(settings, "MotionStateForceWifiFilter", false);
    fActiveScanValidRange = readSetting(settings, "MotionStateActiveScanValidRange", 604800.0);
    fAggregateInterval = readSetting(settings, "MotionStateAggregateTimerInterval", 86400.0);
    PVLOG_DEFAULT(QJMotionStateLog(),
                  "Configuration: speedUpRate %f, detailedLogging %d, aggregation disabled %d", fSpeedUpRate,
                  int(fDetailedLogging), int(fAggregationDisabled));

    // The handlers below capture a raw this together with this weak token. A handler that comes up
    // after the destructor has reset fAlive finds the token expired and does nothing.
    std::weak_ptr<int> alive = fAlive;
    if (!fAggregationDisabled) {
        // Only a rate above 1 shortens the age: a rate of 7 gives 604800 / 7 = 86400 seconds,
        // while 1 or 0.5 keeps the full week. The rule is added behind the {0, 0} entry that
        // fRules starts with.
        const double age = fSpeedUpRate > 1 ? kWeek / fSpeedUpRate : kWeek;
        if (age < 0 || std::isnan(age))
            PVLOG_ERROR(QJMotionStateLog(),
                        "Programmer error, this expiration rule with time %{public}fis not valid.", age);
        else
            fRules.push_back({age, DBL_MAX});
        fAggregateTimer = universe->silo()->newTimer();
        fAggregateTimer->setHandler([this, alive] {
            if (!alive.lock())
                return;
            if (fDetailedLogging)
                PVLOG_DEFAULT(QJMotionStateLog(), "Aggregating records due to timer!");
            aggregateRecords();
        });
        // At once, then at the interval.
        fAggregateTimer->setNextFireTime(PVAbsoluteTimeGetCurrent(), std::max(1.0, fAggregateInterval));
        // A new fire time is followed by updateScheduler() wherever this class sets one; keep the
        // two calls together.
        fAggregateTimer->updateScheduler();
    }
    // Decides the path of recordMotionState(). With direct storage nothing is put into the filter,
    // so its timer gets no handler.
    fStoreDirectly = QJPlatformInfo::motionCaps().bit(kStoreDirectlyBit);
    if (!fStoreDirectly)
        fFilterTimer->setHandler([this, alive] {
            if (alive.lock())
                onFilterTimer();
        });

    // Without a coprocessor interface both dispatchers stay null, and the destructor checks for
    // that. The history, the filter and the storage flag are set up before this point because the
    // handlers use them.
    if (auto* coprocessor = QJMotionCoprocessorInterface::instance()) {
        fCoprocessorDispatcher = std::make_unique<SiloDispatcher<MotionState>>(
            universe->silo(),
            [](const MotionState* report, void* context) {
                static_cast<QJMotionState7*>(context)->onMotionCoprocessorData(*report);
            },
            this);
        fOldActivityDispatcher = std::make_unique<SiloDispatcher<MotionState>>(
            universe->silo(),
            [](const MotionState* report, void* context) {
                static_cast<QJMotionState7*>(context)->onOldActivityData(*report);
            },
            this);
        coprocessor->addDispatcher(QJMotionCoprocessorInterface::kMotionState, fCoprocessorDispatcher.get(),
                                   -1);
        coprocessor->addDispatcher(QJMotionCoprocessorInterface::kOldMotionState,
                                   fOldActivityDispatcher.get(), -1);
    }

    // Must exist before updateStateOnAuthorization() runs further down, since that call registers
    // the Wi-Fi batches on this client.
    fCalibration = std::make_unique<CalibrationLink>();
    fCalibration->provider = std::make_shared<QJServiceLocationProvider>("MotionCalibration", universe);
    fCalibration->client = QJServiceLocationProvider_Type::Client::create(
        *fCalibration->provider, universe,
        [](int, const QJLocationProvider_Type::Notification& n,
           const QJLocationProvider_Type::NotificationData& d,
           void* context) { static_cast<QJMotionState7*>(context)->onCalibrationNotification(int(n), d); },
        this);
    // Registered whatever the present authorization is, and left in place when it is lost, because
    // this notification is what brings location input back after a later grant.
    fCalibration->client->registerForNotification(QJLocationProvider_Type::kNotificationServiceAuthorization);

    {
        // Restores the time of the last external query, so the active-scan window carries over a
        // restart. Passing the same value on to isActiveScanValid() writes nothing back to the
        // cache.
        double stored = 0;
        if (QJDaemonCache::instance()->get("LastMotionStateQuery", stored, 0.0))
            fLastQuery = stored;
        MutexLock lock(mutex());
        updateStateOnAuthorization(checkAuthorization(),
                                   isActiveScanValid(fLastQuery, PVAbsoluteTimeGetCurrent()));
    }
    // Ends a touch that got no further events. The machine clock is scaled to seconds just as the
    // event time stamps are.
    fTouchTimer->setHandler([this, alive] {
        if (alive.lock())
            updateTouchState(false, double(PVMachAbsoluteTime()) * 1e-9);
    });
    openTouchDevice();
    fVibrationTimer->setHandler([this, alive] {
        if (alive.lock())
            updateVibrationState(false);
    });
    // The observer below reports changes, so the state at start is read here.
    readVibratorState();
    auto silo = universe->silo();
    fVibratorToken =
        PVNotify::observe(kVibratorStateNotification, PVDispatchQueue::global(PVQoS::UserInteractive),
                          [this, alive, silo](PVNotifyToken) {
                              // The observer is called on a global dispatch queue, so the read is
                              // moved to the silo, where the owner's token can be checked.
                              silo->async([this, alive] {
                                  if (alive.lock())
                                      readVibratorState();
                              });
                          });
    if (fVibratorToken == kPVNotifyTokenNone)
        PVLOG_ERROR(QJMotionStateLog(),
                    "Could not register for device vibration state notification error %{public}d", 1);
}

QJMotionState7::~QJMotionState7() {
    // Inside a destructor the virtual call resolves to this class's own shutdown(). It may have
    // run before: the timer, the calibration link and the passive client are each tested or reset
    // in a way that allows a second pass.
    shutdown();
    // The only strong reference to the token. From here on, timer, touch and vibrator blocks still
    // queued see it as expired.
    fAlive.reset();
    if (fVibratorToken != kPVNotifyTokenNone)
        PVNotify::cancel(fVibratorToken);
    fVibratorToken = kPVNotifyTokenNone;
    // The interface holds raw pointers to the dispatchers, so they are removed from it before they
    // are freed below.
    if (auto* coprocessor = QJMotionCoprocessorInterface::instance()) {
        if (fCoprocessorDispatcher)
            coprocessor->removeDispatcher(QJMotionCoprocessorInterface::kMotionState,
                                          fCoprocessorDispatcher.get());
        if (fOldActivityDispatcher)
            coprocessor->removeDispatcher(QJMotionCoprocessorInterface::kOldMotionState,
                                          fOldActivityDispatcher.get());
    }
    fCoprocessorDispatcher.reset();
    fOldActivityDispatcher.reset();
    fPassive.reset();
    dropCalibrationProvider();
    if (fTouch) {
        // The device is the motion thread's: released there.
        std::shared_ptr<TouchLink> touch = std::move(fTouch);
        // The callback is cleared before the device is released, so no event can arrive with a
        // link that is being destroyed. The local shared pointer keeps the link alive until both
        // steps are done.
        QJMotionCore::runSync([touch] {
            if (touch->device)
                touch->device->setCallback(nullptr, nullptr);
            touch->device.reset();
        });
    }
    // Walks the addresses of the members, so that reset() empties the members themselves. The
    // aggregation timer is usually null by now, because shutdown() has already dropped it.
    for (auto* timer : {&fFilterTimer, &fTouchTimer, &fVibrationTimer, &fAggregateTimer})
        if (*timer) {
            (*timer)->invalidate();
            timer->reset();
        }
}

void QJMotionState7::shutdown() {
    MutexLock lock(mutex());
    QJMotionState::shutdown();
    // Stops the periodic passes. The filter, touch and vibration timers keep running until the
    // destructor.
    if (fAggregateTimer) {
        fAggregateTimer->invalidate();
        fAggregateTimer.reset();
    }
    dropCalibrationProvider();
    fPassive.reset();
}

void QJMotionState7::dropCalibrationProvider() {
    if (!fCalibration)
        return;
    // The client first: its registrations end on the provider, which then shuts down on this silo.
    std::unique_ptr<CalibrationLink> calibration = std::move(fCalibration);
    // The link has already been moved out of the member, so during the teardown
    // calibrationProvider() returns null and updateStateOnAuthorization() skips the batch
    // registration. A second call returns at the top.
    calibration->client.reset();
    if (calibration->provider)
        calibration->provider->shutdown();
}

QJServiceLocationProvider* QJMotionState7::calibrationProvider() const {
    return fCalibration ? fCalibration->provider.get() : nullptr;
}

bool QJMotionState7::registerForNotificationInternal(Notification n) {
    // The caller must already hold the mutex; this method does not take it.
    PV_ASSERT(mutex().__assertOwned());
    PVLOG_DEBUG(QJMotionStateLog(), "Client registered for notification %d", int(n));
    return QJMotionState::registerForNotificationInternal(n);
}

bool QJMotionState7::unregisterForNotificationInternal(Notification n) {
    PV_ASSERT(mutex().__assertOwned());
    PVLOG_DEBUG(QJMotionStateLog(), "Client unregistered for notification %d", int(n));
    return QJMotionState::unregisterForNotificationInternal(n);
}

// Builds the link on the calling thread, but creates the device and sets its callback on the
// motion thread. If no device can be built the link is kept with a null device, and touch events
// simply do not arrive.
void QJMotionState7::openTouchDevice() {
    auto touch = std::make_shared<TouchLink>();
    touch->alive = fAlive;
    touch->owner = this;
    touch->silo = universe()->silo();
    QJMotionCore::runSync([touch] {
        touch->device = QJIoHidInterface::instance()->buildDevice({kDigitizerPage, kTouchScreen});
        // The context is a raw pointer. It stays valid because fTouch holds the link until the
        // destructor has cleared the callback.
        if (touch->device)
            touch->device->setCallback(&TouchLink::onEvent, touch.get());
    });
    fTouch = std::move(touch);
}

void QJMotionState7::readVibratorState() {
    // Zero means not vibrating and any other value vibrating. Used for the first read and after
    // each notification.
    updateVibrationState(PVNotify::getState(kVibratorStateNotification) != 0);
}

// Handles a live report. One that is similar to the current activity is neither stored nor
// published; it only counts towards the static run and refreshes the scan window.
void QJMotionState7::onMotionCoprocessorData(const MotionState& report) {
    const QJNotificationEntry entry("QJMotionState7::onMotionCoprocessorData", *universe()->silo(), this);
    MutexLock lock(mutex());
    QJMotionActivity activity;
    QJMotionStateUtils::toMotionActivity(activity, report);
    if (QJMotionActivity::isTypeStatic(activity.type)) {
        // Counted before the similarity test, so repeated static reports count too. In a run of
        // four, reports 1 to 3 are set to low confidence and report 4 keeps its own; one
        // non-static report starts the count again.
        ++fConsecutiveStatic;
        // The first reports of a stop are not trusted yet.
        if (fConsecutiveStatic <= 3)
            activity.confidence = QJMotionActivity::kConfidenceLow;
    } else {
        fConsecutiveStatic = 0;
    }
    if (!activity.isSimilar(fCurrent)) {
        // Stores the report as it came. The lowered confidence applies to the published activity,
        // not to the history or the activity log.
        recordMotionState(report);
        QJMotionStateUtils::logChange(fCurrent, activity, "");
        setMotionState(activity);
        notifyMotionStateReport(activity);
        processDominantActivity();
        std::weak_ptr<int> alive = fAlive;
        // Logging is left to a later block on the silo, which runs without this method's lock and
        // works on its own copy of the report.
        universe()->silo()->async([this, alive, report] {
            if (alive.lock())
                logToActivityLogger(report);
        });
    }
    // Checked on each report, similar or not, so active scanning ends once the last query is too
    // old, even if no further query comes in.
    updateStateOnAuthorization(fAuthorizedForLocation,
                               isActiveScanValid(fLastQuery, PVAbsoluteTimeGetCurrent()));
}

// True only when location services are on and the cache returns 0 for the calibration bundle. A
// missing vendor or a disabled cache service counts as not authorized.
bool QJMotionState7::checkAuthorization() {
    if (QJCommonGetLocationServicesEnabled() != 1) {
        PVLOG_DEFAULT(QJMotionStateLog(), "Location services are disabled for motion classification");
        return false;
    }
    const auto& vendor = universe()->vendor();
    std::shared_ptr<QJClientAuthorizationCacheProtocol> cache;
    if (vendor && vendor->isServiceEnabled("QJClientAuthorizationCache"))
        cache = vendor->proxyForService<QJClientAuthorizationCacheProtocol>("QJClientAuthorizationCache");
    if (cache && cache->syncgetAuthorizationOfClientForServiceMask(
                     QJClientKeyForPlatformBundle(kQJMotionCalibrationBundlePath), 0) == 0)
        return true;
    PVLOG_DEFAULT(QJMotionStateLog(), "Motion calibration system service is disabled.");
    return false;
}

bool QJMotionState7::isActiveScanValid(double queryTime, double now) {
    // Allows the query time to lie less than 60 seconds ahead of now, as after a clock change.
    // With now at 1000, a query at 1050 is valid (-50) and one at 1070 is not (-70). With the
    // default range a query stops counting after 604800 seconds.
    const bool valid = now - queryTime > -60 && std::fabs(now - queryTime) < fActiveScanValidRange;
    // Only a new time is written to the cache, and it is written even if it was just found
    // invalid. Callers that merely want a check pass fLastQuery.
    if (queryTime != fLastQuery) {
        QJDaemonCache::instance()->set("LastMotionStateQuery", queryTime);
        QJDaemonCache::instance()->store();
        fLastQuery = queryTime;
    }
    return valid;
}

void QJMotionState7::updateStateOnAuthorization(bool authorized, bool activeScanRequested) {
    // Callers such as the constructor and the report handler already hold this mutex, so it has to
    // allow its holder to lock it again.
    MutexLock lock(mutex());
    // Authorization alone is not enough: the platform must have the capability bit, or the setting
    // must force it.
    const bool forLocation =
        authorized && (QJPlatformInfo::motionCaps().bit(kLocationClassificationBit) || fForceWifiFilter);
    // Without location there is no active scanning, whatever was requested or forced. With it, the
    // forced setting matters only when no scan was requested.
    const bool active = !forLocation ? false : activeScanRequested ? true : fForceActiveWsb;
    // Leaves existing registrations alone when nothing changed. This matters because the method
    // runs on each live report.
    if (forLocation == fAuthorizedForLocation && active == fActiveScanning)
        return;
    PVLOG_DEFAULT(QJMotionStateLog(),
                  "Authorization changed, authorized for location, %d, active scanning, %d", int(forLocation),
                  int(active));
    // A change of either flag drops both inputs and builds them anew, since the active flag is
    // part of the batch registration.
    fPassive.reset();
    if (fCalibration && fCalibration->batchRegistered) {
        fCalibration->client->unregisterForNotification(
            QJLocationProvider_Type::kNotificationWifiLocationBatched);
        fCalibration->batchRegistered = false;
    }
    if (forLocation) {
        if (fCalibration) {
            // No accuracy, distance or interval preference; the active flag asks for active Wi-Fi scans.
            QJLocationProvider_Type::RegInfo info;
            info.desiredAccuracy = info.distanceFilter = info.checkInterval = -1;
            info.activeBatch = active;
            fCalibration->client->registerWithInfo(QJLocationProvider_Type::kNotificationWifiLocationBatched,
                                                   info);
            fCalibration->batchRegistered = true;
        }
        const auto& vendor = universe()->vendor();
        if (vendor && vendor->isServiceEnabled("QJFilteredLocationController")) {
            fPassive = std::make_unique<LocationLink>();
            fPassive->client = QJLocationProvider_Type::Client::create(
                "QJFilteredLocationController", universe(),
                [](int, const QJLocationProvider_Type::Notification& n,
                   const QJLocationProvider_Type::NotificationData& d, void* context) {
                    static_cast<QJMotionState7*>(context)->onLocationNotification(int(n), d.location);
                },
                this);
            fPassive->client->registerForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
        }
    } else {
        // Reached only when location input has just been lost: if it was already off, the early
        // return above was taken.
        resetVehicularFalsePositiveSuppressionStates();
    }
    fAuthorizedForLocation = forLocation;
    fActiveScanning = active;
}

void QJMotionState7::onLocationNotification(int notification, const QJDaemonLocation& location) {
    const QJNotificationEntry entry("QJMotionState7::onLocationNotification", *universe()->silo(), this);
    MutexLock lock(mutex());
    if (notification == QJLocationProvider_Type::kNotificationLocation ||
        notification == QJLocationProvider_Type::kNotificationLocationLeech) {
        updateVisitByLocation(location);
        logLocation(notification, location);
    }
}

void QJMotionState7::onCalibrationNotification(int notification,
                                               const QJLocationProvider_Type::NotificationData& data) {
    const QJNotificationEntry entry("QJMotionState7::onLocationNotification", *universe()->silo(), this);
    MutexLock lock(mutex());
    if (notification == QJLocationProvider_Type::kNotificationServiceAuthorization) {
        // The active flag is carried over as it stands; the next live report or history query
        // works it out again from fLastQuery.
        updateStateOnAuthorization(checkAuthorization(), fActiveScanning);
    } else if (notification == QJLocationProvider_Type::kNotificationWifiLocationBatched) {
        // The visit is updated once per batch, from the notification's own location. The locations
        // inside the batch are only logged.
        updateVisitByLocation(data.location);
        if (data.batchedLocations)
            for (uint32_t i = 0; i < data.batchedLocations->count(); ++i)
                logLocation(notification, data.batchedLocations->locationAt(i));
    }
}

void QJMotionState7::logLocation(int notification, const QJDaemonLocation& location) {
    // Copies: the record is packed. The position is the user's: private in the log.
    const int type = location.type;
    const double speed = location.speed, speedAccuracy = location.speedAccuracy,
                 timestamp = location.timestamp;
    const double accuracy = location.horizontalAccuracy;
    const double latitude = location.coordinate.latitude, longitude = location.coordinate.longitude;
    // One line for every fix the service hears: a debug line.
    PVLOG_DEBUG(
        QJMotionStateLog(),
        "Notification, Type, Speed, SpeedUncertainty, LocationTimestamp, hAcc, Lat, Long, %d, %d, %f, %f, "
        "%f, %f, %{private}f, %{private}f",
        notification, type, speed, speedAccuracy, timestamp, accuracy, latitude, longitude);
    if (fLogReplay)
        QJMotionStateReplay::logLocation(location, fLogLatLong);
}

ALActivityLog QJMotionState7::activityLogEntry(const MotionState& report) {
    ALActivityLog entry;
    entry.setTimestamp(report.startTime);
    ALMotionState& state = entry.mutableMotionState();
    // The coprocessor's type bits and confidence as they came; the record keeps unknown values as is.
    state.mutableMotion().setType(static_cast<int32_t>(report.motionType));
    state.mutableMotion().setConfidence(static_cast<int32_t>(report.confidence));
    state.setRegularEntry(true);
    return entry;
}

void QJMotionState7::logToActivityLogger(const MotionState& report) {
    QJActivityLoggerLogData(universe(), activityLogEntry(report));
}

// Stores and reports an older state without comparing it to the current activity. The current
// activity, the static count and the activity log are left as they are.
void QJMotionState7::onOldActivityData(const MotionState& report) {
    const QJNotificationEntry entry("QJMotionState7::onOldActivityData", *universe()->silo(), this);
    MutexLock lock(mutex());
    recordMotionState(report);
    QJMotionActivity activity;
    QJMotionStateUtils::toMotionActivity(activity, report);
    notifyMotionStateReport(activity);
}

void QJMotionState7::recordMotionState(const MotionState& report) {
    if (fStoreDirectly) {
        addToAggregator(report);
        return;
    }
    // One insertion may release several reports, or none. What stays behind waits for the filter
    // timer, which is therefore set again after each insertion.
    for (const MotionState& ready : fFilter->insert(report))
        addToAggregator(ready);
    rescheduleFilterTimer();
}

void QJMotionState7::addToAggregator(const MotionState& report) {
    fHistory->addSuspectRecord(report);
    // The first pass waits until a record arrives with the database ready. The flag limits this to
    // one pass per object; later ones come from the timer.
    if (!fAggregatedOnce && fHistory->isDatabaseReady()) {
        fAggregatedOnce = true;
        aggregateRecords();
    }
}

void QJMotionState7::aggregateRecords() {
    const double machine = double(PVMachAbsoluteTime()) * 1e-9;
    if (fDetailedLogging)
        PVLOG_DEFAULT(QJMotionStateLog(), "Aggregating records start %f, count ~%d", machine,
                      int(fHistory->getNumberOfRecords()));
    fHistory->aggregateRecords(fRules);
    const int32_t count = fHistory->getNumberOfRecords();
    if (fDetailedLogging)
        PVLOG_DEFAULT(QJMotionStateLog(), "Aggregating records stop %f, count ~%d",
                      double(PVMachAbsoluteTime()) * 1e-9, int(count));
    const int32_t estimate = fHistory->estimateRecordsNeeded(fRules);
    // Only a warning; nothing is removed here. With an estimate of 100, a count of 120 is accepted
    // and 121 is logged.
    if (double(count) > 1.2 * double(estimate))
        PVLOG_DEFAULT(
            QJMotionStateLog(),
            "#Warning Number of records after aggregation is %d and it greatly exceeds the number of "
            "records estimated to be needed %d",
            int(count), int(estimate));
}

void QJMotionState7::onFilterTimer() {
    MutexLock lock(mutex());
    // Stores what is due by now, then sets the timer for the next report still waiting.
    for (const MotionState& ready : fFilter->flushAt(PVAbsoluteTimeGetCurrent()))
        addToAggregator(ready);
    rescheduleFilterTimer();
}

void QJMotionState7::rescheduleFilterTimer() {
    MotionState pending;
    // The timer follows the first pending report, and is parked when the filter is empty.
    if (fFilter->firstPending(pending))
        fFilterTimer->setNextFireTime(QJMotionStateFilter::releaseTime(pending.startTime));
    else
        fFilterTimer->setNextFireTime(kQJTimerNever);
    fFilterTimer->updateScheduler();
}

void QJMotionState7::updateTouchState(bool touched, double time) {
    MutexLock lock(mutex());
    // Comes before the unchanged-state return, so that repeated touches extend the hold. Touches
    // at 0 and 0.4 seconds give one notification at the first and, with no further events, one
    // clearing at 1.4.
    if (touched) {
        fTouchTimer->setNextFireAfterDelay(kTouchHold);
        fTouchTimer->updateScheduler();
    }
    // Also absorbs the timer when an event has already cleared the touch, since that event does
    // not cancel it.
    if (int(touched) == fTouchState)
        return;
    fTouchState = int(touched);
    if (fLogReplay)
        QJMotionStateReplay::logTouch(touched, time);
    notifyClientsWithData(QJMotionState_Type::kNotificationTouch,
                          QJMotionState_Type::inducedMotionData(touched, time), false);
}

void QJMotionState7::updateVibrationState(bool vibrating) {
    MutexLock lock(mutex());
    // Extended before the comparison, as for touch: readings at 0 and 3 seconds hold the state
    // until 8 unless a zero reading comes first.
    if (vibrating) {
        fVibrationTimer->setNextFireAfterDelay(kVibrationHold);
        fVibrationTimer->updateScheduler();
    }
    if (int(vibrating) == fVibrationState)
        return;
    fVibrationState = int(vibrating);
    if (fLogReplay)
        QJMotionStateReplay::logVibration(vibrating);
    notifyClientsWithData(QJMotionState_Type::kNotificationVibration,
                          QJMotionState_Type::inducedMotionData(vibrating), false);
}

size_t QJMotionState7::queryMotionStates(bool isFromInternalClient, std::vector<QJMotionActivity>& out,
                                         double startTime, double endTime) {
    MutexLock lock(mutex());
    const double now = PVAbsoluteTimeGetCurrent();
    // An external query is the user's: it opens the active-scan window from now.
    updateStateOnAuthorization(fAuthorizedForLocation,
                               isActiveScanValid(isFromInternalClient ? fLastQuery : now, now));
    std::vector<MotionState> records;
    // Reads the history only, so reports still waiting in the filter are not in the answer.
    fHistory->getRecordsInRange(records, startTime, endTime);
    for (const MotionState& record : records) {
        QJMotionActivity activity;
        QJMotionStateUtils::toMotionActivity(activity, record);
        // Appends without clearing the caller's vector. If it already held 2 entries and 3 records
        // are found, it ends with 5 and the method returns 3.
        out.push_back(activity);
    }
    return records.size();
}
