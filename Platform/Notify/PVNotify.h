#pragma once
// In-process named notifications ("com.veltrix.vantaged.started"): any thread posts a name, and every
// observation of that name is delivered once per post, on the dispatch queue or the run loop (in the
// given mode) it was registered with. Each name also carries a 64-bit state that posters set and
// observers read; an observation made without a queue or run loop runs on the posting thread, before
// post returns. Everything here may be called from any thread.
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/RunLoop/PVRunLoop.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Identifies one observation; never reused.
using PVNotifyToken = uint64_t;
constexpr PVNotifyToken kPVNotifyTokenNone = 0;

// Called with the observation's token.
using PVNotifyHandler = PVFunction<void(PVNotifyToken)>;

namespace PVNotify {
// Delivers name to every current observation of it. Returns how many were reached.
size_t post(const std::string& name);

// owner, when given, groups observations so that cancelAll(owner) removes them together.
PVNotifyToken observe(const std::string& name, const PVDispatchQueueRef& queue, PVNotifyHandler handler,
                      const void* owner = nullptr);
PVNotifyToken observe(const std::string& name, const PVRunLoopRef& runLoop, const PVRunLoopMode& mode,
                      PVNotifyHandler handler, const void* owner = nullptr);
// Delivered on the posting thread inside post, so that the poster knows the work is done when post
// returns. The handler must not wait for the thread that posts.
PVNotifyToken observeImmediately(const std::string& name, PVNotifyHandler handler,
                                 const void* owner = nullptr);

// After cancel returns no delivery of this observation starts (one already running finishes).
// Returns false for an unknown or already cancelled token.
bool cancel(PVNotifyToken token);
// Cancels every observation registered with owner; returns how many.
size_t cancelAll(const void* owner);
bool isObserving(PVNotifyToken token);
size_t observerCount(const std::string& name);

// The state of a name; 0 until set.
void setState(const std::string& name, uint64_t state);
uint64_t getState(const std::string& name);
} // namespace PVNotify
