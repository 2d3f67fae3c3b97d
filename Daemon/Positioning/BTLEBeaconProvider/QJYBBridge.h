#pragma once
// The beacon provider's one contact with the proximity framework (Platform/Bluetooth/PVProximity.h). It
// owns the framework's state tracker, device scanner and zone tracker, all made with the queue given at
// creation (the provider's silo queue), folds their three states into one, turns scanner reports into
// plain records and routes zone events to one handler per zone.
//
// Combined state: 0 (not ready) while any of the scanner's state, the zone tracker's state and the last
// power state of the state tracker is neither powered off nor powered on; otherwise 2 (powered off) when
// any of them is powered off; otherwise 1 (powered on). The state handler hears each change.
//
// Scanner record (recordFromReport), handed to the update handler while a scan is set up; a report
// without a scan is dropped. The first six keys are filled in order and the first one missing ends
// them; the last three are added one by one, and only for a company or no-ranging beacon:
//   "beaconID"      text, canonical UUID, from "kPuckID"
//   "typeMask"      number: bit 0 "YBPuckCompany", bit 1 "YBPuckBeaconNoRanging" in "kPuckTypes"
//   "rssi"          number, from "kPuckRSSI"
//   "tx"            number, from "kPuckTx"
//   "discovered"    date, now
//   "channel"       number, from "kPuckAdvertisingChannel"
//   "proximityUUID" text, canonical UUID, from "kPuckCompanyUUID"
//   "major"         number, from "kPuckCompanyMajor"
//   "minor"         number, from "kPuckCompanyMinor"
// Reports are outside input: a value of another type or out of range counts as missing (an identifier or
// UUID must parse; "rssi", "tx" and "channel" must be 16-bit integers, "major" and "minor" 0 to 65535).
//
// Zone transitions reach the handlers with state 1 (entered) or 2 (exited) and no error, or state 0 and
// the error when the tracker could not register the zone; every handler whose zone has the reported
// advertisement data is called.
//
// Make, use and destroy it on the queue it was made with: the framework's callbacks arrive there. Every
// field is guarded by a recursive lock ("com.veltrix.location.ybbridge"); handlers are called outside it,
// except the immediate call of registerForStateUpdates, which runs with the lock held.
#include "Daemon/Positioning/BTLEBeaconProvider/QJYBZone.h"
#include "Platform/Bluetooth/PVProximity.h"
#include "Platform/Time/PVTime.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

class BasicMutex;

namespace QJYBBridge_Type {

enum State : int32_t {
    kStateNotReady = 0,
    kStatePoweredOn = 1,
    kStatePoweredOff = 2,
};

// Beacon type mask bits (the record's "typeMask" and startScanForBeaconTypes).
constexpr int32_t kBeaconTypeCompany = 1;
constexpr int32_t kBeaconTypeNoRanging = 2;

// Zone state mask bits of startTrackingZone.
constexpr int32_t kZoneStateEntry = 1;
constexpr int32_t kZoneStateExit = 2;

// Tracker states handed to a transition handler.
enum TrackerState : int32_t {
    kTrackerStateFailed = 0,
    kTrackerStateEntered = 1,
    kTrackerStateExited = 2,
};

constexpr const char* kRecordBeaconID = "beaconID";
constexpr const char* kRecordTypeMask = "typeMask";
constexpr const char* kRecordRSSI = "rssi";
constexpr const char* kRecordTx = "tx";
constexpr const char* kRecordDiscovered = "discovered";
constexpr const char* kRecordChannel = "channel";
constexpr const char* kRecordProximityUUID = "proximityUUID";
constexpr const char* kRecordMajor = "major";
constexpr const char* kRecordMinor = "minor";

using StateHandler = std::function<void(int32_t state)>;
// (record, nothing) for a report; (null, the error) when the scanner could not register the scan.
using UpdateHandler = std::function<void(const PVDictionaryRef& record, const PVError* error)>;
using TransitionHandler =
    std::function<void(const QJYBZone& zone, int32_t trackerState, const PVError* error)>;

} // namespace QJYBBridge_Type

