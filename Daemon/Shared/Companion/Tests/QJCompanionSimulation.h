#pragma once
// The simulated paired phone behind the companion notifier, for the tests of its clients (header only;
// the test links qj_companionnotifier and pv_companion). Including it registers the notifier's service
// class when the program starts (install()), before any client is made, so the clients' vendor starts the
// real notifier on first demand;
// setConnected(true) brings the phone nearby, which the notifier publishes as notification 5 (and 6);
// reset() takes the phone away again and forgets the simulation's state.
#include "Daemon/Shared/Companion/QJCompanionNotifier.h"
#include "Platform/Companion/PVCompanionService.h"

namespace qjtest {

struct CompanionSimulation {
    static void install() { QJCompanionNotifierAdapter::registerServiceClass(); }
    static void setConnected(bool connected) { PVCompanionSim::setNearby(connected); }
    static void reset() {
        PVCompanionSim::setNearby(false);
        PVCompanionSim::reset();
    }
};

inline const bool kCompanionSimulationInstalled = (CompanionSimulation::install(), true);

} // namespace qjtest
