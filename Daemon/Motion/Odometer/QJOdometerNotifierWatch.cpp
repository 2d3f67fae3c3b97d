/*
 * Implements the watch and companion variants, which turn fixes and barometer changes into
 * odometer and elevation notifications. Location, companion and signal-environment clients call
 * back through static functions; coprocessor batches are posted to the silo first. The watch
 * re-bases fixes onto its own running odometer and chooses between its own and the phone's floor
 * counts, while the companion publishes the distances of buffered fixes as they come. In both, an
 * authorization change rebuilds the location clients and then calls updateOdometerState(), which
 * matches GNSS and the power assertion to the Cycling clients. The state helpers assert that the
 * notifier's mutex is held.
 */
#include "Daemon/Motion/Odometer/QJOdometerNotifierWatch.h"

#include "Daemon/Analytics/QJElevationMTXAggregator.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Odometer/QJElevationController.h"
#include "Daemon/Motion/Odometer/QJOdometerLog.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentProviderTypes.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProviderProtocol.h"
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALElevation.h"
#include "External/ActivityLogger/QJActivityLoggerClient.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <algorithm>
#include <functional>
#include <limits>

namespace {
using Type = QJOdometerNotifier_Type;

// A coprocessor handler (called under the hub lock) that only posts its batch to the silo, where work runs
// while the owner lives.
template <class Entry>
std::function<void(std::shared_ptr<std::vector<Entry>>)>
postedToSilo(const std::shared_ptr<QJSilo>& silo, std::weak_ptr<int> alive,
             std::function<void(const std::vector<Entry>&)> work) {
    return [silo, alive, work](std::shared_ptr<std::vector<Entry>> batch) {
        // The lifetime is tested when the block runs, not when it is posted, so a batch queued
        // before the owner's destruction is dropped. The block shares ownership of the batch,
        // which therefore outlasts the handler call; a null batch is ignored.
        silo->async([alive, work, batch] {
            if (alive.lock() && batch)
                work(*batch);
        });
    };
}
} // namespace

namespace {
void watchLocationTrampoline(int client, const QJLocationProvider_Type::Notification& n,
                             const QJLocationProvider_Type::NotificationData& data, void* context) {
    // The context is the raw pointer given when the client was created. It does not keep the
    // notifier alive, so the destructor has to drop the clients while the object is still whole.
    auto* self = static_cast<QJOdometerNotifierWatch*>(context);
    QJNotificationEntry entry("QJOdometerNotifierWatch::onLocationNotification", *self->universe()->silo(), self);
    self->onLocationNotification(client, int32_t(n), data);
}

// The entry both variants build from a fix, before re-basing and speed smoothing.
QJOdometerEntry odometerEntryFromFix(const QJDaemonLocation& location, const QJDaemonLocationPrivate& priv) {
    QJOdometerEntry entry;
    entry.startTime = location.timestamp;
    entry.distance = priv.deltaDistance;
    entry.accuracy = priv.deltaDistanceAccuracy;
    entry.gpsAltitude = location.altitude;
    // Both speeds start from the same reading. The callers later replace gpsSpeed with the
    // windowed mean, and rawSpeed keeps what the fix reported.
    entry.gpsSpeed = location.speed;
    entry.rawSpeed = location.speed;
    entry.odometer = priv.odometer;
    entry.gpsSpeedAccuracy = location.speedAccuracy;
    entry.timestampGps = priv.timestampGps;
    entry.qualityMark = 0;
    entry.originDevice = priv.originDevice;
    entry.locationType = location.type;
    entry.groundAltitude = priv.groundAltitude;
    entry.groundAltitudeUncertainty = priv.groundAltitudeUncertainty;
    // The smoothed GNSS altitude and its uncertainty are the two values after the ground altitude;
    // their defaults (0, -1) say "none", which the entry must keep rather than claim an exact 0.
    entry.smoothedGPSAltitude = priv.auxiliaryValueA;
    entry.smoothedGPSAltitudeUncertainty = priv.auxiliaryValueB;
    // Degrees to radians, the factor being pi / 180 in single precision: a course of 90 becomes
    // about 1.5708. A negative course stays negative, -1 becoming about -0.0175.
    entry.gpsCourseRadians = location.course * 0.01745329238474369;
    entry.gpsCourseAccuracy = location.courseAccuracy;
    return entry;
}

const PVLogRef& odometerLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Odometer");
    return log;
}
// A motion setting read once, with its "motion default" line; from the given settings, else the motion
// thread's.
template <class T> T motionDefault(const QJMotionSettings* given, const char* key, const T& fallback) {
    return (given ? QJMotionDefaultsWrite<T>(given, key, fallback) : QJMotionDefaultsWrite<T>(key, fallback))
        .value;
}
} // namespace

