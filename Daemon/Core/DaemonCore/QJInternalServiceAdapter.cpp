#include "Daemon/Core/DaemonCore/QJInternalServiceAdapter.h"

#include "Daemon/Motion/ActivityAlarm/JXActivityAlarmLocal.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"

#include <algorithm>
#include <cstring>

#include "Daemon/Core/DaemonCore/QJDaemonCore.h"
#include "Daemon/Core/DaemonCore/QJDaemonCoreLog.h"
#include "Daemon/Core/Fence/QJBTLEFenceManagerProtocol.h"
#include "Daemon/Core/Fence/QJFenceManagerProtocol.h"
#include "Daemon/Motion/Compass/QJCompassDatabaseProtocol.h"
#include "Daemon/Motion/SensorCalibration/QJGyroCalibrationDatabaseProtocol.h"
#include "Daemon/Positioning/GPS/QJGnssProviderProtocol.h"
#include "Daemon/Positioning/MapMatching/QJMapRouteHintController.h"
#include "Daemon/Shared/Bluetooth/QJBTLEBeaconProviderProtocol.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

QJInternalServiceAdapter::QJInternalServiceAdapter()
    : QJInternalService(&QJInternalServiceProtocol::protocolDescriptor(),
                        &QJInternalServiceClientProtocol::protocolDescriptor()) {}

QJSiloRef QJInternalServiceAdapter::getSilo() {
    return QJInternalService::getSilo();
}

void QJInternalServiceAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJInternalServiceAdapter::shutdownDaemonWithReply(std::string requester, QJReply<void(bool)> reply) {
    PVLOG_DEFAULT(QJDaemonCoreLog(), "#Spi, Daemon shutdown requested by %{public}s", requester.c_str());
    QJDaemonCore* core = QJDaemonCore::instance();
    const bool accepted = core && core->shutdown(true);
    if (reply)
        reply(accepted);
}

void QJInternalServiceAdapter::performMigrationWithReply(std::string requester, bool entitled,
                                                         QJReply<void(bool)> reply) {
    QJDaemonCore* core = QJDaemonCore::instance();
    if (!entitled || !core) {
        PVLOG_ERROR(QJDaemonCoreLog(),
                    "{\"msg%{public}.0s\":\"#Spi, migration refused\", \"requester\":%{public, "
                    "location:escape_only}s, \"entitled\":%{public}hhd}",
                    "", requester.c_str(), static_cast<char>(entitled));
        if (reply)
            reply(false);
        return;
    }
    core->deleteObsoleteData(true);
    if (reply)
        reply(true);
}

