#pragma once
// Simulation controls of the classic Bluetooth facility (namespace pvsim): tests, Bluetooth scripts and
// the scenario player connect and disconnect devices, switch the module's power and raise session,
// service, discovery and local-device events here; each is delivered as the real facility would, on the
// queue of every attached session. The calls the daemon made (attachments, channel maps, scans) are
// journalled, and failures are switches. Any thread.
//
// The simulated server: present unless switched off (then an attachment fails at once). An attachment
// answers with session event 0 on the session's queue, with the attachment result the simulation sets
// (0 by default). The local device exists unless switched off; its module power is a 32-bit state (0xFFFFFFFF
// is on). Connected devices are kept in connection order; a query answers at most the capacity asked.
//
// At the first attachment of the process the device profile chooses the start: its "Bluetooth" dictionary
// may hold "Present" (bool, true), "Powered" (bool, false) and "Script" (a resource name such as
// "Bluetooth/carkit.txt", or an absolute path; "" or missing plays none). reset() turns that choice off
// for the rest of the process, so tests start from the state they set.
//
// Script lines (Platform/Sim/PVSimScript.h: "<seconds> <kind> <key>=<value> ..."):
//   power on=1|0
//   connect address=<aa:bb:..> name=<text> defaultName=<text> type=<n> class=<n> services=<mask> audio=1|0
//           [accessory=<id> manufacturer=<text> model=<text> serial=<text> firmware=<text> hardware=<text>]
//     with accessory=, the device (a head unit) also connects as the car accessory (pvsim::CarAccessory,
//     Platform/CarAccessory/PVGraniteManager.h) with the identity strings given (name= is its name; a key
//     left out is a string it does not report), and its disconnect disconnects the accessory
//   disconnect address=<aa:bb:..>
//   service address=<..> services=<mask> type=<n> event=<n> result=<n>   (any service event)
//   session event=<n> result=<n>
// Names are written with "_" for spaces ("My_car" is "My car").
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pvsim::Bluetooth {

// One remote device as the facility reports it.
struct DeviceSpec {
    std::string address; // "00:1a:2b:3c:4d:5e"
    std::string name;
    std::string defaultName;
    uint32_t deviceType = 0;
    uint32_t deviceClass = 0;
    uint32_t services = 0; // connected-services mask reported by the device query
    bool veltrixAudio = false;
};

// Per-device query failures (each switch makes that query of the device fail).
enum DeviceQuery : unsigned {
    kQueryAddress = 1u << 0,
    kQueryName = 1u << 1,
    kQueryDefaultName = 1u << 2,
    kQueryType = 1u << 3,
    kQueryClass = 1u << 4,
    kQueryServices = 1u << 5,
    kQueryAudio = 1u << 6,
};

// One call the daemon made.
struct Call {
    std::string name;           // the facility's name, e.g. "BTLocalDeviceSetAFHMap"
    std::vector<uint8_t> bytes; // the map of "BTLocalDeviceSetAFHMap"
    std::string text;           // the session name of "BTSessionAttachWithQueue"
    int64_t first = 0;          // mode of a scan
    int64_t second = 0;         // duration of a scan
};

// Back to a present server with a local device, module off (state 0), no connected device, no failure
// switch, attachment result 0, an empty journal. Attached sessions stay attached.
void reset();

// ---- the server ----
void setPresent(bool present);       // false: BTSessionAttachWithQueue fails at once
void setAttachResult(int result);    // the result the next attachments report with event 0
void setLocalDevicePresent(bool present);
void setAgentCreateFails(bool fails);
void setServiceCallbacksFail(bool fails);
void setLocalDeviceCallbacksFail(bool fails);
void setModulePowerFails(bool fails);
void setConnectedDevicesFails(bool fails);
void setScanFails(bool fails);
void setDeviceQueryFailures(const std::string& address, unsigned queries); // DeviceQuery bits; 0 clears
// Raises a session event on every attached session; events 1 to 3 also detach them (the server's side).
void raiseSessionEvent(int event, int result);
// Sessions attached now.
size_t attachedSessions();
// Attached sessions whose owner has added its service event callbacks: an owner does that once it
// holds the attached session.
size_t sessionsHearingServiceEvents();

// ---- the module ----
// Sets the module's power state and raises local-device status event 0 when it changes.
void setModulePowerState(uint32_t state);
void setPowered(bool powered); // 0xFFFFFFFF or 0
// The module's power state (the device profile's at first use). Observers are told each change after
// it is made, on the thread that made it; the Bluetooth LE scanners follow the module this way.
uint32_t modulePowerState();
uint64_t addPowerObserver(std::function<void(uint32_t state)> observer);
void removePowerObserver(uint64_t id);
void raiseLocalDeviceEvent(int event, int result);

// ---- devices ----
// The device connects: it joins the connected list (replacing one of the same address) and service
// events type 0 with specific events 1 and then 11 are raised with its services.
void connect(const DeviceSpec& device);
// The device disconnects: it leaves the list and a service event type 1, specific event 12, is raised
// with the services it had. Nothing for an address that is not connected.
void disconnect(const std::string& address);
// Puts the device into the connected list without raising anything (a state found at attachment).
void addConnectedDevice(const DeviceSpec& device);
void removeConnectedDevice(const std::string& address);
std::vector<DeviceSpec> connectedDevices();
// Raises any service event for the device (not changing the list).
void raiseServiceEvent(const DeviceSpec& device, uint32_t services, int eventType, int event, int result);

// ---- discovery ----
void raiseDiscoveryStatus(int status, int result);
void raiseDiscoveryEvent(const DeviceSpec& device, int event, uint32_t attributes);

// ---- scripts ----
// Plays a Bluetooth script (lines above) on the platform clock from now; false when it cannot be opened.
bool playScript(const std::string& path);
// Plays one script line at once, whatever its time (outside input: a line that is not one is logged and
// skipped); false when it was skipped.
bool playScriptLine(const std::string& text);

// ---- journal ----
std::vector<Call> journal();
std::vector<Call> journalOf(const std::string& name);
// The maps handed to BTLocalDeviceSetAFHMap, in order.
std::vector<std::vector<uint8_t>> afhMaps();
void clearJournal();

} // namespace pvsim::Bluetooth