// Builds the providers first, then the clients that refer to them, then the coprocessor handlers,
// and settles the authorization state last, because that step can start GNSS and change companion
// registrations and so needs all of these in place.
QJOdometerNotifierWatch::QJOdometerNotifierWatch(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                 bool inMemoryHistory, const QJMotionSettings* settings)
    : QJOdometerNotifier(universe, inMemoryHistory),
      fElevationController(
          std::make_unique<QJElevationController>(universe, history(), aggregator(), settings)) {
    // The lowest values let the first fix through the time check: the GNSS time is not positive,
    // so start times are compared, and the difference from the lowest double is a huge positive
    // number.
    fLastEntry.startTime = std::numeric_limits<double>::lowest();
    fLastEntry.timestampGps = std::numeric_limits<double>::lowest();
    fLastEntry.groundAltitudeUncertainty = 0;
    if (auto vendor = universe->vendor();
        vendor && vendor->isServiceEnabled("QJStreamingAwareLocationProvider")) {
        fStreamingProvider =
            vendor->proxyForService<QJStreamingAwareLocationProviderProtocol>("QJStreamingAwareLocationProvider");
        // The provider's side names its caller (recordings of the link key on it).
        if (fStreamingProvider)
            fStreamingProvider->setDelegateEntityName(Type::kServiceName);
    }
    // Must exist before createClients(), which dereferences it.
    fServiceProvider = std::make_shared<QJServiceLocationProvider>("MotionCalibration", universe);
    // The settling time and the source time-out are read (and logged) here but used by nothing of this
    // variant; the elevation controller reads its own time-out.
    motionDefault<double>(settings, "PressureSensorSettlingTime", 3600);
    motionDefault<double>(settings, "ElevationSourceTimeoutInterval", 15);
    fAllSources = motionDefault<bool>(settings, "LogAllDayElevationFromAllSources", false);
    // Held to the end of the constructor, since updateStateOnAuthorization() asserts that the
    // mutex is owned.
    MutexLock lock(mutex());
    createClients();
    fCompanionClient = QJCompanionNotifier_Type::Client::create(
        [](int, const QJCompanionNotifier_Type::Notification& n,
           const QJCompanionNotifier_Type::NotificationData& data, void* context) {
            auto* self = static_cast<QJOdometerNotifierWatch*>(context);
            QJNotificationEntry entry("QJOdometerNotifierWatch::onCompanionNotification", *self->universe()->silo(),
                                      self);
            self->onCompanionNotification(int32_t(n), data);
        },
        this, universe);
    // The connection status is followed from here on, whatever clients there are, because the
    // choice between watch and phone floor counts depends on it.
    setCompanionRegistration(QJCompanionNotifier_Type::kNotificationDetailedConnectionStatus, true);
    auto* coprocessor = QJMotionCoprocessorInterface::instance();
    if (coprocessor && coprocessor->isElevationAvailable()) {
        // Both streams are followed for the notifier's whole life: the elevation controller's estimators
        // and the fitness metrics take every change, whether or not a client listens at the moment.
        fFollowsElevation = true;
        {
            MutexLock countsLock(mutex());
            startElevationCounts();
        }
        coprocessor->setElevationHandler(postedToSilo<QJMotionCoprocessorInterface::ElevationChangeEntry>(
            universe->silo(), fHandlerLifetime, [this](const auto& batch) { onElevationEntries(batch); }));
        fFollowsCoarseElevation = true;
        coprocessor->setCoarseElevationHandler(
            postedToSilo<QJMotionCoprocessorInterface::CoarseElevationChangeEntry>(
                universe->silo(), fHandlerLifetime, [this](const auto& batch) { onCoarseElevationEntries(batch); }));
    }
    // If the answer equals the value fAuthorized starts with, this logs and changes nothing;
    // otherwise the clients made above are replaced by fresh ones.
    updateStateOnAuthorization(checkAuthorization());
}

// The lifetime goes first, so that batches already posted to the silo are dropped. The coprocessor
// handlers are cleared only where this object set them, as the coprocessor interface is shared.
// Clients go before the providers they were made from. The accuracy assertion is released
// directly, because disableGPS() is not called on this path, and shutdown() then gives back the
// power assertion.
QJOdometerNotifierWatch::~QJOdometerNotifierWatch() {
    fHandlerLifetime.reset();
    if (auto* coprocessor = QJMotionCoprocessorInterface::instance()) {
        if (fFollowsElevation)
            coprocessor->setElevationHandler(nullptr);
        if (fFollowsCoarseElevation)
            coprocessor->setCoarseElevationHandler(nullptr);
    }
    fServiceProviderClient.reset();
    fStreamingProviderClient.reset();
    fSignalEnvironmentClient.reset();
    if (fStreamingProvider && fGpsEnabled)
        fStreamingProvider->releaseAccuracyEnablementAssertionForClient(kAssertionClient);
    fStreamingProvider.reset();
    fCompanionClient.reset();
    fServiceProvider.reset();
    shutdown();
}

// Replaces the three clients, which ends the previous ones. The authorization and
// signal-environment registrations are made anew each time; without the first, a replaced client
// would no longer report the next authorization change. The streaming client is left unregistered,
// since enableGPS() adds its location registration when it is wanted.
void QJOdometerNotifierWatch::createClients() {
    fServiceProviderClient = QJServiceLocationProvider_Type::Client::create(*fServiceProvider, universe(),
                                                                            &watchLocationTrampoline, this);
    fServiceProviderClient->registerForNotification(QJLocationProvider_Type::kNotificationServiceAuthorization);
    fStreamingProviderClient = QJLocationProvider_Type::Client::create("QJStreamingAwareLocationProvider",
                                                                       universe(), &watchLocationTrampoline, this);
    fSignalEnvironmentClient = QJSignalEnvironmentProvider_Type::Client::create(
        [](int, const QJSignalEnvironmentProvider_Type::Notification& n,
           const QJSignalEnvironmentProvider_Type::NotificationData& data, void* context) {
            auto* self = static_cast<QJOdometerNotifierWatch*>(context);
            QJNotificationEntry entry("QJOdometerNotifierWatch::onSignalEnvironmentNotification",
                                      *self->universe()->silo(), self);
            self->onSignalEnvironmentNotification(int32_t(n), int32_t(data.signalEnvironment));
        },
        this, universe());
    fSignalEnvironmentClient->registerForNotification(QJSignalEnvironmentProvider_Type::kNotificationSignalEnvironment);
}

void QJOdometerNotifierWatch::onSignalEnvironmentNotification(int32_t notification, int32_t type) {
    if (notification != QJSignalEnvironmentProvider_Type::kNotificationSignalEnvironment)
        return;
    // The environment goes to the elevation metrics alone; nothing in the odometer path reads it.
    // Without an aggregator the notification has no effect.
    if (auto* aggregator = QJElevationMTXAggregator::instance())
        aggregator->setSignalEnvironment(type);
}

