#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionManager.h"

#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionLog.h"
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionManagerDaemonExternal.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitor.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Prefs/PVSearchPreferences.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"

#include <algorithm>

namespace {
constexpr double kDefaultCooldown = 60;
constexpr double kDefaultPurgeDelay = 180;
constexpr double kDefaultPurgeInterval = 86400;

double setting(const char* key, double fallback) {
    double value = fallback;
    QJDaemonSettings::instance()->getExact(key, value);
    return value;
}

bool computeSupported() {
    if (!QJAppMonitor::isApplicationInstalled(QJSuggestedActionManager::kShopfrontBundleIdentifier)) {
        SAM_DEFAULT(
            "SAM: %{public}s not supported because no application with bundle identifier, %{public}s, "
            "is installed",
            "QJSuggestedActionManager", QJSuggestedActionManager::kShopfrontBundleIdentifier);
        return false;
    }
    auto carryover = PVCast<PVBoolean>(PVDevice::copyAnswer("CarryoverCapability"));
    if (!carryover || !carryover->value()) {
        SAM_DEFAULT("SAM: %{public}s not supported because device doesn't support carryover",
                    "QJSuggestedActionManager");
        return false;
    }
    if (!QJPlatformInfo::isPhone() && !QJPlatformInfo::isTablet() && !QJPlatformInfo::isMediaPlayer()) {
        SAM_DEFAULT("SAM: %{public}s not supported on this device type", "QJSuggestedActionManager");
        return false;
    }
    return true;
}
} // namespace

QJSuggestedActionManager::QJSuggestedActionManager()
    : QJSuggestedActionManager(std::make_unique<QJSuggestedActionManagerDaemonExternal>()) {}

QJSuggestedActionManager::QJSuggestedActionManager(std::unique_ptr<QJSuggestedActionManagerExternal> external)
    : QJIntersiloService(&QJSuggestedActionServiceProtocol::protocolDescriptor(),
                         &QJSuggestedActionClientProtocol::protocolDescriptor()),
      fExternal(std::move(external)) {}

QJSuggestedActionManager::~QJSuggestedActionManager() = default;

QJSiloRef QJSuggestedActionManager::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJSuggestedActionManagerSilo");
    return silo;
}

void QJSuggestedActionManager::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

bool QJSuggestedActionManager::isSupported() {
    static const bool supported = computeSupported();
    return supported;
}

bool QJSuggestedActionManager::isSupportedNow() {
    return computeSupported();
}

void QJSuggestedActionManager::registerServiceClass() {
    QJRegisterServiceClass<QJSuggestedActionManager>("QJSuggestedActionManager");
}

void QJSuggestedActionManager::onSilo(std::function<void(QJSuggestedActionManager&)> work) {
    std::weak_ptr<int> alive = fLifetime;
    silo()->async([this, alive, work = std::move(work)] {
        if (alive.lock() && valid())
            work(*this);
    });
}

void QJSuggestedActionManager::beginService() {
    fLifetime = std::make_shared<int>(0);
    fExternal->start(*this);
    // The nudge handler only moves the work onto the silo.
    std::weak_ptr<int> alive = fLifetime;
    fContext =
        PVUserActivity::registerForNudges(PVUserActivity::kSuggestedActionTypeApplication, 0, [this, alive] {
            if (alive.lock())
                onSilo([](auto& m) { m.handleNudge(); });
        });
    fState = 0;
    fLumenPrefsChangedNotifyToken = kPVNotifyTokenNone;
    registerForZeroKeywordDisabledNotification();
    fZeroKeywordEnabled = determineZeroKeywordEnabled();
    determinePredictedApplicationExtensionEnabled();
    updateAppSuggestionsAllowed();
    fExternal->enableAppTilesDownload(isAppSuggestionsAllowed());
    fContinuedObserver =
        PVUserActivity::observeContinuedToShopfront([this, alive](const PVDictionaryRef& info) {
            if (alive.lock())
                onSilo([info](auto& m) { m.onContinuedToShopfront(info); });
        });
    fPurgeTimer = silo()->newTimer();
    fPurgeTimer->setHandler([this] { onPurgeTimer(); });
    const double delay = setting("SuggestedActionPurgeDelay", kDefaultPurgeDelay);
    const double interval = setting("SuggestedActionPurgeInterval", kDefaultPurgeInterval);
    SAM_DEFAULT("SAM: suggested actions purge timer, delay, %.1f, interval, %.1f", delay, interval);
    fCurrentSuggestedApplications.clear();
    fClients.clear();
    fPurgeTimer->setNextFireAfterDelay(delay, interval);
    fShouldUpdateRegionalRecommendationState = false;
    fRecentlySuggestedCorinIds.clear();
    fDateStartedSuggestingCorinIds.clear();
    fMostRecentLocationRequestTime = kLowestTime;
}

