/*
 * Answers which apps are recommended around a point from tile data that another service holds, and
 * parks a query whose tile is not on the device yet. A query hops to the universe's silo, where
 * fetch either replies at once or appends it to fRequests and asks for the download. Two events
 * take queries off that list: the tile notification, which looks again for their tiles, and a
 * timer sweep, which fails the old ones. The list, the timer and the tiles client have no lock and
 * rely on that silo; gLock covers just the shared instance.
 */
#include "Daemon/Positioning/Tiles/Server/QJTilesManagerServer.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerProtocol.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cmath>
#include <mutex>

namespace {
using T = QJTilesManager_Type;
constexpr double kNearbySlack = 25; // m beyond the radius an app's cell centre may lie
std::mutex gLock;
// Allocated with new and not deleted, so the pointer is not destroyed at process exit while
// another thread may still call instance().
std::shared_ptr<QJTilesManagerServer>& server() {
    static auto* sServer = new std::shared_ptr<QJTilesManagerServer>();
    return *sServer;
}

std::shared_ptr<QJTilesManagerProtocol> tilesManager(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return universe->vendor()->proxyForService<QJTilesManagerProtocol>("QJTilesManager");
}

// The context is the raw this that fetch gives to Client::create. The client is a member of the
// server, so it goes away with the object it points to.
void onTilesNotification(int, const T::Notification& n, const T::NotificationData& d, void* context) {
    static_cast<QJTilesManagerServer*>(context)->onTileWasDownloadedNotification(n, d);
}

// Used both by the sweep and for a query over the pending limit, so the error alone does not tell
// a caller which of the two happened.
QJTilesManagerServerError timeoutError() {
    return {"QJTilesManagerServerErrorDomain", 0};
}
} // namespace

std::shared_ptr<QJTilesManagerServer>
QJTilesManagerServer::instance(std::shared_ptr<QJIntersiloUniverse> universe) {
    std::lock_guard<std::mutex> guard(gLock);
    if (!server()) {
        if (!universe) {
            TILE_FAULT("{\"msg%{public}.0s\":\"First-accessor must provide a valid universe\"}", "");
            PV_ASSERT_MSG(false, "First-accessor must provide a valid universe");
        }
        // The object has to be owned by a shared_ptr, because beginService, shutdown and
        // fetchAppsForArea call shared_from_this.
        server() = std::make_shared<QJTilesManagerServer>(std::move(universe));
    }
    return server();
}

std::shared_ptr<QJTilesManagerServer> QJTilesManagerServer::instance() {
    std::lock_guard<std::mutex> guard(gLock);
    return server();
}

std::shared_ptr<QJSilo> QJTilesManagerServer::silo() {
    static std::shared_ptr<QJSilo> sSilo = QJDispatchSilo::create("com.veltrix.vantaged.QJTilesManagerClient");
    return sSilo;
}

// Returns before the work is done: the timer and the IPC side are set up in a block on the silo,
// which holds a strong reference until it has run.
void QJTilesManagerServer::beginService() {
    auto self = shared_from_this();
    fUniverse->silo()->async([self] {
        self->fTimer = self->fUniverse->silo()->newTimer();
        // The server owns the timer and the timer owns this handler, so a strong pointer here
        // would be a cycle that keeps both alive.
        std::weak_ptr<QJTilesManagerServer> weak = self;
        self->fTimer->setHandler([weak] {
            if (auto s = weak.lock())
                s->onRequestTimer();
        });
        // Set before the setting is read: started means the query timer exists, while running
        // means the IPC listener is up as well.
        self->fStarted.store(true);
        QJDaemonSettings::instance()->getExact("EnableTilesManagerServer", self->fIpcEnabled);
        TILE_DEBUG("TILE_SER: setupIpcConnection, EnableTilesManagerServer, %d", self->fIpcEnabled);
        if (!self->fIpcEnabled) {
            TILE_DEBUG("TILE_SER: tiles server is disabled by default, %d", self->fIpcEnabled);
            return;
        }
        self->setupIpcConnection();
        // setupIpcConnection returns nothing and can end without a listener, so the outcome is
        // read back from isIpcSetUp.
        self->fRunning.store(self->isIpcSetUp());
    });
}

