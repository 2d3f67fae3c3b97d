#pragma once
// QJSTBCastwaveMonitor ("QJSTBCastwaveMonitor", silo "QJSTBCastwaveMonitorSilo"): watches for set-top
// media receivers announcing themselves over Bluetooth LE through the media-receiver scanner, buffers a
// device record per advertisement and hands each batch, every 206.25 ms while scanning, to every client.
// Its client is micro-location, made on its demand. Everything runs on the monitor's silo: the protocol's
// calls, the scanner's callbacks (given the silo's queue) and the delivery timer.
#include "Daemon/Shared/Context/QJSTBCastwaveDevice.h"
#include "Daemon/Shared/Context/QJSTBCastwaveMonitorProtocol.h"
#include "Daemon/Shared/Context/QJSTBCastwaveMonitorService.h"
#include "Platform/Bluetooth/PVMediaReceiverScanner.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <memory>
#include <vector>

class QJTimer;

class QJSTBCastwaveMonitor : public QJIntersiloService,
                             public virtual QJSTBCastwaveMonitorProtocol,
                             public PVMediaReceiverScannerDelegate {
public:
    // 30 × 0.625 ms + 300 × 0.625 ms, in seconds.
    static constexpr double kDeliveryDelay = (30 * 0.625 + 300 * 0.625) / 1000.0;
    // Devices buffered between two deliveries beyond this are dropped: advertisements are outside input.
    static constexpr size_t kMaximumBufferedDevices = 256;

    QJSTBCastwaveMonitor();
    ~QJSTBCastwaveMonitor() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;

    // ---- the protocol ----
    void startMonitoringDevicesForClient(std::shared_ptr<QJSTBCastwaveMonitorClientProtocol> client) override;
    void startSTBScan() override { startScan(); }
    void stopMonitoringDevicesForClient(std::shared_ptr<QJSTBCastwaveMonitorClientProtocol> client) override;
    void getPowerWithReply(QJReply<void(bool)> reply) override;

    void startScan();
    void stopScan();
    void sendBufferedScanNotifications();
    bool power() const { return fPower; }
    size_t clientCount() const { return fClients.size(); }
    const std::vector<QJSTBCastwaveDevice>& bufferedDevices() const { return fBufferedDevices; }

    // ---- the scanner's delegate (on the silo) ----
    void scannerDidUpdateState(PVMediaReceiverScanner& scanner, int state) override;
    void scannerDidFindDevice(PVMediaReceiverScanner& scanner, const std::optional<std::string>& identifier,
                              const PVDictionaryRef& advertisement) override;
    void scannerDidStartScanning(PVMediaReceiverScanner& scanner) override;
    void scannerDidStopScanning(PVMediaReceiverScanner& scanner) override;
    void scannerDidFailToStartScanning(PVMediaReceiverScanner& scanner, const std::string& error) override;

private:
    void releaseData();

    bool fPower = false;
    std::vector<std::shared_ptr<QJSTBCastwaveMonitorClientProtocol>> fClients; // a set, in arrival order
    std::shared_ptr<PVMediaReceiverScanner> fScanner;
    std::shared_ptr<QJTimer> fScanDeliveryDelayTimer;
    std::vector<QJSTBCastwaveDevice> fBufferedDevices;
    bool fOverflowLogged = false;
};

