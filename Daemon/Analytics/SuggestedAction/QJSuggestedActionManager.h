#pragma once
// QJSuggestedActionManager ("QJSuggestedActionManager" on "QJSuggestedActionManagerSilo"; phone, tablet
// and media-player classes with the store application and the carry-over capability only): offers one
// application that suits where the device is. A nudge (the user-activity service's, or the named nudge)
// first looks for an installed application's beacon region the device is in; without one it takes a fresh
// fix (at most one request per cool-down), asks the tiles for the applications recommended there, ranks
// those that fit, asks the routine monitor whether the device is at a significant place and in which
// routine mode, and publishes the best installed application as the current suggested activity and the
// installed ones as predicted applications to its clients. A small history records the suggestions the
// user followed into the store, and a purge timer forgets old ones.
//
// States: 0 idle, 1 nudged (beacons or a fix), 2 recommending from a fix; nudges outside state 0 are
// ignored, and every way a recommendation can end (also a wait for a fix that brings none, and a
// cool-down without a cached fix) returns to 0. Everything runs on the silo.
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionManagerExternal.h"
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionManagerProtocol.h"
#include "Platform/Apps/PVApplicationRecords.h"
#include "Platform/Apps/PVPlugInDiscovery.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/UserActivity/PVUserActivity.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <cfloat>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QJTimer;

class QJSuggestedActionManager : public QJIntersiloService, public virtual QJSuggestedActionServiceProtocol {
public:
    static constexpr const char* kShopfrontBundleIdentifier = "com.veltrix.Shopfront";
    static constexpr const char* kPredictionExtensionIdentifier = "com.veltrix.AppPredictionWidget.extension";
    static constexpr const char* kRegionalRecommendationKey = "SAMStartRegionalRecommendation";
    static constexpr double kLocationWait = 30;           // s a requested fix is waited for
    static constexpr double kMaximumFixAge = 3;           // s
    static constexpr double kMaximumFixUncertainty = 150; // m
    static constexpr double kInstalledRangeSlack = 25;    // m beyond an installed app's radius
    static constexpr double kAreaRadius = 200;            // m asked of the tiles
    static constexpr double kPlaceSearchDistance = 250;   // m
    static constexpr size_t kUntypedPlaceVisits = 26;     // visits that make an untyped place significant
    static constexpr double kTouristWindow = 7200;        // s
    static constexpr double kHeroWindow = 900;            // s
    static constexpr double kRunRestart = 86400;          // s after which a hero run starts again
    static constexpr double kSuggestAgainAfter = 2419200; // s (28 days)
    static constexpr double kLowestTime = -DBL_MAX;
    static constexpr int kIconVariant = 17;

    // The candidate of a recommendation: the tile's record, the installed application (none: not
    // installed), the score that applies and the distance to the cell's centre.
    struct Candidate {
        QJTilesManagerServerAppRecommendationResult result;
        std::optional<PVApplicationProxy> appProxy;
        double score = 0;
        double distanceToCurrentLocation = 0;
    };

    QJSuggestedActionManager();
    // Tests give their own links.
    explicit QJSuggestedActionManager(std::unique_ptr<QJSuggestedActionManagerExternal> external);
    ~QJSuggestedActionManager() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static bool isSupported();
    // The same check made again (isSupported keeps its first answer for the process).
    static bool isSupportedNow();
    static void registerServiceClass();

    void beginService() override;
    void endService() override;

    // QJSuggestedActionServiceProtocol
    void fetchPredictedApplicationsAtLocationWithReply(QJRoutineLocation location,
                                                       QJReply<void(QJPredictedApplications)> reply) override;
    void startMonitoringPredictedApplicationsForClient(
        std::shared_ptr<QJSuggestedActionClientProtocol> client) override;
    void stopMonitoringPredictedApplicationsForClient(
        std::shared_ptr<QJSuggestedActionClientProtocol> client) override;

    // Events, on the silo.
    void handleNudge();
    void onLocation(const QJRoutineLocation& location);
    void beaconRegionDidTransitionToState(const std::string& clientKey, uint32_t monitoringFlags,
                                          int32_t state);
    void onDaemonStatusDisplayOff();
    // The named nudge: runs the nudge handler as the service's nudge does.
    void onNamedNudge();

