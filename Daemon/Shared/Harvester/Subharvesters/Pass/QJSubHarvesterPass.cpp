#include "Daemon/Shared/Harvester/Subharvesters/Pass/QJSubHarvesterPass.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Core/Utilities/QJQuinceSigner.h"
#include "Daemon/Shared/Harvester/Bindings/QJHarvestControllerExternal.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/Harvester/Passora/QJHarvestPassoraUsageMonitor.h"
#include "Daemon/Shared/Harvester/Subharvesters/Signing/QJHarvestSignedUpload.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationMessages.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Log/PVLog.h"

#include <cmath>

namespace {

PVLogRef harvesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}

} // namespace

bool QJSubHarvesterPassExternal::getMaxHarvestPasses(int& out) {
    return QJDaemonSettings::instance()->getExact("MaxHarvestPasses", out);
}

const QJHarvestRule& QJSubHarvesterPass::defaultRule() {
    return *QJHarvestRule::defaultForKey(QJHarvestRuleKey::kPass);
}

QJSubHarvesterPass::QJSubHarvesterPass(std::shared_ptr<QJIntersiloUniverse> universe,
                                       std::shared_ptr<QJPassHarvestInterface::External> external,
                                       std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                                       std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                                       std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                                       QJHNetworkController* networkController, QJHRequestStore* requestStore)
    : QJSubHarvester(std::move(universe), kQJSubHarvesterIdentifierPass, std::move(configuration),
                     std::move(statusMonitor), std::move(controller), requestStore, networkController,
                     defaultRule()),
      fExternal(std::move(external)) {
    int max = 0;
    if (fExternal && fExternal->getMaxHarvestPasses(max))
        fMaxPasses = max;
    if (fRequestStore)
        fArchive = fRequestStore->classifyingStoreForHarvester(kQJSubHarvesterIdentifierPass);
    PVLOG_INFO(harvesterLog(), "%{public}s: %{public}u passes (last uploaded %{public}.3fs ago), max %{public}d passes",
               getIdentifierString().c_str(), getPointCount(), fController->getCurrentTime() - fLastUploadTime,
               fMaxPasses);
}

QJSubHarvesterPass::~QJSubHarvesterPass() = default;

void QJSubHarvesterPass::applyHarvestRules(const QJNameValuePair& rules) {
    applyHarvestRulesWithKey(rules, QJHarvestRuleKey::kPass, defaultRule());
}

bool QJSubHarvesterPass::isSupported() {
    const int providers = fController->getProviders();
    return (providers & 0x2) || (providers & 0x8);
}

bool QJSubHarvesterPass::registerForNotifications() {
    fController->registerForNotification(fIdentifier, kQJHarvestLocation);
    fController->registerForNotification(fIdentifier, kQJHarvestPassora);
    fController->registerForNotification(fIdentifier, kQJHarvestAppSageAuthorization);
    return true;
}

void QJSubHarvesterPass::unregisterForNotifications() {
    fController->unregisterForNotification(fIdentifier, kQJHarvestLocation);
    fController->unregisterForNotification(fIdentifier, kQJHarvestPassora);
    fController->unregisterForNotification(fIdentifier, kQJHarvestAppSageAuthorization);
    fLeechedLocation = QJDaemonLocation{};
    fPassCache.clear();
}

uint32_t QJSubHarvesterPass::getPointCount() {
    return fArchive ? fArchive->count() : 0;
}

void QJSubHarvesterPass::prunePoints() {
    if (fArchive)
        fArchive->pruneSecondaryDataSince(fController->getCurrentTime() - getMaxHarvestAge());
}

void QJSubHarvesterPass::clearPoints() {
    // Through the collector's own archives, so that their counts follow (the store's short-lived
    // archive objects would leave them stale: a cleared collector would still report its points).
    if (fArchive)
        for (const auto& archive : fArchive->archives())
            archive->eraseAllData();
    // The cached passes and the held fix were collected before the clear too: kept, the next harvest would
    // store them, or pair a later pass with the fix, after it.
    fPassCache.clear();
    fLeechedLocation = QJDaemonLocation{};
}

void QJSubHarvesterPass::onAppSageAuthorizationNotification(int, int status, const void*) {
    fAppSageAuthorization = status;
}

void QJSubHarvesterPass::onLocationNotification(int, int notification, const void* data) {
    if ((notification != 0 && notification != 5) || !data)
        return;
    const QJDaemonLocation location = static_cast<const QJLocationProvider_Type::NotificationData*>(data)->location;
    if (shouldIgnoreLocation(location))
        return;
    fLeechedLocation = location;
    harvestPasses();
}

