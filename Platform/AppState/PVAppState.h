#pragma once
// The application state of a process as the home-screen shell reports it: the most elevated state of
// the applications running in the process, by the shell's numbers (0 unknown, 4 background, 8
// foreground, 32 background but running a task; other values are the shell's own). There is no shell
// here: every process is in state 0 unless the simulation (pvsim::AppState) or a test sets a state for
// it. Observers hear every change on their queue, as the shell's application monitor tells its clients.
// Any thread.
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

enum : int32_t {
    kPVApplicationStateUnknown = 0,
    kPVApplicationStateBackgroundSuspended = 4,
    kPVApplicationStateForegroundRunning = 8,
    kPVApplicationStateBackgroundRunning = 32,
};

using PVAppStateToken = uint64_t;
using PVAppStateHandler = PVFunction<void(pid_t pid, int32_t state)>;

namespace PVAppState {
// The most elevated application state of the process; 0 when nothing is known of it.
int32_t mostElevatedStateForPid(pid_t pid);
// The bundle identifier of the application in the foreground; false when none is known (the
// simulation or a test sets it).
bool foregroundApplication(std::string& bundleIdentifier);
// The shell's text of a state ("Foreground Running", "(unknown: 3)").
std::string description(int32_t state);
// Every later change of a process's state reaches handler on queue. Returns a token for cancel.
PVAppStateToken observe(const PVDispatchQueueRef& queue, PVAppStateHandler handler);
// After cancel returns no delivery of this observation starts.
bool cancel(PVAppStateToken token);
} // namespace PVAppState

namespace pvsim {
namespace AppState {
// Sets the state of a process (0 forgets it) and tells every observer whose answer changed.
void setState(pid_t pid, int32_t state);
// The application in the foreground (empty: none known).
void setForegroundApplication(const std::string& bundleIdentifier);
// Forgets every state and the foreground application, telling nobody.
void reset();
} // namespace AppState
} // namespace pvsim