void QJTilesManagerServer::shutdown() {
    TILE_DEFAULT("TILE_SER: shutdown");
    // On the silo, behind a start still queued there: the start reads the setting and sets up the IPC
    // side, so a shutdown that looked before it ran would leave the server running.
    auto self = shared_from_this();
    // Waits for the block, so the IPC side is gone when shutdown returns. Called on the silo
    // itself, the wait would be for a block that cannot start.
    fUniverse->silo()->sync([self] {
        if (!self->fIpcEnabled) {
            TILE_DEFAULT("TILE_SER: shutdown, tiles server is disabled by default");
            return;
        }
        if (self->fTimer)
            self->fTimer->invalidate();
        self->fTimer.reset();
        self->terminateIpcConnection();
        self->fRunning.store(false);
    });
}

void QJTilesManagerServer::fetchAppsForArea(double latitude, double longitude, float radius,
                                            bool includeRegionalApps,
                                            QJTilesManagerServerAppReplyHandler handler) {
    if (!handler) {
        TILE_FAULT("{\"msg%{public}.0s\":\"Assertion failed\", \"condition\":\"handler\"}", "");
        PV_ASSERT_MSG(false, "handler");
    }
    auto self = shared_from_this();
    // The strong reference keeps the server alive until the query has been looked at, even if the
    // caller lets go of it meanwhile.
    fUniverse->silo()->async(
        [self, latitude, longitude, radius, includeRegionalApps, handler = std::move(handler)] {
            self->fetch(latitude, longitude, radius, includeRegionalApps, handler);
        });
}

// Runs on the silo. It has four outcomes: the tile is here, the tile does not exist, too many
// queries wait, or the query is parked until its tile arrives.
void QJTilesManagerServer::fetch(double latitude, double longitude, float radius, bool includeRegionalApps,
                                 QJTilesManagerServerAppReplyHandler handler) {
    auto manager = tilesManager(fUniverse);
    const QJTilesManagerTileFilePath tile =
        manager ? manager->syncgetTileFilePath(T::App, latitude, longitude) : QJTilesManagerTileFilePath{};
    if (tile.found) {
        TILE_DEBUG("TILE_SER: fetchAppsForArea, tile is available for lat = %f, lon = %f.", latitude,
                   longitude);
        const auto results = getAppsForArea(latitude, longitude, radius, includeRegionalApps);
        TILE_DEBUG("TILE_SER: fetchAppsForArea, found %lu apps.", (unsigned long)results.size());
        handler(results, std::nullopt);
        return;
    }
    // A tile the server does not have is a final answer, so the reply is an empty list without an
    // error and nothing is left waiting.
    if (tile.isTileNotExistingOnServer) {
        TILE_DEBUG("TILE_SER: fetchAppsForArea, tile does not exist on the server for lat = %f, lon = %f.",
                   latitude, longitude);
        handler({}, std::nullopt);
        return;
    }
    TILE_DEBUG(
        "TILE_SER: fetchAppsForArea, tile is not available for lat = %f, lon = %f. Request for download.",
        latitude, longitude);
    // Checked before the query is stored: with 64 waiting, the 65th fails here and no download is
    // asked for on its behalf.
    if (fRequests.size() >= kMaximumPendingRequests) {
        TILE_ERROR("TILE_SER: fetchAppsForArea, too many pending requests, %lu",
                   (unsigned long)fRequests.size());
        handler({}, timeoutError());
        return;
    }
    // Created on the first miss and then kept. Registering comes before the download request, so
    // the notification for that download has a listener.
    if (!fTilesClient) {
        fTilesClient = T::Client::create(&onTilesNotification, this, fUniverse);
        fTilesClient->registerForNotification(T::kNotificationTileWasDownloaded);
    }
    // Stored before the download is asked for, so a notification finds the query in the list
    // however soon it comes.
    fRequests.push_back(Request{latitude, longitude, radius, includeRegionalApps, std::move(handler),
                                PVAbsoluteTimeGetCurrent()});
    // Without a proxy no download is asked for, but the query stays parked and the sweep still
    // gives it an answer.
    if (manager) {
        QJTileFileDownloadDetails details;
        details.timeout = -1;
        details.timestamp = PVAbsoluteTimeGetCurrent();
        manager->requestTileDownloadByType(T::App, latitude, longitude, ~uint64_t(0), details);
    }
    // An armed timer is left alone; arming it again for each new query would keep pushing back the
    // deadline of the older ones.
    if (!fTimerScheduled)
        scheduleTimer();
}

