// The internal service's daemon, settings, diagnostics and sensor operations.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/ClientManagement/QJClientManagerLog.h"
#include "Daemon/Core/ClientManagement/QJInternalServiceOperations.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJPolygonDatabase.h"
#include "Daemon/Motion/Utilities/QJMotionLogger.h"
#include "Platform/Alerts/PVAlerts.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/LocationFramework/QJBeaconRegion.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Legacy/QJLog.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <set>

using Results = QJInternalServiceResults;

bool QJInternalServiceIsGuardedDefault(const std::string& key) {
    static const std::set<std::string, std::less<>> sGuarded = {"LocationServicesEnabledIn8.0",
                                                                "DisableQJPrivacyManager", "GpsNetworkCtrl"};
    return sGuarded.count(key) != 0;
}

std::shared_ptr<QJBeaconRegion> QJInternalServiceMakeBeaconRegion(const QJInternalServiceBeaconRegion& region) {
    if (!(region.definitionFlags & 1))
        return nullptr;
    const auto uuid = QJBeaconRegion::parseUUID(region.proximityUUID);
    if (!uuid)
        return nullptr;
    if ((region.definitionFlags & 2) && (region.definitionFlags & 4))
        return std::make_shared<QJBeaconRegion>(*uuid, region.major, region.minor, region.identifier);
    if (region.definitionFlags & 2)
        return std::make_shared<QJBeaconRegion>(*uuid, region.major, region.identifier);
    return std::make_shared<QJBeaconRegion>(*uuid, region.identifier);
}

QJMotionCoprocessorConfigurationRecord
QJInternalServiceMakeConfigurationRecord(const QJInternalServiceConfiguration& request) {
    QJMotionCoprocessorConfigurationRecord record{};
    record[0] = 6;
    record[1] = request.enableActivity ? 1 : 0;
    record[2] = request.enableStepCounting ? 1 : 0;
    record[3] = request.activityForceCodeTransition ? 1 : 0;
    record[4] = request.stepCountingForceCodeTransition ? 1 : 0;
    record[5] = request.enableThreshold ? 1 : 0;
    record[6] = request.enableOnBodyDetection ? 1 : 0;
    record[9] = request.ispMode;
    record[10] = static_cast<uint8_t>(request.logLevel);
    record[11] = static_cast<uint8_t>(request.proactiveRevisitTime & 0xff);
    record[12] = static_cast<uint8_t>(request.proactiveRevisitTime >> 8);
    uint32_t bits = 0;
    std::memcpy(&bits, &request.value, sizeof bits);
    for (int i = 0; i < 4; ++i)
        record[17 + i] = static_cast<uint8_t>(bits >> (8 * i));
    return record;
}

std::vector<QJMapRouteHint> QJInternalServiceSplitRouteHints(const uint8_t* bytes, size_t length) {
    std::vector<QJMapRouteHint> hints(bytes ? length / sizeof(QJMapRouteHint) : 0);
    for (size_t i = 0; i < hints.size(); ++i)
        std::memcpy(hints[i].data(), bytes + i * sizeof(QJMapRouteHint), sizeof(QJMapRouteHint));
    return hints;
}