class QJYBBridge final : PVProximityStateTrackerDelegate,
                         PVProximityDeviceScannerDelegate,
                         PVProximityZoneTrackerDelegate {
public:
    // initWithQueue: the three framework objects with this bridge as delegate; state 0.
    explicit QJYBBridge(PVDispatchQueueRef queue);
    ~QJYBBridge() override;
    QJYBBridge(const QJYBBridge&) = delete;
    QJYBBridge& operator=(const QJYBBridge&) = delete;

    // Stores the handler and, when it is set, calls it at once (lock held) with the current state.
    void registerForStateUpdates(QJYBBridge_Type::StateHandler handler);
    void unregisterForStateUpdates();

    // Scans for company beacons when bit 0 of the mask is set, else for no-ranging beacons when bit 1 is,
    // else for no type; replaces the scan before.
    void startScanForBeaconTypes(int32_t typeMask, QJYBBridge_Type::UpdateHandler handler);
    void stopScan();

    // False for a state mask of 0 (nothing stored) or a zone without advertisement data (the handler is
    // stored all the same); otherwise registers the zone for entry (bit 0) and exit (bit 1).
    bool startTrackingZone(const QJYBZone& zone, int32_t stateMask,
                           QJYBBridge_Type::TransitionHandler handler);
    // Drops the zone's handler and unregisters its data, unless another tracked zone has the same data.
    void stopTrackingZone(const QJYBZone& zone);
    void stopTrackingZones();

    void updateState();

    int32_t state() const;
    QJYBBridge_Type::StateHandler stateHandler() const;
    void setStateHandler(QJYBBridge_Type::StateHandler handler);
    QJYBBridge_Type::UpdateHandler updateHandler() const;
    void setUpdateHandler(QJYBBridge_Type::UpdateHandler handler);
    int32_t ybPowerState() const;
    void setYbPowerState(int32_t state);
    // How many zones have a handler.
    size_t trackedZoneCount() const;

    // The scanner record of a report (see above); never null. Pure: any thread.
    static PVDictionaryRef recordFromReport(const PVDictionaryRef& report, PVAbsoluteTime now);

private:
    // Framework callbacks (on the queue).
    void closebandDidChangeState(PVProximityStateTracker& tracker, int state) override;
    void deviceScannerDidUpdateState(PVProximityDeviceScanner& scanner) override;
    void scannerFoundDevice(PVProximityDeviceScanner& scanner, const std::optional<std::string>& device,
                            const PVDictionaryRef& report) override;
    void scannerDidFailToRegisterDevices(PVProximityDeviceScanner& scanner, const PVDictionaryRef& matching,
                                         const PVError& error) override;
    void zoneTrackerDidUpdateState(PVProximityZoneTracker& tracker) override;
    void zoneTrackerEnteredZone(PVProximityZoneTracker& tracker, const PVDataRef& zone) override;
    void zoneTrackerExitedZone(PVProximityZoneTracker& tracker, const PVDataRef& zone) override;
    void zoneTrackerEnteredZoneInfo(PVProximityZoneTracker& tracker, const PVDictionaryRef& info) override;
    void zoneTrackerDidFailToRegisterZones(PVProximityZoneTracker& tracker, const PVDictionaryRef& options,
                                           const PVError& error) override;

    void dispatchZoneEvent(const PVDataRef& data, int32_t trackerState);

    using ZoneHandlers = std::unordered_map<QJYBZone, QJYBBridge_Type::TransitionHandler, QJYBZone::Hash>;

    std::unique_ptr<BasicMutex> fInstanceLock;
    std::shared_ptr<PVProximityStateTracker> fYbStateTracker;
    int32_t fState = QJYBBridge_Type::kStateNotReady;
    std::shared_ptr<PVProximityDeviceScanner> fScanner;
    std::shared_ptr<PVProximityZoneTracker> fTracker;
    ZoneHandlers fZonesAndHandlers;
    QJYBBridge_Type::StateHandler fStateHandler;
    QJYBBridge_Type::UpdateHandler fUpdateHandler;
    int32_t fYbPowerState = kPVProximityStateUnknown;
};
