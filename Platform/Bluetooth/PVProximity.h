#pragma once
// The proximity framework's beacon facilities over the simulated Bluetooth LE radio of PVBluetoothSim.h:
// the radio state tracker, the beacon device scanner and the background zone tracker. Nothing transmits;
// the simulation (PVProximitySim.h) raises what a radio would hear.
//
// Each object is created with a delegate and a serial queue; every delegate call runs on that queue, and
// none runs once invalidate() (or destruction) has returned on it. Each object reports a state: 2
// (powered off) or 3 (powered on), following the Bluetooth module's power unless the simulation pins the
// object's kind to another value (0 unknown, 1 resetting). Shortly after creation, and at every change,
// the delegate hears the state.
//
// Device scanner: registerForDevicesMatching adds a registration whose "kPuckTypes" list (type names)
// says which beacon types it wants; unregisterAllDeviceChanges drops every registration. While any
// registration matches a beacon's types, each advertisement of it reaches the delegate once, as a report
// dictionary with these keys (outside input: any key may be missing or of another type):
//   "kPuckID"                 text, the advertising device's identifier (canonical UUID text)
//   "kPuckTypes"              list of the beacon's type names
//   "kPuckRSSI"               number, dBm
//   "kPuckTx"                 number, the measured power the beacon carries
//   "kPuckAdvertisingChannel" number, the channel it was heard on
//   "kPuckCompanyUUID"        text, the beacon's proximity UUID (canonical UUID text)
//   "kPuckCompanyMajor"       number, 0 to 65535
//   "kPuckCompanyMinor"       number, 0 to 65535
// A registration that the simulation fails is reported with scannerDidFailToRegisterDevices and kept out.
//
// Zone tracker: a zone is its advertisement data, the beacon identity as the advertisement carries it
// (16 UUID bytes, then the major and the minor, high byte first; 16, 18 or 20 bytes). The options of
// registerForZoneChangesMatching hold "ZTZonesArray" (a list of such data), "ZTZoneEntry" and
// "ZTZoneExit" (booleans: which transitions to report); unregisterForZoneChanges takes "ZTZonesArray"
// alone. A registered zone is entered when a beacon whose identity starts with the zone's data is heard
// (once, until it is exited) or when the simulation says so; it is exited only when the simulation says
// so. Entry and exit are reported with the zone's data, each only when its option was set. A
// registration that the simulation fails is reported with zoneTrackerDidFailToRegisterZones (with the
// options as given) and registers nothing.
//
// Any thread for the calls; the objects lock themselves.
#include "Platform/Core/PVError.h"
#include "Platform/Core/PVType.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

constexpr int kPVProximityStateUnknown = 0;
constexpr int kPVProximityStateResetting = 1;
constexpr int kPVProximityStatePoweredOff = 2;
constexpr int kPVProximityStatePoweredOn = 3;

// Report keys of the device scanner.
constexpr const char* kPuckID = "kPuckID";
constexpr const char* kPuckTypes = "kPuckTypes";
constexpr const char* kPuckRSSI = "kPuckRSSI";
constexpr const char* kPuckTx = "kPuckTx";
constexpr const char* kPuckAdvertisingChannel = "kPuckAdvertisingChannel";
constexpr const char* kPuckCompanyUUID = "kPuckCompanyUUID";
constexpr const char* kPuckCompanyMajor = "kPuckCompanyMajor";
constexpr const char* kPuckCompanyMinor = "kPuckCompanyMinor";

// Beacon type names of "kPuckTypes".
constexpr const char* kYBPuckCompany = "YBPuckCompany";
constexpr const char* kYBPuckBeaconNoRanging = "YBPuckBeaconNoRanging";

// Zone tracker options.
constexpr const char* kZTZonesArray = "ZTZonesArray";
constexpr const char* kZTZoneEntry = "ZTZoneEntry";
constexpr const char* kZTZoneExit = "ZTZoneExit";

constexpr const char* kPVProximityErrorDomain = "com.veltrix.platform.proximity";

using PVProximityUUID = std::array<uint8_t, 16>;
// The bytes of a UUID text in the 8-4-4-4-12 hexadecimal form (either case); nothing for any other text.
std::optional<PVProximityUUID> PVProximityUUIDFromText(std::string_view text);
// The canonical text: upper-case 8-4-4-4-12 hexadecimal.
std::string PVProximityUUIDText(const PVProximityUUID& uuid);

