#pragma once
// Run-loop observers of the main run loop (installed by the daemon core when it starts running):
//   - deferred-release scopes: every pass of the loop gets its own scope, and what was handed to
//     QJDeferRelease during the pass is released when the pass ends (before the thread sleeps);
//   - the profile observer (a diagnostic setting): warns "#Warning OBSERVER: TIMEOUT: ..." when the loop
//     spent 2 seconds or more between two phases, never counting the sleep between before-waiting and
//     after-waiting.
// Observers run on the loop's thread only.
#include "Platform/RunLoop/PVRunLoop.h"

#include <memory>
#include <string>

// Adds the two deferred-release observers (created once, shared by every mode) to loop (by default the
// main run loop) for mode; a mode that has them already is left alone.
void QJDaemonWrapRunLoopWithAutoreleasePool(const PVRunLoopMode& mode);
void QJDaemonWrapRunLoopWithAutoreleasePool(const PVRunLoopRef& loop, const PVRunLoopMode& mode);
// The callback of both observers: exit and before-waiting close the innermost scope (one must be
// open), entry and before-waiting open a new one.
void wrapRunLoopWithAutoreleasePoolHandler(PVRunLoopActivity activity);
// Releases object when the innermost open scope closes (at once when none is open). Loop thread only.
void QJDeferRelease(std::shared_ptr<const void> object);
size_t QJDeferredReleaseScopeDepth();

// Installs the profile observer (created once) on loop for mode.
void QJInstallRunLoopProfileObserver(const PVRunLoopRef& loop, const PVRunLoopMode& mode);
void QJRunLoopProfileObserverCallback(PVRunLoopActivity activity);
// For tests: takes the observer off loop (mode and the common modes), so that a later test's drains of
// the loop do not call it between the phases that test reports by hand.
void QJRemoveRunLoopProfileObserverForTesting(const PVRunLoopRef& loop, const PVRunLoopMode& mode);
// " kPVRunLoopEntry kPVRunLoopBeforeTimers..." for the bits of activities, in order.
std::string QJRunLoopActivityNames(PVRunLoopActivity activities);
// For tests: forget the previous callback, as if the observer had just been installed.
void QJRunLoopProfileObserverResetForTesting();