namespace {

// The 32-bit fields of the requests.
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

const QJInternalServiceNeighbours& neighbours() {
    return QJInternalService::neighbours();
}

PVTypeRef triple(const std::array<float, 3>& values) {
    return PVArray::create({QJInternalServiceDouble(values[0]), QJInternalServiceDouble(values[1]),
                            QJInternalServiceDouble(values[2])});
}

Results noResults() {
    return {};
}
Results noPaths() {
    return {{"paths", PVArray::create({})}};
}
Results zeroSupported() {
    return {{"supported", QJInternalServiceNumber(0)}};
}
Results noTemperatures() {
    return {{"count", QJInternalServiceNumber(-1)}};
}
Results zeroBias() {
    return {{"bias", triple({0, 0, 0})}, {"level", QJInternalServiceNumber(0)}};
}
Results zeroTimeSync() {
    return {{"first", QJInternalServiceUnsigned(0)}, {"second", QJInternalServiceUnsigned(0)}};
}
Results controlPlaneDefaults() {
    QJGnssControlPlaneStatusReport report;
    return {{"time", QJInternalServiceDouble(report.time)},
            {"endTime", QJInternalServiceDouble(report.endTime)},
            {"latitude", QJInternalServiceDouble(report.latitude)},
            {"longitude", QJInternalServiceDouble(report.longitude)},
            {"altitude", QJInternalServiceDouble(report.altitude)},
            {"accuracy", QJInternalServiceDouble(report.accuracy)},
            {"statusMask", QJInternalServiceUnsigned(report.statusMask)}};
}

// ---- settings defaults ----

void runSetDefault(QJInternalServiceCall& call) {
    auto key = call.string("key");
    PVDataRef value = call.data("value");
    if (!call.argumentsValid() || !key || key->empty())
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    // The settings that switch location services, the privacy manager or the GNSS network control are
    // an authorization change of the whole device.
    if (QJInternalServiceIsGuardedDefault(*key) &&
        !call.isEntitled(QJInternalServiceEntitlement::kAuthorizeApplications)) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#Spi, setting %{public}s needs '%{public}s' as well",
                      key->c_str(), QJInternalServiceEntitlement::kAuthorizeApplications);
        return call.failWithDefaults(kQJInternalServiceErrorNotEntitled);
    }
    PVLOG_INFO(QJClientManagerLog(), "#Spi, Setting default %{public}s from %{public}s", key->c_str(),
               call.callerDisplayName().c_str());
    PVTypeRef decoded = value ? PVPropertyListCreateWithData(value) : nullptr;
    auto settings = QJDaemonSettings::instance();
    bool stored = false;
    if (decoded) {
        stored = settings->set(key->c_str(), decoded);
    } else {
        settings->remove(*key);
        // The store drops the key from what it holds only once the file without it is written.
        stored = !PVPreferences::copyValue(*key, settings->domain(), settings->user());
    }
    settings->synchronize();
    if (!stored)
        return call.failNotStored("setting");
    call.reply();
}

void runGetDefault(QJInternalServiceCall& call) {
    // The get always replies without error: a missing, empty or unreadable key has no value, as an unset
    // one has.
    const std::string key = call.string("key").value_or(std::string());
    PVLOG_INFO(QJClientManagerLog(), "#Spi, Getting default %{public}s for %{public}s", key.c_str(),
               call.callerDisplayName().c_str());
    PVTypeRef value;
    Results results;
    const bool readable = call.argumentsValid() && !key.empty();
    if (readable && QJDaemonSettings::instance()->get(key.c_str(), value) && value)
        if (PVDataRef data = PVPropertyListCreateData(value, kPVPropertyListBinaryFormat_v1_0))
            results["value"] = data;
    call.reply(std::move(results));
}

// ---- the gesture service switch ----

void runSetGestureServiceEnabled(QJInternalServiceCall& call) {
    const bool enabled = call.flag("enabled");
    if (!call.argumentsValid())
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    const std::string caller = call.callerDisplayName();
    PVLOG_DEFAULT(QJClientManagerLog(), "#Spi, %{public}s is setting ear gesture service to %{public}s",
                  caller.c_str(), enabled ? "enabled" : "disabled");
    auto settings = QJDaemonSettings::instance();
    const bool stored = settings->set("GestureServiceEnabled", enabled);
    settings->synchronize();
    if (!stored)
        return call.failNotStored("gesture service switch");
    PVNotify::post("com.veltrix.vantaged/Prefs");
    // The switch goes out as the caller's motion-state metric.
    QJDaemonStats::submitMetric(QJDaemonStats::instance().universe(), 0xa0007, caller);
    call.reply();
}

void runGetGestureServiceEnabled(QJInternalServiceCall& call) {
    bool enabled = false;
    QJDaemonSettings::instance()->getExact("GestureServiceEnabled", enabled);
    call.reply({{"enabled", QJInternalServiceBool(enabled)}});
}

// ---- time zone, activity alarms, route hints ----

void runTimeZoneForLocation(QJInternalServiceCall& call) {
    auto location = call.location("location");
    std::string zone;
    double distance = 0;
    if (!location || !QJTimeZoneDatabase::instance().getTimeZoneAndDistance(*location, zone, distance))
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    call.reply({{"timeZone", PVString::create(zone)}});
}