void QJSuggestedActionManager::endService() {
    if (fLumenPrefsChangedNotifyToken != kPVNotifyTokenNone) {
        if (!PVNotify::cancel(fLumenPrefsChangedNotifyToken))
            SAM_DEFAULT("SAM: notify_cancel did not succeed, %d", 1);
        fLumenPrefsChangedNotifyToken = kPVNotifyTokenNone;
    }
    fExternal->stop();
    if (fContinuedObserver)
        PVUserActivity::cancelContinuedToShopfront(fContinuedObserver);
    fContinuedObserver = 0;
    if (fContext)
        PVUserActivity::unregisterNudges(fContext);
    fContext = 0;
    if (fDriver)
        PVPlugInDiscovery::cancel(fDriver);
    fDriver = 0;
    invalidateActivity();
    fCurrentSuggestedApplications.clear();
    fClients.clear();
    fRecentlySuggestedCorinIds.clear();
    fDateStartedSuggestingCorinIds.clear();
    fMostRecentSuggestLocation.reset();
    fMostRecentLocationRequestTime = kLowestTime;
    fMostRecentCachedLocation.reset();
    if (fPurgeTimer)
        fPurgeTimer->invalidate();
    fPurgeTimer.reset();
    // Work already queued for the silo finds the manager gone.
    fLifetime.reset();
}

// --- Service protocol ---

void QJSuggestedActionManager::fetchPredictedApplicationsAtLocationWithReply(
    QJRoutineLocation, QJReply<void(QJPredictedApplications)> reply) {
    if (!reply)
        return;
    if (fCurrentSuggestedApplications.empty()) {
        SAM_DEFAULT("SAM: returning no apps.");
        reply(QJPredictedApplications());
        return;
    }
    for (const auto& app : fCurrentSuggestedApplications)
        SAM_DEFAULT("SAM: returning app, corinid, %ld, bundleId, %{public}s, name, %{public}s.",
                    long(app.storeItemIdentifier), app.bundleIdentifier.c_str(), app.title.c_str());
    reply(fCurrentSuggestedApplications);
}

void QJSuggestedActionManager::startMonitoringPredictedApplicationsForClient(
    std::shared_ptr<QJSuggestedActionClientProtocol> client) {
    if (!client)
        return;
    if (std::find(fClients.begin(), fClients.end(), client) == fClients.end())
        fClients.push_back(client);
    SAM_DEFAULT("SAM: adding suggested application client, total clients, %lu.",
                (unsigned long)fClients.size());
    if (!fCurrentSuggestedApplications.empty())
        client->onPredictedApplications(fCurrentSuggestedApplications);
}

void QJSuggestedActionManager::stopMonitoringPredictedApplicationsForClient(
    std::shared_ptr<QJSuggestedActionClientProtocol> client) {
    if (!client)
        return;
    fClients.erase(std::remove(fClients.begin(), fClients.end(), client), fClients.end());
    SAM_DEFAULT("SAM: removing suggested application client, total clients, %lu.",
                (unsigned long)fClients.size());
}

// --- Enablement ---

