#include "Daemon/Shared/Harvester/Subharvesters/TraceCache/QJHarvestDataTrace.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/Harvester/QJHarvesterLog.h"
#include "Daemon/Shared/Harvester/Subharvesters/Records/QJPMessageInitializers.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationMessages.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Log/PVLog.h"

#include <cinttypes>
#include <cmath>
#include <vector>

namespace {

void addSatellites(qjp::QJPSatelliteInfo& info, const std::vector<QJClientSatelliteInfo>& satellites) {
    for (const auto& s : satellites) {
        info.add_satids(s.satId);
        // The GNSS daemon's figures, in tenths; a figure past 32 bits is clamped, NaN is 0.
        info.add_cnos(PVSaturateToInteger<int32_t>(double(s.cno) * 10));
        info.add_azimuths(PVSaturateToInteger<int32_t>(double(s.azimuth) * 10));
        info.add_elevations(PVSaturateToInteger<int32_t>(double(s.elevation) * 10));
        info.add_isusedinfixes(s.isUsedInFix);
    }
}

bool isWifiProvider(int32_t provider) {
    return provider == kQJLocationTypeWifi || provider == kQJLocationTypeWifi2;
}

} // namespace

// --- settings ---------------------------------------------------------------------------------------------

QJTraceHarvestSettings::QJTraceHarvestSettings(const Keys& daemonKeys, double defaultFuzzInterval)
    : traceFuzzInterval(defaultFuzzInterval), fDaemonKeys(daemonKeys), fDefaultFuzzInterval(defaultFuzzInterval) {}

double QJTraceHarvestSettings::checkedFuzzInterval(double value, double defaultValue) {
    if (value == 0 || std::isnan(value)) {
        PVLOG_DEFAULT(QJHarvesterLog(),
                      "{\"msg%{public}.0s\":\"traceFuzzInterval refused, the default applies\", "
                      "\"value\":\"%{public}f\", \"default\":\"%{public}f\"}",
                      "", value, defaultValue);
        return defaultValue;
    }
    return std::fabs(value);
}

void QJTraceHarvestSettings::load(const QJNameValuePair& from, const Keys& keys) {
    from.getExact(keys.maxCacheCount, maxCacheCount);
    from.getExact(keys.maxEvents, maxEvents);
    from.getExact(keys.minGapTime, minGapTime);
    from.getExact(keys.maxGapTime, maxGapTime);
    from.getExact(keys.minWifiTimespan, minWifiTimespan);
    from.getExact(keys.traceDuration, traceDuration);
    from.getExact(keys.targetCompassUpdateInterval, targetCompassUpdateInterval);
    double fuzz = traceFuzzInterval;
    if (from.get(keys.traceFuzzInterval, fuzz))
        traceFuzzInterval = checkedFuzzInterval(fuzz, fDefaultFuzzInterval);
}

void QJTraceHarvestSettings::loadFromDaemonSettings(const QJNameValuePair& settings) {
    load(settings, fDaemonKeys);
}

void QJTraceHarvestSettings::loadFromHarvestRules(const QJNameValuePair& rules) {
    static const Keys kRuleKeys{"maxCacheCount",   "maxHarvest",    "minGapTime",
                                "maxGapTime",      "minWifiTimespan", "traceDuration",
                                "targetCompassUpdateInterval", "traceFuzzInterval"};
    load(rules, kRuleKeys);
}

// --- the cache --------------------------------------------------------------------------------------------

QJHarvestDataTrace::QJHarvestDataTrace(const QJTraceHarvestInterface::Settings* settings,
                                       std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                                       std::shared_ptr<QJTraceHarvestInterface::External> external,
                                       int32_t identifier)
    : controller(std::move(controller)), external(std::move(external)), settings(settings),
      identifier(identifier) {}

void QJHarvestDataTrace::resetForNewTrace() {
    events.clear();
    bundleIdKeys.clear();
    traceStartTime = now();
    // The settings refuse a zero or not-a-number interval; this guards a Settings of another kind.
    const double interval = QJTraceHarvestSettings::checkedFuzzInterval(settings->getTraceFuzzInterval(), 86400);
    fuzzOffset = std::fmod(traceStartTime, interval);
    hasStepCountBaseline = false;
    lastCompassTime = 0;
}