// Needs the mutex. Each call is logged, but only a real change goes further, so repeated
// authorization notifications with the same answer do not rebuild the clients.
void QJOdometerNotifierWatch::updateStateOnAuthorization(bool authorized) {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    QJ_COMMON_LOG(odometerLog(), kPVLogTypeDefault, 2, "Update location authorization, current, %d, new, %d",
                  int(fAuthorized), int(authorized));
    if (authorized == fAuthorized)
        return;
    // GNSS runs only while authorized, so a change that finds it on is a loss: updateOdometerState turns
    // it off (its line, the accuracy assertion); the fresh streaming client has no registration to drop.
    createClients();
    // Set before updateOdometerState(), which reads it to decide whether GNSS may run.
    fAuthorized = authorized;
    updateOdometerState();
}

// Works from the current state rather than from a change, so it can be called after any
// registration or authorization event: enabling, disabling and the assertion each check first
// whether there is something to do. GNSS depends on the Cycling count alone; a CyclingSpectator
// registration starts nothing by itself and hears entries while a Cycling client keeps GNSS on.
void QJOdometerNotifierWatch::updateOdometerState() {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    if (fAuthorized && clientCount(Type::kNotificationCycling) > 0) {
        enableGPS();
        if (!powerAssertion().isHeld())
            powerAssertion().takePowerAssertion("streaming odometer");
    } else {
        disableGPS();
        if (powerAssertion().isHeld())
            powerAssertion().releasePowerAssertion();
    }
    fElevationController->updateElevationSubscriptionClient(clientCount(Type::kNotificationElevation));
    updateCoarseElevationSubscription();
}

// The flag makes repeated calls harmless and pairs one take of the accuracy assertion with one
// release. Without it, each further client registration would register for locations and take the
// assertion again.
void QJOdometerNotifierWatch::enableGPS() {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    if (fGpsEnabled)
        return;
    QJ_COMMON_LOG(odometerLog(), kPVLogTypeInfo, 2, "Enable GPS; Start GPS subscription");
    fStreamingProviderClient->registerForNotification(QJLocationProvider_Type::kNotificationLocation);
    if (fStreamingProvider)
        fStreamingProvider->takeAccuracyEnablementAssertionForClientWithDesiredAccuracy(kAssertionClient, -1.0);
    fGpsEnabled = true;
}

// Undoes enableGPS() step by step. After an authorization loss the streaming client has already
// been replaced, but the accuracy assertion belongs to the provider and still has to be released
// here.
void QJOdometerNotifierWatch::disableGPS() {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    if (!fGpsEnabled)
        return;
    QJ_COMMON_LOG(odometerLog(), kPVLogTypeInfo, 2, "Disable GPS; Stop GPS subscription");
    fStreamingProviderClient->unregisterForNotification(QJLocationProvider_Type::kNotificationLocation);
    if (fStreamingProvider)
        fStreamingProvider->releaseAccuracyEnablementAssertionForClient(kAssertionClient);
    fGpsEnabled = false;
}

// Keeps the list and the client's registrations in step, with at most one entry per notification.
// A request for the state that already holds returns early, so callers can state what they want
// without tracking what they asked before. fCompanionClient must exist.
void QJOdometerNotifierWatch::setCompanionRegistration(int32_t notification, bool on) {
    auto it = std::find(fCompanionRegistrations.begin(), fCompanionRegistrations.end(), notification);
    if (on == (it != fCompanionRegistrations.end()))
        return;
    if (on) {
        fCompanionRegistrations.push_back(notification);
        fCompanionClient->registerForNotification(notification);
    } else {
        fCompanionRegistrations.erase(it);
        fCompanionClient->unregisterForNotification(notification);
    }
}

bool QJOdometerNotifierWatch::companionRegistered(int32_t notification) const {
    return std::find(fCompanionRegistrations.begin(), fCompanionRegistrations.end(), notification) !=
           fCompanionRegistrations.end();
}

bool QJOdometerNotifierWatch::watchCountsCoarseElevation() {
    auto* coprocessor = QJMotionCoprocessorInterface::instance();
    return coprocessor && coprocessor->isElevationAvailable() && QJPlatformInfo::motionCaps().bit(31);
}

// Picks the source of floor counts. Without clients both sides are off. With all sources logged
// the phone is registered and the watch runs if it can count. Otherwise the watch counts while no
// capable phone is connected, and the phone counts in the remaining cases. For example, when a
// capable phone connects to a counting watch that has a client, the watch is switched off and the
// phone registered, so one climb is not counted twice.
void QJOdometerNotifierWatch::updateCoarseElevationSubscription() {
    // Null when this notifier did not install the coarse handler, so it does not switch a stream
    // it does not follow.
    auto* coprocessor = fFollowsCoarseElevation ? QJMotionCoprocessorInterface::instance() : nullptr;
    const int32_t phone =
        QJCompanionNotifier_Type::notificationForOdometerNotification(Type::kNotificationCoarseElevation);
    const bool watchCounts = watchCountsCoarseElevation();
    const char* text;
    if (clientCount(Type::kNotificationCoarseElevation) == 0) {
        if (coprocessor)
            coprocessor->setCoarseElevationEnabled(false);
        setCompanionRegistration(phone, false);
        text = "CoarseElevation,src,phone,0,watch,0";
    } else if (fAllSources) {
        if (coprocessor && watchCounts)
            coprocessor->setCoarseElevationEnabled(true);
        setCompanionRegistration(phone, true);
        text = "CoarseElevation,phone,1,watch,1";
    } else if (watchCounts && !fPhoneElevationAvailable) {
        if (coprocessor)
            coprocessor->setCoarseElevationEnabled(true);
        setCompanionRegistration(phone, false);
        text = "CoarseElevation,src,phone,0,watch,1";
    } else {
        // Also reached by a watch that cannot count while no phone is connected. The registration
        // is made anyway and is then in place when a phone appears.
        if (coprocessor)
            coprocessor->setCoarseElevationEnabled(false);
        setCompanionRegistration(phone, true);
        text = "CoarseElevation,src,phone,1,watch,0";
    }
    QJ_COMMON_LOG(QJOdometerPressureLog(), kPVLogTypeInfo, 2, "%{public}s", text);
}

