#pragma once
// What a client of the accessory location provider hears about location accessories: connections and
// disconnections, with the accessory's description, and the provider's notifications. The provider on
// this device talks to no accessory (the accessory transport is not part of this system), so nothing
// calls these; the harvester's accessory adapter implements them.
#include "Platform/Device/PVExternalAccessory.h"

#include <memory>

class QJAccessoryLocationProviderClientProtocol {
public:
    virtual ~QJAccessoryLocationProviderClientProtocol() = default;
    virtual void accessoryDidConnect(std::shared_ptr<const PVExternalAccessory> accessory) = 0;
    virtual void accessoryDidDisconnect(std::shared_ptr<const PVExternalAccessory> accessory) = 0;
    virtual void onNotification(int notification, const void* data) = 0;
    virtual bool valid() const = 0;
    virtual void setValid(bool valid) = 0;
};
