#include "Daemon/Motion/Odometer/QJOdometerNotifierWatch.h"

#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Motion/Odometer/QJElevationController.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"
#include "Platform/Log/PVAssert.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/QJActivityLoggerClient.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"

#include <functional>

namespace {
using Type = QJOdometerNotifier_Type;

const PVLogRef& motionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
    return log;
}

// The power assertion follows the active odometer's clients.
void followOdometerClients(QJOdometerNotifier& notifier, QJPowerAssertion& assertion) {
    const bool active = notifier.clientCount(Type::kNotificationCycling) > 0;
    if (active && !assertion.isHeld())
        assertion.takePowerAssertion("streaming odometer");
    else if (!active && assertion.isHeld())
        assertion.releasePowerAssertion();
}

// A coprocessor handler (called under the hub lock) that only posts its batch to the silo, where work runs
// while the owner lives.
template <class Entry>
std::function<void(std::shared_ptr<std::vector<Entry>>)>
postedToSilo(const std::shared_ptr<QJSilo>& silo, std::weak_ptr<int> alive,
             std::function<void(const std::vector<Entry>&)> work) {
    return [silo, alive, work](std::shared_ptr<std::vector<Entry>> batch) {
        silo->async([alive, work, batch] {
            if (alive.lock() && batch)
                work(*batch);
        });
    };
}
} // namespace

QJOdometerNotifierWatch::QJOdometerNotifierWatch(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                 bool inMemoryHistory, const QJMotionSettings* settings)
    : QJOdometerNotifier(universe, inMemoryHistory),
      fElevationController(
          std::make_unique<QJElevationController>(universe, history(), aggregator(), settings)) {}

QJOdometerNotifierWatch::~QJOdometerNotifierWatch() {
    fHandlerLifetime.reset();
    if (fFollowsElevation)
        if (auto* coprocessor = QJMotionCoprocessorInterface::instance())
            coprocessor->setElevationHandler(nullptr);
    shutdown();
}

void QJOdometerNotifierWatch::updateOdometerState() {
    followOdometerClients(*this, powerAssertion());
    fElevationController->updateElevationSubscriptionClient(clientCount(Type::kNotificationElevation));
    const bool elevation =
        clientCount(Type::kNotificationElevation) + clientCount(Type::kNotificationElevationSpectator) > 0;
    if (elevation == fFollowsElevation)
        return;
    auto* coprocessor = QJMotionCoprocessorInterface::instance();
    if (!coprocessor)
        return;
    fFollowsElevation = elevation;
    PVLOG_DEFAULT(motionLog(), "Odometer, coprocessor elevation, %d", int(elevation));
    if (!elevation) {
        coprocessor->setElevationHandler(nullptr);
        return;
    }
    coprocessor->setElevationHandler(postedToSilo<QJMotionCoprocessorInterface::ElevationChangeEntry>(
        universe()->silo(), fHandlerLifetime, [this](const auto& batch) { onElevationEntries(batch); }));
}

void QJOdometerNotifierWatch::updatePhoneWorkoutElevationSubscription(bool subscribe) {
    // The phone's elevation reaches the watch through companion sync, which is not here yet.
    PVLOG_DEFAULT(motionLog(), "Odometer, phone workout elevation subscription, %d", int(subscribe));
}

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
    std::vector<QJElevationChangeEntry> entries;
    entries.reserve(batch.size());
    for (const auto& entry : batch)
        entries.push_back(watchEntry(entry));
    std::vector<QJElevationChangeEntry> out;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        fElevationController->elevationUpdateWatch(it, out);
    for (const auto& entry : out) {
        Type::NotificationData data;
        data.elevation = entry;
        notifyClientsWithData(Type::kNotificationElevationSpectator, data, false);
    }
}

namespace {
void companionLocationTrampoline(int client, const QJLocationProvider_Type::Notification& n,
                                 const QJLocationProvider_Type::NotificationData& data, void* context) {
    static_cast<QJOdometerNotifierCompanion*>(context)->onLocationNotification(client, int32_t(n), data);
}
} // namespace

