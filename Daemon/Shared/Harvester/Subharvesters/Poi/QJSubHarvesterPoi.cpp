#include "Daemon/Shared/Harvester/Subharvesters/Poi/QJSubHarvesterPoi.h"

#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/SignificantChange/QJSignificantVisit.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/Harvester/Bindings/QJHarvestControllerExternal.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/Harvester/Passora/QJHarvestPassoraUsageMonitor.h"
#include "Daemon/Shared/Harvester/Subharvesters/Records/QJPMessageInitializers.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationMessages.h"
#include "Daemon/Shared/WifiService/QJWifiServiceProtocol.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVString.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <algorithm>
#include <cfloat>

namespace {

PVLogRef harvesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}

// A window setting: its default when absent, and (logged) when negative.
double windowSetting(const char* key, double fallback, const char* broken) {
    double value = fallback;
    if (!QJDaemonSettings::instance()->get(key, value))
        return fallback;
    if (!(value >= 0)) {
        PVLOG_ERROR(harvesterLog(), "#Warning %{public}s (%{public}s), using the default %{public}.0f s", broken,
                    key, fallback);
        return fallback;
    }
    return value;
}

bool withinRange(double t, double start, double end) {
    return t >= start && t <= end;
}

} // namespace

// --- the External -----------------------------------------------------------------------------------------

std::vector<std::string> QJSubHarvesterPoiExternal::getLocationClientKeys() {
    std::vector<std::string> keys;
    auto manager = fUniverse ? fUniverse->vendor()->proxyForService<QJClientManagerProtocol>("QJClientManager")
                             : nullptr;
    if (!manager)
        return keys;
    if (PVArrayRef array = manager->syncgetLocationClientKeys())
        for (size_t i = 0; i < array->count(); ++i)
            if (auto key = PVCast<PVString>(array->valueAt(i)))
                keys.push_back(key->str());
    return keys;
}

void QJSubHarvesterPoiExternal::startWifiScan(double maxAge) {
    auto wifi = fUniverse ? fUniverse->vendor()->proxyForService<QJWifiServiceProtocol>("QJWifiService") : nullptr;
    if (!wifi)
        return;
    const QJWifiService_Type::ScanParameters parameters(
        2, 2, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 110, int64_t(maxAge), true,
        QJWifiService_Type::kScanTypeCustomScanParameters);
    wifi->syncgetStartScanWithParameters(parameters);
}

// --- the collector ----------------------------------------------------------------------------------------

int32_t QJHarvestPoiVisitSubtype(uint32_t s) {
    auto bit = [s](int from, int to) -> int32_t { return ((s >> from) & 1u) ? int32_t(1u << to) : 0; };
    int32_t out = bit(0, 0) | bit(1, 7) | bit(2, 1) | bit(3, 2) | bit(4, 3) | bit(6, 4) | bit(7, 5) | bit(8, 6);
    for (int b = 9; b <= 15; ++b)
        out |= bit(b, b - 1);
    return out;
}

const QJHarvestRule& QJSubHarvesterPoi::defaultRule() {
    return *QJHarvestRule::defaultForKey(QJHarvestRuleKey::kPoi);
}