void QJHarvestDataTrace::dropEvents() {
    events.clear();
    bundleIdKeys.clear();
}

void QJHarvestDataTrace::startTrace() {
    PVLOG_INFO(QJHarvesterLog(), "trace starting, subscribing to trace notifications");
    if (registered) {
        PVLOG_DEFAULT(QJHarvesterLog(), "#warning: unexpectedly already registered for trace notifications");
        return;
    }
    controller->registerForNotification(identifier, kQJHarvestGpsLocation);
    controller->registerForNotification(identifier, kQJHarvestWifi);
    controller->registerForNotification(identifier, kQJHarvestMotionState);
    external->registerForStepCountNotification(QJStepCountNotifier_Type::kNotificationStepCountEntry);
    external->startPressureUpdates(0);
    external->startCompassUpdates(0);
    registered = true;
}

void QJHarvestDataTrace::endTrace() {
    PVLOG_INFO(QJHarvesterLog(), "trace ending, unsubscribing from trace notifications");
    if (registered) {
        controller->unregisterForNotification(identifier, kQJHarvestGpsLocation);
        controller->unregisterForNotification(identifier, kQJHarvestWifi);
        controller->unregisterForNotification(identifier, kQJHarvestMotionState);
        external->unregisterForStepCountNotification(QJStepCountNotifier_Type::kNotificationStepCountEntry);
        external->stopPressureUpdates(0);
        external->stopCompassUpdates(0);
        registered = false;
    }
    events.clear();
}

bool QJHarvestDataTrace::isTraceExpired() {
    return started() && now() - traceStartTime > settings->getTraceDuration();
}

void QJHarvestDataTrace::logSettings() const {
    PVLOG_INFO(
        QJHarvesterLog(),
        "{\"msg%{public}.0s\":\"Harvest-Settings\", \"subHarvester\":%{public}d, \"maxEvents\":%{private}d, "
        "\"minGapTime\":\"%{private}f\", \"maxGapTime\":\"%{private}f\", "
        "\"minWifiTimespan\":\"%{private}f\", "
        "\"targetCompassUpdateInterval\":\"%{private}f\", \"traceDuration\":\"%{private}f\", "
        "\"traceFuzzInterval\":\"%{private}f\"}",
        "", int(identifier), settings->getMaxEvents(), settings->getMinGapTime(), settings->getMaxGapTime(),
        settings->getMinWifiTimespan(), settings->getTargetCompassUpdateInterval(),
        settings->getTraceDuration(), settings->getTraceFuzzInterval());
}

size_t QJHarvestDataTrace::countWifiLocations() const {
    size_t n = 0;
    for (const auto& e : events)
        n += e.has_location() && isWifiProvider(e.location().provider());
    return n;
}

size_t QJHarvestDataTrace::countGpsLocations() const {
    size_t n = 0;
    for (const auto& e : events)
        n += e.has_location() && e.location().provider() == kQJLocationTypeGPS;
    return n;
}

double QJHarvestDataTrace::getWifiLocationTimespan() const {
    bool any = false;
    double oldest = 0, newest = 0;
    for (const auto& e : events) {
        if (!e.has_location() || !isWifiProvider(e.location().provider()))
            continue;
        const double t = e.location().timestamp();
        if (!any)
            oldest = t;
        newest = t;
        any = true;
    }
    return any ? newest - oldest : -std::numeric_limits<double>::max();
}

void QJHarvestDataTrace::harvestEvents(const std::function<void(const qjp::QJPIndoorEvent&)>& block) {
    for (const auto& e : events)
        block(e);
    events.clear();
}

void QJHarvestDataTrace::trimCache() {
    const int max = settings->getMaxCacheCount();
    const size_t limit = max < 0 ? 0 : static_cast<size_t>(max);
    while (events.size() > limit)
        events.pop_front();
}

