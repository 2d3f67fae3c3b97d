#pragma once
// Simulation controls of the Wi-Fi manager (namespace pvsim): tests, the scan fixtures and the scenario
// player set the radio's state here, which raises the callbacks a real manager would, on the run loops
// the manager clients were scheduled on. They also read the journal of calls the clients made and switch
// failures on. Any thread.
//
// The simulated air: the access points a scan finds. A scan answers with the air's access points on the
// requested channels (all of them when the options name none) after the scan time, on the platform
// clock. A fixture (Platform/WiFi/PVWiFiScanFixture.h) replaces the air at each line's time offset and
// reports the line as a scan update, as results of another client's scan would be.
//
// At the first manager client of the process the device profile chooses the fixture: its "WiFi"
// dictionary may hold "Present" (bool, true: a Wi-Fi device exists), "Powered" (bool, true), "ScanFixture" (a
// resource name such as "WiFi/scans.txt", or an absolute path; the default is "WiFi/scans.txt"; "" plays
// none), "ScanFixtureRepeats" (bool, true) and "ScanFixturePeriod" (seconds from one round's start to the
// next's, after the last scan; default 10 s after the last scan). The fixture starts at the world clock
// when the profile has one (Platform/Device/PVWorldClock.h). reset() turns that choice off for the rest of
// the process, so tests start from a silent, empty radio.
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/WiFi/PVWiFi.h"
#include "Platform/WiFi/PVWiFiScanFixture.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pvsim::WiFi {

// One call a client made, with its argument where it has one (options, state, networks as a dictionary
// list, ...).
struct Call {
    std::string name; // the platform name, e.g. "WiFiDeviceClientScanAsync"
    PVTypeRef argument;
    int64_t value = 0; // a flag or a count of the call (power on, quiesce, rangeable...)
};

// Back to a present, powered-off, unassociated radio with an empty air; no fixture, no failure switch,
// an empty journal; live clients stay (their callbacks stay registered).
void reset();

// ---- the radio ----
void setPresent(bool present); // whether listing devices finds one
void setManagerCreateFails(bool fails);
// The next count device listings fail.
void setCopyDevicesFailures(int count);
void setPowered(bool powered);              // raises the power callback when it changes
void setPowerFollowsRequests(bool follows); // false: WiFiManagerClientSetPower changes nothing
bool powered();
void setWowEnabled(bool enabled); // raises the wake-on-WLAN callback
void setHostedNetworks(const std::vector<FixtureAccessPoint>& networks);
void setSupportedChannels(const std::vector<int>& channels);
bool autoJoinEnabled();
bool quiesced();

// ---- association ----
// The device associates: the current network becomes ap and a link-up event is raised.
void associate(const FixtureAccessPoint& ap);
// The link goes down: no current network; a link-down event with the involuntary flag.
void disassociate(bool involuntary);
// Raises a link event as given (the current network becomes event.network).
void raiseLinkEvent(const WiFiDeviceLinkEventRef& event);
// Roams: the current network becomes ap and a BSSID change is raised (before any link event).
void roam(const FixtureAccessPoint& ap);
void raiseBssidChange(const WiFiNetworkRef& network);

// ---- manager events ----
void restartManager(); // raises the server-restart callback
void attachDevice();   // raises the device-attachment callback with a fresh device
void raiseResumeScan();
void raiseBgScanSuspendResume(bool suspended);

// ---- scans ----
void setAir(const std::vector<FixtureAccessPoint>& air);
void setScanTime(double seconds); // 0.2 by default
// Non-zero: WiFiDeviceClientScanAsync refuses with the code.
void setScanStartError(int code);
// Non-zero: the next scan completions report the code (and no records), until cleared.
void setScanCompletionError(int code);
// True: a scan's completion is delivered on the manager's run loop before WiFiDeviceClientScanAsync returns,
// as a manager that answers at once may (the call waits for the delivery, up to 10 real seconds).
void setScanCompletesBeforeStartReturns(bool early);
// Results of another client's scan: raises the scan-update callback with these records.
void injectScanUpdate(const std::vector<FixtureAccessPoint>& aps);
void injectScanUpdateRecords(const WiFiNetworkListRef& networks, int error);
// Plays the scans on the platform clock from now (offsets relative to now); repeats 10 s after the last
// when repeat is set. A new play or reset stops the previous one.
void playFixture(std::vector<FixtureScan> scans, bool repeat);
// Plays the scans from startNs (machine time of offset 0; 0: now), round after round of period seconds
// (0: once). Started after startNs, it goes on with the scan of the moment: the latest one due sets the
// air at once.
void playFixture(std::vector<FixtureScan> scans, double period, uint64_t startNs);
void stopFixture();