void QJOdometerNotifierWatch::updatePhoneWorkoutElevationSubscription(bool subscribe) {
    // Only posts the change, so the caller returns before the registration is altered. The weak
    // reference is tested on the silo, and a request overtaken by the destructor is dropped.
    universe()->silo()->async([this, subscribe, alive = std::weak_ptr<int>(fHandlerLifetime)] {
        if (!alive.lock())
            return;
        setCompanionRegistration(
            QJCompanionNotifier_Type::notificationForOdometerNotification(Type::kNotificationElevation), subscribe);
    });
}

void QJOdometerNotifierWatch::onLocationNotification(int, int32_t notification,
                                                     const QJLocationProvider_Type::NotificationData& data) {
    MutexLock lock(mutex());
    switch (notification) {
    case QJLocationProvider_Type::kNotificationServiceAuthorization:
        // The payload is not read: the notification is just a prompt to ask for the authorization
        // again.
        updateStateOnAuthorization(checkAuthorization());
        break;
    case QJLocationProvider_Type::kNotificationLocation:
        // A batch of one is delivered through the plain fields, so the else branch covers it.
        // Larger batches are taken in index order, which matters because updateOdometerWithEntry()
        // refuses a fix that is not later than the one before: for a batch in reverse order, only
        // the first fix could count.
        if (data.batchedLocations && data.batchedLocations->count() > 1) {
            const auto& batch = *data.batchedLocations;
            PVLOG_DEFAULT(odometerLog(), "Location batch notification size %ld", long(batch.count()));
            for (uint32_t i = 0; i < batch.count(); ++i)
                notifyLocation(batch.locationAt(i), batch.privateAt(i));
        } else {
            notifyLocation(data.location, data.locationPrivate);
        }
        break;
    default:
        QJ_COMMON_LOG(odometerLog(), kPVLogTypeError, 0,
                      "#Warning Received unhandled location provider notification, %d", notification);
        break;
    }
}

// Carries one fix through to the clients. The metrics receive it before any filter, so they also
// see fixes that the odometer drops. After that come the distance and type filter, the re-basing
// onto the running odometer, the speed smoothing, the elevation controller and finally the
// notification. Needs the mutex.
void QJOdometerNotifierWatch::notifyLocation(const QJDaemonLocation& location, const QJDaemonLocationPrivate& priv) {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    // Copied out of the packed fix before use.
    const QJClientLocationCoordinate coordinate = location.coordinate;
    const double horizontalAccuracy = location.horizontalAccuracy;
    if (auto* aggregator = QJElevationMTXAggregator::instance()) {
        // The aggregator counts each sample under the origin device it holds, so this fix's goes first.
        aggregator->setOriginDevice(priv.originDevice);
        QJElevationMTXAggregator::ElevationLocationSample sample;
        sample.currentTime = PVAbsoluteTimeGetCurrent();
        sample.privateTime = priv.timestampGps;
        sample.latitude = coordinate.latitude;
        sample.longitude = coordinate.longitude;
        sample.horizontalAccuracy = horizontalAccuracy;
        sample.groundAltitude = priv.groundAltitude;
        sample.groundAltitudeUncertainty = priv.groundAltitudeUncertainty;
        sample.privateValueA = priv.slope;
        sample.privateValueB = priv.maxAbsSlope;
        aggregator->feedLocation(sample);
        PVLOG_DEBUG(QJOdometerPressureLog(),
                    "{\"msg%{public}.0s\":\"QJElevationMTXAggregator\", \"Origin Device\":%{private}d}", "",
                    int(priv.originDevice));
    }
    // Takes the ground altitude together with its uncertainty, since a negative uncertainty is
    // what tells an unknown altitude from a real 0 m.
    QJFitnessTrackingMTX::instance().updateLocation(coordinate.latitude, coordinate.longitude, priv.groundAltitude,
                                                   priv.groundAltitudeUncertainty);
    QJOdometerEntry entry = odometerEntryFromFix(location, priv);
    const bool gnss = location.type == 1 || location.type == 3;
    // A negative value in any of the three distance fields, or a type other than 1 and 3, drops
    // the fix before fLastEntry is touched. The next accepted fix is then measured from the last
    // accepted one: with 100 accepted, a dropped fix and then 130 from the same source, the
    // distance is 30 and nothing is lost.
    if (priv.odometer < 0 || priv.deltaDistance < 0 || priv.deltaDistanceAccuracy < 0 || !gnss) {
        PVLOG_INFO(odometerLog(),
                   "Drop entry! distance, %.8f, startTime, %.8f, gps altitude, %.8f, odometer, %.8f, accuracy, "
                   "%.8f, gpsSpeed, %.8f, gpsSpeedAccuracy, %.8f, timestampGps, %.8f, rawSpeed, %.8f, originDevice, "
                   "%d, locationType: %d",
                   entry.distance, entry.startTime, entry.gpsAltitude, entry.odometer, entry.accuracy, entry.gpsSpeed,
                   entry.gpsSpeedAccuracy, entry.timestampGps, entry.rawSpeed, int(entry.originDevice),
                   int(entry.locationType));
        return;
    }
    // A refused fix leaves the last entry and the running odometer as they were, and it does not
    // reach the speed window below.
    if (!updateOdometerWithEntry(fLastEntry, fOdometer, entry, PVAbsoluteTimeGetCurrent()))
        return;
    // Comes after the time check, so that a repeated or outdated fix cannot weigh on the mean.
    // fLastEntry has already been stored and keeps the unsmoothed speed.
    entry.gpsSpeed = averageRecentSpeed(entry);
    QJ_COMMON_LOG(odometerLog(), kPVLogTypeInfo, 2,
                  "Notifying odometer clients, distance, %.8f, startTime, %.8f, gps altitude, %.8f, odometer, %.8f, "
                  "accuracy, %.8f, gpsSpeed, %.8f, gpsSpeedAccuracy, %.8f, timestampGps, %.8f, rawSpeed, %.8f, "
                  "originDevice, %d, locationType, %d, groundAltitude, %.8f, groundAltitudeUncertainty, %.8f, "
                  "smoothedGPSAltitude, %.8f, smoothedGPSAltitudeUncertainty, %.8f, gpsCourseRadians, %.8f, "
                  "gpsCourseAccuracy, %.8f",
                  entry.distance, entry.startTime, entry.gpsAltitude, entry.odometer, entry.accuracy, entry.gpsSpeed,
                  entry.gpsSpeedAccuracy, entry.timestampGps, entry.rawSpeed, int(entry.originDevice),
                  int(entry.locationType), entry.groundAltitude, entry.groundAltitudeUncertainty,
                  entry.smoothedGPSAltitude, entry.smoothedGPSAltitudeUncertainty, entry.gpsCourseRadians,
                  entry.gpsCourseAccuracy);
    // The controller receives the entry in its final form, with the re-based odometer and the
    // smoothed speed, as the clients do.
    fElevationController->feedOdometer(entry);
    Type::NotificationData data;
    data.odometer = entry;
    notifyClientsWithData(Type::kNotificationCyclingSpectator, data, false);
}

