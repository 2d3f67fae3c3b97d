#pragma once
// The streamed location provider run by a test's vendor as a watch runs it: the settings read, the phone
// nearby and this device its watch.
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Shared/Streaming/QJLocationStreamingConnectionManager.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationProviderAdapter.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace streamingtest {

// False when the provider's service did not start.
inline bool startStreamedLocationProvider(QJServiceVendor& vendor) {
    QJDaemonSettings::instance()->synchronize();
    PVCompanionSim::reset();
    PVCompanionSim::setNearby(true);
    QJLocationStreamingConnectionManager::setRolesForTesting(false, true);
    QJLocationStreamingConnectionManager::registerServiceClass();
    QJStreamedLocationProviderAdapter::registerServiceClass();
    return vendor.ensureServiceIsRunning("QJStreamedLocationProvider");
}

// After the vendor's services were retired: the roles and the simulated phone as they were.
inline void endStreamedLocationProvider() {
    QJLocationStreamingConnectionManager::clearRolesForTesting();
    PVCompanionSim::reset();
}

} // namespace streamingtest
