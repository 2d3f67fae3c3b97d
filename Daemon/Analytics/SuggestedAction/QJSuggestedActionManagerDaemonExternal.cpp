#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionManagerDaemonExternal.h"

#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionLog.h"
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionManager.h"
#include "Daemon/Core/ClientManagement/QJClientKey.h"
#include "Daemon/Core/Fence/QJBTLEBeaconRegion.h"
#include "Daemon/Core/Fence/QJBTLEFenceManagerProtocol.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerProtocol.h"
#include "Daemon/Positioning/Tiles/Server/QJTilesManagerServer.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Daemon/Shared/Context/QJRoutineMonitorProtocol.h"
#include "Daemon/Shared/Context/QJSuggestedActionDatabase.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

struct QJSuggestedActionManagerDaemonExternal::Links {
    QJSuggestedActionManager* manager = nullptr;
    std::shared_ptr<QJIntersiloUniverse> universe;
    std::shared_ptr<QJBundleLocationProvider> shopfront;
    std::unique_ptr<QJBundleLocationProvider_Type::Client> shopfrontClient;
    std::shared_ptr<QJServiceLocationProvider> appSuggestions;
    std::unique_ptr<QJServiceLocationProvider_Type::Client> appSuggestionsClient;
    std::unique_ptr<QJBasaltNotifier_Type::Client> basalt;
    std::unique_ptr<QJBTLEFenceManager_Type::Client> fence;
    std::unique_ptr<QJDaemonStatus_Type::Client> status;
    std::shared_ptr<QJBTLEFenceManagerProtocol> fenceProxy;
    std::shared_ptr<QJTilesManagerProtocol> tiles;
    std::shared_ptr<QJRoutineMonitorProtocol> routine;
    std::unique_ptr<QJSuggestedActionDatabase> database;
    bool wantsLocations = false;
};

namespace {
using Links = QJSuggestedActionManagerDaemonExternal::Links;

void onServiceLocation(int, const QJLocationProvider_Type::Notification& n,
                       const QJLocationProvider_Type::NotificationData& data, void* context) {
    auto* links = static_cast<Links*>(context);
    if (n != QJLocationProvider_Type::kNotificationLocation &&
        n != QJLocationProvider_Type::kNotificationLocationFine) {
        SAM_FAULT("SAM: Got unexpected notification: %{public}d", int(n));
        return;
    }
    QJRoutineLocation location;
    location.latitude = data.location.coordinate.latitude;
    location.longitude = data.location.coordinate.longitude;
    location.horizontalAccuracy = data.location.horizontalAccuracy;
    location.timestamp = data.location.timestamp;
    links->manager->onLocation(location);
}

void onBundleLocation(int, const QJLocationProvider_Type::Notification&,
                      const QJLocationProvider_Type::NotificationData&, void*) {
    SAM_FAULT("SAM: This should never be executed.");
}

void onBasalt(int, const QJBasaltNotifier_Type::Notification& n,
              const QJBasaltNotifier_Type::NotificationData&, void* context) {
    if (n == QJBasaltNotifier_Type::kSuggestedActionNudge)
        static_cast<Links*>(context)->manager->onNamedNudge();
}

void onFence(int, const QJBTLEFenceManager_Type::Notification& n,
             const QJBTLEFenceManager_Type::NotificationData& data, void* context) {
    if (n != QJBTLEFenceManager_Type::kNotificationRegionEvent) {
        SAM_FAULT("SAM: Got unexpected notification: %{public}d", int(n));
        return;
    }
    static_cast<Links*>(context)->manager->beaconRegionDidTransitionToState(
        data.region.bundleIdentifier, uint32_t(data.region.options), data.state);
}

void onStatus(int, const QJDaemonStatus_Type::Notification& n,
              const QJDaemonStatus_Type::NotificationData& data, void* context) {
    if (n != QJDaemonStatus_Type::kNotificationDisplay) {
        SAM_FAULT("SAM: Got unexpected notification: %{public}d", int(n));
        return;
    }
    if (!data.flag)
        static_cast<Links*>(context)->manager->onDaemonStatusDisplayOff();
}
} // namespace

QJSuggestedActionManagerDaemonExternal::QJSuggestedActionManagerDaemonExternal()
    : fLinks(std::make_unique<Links>()) {}

QJSuggestedActionManagerDaemonExternal::~QJSuggestedActionManagerDaemonExternal() = default;