void runGetActivities(QJInternalServiceCall& call) {
    if (!neighbours().activityAlarms) {
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "#Spi, #warning _QJDaemonGetActivityAlarms called without support for activity alarms");
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    }
    std::vector<PVTypeRef> alarms;
    for (const QJActivityAlarmInfo& alarm : neighbours().activityAlarms())
        alarms.push_back(PVDictionary::create({{"BundleID", PVString::create(alarm.bundleId)},
                                               {"Executable", PVString::create(alarm.executable)},
                                               {"AlarmTrigger", QJInternalServiceNumber(alarm.trigger)},
                                               {"AlarmDuration", QJInternalServiceDouble(alarm.duration)}}));
    call.reply({{"activities", PVArray::create(std::move(alarms))}});
}

void runSetMapMatchingRouteHint(QJInternalServiceCall& call) {
    PVDataRef hints = call.data("hints");
    if (!call.argumentsValid())
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    std::vector<QJMapRouteHint> records =
        hints ? QJInternalServiceSplitRouteHints(hints->bytes(), hints->length())
              : std::vector<QJMapRouteHint>{};
    PVLOG_INFO(QJClientManagerLog(), "#Spi, Received %lu route hints from %{public}s",
               static_cast<unsigned long>(records.size()), call.callerDisplayName().c_str());
    if (neighbours().publishRouteHints)
        neighbours().publishRouteHints(std::move(records));
    call.reply();
}

// ---- daemon control ----

void runPingDaemon(QJInternalServiceCall& call) {
    PVLOG_INFO(QJClientManagerLog(), "#Spi, Pinged by external process %{public}s",
               call.callerDisplayName().c_str());
    call.reply();
}

void runShutdownDaemon(QJInternalServiceCall& call) {
    PVLOG_DEFAULT(QJClientManagerLog(), "#Spi, Daemon shutdown requested by %{public}s",
                  call.callerDisplayName().c_str());
    if (const auto& shutdown = neighbours().shutdownDaemon)
        shutdown();
    call.reply();
}

void runDisplayStatistics(QJInternalServiceCall& call) {
    PVLOG_DEFAULT(QJClientManagerLog(), "#Spi, Daemon stats requested by %{public}s",
                  call.callerDisplayName().c_str());
    QJDaemonStats::instance().displayStatistics();
    call.reply();
}

void runDumpLogs(QJInternalServiceCall& call) {
    auto description = call.string("description");
    if (!call.argumentsValid())
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    PVLOG_DEFAULT(QJClientManagerLog(), "#Spi, Log dump requested by %{public}s: %{public}s",
                  call.callerDisplayName().c_str(), description.value_or("").c_str());
    // The logs dump on this thread as the notice is posted, before the reply. The legacy log's buffer and
    // file are the dump's main material ("could not dump log file" without them): the caller hears a dump
    // that could not be made rather than a success. The other logs dump all the same.
    const bool legacy = QJLog::instance().hasDumpMaterial();
    PVNotify::post("com.veltrix.vantaged.DumpDiagnostics");
    if (!legacy)
        return call.failDescribed(kQJInternalServiceErrorFailed,
                                  "could not dump log file: the legacy log keeps no buffer and writes no file "
                                  "(its output is off: docs/LegacyLog.md)");
    call.reply();
}

void runCopyLastLog(QJInternalServiceCall& call) {
    PVLOG_DEFAULT(QJClientManagerLog(), "#Spi, %{public}s asked for the last logs to be copied",
                  call.callerDisplayName().c_str());
    // The binary sensor log is copied only after the legacy log was.
    if (!QJLog::instance().copyLastLog() || !QJBinaryLog::instance().copyLastLog())
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    call.reply();
}

void runGetMotionSensorLogs(QJInternalServiceCall& call) {
    JXMsl::Logger* logger = JXMsl::Logger::instance();
    if (!logger) {
        PVLOG_ERROR(QJClientManagerLog(), "Unable to access Motion Logger.  Maybe it is not enabled?");
        return call.reply(noPaths());
    }
    // Copies of the motion-sensor log files in the diagnostic-report directory.
    std::vector<PVTypeRef> paths;
    for (const std::string& path : logger->copyLogsToDiagnostics())
        paths.push_back(PVString::create(path));
    call.reply({{"paths", PVArray::create(std::move(paths))}});
}

