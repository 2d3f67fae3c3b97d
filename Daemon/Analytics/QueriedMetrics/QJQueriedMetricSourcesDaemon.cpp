/*
 * Connects each queried metric to the component that holds its figures. Every callback looks its
 * owner up when it is called and keeps nothing, so a service that appears later is found by the
 * next question. Most owners answer through synchronous proxies; the cell provider and the
 * pressure database are read on their own silos, and the coprocessor and the all-day fitness
 * collector are singletons. A missing owner usually gives nullopt or false, but the network
 * queries still give a record. Some owners start their figures again when read, so a call can
 * consume what it returns.
 */
#include "Daemon/Analytics/QueriedMetrics/QJQueriedMetricSourcesDaemon.h"

#include "Daemon/Analytics/QJCompanionActivityMTXAggregatorProtocol.h"
#include "Daemon/Analytics/QJQueriedMetricDispatcher.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingAllDayMTX.h"
#include "Daemon/Motion/FitnessTracking/QJRunningAggregatorMTXProtocol.h"
#include "Daemon/Motion/SensorCalibration/QJGyroCalibrationDatabaseProtocol.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Positioning/Cell/QJUnifiedCellLocationProvider.h"
#include "Daemon/Positioning/Cell/QJUnifiedCellLocationProviderAdapter.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderProtocol.h"
#include "Daemon/Positioning/Tiles/Cell/QJCellTilesManager.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerProtocol.h"
#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManager.h"
#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManagerProtocol.h"
#include "Daemon/Shared/LocationController/QJLocationControllerProtocol.h"
#include "Daemon/Shared/Tiles/QJCellTilesManagerProtocol.h"
#include "Daemon/Shared/WifiService/QJWifiServiceProtocol.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/SensorCalibration/QJPressureCalibrationDatabase.h"

#include <algorithm>
#include <climits>

