#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerExternal.h"

#include "Daemon/Core/DataProtection/QJDataProtectionManagerProtocol.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderProtocol.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

QJTilesManagerExternal::QJTilesManagerExternal(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)) {}

QJTilesManagerExternal::~QJTilesManagerExternal() = default;

std::optional<std::string> QJTilesManagerExternal::getStoreFront() {
    return std::nullopt;
}

bool QJTilesManagerExternal::isDataProtected() {
    auto manager =
        fUniverse->vendor()->proxyForService<QJDataProtectionManagerProtocol>("QJDataProtectionManager");
    return manager &&
           manager->syncgetDataAvailability() != QJDataProtectionManager_Type::kDataAvailabilityAvailable;
}

bool QJTilesManagerExternal::isBroadConnection() {
    auto provider =
        fUniverse->vendor()->proxyForService<QJNetworkLocationProviderProtocol>("QJNetworkLocationProvider");
    return provider && provider->syncgetIsBroadConnection();
}

bool QJTilesManagerExternal::isSuggestedActionManagerEnabled() {
    return fUniverse->vendor()->isServiceEnabled("QJSuggestedActionManager");
}

bool QJTilesManagerExternal::areLocationServicesEnabled() {
    return QJCommonGetLocationServicesEnabled() == 1;
}

double QJTilesManagerExternal::getCurrentTime() {
    return PVAbsoluteTimeGetCurrent();
}
