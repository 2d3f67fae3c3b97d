#include "Daemon/Analytics/QJDaemonStats.h"

#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/QJJsonLogging.h"

#include <atomic>
#include <iterator>
#include <mutex>
#include <sstream>
#include <type_traits>
#include <utility>
#include <variant>

namespace {
std::atomic<QJDaemonStats*> gInstance{nullptr};
std::once_flag gOnce;

PVLogRef statsLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Metrics");
    return log;
}
} // namespace

QJDaemonStats::QJDaemonStats()
    : fUniverse(std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::sharedInstance())) {}

QJDaemonStats& QJDaemonStats::instance() {
    // Never destroyed: silos may still report while the process ends.
    std::call_once(gOnce, [] { gInstance.store(new QJDaemonStats()); });
    return *gInstance.load();
}

bool QJDaemonStats::instanceExists() {
    return gInstance.load() != nullptr;
}

void QJDaemonStats::shutdownInstance() {
    QJDaemonStats* stats = gInstance.load();
    if (!stats)
        return;
    ++stats->fStoreCount;
    PVLOG_DEBUG(statsLog(), "{\"msg%{public}.0s\":\"metrics hub stored\"}", "");
}

void QJDaemonStats::setValue(const std::string& key, double value) {
    std::lock_guard<std::mutex> lock(fValuesMutex);
    fValues[key] = value;
}

std::optional<double> QJDaemonStats::value(const std::string& key) const {
    std::lock_guard<std::mutex> lock(fValuesMutex);
    const auto it = fValues.find(key);
    if (it == fValues.end())
        return std::nullopt;
    return it->second;
}

void QJCommonSetCurrentTime(QJDaemonStats& store, const char* key) {
    const double now = PVAbsoluteTimeGetCurrent();
    store.setValue(key, now);
    PVLOG_DEBUG(statsLog(),
                "{\"msg%{public}.0s\":\"stat time\", \"key\":\"%{public}s\", \"time\":%{public}.3f}", "", key,
                now);
}

namespace {
std::mutex gObserverMutex;
QJDaemonStats::MonitorMetricObserver& monitorObserver() {
    static auto* observer = new QJDaemonStats::MonitorMetricObserver;
    return *observer;
}

// Hands record to the observer's member for its kind, outside the lock.
template <class Record>
void tellObserver(std::function<void(const Record&)> QJDaemonStats::MonitorMetricObserver::*member,
                  const Record& record) {
    std::function<void(const Record&)> observer;
    {
        std::lock_guard<std::mutex> lock(gObserverMutex);
        observer = monitorObserver().*member;
    }
    if (observer)
        observer(record);
}
// The one observer of a record kind that has no companion kinds.
template <class Record> std::function<void(const Record&)>& singleObserver() {
    static auto* observer = new std::function<void(const Record&)>;
    return *observer;
}

template <class Record> void setSingleObserver(std::function<void(const Record&)> observer) {
    std::lock_guard<std::mutex> lock(gObserverMutex);
    singleObserver<Record>() = std::move(observer);
}

// Hands record to its kind's observer, outside the lock.
template <class Record> void tellSingleObserver(const Record& record) {
    std::function<void(const Record&)> observer;
    {
        std::lock_guard<std::mutex> lock(gObserverMutex);
        observer = singleObserver<Record>();
    }
    if (observer)
        observer(record);
}

QJDaemonStats::BeaconMetricObserver& beaconObserver() {
    static auto* observer = new QJDaemonStats::BeaconMetricObserver;
    return *observer;
}

template <class Record>
void tellBeaconObserver(std::function<void(const Record&)> QJDaemonStats::BeaconMetricObserver::*member,
                        const Record& record) {
    std::function<void(const Record&)> observer;
    {
        std::lock_guard<std::mutex> lock(gObserverMutex);
        observer = beaconObserver().*member;
    }
    if (observer)
        observer(record);
}
} // namespace

void QJDaemonStats::setBeaconMetricObserver(BeaconMetricObserver observer) {
    std::lock_guard<std::mutex> lock(gObserverMutex);
    beaconObserver() = std::move(observer);
}

void QJDaemonStats::setGnssRecoveryMetricObserver(
    std::function<void(const QJDaemonStats_Type::GnssRecoveryStatistics&)> observer) {
    setSingleObserver(std::move(observer));
}

