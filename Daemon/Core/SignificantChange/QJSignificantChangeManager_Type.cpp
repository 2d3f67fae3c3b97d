/*
 * Answers whether the significant-change service can be had from a vendor, and narrows a general
 * location-provider client to it.
 */
#include "Daemon/Core/SignificantChange/QJSignificantChangeManager_Type.h"

#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace QJSignificantChangeManager_Type {

bool isSupported(const std::shared_ptr<QJServiceVendor>& vendor) {
    return vendor && vendor->isServiceEnabled(kServiceName);
}

Client::Client(Callback callback, void* context, const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJLocationProvider_Type::Client(kServiceName, kServiceName, universe, callback, context) {}

// The cast gives null both when there is no proxy and when the proxy lacks this protocol.
std::shared_ptr<QJSignificantChangeManagerProtocol> Client::managerProxy() const {
    return std::dynamic_pointer_cast<QJSignificantChangeManagerProtocol>(proxy());
}

} // namespace QJSignificantChangeManager_Type
