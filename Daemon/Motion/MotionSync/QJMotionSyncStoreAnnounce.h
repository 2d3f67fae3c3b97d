#pragma once
// The pedometer tables' announcement of a change to the motion calibration sync store: type 0 the raw
// speed to K value table, 1 the step cadence to stride length table. Asynchronous, through universe's
// vendor; nothing where the store does not run. Header-only, so that the tables need only the protocol.
#include "Daemon/Motion/MotionSync/QJMotionSyncStoreProtocol.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cstdint>
#include <memory>

inline void QJMotionSyncStoreAnnounceBinsChanged(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                 int32_t type) {
    constexpr const char* kService = "QJMotionSyncStore";
    auto vendor = universe ? universe->vendor() : nullptr;
    if (!vendor || !vendor->isServiceEnabled(kService))
        return;
    auto store = vendor->proxyForService<QJMotionSyncStoreProtocol>(kService);
    if (!store)
        return;
    if (type == 0)
        store->rawSpeedToKValueBinsHaveChanged();
    else
        store->stepCadenceToStrideLengthBinsHaveChanged();
}
