#pragma once
// What the location framework's state trackers share: the "state transition" lines every tracker writes
// on the daemon's Core log (its life cycle, a property's old and new value, a transaction's whole state
// before and after, all as hexadecimal bytes) and the copy of the fixed-size state into a state dump.
#include <cstddef>
#include <string>

namespace PVStateTracker {
std::string hex(const void* data, size_t size);
// property "lifecycle", from one object pointer to another (null for none).
void logLifecycle(const char* state, const void* identifier, const void* from, const void* to);
// A value's change, each side annotated with its type; oldValue null logs the new value only.
void logTransition(const char* state, const void* identifier, const char* property, const char* type,
                   const void* oldValue, const void* newValue, size_t size);
// Copies size bytes of the state when the buffer holds them (true); otherwise logs "state dump failure".
bool dump(const void* state, size_t size, void* buffer, size_t bufferSize);
} // namespace PVStateTracker
