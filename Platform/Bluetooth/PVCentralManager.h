#pragma once
// The Bluetooth LE central manager: scans for peripherals advertising given 16-bit service UUIDs (text
// such as "FED4", compared without letter case) over the simulated radio of PVBluetoothSim.h. Its state
// is kPVCentralManagerStatePoweredOn while the module is on and kPVCentralManagerStatePoweredOff while it
// is off, unless the simulation sets one. While it scans, each peripheral the simulation raises with one of
// the scanned services reaches its delegate with the peripheral's identifier (UUID text), its
// advertisement dictionary and the RSSI (a number, or null):
//   kPVAdvertisementDataServiceDataKey  dictionary: service UUID text -> data
// The dictionary and the RSSI are outside input: any entry may be missing or of another type.
//
// Scan options (journalled by the simulation; the radio's duty is its own affair):
//   kPVCentralManagerScanOptionAllowDuplicatesKey   boolean, report every advertisement
//   kPVCentralManagerScanOptionPrivilegedDaemonKey  boolean
//   kPVCentralManagerScanOptionScanWindowKey        number, in units of 0.625 ms
//   kPVCentralManagerScanOptionScanIntervalKey      number, in units of 0.625 ms
//
// Delegate calls run on the queue given at creation, and never after invalidate() or destruction returns
// on that queue. Any thread otherwise.
#include "Platform/Core/PVType.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

constexpr int kPVCentralManagerStateUnknown = 0;
constexpr int kPVCentralManagerStateResetting = 1;
constexpr int kPVCentralManagerStateUnsupported = 2;
constexpr int kPVCentralManagerStateUnauthorized = 3;
constexpr int kPVCentralManagerStatePoweredOff = 4;
constexpr int kPVCentralManagerStatePoweredOn = 5;

constexpr const char* kPVAdvertisementDataServiceDataKey = "kPVAdvertisementDataServiceData";
constexpr const char* kPVCentralManagerScanOptionAllowDuplicatesKey =
    "kPVCentralManagerScanOptionAllowDuplicates";
constexpr const char* kPVCentralManagerScanOptionPrivilegedDaemonKey =
    "kPVCentralManagerScanOptionPrivilegedDaemon";
constexpr const char* kPVCentralManagerScanOptionScanWindowKey = "kPVCentralManagerScanOptionScanWindow";
constexpr const char* kPVCentralManagerScanOptionScanIntervalKey = "kPVCentralManagerScanOptionScanInterval";

class PVCentralManager;

class PVCentralManagerDelegate {
public:
    virtual ~PVCentralManagerDelegate() = default;
    virtual void centralManagerDidUpdateState(PVCentralManager& central, int state) = 0;
    virtual void centralManagerDidDiscoverPeripheral(PVCentralManager& central, const std::string& peripheral,
                                                     const PVDictionaryRef& advertisementData,
                                                     const PVNumberRef& rssi) = 0;
};

class PVCentralManager {
public:
    // The delegate must stay alive until invalidate() (or destruction) has returned on the queue. The
    // manager reports its state once, soon after creation.
    static std::shared_ptr<PVCentralManager> create(PVCentralManagerDelegate* delegate,
                                                    PVDispatchQueueRef queue);
    ~PVCentralManager();
    PVCentralManager(const PVCentralManager&) = delete;
    PVCentralManager& operator=(const PVCentralManager&) = delete;

    int state() const;
    // Replaces any scan running.
    void scanForPeripheralsWithServices(const std::vector<std::string>& services,
                                        const PVDictionaryRef& options);
    void stopScan();
    bool isScanning() const;
    void invalidate();

    struct Impl;

private:
    PVCentralManager();
    std::shared_ptr<Impl> fImpl;
};

// Simulation controls of the central managers. Any thread.
namespace pvsim::Bluetooth {
struct CentralScanCall {
    std::string what; // "scan" or "stop"
    std::vector<std::string> services;
    PVDictionaryRef options;
};
// No state set, an empty journal.
void resetCentralManagers();
// Raises one advertisement of a peripheral advertising these services at every central scanning for one
// of them.
void advertisePeripheral(const std::string& identifier, const std::vector<std::string>& services,
                         const PVDictionaryRef& advertisementData, const PVNumberRef& rssi);
// A state of the managers' own (raised at every manager), or none to follow the module's power again.
void setCentralManagerState(std::optional<int> state);
size_t scanningCentralManagers();
std::vector<CentralScanCall> centralScanJournal();
} // namespace pvsim::Bluetooth