QJSubHarvesterPoi::QJSubHarvesterPoi(std::shared_ptr<QJIntersiloUniverse> universe,
                                     std::shared_ptr<QJPoiHarvestInterface::External> external,
                                     std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                                     std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                                     std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                                     QJHNetworkController* networkController, QJHRequestStore* requestStore)
    : QJSubHarvester(std::move(universe), kQJSubHarvesterIdentifierPoi, std::move(configuration),
                     std::move(statusMonitor), std::move(controller), requestStore, networkController,
                     defaultRule()),
      fExternal(std::move(external)) {
    if (fRequestStore)
        fArchive = fRequestStore->classifyingStoreForHarvester(kQJSubHarvesterIdentifierPoi);
    fScanInterval = 5;
    QJDaemonSettings::instance()->getExact("PoiHarvestScanInterval", fScanInterval);
    // A negative window is a broken setting, not a reason to end the daemon: logged, its default used.
    fWindows[kTriggerPayment] = {
        windowSetting("PoiHarvestCardfoldBefore", 30, "Cardfold trigger before window must be >= 0"),
        windowSetting("PoiHarvestCardfoldAfter", 30, "Cardfold trigger after window must be >= 0")};
    fWindows[kTriggerVisit] = {
        windowSetting("PoiHarvestVisitBefore", 30, "Visit trigger before window must be >= 0"),
        windowSetting("PoiHarvestVisitAfter", 180, "Visit trigger after window must be >= 0")};
    fMaxTimeBefore = std::max(fWindows[kTriggerPayment].timeBefore, fWindows[kTriggerVisit].timeBefore);
}

QJSubHarvesterPoi::~QJSubHarvesterPoi() = default;

void QJSubHarvesterPoi::applyHarvestRules(const QJNameValuePair& rules) {
    applyHarvestRulesWithKey(rules, QJHarvestRuleKey::kPoi, defaultRule());
}

bool QJSubHarvesterPoi::isSupported() {
    const int providers = fController->getProviders();
    return (providers & 0x2) && (providers & 0x8);
}

bool QJSubHarvesterPoi::uploadRequirementsMet() {
    if (!fTransactions.empty()) {
        PVLOG_DEBUG(harvesterLog(), "not ready to upload: still has active transactions.");
        return false;
    }
    return true;
}

bool QJSubHarvesterPoi::registerForNotifications() {
    fController->registerForNotification(fIdentifier, kQJHarvestAppSageAuthorization);
    fController->registerForNotification(fIdentifier, kQJHarvestLeechedVisit);
    fController->registerForNotification(fIdentifier, kQJHarvestLocation);
    fController->registerForNotification(fIdentifier, kQJHarvestWifi);
    return true;
}

void QJSubHarvesterPoi::unregisterForNotifications() {
    fController->unregisterForNotification(fIdentifier, kQJHarvestAppSageAuthorization);
    fController->unregisterForNotification(fIdentifier, kQJHarvestLeechedVisit);
    fController->unregisterForNotification(fIdentifier, kQJHarvestLocation);
    fController->unregisterForNotification(fIdentifier, kQJHarvestWifi);
}

void QJSubHarvesterPoi::shutdown() {
    PVLOG_DEFAULT(harvesterLog(), "shutdown");
}

uint32_t QJSubHarvesterPoi::getPointCount() {
    return fArchive ? fArchive->count() : 0;
}

void QJSubHarvesterPoi::prunePoints() {
    if (fArchive)
        fArchive->pruneSecondaryDataSince(fController->getCurrentTime() - getMaxHarvestAge());
}

void QJSubHarvesterPoi::clearPoints() {
    // Through the collector's own archives, so that their counts follow (the store's short-lived
    // archive objects would leave them stale: a cleared collector would still report its points).
    if (fArchive)
        for (const auto& archive : fArchive->archives())
            archive->eraseAllData();
    // A trigger still waiting for its window, and the fixes and scans held for it, were collected before
    // the clear too: kept, they would be stored (and uploaded) after it.
    fTransactions.clear();
    fLocationBuffer.clear();
    fScanBuffer.clear();
}

void QJSubHarvesterPoi::onAppSageAuthorizationNotification(int, int status, const void*) {
    // The payments' registration outlives a disable (only the four kinds of registerForNotifications
    // go), and the authorization is heard again at each enable: registered once, not again.
    if (status == 3 && !fPaymentsRegistered)
        fController->registerForNotification(fIdentifier, kQJHarvestPassora);
    else if (status != 3)
        fController->unregisterForNotification(fIdentifier, kQJHarvestPassora);
    fPaymentsRegistered = status == 3;
}

