#include "Daemon/Motion/Odometer/QJOdometerNotifierWatch.h"

#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Motion/Odometer/QJElevationController.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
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

QJOdometerNotifierCompanion::QJOdometerNotifierCompanion(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                         bool inMemoryHistory)
    : QJOdometerNotifier(universe, inMemoryHistory) {
    auto* coprocessor = QJMotionCoprocessorInterface::instance();
    if (!coprocessor || !coprocessor->isElevationAvailable())
        return;
    fFollowsElevation = true;
    coprocessor->setElevationHandler(postedToSilo<QJMotionCoprocessorInterface::ElevationChangeEntry>(
        universe->silo(), fHandlerLifetime, [this](const auto& batch) { onElevationEntries(batch); }));
    coprocessor->setCoarseElevationHandler(
        postedToSilo<QJMotionCoprocessorInterface::CoarseElevationChangeEntry>(
            universe->silo(), fHandlerLifetime, [this](const auto& batch) { notifyCoarseElevation(batch); }));
}

QJOdometerNotifierCompanion::~QJOdometerNotifierCompanion() {
    fHandlerLifetime.reset();
    if (fFollowsElevation)
        if (auto* coprocessor = QJMotionCoprocessorInterface::instance()) {
            coprocessor->setElevationHandler(nullptr);
            coprocessor->setCoarseElevationHandler(nullptr);
        }
    shutdown();
}

void QJOdometerNotifierCompanion::updateOdometerState() {
    followOdometerClients(*this, powerAssertion());
    if (fFollowsElevation)
        if (auto* coprocessor = QJMotionCoprocessorInterface::instance())
            coprocessor->setCoarseElevationEnabled(clientCount(Type::kNotificationCoarseElevation) > 0);
}

void QJOdometerNotifierCompanion::notifyLocation(const QJDaemonLocation& location,
                                                 const QJDaemonLocationPrivate& priv) {
    MutexLock lock(mutex());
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