namespace {

// The gyro calibration database, while the vendor enables it (a device with a gyro).
std::shared_ptr<QJGyroCalibrationDatabaseProtocol> gyroDatabase() {
    auto vendor = QJServiceVendor::sharedInstance();
    if (!vendor->isServiceEnabled("QJGyroCalibrationDatabase"))
        return nullptr;
    return vendor->proxyForService<QJGyroCalibrationDatabaseProtocol>("QJGyroCalibrationDatabase");
}

// The fit in the reply's layout (QJInternalServiceTypes.h). Laid out field by field rather than copied,
// so that the whole nonlinear fit fits the record whatever the in-memory layout of the fit.
QJGyroBiasFit gyroBiasFitRecord(const QJMotionTypeGyroBiasFit& fit) {
    QJGyroBiasFit out{};
    uint8_t* at = out.data();
    std::memcpy(at, &fit.kind, sizeof(fit.kind));
    std::memcpy(at + 8, &fit.lastMiniCalibrationTime, sizeof(fit.lastMiniCalibrationTime));
    at += kQJGyroBiasFitPayloadOffset;
    if (fit.kind == kQJMotionTypeGyroBiasFitKindNonlinear) {
        static_assert(kQJGyroBiasFitPayloadOffset + 1 + sizeof(fit.nonlinear) <= kQJGyroBiasFitSize);
        at[0] = fit.outOfBox ? 1 : 0;
        std::memcpy(at + 1, fit.nonlinear.data(), fit.nonlinear.size());
    } else {
        std::memcpy(at, fit.slope, sizeof(fit.slope));
        std::memcpy(at + sizeof(fit.slope), fit.intercept, sizeof(fit.intercept));
    }
    return out;
}

void installGyroCalibrationHooks(QJInternalServiceNeighbours& neighbours) {
    neighbours.gyroSupportsMiniCalibration = [] {
        auto database = gyroDatabase();
        return database && database->syncgetSupportsMiniCalibration();
    };
    neighbours.gyroBiasFit = [](QJGyroBiasFit& out) {
        auto database = gyroDatabase();
        const auto fit = database ? database->syncgetBiasFitRecord() : std::nullopt;
        if (!fit)
            return false;
        out = gyroBiasFitRecord(*fit);
        return true;
    };
    neighbours.gyroInsert = [](const std::array<float, 3>& bias, const std::array<float, 3>& variance,
                               float temperature, double timestamp) {
        auto database = gyroDatabase();
        return database && database->syncgetInsertWithBias({bias[0], bias[1], bias[2]},
                                                           {variance[0], variance[1], variance[2]},
                                                           temperature, timestamp);
    };
    neighbours.gyroWipe = [] {
        auto database = gyroDatabase();
        return database && database->syncgetWipeDatabase();
    };
    neighbours.gyroNumTemperatures = [] {
        auto database = gyroDatabase();
        return database ? database->syncgetNumTemperatures() : int32_t(-1);
    };
}

} // namespace

