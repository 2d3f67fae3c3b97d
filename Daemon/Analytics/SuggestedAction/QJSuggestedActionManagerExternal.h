#pragma once
// What the suggested-action manager asks of the rest of the daemon: the two location bundles (the
// "AppSuggestions" service's, whose fixes it takes, and the store application's), the beacon regions,
// the tiles, the routine monitor, the managed configuration and its history store. The daemon's
// implementation (QJSuggestedActionManagerDaemonExternal) reaches the services through the vendor; tests
// give their own. Every call is made on the manager's silo and every reply is answered there; events
// (fixes, beacon transitions, the display, the named nudge) go to the manager's own handlers on its silo.
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionTypes.h"
#include "Daemon/Shared/Context/QJSuggestedActionRecord.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QJSuggestedActionManager;

class QJSuggestedActionManagerExternal {
public:
    enum class RecordRead { kFound, kNotFound, kFailure };
    using AppsReply = std::function<void(const std::vector<QJTilesManagerServerAppRecommendationResult>&,
                                         const std::optional<std::string>& errorDescription)>;

    virtual ~QJSuggestedActionManagerExternal() = default;

    // Start and stop of the manager's links (the location bundles, the notifier clients).
    virtual void start(QJSuggestedActionManager& manager) = 0;
    virtual void stop() = 0;

    virtual int32_t appSuggestionsAuthorizationStatus() = 0;
    virtual int32_t shopfrontAuthorizationStatus() = 0;
    virtual void markShopfrontAsHavingReceivedLocation() = 0;
    // Fixes of the "AppSuggestions" bundle go to the manager's onLocation while wanted.
    virtual void setWantsLocations(bool wanted) = 0;

    // The client keys of the applications monitoring a beacon region the device is in.
    virtual void
    queryClientKeysWithEnteredBeaconRegions(std::function<void(std::set<std::string>)> reply) = 0;
    // The bundle identifier a client key names, when it names one.
    virtual std::optional<std::string> bundleIdentifierOfClientKey(const std::string& clientKey) = 0;

    virtual void enableAppTilesDownload(bool enable) = 0;
    virtual void fetchAppsForArea(bool includeRegionalApps, double latitude, double longitude, float radius,
                                  AppsReply reply) = 0;

    virtual void
    fetchLocationsOfInterestWithinDistance(double distance, const QJRoutineLocation& location,
                                           std::function<void(QJSuggestedActionPlaces)> reply) = 0;
    // -1 when the routine service cannot tell.
    virtual void fetchRoutineMode(const QJRoutineLocation& location, std::function<void(int64_t)> reply) = 0;

    // The managed maximum application rating (0 when none is set) and whether installing is allowed.
    virtual int64_t managedMaximumRating() = 0;
    virtual bool isAppInstallAllowed() = 0;

    // The history store.
    virtual RecordRead getRecord(const std::string& identifier, QJSuggestedActionRecord& record) = 0;
    virtual bool setRecord(const QJSuggestedActionRecord& record) = 0;
    virtual bool deleteAllRecordsNotConsideredSince(double time) = 0;
};
