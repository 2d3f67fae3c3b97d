#include "Daemon/Core/ClientManagement/QJClientManagerForSessions.h"

#include "Daemon/Core/ClientManagement/QJCapabilityMonitor.h"
#include "Daemon/Core/ClientManagement/QJCapabilityMonitorProtocol.h"
#include "Platform/Apps/PVAppRegistry.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

bool QJClientManagerForSessions::isApplicationInstalled(const std::string& bundleIdentifier) {
    return PVAppRegistry::bundleWithIdentifier(bundleIdentifier) != nullptr;
}

std::string QJClientManagerForSessions::getBundlePathForIdentifier(const std::string& bundleIdentifier) {
    auto bundle = PVAppRegistry::bundleWithIdentifier(bundleIdentifier);
    return bundle ? bundle->path : std::string();
}

bool QJClientManagerForSessions::hasCapabilitiesOfBundle(const std::string& bundlePath) {
    // The monitor's service where the vendor has it; its answers otherwise (a vendor of tests).
    const auto& u = universe();
    if (u && u->vendor())
        if (auto monitor =
                u->vendor()->proxyForService<QJCapabilityMonitorServiceProtocol>("QJCapabilityMonitor"))
            return monitor->syncgetHasCapabilitiesOfBundle(bundlePath);
    return QJCapabilityMonitor::instance().hasCapabilitiesOfBundle(bundlePath);
}