void QJSuggestedActionManagerDaemonExternal::start(QJSuggestedActionManager& manager) {
    auto& l = *fLinks;
    l.manager = &manager;
    l.universe = manager.universe();
    const auto& vendor = manager.vendor();
    auto self = std::static_pointer_cast<QJIntersiloProxyDelegateProtocol>(manager.shared_from_this());
    if (vendor && vendor->isServiceEnabled("QJTilesManager")) {
        l.tiles = vendor->proxyForService<QJTilesManagerProtocol>("QJTilesManager");
        if (l.tiles)
            l.tiles->registerDelegate(self, manager.silo());
    }
    l.appSuggestions = std::make_shared<QJServiceLocationProvider>("AppSuggestions", l.universe);
    l.appSuggestionsClient =
        QJServiceLocationProvider_Type::Client::create(*l.appSuggestions, l.universe, &onServiceLocation, &l);
    l.shopfront = QJBundleLocationProvider::create(
        "Shopfront", l.universe, std::string(QJSuggestedActionManager::kShopfrontBundleIdentifier),
        std::nullopt);
    PV_ASSERT_MSG(l.shopfront,
                  "#SAM Failed to masquerade as com.veltrix.Shopfront (_shopfrontBundleLocationProvider)");
    l.shopfrontClient =
        QJBundleLocationProvider_Type::Client::create(*l.shopfront, l.universe, &onBundleLocation, &l);
    if (vendor && vendor->isServiceEnabled(QJBasaltNotifier_Type::kServiceName)) {
        l.basalt = QJBasaltNotifier_Type::Client::create(&onBasalt, &l, l.universe);
        l.basalt->registerForNotification(QJBasaltNotifier_Type::kSuggestedActionNudge);
    }
    if (vendor && vendor->isServiceEnabled(QJBTLEFenceManager_Type::kServiceName)) {
        l.fence = QJBTLEFenceManager_Type::Client::create(&onFence, &l, l.universe);
        l.fence->registerForNotification(QJBTLEFenceManager_Type::kNotificationRegionEvent);
        l.fenceProxy =
            vendor->proxyForService<QJBTLEFenceManagerProtocol>(QJBTLEFenceManager_Type::kServiceName);
        if (l.fenceProxy)
            l.fenceProxy->registerDelegate(self, manager.silo());
    }
    if (vendor && vendor->isServiceEnabled("QJDaemonStatus")) {
        l.status = QJDaemonStatus_Type::Client::create(&onStatus, &l, l.universe);
        l.status->registerForNotification(QJDaemonStatus_Type::kNotificationDisplay);
    }
    if (vendor && vendor->isServiceEnabled("QJRoutineMonitor")) {
        l.routine = vendor->proxyForService<QJRoutineMonitorProtocol>("QJRoutineMonitor");
        if (l.routine)
            l.routine->registerDelegate(self, manager.silo());
    }
    l.database = std::make_unique<QJSuggestedActionDatabase>(manager.silo());
}

void QJSuggestedActionManagerDaemonExternal::stop() {
    auto& l = *fLinks;
    l.tiles.reset();
    l.shopfrontClient.reset();
    l.shopfront.reset();
    l.appSuggestionsClient.reset();
    l.appSuggestions.reset();
    l.basalt.reset();
    l.fence.reset();
    l.fenceProxy.reset();
    l.status.reset();
    l.routine.reset();
}

int32_t QJSuggestedActionManagerDaemonExternal::appSuggestionsAuthorizationStatus() {
    return fLinks->appSuggestions ? fLinks->appSuggestions->authorizationStatus() : 0;
}

int32_t QJSuggestedActionManagerDaemonExternal::shopfrontAuthorizationStatus() {
    return fLinks->shopfront ? fLinks->shopfront->authorizationStatus() : 0;
}

void QJSuggestedActionManagerDaemonExternal::markShopfrontAsHavingReceivedLocation() {
    if (fLinks->shopfront)
        fLinks->shopfront->markAsHavingReceivedLocation();
}

void QJSuggestedActionManagerDaemonExternal::setWantsLocations(bool wanted) {
    auto& l = *fLinks;
    if (!l.appSuggestionsClient)
        return;
    if (wanted)
        l.appSuggestionsClient->registerForNotification(QJLocationProvider_Type::kNotificationLocationFine);
    else
        l.appSuggestionsClient->unregisterForNotification(QJLocationProvider_Type::kNotificationLocationFine);
    l.wantsLocations = wanted;
}

void QJSuggestedActionManagerDaemonExternal::queryClientKeysWithEnteredBeaconRegions(
    std::function<void(std::set<std::string>)> reply) {
    if (!fLinks->fenceProxy) {
        reply({});
        return;
    }
    fLinks->fenceProxy->queryBundleIdentifiersWithEnteredRegionsWithReply(
        QJReply<void(QJBundleIdentifierSet)>(
            [reply = std::move(reply)](QJBundleIdentifierSet keys) { reply(keys); }));
}