// Turns a source's own odometer into a running total that survives source changes. The last entry
// keeps the source's reading, and the odometer argument keeps the total. With a last reading of
// 1000 and a total of 50, a reading of 1012 from the same source gives distance 12 and total 62.
// If another source then reports 300, the distance is 0 and the total stays 62; its next reading
// of 305 adds 5, giving 67.
bool QJOdometerNotifierWatch::updateOdometerWithEntry(QJOdometerEntry& last, double& odometer,
                                                      QJOdometerEntry& entry, double now) {
    PVLOG_DEBUG(odometerLog(), "Incoming odometer, %.8f", entry.odometer);
    // GNSS times are compared only when both are positive. Mixing a GNSS time with a start time
    // would compare two different clocks.
    const bool gpsTimes = last.timestampGps > 0 && entry.timestampGps > 0;
    const double elapsed = gpsTimes ? entry.timestampGps - last.timestampGps : entry.startTime - last.startTime;
    // The negated test refuses a duplicate (elapsed 0), a step backwards and NaN alike. The second
    // test refuses a fix whose GNSS time lies more than kStaleFixSeconds before now. Neither the
    // last entry nor the total has changed at this point.
    if (!(elapsed > 0) || entry.timestampGps + kStaleFixSeconds < now) {
        QJ_COMMON_LOG(odometerLog(), kPVLogTypeDefault, 2,
                      "#Warning Current odometer sample fails time check. "
                      "Gps,%.2lf,%.2lf,startTime,%.2lf,%.2lf,odometer,%.2lf,%.2lf",
                      last.timestampGps, entry.timestampGps, last.startTime, entry.startTime, last.odometer,
                      entry.odometer);
        return false;
    }
    double delta = 0;
    // Readings can be subtracted only within one source, which here means the same origin device
    // and the same location type. Two sources count from different origins, so their difference is
    // not a distance travelled.
    if (last.originDevice == entry.originDevice && last.locationType == entry.locationType) {
        // A falling reading is taken as a restart of the source. The distance stays 0, so the
        // total does not shrink, and the lower reading becomes the base for the next difference.
        if (entry.odometer < last.odometer)
            QJ_COMMON_LOG(odometerLog(), kPVLogTypeDefault, 2,
                          "Source may have reset. Gps,%.2lf,%.2lf,startTime,%.2lf,%.2lf,odometer,%.2lf,%.2lf",
                          last.timestampGps, entry.timestampGps, last.startTime, entry.startTime, last.odometer,
                          entry.odometer);
        else
            delta = entry.odometer - last.odometer;
    } else {
        QJ_COMMON_LOG(odometerLog(), kPVLogTypeDefault, 2,
                      "Odometer source change,previous,%lf,current,%lf,previousType,%d,type,%d", last.odometer,
                      entry.odometer, int(last.locationType), int(entry.locationType));
    }
    // Must come before the entry is re-based, because the last entry has to hold the source's own
    // reading. In the example above, storing the total of 62 instead of 1012 would turn a next
    // reading of 1020 into a distance of 958 instead of 8.
    last = entry;
    odometer += delta;
    entry.distance = delta;
    entry.odometer = odometer;
    return true;
}

void QJOdometerNotifierWatch::publishCoarse(const QJCoarseElevationChangeEntry& sample) {
    Type::NotificationData data;
    // Clients receive the result of the fusion, while the activity log below records the sample as
    // it arrived, with its own source. Watch and phone samples both come through here, so the
    // fusion sees them in the order of their arrival.
    data.coarseElevation = fCoarseElevationFusion.feedSample(sample);
    notifyClientsWithData(Type::kNotificationCoarseElevation, data, false);
    ALActivityLog log;
    log.setTimestamp(sample.startTime);
    log.mutableCoarseElevation().setElevationAscended(sample.elevationAscended);
    log.mutableCoarseElevation().setSource(sample.source);
    QJActivityLoggerLogData(universe(), log);
}

// Runs on the silo, where the coprocessor handler posted it. Each change is given source 1, the
// watch; the companion variant publishes its own changes with source 0.
void QJOdometerNotifierWatch::onCoarseElevationEntries(
    const std::vector<QJMotionCoprocessorInterface::CoarseElevationChangeEntry>& batch) {
    MutexLock lock(mutex());
    for (const auto& change : batch)
        publishCoarse(QJCoarseElevationChangeEntry{change.startTime, change.floorsAscended, 1});
}

