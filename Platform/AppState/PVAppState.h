#pragma once
// The application state of a process as the home-screen shell reports it: the most elevated state of
// the applications running in the process, by the shell's numbers (0 unknown, 4 background, 8
// foreground, 32 background but running a task; other values are the shell's own). There is no shell
// here: every process is in state 0 unless the simulation (pvsim::AppState) or a test sets a state for
// it. Observers hear every change on their queue, as the shell's application monitor tells its clients.
// Any thread.
#include "Platform/Core/PVType.h"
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
using PVAppStateNoticeHandler = PVFunction<void(const PVDictionaryRef& userInfo)>;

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

// The shell's application-state change notices, a separate stream from the states above: every process
// that moves between the shell's states is announced with a single state bit, its process identifier and
// the display (bundle) identifier of its application. The shell sends them only while some process has
// asked it to (beginGeneratingStateNotices, counted), and delivers each notice at once on the posting
// thread, as a process-local notification center does.
constexpr const char* kStateChangedNotification = "PVApplicationStateChangedNotification";
constexpr const char* kStateKey = "PVApplicationStateKey";                      // integer: one state bit
constexpr const char* kProcessIdentifierKey = "PVApplicationStateProcessIDKey"; // integer
constexpr const char* kDisplayIdentifierKey = "PVApplicationStateDisplayIDKey"; // string
enum : int32_t {
    kShellStateUnknown = 0,
    kShellStateTerminated = 1,
    kShellStateBackgroundTaskSuspended = 2,
    kShellStateBackgroundRunning = 4,
    kShellStateForegroundRunning = 8,
    kShellStateProcessServer = 16,
    kShellStateForegroundRunningObscured = 32,
};
// The shell's state of an application named by its bundle identifier, in the numbers above (8 in the
// foreground, 32 in the foreground but obscured); 0 when nothing is known of it.
int32_t applicationStateForBundleIdentifier(const std::string& bundleIdentifier);
PVAppStateToken observeStateNotices(PVAppStateNoticeHandler handler);
// After it returns no delivery of this observation starts.
bool cancelStateNotices(PVAppStateToken token);
void beginGeneratingStateNotices();
void endGeneratingStateNotices();

// The application state monitor's application information of a process: the display (bundle)
// identifier of the application it runs; false when nothing is known of the process.
bool displayIdentifierForPid(pid_t pid, std::string& displayIdentifier);
} // namespace PVAppState

namespace pvsim {
namespace AppState {
// Sets the state of a process (0 forgets it) and tells every observer whose answer changed.
void setState(pid_t pid, int32_t state);
// The application in the foreground (empty: none known).
void setForegroundApplication(const std::string& bundleIdentifier);
// The shell's state of the application with bundleIdentifier (0 forgets it), telling nobody.
void setApplicationState(const std::string& bundleIdentifier, int32_t shellState);
// Forgets every state, the foreground application, the applications' states and the processes' display
// identifiers, telling nobody.
void reset();

// Whether some process has asked the shell for state notices.
bool isGeneratingStateNotices();
size_t stateNoticeObserverCount();
// Delivers a notice with userInfo to every notice observer on this thread when the shell generates them;
// returns how many were reached.
size_t postStateNotice(const PVDictionaryRef& userInfo);
// The notice of one process's change: state bit, pid and display identifier.
size_t postStateChange(pid_t pid, int32_t shellState, const std::string& displayIdentifier);
// The application information the state monitor answers for pid (empty: none).
void setDisplayIdentifier(pid_t pid, const std::string& displayIdentifier);
} // namespace AppState
} // namespace pvsim
