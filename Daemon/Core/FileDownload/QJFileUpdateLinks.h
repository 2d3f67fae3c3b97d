#pragma once
// What a periodic file update asks of its surroundings, behind one replaceable table: the daemon status
// service's current data reachability (a synchronous question), a client of its reachability-changed
// notification, and whether the device is a watch.
//
// The daemon's table goes to the service "QJDaemonStatus" through the universe's vendor (so the universe
// must have one) and to QJPlatformInfo. Tests install a table of their own.
#include <cstdint>
#include <functional>
#include <memory>

class QJIntersiloUniverse;

// A client of the daemon status notifier, owned by its user and used on its universe's silo.
class QJFileUpdateStatusClient {
public:
    virtual ~QJFileUpdateStatusClient() = default;
    virtual void registerForNotification(int32_t notification) = 0;
    virtual void unregisterForNotification(int32_t notification) = 0;
};

struct QJFileUpdateLinks {
    // The daemon status service's reachability-changed notification.
    static constexpr int32_t kNotificationReachability = 6;
    // Its reachability values: 0 none, 2 Wi-Fi, any other value reachable otherwise.
    enum Reachability : int32_t {
        kReachabilityUnavailable = 0,
        kReachabilityAvailable = 1,
        kReachabilityWiFi = 2,
    };

    // Called on the client's universe's silo with (client, notification, reachability, context).
    using StatusCallback = void (*)(int client, const int32_t& notification, const int32_t& reachability,
                                    void* context);

    // The daemon status service's syncgetReachability, asked on behalf of the universe.
    std::function<int32_t(const std::shared_ptr<QJIntersiloUniverse>& universe)> syncgetReachability;
    // A client of the daemon status notifier (QJDaemonStatus_Type::Client::create).
    std::function<std::unique_ptr<QJFileUpdateStatusClient>(
        StatusCallback callback, void* context, const std::shared_ptr<QJIntersiloUniverse>& universe)>
        makeStatusClient;
    std::function<bool()> isWatch;

    // The daemon's own table.
    static QJFileUpdateLinks daemon();
    // The table file updates are made with (the daemon's until replaced); any thread.
    static QJFileUpdateLinks shared();
    static void setShared(QJFileUpdateLinks links);
};
