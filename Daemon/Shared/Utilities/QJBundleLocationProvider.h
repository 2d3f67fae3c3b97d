#pragma once
// QJBundleLocationProvider: a location provider whose fixes come from the daemon's own clients of the
// platform location framework, opened for a location bundle or an installed application. Registrations
// become start and stop requests on up to three framework clients: the main client (kinds 0, 1, 2), the
// bystander client (3, 4, 5) and the batch client (22, batched Wi-Fi fixes). What the framework delivers
// (fixes, batches, unavailability, authorization changes) is republished. Kinds 1 and 2 keep their own
// kinds here rather than being registered as 0.
//
// Runs on its creator's silo: framework events arrive on the main queue and move onto that silo; a
// context cleared at destruction drops events that arrive later. The framework clients are released on
// the main queue, where their deliveries run, and the destructor waits for that.
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Platform/LocationFramework/PVLocationFramework.h"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

struct QJBundleLocationProviderContext;

class QJBundleLocationProvider : public QJLocationProvider {
public:
    // Null (with the fault "Failed to create a QJBundleLocation provider") when neither the path nor the
    // identifier names a bundle that exists.
    static std::shared_ptr<QJBundleLocationProvider>
    create(const std::string& name, std::shared_ptr<QJIntersiloUniverse> universe,
           const std::optional<std::string>& bundleIdentifier, const std::optional<std::string>& bundlePath);
    QJBundleLocationProvider(const std::string& name, std::shared_ptr<QJIntersiloUniverse> universe,
                             const std::optional<std::string>& bundleIdentifier,
                             const std::optional<std::string>& bundlePath);
    ~QJBundleLocationProvider() override;

    bool isUsable() const { return fUsable; }
    const std::optional<std::string>& bundlePath() const { return fBundlePath; }

    bool registerForNotification(int client, Notification n) override;
    bool registerForNotification(int client, Notification n, const RegInfo& info) override;
    bool unregisterForNotification(int client, Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    // 0 without a main client or when the framework cannot tell.
    int authorizationStatus();
    bool retrieveLocation(QJDaemonLocation* out);
    void markAsHavingReceivedLocation();

    // An event of one of the framework clients, on the provider's silo.
    void handleEvent(const PVLocationFramework::ClientRef& client, int eventType,
                     const PVDictionaryRef& info);

private:
    PVLocationFramework::ClientRef createClient();
    void registerForAppropriateLocationAccuracy();
    std::string describe() const;
    static void releaseClients(std::initializer_list<PVLocationFramework::ClientRef*> clients);

    PVLocationFramework::ClientRef fMainClient;
    PVLocationFramework::ClientRef fBystanderClient;
    PVLocationFramework::ClientRef fBatchClient;
    std::optional<std::string> fBundlePath;
    std::optional<std::string> fBundleIdentifier;
    std::shared_ptr<QJBundleLocationProviderContext> fContext;
    bool fUsable = false;
};

namespace QJBundleLocationProvider_Type {
// A notifier client bound to this provider object rather than found by service name.
class Client : public QJLocationProvider_Type::Client {
public:
    using QJLocationProvider_Type::Client::Client;
    static std::unique_ptr<Client> create(QJBundleLocationProvider& provider,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe,
                                          Callback callback, void* context) {
        return std::make_unique<Client>(provider, universe, callback, context);
    }
};
} // namespace QJBundleLocationProvider_Type