bool QJSuggestedActionManager::determineZeroKeywordEnabled() const {
    auto domains = PVCast<PVArray>(PVPreferences::copyAppValue(
        PVSearchPreferences::kDisabledDomainsKey, PVSearchPreferences::kDomain, PVSearchPreferences::kUser));
    if (!domains)
        return true;
    for (size_t i = 0; i < domains->count(); ++i) {
        auto text = PVCast<PVString>(domains->valueAt(i));
        if (text && text->str() == PVSearchPreferences::kZeroKeywordDomain)
            return false;
    }
    return true;
}

void QJSuggestedActionManager::registerForZeroKeywordDisabledNotification() {
    std::weak_ptr<int> alive = fLifetime;
    fLumenPrefsChangedNotifyToken =
        PVNotify::observe(PVSearchPreferences::changedNotificationName(), PVDispatchQueue::global(),
                          [this, alive](PVNotifyToken) {
                              if (alive.lock())
                                  onSilo([](auto& m) {
                                      m.fZeroKeywordEnabled = m.determineZeroKeywordEnabled();
                                      m.updateAppSuggestionsAllowed();
                                  });
                          });
    if (fLumenPrefsChangedNotifyToken == kPVNotifyTokenNone)
        SAM_DEFAULT("SAM: notify_register_dispatch failed, %d", 1);
}

void QJSuggestedActionManager::determinePredictedApplicationExtensionEnabled() {
    std::weak_ptr<int> alive = fLifetime;
    fDriver = PVPlugInDiscovery::begin(
        kPredictionExtensionIdentifier, 128,
        [this, alive](const std::vector<PVPlugIn>& plugIns,
                      const std::optional<PVPlugInDiscoveryError>& error) {
            if (alive.lock())
                onSilo([plugIns, error](auto& m) { m.updatePredictedApplicationExtensions(plugIns, error); });
        });
}

void QJSuggestedActionManager::updatePredictedApplicationExtensions(
    const std::vector<PVPlugIn>& plugIns, const std::optional<PVPlugInDiscoveryError>& error) {
    if (error) {
        if (error->code != PVPlugInDiscovery::kCancelledErrorCode) {
            SAM_ERROR("#Error SAM: error matching extensions with attributes, %{public}s",
                      error->description.c_str());
            return;
        }
        SAM_DEFAULT("plugin query cancelled");
    }
    for (const auto& plugIn : plugIns) {
        if (plugIn.identifier != kPredictionExtensionIdentifier)
            continue;
        SAM_DEFAULT("discovered app prediction extension");
        fApplicationPredictionExtensionEnabled = (plugIn.userElection & 1u) != 0;
        SAM_DEFAULT("app prediction extension is %{public}s",
                    fApplicationPredictionExtensionEnabled ? "enabled" : "disabled");
        break;
    }
    updateAppSuggestionsAllowed();
}

void QJSuggestedActionManager::updateAppSuggestionsAllowed() {
    const bool allowed = fZeroKeywordEnabled || fApplicationPredictionExtensionEnabled;
    if (allowed == fInstalledAppSuggestionsAllowed)
        return;
    fInstalledAppSuggestionsAllowed = allowed;
    SAM_DEFAULT("SAM: isInstalledAppSuggestionsAllowed, %d", int(allowed));
    fExternal->enableAppTilesDownload(isAppSuggestionsAllowed());
    invalidateActivity();
    fCurrentSuggestedApplications.clear();
}

void QJSuggestedActionManager::invalidateActivity() {
    if (fActivity)
        PVUserActivity::invalidate(fActivity);
    fActivity.reset();
}

// --- Nudges and beacons ---

void QJSuggestedActionManager::onNamedNudge() {
    onSilo([](auto& m) { m.handleNudge(); });
}