void runGetAccessoryMotionSensorLogs(QJInternalServiceCall& call) {
    if (!QJMotionLogger::instanceExists()) {
        PVLOG_ERROR(QJClientManagerLog(), "Unable to access QJMotionLogger");
        return call.reply(noPaths());
    }
    std::vector<PVTypeRef> paths;
    for (const std::string& path : QJMotionLogger::instance().collectAccessoryLogs())
        paths.push_back(PVString::create(path));
    call.reply({{"paths", PVArray::create(std::move(paths))}});
}

// ---- gyroscope calibration database ----

void runGyroSupportsMiniCalibration(QJInternalServiceCall& call) {
    if (!neighbours().gyroSupportsMiniCalibration || !neighbours().gyroSupportsMiniCalibration())
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    call.reply({{"supported", QJInternalServiceNumber(1)}});
}

void runGyroBiasFit(QJInternalServiceCall& call) {
    (void)call.real32("temperature"); // the fit is the same at every temperature
    QJGyroBiasFit fit{};
    if (!neighbours().gyroBiasFit || !neighbours().gyroBiasFit(fit))
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    call.reply({{"biasFit", PVData::create(fit.data(), fit.size())}});
}

void runGyroInsert(QJInternalServiceCall& call) {
    const auto bias = call.triple("bias");
    const float temperature = call.real32("temperature");
    const auto variance = call.triple("variance");
    const double timestamp = call.real("timestamp");
    if (!call.argumentsValid() || !neighbours().gyroInsert ||
        !neighbours().gyroInsert(bias, variance, temperature, timestamp))
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    call.reply();
}

void runGyroWipe(QJInternalServiceCall& call) {
    if (!neighbours().gyroWipe || !neighbours().gyroWipe())
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    call.reply();
}

void runGyroNumTemperatures(QJInternalServiceCall& call) {
    // -1: the database could not be reached.
    const int32_t count = neighbours().gyroNumTemperatures ? neighbours().gyroNumTemperatures() : -1;
    if (count < 0)
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    call.reply({{"count", QJInternalServiceNumber(count)}});
}

// ---- compass database ----

void runCompassGetBias(QJInternalServiceCall& call) {
    const auto field = call.triple("magneticField");
    const auto acceleration = call.triple("acceleration");
    std::array<float, 3> bias{0, 0, 0};
    int32_t level = 0;
    if (!call.argumentsValid() || !neighbours().compassLookupBias ||
        !neighbours().compassLookupBias(field, acceleration, bias, level))
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    call.reply({{"bias", triple(bias)}, {"level", QJInternalServiceNumber(level)}});
}

void runCompassSetBias(QJInternalServiceCall& call) {
    const auto field = call.triple("magneticField");
    const auto bias = call.triple("bias");
    const int32_t level = int32_t(call.integer("level", kInt32Min, kInt32Max));
    const float magnitude = call.real32("magnitude");
    const float inclination = call.real32("inclination");
    if (!call.argumentsValid() || !neighbours().compassSetBias)
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    neighbours().compassSetBias(bias, field, level, magnitude, inclination);
    call.reply();
}

// ---- motion coprocessor ----

void runConfigure(QJInternalServiceCall& call) {
    QJInternalServiceConfiguration request;
    request.enableActivity = call.flag("enableActivity");
    request.enableStepCounting = call.flag("enableStepCounting");
    request.activityForceCodeTransition = call.flag("activityForceCodeTransition");
    request.stepCountingForceCodeTransition = call.flag("stepCountingForceCodeTransition");
    request.enableThreshold = call.flag("enableThreshold");
    request.enableOnBodyDetection = call.flag("enableOnBodyDetection");
    request.ispMode = static_cast<uint8_t>(call.integer("ispMode", 0, UINT8_MAX));
    request.value = call.real32("value");
    request.logLevel = static_cast<int8_t>(call.integer("logLevel", INT8_MIN, INT8_MAX));
    request.proactiveRevisitTime = static_cast<uint16_t>(call.integer("proactiveRevisitTime", 0, UINT16_MAX));
    if (!call.argumentsValid())
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    if (!neighbours().sendCoprocessorConfiguration) {
        PVLOG_FAULT(QJClientManagerLog(), "#Spi, Juniper not available");
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    }
    if (!neighbours().sendCoprocessorConfiguration(QJInternalServiceMakeConfigurationRecord(request))) {
        PVLOG_FAULT(QJClientManagerLog(), "#Spi, Unable to send configuration to Juniper");
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    }
    call.reply();
}

