#pragma once
// Power-management assertions: while one is held the device does not sleep. Each has a name and may have
// a time-out after which the platform drops it by itself (on the monotonic clock, so the virtual clock of
// tests drives it). Assertions are counted per name for diagnostics and tests. Any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using PVPowerAssertionID = uint32_t;
constexpr PVPowerAssertionID kPVPowerAssertionNull = 0;

namespace PVPower {
// Creates a held assertion; a time-out of 0 or less (or NaN) means none. False when the platform refuses
// (pvsim::Power can make it refuse), with id left as kPVPowerAssertionNull.
bool createAssertion(const std::string& name, double timeoutSeconds, PVPowerAssertionID& id);
// Drops the assertion; false when it is not held (already released or timed out).
bool releaseAssertion(PVPowerAssertionID id);
bool isHeld(PVPowerAssertionID id);

// Held assertions, of all names and of one.
size_t count();
size_t count(const std::string& name);
// The names of the held assertions, in creation order.
std::vector<std::string> names();
} // namespace PVPower
