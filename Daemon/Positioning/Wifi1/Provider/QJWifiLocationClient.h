#pragma once
// QJWifiLocationClient: one Wi-Fi position on demand for a component on any silo, without being a client
// of the location controller. A request asks the Wi-Fi location provider for a coarse-position (CPI)
// update and listens to its bystander locations; every Wi-Fi location goes to the owner's receiver, and
// the request ends at the first one better than 100 m, when Wi-Fi is switched off, or after 10 s. Lives
// on its universe's silo.
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProvider_Type.h"
#include "Daemon/Shared/WifiService/QJWifiServiceClient.h"

#include <functional>
#include <memory>

class QJTimer;

class QJWifiLocationClient : public QJWifiServiceClient::IReceiver {
public:
    using ReceiverFunc = std::function<void(const QJDaemonLocation&)>;
    struct RequestConfiguration {
        double desiredAccuracy = 100;
        double timeout = 10;
        bool w2 = false;
    };

    QJWifiLocationClient(std::shared_ptr<QJIntersiloUniverse> universe, ReceiverFunc receiver);
    ~QJWifiLocationClient() override;

    // False when Wi-Fi is off (nothing is sent). The configuration is only logged: the client's own
    // accuracy and time-out govern the request.
    bool requestLocation(const RequestConfiguration& configuration);
    void onWifiNotification(int client, const QJWifiService_Type::Notification& n,
                            const QJWifiService_Type::NotificationData& data) override;
    void onWifiProviderNotification(int client, const QJLocationProvider_Type::Notification& n,
                                    const QJLocationProvider_Type::NotificationData& data);
    void handleWifiLocation(const QJDaemonLocation& location);
    void cancelLocationRequest();
    bool hasActiveRequest() const { return fHasActiveRequest; }

private:
    ReceiverFunc fReceiver;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<QJWifiServiceClient> fWifi;
    std::shared_ptr<QJTimer> fTimer;
    bool fHasActiveRequest = false;
    double fDesiredAccuracy = 100;
    double fTimeout = 10;
    std::unique_ptr<QJWifiLocationProvider_Type::Client> fProviderClient;
};
