#pragma once
// The suggested-action manager's links in the daemon: the "AppSuggestions" service bundle (its fixes
// while the manager wants them) and the store application's bundle, the clients of the named-notification
// notifier (the nudge), the beacon-fence manager (transitions, and the entered-regions query) and the
// daemon status (the display), the tiles manager and tiles server, the routine monitor, the managed
// configuration and the suggested-action store. Made by the manager and used on its silo only.
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionManagerExternal.h"

#include <memory>

class QJSuggestedActionManagerDaemonExternal : public QJSuggestedActionManagerExternal {
public:
    // The managed-configuration keys: the highest application rating allowed and the restriction of
    // installing applications (2: not allowed).
    static constexpr const char* kMaximumRatingKey = "ratingApps";
    static constexpr const char* kInstallRestrictionKey = "allowAppInstallation";

    QJSuggestedActionManagerDaemonExternal();
    ~QJSuggestedActionManagerDaemonExternal() override;

    void start(QJSuggestedActionManager& manager) override;
    void stop() override;
    int32_t appSuggestionsAuthorizationStatus() override;
    int32_t shopfrontAuthorizationStatus() override;
    void markShopfrontAsHavingReceivedLocation() override;
    void setWantsLocations(bool wanted) override;
    void queryClientKeysWithEnteredBeaconRegions(std::function<void(std::set<std::string>)> reply) override;
    std::optional<std::string> bundleIdentifierOfClientKey(const std::string& clientKey) override;
    void enableAppTilesDownload(bool enable) override;
    void fetchAppsForArea(bool includeRegionalApps, double latitude, double longitude, float radius,
                          AppsReply reply) override;
    void fetchLocationsOfInterestWithinDistance(double distance, const QJRoutineLocation& location,
                                                std::function<void(QJSuggestedActionPlaces)> reply) override;
    void fetchRoutineMode(const QJRoutineLocation& location, std::function<void(int64_t)> reply) override;
    int64_t managedMaximumRating() override;
    bool isAppInstallAllowed() override;
    RecordRead getRecord(const std::string& identifier, QJSuggestedActionRecord& record) override;
    bool setRecord(const QJSuggestedActionRecord& record) override;
    bool deleteAllRecordsNotConsideredSince(double time) override;

    struct Links;

private:
    std::unique_ptr<Links> fLinks;
};