void QJTilesManagerServer::scheduleTimer() {
    // With no timer the flag stays false, so the next parked query tries to arm it again.
    if (!fTimer)
        return;
    fTimer->setNextFireAfterDelay(kRequestTimeout);
    fTimerScheduled = true;
}

// One timer serves all parked queries. With queries at 0 s and 1 s, the sweep just after 5 s fails
// the first; the second is then about 4 s old, stays, and is failed by the next sweep just after
// 10 s.
void QJTilesManagerServer::onRequestTimer() {
    fTimerScheduled = false;
    if (fRequests.empty())
        return;
    const double now = PVAbsoluteTimeGetCurrent();
    for (auto it = fRequests.begin(); it != fRequests.end();) {
        if (now > it->timestamp + kRequestTimeout) {
            TILE_DEBUG("TILE_SER: Removing request since it timed out, lat, %f, lon, %f, radius, %f.",
                       it->latitude, it->longitude, double(it->radius));
            // The handler is moved out because erase destroys the request, and the entry is gone
            // before the call, so no later pass can answer it twice.
            auto handler = std::move(it->handler);
            it = fRequests.erase(it);
            handler({}, timeoutError());
            continue;
        }
        ++it;
    }
    if (!fRequests.empty())
        scheduleTimer();
}

void QJTilesManagerServer::onTileWasDownloadedNotification(T::Notification notification,
                                                           const T::NotificationData& data) {
    if (notification != T::kNotificationTileWasDownloaded) {
        TILE_DEFAULT("#Warning TILE_SER: Got unexpected notification, %d", notification);
        return;
    }
    if (data.tileType != T::App)
        return;
    TILE_DEBUG("TILE_SER: onTileWasDownloadedNotification, activeRequests.count = %lu",
               (unsigned long)fRequests.size());
    auto manager = tilesManager(fUniverse);
    if (!manager)
        return;
    for (auto it = fRequests.begin(); it != fRequests.end();) {
        const QJTilesManagerTileFilePath tile =
            manager->syncgetTileFilePath(T::App, it->latitude, it->longitude);
        // The notification is not matched to a query by its coordinates. Each parked query asks
        // the manager about its own point, so one tile can answer several queries and the rest
        // stay parked.
        if (!tile.found && !tile.isTileNotExistingOnServer) {
            ++it;
            continue;
        }
        TILE_DEBUG(
            "TILE_SER: onTileWasDownloadedNotification, tile is available (or tile is 404) for lat = %f, "
            "lon = %f.",
            it->latitude, it->longitude);
        const auto results = getAppsForArea(it->latitude, it->longitude, it->radius, it->includeRegionalApps);
        TILE_DEBUG("TILE_SER: onTileWasDownloadedNotification, found %lu apps.",
                   (unsigned long)results.size());
        auto handler = std::move(it->handler);
        it = fRequests.erase(it);
        handler(results, std::nullopt);
    }
}