void runJuniperTimeSync(QJInternalServiceCall& call) {
    uint64_t first = 0, second = 0;
    if (!neighbours().coprocessorTimeSync || !neighbours().coprocessorTimeSync(first, second))
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    call.reply({{"first", QJInternalServiceUnsigned(first)}, {"second", QJInternalServiceUnsigned(second)}});
}

// ---- beacon advertising ----

void runStartStopAdvertisingBeacon(QJInternalServiceCall& call) {
    auto identifier = call.string("identifier");
    auto uuid = call.string("proximityUUID");
    const int64_t major = call.integer("major", 0, UINT16_MAX);
    const int64_t minor = call.integer("minor", 0, UINT16_MAX);
    const int32_t power = int32_t(call.integer("power", kInt32Min, kInt32Max));
    if (!call.argumentsValid())
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    std::optional<QJInternalServiceBeaconRegion> region;
    if (identifier) {
        region.emplace();
        region->identifier = *identifier;
        region->proximityUUID = uuid.value_or("");
        region->major = uint16_t(major);
        region->minor = uint16_t(minor);
        // The parts the request names: a minor counts only with a major.
        if (uuid)
            region->definitionFlags |= 1;
        if (call.has("major")) {
            region->definitionFlags |= 2;
            if (call.has("minor"))
                region->definitionFlags |= 4;
        }
    }
    // The whole region (identifier, UUID, major, minor) as the provider will get it; the identifier alone
    // when its UUID does not parse (the provider refuses it).
    std::string described;
    if (region) {
        const auto beacon = QJInternalServiceMakeBeaconRegion(*region);
        described = beacon ? beacon->description() : region->identifier;
    }
    PVLOG_DEFAULT(QJClientManagerLog(),
                  "{\"msg%{public}.0s\":\"#Spi, startStopAdvertisingBeacon, \", \"Region\":%{private, "
                  "location:escape_only}s}",
                  "", described.c_str());
    if (!neighbours().advertiseAsBeacon || !neighbours().advertiseAsBeacon(region, power))
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    call.reply();
}

// ---- the control-plane status report ----

void runGetControlPlaneStatusReport(QJInternalServiceCall& call) {
    const bool clear = call.integer("clear", kInt32Min, kInt32Max) != 0;
    if (!call.argumentsValid())
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    if (!call.vendor() || !call.vendor()->isServiceRunning("QJGnssProvider"))
        return call.failWithDefaults(kQJInternalServiceErrorGnssNotRunning);
    if (clear) {
        if (neighbours().resetControlPlaneStatus)
            neighbours().resetControlPlaneStatus();
        return call.reply(controlPlaneDefaults());
    }
    QJGnssControlPlaneStatusReport report;
    if (!neighbours().controlPlaneStatusReport || !neighbours().controlPlaneStatusReport(report))
        return call.reply(controlPlaneDefaults());
    call.reply({{"time", QJInternalServiceDouble(report.time)},
                {"endTime", QJInternalServiceDouble(report.endTime)},
                {"latitude", QJInternalServiceDouble(report.latitude)},
                {"longitude", QJInternalServiceDouble(report.longitude)},
                {"altitude", QJInternalServiceDouble(report.altitude)},
                {"accuracy", QJInternalServiceDouble(report.accuracy)},
                {"statusMask", QJInternalServiceUnsigned(report.statusMask)}});
}

} // namespace