void QJDaemonStats::setEmergencyMetricObserver(
    std::function<void(const QJDaemonStats_Type::EmergencyMetric&)> observer) {
    setSingleObserver(std::move(observer));
}

void QJDaemonStats::setMotionTriggerMetricObserver(
    std::function<void(const QJDaemonStats_Type::MotionTrigger&)> observer) {
    setSingleObserver(std::move(observer));
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MotionTrigger& metric) {
    PVLOG_DEFAULT(statsLog(),
                  "{\"msg%{public}.0s\":\"MotionTrigger\", \"client\":%{public, location:escape_only}s, "
                  "\"start\":%{public}.3f, \"end\":%{public}.3f, \"gestures\":%{public}d}",
                  "", metric.clientIdentifier.c_str(), metric.sessionStart, metric.sessionEnd,
                  metric.gestureCount);
    tellSingleObserver(metric);
}

void QJDaemonStats::setMonitorMetricObserver(MonitorMetricObserver observer) {
    std::lock_guard<std::mutex> lock(gObserverMutex);
    monitorObserver() = std::move(observer);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationMonitorSession& session) {
    PVLOG_DEFAULT(
        statsLog(),
        "{\"msg%{public}.0s\":\"LocationMonitorSession\", \"valid\":%{public}hhd, "
        "\"timestamp\":%{public}.3f, \"bundleId\":%{public, location:escape_only}s, "
        "\"fenceRadiusMin\":%{public}.1f, \"fenceRadiusMax\":%{public}.1f, \"numFences\":%{public}d, "
        "\"numFencesRemoved\":%{public}d, \"slc\":%{public}hhd}",
        "", session.valid, session.timestamp, session.bundleId.c_str(), session.fenceRadiusMin,
        session.fenceRadiusMax, session.numFences, session.numFencesRemoved, session.slc);
    tellObserver(&MonitorMetricObserver::session, session);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationMonitorTrigger& trigger) {
    PVLOG_DEFAULT(statsLog(),
                  "{\"msg%{public}.0s\":\"LocationMonitorTrigger\", \"valid\":%{public}hhd, "
                  "\"timestamp\":%{public}.3f, \"bundleId\":%{public, location:escape_only}s, "
                  "\"eventType\":%{public}d, \"eventRadius\":%{public}.1f, \"eventDistance\":%{public}.1f, "
                  "\"eventLatency\":%{public}.3f, \"eventMask\":%{public}d}",
                  "", trigger.valid, trigger.timestamp, trigger.bundleId.c_str(), trigger.eventType,
                  trigger.eventRadius, trigger.eventDistance, trigger.eventLatency, trigger.eventMask);
    tellObserver(&MonitorMetricObserver::trigger, trigger);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::BeaconMonitorSession& session) {
    PVLOG_DEFAULT(statsLog(),
                  "{\"msg%{public}.0s\":\"BeaconMonitorSession\", \"valid\":%{public}hhd, "
                  "\"timestamp\":%{public}.3f, \"bundleId\":%{public, location:escape_only}s, "
                  "\"onBehalfBundleId\":%{public, location:escape_only}s, \"addedRegions\":%{public}u, "
                  "\"addedWildCarded\":%{public}u, \"addedEntryState\":%{public}u, "
                  "\"addedConservative\":%{public}u, \"removedRegions\":%{public}u, "
                  "\"removedWildCarded\":%{public}u, \"removedEntryState\":%{public}u, "
                  "\"removedConservative\":%{public}u}",
                  "", session.valid, session.timestamp, session.bundleId.c_str(),
                  session.onBehalfBundleId.c_str(), unsigned(session.addedRegions),
                  unsigned(session.addedWildCarded), unsigned(session.addedEntryState),
                  unsigned(session.addedConservative), unsigned(session.removedRegions),
                  unsigned(session.removedWildCarded), unsigned(session.removedEntryState),
                  unsigned(session.removedConservative));
    tellBeaconObserver(&BeaconMetricObserver::session, session);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::BeaconMonitorTrigger& trigger) {
    PVLOG_DEFAULT(statsLog(),
                  "{\"msg%{public}.0s\":\"BeaconMonitorTrigger\", \"valid\":%{public}hhd, "
                  "\"timestamp\":%{public}.3f, \"bundleId\":%{public, location:escape_only}s, "
                  "\"onBehalfBundleId\":%{public, location:escape_only}s, \"eventType\":%{public}d, "
                  "\"regionMask\":%{public}u, \"monitoredRegionsClient\":%{public}u, "
                  "\"monitoredZonesDevice\":%{public}u}",
                  "", trigger.valid, trigger.timestamp, trigger.bundleId.c_str(),
                  trigger.onBehalfBundleId.c_str(), trigger.eventType, unsigned(trigger.regionMask),
                  unsigned(trigger.monitoredRegionsClient), unsigned(trigger.monitoredZonesDevice));
    tellBeaconObserver(&BeaconMetricObserver::trigger, trigger);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::GnssRecoveryStatistics& statistics) {
    PVLOG_DEFAULT(
        statsLog(),
        "{\"msg%{public}.0s\":\"GnssRecoveryStatistics\", \"kind\":%{public}d, \"time\":%{public}.3f, "
        "\"source\":%{public, location:escape_only}s, \"recoveryPoints\":%{public}zu, "
        "\"recoveryAttempted\":%{public}hhd, \"numRecoveryAttempts\":%{public}d, "
        "\"recovered\":%{public}hhd, \"inOutRecovery\":%{public}hhd}",
        "", statistics.kind, statistics.time, statistics.source.c_str(), statistics.recoveryPoints.size(),
        statistics.recoveryAttempted, statistics.numRecoveryAttempts, statistics.recovered,
        statistics.inOutRecovery);
    tellSingleObserver(statistics);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::EmergencyMetric& metric) {
    PVLOG_DEFAULT(statsLog(),
                  "{\"msg%{public}.0s\":\"EmergencyMetric\", \"kind\":%{public}d, \"time\":%{public}.3f, "
                  "\"source\":%{public, location:escape_only}s, \"mcc\":%{public}d, \"mnc\":%{public}d, "
                  "\"value2\":%{public}.3f, \"value1\":%{public}.3f}",
                  "", metric.kind, metric.time, metric.source.c_str(), metric.mcc, metric.mnc, metric.value2,
                  metric.value1);
    tellSingleObserver(metric);
}