void QJHarvestDataTrace::saveLocationInCache(int, const QJDaemonLocation& location,
                                             const QJDaemonLocationPrivate* locationPrivate, bool fromGps) {
    const QJDaemonLocationPrivate& empty = QJDaemonLocationPrivate::empty();
    const QJDaemonLocationPrivate& priv = locationPrivate ? *locationPrivate : empty;
    qjp::QJPIndoorEvent event;
    event.set_type(kLocation);
    qjp::QJPLocation message;
    QJPLocationToMessage(QJPLocationFromDaemonLocation(location), message);
    message.set_timestamp(message.timestamp() - fuzzOffset);

    for (const std::string& key : external->getLocationClientKeys()) {
        auto found = bundleIdKeys.find(key);
        if (found == bundleIdKeys.end()) {
            const std::string shortKey = "@" + std::to_string(bundleIdKeys.size());
            found = bundleIdKeys.emplace(key, shortKey).first;
            saveBundleIdInCache(shortKey, key);
        }
        message.add_appbundleidindices(found->second);
    }
    message.set_isfromlocationcontroller(!fromGps);
    message.set_provider(location.type);
    if (location.floor != kQJLocationFloorUnknown)
        message.set_floor(location.floor);
    if (priv.horzUncSemiMaj != empty.horzUncSemiMaj)
        message.set_horzuncsemimaj(priv.horzUncSemiMaj);
    if (priv.horzUncSemiMin != empty.horzUncSemiMin)
        message.set_horzuncsemimin(priv.horzUncSemiMin);
    if (priv.horzUncSemiMajAz != empty.horzUncSemiMajAz)
        message.set_horzuncsemimajaz(priv.horzUncSemiMajAz);
    const SatelliteReport& sats = priv.satelliteReport;
    if (fromGps && (!sats.gps.empty() || !sats.glonass.empty() || !sats.qzss.empty() || !sats.galileo.empty())) {
        qjp::QJPSatelliteReport* report = message.mutable_satreport();
        if (!sats.gps.empty())
            addSatellites(*report->mutable_gps(), sats.gps);
        if (!sats.glonass.empty())
            addSatellites(*report->mutable_glonass(), sats.glonass);
        if (!sats.qzss.empty())
            addSatellites(*report->mutable_qzss(), sats.qzss);
        if (!sats.galileo.empty())
            addSatellites(*report->mutable_galileo(), sats.galileo);
    }
    *event.mutable_location() = std::move(message);
    events.push_back(std::move(event));
    trimCache();
}

void QJHarvestDataTrace::saveBundleIdInCache(const std::string& shortKey, const std::string& fullName) {
    qjp::QJPIndoorEvent event;
    event.set_type(kBundleId);
    auto* b = event.mutable_bundleid();
    b->set_timestamp(now() - fuzzOffset);
    b->set_shortkey(shortKey);
    b->set_fullname(fullName);
    events.push_back(std::move(event));
}

void QJHarvestDataTrace::saveMotionActivityInCache(int notification, const QJMotionActivity& activity) {
    // Only a change of the dominant activity is part of a trace.
    if (notification != 3)
        return;
    qjp::QJPIndoorEvent event;
    event.set_type(kMotionActivity);
    auto* m = event.mutable_motionactivity();
    m->set_timestamp(now() - fuzzOffset);
    *m->mutable_motionactivity() = QJPMotionActivityInitializers::initWithQJMotionActivity(activity);
    events.push_back(std::move(event));
    trimCache();
}

void QJHarvestDataTrace::saveWifiScanInCache() {
    std::vector<QJWifiService_Type::AccessPoint> accessPoints;
    double scanTime = 0;
    controller->getWifiScanResults(accessPoints, scanTime);
    for (const auto& ap : accessPoints) {
        if (ap.mode() != 2) {
            PVLOG_DEBUG(
                QJHarvesterLog(),
                "{\"msg%{public}.0s\":\"not an infrastructure ap- ignoring\", \"subHarvester\":%{public, "
                "location:QJSubHarvesterIdentifier}lld, \"macAddress\":%{private, location:escape_only}s, "
                "\"mode\":%{private}d}",
                "", static_cast<long long>(identifier), ap.mac().toShortString().c_str(), ap.mode());
            continue;
        }
        qjp::QJPIndoorEvent event;
        event.set_type(kWifiScan);
        auto* w = event.mutable_wifiscan();
        w->set_timestamp(ap.timestamp() - fuzzOffset);
        w->set_mac(ap.mac().toShortString());
        w->set_channel(ap.channel());
        w->set_hidden(ap.ssid().empty());
        w->set_rssi(ap.rssi());
        w->set_age(ap.age());
        events.push_back(std::move(event));
    }
    trimCache();
}

