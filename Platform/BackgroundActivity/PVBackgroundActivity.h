#pragma once
// The background-activity scheduler: activities that a launch configuration declares (identifier and
// criteria) and that a service checks in with a handler. The scheduler calls the handler on its own
// queue, first in the check-in state, then in the run state whenever the criteria are met: the delay
// has passed on the platform clock (so the virtual clock drives it in tests) and, when asked for,
// class-B protected data is available. A run that the handler leaves running is done afterwards; a
// repeating activity (an interval) is due again after its interval, a deferred one after its delay.
//
// Criteria are a dictionary: "Delay" (seconds until the next run, from the time they are set),
// "Interval" (seconds between runs; absent or 0: once), "RequiresClassB" (boolean). Setting an
// activity's criteria re-arms it. Any thread.
#include "Platform/Core/PVDictionary.h"

#include <functional>
#include <memory>
#include <string>

namespace PVBackgroundActivityCriteria {
constexpr const char* kDelay = "Delay";
constexpr const char* kInterval = "Interval";
constexpr const char* kRequiresClassB = "RequiresClassB";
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
    // A running activity may defer, continue or finish; false otherwise.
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
// The activity of identifier, null before its check-in.
PVBackgroundActivityRef activity(const std::string& identifier);

// Tests: runs the activity now, whatever its criteria, and returns after its handler (false when it is
// not checked in); whether the scheduler asks running activities to defer; forgets everything.
bool runNow(const std::string& identifier);
void setShouldDefer(bool shouldDefer);
void reset();
} // namespace PVBackgroundActivityScheduler