void QJSubHarvesterPass::onPassoraHarvestNotification(int, int type, const void* data) {
    // Payments are the points-of-interest collector's.
    if (type != kQJHarvestPassoraPassUsage || !data)
        return;
    // Delivered as the common record; only a pass-use record is taken.
    const auto* use = dynamic_cast<const QJHarvestPassoraPassUsageNotification*>(
        static_cast<const QJHarvestPassoraNotification*>(data));
    if (!use)
        return;
    const auto& report = *use;
    ++fMetrics.pointsReceived;
    if (!fController->isHarvestingAllowed())
        return;
    const double now = fController->getCurrentTime();
    const double sinceLast = now - fLastPassHarvestTime;
    if (sinceLast < fHarvestRule.getHarvestInterval()) {
        PVLOG_DEBUG(harvesterLog(), "SageForPass: last harvested pass %{public}.3fs ago, not harvesting pass status",
                    sinceLast);
        return;
    }
    qjp::QJPPassLocation pass;
    pass.set_passtypeid(report.identifier);
    pass.set_passsource(report.passSource);
    for (const auto& store : report.associatedStoreIds)
        pass.add_associatedstoreids(store);
    PVLOG_DEBUG(harvesterLog(), "caching pass, %{private}s", report.identifier.c_str());
    if (fPassCache.size() >= kMaxCachedPasses)
        fPassCache.erase(fPassCache.begin());
    fPassCache[now] = std::move(pass);
    harvestPasses();
}

bool QJSubHarvesterPass::shouldIgnoreLocation(const QJDaemonLocation& l) {
    const QJClientLocationCoordinate c = l.coordinate;
    const double accuracy = l.horizontalAccuracy;
    if (accuracy > kMaxAccuracy) {
        PVLOG_DEBUG(harvesterLog(), "Harvester: %{public}s ignoring <%{private}+.8f,%{private}+.8f> since accuracy is too large (%{private}.2fm)",
                    getIdentifierString().c_str(), c.latitude, c.longitude, accuracy);
        return true;
    }
    const QJDaemonLocation& p = fLeechedLocation;
    const double previous = p.horizontalAccuracy;
    const double age = fController->getCurrentTime() - p.timestamp;
    if (previous >= 0 && previous <= 0.5 * accuracy && age < kPreviousFixFreshness) {
        const QJClientLocationCoordinate pc = p.coordinate;
        PVLOG_DEBUG(harvesterLog(), "Harvester: %{public}s ignoring <%{private}+.8f,%{private}+.8f> since previous <%{private}+.8f,%{private}+.8f> is more accurate (%{private}+.2fm) and fresh enough (%{public}.2fs)",
                    getIdentifierString().c_str(), c.latitude, c.longitude, pc.latitude, pc.longitude,
                    previous - accuracy, age);
        return true;
    }
    return false;
}

bool QJSubHarvesterPass::isPassHarvestingEligible(const QJDaemonLocation& l) {
    if (!fController->isHarvestingAllowed()) {
        PVLOG_DEBUG(harvesterLog(), "SageForPass harvesting not allowed");
        return false;
    }
    const double age = fController->getCurrentTime() - l.timestamp;
    const double accuracy = l.horizontalAccuracy;
    const int32_t frame = l.referenceFrame;
    if (accuracy < 0 || age > kMaxLocationAge || frame != kQJLocationReferenceFrameWGS84) {
        PVLOG_DEBUG(harvesterLog(), "SageForPass: invalid/stale location (age %{public}.3fs, ref %{public}d)", age,
                    frame);
        return false;
    }
    return true;
}

void QJSubHarvesterPass::harvestPasses() {
    if (fPassCache.empty()) {
        PVLOG_DEBUG(harvesterLog(), "tried to harvest an empty pass cache");
        return;
    }
    if (!fController->isHarvestingAllowed()) {
        PVLOG_DEBUG(harvesterLog(), "Harvesting is not allowed, not harvesting");
        return;
    }
    if (fController->isStoreDemoMode() || fAppSageAuthorization != 3) {
        PVLOG_DEBUG(harvesterLog(), "Pass Sage not authorized, not harvesting");
        return;
    }
    if (!isPassHarvestingEligible(fLeechedLocation)) {
        PVLOG_DEBUG(harvesterLog(), "leeched postion is invalid or too old, not harvesting");
        return;
    }
    const double fixTime = fLeechedLocation.timestamp;
    for (auto& [time, pass] : fPassCache) {
        if (std::fabs(time - fixTime) > kMaxPassAge) {
            PVLOG_DEBUG(harvesterLog(), "pass event over too old, skipping");
        } else if (fMaxPasses >= 0 && getPointCount() >= uint32_t(fMaxPasses)) {
            PVLOG_DEBUG(harvesterLog(), "max passes exceeded, skipping");
        } else if (!fController->retrieveAppSageLocation()) {
            PVLOG_DEBUG(harvesterLog(), "Failed to blip the icon, skipping");
        } else {
            pass.set_age(fixTime - time);
            QJPLocationToMessage(QJPLocationFromDaemonLocation(fLeechedLocation), *pass.mutable_location());
            PVLOG_DEBUG(harvesterLog(), "Harvest-Collect, %{private}s", pass.passtypeid().c_str());
            if (fArchive)
                fArchive->writeSecondaryObject(pass, pass.location(), 2);
            ++fMetrics.pointsSaved;
            fLastPassHarvestTime = fController->getCurrentTime();
        }
    }
    fPassCache.clear();
    updateUploadTimer();
}

void QJSubHarvesterPass::uploadHarvestData() {
    if (!fArchive || !fNetworkController)
        return;
    const auto endpoint = fNetworkController->endpointSelector()->passEndpoint();
    for (const auto& archive : fArchive->archives()) {
        QJHarvestSubmitSigned(
            fSigner, archive,
            QJHarvestSignedRequestWriterWithMeta<qjp::QJPPassCollectionRequest>(QJPMetaInitializers::meta()),
            endpoint, fNetworkController->weak_from_this());
    }
}