void QJHarvestDataTrace::savePressureInCache(const QJPressure::Sample& sample) {
    qjp::QJPIndoorEvent event;
    event.set_type(kPressure);
    auto* p = event.mutable_pressure();
    p->set_timestamp(external->convertMachTimeToAbsoluteTime(sample.timestamp) - fuzzOffset);
    p->set_pressure(sample.pressure);
    p->set_temperature(sample.temperature);
    events.push_back(std::move(event));
    trimCache();
}

void QJHarvestDataTrace::saveCompassInCache(const QJCompass_Type::Sample& sample) {
    if (sample.timestamp - lastCompassTime < settings->getTargetCompassUpdateInterval())
        return;
    lastCompassTime = sample.timestamp;
    qjp::QJPIndoorEvent event;
    event.set_type(kAttitude);
    auto* a = event.mutable_jxattitude();
    a->set_timestamp(external->convertMachTimeToAbsoluteTime(sample.timestamp) - fuzzOffset);
    a->set_magneticaccuracy(sample.compass.accuracy);
    a->set_magneticcalibration(sample.compass.calibrationLevel);
    // w is not stored: the sign makes it non-negative.
    const double* q = sample.compass.attitude;
    const double sign = q[0] >= 0 ? 1 : -1;
    auto* quaternion = a->mutable_quaternion();
    quaternion->set_x(static_cast<float>(q[1] * sign));
    quaternion->set_y(static_cast<float>(q[2] * sign));
    quaternion->set_z(static_cast<float>(q[3] * sign));
    events.push_back(std::move(event));
    trimCache();
}

void QJHarvestDataTrace::saveStepCountInCacheIfNecessary(const QJStepCountNotifier_Type::Notification& notification,
                                                         const QJStepCountNotifier_Type::NotificationData& data) {
    // The legacy lines carry the signature their readers match, not the compiler's spelling of this one.
    static constexpr const char* kSignature =
        "void QJHarvestDataTrace::saveStepCountInCacheIfNecessary(const QJStepCountNotifier_Type::Notification &, "
        "const QJStepCountNotifier_Type::NotificationData &)";
    if (notification == QJStepCountNotifier_Type::kNotificationExtendedStepCountUpdate) {
        QJ_COMMON_LOG_SIGNED(kSignature, QJHarvesterLog(), kPVLogTypeInfo, 2,
                             "Got kNotificationExtendedStepCountUpdate but we didn't register for it");
        return;
    }
    if (notification == QJStepCountNotifier_Type::kNotificationPedometerEvent) {
        QJ_COMMON_LOG_SIGNED(kSignature, QJHarvesterLog(), kPVLogTypeInfo, 2,
                             "Got kNotificationPedometerEvent but we didn't register for it");
        return;
    }
    const QJStepCountEntry& entry = data.entry;
    if (!hasStepCountBaseline) {
        stepCountBaseline = entry;
        hasStepCountBaseline = true;
    }
    const QJStepCountEntry& base = stepCountBaseline;
    qjp::QJPIndoorEvent event;
    event.set_type(kPedometer);
    auto* p = event.mutable_jxpedometer();
    p->set_timestamp(entry.startTime - fuzzOffset);
    p->set_distance(static_cast<float>(entry.distance - base.distance));
    p->set_numberofsteps(static_cast<int32_t>(entry.count - base.count));
    p->set_floorsascended(static_cast<int32_t>(entry.floorsAscended - base.floorsAscended));
    p->set_floorsdescended(static_cast<int32_t>(entry.floorsDescended - base.floorsDescended));
    p->set_activetime(static_cast<float>(entry.activeTime - base.activeTime));
    if (entry.firstStepTime > 0)
        p->set_firststeptime(entry.firstStepTime - fuzzOffset);
    events.push_back(std::move(event));
    trimCache();
}