namespace {

using Universe = QJQueriedMetricSources::Universe;
namespace T = QJDaemonStats_Type;

// Null when there is no universe, no vendor or no proxy, so callers make a single test. The const
// reference keeps the temporary made by the conditional alive until the return.
template <class P> std::shared_ptr<P> proxy(const Universe& universe, const char* name) {
    const auto& vendor = universe ? universe->vendor() : nullptr;
    return vendor ? vendor->template proxyForService<P>(name) : nullptr;
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647, where a plain cast would give a
// negative count.
int32_t toInt32(uint32_t v) {
    return int32_t(std::min<uint32_t>(v, INT32_MAX));
}

// Merges four independent owners into one record. An absent owner leaves its fields at their
// defaults and the others still count, so this never returns nullopt.
std::optional<T::LocationNetworkQueries> networkQueries(const Universe& universe) {
    T::LocationNetworkQueries r;
    if (auto tiles = proxy<QJTilesManagerProtocol>(universe, "QJTilesManager"))
        r.demTilesDownloaded = tiles->syncgetTileStats().demTilesDownloaded;
    if (auto wifi = proxy<QJWifiTilesManagerProtocol>(universe, "QJWifiTilesManager")) {
        // The block writes into the local r by reference, which relies on the syncget call having
        // run it before returning. The manager may be null, and then the Wi-Fi fields stay as they
        // were.
        wifi->syncgetDoSyncOnWifiTilesManager({[&r](QJWifiTilesManager* m) {
            if (!m)
                return;
            const auto s = m->getTileStats();
            r.wifiTilesDownloaded = s.wifiTilesDownloaded;
            r.wifiTilesDownloaded3G = s.wifiTilesDownloaded3G;
            r.wifiTilesCached = s.wifiTilesCached;
        }});
    }
    if (auto cell = proxy<QJCellTilesManagerProtocol>(universe, "QJCellTilesManager")) {
        cell->syncgetDoSyncOnCellTilesManager({[&r](QJCellTilesManagerCore* core) {
            // The protocol hands out the core type, while these tile statistics are read from the
            // derived manager. The cast gives null for a null core or another implementation, and
            // the cell fields then keep their defaults.
            auto* m = dynamic_cast<QJCellTilesManager*>(core);
            if (!m)
                return;
            const auto s = m->getTileStats();
            r.cellTilesDownloaded = s.cellTilesDownloaded;
            r.cellTilesDownloaded3G = s.cellTilesDownloaded3G;
            r.cellTilesCached = s.cellTilesCached;
        }});
    }
    if (auto network = proxy<QJNetworkLocationProviderProtocol>(universe, "QJNetworkLocationProvider")) {
        const QJNetworkLocationQueries q = network->syncgetMetric();
        r.cellsQueried = toInt32(q.cellsQueried);
        r.wifisQueried = toInt32(q.wifisQueried);
        r.locationsQueried = toInt32(q.locationsQueried);
        r.totalRequests = toInt32(q.totalRequests);
        r.totalRequestsSuccessful = toInt32(q.totalRequestsSuccessful);
    }
    return r;
}

// Copies the service's counters into the dispatcher's neutral struct, so the dispatcher needs no
// Wi-Fi service types.
std::optional<QJQueriedMetricSources::WifiScanStats> wifiScanStats(const Universe& universe) {
    auto wifi = proxy<QJWifiServiceProtocol>(universe, "QJWifiService");
    if (!wifi)
        return std::nullopt;
    const QJWifiService_Type::ScanStats s = wifi->syncgetScanStats();
    QJQueriedMetricSources::WifiScanStats out;
    out.receivedScans = s.numOfReceivedScans;
    out.scanErrors = s.numOfScanErrors;
    out.scanBusies = s.numOfScanBusies;
    out.byType = s.numOfScan;
    out.text = s.toString();
    // The index doubles as the scan type, so typeNames[i] names the count in byType[i].
    for (size_t i = 0; i < out.typeNames.size(); ++i)
        out.typeNames[i] = QJWifiService_Type::scanTypeToString(QJWifiService_Type::ScanType(i));
    // Replaces the struct's default indexes with the service's own enumerators, which keeps them
    // in step with byType.
    out.cachedType = QJWifiService_Type::kScanTypeCached;
    out.s2Type = QJWifiService_Type::kScanTypeStage2;
    return out;
}

// No proxy gives nullopt, but a proxy with a null manager gives a default record, which is still
// submitted.
std::optional<T::LocationWifiTileSync> wifiTileSync(const Universe& universe) {
    auto wifi = proxy<QJWifiTilesManagerProtocol>(universe, "QJWifiTilesManager");
    if (!wifi)
        return std::nullopt;
    T::LocationWifiTileSync r;
    wifi->syncgetDoSyncOnWifiTilesManager({[&r](QJWifiTilesManager* m) {
        if (m)
            m->getTileSyncStats(r);
    }});
    return r;
}

// Reads the provider behind its adapter on the provider's own silo. Reading also starts its report
// counters again, so two questions in a row do not give the same figures.
std::optional<T::LocationCellTowerSources> cellTowerSources(const Universe& universe) {
    const auto& vendor = universe ? universe->vendor() : nullptr;
    // Tested before getServiceWithName, which can start a service: a metrics question should not
    // bring up a cell provider that is not running.
    if (!vendor || !vendor->isServiceRunning("QJUnifiedCellLocationProvider"))
        return std::nullopt;
    auto adapter = std::dynamic_pointer_cast<QJUnifiedCellLocationProviderAdapter>(
        vendor->getServiceWithName("QJUnifiedCellLocationProvider"));
    QJSiloRef silo = vendor->getSiloForService("QJUnifiedCellLocationProvider");
    if (!adapter || !silo)
        return std::nullopt;
    T::LocationCellTowerSources r;
    // sync returns after the block has finished, so capturing r and adapter by reference is sound.
    // A null adaptee leaves r at its defaults, and that record is still returned.
    silo->sync([&] {
        if (QJUnifiedCellLocationProvider* p = adapter->adaptee())
            p->getCellTowerSourcesMetric(r);
    });
    return r;
}

// Without a vendor or a silo for the database there is nothing to submit. The figures are gathered
// in the database's own metric type and converted afterwards, off the silo.
std::optional<T::MotionBarometerCalibration> barometer(const Universe& universe) {
    const auto& vendor = universe ? universe->vendor() : nullptr;
    QJSiloRef silo = vendor ? vendor->getSiloForService("QJPressureCalibrationDatabase") : nullptr;
    if (!silo)
        return std::nullopt;
    QJMotionBarometerCalibrationMetric m;
    silo->sync([&] {
        // The instance is fetched inside the block, so both the lookup and the read happen on the
        // database's silo.
        QJPressureCalibrationDatabase::instance(universe)->getBarometerCalibrationMetric(m);
        // Set after the call, so it holds whatever the call left in the field.
        m.valid = true; // the database exists
    });
    T::MotionBarometerCalibration r;
    r.valid = m.valid;
    r.bundleId = m.text;
    r.numCalibrations = toInt32(m.numCalibrations);
    r.medianCalibrationValue = m.medianCalibrationValue;
    r.slope = m.slope;
    r.residual = m.residual;
    return r;
}

} // namespace

// Fills a local struct first and installs it in one step at the end, so a partly filled set is
// never visible.
void QJQueriedMetricsInstallDaemonSources() {
    QJQueriedMetricSources s;
    s.supportsMiniCalibration = [](const Universe& u) {
        auto db = proxy<QJGyroCalibrationDatabaseProtocol>(u, "QJGyroCalibrationDatabase");
        return db && db->syncgetSupportsMiniCalibration();
    };
    s.hasCoprocessor = [] { return QJMotionCoprocessorInterface::isAvailable(); };
    s.serviceEnabled = [](const Universe& u, const std::string& name) {
        return u && u->vendor() && u->vendor()->isServiceEnabled(name);
    };
    // The filtered pressure exists exactly where the barometer does.
    s.hasFilteredPressure = [] {
        return (QJPlatformInfo::motionProviders() & QJPlatformInfo::kMotionProviderPressure) != 0;
    };
    s.networkQueries = networkQueries;
    s.wifiScanStats = wifiScanStats;
    // nullopt means no database; a database without a calibration still answers, with the values
    // the header gives for none.
    s.lastMiniCalibration = [](const Universe& u) -> std::optional<double> {
        auto db = proxy<QJGyroCalibrationDatabaseProtocol>(u, "QJGyroCalibrationDatabase");
        if (!db)
            return std::nullopt;
        return db->syncgetLastMiniCalibration();
    };
    // The running aggregator clears its flag when asked: a qualifying run gives true once, then
    // false until another one.
    s.companionOnlyNoGPSRun = [](const Universe& u) -> std::optional<bool> {
        auto aggregator = proxy<QJRunningAggregatorMTXServiceProtocol>(u, "QJRunningAggregatorMTX");
        if (!aggregator)
            return std::nullopt;
        return aggregator->syncgetCompanionOnlyNoGPSRun();
    };
    // The coprocessor interface hands its aggregators' records out under its own lock.
    s.gyroBias = [](T::MotionGyroBias& r) {
        // A null instance gives false, which means nothing to submit; the same test guards the
        // other coprocessor callbacks.
        QJMotionCoprocessorInterface* c = QJMotionCoprocessorInterface::instance();
        return c && c->copyGyroBiasMetrics(r);
    };
    s.compassSaturations = [](T::CompassSaturations& r) {
        QJMotionCoprocessorInterface* c = QJMotionCoprocessorInterface::instance();
        return c && c->copyCompassSaturations(r);
    };
    s.compassStatisticsFollowUp = [] {
        if (QJMotionCoprocessorInterface* c = QJMotionCoprocessorInterface::instance())
            c->requestCompassStatistics();
    };
    s.gyroDaily = [](T::MotionGyroDaily& r) {
        QJMotionCoprocessorInterface* c = QJMotionCoprocessorInterface::instance();
        return c && c->copyMotionGyroDaily(r);
    };
    s.gyroDailyFollowUp = [] {
        if (QJMotionCoprocessorInterface* c = QJMotionCoprocessorInterface::instance())
            c->requestGyroDailyStatistics();
    };
    // The collector is a singleton, so this always has a record. getStats also begins a new
    // period, so counts such as push failures are reported once.
    s.fitnessAllDay = []() -> std::optional<T::MotionFitnessAllDay> {
        T::MotionFitnessAllDay r;
        QJFitnessTrackingAllDayMTX::instance().getStats(r);
        return r;
    };
    s.fitnessDaily = [](const Universe& u) -> std::optional<T::MotionFitnessDaily> {
        auto aggregator =
            proxy<QJCompanionActivityMTXAggregatorServiceProtocol>(u, "QJCompanionActivityMTXAggregator");
        if (!aggregator)
            return std::nullopt;
        return aggregator->syncgetActivityStats();
    };
    s.mapMatching = [](const Universe& u) -> std::optional<T::LocationMapMatching> {
        auto controller = proxy<QJLocationControllerProtocol>(u, "QJLocationController");
        if (!controller)
            return std::nullopt;
        // The empty record selects the syncgetMetric overload by its type, and the controller
        // returns it filled in.
        return controller->syncgetMetric(T::LocationMapMatching{});
    };
    s.wifiTileSync = wifiTileSync;
    s.barometer = barometer;
    s.cellTowerSources = cellTowerSources;
    // motionCapabilities is left empty on purpose of the fallback: the platform's capabilities
    // then apply.
    QJQueriedMetrics::setSources(std::move(s));
}
