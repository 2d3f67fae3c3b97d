#include "Daemon/Core/FileDownload/QJFileUpdateLinks.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Net/PVNetworkReachability.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <atomic>
#include <mutex>

namespace {

int32_t reachabilityFor(PVNetworkReachabilityFlags flags) {
    if (!PVNetworkReachabilityIsReachable(flags))
        return QJFileUpdateLinks::kReachabilityUnavailable;
    return PVNetworkReachabilityIsCellularOnly(flags) ? QJFileUpdateLinks::kReachabilityAvailable
                                                      : QJFileUpdateLinks::kReachabilityWiFi;
}

int32_t platformReachability() {
    PVNetworkReachabilityFlags flags = 0;
    PVNetworkReachability::createForDefaultRoute()->getFlags(flags);
    return reachabilityFor(flags);
}

// Stands in for a client of the daemon status notifier: the platform's reachability changes, seen on the
// universe's silo, become notification 6 while the client is registered for it.
class PlatformStatusClient final : public QJFileUpdateStatusClient {
public:
    PlatformStatusClient(QJFileUpdateLinks::StatusCallback callback, void* context,
                         const std::shared_ptr<QJIntersiloUniverse>& universe)
        : fReachability(PVNetworkReachability::createForDefaultRoute()) {
        auto silo = std::dynamic_pointer_cast<QJDispatchSilo>(universe->silo());
        PV_ASSERT(silo != nullptr);
        fReachability->setCallback([this, callback, context](PVNetworkReachabilityFlags flags) {
            if (!fRegistered)
                return;
            const int32_t notification = QJFileUpdateLinks::kNotificationReachability;
            const int32_t value = reachabilityFor(flags);
            callback(0, notification, value, context);
        });
        fReachability->setDispatchQueue(silo->queue());
    }
    ~PlatformStatusClient() override { fReachability->setDispatchQueue(nullptr); }

    void registerForNotification(int32_t notification) override {
        if (notification == QJFileUpdateLinks::kNotificationReachability)
            fRegistered = true;
    }
    void unregisterForNotification(int32_t notification) override {
        if (notification == QJFileUpdateLinks::kNotificationReachability)
            fRegistered = false;
    }

private:
    std::shared_ptr<PVNetworkReachability> fReachability;
    std::atomic<bool> fRegistered{false};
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
    links.syncgetReachability = [](const std::shared_ptr<QJIntersiloUniverse>&) {
        return platformReachability();
    };
    links.makeStatusClient = [](StatusCallback callback, void* context,
                                const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::unique_ptr<QJFileUpdateStatusClient>(
            new PlatformStatusClient(callback, context, universe));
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
