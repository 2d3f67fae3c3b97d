#pragma once
// The notifier client of the Wi-Fi location provider (the service "QJWifiLocationProvider"): a location
// provider client whose receiver hears the provider's notifications with their location data. Without a
// client name of its own it registers as "QJWifiLocationProvider".
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"

#include <memory>

namespace QJWifiLocationProvider_Type {

inline constexpr const char* kServiceName = "QJWifiLocationProvider";

class Client : public QJLocationProvider_Type::Client {
public:
    using QJLocationProvider_Type::Client::Client;

    static std::unique_ptr<Client> create(Callback receiver, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return create(kServiceName, receiver, context, universe);
    }
    static std::unique_ptr<Client> create(const char* clientName, Callback receiver, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>(clientName, kServiceName, universe, receiver, context);
    }
};

} // namespace QJWifiLocationProvider_Type
