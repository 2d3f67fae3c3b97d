#pragma once
// What the location framework's state trackers share: the "state transition" lines every tracker writes
// on the daemon's Core log (its life cycle, a property's old and new value, a transaction's whole state
// before and after, all as hexadecimal bytes) and the copy of the fixed-size state into a state dump.
//
// The system's state dump: a tracker offers its fixed-size state under its type name with the queue it
// lives on; when the system collects a dump, each offered tracker is asked on its own queue to copy its
// state into a buffer of the size it declared. A withdrawal (when the tracker goes) waits for a copy
// under way, so a collection never reaches a tracker that is gone.
#include "Platform/Dispatch/PVDispatch.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace PVStateTracker {
std::string hex(const void* data, size_t size);
// property "lifecycle", from one object pointer to another (null for none).
void logLifecycle(const char* state, const void* identifier, const void* from, const void* to);
// A value's change, each side annotated with its type; oldValue null logs the new value only.
void logTransition(const char* state, const void* identifier, const char* property, const char* type,
                   const void* oldValue, const void* newValue, size_t size);
// Copies size bytes of the state when the buffer holds them (true); otherwise logs "state dump failure".
bool dump(const void* state, size_t size, void* buffer, size_t bufferSize);

// A tracker's answer to a collection: copy the state into buffer (of bufferSize bytes); false for none.
using DumpHandler = std::function<bool(void* buffer, size_t bufferSize)>;
// Offers a tracker's state (typeName, size bytes) to state dumps; the token withdraws it. Any thread;
// a handler never withdraws an offer itself.
uint64_t addDumpHandler(const PVDispatchQueueRef& queue, const std::string& typeName, size_t size,
                        DumpHandler handler);
void removeDumpHandler(uint64_t token);

// The system's side: one record per offered tracker that answered, in the order they were offered.
// Waits for each tracker's queue, so it is never called from one of them.
struct DumpRecord {
    std::string typeName;
    std::vector<unsigned char> bytes;
};
std::vector<DumpRecord> collectDump();
} // namespace PVStateTracker