// ---- background scans ----
void raiseBackgroundScanCache(const WiFiNetworkListRef& networks);
void raiseBackgroundScan(const WiFiNetworkListRef& networks);
PVDictionaryRef backgroundScanCacheState();             // the last state sent, or null
WiFiNetworkListRef backgroundScanNetworks();            // the last networks set, or null
PVDictionaryRef deviceProperty(const std::string& key); // the last value written, or null
// The BSSIDs of the last background networks set, those marked entry and those marked exit, in order.
std::vector<std::string> programmedEntryNetworks();
std::vector<std::string> programmedExitNetworks();
// The lost-network count last written to the background scan parameters ("IO80211InterfaceBGScanLostNetTO"),
// -1 before any.
int64_t backgroundExitScanCount();
// The background scan sees entry networks (reported with these records) or loses the exit networks, as
// the radio raises them (raiseBackgroundScan with records, or with none).
void raiseBackgroundEntry(const std::vector<FixtureAccessPoint>& seen);
void raiseBackgroundExit();
void setNetworkCreateFails(bool fails);

// ---- ranging ----
// Round-trip-time ranging. A request (start ranging, set rangeable) is an array of peers, each a
// dictionary of "STATION_MAC" (6 bytes, in transmission order), "RANGING_PMK" (the 64-byte secure ranging
// key; missing when the peer has none) and "RANGING_NUM_MEASUREMENTS". An answer is an array of bursts,
// one a peer (makeRangingBurst's keys).
void setRangingStartError(int code);
void setRangeableError(int code);
// The answer of a ranging request (the request array in, the results and error out); without a
// responder (or simulated peers) the results are empty and the error 0.
void setRangingResponder(std::function<PVArrayRef(const PVArrayRef& request, int& error)> responder);
void raiseRangingReport(const PVArrayRef& results);

// One measurement of a burst: RSSI in dBm and the round-trip time in units of 0.1 ns.
struct RangingMeasurement {
    int32_t rssi = -50;
    int32_t rtt = 0;
};
// One peer's burst as the manager reports it.
struct RangingBurst {
    std::string mac;              // "STATION_MAC", text "aa:bb:cc:dd:ee:ff"
    int32_t status = 0;           // "RANGING_STATUS", 0 when the burst succeeded
    double distance = 0;          // "RANGING_DISTANCE", metres
    double standardDeviation = 0; // "RANGING_SD", metres
    int16_t flags = 0;            // "RANGING_FLAGS"
    int16_t features = 0;         // "RANGING_FEATURES"; the bit of value 2: the peer needs range correction
    std::vector<RangingMeasurement> measurements; // "RANGING_RESULTS", counted in "RANGING_VALID_COUNT"
};
PVDictionaryRef makeRangingBurst(const RangingBurst& burst);
PVArrayRef makeRangingBursts(const std::vector<RangingBurst>& bursts);

// A peer of a request as the manager reads it; mac in the text form above.
struct RangingPeer {
    std::string mac;
    std::vector<uint8_t> key; // empty when the request gave none
    int32_t measurements = 0;
};
// The peers of a request array; an element without a 6-byte address is left out.
std::vector<RangingPeer> rangingPeersOf(const PVArrayRef& request);

// The peers in range: a start answers, in the request's order, the burst of each requested peer found
// here by address; a peer with a key answers only a request carrying that key. Peers not found are not
// in the answer. Set after a responder, the peers replace it (and a responder set later replaces them).
struct SimulatedRangingPeer {
    RangingBurst burst;
    std::vector<uint8_t> key; // empty: answers with any key or none
};
void setRangingPeers(std::vector<SimulatedRangingPeer> peers);

// The last accepted start: its peers and time-out (none and -1 before any).
std::vector<RangingPeer> lastRangingRequest();
double lastRangingTimeout();
// The rangeable state as the clients last set it (a refused change leaves it): whether peers may range
// this device, and the peers given when it was switched on (none while off).
bool rangeable();
std::vector<RangingPeer> rangeablePeers();

// ---- journal ----
std::vector<Call> journal();
std::vector<Call> journalOf(const std::string& name);
void clearJournal();

// A network record for an access point as a scan reports it ("AGE" in milliseconds).
WiFiNetworkRef makeNetwork(const FixtureAccessPoint& ap);
WiFiNetworkListRef makeNetworks(const std::vector<FixtureAccessPoint>& aps);

} // namespace pvsim::WiFi
