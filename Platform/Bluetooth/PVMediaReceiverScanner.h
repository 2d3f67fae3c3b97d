#pragma once
// The proximity framework's media-receiver scanner: a connectionless Bluetooth LE scan for the presence
// advertisements of set-top media receivers, over the simulated radio of PVBluetoothSim.h. Its state
// follows the module's power (kPVMediaReceiverScannerStatePoweredOn while the module is on); while it
// scans, each advertisement the simulation raises reaches its delegate with the receiver's identifier
// (canonical UUID text, or none) and an advertisement dictionary:
//   kPVMediaReceiverAdvertisementDataKey    data, the advertisement payload
//   kPVMediaReceiverAdvertisementRSSIKey    number, dBm (may be missing)
//   kPVMediaReceiverAdvertisementChannelKey number, the advertising channel (may be missing)
// The dictionary is outside input: any key may be missing or of another type.
//
// Delegate calls run on the queue given at creation, and never after invalidate() returns on that queue.
// Any thread otherwise.
#include "Platform/Core/PVType.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

constexpr int kPVMediaReceiverScannerStateUnknown = 0;
constexpr int kPVMediaReceiverScannerStatePoweredOff = 2;
constexpr int kPVMediaReceiverScannerStatePoweredOn = 3;

constexpr const char* kPVMediaReceiverAdvertisementDataKey = "kPVMediaReceiverAdvertisementData";
constexpr const char* kPVMediaReceiverAdvertisementRSSIKey = "kPVMediaReceiverAdvertisementRSSI";
constexpr const char* kPVMediaReceiverAdvertisementChannelKey = "kPVMediaReceiverAdvertisementChannel";
// The scan data: the advertisement type to scan for, under this key.
constexpr const char* kPVMediaReceiverScanTypeKey = "kPVMediaReceiverScanType";
constexpr const char* kPVMediaReceiverScanTypeTargetPresence = "TargetPresence";

class PVMediaReceiverScanner;

class PVMediaReceiverScannerDelegate {
public:
    virtual ~PVMediaReceiverScannerDelegate() = default;
    virtual void scannerDidUpdateState(PVMediaReceiverScanner& scanner, int state) = 0;
    virtual void scannerDidFindDevice(PVMediaReceiverScanner& scanner, const std::optional<std::string>& identifier,
                                      const PVDictionaryRef& advertisement) = 0;
    virtual void scannerDidStartScanning(PVMediaReceiverScanner& scanner) = 0;
    virtual void scannerDidStopScanning(PVMediaReceiverScanner& scanner) = 0;
    virtual void scannerDidFailToStartScanning(PVMediaReceiverScanner& scanner, const std::string& error) = 0;
};

class PVMediaReceiverScanner {
public:
    // The delegate must stay alive until invalidate() (or destruction) has returned on the queue.
    static std::shared_ptr<PVMediaReceiverScanner> create(PVMediaReceiverScannerDelegate* delegate,
                                                          PVDispatchQueueRef queue);
    ~PVMediaReceiverScanner();
    PVMediaReceiverScanner(const PVMediaReceiverScanner&) = delete;
    PVMediaReceiverScanner& operator=(const PVMediaReceiverScanner&) = delete;

    int state() const;
    // Scan data without a known type scans for nothing (the start still reports started).
    void startConnectionlessScanning(const PVDictionaryRef& scanData);
    void stopConnectionlessScanning(const PVDictionaryRef& scanData);
    bool isScanning() const;
    void invalidate();

    struct Impl;

private:
    PVMediaReceiverScanner();
    std::shared_ptr<Impl> fImpl;
};

// Simulation controls (Bluetooth LE beside the classic facility of PVBluetoothSim.h). Any thread.
namespace pvsim::Bluetooth {
// No scan failure, an empty scan journal.
void resetMediaReceivers();
// Raises one advertisement at every scanning media-receiver scanner.
void advertiseMediaReceiver(const std::optional<std::string>& identifier, const PVDictionaryRef& advertisement);
// Non-empty: the next starts fail with this error text.
void setMediaReceiverScanFailure(const std::string& error);
size_t scanningMediaReceiverScanners();
// The starts and stops asked: "start" and "stop", in order.
std::vector<std::string> mediaReceiverScanJournal();
} // namespace pvsim::Bluetooth
