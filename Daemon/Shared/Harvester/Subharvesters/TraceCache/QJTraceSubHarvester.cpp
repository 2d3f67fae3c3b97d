#include "Daemon/Shared/Harvester/Subharvesters/TraceCache/QJTraceSubHarvester.h"

#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/Harvester/QJHarvesterLog.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Platform/Log/PVLog.h"

#include <cstdint>
#include <cstdlib>

double QJTraceSubHarvester::defaultRandom() {
    return static_cast<double>(std::rand()) / 2147483647.0;
}

QJTraceSubHarvester::QJTraceSubHarvester(
    std::shared_ptr<QJIntersiloUniverse> universe, QJSubHarvesterIdentifier identifier,
    std::shared_ptr<QJTraceHarvestInterface::External> external, std::unique_ptr<QJTraceHarvestSettings> settings,
    std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
    std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
    std::shared_ptr<QJHarvestSystemInterface::Controller> controller, QJHNetworkController* networkController,
    QJHRequestStore* requestStore, const QJHarvestRule& defaultRule, RandomGenerator random)
    : QJSubHarvester(std::move(universe), identifier, std::move(configuration), std::move(statusMonitor), controller,
                     requestStore, networkController, defaultRule),
      fExternal(std::move(external)), fSettings(std::move(settings)),
      fCache(fSettings.get(), std::move(controller), fExternal, identifier),
      fRandom(random ? std::move(random) : RandomGenerator(&QJTraceSubHarvester::defaultRandom)) {}

QJTraceSubHarvester::~QJTraceSubHarvester() = default;

void QJTraceSubHarvester::loadSettings() {
    fExternal->loadSettings(*fSettings);
    fCache.logSettings();
}

void QJTraceSubHarvester::openArchive() {
    if (fRequestStore)
        fArchive = fRequestStore->archiveForHarvester(fIdentifier);
}

void QJTraceSubHarvester::setupClients() {
    fExternal->setupClients(this);
}

bool QJTraceSubHarvester::locationFromNotification(const void* data, const QJDaemonLocation*& location,
                                                   const QJDaemonLocationPrivate*& locationPrivate) {
    if (!data)
        return false;
    const auto* payload = static_cast<const QJLocationProvider_Type::NotificationData*>(data);
    location = &payload->location;
    locationPrivate = &payload->locationPrivate;
    return true;
}

bool QJTraceSubHarvester::isTraceActive() {
    if (!fTraceActive || fCache.isTraceExpired())
        return false;
    if (!fEnabled) {
        PVLOG_DEFAULT(QJHarvesterLog(),
                      "#warning: Harvesting was turned off but we're still checking for active traces");
        return false;
    }
    return true;
}

bool QJTraceSubHarvester::passesEventGate() {
    if (fController->isHarvestingAllowed() && fEnabled && isTraceActive())
        return true;
    // The trace is over, not paused: left set, the unsubscribed cache would keep taking the location
    // controller's fixes until the duration ran out.
    fCache.endTrace();
    fTraceActive = false;
    return false;
}

void QJTraceSubHarvester::startNewTrace() {
    clear();
    fTraceActive = true;
    fCache.resetForNewTrace();
    const double now = fController->getCurrentTime();
    const double minGap = fSettings->getMinGapTime(), maxGap = fSettings->getMaxGapTime();
    fNextTraceTime = now + fSettings->getTraceDuration() + minGap + fRandom() * (maxGap - minGap);
    fCache.startTrace();
}

void QJTraceSubHarvester::harvest() {
    const int id = int(fIdentifier);
    if (fCache.getEventCount() == 0) {
        PVLOG_DEBUG(QJHarvesterLog(),
                    "{\"msg%{public}.0s\":\"Cache is empty, not harvesting\", \"subHarvester\":%{public}d}",
                    "", id);
        return;
    }
    if (!fController->isHarvestingAllowed()) {
        PVLOG_DEBUG(QJHarvesterLog(),
                    "{\"msg%{public}.0s\":\"Harvesting is not allowed, not harvesting\", "
                    "\"subHarvester\":%{public}d}",
                    "", id);
        return;
    }
    if (!isTraceActive()) {
        PVLOG_DEBUG(QJHarvesterLog(),
                    "{\"msg%{public}.0s\":\"no active trace, not harvesting\", \"subHarvester\":%{public}d}",
                    "", id);
        return;
    }
    const int maxEvents = fSettings->getMaxEvents();
    const uint32_t held = getPointCount();
    const size_t room = maxEvents < 0 ? SIZE_MAX : held >= uint32_t(maxEvents) ? 0 : size_t(uint32_t(maxEvents) - held);
    std::vector<qjp::QJPIndoorEvent> batch;
    fCache.harvestEvents([&](const qjp::QJPIndoorEvent& event) {
        if (batch.size() >= room) {
            PVLOG_DEBUG(QJHarvesterLog(),
                        "{\"msg%{public}.0s\":\"max scans exceeded, removing from cache\", "
                        "\"subHarvester\":%{public}d, "
                        "\"maxEvents\":%{private}d}",
                        "", id, maxEvents);
            return;
        }
        // The event's text holds places and networks: private.
        PVLOG_DEBUG(
            QJHarvesterLog(),
            "{\"msg%{public}.0s\":\"Harvest-Collect\", \"subHarvester\":%{public}d, \"event\":%{private}s}",
            "", id, ("type " + std::to_string(event.type())).c_str());
        batch.push_back(event);
    });
    if (const size_t saved = batch.empty() ? 0 : writeEvents(batch)) {
        fMetrics.pointsSaved += uint32_t(saved);
        fLastCollectTime = fController->getCurrentTime();
    }
    updateUploadTimer();
}