void QJDaemonStats::setEmergencySessionMetricObserver(
    std::function<void(const QJDaemonStats_Type::LocationEmergencySession&)> observer) {
    setSingleObserver(std::move(observer));
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationEmergencySession& s) {
    PVLOG_DEFAULT(
        statsLog(),
        "metric.valid,%{public}d,metric.timestamp,%{public}.3f,metric.bundleId,%{public}s,mcc,%{public}03d,"
        "mnc,%{public}03d,achievedAccuracy,%{public}.3f,ttff,%{public}.2f,",
        int(s.metric.valid), s.metric.timestamp, s.metric.bundleId.c_str(), s.mcc, s.mnc, s.achievedAccuracy,
        s.ttff);
    tellSingleObserver(s);
}

void QJDaemonStats::setEmergencySessionStatisticsObserver(
    std::function<void(const QJDaemonStats_Type::LocationEmergencySessionStatistics&)> observer) {
    setSingleObserver(std::move(observer));
}

// The coordinates are coarsened before they come here, and still private in the log.
void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationEmergencySessionStatistics& s) {
    PVLOG_DEFAULT(
        statsLog(),
        "{\"msg%{public}.0s\":\"#mtxreport LocationEmergencySessionStatistics part 1\", "
        "\"valid\":%{public}d, "
        "\"timestamp\":%{public}.3f, \"bundleId\":%{public, location:escape_only}s, \"lat\":%{private}f, "
        "\"lon\":%{private}f, \"alt\":%{private}f, \"accuracy\":%{public}f, \"verticalAccuracy\":%{public}f, "
        "\"ttff\":%{public}d, \"source\":%{public}d, \"methodType\":%{public}d, \"sessionType\":%{public}d, "
        "\"protocol\":%{public}d, \"rat\":%{public}d, \"mcc\":%{public}d, \"mnc\":%{public}d, "
        "\"sid\":%{private}d, \"nid\":%{private}d, \"requestedTimeout\":%{public}llu, "
        "\"requestedAccuracy\":%{public}f, \"requestReportType\":%{public}d, \"transFreq\":%{public}f, "
        "\"transBW\":%{public}f, \"errorCode\":%{public}d, \"VesperEnabled\":%{public}d, "
        "\"VesperInjected\":%{public}d, \"VesperUsed\":%{public}d, \"sendError\":%{public}d, "
        "\"modemError\":%{public}d}",
        "", s.valid, s.timestamp, s.bundleId.c_str(), s.lat, s.lon, s.alt, s.accuracy, s.verticalAccuracy,
        int(s.ttff), s.source, s.methodType, s.sessionType, s.protocol, s.rat, s.mcc, s.mnc, s.sid, s.nid,
        (unsigned long long)(s.requestedTimeout > 0 ? s.requestedTimeout : 0), s.requestedAccuracy,
        s.requestReportType, double(s.transFreq), double(s.transBW), s.errorCode, int(s.VesperEnabled),
        int(s.VesperInjected), s.VesperUsed, s.sendError, s.modemError);
    PVLOG_DEFAULT(
        statsLog(),
        "{\"msg%{public}.0s\":\"#mtxreport LocationEmergencySessionStatistics part 2\", "
        "\"wifiAssociated\":%{public}d, \"isTwinnedDP\":%{public}d, \"isOrbitFileAvailable\":%{public}d, "
        "\"orbitFileAge\":%{public}llu, \"wasNetworkReachable\":%{public}d, "
        "\"twinnedCapability\":%{public}d, "
        "\"nInstance\":%{public}u, \"isTwinnedVD\":%{public}d, \"isSimPresent\":%{public}d, "
        "\"subscriberMCC\":%{public}d, \"subscribeMNC\":%{public}d, \"satelliteReportCount\":%{public}u, "
        "\"VesperRejected\":%{public}d, \"vesperRejectReason\":%{public}u, \"numValidFixesSent\":%{public}d, "
        "\"numNoFixMessagesSent\":%{public}d, \"numSendSuccessForValidFix\":%{public}d, "
        "\"numSendFailForValidFixes\":%{public}d, \"lastHttpPostFailureCode\":%{public}d, "
        "\"phoneNumbersAvailable\":%{public}d, \"wasNILRSent\":%{public}d, "
        "\"isNWRefLocAvailable\":%{public}d, "
        "\"nwRefLocUncertainity\":%{public}f, \"nwRefLocDeviationFromVesper\":%{public}f, "
        "\"nwRefLocDeviationFromCellLocation\":%{public}f, \"nwRefLocDeviationFromFinalFix\":%{public}f, "
        "\"nwRefLocConfidence\":%{public}f}",
        "", int(s.wifiAssociated), int(s.isTwinnedDP), int(s.isOrbitFileAvailable),
        (unsigned long long)s.orbitFileAge, int(s.wasNetworkReachable), s.twinnedCapability, s.nInstance,
        int(s.isTwinnedVD), int(s.isSimPresent), s.subscriberMCC, s.subscribeMNC, s.satelliteReportCount,
        int(s.VesperRejected), s.vesperRejectReason, s.numValidFixesSent, s.numNoFixMessagesSent,
        s.numSendSuccessForValidFix, s.numSendFailForValidFixes, s.lastHttpPostFailureCode,
        s.phoneNumbersAvailable, int(s.wasNILRSent), int(s.isNWRefLocAvailable), s.nwRefLocUncertainity,
        s.nwRefLocDeviationFromVesper, s.nwRefLocDeviationFromCellLocation, s.nwRefLocDeviationFromFinalFix,
        s.nwRefLocConfidence);
    tellSingleObserver(s);
}