double QJSubHarvesterPoi::getEarliestNeededTime() {
    double earliest = fController->getCurrentTime() - fMaxTimeBefore;
    for (const auto& t : fTransactions) {
        auto w = fWindows.find(t.triggertype());
        if (w != fWindows.end())
            earliest = std::min(earliest, t.triggertimestamp() - w->second.timeBefore);
    }
    return earliest;
}

void QJSubHarvesterPoi::onLocationNotification(int, int notification, const void* data) {
    if ((notification != 0 && notification != 5) || !data)
        return;
    const QJDaemonLocation location = static_cast<const QJLocationProvider_Type::NotificationData*>(data)->location;
    const double now = fController->getCurrentTime();
    if (now - location.timestamp > fMaxTimeBefore)
        return;
    const double accuracy = location.horizontalAccuracy;
    if (accuracy < 0) {
        PVLOG_DEBUG(harvesterLog(), "ignoring invalid location");
        return;
    }
    if (accuracy > kMaxAccuracy) {
        PVLOG_DEBUG(harvesterLog(), "ignoring inaccurate location");
        return;
    }
    qjp::QJPLocation message;
    QJPLocationToMessage(QJPLocationFromDaemonLocation(location), message);
    *message.mutable_rawmotionactivity() =
        QJPMotionActivityInitializers::initWithQJMotionActivity(fController->getRawMotionActivity());
    *message.mutable_motionactivity() =
        QJPMotionActivityInitializers::initWithQJMotionActivity(fController->getMotionActivity());
    *message.mutable_dominantmotionactivity() =
        QJPMotionActivityInitializers::initWithQJMotionActivity(fController->getDominantMotionActivity());
    if (fExternal)
        for (const auto& key : fExternal->getLocationClientKeys())
            message.add_appbundleidindices(key);
    fLocationBuffer.push_back(std::move(message));
    PVLOG_DEBUG(harvesterLog(), "{\"msg%{public}.0s\":\"adding location to buffer\", \"bufferedLocationCount\":%{public}zu}",
                "", fLocationBuffer.size());
    processReadyTransactions();
}

void QJSubHarvesterPoi::onWifiNotification(int, int notification, const void*) {
    if (notification != 3)
        return;
    const double now = fController->getCurrentTime();
    if (now - fLastScanTime < fScanInterval)
        return;
    std::vector<QJWifiService_Type::AccessPoint> accessPoints;
    double scanTime = -DBL_MAX;
    fController->getWifiScanResults(accessPoints, scanTime);
    if (now - scanTime > fMaxTimeBefore)
        return;
    std::vector<qjp::QJPPoiWifiAccessPoint> scan;
    for (const auto& ap : accessPoints) {
        if (ap.rssi() == 0) {
            PVLOG_DEBUG(harvesterLog(), "ignoring sentinel access point");
            continue;
        }
        qjp::QJPPoiWifiAccessPoint out;
        out.set_age(ap.age());
        out.set_scantimestamp(scanTime);
        out.set_channel(ap.channel());
        out.set_mac(ap.mac().format());
        out.set_rssi(ap.rssi());
        scan.push_back(std::move(out));
    }
    fScanBuffer[scanTime] = std::move(scan);
    PVLOG_DEBUG(harvesterLog(), "{\"msg%{public}.0s\":\"adding scan to buffer\", \"bufferedWifiCount\":%{public}zu}", "",
                fScanBuffer.size());
    fLastScanTime = now;
    processReadyTransactions();
}

void QJSubHarvesterPoi::onPassoraHarvestNotification(int, int type, const void* data) {
    if (type != kQJHarvestPassoraPaymentUsage || !data)
        return;
    const auto& n = *static_cast<const QJHarvestPassoraNotification*>(data);
    if (!n.hasMuid || !n.hasResultProviderIdentifier) {
        PVLOG_DEBUG(harvesterLog(), "ignoring Passora payment trigger without MUID data");
        return;
    }
    registerTriggerEvent(kTriggerPayment, 1, n.muid, n.resultProviderIdentifier);
}

