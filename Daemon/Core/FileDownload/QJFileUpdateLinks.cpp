/*
 * Answers the links' questions with the daemon's real services and keeps the one process-wide
 * table. A reachability question becomes a synchronous call on the status service's proxy; a
 * status client wraps the notifier's own client and passes on just the new reachability. The
 * shared table starts as the daemon's and is copied or replaced whole under one mutex, so a copy
 * taken earlier is unaffected by a later replacement.
 */
#include "Daemon/Core/FileDownload/QJFileUpdateLinks.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <mutex>

// The header spells these numbers out without including the service's types, so a mismatch must
// stop the build here rather than misread notifications at run time.
static_assert(QJFileUpdateLinks::kNotificationReachability ==
              QJDaemonStatus_Type::kNotificationReachabilityChanged);
static_assert(QJFileUpdateLinks::kReachabilityUnavailable == QJDaemonStatus_Type::kReachabilityNone);
static_assert(QJFileUpdateLinks::kReachabilityWiFi == QJDaemonStatus_Type::kReachabilityWifi);

namespace {

// A client of the daemon status notifier that hands on the reachability of its notifications.
class DaemonStatusClient final : public QJFileUpdateStatusClient {
public:
    DaemonStatusClient(QJFileUpdateLinks::StatusCallback callback, void* context,
                       const std::shared_ptr<QJIntersiloUniverse>& universe)
        : fCallback(callback), fContext(context),
          fClient(QJDaemonStatus_Type::Client::create(&DaemonStatusClient::onNotification, this, universe)) {}

    void registerForNotification(int32_t notification) override {
        fClient->registerForNotification(notification);
    }
    void unregisterForNotification(int32_t notification) override {
        fClient->unregisterForNotification(notification);
    }

private:
    static void onNotification(int client, const QJDaemonStatus_Type::Notification& notification,
                               const QJDaemonStatus_Type::NotificationData& data, void* context) {
        // The context is the object itself, handed over in the constructor, so it must not move
        // while fClient can deliver.
        auto* self = static_cast<DaemonStatusClient*>(context);
        if (self->fCallback)
            self->fCallback(client, notification, data.reachability.to, self->fContext);
    }

    QJFileUpdateLinks::StatusCallback fCallback;
    void* fContext;
    // Declared last, so it is created after the callback and context are set and destroyed before
    // them.
    std::unique_ptr<QJDaemonStatus_Type::Client> fClient;
};

std::mutex& sharedMutex() {
    static std::mutex mutex;
    return mutex;
}

QJFileUpdateLinks& sharedLinks() {
    static QJFileUpdateLinks links = QJFileUpdateLinks::daemon();
    return links;
}

} // namespace

QJFileUpdateLinks QJFileUpdateLinks::daemon() {
    QJFileUpdateLinks links;
    links.syncgetReachability = [](const std::shared_ptr<QJIntersiloUniverse>& universe) -> int32_t {
        auto status = universe->vendor()->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
        // Without a proxy the answer is 0, which reads as no reachability.
        return status ? status->syncgetReachability() : int32_t(kReachabilityUnavailable);
    };
    links.makeStatusClient = [](StatusCallback callback, void* context,
                                const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::unique_ptr<QJFileUpdateStatusClient>(new DaemonStatusClient(callback, context, universe));
    };
    links.isWatch = [] { return QJPlatformInfo::isWatch(); };
    return links;
}

QJFileUpdateLinks QJFileUpdateLinks::shared() {
    std::lock_guard lock(sharedMutex());
    return sharedLinks();
}

void QJFileUpdateLinks::setShared(QJFileUpdateLinks links) {
    std::lock_guard lock(sharedMutex());
    sharedLinks() = std::move(links);
}
