#include "Daemon/Core/ClientManagement/QJClientManagerForSessions.h"

#include "Daemon/Core/ClientManagement/QJCapabilityMonitor.h"
#include "Daemon/Core/ClientManagement/QJCapabilityMonitorProtocol.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitor.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

bool QJClientManagerForSessions::isApplicationInstalled(const std::string& bundleIdentifier) {
    // A client is an application or one of its extensions.
    return QJAppMonitor::isApplicationInstalled(bundleIdentifier) || QJAppMonitor::isPlugin(bundleIdentifier);
}

std::string QJClientManagerForSessions::getBundlePathForIdentifier(const std::string& bundleIdentifier) {
    return QJAppMonitor::getBundlePathForIdentifier(bundleIdentifier).value_or(std::string());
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