QJOdometerNotifierCompanion::QJOdometerNotifierCompanion(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                         bool inMemoryHistory)
    : QJOdometerNotifier(universe, inMemoryHistory) {
    fServiceProvider = std::make_shared<QJServiceLocationProvider>("MotionCalibration", universe);
    makeLocationClients();
    makeServiceProviderClient();
    auto* coprocessor = QJMotionCoprocessorInterface::instance();
    if (coprocessor && coprocessor->isElevationAvailable()) {
        fFollowsElevation = true;
        coprocessor->setElevationHandler(postedToSilo<QJMotionCoprocessorInterface::ElevationChangeEntry>(
            universe->silo(), fHandlerLifetime, [this](const auto& batch) { onElevationEntries(batch); }));
        coprocessor->setCoarseElevationHandler(
            postedToSilo<QJMotionCoprocessorInterface::CoarseElevationChangeEntry>(
                universe->silo(), fHandlerLifetime,
                [this](const auto& batch) { notifyCoarseElevation(batch); }));
    }
    MutexLock lock(mutex());
    updateStateOnAuthorization(checkAuthorization());
}

QJOdometerNotifierCompanion::~QJOdometerNotifierCompanion() {
    fHandlerLifetime.reset();
    if (fFollowsElevation)
        if (auto* coprocessor = QJMotionCoprocessorInterface::instance()) {
            coprocessor->setElevationHandler(nullptr);
            coprocessor->setCoarseElevationHandler(nullptr);
        }
    fLocationControllerClient.reset();
    fGnssProviderClient.reset();
    fServiceProviderClient.reset();
    fServiceProvider.reset();
    shutdown();
}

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
    fServiceProviderClient->registerForNotification(QJLocationProvider_Type::kNotificationServiceAuthorization);
}

void QJOdometerNotifierCompanion::updateStateOnAuthorization(bool authorized) {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    PVLOG_DEFAULT(motionLog(), "Update location authorization, current, %d, new, %d", int(fAuthorized),
                  int(authorized));
    if (authorized == fAuthorized)
        return;
    // Fresh clients carry no registration of the previous state; the receiver's registrations go with
    // them, so GNSS is off until updateOdometerState turns it on again.
    fGpsEnabled = false;
    makeLocationClients();
    if (authorized)
        fLocationControllerClient->registerForNotification(QJLocationProvider_Type::kNotificationOdometerBuffered);
    makeServiceProviderClient();
    fAuthorized = authorized;
    updateOdometerState();
}

