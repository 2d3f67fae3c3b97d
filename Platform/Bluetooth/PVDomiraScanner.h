#pragma once
// The proximity framework's home-accessory scanner: a Bluetooth LE scan for accessories advertising in
// the manufacturer-data form, for one of the framework's two accessory types (0 and 1), over the
// simulated radio of PVBluetoothSim.h. Its state follows the module's power
// (kPVDomiraScannerStatePoweredOn while the module is on) unless the simulation sets one. While it scans
// a type, each accessory the simulation raises for that type reaches its delegate with the accessory's
// identifier (UUID text), an advertisement dictionary, the RSSI (a number, or null) and the type:
//   kPVDomiraAdvertisementManufacturerDataKey  data, the advertisement's manufacturer data
// The dictionary and the RSSI are outside input: the key may be missing or of another type.
//
// The scan data holds kPVDomiraScanDutyCycleKey (an unsigned number, 0 to 255); how the framework uses
// it is its own affair (the simulation only journals it).
//
// Delegate calls run on the queue given at creation, and never after invalidate() returns on that queue.
// Any thread otherwise.
#include "Platform/Core/PVType.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

constexpr int kPVDomiraScannerStateUnknown = 0;
constexpr int kPVDomiraScannerStatePoweredOff = 2;
constexpr int kPVDomiraScannerStatePoweredOn = 3;

constexpr const char* kPVDomiraAdvertisementManufacturerDataKey = "kPVDomiraAdvertisementManufacturerData";
constexpr const char* kPVDomiraScanDutyCycleKey = "kPVDomiraScanDutyCycle";

class PVDomiraScanner;

class PVDomiraScannerDelegate {
public:
    virtual ~PVDomiraScannerDelegate() = default;
    virtual void domiraDidUpdateState(PVDomiraScanner& scanner, int state) = 0;
    virtual void domiraFoundDevice(PVDomiraScanner& scanner, const std::string& identifier,
                                   const PVDictionaryRef& advertisement, const PVNumberRef& rssi,
                                   long type) = 0;
    virtual void domiraStartedScanning(PVDomiraScanner& scanner, long type) = 0;
    virtual void domiraStoppedScanning(PVDomiraScanner& scanner, long type) = 0;
    virtual void domiraFailedToStartScanning(PVDomiraScanner& scanner, const std::string& error,
                                             long type) = 0;
};

class PVDomiraScanner {
public:
    // The delegate must stay alive until invalidate() (or destruction) has returned on the queue. The
    // scanner reports its state once, soon after creation.
    static std::shared_ptr<PVDomiraScanner> create(PVDomiraScannerDelegate* delegate,
                                                   PVDispatchQueueRef queue);
    ~PVDomiraScanner();
    PVDomiraScanner(const PVDomiraScanner&) = delete;
    PVDomiraScanner& operator=(const PVDomiraScanner&) = delete;

    int state() const;
    // Starts (or restarts) the scan of one type; reports started, or the failure the simulation sets.
    void startScanning(const PVDictionaryRef& scanData, long type);
    // Reports stopped when that type was being scanned.
    void stopScanning(long type);
    bool isScanning(long type) const;
    void invalidate();

    struct Impl;

private:
    PVDomiraScanner();
    std::shared_ptr<Impl> fImpl;
};

// Simulation controls of the home-accessory scanners. Any thread.
namespace pvsim::Bluetooth {
// One request a scanner received.
struct DomiraScanCall {
    std::string what; // "start" or "stop"
    long type = 0;
    std::optional<uint64_t> dutyCycle; // a start's kPVDomiraScanDutyCycleKey, when it is an unsigned number
};
// No scan failure, no state set, an empty journal.
void resetDomiraScanners();
// Raises one accessory at every scanner scanning the type (any type outside 0 and 1 reaches every scanner
// that scans, as a framework reporting a type of its own would).
void advertiseDomiraAccessory(const std::string& identifier, const PVDictionaryRef& advertisement,
                              const PVNumberRef& rssi, long type);
// Non-empty: the next starts fail with this error text.
void setDomiraScanFailure(const std::string& error);
// A state of the scanners' own (raised at every scanner), or none to follow the module's power again.
void setDomiraScannerState(std::optional<int> state);
size_t scanningDomiraScanners();
std::vector<DomiraScanCall> domiraScanJournal();
} // namespace pvsim::Bluetooth