    // Suggestions (on the silo).
    void suggestLocationApp();
    void suggestBeaconAppWithBundleIdentifierSet(const std::set<std::string>& bundleIdentifiers);
    void suggestWithLocation(const std::optional<QJRoutineLocation>& location);
    bool isAppSuggestionsAllowed() const {
        return fInstalledAppSuggestionsAllowed || fUninstalledAppSuggestionsAllowed;
    }
    void setUninstalledAppSuggestionsAllowed(bool allowed) { fUninstalledAppSuggestionsAllowed = allowed; }
    bool determineZeroKeywordEnabled() const;
    void updateAppSuggestionsAllowed();
    void updatePredictedApplicationExtensions(const std::vector<PVPlugIn>& plugIns,
                                              const std::optional<PVPlugInDiscoveryError>& error);
    std::optional<std::string> bundleIdentifierForClientKey(const std::string& clientKey);

    // History (on the silo).
    std::optional<std::string>
    identifierForCorinIdAtLocation(std::optional<uint64_t> corinId,
                                   const std::optional<QJRoutineLocation>& location);
    void actionWithIdentifierWasSuggested(const std::optional<std::string>& identifier, bool suggested);
    bool shouldSuggestActionWithIdentifier(const std::optional<std::string>& identifier);
    void onContinuedToShopfront(const PVDictionaryRef& userInfo);
    void onPurgeTimer();

    // State, for the daemon's clients of the manager and for tests.
    int32_t state() const { return fState; }
    bool isInstalledAppSuggestionsAllowed() const { return fInstalledAppSuggestionsAllowed; }
    bool zeroKeywordEnabled() const { return fZeroKeywordEnabled; }
    bool applicationPredictionExtensionEnabled() const { return fApplicationPredictionExtensionEnabled; }
    const QJPredictedApplications& currentSuggestedApplications() const {
        return fCurrentSuggestedApplications;
    }
    const PVUserActivity::ActivityRef& activity() const { return fActivity; }
    const std::optional<std::string>& mostRecentBundleIdentifier() const {
        return fMostRecentBundleIdentifier;
    }
    const std::optional<QJRoutineLocation>& mostRecentSuggestLocation() const {
        return fMostRecentSuggestLocation;
    }
    bool shouldUpdateRegionalRecommendationState() const { return fShouldUpdateRegionalRecommendationState; }
    size_t clientCount() const { return fClients.size(); }

private:
    struct Recommendation;
    void onAppsForArea(const QJRoutineLocation& location,
                       const std::vector<QJTilesManagerServerAppRecommendationResult>& results,
                       const std::optional<std::string>& error);
    void askRoutine(const std::shared_ptr<Recommendation>& recommendation);
    void selectAndPublish(const std::shared_ptr<Recommendation>& recommendation);
    void endLocationWait(uint64_t request);
    void invalidateActivity();
    void registerForZeroKeywordDisabledNotification();
    void determinePredictedApplicationExtensionEnabled();
    void logRecentSuggestions(double timeSinceFirst) const;
    // Runs work on the silo while this object lives and runs.
    void onSilo(std::function<void(QJSuggestedActionManager&)> work);

    std::unique_ptr<QJSuggestedActionManagerExternal> fExternal;
    bool fInstalledAppSuggestionsAllowed = false;
    bool fUninstalledAppSuggestionsAllowed = false;
    bool fShouldUpdateRegionalRecommendationState = false;
    bool fZeroKeywordEnabled = false;
    bool fApplicationPredictionExtensionEnabled = false;
    PVUserActivity::Token fContext = 0;
    PVUserActivity::Token fContinuedObserver = 0;
    PVUserActivity::ActivityRef fActivity;
    int32_t fState = 0;
    std::optional<std::string> fMostRecentBundleIdentifier;
    std::optional<QJRoutineLocation> fMostRecentSuggestLocation;
    std::shared_ptr<QJTimer> fPurgeTimer;
    std::optional<double> fOldestAge;
    std::vector<uint64_t> fRecentlySuggestedCorinIds;
    std::map<uint64_t, double> fDateStartedSuggestingCorinIds;
    std::optional<QJRoutineLocation> fMostRecentCachedLocation;
    QJPredictedApplications fCurrentSuggestedApplications;
    std::vector<std::shared_ptr<QJSuggestedActionClientProtocol>> fClients;
    PVNotifyToken fLumenPrefsChangedNotifyToken = kPVNotifyTokenNone;
    PVPlugInDiscovery::Token fDriver = 0;
    double fMostRecentLocationRequestTime = kLowestTime;
    // Numbers location requests, so that the end of an older request's wait leaves a newer one alone.
    uint64_t fLocationRequest = 0;
    bool fWaitingForLocation = false;
    std::shared_ptr<int> fLifetime;
};
