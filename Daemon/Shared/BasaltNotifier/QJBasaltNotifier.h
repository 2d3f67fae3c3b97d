#pragma once
// QJBasaltNotifier: turns the platform's named notifications into numbered notifier notifications, so
// that components register for a kind ("the daemon's settings changed") instead of watching names
// themselves. A kind's names are watched only while the kind has clients. Kind 0 re-reads the daemon
// settings from the preferences store before its clients hear of it.
//
// The service object is QJBasaltNotifierAdapter on the silo "QJBasaltNotifierSilo", created by the vendor
// under the name "QJBasaltNotifier"; the notifier, its registrations and its deliveries all run there.
// Clients attach with QJBasaltNotifier_Type::Client::create and are called back on their own silo.
#include "Platform/Notify/PVNotify.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

struct QJBasaltNotifier_Type {
    enum Notification : int32_t {
        kDaemonSettingsChanged = 0,
        kKeepAppsUpToDateChanged = 1,
        kSuggestedActionNudge = 2,
        kCloudConfigurationChanged = 3,
        kVeltrixAccountChanged = 4,
        kProfileListChanged = 5,
        kAccountStoreChanged = 6,
        kSignificantTimeChange = 7,
        kNoEvent = 8, // accepted, never posted
        kDiagsnapStarted = 9,
        kEffectiveSettingsChanged = 10,
    };
    // Notifications carry no payload.
    struct NotificationData {
        char unused = 0;
    };
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;

    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe);
    };

    static constexpr const char* kServiceName = "QJBasaltNotifier";
};

class QJBasaltNotifier : public QJBasaltNotifier_Type::Notifier {
public:
    using Notification = QJBasaltNotifier_Type::Notification;

    // The process's one notifier while one is alive and not shut down, else a new one on universe's silo.
    static std::shared_ptr<QJBasaltNotifier>
    sharedNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe);

    explicit QJBasaltNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJBasaltNotifier() override;

    // Refuses further work and cancels every live registration.
    void shutdown() override;

    std::string notificationName(Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    // Whether the names of kind n are being watched (tests).
    bool isWatching(Notification n) const;

private:
    // The names in token order: daemon preferences, profile list (both for kind 0), then kinds 4, 1, 2, 3,
    // 5, 6, 7, 9 and 10.
    static constexpr size_t kTokenCount = 11;

    // Kind 8 is accepted and does nothing; unknown kinds are logged and refused.
    bool changeRegistration(Notification n, bool registered);
    void setRegistered(Notification n, bool registered);
    void onPosted(Notification n);

    PVDispatchQueueRef fQueue;
    std::array<PVNotifyToken, kTokenCount> fTokens{};
    bool fShutdownDone = false;
};

class QJBasaltNotifierAdapter : public QJNotifierServiceAdapter {
public:
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    ~QJBasaltNotifierAdapter() override;
    void beginService() override;
    void endService() override;
    QJBasaltNotifier* adaptee() const;

private:
    std::shared_ptr<QJBasaltNotifier> fNotifier;
};

// Registers the adapter's class with the vendor's registry (done by Client::create too); idempotent.
void QJBasaltNotifierRegisterService();