class PVProximityStateTracker;
class PVProximityDeviceScanner;
class PVProximityZoneTracker;

class PVProximityStateTrackerDelegate {
public:
    virtual ~PVProximityStateTrackerDelegate() = default;
    virtual void closebandDidChangeState(PVProximityStateTracker& tracker, int state) = 0;
};

class PVProximityDeviceScannerDelegate {
public:
    virtual ~PVProximityDeviceScannerDelegate() = default;
    virtual void deviceScannerDidUpdateState(PVProximityDeviceScanner& scanner) = 0;
    // device: the report's "kPuckID" when it is text, else nothing.
    virtual void scannerFoundDevice(PVProximityDeviceScanner& scanner,
                                    const std::optional<std::string>& device,
                                    const PVDictionaryRef& report) = 0;
    virtual void scannerDidFailToRegisterDevices(PVProximityDeviceScanner& scanner,
                                                 const PVDictionaryRef& matching, const PVError& error) = 0;
};

class PVProximityZoneTrackerDelegate {
public:
    virtual ~PVProximityZoneTrackerDelegate() = default;
    virtual void zoneTrackerDidUpdateState(PVProximityZoneTracker& tracker) = 0;
    virtual void zoneTrackerEnteredZone(PVProximityZoneTracker& tracker, const PVDataRef& zone) = 0;
    virtual void zoneTrackerExitedZone(PVProximityZoneTracker& tracker, const PVDataRef& zone) = 0;
    // Details of an entry ("ZTZoneData", "ZTZoneRSSI"), after zoneTrackerEnteredZone.
    virtual void zoneTrackerEnteredZoneInfo(PVProximityZoneTracker&, const PVDictionaryRef&) {}
    virtual void zoneTrackerDidFailToRegisterZones(PVProximityZoneTracker& tracker,
                                                   const PVDictionaryRef& options, const PVError& error) = 0;
};

class PVProximityStateTracker {
public:
    // The delegate must stay alive until invalidate() (or destruction) has returned on the queue.
    static std::shared_ptr<PVProximityStateTracker> create(PVProximityStateTrackerDelegate* delegate,
                                                           PVDispatchQueueRef queue);
    ~PVProximityStateTracker();
    PVProximityStateTracker(const PVProximityStateTracker&) = delete;
    PVProximityStateTracker& operator=(const PVProximityStateTracker&) = delete;

    int state() const;
    void invalidate();

    struct Impl;

private:
    PVProximityStateTracker();
    std::shared_ptr<Impl> fImpl;
};

class PVProximityDeviceScanner {
public:
    static std::shared_ptr<PVProximityDeviceScanner> create(PVProximityDeviceScannerDelegate* delegate,
                                                            PVDispatchQueueRef queue);
    ~PVProximityDeviceScanner();
    PVProximityDeviceScanner(const PVProximityDeviceScanner&) = delete;
    PVProximityDeviceScanner& operator=(const PVProximityDeviceScanner&) = delete;

    int state() const;
    // matching: {"kPuckTypes": [type names]}; a missing or malformed list matches no type. options: none
    // are known (may be null).
    void registerForDevicesMatching(const PVDictionaryRef& matching, const PVDictionaryRef& options);
    void unregisterAllDeviceChanges();
    void invalidate();

    struct Impl;

private:
    PVProximityDeviceScanner();
    std::shared_ptr<Impl> fImpl;
};

class PVProximityZoneTracker {
public:
    static std::shared_ptr<PVProximityZoneTracker> create(PVProximityZoneTrackerDelegate* delegate,
                                                          PVDispatchQueueRef queue);
    ~PVProximityZoneTracker();
    PVProximityZoneTracker(const PVProximityZoneTracker&) = delete;
    PVProximityZoneTracker& operator=(const PVProximityZoneTracker&) = delete;

    int state() const;
    // Registering a zone again replaces its entry and exit options.
    void registerForZoneChangesMatching(const PVDictionaryRef& options);
    void unregisterForZoneChanges(const PVDictionaryRef& options);
    void unregisterAllZoneChanges();
    void invalidate();

    struct Impl;

private:
    PVProximityZoneTracker();
    std::shared_ptr<Impl> fImpl;
};