void QJInternalServiceAdapter::registerServiceClass() {
    QJInternalServiceNeighbours neighbours = QJInternalService::neighbours();
    neighbours.shutdownDaemon = [] {
        QJDaemonCore* core = QJDaemonCore::instance();
        return core && core->shutdown(true);
    };
    neighbours.deleteObsoleteData = [] {
        if (QJDaemonCore* core = QJDaemonCore::instance())
            core->deleteObsoleteData(true);
    };
    // The motion coprocessor's hooks, where the device has one.
    if (QJMotionCoprocessorInterface::instance()) {
        neighbours.sendCoprocessorConfiguration = [](const QJMotionCoprocessorConfigurationRecord& record) {
            auto* coprocessor = QJMotionCoprocessorInterface::instance();
            QJMotionCoprocessorConfiguration configuration;
            std::copy(record.begin(), record.end(), configuration.begin());
            return coprocessor && coprocessor->overrideConfiguration(configuration);
        };
        neighbours.coprocessorTimeSync = [](uint64_t& first, uint64_t& second) {
            auto* coprocessor = QJMotionCoprocessorInterface::instance();
            return coprocessor && coprocessor->getJuniperTimeSync(first, second);
        };
    }
    // The activity-alarm concentrator's list, where the device has activity alarms.
    if (JXActivityAlarmLocal::activityAlarmAvailable()) {
        neighbours.activityAlarms = [] { return JXActivityAlarmLocal::activityAlarmInfo(); };
    }
    neighbours.fences = [](const std::string& key, std::vector<QJInternalServiceCircularRegion>& out) {
        auto vendor = QJServiceVendor::sharedInstance();
        if (!vendor->isServiceEnabled("QJFenceManager"))
            return false;
        auto manager = vendor->proxyForService<QJFenceManagerProtocol>("QJFenceManager");
        if (!manager)
            return false;
        for (const auto& fence : manager->syncgetFencesForKey(key))
            out.push_back({fence.identifier, fence.latitude, fence.longitude, fence.distance,
                           fence.onBehalfBundleId, fence.referenceFrame,
                           static_cast<uint32_t>(fence.monitorFlags)});
        return true;
    };
    neighbours.beaconRegions = [](const std::string& key, std::vector<QJInternalServiceBeaconRegion>& out) {
        auto vendor = QJServiceVendor::sharedInstance();
        if (!vendor->isServiceEnabled("QJBTLEFenceManager"))
            return false;
        auto manager = vendor->proxyForService<QJBTLEFenceManagerProtocol>("QJBTLEFenceManager");
        if (!manager)
            return false;
        for (const auto& region : manager->syncgetMonitoredRegionsForClient(key))
            out.push_back({region.identifier, region.onBehalfBundleIdentifier,
                           static_cast<uint32_t>(region.definitionMask), region.proximityUUID, region.major,
                           region.minor, static_cast<uint32_t>(region.options)});
        return true;
    };
    installGyroCalibrationHooks(neighbours);
    // The compass bias database (where there is a magnetometer): a store and the synchronous lookup.
    neighbours.compassLookupBias = [](const std::array<float, 3>& field,
                                      const std::array<float, 3>& acceleration, std::array<float, 3>& bias,
                                      int32_t& level) {
        auto database = QJServiceVendor::sharedInstance()->proxyForService<QJCompassDatabaseProtocol>(
            "QJCompassDatabase");
        if (!database)
            return false;
        const QJCompassDatabaseLookup answer = database->syncgetLookupBiasWithMagneticField(
            {field[0], field[1], field[2]}, {acceleration[0], acceleration[1], acceleration[2]});
        if (!answer.found)
            return false;
        bias = {answer.bias.x, answer.bias.y, answer.bias.z};
        level = answer.level;
        return true;
    };
    neighbours.compassSetBias = [](const std::array<float, 3>& bias, const std::array<float, 3>& field,
                                   int32_t level, float magnitude, float inclination) {
        if (auto database = QJServiceVendor::sharedInstance()->proxyForService<QJCompassDatabaseProtocol>(
                "QJCompassDatabase"))
            database->setBias({bias[0], bias[1], bias[2]}, {field[0], field[1], field[2]}, level, magnitude,
                              inclination);
    };
    // The beacon provider advertises the device as the region's beacon, or stops (no region). A region
    // whose UUID does not parse is refused here, before it reaches the provider.
    neighbours.advertiseAsBeacon = [](const std::optional<QJInternalServiceBeaconRegion>& region, int32_t power) {
        std::shared_ptr<QJBeaconRegion> beacon;
        if (region) {
            beacon = QJInternalServiceMakeBeaconRegion(*region);
            if (!beacon) {
                PVLOG_ERROR(QJDaemonCoreLog(), "#Spi, beacon region without a valid proximity UUID");
                return false;
            }
        }
        auto provider = QJServiceVendor::sharedInstance()->proxyForService<QJBTLEBeaconProviderProtocol>(
            QJBTLEBeaconProvider_Type::kServiceName);
        return provider && provider->syncgetadvertiseSelfAsBeaconForRegion(beacon, power);
    };
    // The GNSS provider's control plane (asked only while the service runs).
    neighbours.resetControlPlaneStatus = [] {
        if (auto gnss =
                QJServiceVendor::sharedInstance()->proxyForService<QJGnssProviderProtocol>("QJGnssProvider"))
            gnss->resetControlPlaneStatus();
    };
    neighbours.controlPlaneStatusReport = [](QJGnssControlPlaneStatusReport& report) {
        auto gnss =
            QJServiceVendor::sharedInstance()->proxyForService<QJGnssProviderProtocol>("QJGnssProvider");
        auto answer = gnss ? gnss->syncgetControlPlaneStatusReport() : std::nullopt;
        if (answer)
            report = *answer;
        return answer.has_value();
    };
    // Route hints of entitled clients go to every registrant of the route-hint controller (the map
    // matcher among them), as the device's signed 64-bit road identifiers.
    neighbours.publishRouteHints = [](std::vector<QJMapRouteHint> hints) {
        QJMapRouteHintController::RouteHint ids(hints.size());
        for (size_t i = 0; i < hints.size(); ++i)
            std::memcpy(&ids[i], hints[i].data(), sizeof(int64_t));
        QJMapRouteHintController::instance().setRouteHint(ids);
    };
    QJInternalService::setNeighbours(std::move(neighbours));
    QJRegisterServiceClass<QJInternalServiceAdapter>("QJInternalServiceAdapter");
}