std::optional<std::string>
QJSuggestedActionManagerDaemonExternal::bundleIdentifierOfClientKey(const std::string& clientKey) {
    const auto name = QJClientManager_Type::Name::fromKey(clientKey);
    QJClientKey::resolve(name);
    if (name.bundleIdentifier.empty())
        return std::nullopt;
    return name.bundleIdentifier;
}

void QJSuggestedActionManagerDaemonExternal::enableAppTilesDownload(bool enable) {
    if (fLinks->tiles)
        fLinks->tiles->enableAppTilesDownload(enable);
}

void QJSuggestedActionManagerDaemonExternal::fetchAppsForArea(bool includeRegionalApps, double latitude,
                                                              double longitude, float radius,
                                                              AppsReply reply) {
    auto server = QJTilesManagerServer::instance();
    if (!server) {
        reply({}, std::string("no tiles server"));
        return;
    }
    auto silo = fLinks->manager->silo();
    server->fetchAppsForArea(latitude, longitude, radius, includeRegionalApps,
                             [silo, reply = std::move(reply)](
                                 const std::vector<QJTilesManagerServerAppRecommendationResult>& results,
                                 const std::optional<QJTilesManagerServerError>& error) {
                                 std::optional<std::string> description;
                                 if (error)
                                     description = error->domain + " " + std::to_string(error->code);
                                 silo->async([reply, results, description] { reply(results, description); });
                             });
}

void QJSuggestedActionManagerDaemonExternal::fetchLocationsOfInterestWithinDistance(
    double distance, const QJRoutineLocation& location, std::function<void(QJSuggestedActionPlaces)> reply) {
    if (!fLinks->routine) {
        reply({});
        return;
    }
    fLinks->routine->fetchLocationsOfInterestWithinDistanceOfLocationWithReply(
        distance, location,
        QJReply<void(QJRoutineLocationsOfInterest, std::string)>(
            [reply = std::move(reply)](QJRoutineLocationsOfInterest lois, std::string) {
                QJSuggestedActionPlaces places;
                for (const auto& loi : lois)
                    places.push_back({loi.latitude, loi.longitude, loi.uncertainty, loi.type, loi.visitCount});
                reply(places);
            }));
}

void QJSuggestedActionManagerDaemonExternal::fetchRoutineMode(const QJRoutineLocation& location,
                                                              std::function<void(int64_t)> reply) {
    // Without the routine service: -1.
    if (!fLinks->routine) {
        reply(-1);
        return;
    }
    fLinks->routine->fetchRoutineModeFromLocationWithReply(
        location, QJReply<void(int32_t, std::string)>(
                      [reply = std::move(reply)](int32_t mode, std::string) { reply(mode); }));
}

int64_t QJSuggestedActionManagerDaemonExternal::managedMaximumRating() {
    auto value = PVCast<PVNumber>(
        PVPreferences::copyAppValue(kMaximumRatingKey, PVManagedConfiguration::kDomain, "mobile"));
    int64_t rating = 0;
    if (value && value->getSInt64(rating))
        return rating;
    return 0;
}

bool QJSuggestedActionManagerDaemonExternal::isAppInstallAllowed() {
    auto value = PVCast<PVNumber>(
        PVPreferences::copyAppValue(kInstallRestrictionKey, PVManagedConfiguration::kDomain, "mobile"));
    int64_t restriction = 0;
    return !(value && value->getSInt64(restriction) && restriction == 2);
}

QJSuggestedActionManagerExternal::RecordRead
QJSuggestedActionManagerDaemonExternal::getRecord(const std::string& identifier,
                                                  QJSuggestedActionRecord& record) {
    if (!fLinks->database)
        return RecordRead::kFailure;
    switch (fLinks->database->getRecord(identifier, record)) {
    case QJSuggestedActionDatabase::kResultSuccess:
        return RecordRead::kFound;
    case QJSuggestedActionDatabase::kResultNoSuchRecord:
        return RecordRead::kNotFound;
    default:
        return RecordRead::kFailure;
    }
}

bool QJSuggestedActionManagerDaemonExternal::setRecord(const QJSuggestedActionRecord& record) {
    return fLinks->database &&
           fLinks->database->setRecord(record) == QJSuggestedActionDatabase::kResultSuccess;
}

bool QJSuggestedActionManagerDaemonExternal::deleteAllRecordsNotConsideredSince(double time) {
    return fLinks->database && fLinks->database->deleteAllRecordsNotConsideredSince(time) ==
                                   QJSuggestedActionDatabase::kResultSuccess;
}
