#pragma once
// Simulation controls of the proximity framework (PVProximity.h), beside the classic Bluetooth facility
// of PVBluetoothSim.h (namespace pvsim::Bluetooth): tests and proximity scripts make beacons advertise,
// zones be entered and exited, pin the objects' states and fail registrations; each is delivered as the
// framework would, on the queue of every live object concerned. The calls the daemon made are
// journalled. Any thread.
//
// Proximity scripts (JSON, resources under Resources/Bluetooth/ or test fixtures; docs/Simulation.md):
//   {"repeat": 600,
//    "events": [
//      {"at": 1.0, "kind": "beacon", "uuid": "E2C56DB5-...", "major": 1, "minor": 2, "rssi": -60,
//       "tx": -59, "channel": 37, "device": "0A1B...-UUID", "types": ["YBPuckCompany"]},
//      {"at": 5.0, "kind": "enter", "uuid": "...", "major": 1},
//      {"at": 9.0, "kind": "exit", "uuid": "...", "major": 1},
//      {"at": 10.0, "kind": "power", "on": false},
//      {"at": 11.0, "kind": "state", "object": "scanner", "state": 0}]}
// "at" is seconds after the start of the play (0 to 1e6, in any order). A beacon needs "uuid" (UUID text)
// and "rssi"; "major" and "minor" are 0 to 65535 (a minor needs a major), "tx" defaults to -59, "channel"
// to 37, "device" to a fixed identifier, "types" to ["YBPuckCompany"]. "enter" and "exit" name a beacon
// identity (UUID, optional major and minor) and reach every zone it lies in (enterZonesOf, exitZonesOf).
// "power" switches the Bluetooth module. "state" pins "tracker", "scanner" or "zones" to a state (0 to 3),
// or, without "state", back to following the module. "repeat" (optional, above the last "at"): the events
// play again every that many seconds. A script over 1 MiB or 100000 events, not JSON, or with any event out
// of range is refused whole with the reason; the play before it then goes on.
//
// At the first creation of a proximity object in the process, the device profile's "Bluetooth"
// dictionary may name "ProximityScript" (a resource name such as "Bluetooth/beacons.json", or an absolute
// path); it plays on the world's clock (the profile's "WorldClock", Platform/Device/PVWorldClock.h) when
// the profile names one, else from then. resetProximity() turns that choice off for the rest of the
// process.
#include "Platform/Bluetooth/PVProximity.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pvsim::Bluetooth {

// One beacon advertisement, as the scanner reports it.
struct BeaconAdvertisement {
    std::string device = "5A1D7E2C-0000-4000-8000-000000000001"; // "kPuckID"; empty: none
    std::vector<std::string> types{kYBPuckCompany};
    std::optional<PVProximityUUID> uuid;
    std::optional<uint16_t> major;
    std::optional<uint16_t> minor;
    std::optional<int16_t> rssi = int16_t(-60);
    std::optional<int16_t> tx = int16_t(-59);
    std::optional<int16_t> channel = int16_t(37);
};

// The three kinds of proximity objects, for pinning a state.
enum class ProximityObject { kStateTracker, kDeviceScanner, kZoneTracker };

// One call the daemon made: "registerForDevicesMatching", "unregisterAllDeviceChanges",
// "registerForZoneChangesMatching", "unregisterForZoneChanges", "unregisterAllZoneChanges",
// "invalidateScanner", "invalidateZoneTracker"; options as given (null for none). The journal keeps the
// newest 1000 calls at most.
struct ProximityCall {
    std::string name;
    PVDictionaryRef options;
};

// No pinned state, failure, registration, zone inside or play; an empty journal. Live objects stay.
void resetProximity();

// Pins every object of a kind to a state (nothing: follow the module again); the objects whose state
// changes hear it.
void setProximityState(ProximityObject object, std::optional<int> state);

// The next registrations fail with this error (nothing: they succeed again).
void setDeviceRegistrationFailure(std::optional<PVError> error);
void setZoneRegistrationFailure(std::optional<PVError> error);

// The zone data of a beacon identity: 16 UUID bytes, then the major and (with a major) the minor.
std::vector<uint8_t> zoneData(const PVProximityUUID& uuid, std::optional<uint16_t> major = std::nullopt,
                              std::optional<uint16_t> minor = std::nullopt);

// Raises one advertisement at every scanner with a matching registration (and enters the zones it
// starts with at every zone tracker).
void advertiseBeacon(const BeaconAdvertisement& beacon);
// Raises a raw report (outside input) at every scanner with any registration, whatever its types.
void advertiseReport(const std::optional<std::string>& device, const PVDictionaryRef& report);

// Entry and exit of a zone, reported by every tracker that registered that data for the transition.
void enterZone(const std::vector<uint8_t>& data);
void exitZone(const std::vector<uint8_t>& data);
// The same for every registered zone that a beacon identity lies in (whose data the identity starts with:
// the identity 16+2+2 bytes lies in its UUID's zone, its UUID and major's zone and its own).
void enterZonesOf(const std::vector<uint8_t>& identity);
void exitZonesOf(const std::vector<uint8_t>& identity);
// Raises entry (true) or exit (false) with any data at every live tracker, registered or not.
void raiseZoneTransition(const std::vector<uint8_t>& data, bool entered);

// The zone data registered now over every live tracker (sorted, each once), and the beacon types
// scanned for now over every live scanner (sorted, each once).
std::vector<std::vector<uint8_t>> trackedZones();
std::vector<std::string> scannedBeaconTypes();

std::vector<ProximityCall> proximityJournal();
std::vector<std::string> proximityJournalNames();
void clearProximityJournal();

// ---- scripts ----
// Plays a proximity script on the platform clock from startNs (machine time of offset 0; 0: now); false,
// with the reason, when it cannot be read or is refused (the play before it then goes on). A new play ends
// the one before. A start that lies before now does not play the past: the play goes on from the first
// event still ahead, after the latest past "power" event and the latest past "state" event of each object.
bool playProximityScript(const std::string& path, std::string* why = nullptr, uint64_t startNs = 0);
bool playProximityScriptText(const std::string& text, std::string* why = nullptr);
// Checks a script without playing it (the fuzz target's entry): the number of events, or nothing with
// the reason.
std::optional<size_t> checkProximityScriptText(const std::string& text, std::string* why = nullptr);

} // namespace pvsim::Bluetooth