size_t QJTraceSubHarvester::writeEvents(const std::vector<qjp::QJPIndoorEvent>& events) {
    size_t saved = 0;
    for (const auto& event : events)
        saved += writeEvent(event);
    return saved;
}

void QJTraceSubHarvester::applyRulesUnderKey(const QJNameValuePair& rules, const char* key,
                                             const QJHarvestRule& defaultRule) {
    applyHarvestRulesWithKey(rules, key, defaultRule);
    QJNameValuePair mine;
    if (!rules.get(key, mine))
        return;
    QJNameValuePair settings;
    mine.get("Settings", settings);
    fSettings->loadFromHarvestRules(settings);
}

void QJTraceSubHarvester::onGpsLocationNotification(int, int notification, const void* data) {
    if (!data || !passesEventGate())
        return;
    const auto& delivered = *static_cast<const QJLocationProvider_Type::NotificationData*>(data);
    fCache.saveLocationInCache(notification, delivered.location, &delivered.locationPrivate, true);
}

void QJTraceSubHarvester::onMotionStateNotification(int, int notification, const void* data) {
    if (!data || !passesEventGate())
        return;
    fCache.saveMotionActivityInCache(notification, *static_cast<const QJMotionActivity*>(data));
}

void QJTraceSubHarvester::onWifiNotification(int, int, const void*) {
    if (passesEventGate())
        fCache.saveWifiScanInCache();
}

void QJTraceSubHarvester::onStepCountNotification(const QJStepCountNotifier_Type::Notification& notification,
                                                  const QJStepCountNotifier_Type::NotificationData& data) {
    if (passesEventGate())
        fCache.saveStepCountInCacheIfNecessary(notification, data);
}

void QJTraceSubHarvester::onCompass(const QJCompass_Type::Sample& sample) {
    if (passesEventGate())
        fCache.saveCompassInCache(sample);
}

void QJTraceSubHarvester::onPressure(const QJPressure::Sample& sample) {
    if (passesEventGate())
        fCache.savePressureInCache(sample);
}

void QJTraceSubHarvester::shutdown() {
    fExternal->teardownClients();
}

bool QJTraceSubHarvester::isSupported() {
    if (fSupported < 0)
        fSupported = (fController->getProviders() & (1 << 1)) != 0;
    return fSupported == 1;
}

void QJTraceSubHarvester::uploadHarvestData() {
    if (!fArchive || fArchive->count() == 0)
        return;
    submitUpload();
}

bool QJTraceSubHarvester::registerForNotifications() {
    fController->registerForNotification(fIdentifier, kQJHarvestLocation);
    return true;
}

void QJTraceSubHarvester::unregisterForNotifications() {
    fCache.endTrace();
    fTraceActive = false;
    fController->unregisterForNotification(fIdentifier, kQJHarvestLocation);
}

uint32_t QJTraceSubHarvester::getPointCount() {
    return fArchive ? fArchive->count() : 0;
}

void QJTraceSubHarvester::prunePoints() {
    if (fArchive)
        fArchive->pruneSecondaryDataSince(fController->getCurrentTime() - getMaxHarvestAge());
}

void QJTraceSubHarvester::clearPoints() {
    // Through the collector's own archive, so that its count follows (the store's short-lived archive
    // objects would leave it stale: a cleared collector would still report its points).
    if (fArchive)
        fArchive->eraseAllData();
    // The running trace's cached events were collected before the clear too: kept, its next harvest would
    // move them into the emptied archive.
    fCache.dropEvents();
}
