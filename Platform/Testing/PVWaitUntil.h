#pragma once
// pvtest::waitUntil: for a test whose outcome crosses a real descriptor, socket, process or thread. A
// drain waits for the process's queued work only: a datagram the kernel has not yet handed to its socket,
// a child process or a thread the machine has not scheduled are nobody's work yet, and on a busy machine
// they come after the drain. So the test waits for the outcome it checks: the condition, checked after
// each drain (main-thread work runs in it, as in any drain), until it holds or the deadline passes.
#include <functional>

namespace pvtest {

// Real seconds: generous, so that a loaded machine or a sanitizer build never reaches them; a condition
// that never comes true fails the test in that time instead of hanging it.
constexpr double kWaitSeconds = 20.0;

// Whether the condition came true in time (drains before each check).
bool waitUntil(const std::function<bool()>& condition, double timeoutSeconds = kWaitSeconds);

// The same without draining, for a test that holds a queue on purpose (a drain would wait for it):
// only the condition is checked, every millisecond.
bool pollUntil(const std::function<bool()>& condition, double timeoutSeconds = kWaitSeconds);

} // namespace pvtest
