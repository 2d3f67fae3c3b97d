#pragma once
// QJWifiServiceClient: the facade through which components listen to the Wi-Fi service. It always listens
// to Power, LinkStatus and Roam itself, answers isPowerOn and isAssociated from what they last said, and
// passes every notification on to its owner's receiver. The owner may register further notifications
// through it, but not those three (a logic_error: a programming error of the owner).
//
// QJTransitWsbClient keeps the background-scan cache running at its rate while the transit component's
// cached-location scan mode asks for it (startWsb / stopWsb).
//
// Both live on their owner's silo (the universe's): notifications arrive there and they are called there.
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"

#include <functional>
#include <memory>

class QJWifiServiceClient {
public:
    using ReceiverFunc = std::function<void(int, const QJWifiService_Type::Notification&,
                                            const QJWifiService_Type::NotificationData&)>;
    class IReceiver {
    public:
        virtual ~IReceiver() = default;
        virtual void onWifiNotification(int client, const QJWifiService_Type::Notification& n,
                                        const QJWifiService_Type::NotificationData& data) = 0;
    };
    // A function calling the object; a null object is refused (logic_error "receiver object cannot be
    // null").
    static ReceiverFunc wrap_receiver(IReceiver* receiver);

    QJWifiServiceClient(std::shared_ptr<QJIntersiloUniverse> universe, ReceiverFunc receiver);
    QJWifiServiceClient(std::shared_ptr<QJIntersiloUniverse> universe, IReceiver* receiver);
    ~QJWifiServiceClient();
    QJWifiServiceClient(const QJWifiServiceClient&) = delete;
    QJWifiServiceClient& operator=(const QJWifiServiceClient&) = delete;

    void registerForNotification(QJWifiService_Type::Notification n);
    void unregisterForNotification(QJWifiService_Type::Notification n);
    bool isPowerOn() const { return fPower; }
    bool isAssociated() const { return QJWifiService_Type::isAssociated(fAssociationState); }
    void onWifiNotification(int client, const QJWifiService_Type::Notification& n,
                            const QJWifiService_Type::NotificationData& data);

private:
    static void trampoline(int client, const QJWifiService_Type::Notification& n,
                           const QJWifiService_Type::NotificationData& data, void* context);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    ReceiverFunc fReceiver;
    std::unique_ptr<QJWifiService_Type::Client> fClient;
    QJWifiService_Type::AssociationState fAssociationState = QJWifiService_Type::kNotAssociated;
    bool fPower = false;
};

class QJTransitWsbClient {
public:
    QJTransitWsbClient(std::shared_ptr<QJIntersiloUniverse> universe, int32_t rate);
    ~QJTransitWsbClient();
    QJTransitWsbClient(const QJTransitWsbClient&) = delete;
    QJTransitWsbClient& operator=(const QJTransitWsbClient&) = delete;

    void startWsb();
    void stopWsb();
    bool isWifiPowered() const { return fWifiPowered; }
    bool isWsbActive() const { return fWsbActive; }
    void onWifiNotification(int client, const QJWifiService_Type::Notification& n,
                            const QJWifiService_Type::NotificationData& data);

private:
    static void trampoline(int client, const QJWifiService_Type::Notification& n,
                           const QJWifiService_Type::NotificationData& data, void* context);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<QJWifiService_Type::Client> fClient;
    bool fWifiPowered = false;
    bool fWsbActive = false;
    int32_t fRate;
};
