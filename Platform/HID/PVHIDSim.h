#pragma once
// Simulation controls of the HID event system (namespace pvsim): tests, the sensor traces and the
// scenario player add and remove services, post events and resets, which reach the clients on the run
// loops they were scheduled on, as a real event system's would. They also read the journal of calls and
// switch failures on. Any thread.
//
// At the first event-system client of the process the device profile chooses the world: every registry
// entry (Platform/Device/PVDevice.h) whose properties hold "PrimaryUsagePage" and "PrimaryUsage" becomes
// a service with those properties (its registry identifier is the entry's "RegistryID" when it has one,
// else one counted from 0x100000100), and the profile's "HID" dictionary may name "SensorTrace" (a
// resource name such as "Motion/wrist-walk.txt" or an absolute path; "" or missing plays none) and
// "SensorTracePeriod" (seconds from one loop's start to the next, after the last sample). reset()
// turns that choice off for the rest of the process, so tests start from an empty event system.
//
// Traces (Platform/HID/PVHIDTrace.h) play per service: while a service's "ReportInterval" (microseconds,
// 1000 at least) is above 0 and the trace holds samples of its usage pair, the service has a sample every
// interval from the write on, on the platform clock, carrying the latest trace sample of its sensor at that
// sample's time (the trace starts again after its last sample) and stamped with that time, as a sensor's
// hardware FIFO keeps its rate: when the play comes late (a busy machine) the samples it missed are
// delivered together, up to a second's worth (a longer stall keeps the latest second). A payload sample is
// a vendor-defined event of the service's usage pair with its bytes.
// The interval is a client's write or the service's own, from its description (a device that reports at
// its own rate, such as the digitizer: its profile entry names "ReportInterval"), also for a service
// added while the trace plays. A "BatchInterval" above the report interval delivers the
// events of each batch interval together, in one turn of the client's run loop.
#include "Platform/Core/PVDictionary.h"
#include "Platform/HID/PVHID.h"
#include "Platform/HID/PVHIDTrace.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pvsim::HID {

struct ServiceDescription {
    uint32_t usagePage = 0;
    uint32_t usage = 0;
    bool builtIn = true;
    uint64_t registryID = 0;    // 0: the next counted identifier
    PVDictionaryRef properties; // more properties of the service (may be null)
};

// One call a client made, with the service's registry identifier and the key and value where it has
// them.
struct Call {
    std::string name; // the platform name, e.g. "HIDServiceClientSetProperty"
    uint64_t registryID = 0;
    std::string key;
    PVTypeRef value;
};

// No services, no trace, no failure switch, an empty journal; live clients stay (their callbacks stay
// registered, their matching is kept).
void reset();
// Adds the device profile's services and plays its trace (what the first client does without reset).
void loadProfile();

// ---- services ----
// Adds a service and raises the device-matching callback of every client that matches it. Returns the
// service (its registry identifier: HIDServiceClientGetRegistryID).
HIDServiceClientRef addService(const ServiceDescription& description);
// The service goes: it is no longer listed, refuses writes and delivers nothing more.
void removeService(uint64_t registryID);
HIDServiceClientRef service(uint64_t registryID);
// The first live service of the usage pair, or null.
HIDServiceClientRef serviceForUsage(uint32_t usagePage, uint32_t usage);
// The client identifiers of the service's open fast-path channels, oldest first.
std::vector<uint32_t> fastPathClients(const HIDServiceClientRef& service);
// The last value written to the service's property, or null.
PVTypeRef writtenProperty(uint64_t registryID, const std::string& key);

// ---- events ----
// The event becomes the service's current event of its type and reaches every scheduled client that
// matches the service, in one turn of each client's loop (so a batch keeps its order).
void postEvent(uint64_t registryID, const HIDEventRef& event);
void postEvents(uint64_t registryID, const std::vector<HIDEventRef>& events);
// Raises the reset callback of every client (the event system came back).
void raiseReset();

// ---- traces ----
// Plays a trace from start (machine time of its offset 0; 0: now), replacing the one before, again after
// each period (seconds; 0: a sample's step after its last sample).
void playTrace(Trace trace, uint64_t start = 0, double period = 0);
// Plays a trace file as it is read (PVHIDTrace.h).
void playTrace(std::unique_ptr<TraceFile> file, uint64_t start = 0, double period = 0);
void stopTrace();
// Reads a trace file of another format that the profile names (its extension, e.g. ".msl", chooses
// it): true with the trace, or false with a reason. The process installs its readers before the first
// client; a name no reader claims is read as a text trace.
using TraceReader = bool (*)(const std::string& path, Trace& trace, std::string& error);
void setTraceReader(const std::string& extension, TraceReader reader);

// ---- failure switches ----
void setClientCreateFails(bool fails);
void setPropertyWritesRefused(bool refused); // every service refuses property writes
void setFastPathFails(bool fails);           // opening a fast-path channel fails
// A busy machine: every tick of the trace play runs this many seconds after its sample time (0: on time).
void setTickLateness(double seconds);

// ---- journal ----
std::vector<Call> journal();
std::vector<Call> journalOf(const std::string& name);
void clearJournal();
// For the other simulated HID facilities (PVHIDDriver.h): one more call in the same journal.
void recordCall(Call call);

} // namespace pvsim::HID
