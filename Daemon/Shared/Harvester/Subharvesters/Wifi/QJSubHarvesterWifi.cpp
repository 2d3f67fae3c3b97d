#include "Daemon/Shared/Harvester/Subharvesters/Wifi/QJSubHarvesterWifi.h"

#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/Harvester/Bindings/QJHarvestControllerExternal.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationMessages.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {
PVLogRef harvesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}

constexpr uint32_t kWifiRecordField = 3;
constexpr const char* kNoMapSuffix = "_nomap";
constexpr int kInfrastructureMode = 2;
// Harvest scan types by index, and the two cycles through them.
constexpr QJWifiService_Type::ScanType kHarvestTypes[] = {
    QJWifiService_Type::kScanTypeHarvest2GhzSet1, QJWifiService_Type::kScanTypeHarvest2GhzSet2,
    QJWifiService_Type::kScanTypeHarvest5GhzSet1, QJWifiService_Type::kScanTypeHarvest5GhzSet2,
    QJWifiService_Type::kScanTypeHarvest5GhzSet3};
constexpr int kCycle5Ghz[] = {0, 1, 2, 0, 3, 1, 4};
constexpr int kCycle2Ghz[] = {0, 1};

// The record for a private log slot.
std::string describe(const qjp::QJPWifiAPLocation& r) {
    char text[256];
    snprintf(text, sizeof text, "{mac:%s, channel:%d, rssi:%d, hidden:%d, scanTimestamp:%.3f, lat:%.7f, lon:%.7f}",
             r.mac().c_str(), r.channel(), r.rssi(), int(r.hidden()), r.scantimestamp(), r.location().latitude(),
             r.location().longitude());
    return text;
}

bool endsWith(const std::string& text, const char* suffix) {
    const size_t n = std::char_traits<char>::length(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}
} // namespace

const QJHarvestRule& QJSubHarvesterWifi::defaultRule() {
    return *QJHarvestRule::defaultForKey(QJHarvestRuleKey::kWifi);
}

QJSubHarvesterWifi::QJSubHarvesterWifi(std::shared_ptr<QJIntersiloUniverse> universe,
                                       std::shared_ptr<QJWifiHarvestInterface::External> external,
                                       std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                                       std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                                       std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                                       std::shared_ptr<QJHarvestMonitorInterface::Gps> gpsMonitor,
                                       QJHNetworkController* networkController, QJHRequestStore* requestStore)
    : QJSubHarvester(std::move(universe), kQJSubHarvesterIdentifierWifi, std::move(configuration),
                     std::move(statusMonitor), std::move(controller), requestStore, networkController, defaultRule()),
      fExternal(std::move(external)), fGpsMonitor(std::move(gpsMonitor)),
      fStore(requestStore->classifyingStoreForHarvester(kQJSubHarvesterIdentifierWifi)) {
    int value = 0;
    if (fExternal->getMaxHarvestWifis(value))
        fMaxHarvestWifis = value;
    if (fExternal->getScanTypeSetting(value))
        fScanType = value;
    PVLOG_DEFAULT(harvesterLog(),
                  "{\"msg\":\"construction\", \"subHarvester\":\"%{public}s\", \"scanType\":%d, \"harvestPointCount\":%u, "
                  "\"timeSinceLastUpload_s\":%.1f}",
                  getIdentifierString().c_str(), fScanType, getPointCount(), fController->getCurrentTime() - fLastUploadTime);
}

QJSubHarvesterWifi::~QJSubHarvesterWifi() = default;

void QJSubHarvesterWifi::applyHarvestRules(const QJNameValuePair& rules) {
    applyHarvestRulesWithKey(rules, QJHarvestRuleKey::kWifi, defaultRule());
}

bool QJSubHarvesterWifi::isSupported() {
    const int p = cachedProviders();
    return (p & kProviderWifi) && (p & kProviderLocationGps);
}

bool QJSubHarvesterWifi::registerForNotifications() {
    fController->registerForNotification(fIdentifier, kQJHarvestGpsLocation);
    fController->registerForNotification(fIdentifier, kQJHarvestWifi);
    return true;
}

void QJSubHarvesterWifi::unregisterForNotifications() {
    fController->unregisterForNotification(fIdentifier, kQJHarvestGpsLocation);
    fController->unregisterForNotification(fIdentifier, kQJHarvestWifi);
}

QJWifiService_Type::ScanType QJSubHarvesterWifi::nextScanType() {
    const bool cycle5 = cachedProviders() & kProvider5GhzHarvest;
    const int* cycle = cycle5 ? kCycle5Ghz : kCycle2Ghz;
    const int length = cycle5 ? int(std::size(kCycle5Ghz)) : int(std::size(kCycle2Ghz));
    if (fScanTypeIndex < 0 || fScanTypeIndex >= length)
        fScanTypeIndex = 0;
    const QJWifiService_Type::ScanType type = kHarvestTypes[cycle[fScanTypeIndex]];
    fScanTypeIndex = (fScanTypeIndex + 1) % length;
    return type;
}

