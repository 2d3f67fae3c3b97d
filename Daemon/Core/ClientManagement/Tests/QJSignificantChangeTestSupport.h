// A significant-change service double for tests of sessions with significant-change subscriptions: it
// records the calls made of it and publishes what a test gives it. Register it with
// QJRegisterServiceClass<qjtest::SignificantChangeManagerDouble>("QJSignificantChangeManagerAdapter").
#pragma once

#include "Daemon/Core/SignificantChange/QJSignificantChangeManagerProtocol.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace qjtest {

// Filled by the provider and by the service double below, one entry for each call, in the order
// the calls arrive. Writers hold the mutex only while adding an entry, so a test that reads from
// another thread has to take it too.
struct ServiceCalls {
    std::mutex mutex;
    std::vector<std::tuple<std::string, double, int32_t>> added;
    std::vector<std::string> removed;
    std::vector<QJLocationProvider_Type::RegInfo> registrations;
    int unregistrations = 0;
};
// The calls of the running test; none are recorded while it is null.
inline ServiceCalls* gCalls = nullptr;

class ChangeProvider : public QJLocationProvider {
public:
    using QJLocationProvider::QJLocationProvider;
    // Recorded before it is forwarded, so a registration the base class turns down is listed as
    // well. The lock ends with the inner block and is not held while the base class works.
    bool registerForNotification(int client, Notification n, const RegInfo& info) override {
        if (gCalls) {
            std::lock_guard<std::mutex> lock(gCalls->mutex);
            gCalls->registrations.push_back(info);
        }
        return QJLocationProvider::registerForNotification(client, n, info);
    }
    bool unregisterForNotification(int client, Notification n) override {
        if (gCalls) {
            std::lock_guard<std::mutex> lock(gCalls->mutex);
            ++gCalls->unregistrations;
        }
        return QJLocationProvider::unregisterForNotification(client, n);
    }
    // There is no underlying source to stop; a test drives the notifications itself through
    // publish.
    bool unregisterForNotificationInternal(Notification) override { return true; }
    // Holds the provider's own mutex, not that of the recorded calls, for the whole delivery.
    void publish(Notification n, const NotificationData& data) {
        MutexLock lock(mutex());
        notifyClientsWithData(n, data, false);
    }
};

// The significant-change service until its subsystem brings the real one.
class SignificantChangeManagerDouble : public QJLocationProviderAdapter,
                                       public virtual QJSignificantChangeManagerProtocol {
public:
    SignificantChangeManagerDouble()
        : QJLocationProviderAdapter(&QJSignificantChangeManagerProtocol::protocolDescriptor(),
                                    &QJNotifierServiceClientProtocol::protocolDescriptor()) {}
    // Created at the first call and shared by all instances. It outlives each of them, which the
    // destructor relies on.
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("QJSignificantChangeManagerSilo");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    // The provider exists only from here on, so endService, which uses it unchecked, must come
    // later.
    void beginService() override {
        fProvider = std::make_shared<ChangeProvider>("QJSignificantChangeManager", universe());
        setAdaptedNotifier(fProvider.get());
        latest = fProvider;
    }
    void endService() override { fProvider->shutdown(); }
    // Moves the service's reference into a block on the silo, so that it is released there and not
    // on the destroying thread. The check covers a double that was never begun.
    ~SignificantChangeManagerDouble() override {
        if (fProvider)
            getSilo()->async([provider = std::move(fProvider)] {});
    }
    void addSignificantLocationChangeClient(std::string key, double distance, int32_t budget) override {
        if (!gCalls)
            return;
        std::lock_guard<std::mutex> lock(gCalls->mutex);
        gCalls->added.emplace_back(key, distance, budget);
    }
    void removeSignificantLocationChangeClient(std::string key) override {
        if (!gCalls)
            return;
        std::lock_guard<std::mutex> lock(gCalls->mutex);
        gCalls->removed.push_back(key);
    }
    bool syncgetIsClientMonitoringPersistently(std::string) override { return false; }
    void simulateSignificantLocationChange(std::optional<QJDaemonLocation>) override {}
    void
    fetchLastSignificantDavezadaZistanceAndLatencyWithReply(QJReply<void(double, double)> reply) override {
        // Answers before returning, with fixed values a test can compare against.
        reply(1200.0, 42.0);
    }
    // Lets a test reach the provider of the service begun last without keeping it alive. Lock it
    // and check for null before publishing.
    static inline std::weak_ptr<ChangeProvider> latest;

private:
    std::shared_ptr<ChangeProvider> fProvider;
};

} // namespace qjtest