void QJDaemonStats::setPhoneNumberAvailabilityObserver(
    std::function<void(const QJDaemonStats_Type::LocationPhoneNumberAvailability&)> observer) {
    setSingleObserver(std::move(observer));
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationPhoneNumberAvailability& a) {
    PVLOG_DEFAULT(statsLog(),
                  "{\"msg%{public}.0s\":\"#mtx LocationPhoneNumberAvailability\", \"valid\":%{public}d, "
                  "\"timestamp\":%{public}.3f, \"bundleId\":%{public, location:escape_only}s, "
                  "\"phoneNumberAvailability\":%{public}s, \"timeSinceProvisioning\":%{public}d, "
                  "\"timeWithoutNativeNumber\":%{public}d, \"isEEDEnabledCarrier\":%{public}d, "
                  "\"nInstance\":%{public}d}",
                  "", a.valid, a.timestamp, a.bundleId.c_str(),
                  QJDaemonStats_Type::phoneNumberAvailabilityStatusName(a.phoneNumberAvailability),
                  a.timeSinceProvisioning, a.timeWithoutNativeNumber, int(a.isEEDEnabledCarrier),
                  a.nInstance);
    tellSingleObserver(a);
}

const char* QJDaemonStats_Type::phoneNumberAvailabilityStatusName(int32_t status) {
    static constexpr const char* kNames[] = {"kStatusUnknown",       "kNoSubscription",
                                             "kNumberUnavailable",   "kNativeNumberOnly",
                                             "kCompanionNumberOnly", "kNativeAndCompanion"};
    if (status < 0 || status >= int32_t(std::size(kNames)))
        return "UnhandledPhoneNumberAvailability";
    return kNames[status];
}