// Receives what the phone sends: its connection state, its elevation entries and its floor counts.
// The last two are checked again on arrival, because a notification can still come in after the
// conditions for its registration have changed.
void QJOdometerNotifierWatch::onCompanionNotification(int32_t notification,
                                                      const QJCompanionNotifier_Type::NotificationData& data) {
    MutexLock lock(mutex());
    switch (notification) {
    case QJCompanionNotifier_Type::kNotificationDetailedConnectionStatus: {
        const auto& info = data.connectionInfo;
        const bool available = info.connected && info.elevationCapable;
        // The floor-count source is chosen again only when the combined answer changes.
        if (available != fPhoneElevationAvailable) {
            fPhoneElevationAvailable = available;
            updateCoarseElevationSubscription();
        }
        // Told every time, since the two flags can change without changing their combination: a
        // phone that connects but cannot count elevation leaves the availability false, yet the
        // controller still learns of the connection.
        fElevationController->updatePhoneConnectionStatus(info.connected, info.elevationCapable);
        break;
    }
    case QJCompanionNotifier_Type::kNotificationOdometerElevation: {
        // While the controller does not accept the phone as a source, its entries are dropped here
        // and are neither remembered nor published.
        if (!fElevationController->phoneSourceAvailable())
            break;
        Type::NotificationData out;
        out.elevation = fElevationController->elevationUpdatePhone(data.elevation);
        // Takes the controller's result and not the phone's raw entry, so that currentElevation()
        // later answers with the same counts the clients were sent.
        noteElevation(out.elevation);
        notifyClientsWithData(Type::kNotificationElevationSpectator, out, false);
        break;
    }
    case QJCompanionNotifier_Type::kNotificationCoarseElevation: {
        // The last client has gone but the phone is still sending: this sample is discarded and
        // the registration withdrawn.
        if (clientCount(Type::kNotificationCoarseElevation) == 0) {
            setCompanionRegistration(notification, false);
            break;
        }
        // With all sources logged, a watch that counts on its own keeps its own series: a phone sample
        // withdraws the phone registration until the next subscription update.
        if (fAllSources && watchCountsCoarseElevation()) {
            setCompanionRegistration(notification, false);
            break;
        }
        QJCoarseElevationChangeEntry sample = data.coarseElevation;
        publishCoarse(sample);
        break;
    }
    default:
        break;
    }
}

// Converts a coprocessor entry without using the notifier's state, which lets the companion
// variant share it. The source is set to the watch, so the companion has to overwrite it
// afterwards.
QJElevationChangeEntry
QJOdometerNotifierWatch::watchEntry(const QJMotionCoprocessorInterface::ElevationChangeEntry& in) {
    QJElevationChangeEntry out;
    // The coprocessor's entry dates one instant twice: its arrival in seconds since boot (timestamp) and
    // the same arrival in absolute time (startTime, converted by the hub). Both times of the watch entry
    // are absolute (a client's sample ends at its timestamp), so the arrival enters in absolute time.
    out.timestamp = in.startTime;
    out.startTime = in.startTime;
    out.elevationAscended = in.elevationUp;
    out.elevationDescended = in.elevationDown;
    out.source = kQJElevationSourceWatch;
    out.deltaSteps = in.deltaSteps;
    out.pressureAmplitude = in.pressureAmplitude;
    out.flightFailFlags = in.flightFlags;
    out.averageFilteredPressure = in.averageFilteredPressure;
    return out;
}

void QJOdometerNotifierWatch::onElevationEntries(
    const std::vector<QJMotionCoprocessorInterface::ElevationChangeEntry>& batch) {
    MutexLock lock(mutex());
    if (!fFollowsElevation)
        return;
    // The whole batch is converted first because the controller is given an iterator into this
    // vector. The vector must not change while the loop below runs, or those iterators would
    // become invalid.
    std::vector<QJElevationChangeEntry> entries;
    entries.reserve(batch.size());
    for (const auto& entry : batch)
        entries.push_back(watchEntry(entry));
    std::vector<QJElevationChangeEntry> out;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        fElevationController->elevationUpdateWatch(it, out);
    // What is remembered and published is what the controller put into the output, not the batch
    // itself. If it adds nothing, clients hear nothing and the last known elevation stays.
    for (const auto& entry : out) {
        Type::NotificationData data;
        data.elevation = entry;
        noteElevation(entry);
        notifyClientsWithData(Type::kNotificationElevationSpectator, data, false);
    }
}

namespace {
void companionLocationTrampoline(int client, const QJLocationProvider_Type::Notification& n,
                                 const QJLocationProvider_Type::NotificationData& data, void* context) {
    static_cast<QJOdometerNotifierCompanion*>(context)->onLocationNotification(client, int32_t(n), data);
}
} // namespace

// Makes the clients at once, but leaves the location controller and the GNSS provider unregistered
// until the authorization is known. The coprocessor handlers are installed for the notifier's
// whole life, while the delivery of floor counts is switched by updateOdometerState().
QJOdometerNotifierCompanion::QJOdometerNotifierCompanion(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                         bool inMemoryHistory)
    : QJOdometerNotifier(universe, inMemoryHistory) {
    fServiceProvider = std::make_shared<QJServiceLocationProvider>("MotionCalibration", universe);
    makeLocationClients();
    makeServiceProviderClient();
    auto* coprocessor = QJMotionCoprocessorInterface::instance();
    if (coprocessor && coprocessor->isElevationAvailable()) {
        fFollowsElevation = true;
        {
            MutexLock countsLock(mutex());
            startElevationCounts();
        }
        coprocessor->setElevationHandler(postedToSilo<QJMotionCoprocessorInterface::ElevationChangeEntry>(
            universe->silo(), fHandlerLifetime, [this](const auto& batch) { onElevationEntries(batch); }));
        coprocessor->setCoarseElevationHandler(
            postedToSilo<QJMotionCoprocessorInterface::CoarseElevationChangeEntry>(
                universe->silo(), fHandlerLifetime,
                [this](const auto& batch) { notifyCoarseElevation(batch); }));
    }
    // Needed for updateStateOnAuthorization(), which asserts ownership. The call comes last
    // because it may replace the clients and switch the coprocessor.
    MutexLock lock(mutex());
    updateStateOnAuthorization(checkAuthorization());
}

