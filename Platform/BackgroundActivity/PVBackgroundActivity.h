#pragma once
// The background-activity scheduler: activities that a launch configuration declares (identifier and
// criteria) and that a service checks in with a handler. The scheduler calls the handler on its own
// queue, first in the check-in state, then in the run state whenever the criteria are met: the delay
// has passed on the platform clock (so the virtual clock drives it in tests) and, when asked for,
// class-B protected data is available. A run that the handler leaves running is done afterwards; a
// repeating activity (an interval) is due again after its interval, a deferred one after its delay.
//
// Criteria are a dictionary: "Delay" (seconds until the next run, from the time they are set),
// "Interval" (seconds between runs; absent or 0: once), "RequiresClassB" and "RequiresClassC"
// (booleans: that class of protected data must be available), "RequireNetworkConnectivity" and
// "RequireInexpensiveNetworkConnectivity" (booleans: the simulated reachability must offer a path, or a
// path that is not cellular), "AllowBattery" (false: only while a power source is on external power)
// and "RequireScreenSleep" (true: only while the simulated screen sleeps, Platform/DeviceState's
// PVDisplayState). "GracePeriod", "Priority", "Repeating", "CPUIntensive", "MemoryIntensive" and
// "NetworkTransferDirection" are kept and shown but decide nothing here: the simulation runs a due
// activity at once. A due activity whose data, network, power or screen criteria do not hold looks again
// a minute later. Setting an activity's criteria re-arms it. Any thread.
//
// A handler that sets the continue state keeps its run open after it returns: the activity stays in
// state 4 until it is set to done (the next interval is armed then) or deferred.
#include "Platform/Core/PVDictionary.h"

#include <functional>
#include <memory>
#include <string>

namespace PVBackgroundActivityCriteria {
constexpr const char* kDelay = "Delay";
constexpr const char* kInterval = "Interval";
constexpr const char* kRequiresClassB = "RequiresClassB";
constexpr const char* kRequiresClassC = "RequiresClassC";
constexpr const char* kRequireNetworkConnectivity = "RequireNetworkConnectivity";
constexpr const char* kRequireInexpensiveNetworkConnectivity = "RequireInexpensiveNetworkConnectivity";
constexpr const char* kGracePeriod = "GracePeriod";
constexpr const char* kPriority = "Priority";
constexpr const char* kAllowBattery = "AllowBattery";
constexpr const char* kRequireScreenSleep = "RequireScreenSleep";
constexpr const char* kCPUIntensive = "CPUIntensive";
constexpr const char* kMemoryIntensive = "MemoryIntensive";
constexpr const char* kRepeating = "Repeating";
constexpr const char* kNetworkTransferDirection = "NetworkTransferDirection";
constexpr const char* kPriorityMaintenance = "Maintenance";
constexpr const char* kPriorityUtility = "Utility";
constexpr const char* kNetworkTransferDirectionDownload = "Download";
} // namespace PVBackgroundActivityCriteria

enum PVBackgroundActivityState : int {
    kPVBackgroundActivityStateCheckIn = 0,
    kPVBackgroundActivityStateWait = 1,
    kPVBackgroundActivityStateRun = 2,
    kPVBackgroundActivityStateDefer = 3,
    kPVBackgroundActivityStateContinue = 4,
    kPVBackgroundActivityStateDone = 5,
};

class PVBackgroundActivity;
using PVBackgroundActivityRef = std::shared_ptr<PVBackgroundActivity>;
using PVBackgroundActivityHandler = std::function<void(const PVBackgroundActivityRef& activity)>;

class PVBackgroundActivity {
public:
    const std::string& identifier() const { return fIdentifier; }
    int state() const;
    // A copy of the criteria (never null).
    PVDictionaryRef copyCriteria() const;
    void setCriteria(const PVDictionaryRef& criteria);
    // Whether the scheduler wants the running activity to stop early.
    bool shouldDefer() const;
    // A running (or continuing) activity may defer, continue or finish; false otherwise.
    bool setState(int state);

    struct Impl;
    explicit PVBackgroundActivity(std::shared_ptr<Impl> impl, std::string identifier)
        : fImpl(std::move(impl)), fIdentifier(std::move(identifier)) {}

private:
    std::shared_ptr<Impl> fImpl;
    std::string fIdentifier;
};

namespace PVBackgroundActivityScheduler {
// The launch configuration's declaration of identifier (criteria may be null: none).
void declare(const std::string& identifier, const PVDictionaryRef& criteria);
// Registers the handler of identifier in check-in mode: its criteria are the declaration's. A second
// check-in replaces the handler.
void checkIn(const std::string& identifier, PVBackgroundActivityHandler handler);
// A service's own activity: its criteria and handler at once, without a launch declaration (the handler
// first sees the check-in state, then runs when the criteria hold). Registering again replaces both.
void registerActivity(const std::string& identifier, const PVDictionaryRef& criteria,
                      PVBackgroundActivityHandler handler);
// Forgets the activity: no further run; a run in progress finishes.
void unregisterActivity(const std::string& identifier);
// The activity of identifier, null before its check-in.
PVBackgroundActivityRef activity(const std::string& identifier);

// Tests: runs the activity now, whatever its criteria, and returns after its handler (false when it is
// not checked in); whether the scheduler asks running activities to defer; forgets everything.
bool runNow(const std::string& identifier);
void setShouldDefer(bool shouldDefer);
void reset();
} // namespace PVBackgroundActivityScheduler