void QJSubHarvesterWifi::onGpsLocationNotification(int, int, const void* data) {
    if (!data)
        return;
    const double time = static_cast<const QJLocationProvider_Type::NotificationData*>(data)->location.timestamp;
    const double sinceRequest = time - fLastScanRequestTime;
    const uint32_t count = getPointCount();
    PVLOG_DEBUG(harvesterLog(),
                "{\"msg\":\"onGpsNotification\", \"subHarvester\":\"%{public}s\", \"timeSinceLastHarvest_s\":%.1f, "
                "\"harvestInterval_s\":%.1f, \"maxHarvestPointCount\":%d, \"curHarvestPointCount\":%u}",
                getIdentifierString().c_str(), sinceRequest, fHarvestRule.getHarvestInterval(), fMaxHarvestWifis, count);
    if (!(sinceRequest >= fHarvestRule.getHarvestInterval()))
        return;
    if (fMaxHarvestWifis >= 0 && count >= uint32_t(fMaxHarvestWifis))
        return;
    if (!fController->isWifiPowerOn()) {
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"wifi not powered on; not scanning\", \"subHarvester\":\"%{public}s\"}",
                      getIdentifierString().c_str());
        return;
    }
    const QJWifiService_Type::ScanType type = nextScanType();
    const std::string typeName = fExternal->scanTypeToString(type);
    PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"next scan type\", \"subHarvester\":\"%{public}s\", \"nextScanType\":\"%{public}s\"}",
                  getIdentifierString().c_str(), typeName.c_str());
    const bool started = fExternal->startScan(type, true, true);
    fLastScanRequestTime = time;
    if (!started)
        PVLOG_DEFAULT(harvesterLog(), "{\"msg\":\"#warning: could not scan wifi\", \"subHarvester\":\"%{public}s\", \"scanType\":\"%{public}s\"}",
                      getIdentifierString().c_str(), typeName.c_str());
}

void QJSubHarvesterWifi::onWifiNotification(int, int notification, const void* data) {
    if (notification != QJWifiService_Type::kNotificationScan || !data)
        return;
    const auto& record = *static_cast<const QJWifiService_Type::NotificationData*>(data);
    harvestScan(fGpsMonitor->getLastLocation(), record.scanType);
}

void QJSubHarvesterWifi::harvestScan(const QJDaemonLocation& location, QJWifiService_Type::ScanType scanType) {
    const std::string name = getIdentifierString();
    if (!fController->isHarvestEligible(location)) {
        PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"not harvesting eligible - skipping\", \"subHarvester\":\"%{public}s\"}", name.c_str());
        return;
    }
    PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"onWifiNotification\", \"subHarvester\":\"%{public}s\", \"scanType\":\"%{public}s\"}",
                name.c_str(), fExternal->scanTypeToString(scanType).c_str());
    const double now = fController->getCurrentTime();
    // Harvest types are ours and always taken; other scans (anyone's) at most every half interval. The
    // "no type" value (-1) is not a harvest type.
    const bool harvestType = scanType >= QJWifiService_Type::kScanTypeHarvest2GhzSet1 &&
                             scanType <= QJWifiService_Type::kScanTypeHarvest5GhzSet3;
    if (!harvestType) {
        const double since = std::fabs(now - fLastScanHarvestTime);
        const double allowed = fHarvestRule.getHarvestInterval() / 2;
        if (!(since > allowed)) {
            PVLOG_DEBUG(harvesterLog(),
                        "{\"msg\":\"scans are too frequent, ignoring scan\", \"subHarvester\":\"%{public}s\", "
                        "\"timeSinceLastHarvest_s\":%.1f, \"allowedWifiScansInterval_s\":%.1f}",
                        name.c_str(), since, allowed);
            return;
        }
    }
    if (fMaxHarvestWifis >= 0 && getPointCount() >= uint32_t(fMaxHarvestWifis)) {
        PVLOG_DEFAULT(harvesterLog(),
                      "{\"msg\":\"wifi scan exceeds max locations - ignoring\", \"subHarvester\":\"%{public}s\", \"maxHarvestPointCount\":%d}",
                      name.c_str(), fMaxHarvestWifis);
    } else {
        std::vector<QJWifiService_Type::AccessPoint> list;
        double scanTime = 0;
        fController->getWifiScanResults(list, scanTime);
        harvestAccessPoints(location, list);
        fMetrics.pointsReceived += uint32_t(list.size());
    }
    fLastScanHarvestTime = now;
}