QJOdometerNotifierCompanion::~QJOdometerNotifierCompanion() {
    // Dropped first, so that batches still waiting on the silo find the owner gone.
    fHandlerLifetime.reset();
    // One flag covers both handlers here, as the constructor installs them together.
    if (fFollowsElevation)
        if (auto* coprocessor = QJMotionCoprocessorInterface::instance()) {
            coprocessor->setElevationHandler(nullptr);
            coprocessor->setCoarseElevationHandler(nullptr);
        }
    fLocationControllerClient.reset();
    fGnssProviderClient.reset();
    // Goes before fServiceProvider, from which the client was made.
    fServiceProviderClient.reset();
    fServiceProvider.reset();
    shutdown();
}

// Assigning the new clients destroys the old ones. Nothing is registered here; the callers add the
// registrations that suit the authorization state.
void QJOdometerNotifierCompanion::makeLocationClients() {
    // The location controller's clients speak the provider protocol; naming the service keeps this
    // library off the controller's own.
    fLocationControllerClient = QJLocationProvider_Type::Client::create("QJLocationController", universe(),
                                                                        &companionLocationTrampoline, this);
    fGnssProviderClient =
        QJLocationProvider_Type::Client::create("QJGnssProvider", universe(), &companionLocationTrampoline, this);
}

void QJOdometerNotifierCompanion::makeServiceProviderClient() {
    fServiceProviderClient = QJServiceLocationProvider_Type::Client::create(*fServiceProvider, universe(),
                                                                            &companionLocationTrampoline, this);
    // Renewed with each new client, because this registration is what brings later authorization
    // changes back to updateStateOnAuthorization().
    fServiceProviderClient->registerForNotification(QJLocationProvider_Type::kNotificationServiceAuthorization);
}

// Rebuilds the clients on a real change, with the mutex held. The order matters: GNSS is turned
// off through the old clients while they still exist, the new ones are made, and the new state is
// stored before updateOdometerState() acts on it.
void QJOdometerNotifierCompanion::updateStateOnAuthorization(bool authorized) {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    QJ_COMMON_LOG(odometerLog(), kPVLogTypeDefault, 2, "Update location authorization, current, %d, new, %d",
                  int(fAuthorized), int(authorized));
    if (authorized == fAuthorized)
        return;
    // Fresh clients carry no registration of the previous state: a loss while GNSS runs turns it off
    // through disableGPS (its line, the old clients' location registrations ended), and a gain finds it
    // off, for updateOdometerState to turn on again.
    if (!authorized)
        disableGPS();
    // The clients made next have no location registration, so the flag must say off. If it stayed
    // on, enableGPS() would return early and GNSS would not be started for waiting clients.
    fGpsEnabled = false;
    makeLocationClients();
    // The companion's odometer entries come from this buffered stream. It follows the
    // authorization alone, so entries are published while authorized even when no Cycling client
    // has GNSS running.
    if (authorized)
        fLocationControllerClient->registerForNotification(QJLocationProvider_Type::kNotificationOdometerBuffered);
    makeServiceProviderClient();
    fAuthorized = authorized;
    updateOdometerState();
}

// Brings GNSS, the power assertion and the floor counting in line with the current clients. It can
// be repeated, because GNSS and the assertion are touched only when their state differs. Floor
// counting needs a client but does not depend on the location authorization.
void QJOdometerNotifierCompanion::updateOdometerState() {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    if (clientCount(Type::kNotificationCycling) > 0 && fAuthorized) {
        enableGPS();
        if (!powerAssertion().isHeld()) {
            PVLOG_DEFAULT(QJMotionLogHandle(), "Taking gps odometer power assertion.");
            powerAssertion().takePowerAssertion("streaming odometer");
        }
    } else {
        disableGPS();
        if (powerAssertion().isHeld()) {
            PVLOG_DEFAULT(QJMotionLogHandle(), "Releasing gps odometer power assertion.");
            powerAssertion().releasePowerAssertion();
        }
    }
    if (fFollowsElevation)
        if (auto* coprocessor = QJMotionCoprocessorInterface::instance())
            coprocessor->setCoarseElevationEnabled(clientCount(Type::kNotificationCoarseElevation) > 0);
}

void QJOdometerNotifierCompanion::enableGPS() {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    if (fGpsEnabled)
        return;
    PVLOG_DEFAULT(QJMotionLogHandle(), "Enable GPS; Start GPS subscription");
    // The first registration for locations at the GNSS provider starts the receiver.
    fGnssProviderClient->registerForNotification(QJLocationProvider_Type::kNotificationLocation);
    // Adds the service's own session to the GNSS registration. Location notifications from either
    // client end in retrieveLocation() and publish nothing; the flag below keeps the two
    // registrations paired with the two removals in disableGPS().
    fServiceProviderClient->registerForNotification(QJLocationProvider_Type::kNotificationLocation);
    fGpsEnabled = true;
}

// Ends both registrations made by enableGPS(). On an authorization loss it has to run before the
// clients are replaced, since it speaks to the clients that hold them.
void QJOdometerNotifierCompanion::disableGPS() {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    if (!fGpsEnabled)
        return;
    PVLOG_DEFAULT(QJMotionLogHandle(), "Disable GPS; Stop GPS subscription");
    fGnssProviderClient->unregisterForNotification(QJLocationProvider_Type::kNotificationLocation);
    fServiceProviderClient->unregisterForNotification(QJLocationProvider_Type::kNotificationLocation);
    fGpsEnabled = false;
}

