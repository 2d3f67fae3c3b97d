#pragma once
// QJTilesManagerServer: the tiles query service. Inside the daemon it answers, asynchronously, which apps
// are recommended around a point (fetchAppsForArea), from the app tile of the point that the tiles
// manager holds; a missing tile is asked for and waited for, with a timeout between 5 and 10 s. Its IPC
// side ("com.veltrix.vantaged.QJTilesManagerClient", QJTilesManagerServerIpc.cpp) listens only with the
// setting "EnableTilesManagerServer", off by default.
//
// One object per process on its own silo "com.veltrix.vantaged.QJTilesManagerClient"; every state change
// and every reply handler runs there. The tiles manager is reached only through its proxy.
#include "Daemon/Shared/Tiles/QJTilesManagerServerTypes.h"
#include "Daemon/Shared/Tiles/QJTilesManager_Type.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJIntersiloUniverse;
class QJSilo;
class QJTimer;
struct QJDaemonLocation;

// Results with no error, or no results with the error.
using QJTilesManagerServerAppReplyHandler =
    std::function<void(const std::vector<QJTilesManagerServerAppRecommendationResult>&,
                       const std::optional<QJTilesManagerServerError>&)>;

class QJTilesManagerServer : public std::enable_shared_from_this<QJTilesManagerServer> {
public:
    static constexpr double kRequestTimeout = 5;
    // A query's pending requests are bounded: a query beyond these is answered with the timeout error at
    // once rather than kept.
    static constexpr size_t kMaximumPendingRequests = 64;
    // App queries one connection may have pending; an availability query for a point beyond it is
    // refused ("rc.error").
    static constexpr size_t kMaximumPendingQueriesPerConnection = 8;
    static constexpr double kAvailabilityRadius = 40;     // m
    static constexpr double kAvailabilitySlack = 10;      // m beyond the accuracy an app's cell may lie
    static constexpr double kMaximumUsableAccuracy = 200; // m

    // The process-wide server, created on the first call from universe (a first call without one is a
    // broken invariant); later calls ignore the argument.
    static std::shared_ptr<QJTilesManagerServer> instance(std::shared_ptr<QJIntersiloUniverse> universe);
    // The server, or null before it was made: for callers that may come first.
    static std::shared_ptr<QJTilesManagerServer> instance();
    // The service's silo "com.veltrix.vantaged.QJTilesManagerClient", made on first use.
    static std::shared_ptr<QJSilo> silo();

    explicit QJTilesManagerServer(std::shared_ptr<QJIntersiloUniverse> universe);
    virtual ~QJTilesManagerServer();

    // The query timer, then the IPC side when the setting asks for it.
    void beginService();
    // Not on the server's silo: waits there for a start still queued, then ends what it set up.
    void shutdown();
    bool isStarted() const { return fStarted.load(); }
    bool isRunning() const { return fRunning.load(); }
    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }

    // Any thread; the handler (not null) is called once on the server's silo.
    void fetchAppsForArea(double latitude, double longitude, float radius, bool includeRegionalApps,
                          QJTilesManagerServerAppReplyHandler handler);
    // On the silo: the apps around the point from the tiles on the device.
    std::vector<QJTilesManagerServerAppRecommendationResult>
    getAppsForArea(double latitude, double longitude, float radius, bool includeRegionalApps);
    void onTileWasDownloadedNotification(QJTilesManager_Type::Notification notification,
                                         const QJTilesManager_Type::NotificationData& data);
    // The timeout sweep (the timer's handler).
    void onRequestTimer();
    size_t pendingRequestCount() const { return fRequests.size(); }

    // The IPC side, on the silo (tests call these directly).
    bool isIpcSetUp() const;
    bool isAuthorizedForLocationServices() const;
    void onAppAvailabilityAuthorized();
    void onLocationNotification(int notification, const QJDaemonLocation& location);
    void checkAvailabilityStatus(const QJDaemonLocation& location);
    uint32_t availabilityFlags() const { return fAvailabilityFlags; }

private:
    // The listener, its connections, the "AppSage" provider and the location client (the IPC side).
    struct Ipc;
    friend struct Ipc;
    void setupIpcConnection();
    void terminateIpcConnection();
    void sendAppAvailabilityChangedNotification();

    struct Request {
        double latitude = 0, longitude = 0;
        float radius = 0;
        bool includeRegionalApps = false;
        QJTilesManagerServerAppReplyHandler handler;
        double timestamp = 0;
    };
    void fetch(double latitude, double longitude, float radius, bool includeRegionalApps,
               QJTilesManagerServerAppReplyHandler handler);
    void scheduleTimer();

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::atomic<bool> fStarted{false};
    std::atomic<bool> fRunning{false};
    bool fIpcEnabled = false;
    std::shared_ptr<QJTimer> fTimer;
    bool fTimerScheduled = false;
    std::list<Request> fRequests;
    std::unique_ptr<QJTilesManager_Type::Client> fTilesClient;
    std::unique_ptr<Ipc> fIpc;
    uint32_t fAvailabilityFlags = 0;
};
