#pragma once
// The process entry of vantaged and what surrounds the daemon core's run: the checks and settings
// applied before any service exists (the motion thread's settings provider first), the legacy-log and
// binary-log set-up, the one-time migration of the location-services switch, the removal of an obsolete
// cache database, the registration of the service classes, the path from POSIX signals into the main
// run loop, the teardown after the run and the exit status. Everything runs on the main thread
// except the signal handlers, which only arm the alarm, store the sender and signal the shutdown source
// (one eventfd write).
//
// The legacy log is switched on through the function that Daemon/vantaged/main.cpp passes in (the legacy
// log's own start-up set-up, Shared/Logging/Legacy), so that this library and its tests do not depend
// on it.
#include <atomic>
#include <csignal>
#include <cstdint>
#include <memory>

class QJServiceVendor;

// The process identifier of the sender of the last SIGQUIT or SIGTERM that carried one; -1 before.
// Written by the signal handler (lock-free), read by the core's shutdown log.
extern std::atomic<int32_t> gQJDaemonKillerPid;

// Installs the legacy log's hooks and applies the "LogLegacySorrel" rules (main thread, before any
// service exists). Null: the legacy log stays off.
using QJDaemonLegacyLogConfiguration = void (*)();

// The exit status when the root's instance lock cannot be taken (another daemon holds it): nothing was
// started or touched (EX_TEMPFAIL).
constexpr int kQJDaemonExitRootInUse = 75;

// main(): returns the exit status. 0 after refused arguments (nothing started) and after an idle
// shutdown; 1 after a forced shutdown (a signal, the internal service) and when the run loop ended
// without a request; a shutdown that hangs ends the process with status 1 ten seconds after its signal;
// kQJDaemonExitRootInUse, with a line on stderr, when another daemon runs on the root.
int QJDaemonMain(int argc, const char* const* argv, QJDaemonLegacyLogConfiguration configureLegacyLog);

// ---- the steps, for tests ----
// Registers the class of every service the daemon has, so that the vendor can start it by name: the
// daemon status, the data-protection manager, the settings notifier ("QJBasaltNotifier"), the network
// location provider and the internal service. Before the core exists.
void QJDaemonRegisterServiceClasses();
// The binary sensor log gets the daemon settings and records exactly when "BinaryLogEnable" is present
// and true.
void QJDaemonConfigureBinaryLog();
// "LocationServicesEnabledIn8.0" taken from the not-backed-up domain when the daemon settings lack it.
void QJDaemonMigrateLocationServicesSetting();
// Holds "main.low-water-loop-protection" for "LowWaterLoopProtectionInterval" seconds (600 when
// absent; none when not above 0). Returns whether a transaction was taken.
bool QJDaemonStartLowWaterProtection();
// After the run: stores the daemon cache and the metrics hub, shuts the client manager down on its silo,
// releases the motion-sensor log's writer, then retires the client manager, the internal service, the
// fence manager and the significant-change manager.
// vendor: the shared vendor unless a test brings its own.
void QJDaemonTeardown(std::shared_ptr<QJServiceVendor> vendor = nullptr);

// The perform callback of the shutdown source: a forced shutdown of the current core, if any.
void QJDaemonShutdownSourcePerform();
// SIGINT, SIGQUIT, SIGTERM: arm alarm(10), signal the shutdown source, wake the main run loop. SIGALRM:
// _Exit(1). Async-signal-safe.
void QJDaemonSignalHandler(int signal);
void QJDaemonSignalInfoHandler(int signal, siginfo_t* info, void* context);

// The client manager's shutdown (run synchronously on its silo by the teardown when it runs); the
// client manager installs it.
void QJDaemonSetClientManagerShutdown(void (*shutdown)());