// Turns the manager's candidate cells into at most one result per app and touristApp value.
// Without a proxy the list is empty, which a caller sees as no apps and not as an error.
std::vector<QJTilesManagerServerAppRecommendationResult>
QJTilesManagerServer::getAppsForArea(double latitude, double longitude, float radius,
                                     bool includeRegionalApps) {
    std::vector<QJTilesManagerServerAppRecommendationResult> results;
    auto manager = tilesManager(fUniverse);
    if (!manager)
        return results;
    QJTilesManagerAppQuery query;
    query.latitude = latitude;
    query.longitude = longitude;
    query.radius = radius;
    query.includeRegionalApps = includeRegionalApps;
    const QJTilesManagerAppAnswer answer = manager->syncgetAppAvailabilityForLocation(query);
    TILE_DEBUG("TILE_SER: getAppsForArea, examining %zu candidate grids.", answer.apps.size());
    QJDistanceCalc distance;
    auto metresTo = [&](double lat, double lon) {
        return distance.calculateDistanceBetweenCoordinates(lat, lon, latitude, longitude, 0);
    };
    for (const QJTilesManagerAppAvailability& a : answer.apps) {
        bool qualifies = false;
        if (radius > 0) {
            // The distance is to the cell's centre. With a radius of 40 m, a centre at 64 m gives
            // 64 - 40 - 25 = -1 and qualifies; one at 66 m gives 1 and does not.
            qualifies = metresTo(a.latitude, a.longitude) - radius - kNearbySlack <= 0;
        } else {
            TILE_DEBUG(
                "TILE_SER: getAppsForArea, query for exact grid containing lat = %f, lon = %f, gridLat = %f, "
                "gridLon = %f",
                latitude, longitude, a.latitude, a.longitude);
            // A radius of zero or less asks for the cell that contains the point. Both edges
            // count, so a point on a shared border lies in both neighbours.
            qualifies = a.latitude - a.spanLat / 2 <= latitude && latitude <= a.latitude + a.spanLat / 2 &&
                        a.longitude - a.spanLon / 2 <= longitude && longitude <= a.longitude + a.spanLon / 2;
        }
        if (!qualifies)
            continue;
        // touristApp is part of the key, so one store id can appear twice, once with each value.
        auto same = std::find_if(results.begin(), results.end(), [&](const auto& r) {
            return r.adamId == a.storeItemId && r.touristApp == a.touristApp;
        });
        if (same != results.end()) {
            // The nearer cell supplies the position, radius and ranks. Of cells at 30 m and 12 m
            // the one at 12 m wins; at equal distance the first one stays.
            if (metresTo(a.latitude, a.longitude) < metresTo(same->latitude, same->longitude)) {
                same->latitude = a.latitude;
                same->longitude = a.longitude;
                same->effectiveRadiusMetersIfInstalled = a.effectiveRadiusMetersIfInstalled;
                same->heroAppRankInstalled = a.heroAppRankInstalled;
                same->heroAppRankUnInstalled = a.heroAppRankUnInstalled;
            }
            continue;
        }
        static const uint32_t kRatings[] = {100, 200, 300, 600};
        uint32_t rating = 0;
        // The lowest set bit decides: an ageRating of binary 0110 stops at bit 1 and gives 200.
        for (int bit = 0; bit < 4 && !rating; ++bit)
            if (a.ageRating & (1u << bit))
                rating = kRatings[bit];
        // None of the four low bits was set, so there is no rating to report and the cell is left
        // out.
        if (!rating) {
            TILE_DEFAULT(
                "#Warning TILE_SER: getAppsForArea, invalid age rating, lat, %f, lon, %f, adamId, %d",
                a.latitude, a.longitude, int(a.storeItemId));
            continue;
        }
        QJTilesManagerServerAppRecommendationResult r;
        r.ageRating = rating;
        r.touristApp = a.touristApp;
        r.adamId = a.storeItemId;
        r.effectiveRadiusMetersIfInstalled = a.effectiveRadiusMetersIfInstalled;
        r.heroAppRankInstalled = a.heroAppRankInstalled;
        r.heroAppRankUnInstalled = a.heroAppRankUnInstalled;
        r.latitude = a.latitude;
        r.longitude = a.longitude;
        r.spanLat = a.spanLat;
        r.spanLon = a.spanLon;
        results.push_back(r);
    }
    return results;
}