void QJOdometerNotifierCompanion::onLocationNotification(int, int32_t notification,
                                                         const QJLocationProvider_Type::NotificationData& data) {
    MutexLock lock(mutex());
    switch (notification) {
    case QJLocationProvider_Type::kNotificationOdometerBuffered:
        // Tested once for the whole delivery, before its fixes are published. The test also
        // remembers the delivery, so calling it a second time for the same data would report it as
        // handled.
        if (isBufferedOdometryHandled(data))
            break;
        // As on the watch, a batch of one falls to the else branch, which reads the plain fields.
        if (data.batchedLocations && data.batchedLocations->count() > 1) {
            const auto& batch = *data.batchedLocations;
            PVLOG_DEFAULT(QJMotionLogHandle(), "Location batch notification size %ld", long(batch.count()));
            for (uint32_t i = 0; i < batch.count(); ++i)
                notifyLocation(batch.locationAt(i), batch.privateAt(i));
        } else {
            notifyLocation(data.location, data.locationPrivate);
        }
        break;
    case QJLocationProvider_Type::kNotificationServiceAuthorization:
        updateStateOnAuthorization(checkAuthorization());
        break;
    case QJLocationProvider_Type::kNotificationLocation: {
        // Asking the bundle keeps its location session in use; the answer itself is not needed.
        QJDaemonLocation ignored;
        fServiceProvider->retrieveLocation(&ignored);
        break;
    }
    default:
        PVLOG_DEFAULT(QJMotionLogHandle(), "#Warning Received unhandled location notification, %d",
                      notification);
        break;
    }
}

// The location controller hands its kept buffered odometry to each new registrant, and every
// authorization change registers a fresh client: that delivery ends with the same fix as the one handled
// last, and publishing it again would count its distance twice.
bool QJOdometerNotifierCompanion::isBufferedOdometryHandled(
    const QJLocationProvider_Type::NotificationData& data) {
    // A delivery is identified by its last fix. The choice between batch and plain fields must
    // match the one made when publishing, or the fix compared would not be the one published.
    const bool batch = data.batchedLocations && data.batchedLocations->count() > 1;
    const QJDaemonLocation location =
        batch ? data.batchedLocations->locationAt(data.batchedLocations->count() - 1) : data.location;
    const QJDaemonLocationPrivate priv =
        batch ? data.batchedLocations->privateAt(data.batchedLocations->count() - 1) : data.locationPrivate;
    const std::array<double, 4> last = {location.timestamp, priv.timestampGps, priv.odometer,
                                        priv.deltaDistance};
    // All four values must be exactly equal. If the last fix handled had time 500, GNSS time 500,
    // odometer 120 and distance 4, a delivery ending in the same four values is skipped, while one
    // ending at odometer 124 is new and replaces the remembered values.
    if (fLastBufferedFix == last) {
        PVLOG_DEBUG(odometerLog(), "Buffered odometry already handled, %.3f", location.timestamp);
        return true;
    }
    fLastBufferedFix = last;
    return false;
}

// Shorter than the watch's path: there is no type filter, no time check and no running total, so
// the entry keeps the fix's own distance and odometer. This is why a repeated delivery has to be
// stopped earlier, in isBufferedOdometryHandled().
void QJOdometerNotifierCompanion::notifyLocation(const QJDaemonLocation& location,
                                                 const QJDaemonLocationPrivate& priv) {
    MutexLock lock(mutex());
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    // Returns before averageRecentSpeed(), so a fix without usable distance values does not enter
    // the speed window.
    if (priv.odometer < 0 || priv.deltaDistance < 0 || priv.deltaDistanceAccuracy < 0)
        return;
    QJOdometerEntry entry = odometerEntryFromFix(location, priv);
    entry.gpsSpeed = averageRecentSpeed(entry);
    PVLOG_DEFAULT(QJMotionLogHandle(), "Odometer(GPS),%f,%f,%f,%f,%f", entry.startTime, entry.distance,
                  entry.accuracy, entry.gpsAltitude, entry.gpsSpeed);
    Type::NotificationData data;
    data.odometer = entry;
    notifyClientsWithData(Type::kNotificationCyclingSpectator, data, false);
}

// Publishes every change of the batch directly, with no controller in between, and remembers each
// one, so that currentElevation() ends up holding the last entry of the batch.
void QJOdometerNotifierCompanion::onElevationEntries(
    const std::vector<QJMotionCoprocessorInterface::ElevationChangeEntry>& batch) {
    MutexLock lock(mutex());
    for (const auto& in : batch) {
        Type::NotificationData data;
        data.elevation = QJOdometerNotifierWatch::watchEntry(in);
        // Has to follow the conversion, which marks the entry as coming from the watch.
        data.elevation.source = kQJElevationSourcePhone;
        noteElevation(data.elevation);
        notifyClientsWithData(Type::kNotificationElevationSpectator, data, false);
    }
}

void QJOdometerNotifierCompanion::notifyCoarseElevation(
    const std::vector<QJMotionCoprocessorInterface::CoarseElevationChangeEntry>& batch) {
    MutexLock lock(mutex());
    // Covers a batch that was posted before the last client left. The batch is dropped whole and
    // the counting switched off again. As the activity log is written below, the phone's floors
    // are logged only while a client is registered.
    if (clientCount(Type::kNotificationCoarseElevation) == 0) {
        if (auto* coprocessor = QJMotionCoprocessorInterface::instance())
            coprocessor->setCoarseElevationEnabled(false);
        return;
    }
    for (const auto& change : batch) {
        PVLOG_DEFAULT(QJMotionLogHandle(), "onCoarseElevation,startTime,%f,ascended,%d,source,%d",
                      change.startTime, int(change.floorsAscended), 0);
        Type::NotificationData data;
        data.coarseElevation.startTime = change.startTime;
        data.coarseElevation.elevationAscended = change.floorsAscended;
        data.coarseElevation.source = 0;
        notifyClientsWithData(Type::kNotificationCoarseElevation, data, false);
        ALActivityLog log;
        log.setTimestamp(change.startTime);
        // The phone's own changes: only the watch names a source.
        log.mutableCoarseElevation().setElevationAscended(change.floorsAscended);
        QJActivityLoggerLogData(universe(), log);
    }
}

bool QJOdometerNotifierWatch::holdsPowerAssertion() {
    return powerAssertion().isHeld();
}
