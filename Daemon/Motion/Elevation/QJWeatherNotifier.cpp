/*
 * Passes the pressure of a forecast's current conditions to the clients and to two metrics feeds.
 * onCurrentConditions() moves the work to the notifier's silo, where update() checks the values
 * and sends them on. Pressure alone is enough for the fitness feed, while clients and the
 * elevation feed also need a valid time. The single notifier and the replaceable feeds are
 * process-wide and guarded by gMutex; the notifier's own mutex covers an update.
 */
#include "Daemon/Motion/Elevation/QJWeatherNotifier.h"

#include "Daemon/Analytics/QJElevationMTXAggregator.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Elevation/QJWeatherNotifierLog.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Platform/Weather/PVWeather.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cmath>
#include <mutex>

namespace {

PVLogRef motionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
    return log;
}

std::mutex gMutex;
QJWeatherNotifier* gNotifier = nullptr;
QJWeatherNotifier::Feeds gFeeds;

// Returns a copy, so the feeds are called after gMutex is released and a replacement made
// meanwhile can't destroy a function in use. The defaults are filled in on the copy only; the
// stored members stay null.
QJWeatherNotifier::Feeds feeds() {
    std::lock_guard<std::mutex> lock(gMutex);
    QJWeatherNotifier::Feeds out = gFeeds;
    if (!out.fitness)
        out.fitness = [](float pascals) { QJFitnessTrackingMTX::instance().updateWeatherPressure(pascals); };
    if (!out.elevation) {
        out.elevation = [](double time, float pascals) {
            // Without an aggregator the elevation value is dropped.
            if (QJElevationMTXAggregator* aggregator = QJElevationMTXAggregator::instance())
                aggregator->feedWeatherPressure(time, pascals);
        };
    }
    return out;
}

} // namespace

QJWeatherNotifier* QJWeatherNotifier::createInUniverse(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    QJ_COMMON_LOG(QJWeatherNotifierLog(), kPVLogTypeDebug, 2, "QJWeatherNotifier created in universe.");
    std::lock_guard<std::mutex> lock(gMutex);
    // Lives with the process: the service object and the forecast callbacks may reach it at any time.
    if (!gNotifier)
        gNotifier = new QJWeatherNotifier(universe);
    return gNotifier;
}

QJWeatherNotifier::QJWeatherNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJWeatherNotifier_Type::Notifier(QJWeatherNotifier_Type::kServiceName, universe) {}

QJWeatherNotifier::~QJWeatherNotifier() = default;

void QJWeatherNotifier::setFeedsForTesting(Feeds feeds) {
    std::lock_guard<std::mutex> lock(gMutex);
    gFeeds = std::move(feeds);
}

void QJWeatherNotifier::shutdown() {
    // Kept running: the clients and the last forecast outlive a restart of the service.
}

std::string QJWeatherNotifier::notificationName(Notification n) {
    return std::to_string(int(n));
}

// A notification without a registration list counts as 0 clients.
size_t QJWeatherNotifier::clientCount(Notification n) {
    auto* registrations = registrationsFor(n);
    return registrations ? registrations->size() : 0;
}

bool QJWeatherNotifier::registerForNotificationInternal(Notification n) {
    QJ_COMMON_LOG(motionLog(), kPVLogTypeDefault, 2, "Added client for %d, count %d", int(n),
                  int(clientCount(n)));
    return true;
}

bool QJWeatherNotifier::unregisterForNotificationInternal(Notification n) {
    QJ_COMMON_LOG(motionLog(), kPVLogTypeDefault, 2, "Removed client for %d, count %d", int(n),
                  int(clientCount(n)));
    return true;
}

void QJWeatherNotifier::onCurrentConditions(const std::shared_ptr<const PVWeatherConditions>& conditions) {
    if (!conditions)
        return;
    // The raw this pointer may wait in the silo's queue because the notifier is never destroyed.
    universe()->silo()->async([this, conditions] { update(*conditions); });
}

void QJWeatherNotifier::update(const PVWeatherConditions& conditions) {
    MutexLock lock(mutex());
    const std::optional<double> hectopascals = conditions.component(kPVWeatherComponentPressure);
    if (!hectopascals)
        return;
    // Hectopascals to pascals: 1013.25 becomes 101325.
    const float pascals = float(*hectopascals) * 100.0f;
    // NaN needs the explicit test, as it would pass both range comparisons. The limits themselves
    // are accepted. A source that already sent pascals, such as 101325, would become 10132500 and
    // be dropped.
    if (!std::isfinite(pascals) || pascals < kMinimumPascals || pascals > kMaximumPascals) {
        QJ_COMMON_LOG(QJWeatherNotifierLog(), kPVLogTypeError, 0,
                      "#Warning dropping weather pressure that is no surface pressure, %f hPa",
                      *hectopascals);
        return;
    }
    const Feeds out = feeds();
    // Comes before the time checks on purpose: a forecast without a usable time still updates the
    // fitness metrics.
    out.fitness(pascals);
    const std::optional<double> time = conditions.component(kPVWeatherComponentForecastTime);
    // A missing time ends the update silently; a time that is present but not finite is logged
    // below.
    if (!time)
        return;
    if (!std::isfinite(*time)) {
        QJ_COMMON_LOG(QJWeatherNotifierLog(), kPVLogTypeError, 0,
                      "#Warning dropping weather update without a valid time");
        return;
    }
    notifyClientsWithData(QJWeatherNotifier_Type::kNotificationWeatherUpdate,
                          QJWeatherNotifier_Type::NotificationData{*time, pascals}, true);
    QJ_COMMON_LOG(QJWeatherNotifierLog(), kPVLogTypeDefault, 2,
                  "{\"msg%{public}.0s\":\"received weather update for local location\", "
                  "\"Timestamp_s\":%{public}.9f, \"Pressure (Pa)\":%{public}.8f}",
                  "", *time, double(pascals));
    out.elevation(*time, pascals);
}