void QJSuggestedActionManager::handleNudge() {
    SAM_DEFAULT("SAM: Nudged");
    if (fState != 0) {
        SAM_DEFAULT("SAM: Nudged while preparing a recommendation, state, %d", fState);
        return;
    }
    if (!isAppSuggestionsAllowed()) {
        SAM_DEFAULT("SAM: Hero apps disabled, ignoring nudge.");
        return;
    }
    fState = 1;
    if (!fInstalledAppSuggestionsAllowed) {
        SAM_DEFAULT("SAM: Not checking beacons since installed apps are switched off.");
        suggestLocationApp();
        return;
    }
    std::weak_ptr<int> alive = fLifetime;
    fExternal->queryClientKeysWithEnteredBeaconRegions([this, alive](std::set<std::string> keys) {
        if (!alive.lock() || !valid())
            return;
        SAM_DEFAULT("SAM: Got reply from QJBTLEFenceManager");
        std::set<std::string> bundles;
        for (const auto& key : keys)
            if (auto bundle = bundleIdentifierForClientKey(key))
                bundles.insert(*bundle);
        if (!bundles.empty()) {
            SAM_DEFAULT("SAM: Active beacons are nearby.  Using beacon-based recommendation.");
            suggestBeaconAppWithBundleIdentifierSet(bundles);
        } else {
            SAM_DEFAULT("SAM: No active beacons.  Looking for a location-based recommendation.");
            suggestLocationApp();
        }
    });
}

std::optional<std::string>
QJSuggestedActionManager::bundleIdentifierForClientKey(const std::string& clientKey) {
    auto bundle = fExternal->bundleIdentifierOfClientKey(clientKey);
    if (!bundle || bundle->empty())
        return std::nullopt;
    auto app = PVApplicationRecords::applicationWithBundleIdentifier(*bundle);
    if (!app || (app->applicationType != "System" && app->applicationType != "User"))
        return std::nullopt;
    return bundle;
}

void QJSuggestedActionManager::suggestBeaconAppWithBundleIdentifierSet(
    const std::set<std::string>& bundleIdentifiers) {
    invalidateActivity();
    fCurrentSuggestedApplications.clear();
    if (bundleIdentifiers.empty()) {
        SAM_FAULT("SAM: Got empty bundle identifier set");
        // Nothing to suggest: the nudge is over.
        fState = 0;
        return;
    }
    std::string chosen;
    if (fMostRecentBundleIdentifier && bundleIdentifiers.count(*fMostRecentBundleIdentifier)) {
        SAM_DEFAULT("SAM: Most recent app is still active.");
        chosen = *fMostRecentBundleIdentifier;
    } else {
        SAM_DEFAULT("SAM: Most recent app is no longer active.  Suggesting arbitrary beacon app");
        chosen = *bundleIdentifiers.begin();
        fMostRecentBundleIdentifier.reset();
    }
    SAM_DEFAULT("SAM: Suggesting Orvane bundle identifier, %{public}s", chosen.c_str());
    fActivity = PVUserActivity::createActivity(chosen, PVUserActivity::kSuggestedActionTypeApplication, 0);
    PVUserActivity::becomeCurrent(fActivity);
    if (auto app = PVApplicationRecords::applicationWithBundleIdentifier(chosen)) {
        QJPredictedApplication record;
        record.title = app->localizedName;
        record.developer = app->vendorName;
        record.storeItemIdentifier = app->itemIdentifier;
        record.bundleIdentifier = chosen;
        record.icon = app->iconData(kIconVariant);
        record.installationState = 2;
        record.distance = -1;
        record.startDate = PVAbsoluteTimeGetCurrent();
        record.confidence = 1;
        fCurrentSuggestedApplications.push_back(std::move(record));
    }
    fState = 0;
}

void QJSuggestedActionManager::beaconRegionDidTransitionToState(const std::string& clientKey,
                                                                uint32_t monitoringFlags, int32_t state) {
    if (state != 2 || (monitoringFlags & 5u) == 0)
        return;
    if (auto bundle = bundleIdentifierForClientKey(clientKey)) {
        SAM_DEFAULT("SAM: Setting bundle identifier, %{public}s, to most recent", bundle->c_str());
        fMostRecentBundleIdentifier = bundle;
    }
}

