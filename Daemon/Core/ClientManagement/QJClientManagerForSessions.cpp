#include "Daemon/Core/ClientManagement/QJClientManagerForSessions.h"

#include "Daemon/Core/ClientManagement/QJCapabilityMonitor.h"
#include "Platform/Apps/PVAppRegistry.h"

bool QJClientManagerForSessions::isApplicationInstalled(const std::string& bundleIdentifier) {
    return PVAppRegistry::bundleWithIdentifier(bundleIdentifier) != nullptr;
}

std::string QJClientManagerForSessions::getBundlePathForIdentifier(const std::string& bundleIdentifier) {
    auto bundle = PVAppRegistry::bundleWithIdentifier(bundleIdentifier);
    return bundle ? bundle->path : std::string();
}

bool QJClientManagerForSessions::hasCapabilitiesOfBundle(const std::string& bundlePath) {
    return QJCapabilityMonitor::instance().hasCapabilitiesOfBundle(bundlePath);
}