void QJSubHarvesterPoi::onLeechedVisitNotification(int, int, const void* data) {
    if (!data)
        return;
    // The visit source delivers the visit without its place's map item, so it carries no place
    // identifier.
    onVisit(*static_cast<const QJSignificantVisit*>(data), QJHarvestPoiVisitPlace{});
}

void QJSubHarvesterPoi::onVisit(const QJSignificantVisit& visit, const QJHarvestPoiVisitPlace& place) {
    PVLOG_DEBUG(harvesterLog(), "received leeched visit notification");
    if (!place.hasValidMuid) {
        PVLOG_DEBUG(harvesterLog(), "ignoring Visit trigger without MUID data");
        return;
    }
    if (visit.departureDate != kQJSignificantVisitDateUnknown) {
        PVLOG_DEBUG(harvesterLog(), "ignoring non-arrival visit");
        return;
    }
    registerTriggerEvent(kTriggerVisit, QJHarvestPoiVisitSubtype(place.sourceBits), place.muid,
                         place.resultProviderIdentifier);
}

void QJSubHarvesterPoi::registerTriggerEvent(int32_t type, int32_t subtype, uint64_t muid, int32_t provider) {
    ++fMetrics.pointsReceived;
    // The payments' registration outlives a disable, so a payment can come while the collector is off or
    // harvesting is refused: it must neither scan nor leave a record to be stored once harvesting resumes.
    if (!isEnabled() || !fController->isHarvestingAllowed()) {
        PVLOG_DEBUG(harvesterLog(), "ignoring trigger event: the collector is not harvesting");
        return;
    }
    qjp::QJPPoiTriggerEvent t;
    t.set_triggertimestamp(fController->getCurrentTime());
    t.set_triggertype(type);
    t.set_triggersubtype(subtype);
    t.set_muid(muid);
    t.set_provideridentifier(provider);
    fTransactions.push_back(t);
    PVLOG_DEBUG(harvesterLog(), "{\"msg%{public}.0s\":\"registered trigger event\", \"type\":%{public}d, \"muid\":%{private}llu}",
                "", type, (unsigned long long)muid);
    PVLOG_DEBUG(harvesterLog(), "starting wifi scan");
    if (fExternal)
        fExternal->startWifiScan(fController->getCurrentTime() - getEarliestNeededTime());
}

void QJSubHarvesterPoi::processReadyTransactions() {
    const double now = fController->getCurrentTime();
    std::vector<qjp::QJPPoiTriggerEvent> waiting;
    std::vector<qjp::QJPPoiTriggerEvent> ready;
    for (const auto& t : fTransactions) {
        auto w = fWindows.find(t.triggertype());
        const double after = w != fWindows.end() ? w->second.timeAfter : 0;
        if (now >= t.triggertimestamp() + after) {
            PVLOG_DEBUG(harvesterLog(), "found ready transaction");
            ready.push_back(t);
        } else {
            PVLOG_DEBUG(harvesterLog(), "found non-ready transaction");
            waiting.push_back(t);
        }
    }
    fTransactions = std::move(waiting);
    for (const auto& t : ready) {
        buildHarvest(t);
        updateUploadTimer();
    }
    const double earliest = getEarliestNeededTime();
    const size_t before = fLocationBuffer.size();
    fLocationBuffer.erase(std::remove_if(fLocationBuffer.begin(), fLocationBuffer.end(),
                                         [earliest](const auto& l) { return l.timestamp() < earliest; }),
                          fLocationBuffer.end());
    if (before != fLocationBuffer.size())
        PVLOG_DEBUG(harvesterLog(), "{\"msg%{public}.0s\":\"Pruning locations\", \"prunedLocationCount\":%{public}zu}", "",
                    before - fLocationBuffer.size());
    fScanBuffer.erase(fScanBuffer.begin(), fScanBuffer.lower_bound(earliest));
}