void QJDaemonStats::setCompassSessionMetricObserver(
    std::function<void(const QJDaemonStats_Type::CompassSession&)> observer) {
    setSingleObserver(std::move(observer));
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::CompassSession& s) {
    PVLOG_DEFAULT(
        statsLog(),
        "{\"msg%{public}.0s\":\"CompassSession\", \"metric.valid\":%{public}hhd, "
        "\"metric.timestamp\":%{public}.3f, \"metric.bundleId\":%{public, location:escape_only}s, "
        "\"timestampEnd\":%{public}.3f, \"uncalibrations\":%{public}d, "
        "\"achievedCalibration\":%{public}d, \"minMagnetometerMagnitude\":%{public}.1f, "
        "\"maxMagnetometerMagnitude\":%{public}.1f, \"gyroDataValid\":%{public}hhd, "
        "\"gyroAge\":%{public}d, \"gyroDynamicMaxTemp\":%{public}d, \"gyroMagnitudeMax\":%{public}d, "
        "\"quality2DMean\":%{public}.3f, \"quality3DMean\":%{public}.3f, "
        "\"num2dTo3dTransitions\":%{public}d, \"num3dTo2dTransitions\":%{public}d, "
        "\"initState\":%{public}d, \"percentSession2D\":%{public}u, "
        "\"percentSessionUncalibrated\":%{public}u, \"percentSessionStill\":%{public}u, "
        "\"initAccuracy\":%{public}.1f, \"isLocationAvailable\":%{public}hhd, "
        "\"coverKeyboardState\":%{public}d}",
        "", s.metric.valid, s.metric.timestamp, s.metric.bundleId.c_str(), s.timestampEnd, s.uncalibrations,
        s.achievedCalibration, double(s.minMagnetometerMagnitude), double(s.maxMagnetometerMagnitude),
        s.gyroDataValid, s.gyroAge, s.gyroDynamicMaxTemp, s.gyroMagnitudeMax, double(s.quality2DMean),
        double(s.quality3DMean), s.num2dTo3dTransitions, s.num3dTo2dTransitions, s.initState,
        s.percentSession2D, s.percentSessionUncalibrated, s.percentSessionStill, double(s.initAccuracy),
        s.isLocationAvailable, s.coverKeyboardState);
    tellSingleObserver(s);
}

void QJDaemonStats::setMicroLocationLearningMetricObserver(
    std::function<void(const QJDaemonStats_Type::MicroLocationModelLearning&)> observer) {
    setSingleObserver(std::move(observer));
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MicroLocationModelLearning& event) {
    std::ostringstream text;
    text.precision(17);
    {
        QJJsonObjectWriter object(text);
        for (const auto& member : event.values) {
            const std::string& key = member.first;
            std::visit(
                [&object, &key](const auto& v) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, bool>)
                        object.add(key,
                                   [v](QJJsonValueWriter& slot) { slot.claim() << (v ? "true" : "false"); });
                    else
                        object.add(key, v);
                },
                member.second);
        }
    }
    PVLOG_DEFAULT(statsLog(),
                  "{\"msg%{public}.0s\":\"analytics event\", \"name\":%{public, location:escape_only}s, "
                  "\"event\":%{public}s}",
                  "", QJDaemonStats_Type::MicroLocationModelLearning::kEventName, text.str().c_str());
    tellSingleObserver(event);
}
