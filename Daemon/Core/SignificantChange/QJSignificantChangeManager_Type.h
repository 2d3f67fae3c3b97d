#pragma once
// The significant-change service as its clients see it. Its notifications are the location provider's
// kinds and data (QJLocationProviderTypes.h); its client is a location-provider client of the service
// "QJSignificantChangeManager" whose proxy also carries the persistent-client operations.
//
// The service is QJSignificantChangeManagerAdapter (QJSignificantChangeServices.cpp). Where the vendor has
// no supported class under the name (a vendor a test made without it), isSupported answers false and a
// client's proxy is null.
#include "Daemon/Core/SignificantChange/QJSignificantChangeManagerProtocol.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"

#include <memory>

class QJIntersiloUniverse;
class QJServiceVendor;

namespace QJSignificantChangeManager_Type {

constexpr const char* kServiceName = "QJSignificantChangeManager";

// Whether the significant-change service exists on this device (a supported class under its name).
bool isSupported(const std::shared_ptr<QJServiceVendor>& vendor);

class Client : public QJLocationProvider_Type::Client {
public:
    Client(Callback callback, void* context, const std::shared_ptr<QJIntersiloUniverse>& universe);
    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>(callback, context, universe);
    }
    // The proxy as the significant-change protocol; null when the service is absent.
    std::shared_ptr<QJSignificantChangeManagerProtocol> managerProxy() const;
};

} // namespace QJSignificantChangeManager_Type