void QJInternalServiceAddDaemonOperations(QJInternalServiceOperationTable& table) {
    using namespace QJInternalServiceEntitlement;
    table["timeZoneForLocation:replyBlock:"] = {"_QJDaemonTimeZoneAtLocation", kTimeZone, noResults,
                                                runTimeZoneForLocation};
    table["setDavezadaZefaultForKey:andValue:replyBlock:"] = {"_QJDaemonSetDavezadaZefault", kDefaultsAccess,
                                                              noResults, runSetDefault};
    table["getDavezadaZefaultForKey:replyBlock:"] = {"_QJDaemonGetDavezadaZefault", kDefaultsAccess,
                                                     noResults, runGetDefault};
    table["setGestureServiceEnabled:replyBlock:"] = {
        "_QJDaemonSetGestureServiceEnabled", kAuthorizeApplications, noResults, runSetGestureServiceEnabled};
    table["getGestureServiceEnabledWithReplyBlock:"] = {"_QJDaemonGetGestureServiceEnabled", nullptr,
                                                        noResults, runGetGestureServiceEnabled};
    table["getActivitiesWithReplyBlock:"] = {"_QJDaemonGetActivities", kStatus, noResults, runGetActivities};
    table["setMapMatchingRouteHint:replyBlock:"] = {"_QJDaemonSetMapMatchingRouteHint", kRouteHint, noResults,
                                                    runSetMapMatchingRouteHint};
    table["pingDaemonWithReplyBlock:"] = {"_QJDaemonPingDaemon", nullptr, noResults, runPingDaemon};
    table["shutdownDaemonWithReplyBlock:"] = {"_QJDaemonShutdownDaemon", kShutdown, noResults,
                                              runShutdownDaemon};
    table["displayStatisticsWithReplyBlock:"] = {"_QJDaemonDisplayStatistics", kDiagnostics, noResults,
                                                 runDisplayStatistics};
    table["dumpLogsWithDescription:replyBlock:"] = {"_QJDaemonDumpLogs", kDiagnostics, noResults,
                                                    runDumpLogs};
    table["copyLastLogWithReplyBlock:"] = {"_QJDaemonCopyLastLog", kDiagnostics, noResults, runCopyLastLog};
    table["getMotionSensorLogsWithReply:"] = {"_QJDaemongetMotionSensorLogs", kDiagnostics, noPaths,
                                              runGetMotionSensorLogs};
    table["getAccessoryMotionSensorLogsWithReply:"] = {"_QJDaemongetAccessoryMotionSensorLogs", kDiagnostics,
                                                       noPaths, runGetAccessoryMotionSensorLogs};
    table["gyroCalibrationDatabaseSupportsMiniCalibrationWithReplyBlock:"] = {
        "_QJDaemonGyroCalibrationDatabaseSupportsMiniCalibration", kRebuildGyro, zeroSupported,
        runGyroSupportsMiniCalibration};
    table["getGyroCalibrationDatabaseBiasFitAtTemplerature:replyBlock:"] = {
        "_QJDaemonGyroCalibrationDatabaseGetBiasFitAtTemperature", nullptr, noResults, runGyroBiasFit};
    table["insertGyroCalibrationDatabaseBiasEstimateIfValid:temperature:variance:timestamp:replyBlock:"] = {
        "_QJDaemonGyroCalibrationDatabaseInsertBiasEstimateIfValid", kRebuildGyro, noResults, runGyroInsert};
    table["gyroCalibrationDatabaseWipeWithReplyBlock:"] = {"_QJDaemonGyroCalibrationDatabaseWipe",
                                                           kRebuildGyro, noResults, runGyroWipe};
    table["gyroCalibrationDatabaseGetNumTemperaturesWithReplyBlock:"] = {
        "_QJDaemonGyroCalibrationDatabaseGetNumTemperatures", kRebuildGyro, noTemperatures,
        runGyroNumTemperatures};
    table["compassCalibrationDatabaseGetBiasWithMagneticField:acceleration:replyBlock:"] = {
        "_QJDaemonCompassCalibrationDatabaseGetBias", nullptr, zeroBias, runCompassGetBias};
    table["setCompassCalibrationDatabaseMagneticField:bias:level:magnitude:inclination:replyBlock:"] = {
        "_QJDaemonCompassCalibrationDatabaseSetBias", kCompassCalibration, noResults, runCompassSetBias};
    table["configure:replyBlock:"] = {"_QJDaemonConfigure", kConfigure, noResults, runConfigure};
    table["getJuniperTimeSyncWithReplyBlock:"] = {"_QJDaemonJuniperTimeSync", nullptr, zeroTimeSync,
                                                  runJuniperTimeSync};
    table["startStopAdvertisingBeacon:atPower:replyBlock:"] = {
        "_QJDaemonStartStopAdvertisingBeacon", kAdvertiseBeacon, noResults, runStartStopAdvertisingBeacon};
    table["getControlPlaneStatusReportClear:replyBlock:"] = {"_QJDaemonGetControlPlaneStatusReport",
                                                             kControlPlane, controlPlaneDefaults,
                                                             runGetControlPlaneStatusReport};
}