void QJSubHarvesterWifi::harvestAccessPoints(const QJDaemonLocation& location,
                                             const std::vector<QJWifiService_Type::AccessPoint>& list) {
    std::string clientKey;
    fExternal->getNonSystemLocationClientKey(clientKey);
    size_t tried = list.size();
    if (fMaxHarvestWifis >= 0) {
        const int64_t room = int64_t(fMaxHarvestWifis) - int64_t(getPointCount());
        tried = std::min<size_t>(tried, size_t(std::max<int64_t>(room, 0)));
    }
    // One location message for the scan: every record pairs its access point with the same fix.
    qjp::QJPLocation message;
    QJPLocationToMessage(QJPLocationFromDaemonLocation(location, fController->getRawMotionActivity(),
                                                       fController->getMotionActivity(),
                                                       fController->getDominantMotionActivity(),
                                                       fController->isVehicleConnected(),
                                                       fController->vehicleConnectionChangedRecently()),
                         message);
    // The scan's records go to the archive together: one append and one rename.
    std::vector<std::string> payloads;
    std::vector<uint64_t> macs;
    payloads.reserve(tried);
    macs.reserve(tried);
    qjp::QJPWifiAPLocation record;
    for (size_t i = 0; i < tried; ++i) {
        const QJWifiService_Type::AccessPoint& ap = list[i];
        const uint64_t mac = ap.mac().toUInt64();
        const uint32_t earlier = uint32_t(std::count(macs.begin(), macs.end(), mac));
        if (!admitAccessPoint(ap, earlier)) {
            PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"Failed to harvest wifi point\", \"subHarvester\":\"%{public}s\"}",
                        getIdentifierString().c_str());
            continue;
        }
        record.Clear();
        *record.mutable_location() = message;
        record.set_mac(ap.mac().toShortString());
        record.set_channel(ap.channel());
        record.set_hidden(ap.ssid().empty());
        record.set_rssi(ap.rssi());
        record.set_scantimestamp(ap.timestamp());
        record.set_appbundleid(clientKey);
        payloads.emplace_back();
        record.SerializeToString(&payloads.back());
        macs.push_back(mac);
    }
    // Records the archive refused are not counted (neither saved nor against their access points).
    if (!payloads.empty() && fStore->writeSecondaryDataBatch(payloads, message, kWifiRecordField)) {
        fMetrics.pointsSaved += uint32_t(payloads.size());
        const bool logging = PVLogTypeEnabled(harvesterLog(), kPVLogTypeDebug);
        for (size_t i = 0; i < macs.size(); ++i) {
            const uint32_t measurements = fPointsPerMac.add(macs[i]);
            if (logging) {
                record.ParseFromString(payloads[i]);
                PVLOG_DEBUG(harvesterLog(),
                            "{\"msg\":\"Harvest-Collect\", \"subHarvester\":\"%{public}s\", \"wifiHarvest\":\"%{private}s\", "
                            "\"measurementCount\":%u}",
                            getIdentifierString().c_str(), describe(record).c_str(), measurements);
            }
        }
    }
    updateUploadTimer();
}

bool QJSubHarvesterWifi::admitAccessPoint(const QJWifiService_Type::AccessPoint& ap, uint32_t earlierInScan) {
    const char* name = QJSubHarvesterIdentifierName(fIdentifier);
    const uint64_t mac = ap.mac().toUInt64();
    if (ap.mode() != kInfrastructureMode) {
        PVLOG_DEBUG(harvesterLog(),
                    "{\"msg\":\"not an infrastructure ap, not harvesting\", \"subHarvester\":\"%{public}s\", "
                    "\"macAddress\":\"%{private}s\", \"mode\":%d}",
                    name, ap.mac().toShortString().c_str(), ap.mode());
        return false;
    }
    if (fExternal->isBadRssi(ap.rssi())) {
        PVLOG_FAULT(harvesterLog(), "{\"msg\":\"bad wifi RSSI\", \"subHarvester\":\"%{public}s\", \"rssi\":%d}", name, ap.rssi());
        return false;
    }
    if (endsWith(ap.ssid(), kNoMapSuffix)) {
        PVLOG_DEBUG(harvesterLog(), "{\"msg\":\"ignoring _nomap ssid\", \"subHarvester\":\"%{public}s\"}", name);
        return false;
    }
    const int perSource = fConfiguration->getMaxHarvestPointsPer();
    if (perSource >= 0 && uint64_t(fPointsPerMac.count(mac)) + earlierInScan >= uint64_t(perSource)) {
        PVLOG_DEBUG(harvesterLog(),
                    "{\"msg\":\"exceeds max locations - ignoring\", \"subHarvester\":\"%{public}s\", "
                    "\"macAddress\":\"%{private}s\", \"maxHarvestPointsPer\":%d}",
                    name, ap.mac().toShortString().c_str(), perSource);
        return false;
    }
    return true;
}

uint32_t QJSubHarvesterWifi::getPointCount() {
    return fStore->count();
}

void QJSubHarvesterWifi::prunePoints() {
    fStore->pruneSecondaryDataSince(fController->getCurrentTime() - getMaxHarvestAge());
}

void QJSubHarvesterWifi::clearPoints() {
    // Through the collector's own archives, so that their counts follow (the store's short-lived
    // archive objects would leave them stale and a collector at its limit would stay there).
    for (const auto& archive : fStore->archives())
        archive->eraseAllData();
}

void QJSubHarvesterWifi::uploadHarvestData() {
    qjp::QJPCellWifiCollectionRequest request;
    *request.mutable_meta() = QJPMetaInitializers::meta();
    submitArchives(*fStore, request.SerializeAsString(), fNetworkController->endpointSelector()->cellWifiEndpoint());
}