void QJSubHarvesterPoi::buildHarvest(const qjp::QJPPoiTriggerEvent& t) {
    auto w = fWindows.find(t.triggertype());
    if (t.triggertype() == kTriggerNone || w == fWindows.end()) {
        PVLOG_FAULT(harvesterLog(), "Found a trigger transaction of type None");
        return;
    }
    const double start = t.triggertimestamp() - w->second.timeBefore;
    const double end = t.triggertimestamp() + w->second.timeAfter;
    qjp::QJPPoiHarvest harvest;
    *harvest.mutable_triggerevent() = t;
    for (const auto& l : fLocationBuffer) {
        if (withinRange(l.timestamp(), start, end)) {
            PVLOG_DEBUG(harvesterLog(), "adding location within start/end range to harvest");
            *harvest.add_locations() = l;
        } else {
            PVLOG_DEBUG(harvesterLog(), "skipping location outside start/end range");
        }
    }
    for (auto it = fScanBuffer.lower_bound(start); it != fScanBuffer.end() && it->first <= end; ++it) {
        PVLOG_DEBUG(harvesterLog(), "adding wifi within start/end range to harvest");
        for (const auto& ap : it->second)
            *harvest.add_accesspoints() = ap;
    }
    PVLOG_DEBUG(harvesterLog(), "{\"msg%{public}.0s\":\"Harvest-Collect\", \"locations\":%{public}d, \"accessPoints\":%{public}d}",
                "", harvest.locations_size(), harvest.accesspoints_size());
    persistHarvest(harvest);
}

void QJSubHarvesterPoi::persistHarvest(const qjp::QJPPoiHarvest& harvest) {
    if (!fArchive)
        return;
    bool written = false;
    if (harvest.locations_size() > 0) {
        written = fArchive->writeSecondaryObject(harvest, harvest.locations(0), 2);
    } else {
        // No location: filed as one collected away from every location of interest.
        written = fArchive->mainArchive().writeSecondaryObject(harvest, 2);
    }
    if (!written)
        return;
    ++fMetrics.pointsSaved;
    PVLOG_DEBUG(harvesterLog(), "persisting poi harvest");
}

void QJSubHarvesterPoi::submitSample(const qjp::QJPPoiHarvest& sample) {
    ++fMetrics.pointsReceived;
    // A submitted sample obeys the collector's own limits: nothing while it is off or harvesting is not
    // allowed, and only locations it would have buffered itself.
    if (!isEnabled() || !fController->isHarvestingAllowed()) {
        PVLOG_DEFAULT(harvesterLog(), "sample not stored: the collector is not harvesting");
        return;
    }
    qjp::QJPPoiHarvest harvest = sample;
    harvest.clear_locations();
    for (const auto& l : sample.locations()) {
        if (l.has_horizontalaccuracy() && l.horizontalaccuracy() >= 0 && l.horizontalaccuracy() <= kMaxAccuracy)
            *harvest.add_locations() = l;
        else
            PVLOG_DEBUG(harvesterLog(), "ignoring invalid or inaccurate location of a sample");
    }
    persistHarvest(harvest);
    updateUploadTimer();
}

void QJSubHarvesterPoi::uploadHarvestData() {
    if (!fArchive || !fNetworkController)
        return;
    qjp::QJPPoiCollectionRequest request;
    *request.mutable_meta() = QJPMetaInitializers::meta();
    for (const auto& archive : fArchive->archives()) {
        if (archive->count() == 0)
            continue;
        archive->writePrimaryObject(request);
        QJHUploadRequest upload(archive);
        upload.setEndpoint(fNetworkController->endpointSelector()->poiEndpoint());
        fNetworkController->submitRequest(upload);
    }
}