void QJOdometerNotifierCompanion::updateOdometerState() {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    if (clientCount(Type::kNotificationCycling) > 0 && fAuthorized) {
        enableGPS();
        if (!powerAssertion().isHeld()) {
            PVLOG_DEFAULT(motionLog(), "Taking gps odometer power assertion.");
            powerAssertion().takePowerAssertion("streaming odometer");
        }
    } else {
        disableGPS();
        if (powerAssertion().isHeld()) {
            PVLOG_DEFAULT(motionLog(), "Releasing gps odometer power assertion.");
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
    PVLOG_DEFAULT(motionLog(), "Enable GPS; Start GPS subscription");
    // The first registration for locations at the GNSS provider starts the receiver.
    fGnssProviderClient->registerForNotification(QJLocationProvider_Type::kNotificationLocation);
    fServiceProviderClient->registerForNotification(QJLocationProvider_Type::kNotificationLocation);
    fGpsEnabled = true;
}

void QJOdometerNotifierCompanion::disableGPS() {
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    if (!fGpsEnabled)
        return;
    PVLOG_DEFAULT(motionLog(), "Disable GPS; Stop GPS subscription");
    fGnssProviderClient->unregisterForNotification(QJLocationProvider_Type::kNotificationLocation);
    fServiceProviderClient->unregisterForNotification(QJLocationProvider_Type::kNotificationLocation);
    fGpsEnabled = false;
}

void QJOdometerNotifierCompanion::onLocationNotification(int, int32_t notification,
                                                         const QJLocationProvider_Type::NotificationData& data) {
    MutexLock lock(mutex());
    switch (notification) {
    case QJLocationProvider_Type::kNotificationOdometerBuffered:
        if (data.batchedLocations && data.batchedLocations->count() > 1) {
            const auto& batch = *data.batchedLocations;
            PVLOG_DEFAULT(motionLog(), "Location batch notification size %ld", long(batch.count()));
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
        PVLOG_DEFAULT(motionLog(), "#Warning Received unhandled location notification, %d", notification);
        break;
    }
}

void QJOdometerNotifierCompanion::notifyLocation(const QJDaemonLocation& location,
                                                 const QJDaemonLocationPrivate& priv) {
    MutexLock lock(mutex());
    PV_ASSERT_MSG(mutex().__assertOwned(), "(fMutex).__assertOwned()");
    if (priv.odometer < 0 || priv.deltaDistance < 0 || priv.deltaDistanceAccuracy < 0)
        return;
    QJOdometerEntry entry;
    entry.startTime = location.timestamp;
    entry.distance = priv.deltaDistance;
    entry.odometer = priv.odometer;
    entry.accuracy = priv.deltaDistanceAccuracy;
    entry.gpsAltitude = location.altitude;
    entry.gpsSpeed = location.speed;
    entry.rawSpeed = location.speed;
    entry.gpsSpeedAccuracy = location.speedAccuracy;
    entry.timestampGps = priv.timestampGps;
    entry.qualityMark = 0;
    entry.originDevice = priv.originDevice;
    entry.locationType = location.type;
    entry.groundAltitude = priv.groundAltitude;
    entry.groundAltitudeUncertainty = priv.groundAltitudeUncertainty;
    entry.gpsCourseRadians = location.course * 0.01745329238474369;
    entry.gpsCourseAccuracy = location.courseAccuracy;
    entry.gpsSpeed = averageRecentSpeed(entry);
    PVLOG_DEFAULT(motionLog(), "Odometer(GPS),%f,%f,%f,%f,%f", entry.startTime, entry.distance,
                  entry.accuracy, entry.gpsAltitude, entry.gpsSpeed);
    Type::NotificationData data;
    data.odometer = entry;
    notifyClientsWithData(Type::kNotificationCyclingSpectator, data, false);
}

void QJOdometerNotifierCompanion::onElevationEntries(
    const std::vector<QJMotionCoprocessorInterface::ElevationChangeEntry>& batch) {
    MutexLock lock(mutex());
    for (const auto& in : batch) {
        Type::NotificationData data;
        data.elevation = QJOdometerNotifierWatch::watchEntry(in);
        data.elevation.source = kQJElevationSourcePhone;
        notifyClientsWithData(Type::kNotificationElevationSpectator, data, false);
    }
}

void QJOdometerNotifierCompanion::notifyCoarseElevation(
    const std::vector<QJMotionCoprocessorInterface::CoarseElevationChangeEntry>& batch) {
    MutexLock lock(mutex());
    if (clientCount(Type::kNotificationCoarseElevation) == 0) {
        if (auto* coprocessor = QJMotionCoprocessorInterface::instance())
            coprocessor->setCoarseElevationEnabled(false);
        return;
    }
    for (const auto& change : batch) {
        PVLOG_DEFAULT(motionLog(), "onCoarseElevation,startTime,%f,ascended,%d,source,%d", change.startTime,
                      int(change.floorsAscended), 0);
        Type::NotificationData data;
        data.coarseElevation.startTime = change.startTime;
        data.coarseElevation.floorsAscended = change.floorsAscended;
        data.coarseElevation.reserved = 0; // source 0
        notifyClientsWithData(Type::kNotificationCoarseElevation, data, false);
        ALActivityLog log;
        log.timestamp = change.startTime;
        log.coarseElevation = ALJXCoarseElevation{change.floorsAscended, 0};
        QJActivityLoggerLogData(universe(), log);
    }
}