void QJSuggestedActionManager::onDaemonStatusDisplayOff() {
    if (!fActivity)
        return;
    invalidateActivity();
    SAM_DEFAULT("SAM: Display off, invalidating previous activity.");
}

// --- Fixes ---

void QJSuggestedActionManager::suggestLocationApp() {
    const double now = PVAbsoluteTimeGetCurrent();
    const double cooldown = setting("LocationRequestCooldownInterval", kDefaultCooldown);
    const double elapsed = now - fMostRecentLocationRequestTime;
    bool request = true;
    if (elapsed < cooldown) {
        SAM_DEFAULT("SAM: %f seconds since last location request. Not refreshing suggestions.", elapsed);
        request = false;
    }
    invalidateActivity();
    fCurrentSuggestedApplications.clear();
    if (fExternal->appSuggestionsAuthorizationStatus() != 3) {
        SAM_DEFAULT("SAM: AppSuggestions not authorized. Ignoring nudge.");
        fState = 0;
        return;
    }
    const int32_t shopfront = fExternal->shopfrontAuthorizationStatus();
    if (shopfront != 3 && shopfront != 4) {
        SAM_DEFAULT("SAM: Shop front not authorized. Ignoring nudge.");
        fState = 0;
        return;
    }
    if (request) {
        fMostRecentLocationRequestTime = now;
        const uint64_t number = ++fLocationRequest;
        fWaitingForLocation = true;
        fExternal->setWantsLocations(true);
        std::weak_ptr<int> alive = fLifetime;
        silo()->afterInterval(kLocationWait, [this, alive, number] {
            if (alive.lock() && valid())
                endLocationWait(number);
        });
        return;
    }
    if (!fMostRecentCachedLocation) {
        // Nothing to recommend from: the nudge ends here rather than leaving the manager nudged.
        SAM_DEFAULT("SAM: no cached location to recommend from, reset state.");
        fState = 0;
        return;
    }
    suggestWithLocation(fMostRecentCachedLocation);
}

void QJSuggestedActionManager::endLocationWait(uint64_t request) {
    if (request != fLocationRequest)
        return;
    fExternal->setWantsLocations(false);
    if (fWaitingForLocation && fState == 1) {
        SAM_DEFAULT("SAM: no acceptable location within %.0f s, reset state.", kLocationWait);
        fState = 0;
    }
    fWaitingForLocation = false;
}

void QJSuggestedActionManager::onLocation(const QJRoutineLocation& location) {
    SAM_DEFAULT("SAM: Received, location, <%{private}f, %{private}f> +/- %.1f m", location.latitude,
                location.longitude, location.horizontalAccuracy);
    if (fState != 1 || !fWaitingForLocation) {
        SAM_DEFAULT("SAM: Received an unexpected location, state, %d", fState);
        fExternal->setWantsLocations(false);
        return;
    }
    const double age = PVAbsoluteTimeGetCurrent() - location.timestamp;
    if (age > kMaximumFixAge) {
        SAM_DEFAULT("SAM: Location is stale, age, %f", age);
        return;
    }
    if (!(location.horizontalAccuracy <= kMaximumFixUncertainty)) {
        SAM_DEFAULT("SAM: Location uncertainty too large, horizontalAccuracy, %f",
                    location.horizontalAccuracy);
        return;
    }
    if (fShouldUpdateRegionalRecommendationState) {
        std::weak_ptr<int> alive = fLifetime;
        fExternal->fetchRoutineMode(location, [this, alive](int64_t mode) {
            if (!alive.lock() || !valid() || mode == 1)
                return;
            QJDaemonCache::instance()->clear(kRegionalRecommendationKey, -1);
            SAM_DEFAULT("SAM: Clear RR key...");
            fShouldUpdateRegionalRecommendationState = false;
        });
    }
    fMostRecentCachedLocation = location;
    fWaitingForLocation = false;
    fExternal->setWantsLocations(false);
    suggestWithLocation(location);
}
