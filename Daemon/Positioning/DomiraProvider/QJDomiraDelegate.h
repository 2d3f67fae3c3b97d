#pragma once
// QJDomiraDelegate: the callback object of the home-accessory provider's three platform sources (the
// proximity framework's home-accessory scanner and state tracker, and the Bluetooth LE central manager).
// It keeps their three power flags and hands found accessories to the provider. Runs on the provider's
// silo ("QJDomiraProviderSilo"): the sources were given that silo's queue.
#include "Daemon/Shared/Bluetooth/QJDomiraProvider_Type.h"
#include "Platform/Bluetooth/PVCentralManager.h"
#include "Platform/Bluetooth/PVDomiraScanner.h"
#include "Platform/Bluetooth/PVProximity.h"

class QJDomiraProvider;

class QJDomiraDelegate : public PVDomiraScannerDelegate,
                         public PVProximityStateTrackerDelegate,
                         public PVCentralManagerDelegate {
public:
    explicit QJDomiraDelegate(QJDomiraProvider& provider);

    // The central's flag, or both the framework's and the scanner's.
    bool power() const { return fCentralPowered || (fProximityPowered && fScannerPowered); }

    void domiraDidUpdateState(PVDomiraScanner& scanner, int state) override;
    void domiraFoundDevice(PVDomiraScanner& scanner, const std::string& identifier,
                           const PVDictionaryRef& advertisement, const PVNumberRef& rssi, long type) override;
    void domiraStartedScanning(PVDomiraScanner& scanner, long type) override;
    void domiraStoppedScanning(PVDomiraScanner& scanner, long type) override;
    void domiraFailedToStartScanning(PVDomiraScanner& scanner, const std::string& error, long type) override;
    void closebandDidChangeState(PVProximityStateTracker& tracker, int state) override;
    void centralManagerDidUpdateState(PVCentralManager& central, int state) override;
    void centralManagerDidDiscoverPeripheral(PVCentralManager& central, const std::string& peripheral,
                                             const PVDictionaryRef& advertisementData,
                                             const PVNumberRef& rssi) override;

private:
    QJDomiraProvider& fProvider;
    bool fCentralPowered = false;
    bool fProximityPowered = false;
    bool fScannerPowered = false;
};
