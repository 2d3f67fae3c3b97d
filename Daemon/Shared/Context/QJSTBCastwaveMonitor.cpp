#include "Daemon/Shared/Context/QJSTBCastwaveMonitor.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVString.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"

#include <algorithm>

namespace {

PVLogRef utilityLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Utility", "Utility");
    return log;
}

#define STB_LOG(type, legacyLevel, format, ...)                                                               \
    QJ_COMMON_LOG(utilityLog(), type, legacyLevel, format __VA_OPT__(, ) __VA_ARGS__)

// Selects the scanner's target-presence advertisements; the same for every start and stop.
const PVDictionaryRef& scanData() {
    static const PVDictionaryRef data = PVDictionary::create(
        {{kPVMediaReceiverScanTypeKey, PVString::create(kPVMediaReceiverScanTypeTargetPresence)}});
    return data;
}

// The advertisement as the log shows it (private): its keys and the payload's size, never the bytes.
std::string describe(const PVDictionaryRef& advertisement) {
    if (!advertisement)
        return "(null)";
    std::string text = "{";
    for (const auto& [key, value] : advertisement->entries()) {
        if (text.size() > 1)
            text += ", ";
        text += key;
    }
    return text + "}";
}

} // namespace

QJSTBCastwaveMonitor::QJSTBCastwaveMonitor()
    : QJIntersiloService(&QJSTBCastwaveMonitorProtocol::protocolDescriptor(),
                         &QJSTBCastwaveMonitorClientProtocol::protocolDescriptor()) {}

QJSTBCastwaveMonitor::~QJSTBCastwaveMonitor() {
    releaseData();
}

QJSiloRef QJSTBCastwaveMonitor::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJSTBCastwaveMonitorSilo");
    return silo;
}

void QJSTBCastwaveMonitor::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJSTBCastwaveMonitor::registerServiceClass() {
    QJRegisterServiceClass<QJSTBCastwaveMonitor>("QJSTBCastwaveMonitor");
}

void QJSTBCastwaveMonitorRegisterService() {
    QJSTBCastwaveMonitor::registerServiceClass();
}

void QJSTBCastwaveMonitor::beginService() {
    auto dispatchSilo = std::dynamic_pointer_cast<QJDispatchSilo>(silo());
    fClients.clear();
    fScanner = PVMediaReceiverScanner::create(this, dispatchSilo ? dispatchSilo->queue() : nullptr);
    fPower = fScanner->state() == kPVMediaReceiverScannerStatePoweredOn;
    fScanDeliveryDelayTimer = silo()->newTimer();
    fScanDeliveryDelayTimer->setHandler([this] {
        sendBufferedScanNotifications();
        fScanDeliveryDelayTimer->setNextFireAfterDelay(kDeliveryDelay);
    });
    fBufferedDevices.clear();
}

void QJSTBCastwaveMonitor::endService() {
    releaseData();
}

void QJSTBCastwaveMonitor::releaseData() {
    fClients.clear();
    if (fScanner) {
        fScanner->invalidate();
        fScanner.reset();
    }
    if (fScanDeliveryDelayTimer) {
        fScanDeliveryDelayTimer->invalidate();
        fScanDeliveryDelayTimer.reset();
    }
    fBufferedDevices.clear();
}

void QJSTBCastwaveMonitor::startMonitoringDevicesForClient(
    std::shared_ptr<QJSTBCastwaveMonitorClientProtocol> client) {
    if (client && std::find(fClients.begin(), fClients.end(), client) == fClients.end())
        fClients.push_back(std::move(client));
}

void QJSTBCastwaveMonitor::stopMonitoringDevicesForClient(
    std::shared_ptr<QJSTBCastwaveMonitorClientProtocol> client) {
    // Only the last client's own stop ends the scan: a stop from one that never started must not end
    // the scan of the client that remains.
    if (fClients.size() == 1 && fClients.front() == client)
        stopScan();
    std::erase(fClients, client);
}

void QJSTBCastwaveMonitor::getPowerWithReply(QJReply<void(bool)> reply) {
    if (reply)
        reply(fPower);
}

void QJSTBCastwaveMonitor::startScan() {
    if (fClients.empty()) {
        STB_LOG(kPVLogTypeDefault, 2, "#Warning Got a request for a scan but no one is interested. Ignoring");
        return;
    }
    if (!fPower) {
        STB_LOG(kPVLogTypeDefault, 2, "Bluetooth is OFF, ignoring request to scan");
        return;
    }
    if (!fScanner || !fScanDeliveryDelayTimer)
        return;
    fScanner->startConnectionlessScanning(scanData());
    fScanDeliveryDelayTimer->setNextFireAfterDelay(kDeliveryDelay);
}

void QJSTBCastwaveMonitor::stopScan() {
    if (fScanner)
        fScanner->stopConnectionlessScanning(scanData());
    // The buffer stays: its devices go with the first delivery after the next start.
    if (fScanDeliveryDelayTimer)
        fScanDeliveryDelayTimer->setNextFireTime(kQJTimerNever);
}

void QJSTBCastwaveMonitor::sendBufferedScanNotifications() {
    if (fBufferedDevices.empty())
        return;
    std::vector<QJSTBCastwaveDeviceInternal> devices;
    devices.reserve(fBufferedDevices.size());
    for (const QJSTBCastwaveDevice& device : fBufferedDevices)
        devices.push_back(device.cppObject());
    fBufferedDevices.clear();
    fOverflowLogged = false;
    for (const auto& client : fClients)
        client->stbCastwaveMonitorDidFindDevices(devices);
}

void QJSTBCastwaveMonitor::scannerDidUpdateState(PVMediaReceiverScanner&, int state) {
    fPower = state == kPVMediaReceiverScannerStatePoweredOn;
}

void QJSTBCastwaveMonitor::scannerDidFindDevice(PVMediaReceiverScanner&, const std::optional<std::string>& identifier,
                                                const PVDictionaryRef& advertisement) {
    STB_LOG(kPVLogTypeDebug, 2, "Found device %{private}s withData: %{private}s",
            identifier ? identifier->c_str() : "(null)", describe(advertisement).c_str());
    QJSTBCastwaveAdvertisement::Refusal refusal = QJSTBCastwaveAdvertisement::Refusal::kNone;
    std::optional<QJSTBCastwaveDevice> device =
        QJSTBCastwaveAdvertisement::read(PVAbsoluteTimeGetCurrent(), identifier, advertisement, refusal);
    switch (refusal) {
    case QJSTBCastwaveAdvertisement::Refusal::kNoIdentifier:
        STB_LOG(kPVLogTypeDefault, 2, "Found a device but its UUID is nil");
        return;
    case QJSTBCastwaveAdvertisement::Refusal::kNoPayload:
        STB_LOG(kPVLogTypeDefault, 2, "No IP address provided. Ignoring device");
        return;
    case QJSTBCastwaveAdvertisement::Refusal::kShortPayload:
        STB_LOG(kPVLogTypeDefault, 2, "Not enough data provided for advertisement data. Ignoring");
        return;
    case QJSTBCastwaveAdvertisement::Refusal::kNone:
        break;
    }
    if (fBufferedDevices.size() >= kMaximumBufferedDevices) {
        if (!fOverflowLogged)
            STB_LOG(kPVLogTypeError, 0, "Device buffer full (%{public}zu), dropping advertisements until the next delivery",
                    kMaximumBufferedDevices);
        fOverflowLogged = true;
        return;
    }
    fBufferedDevices.push_back(*device);
}

void QJSTBCastwaveMonitor::scannerDidStartScanning(PVMediaReceiverScanner&) {
    STB_LOG(kPVLogTypeDefault, 2, "CastWaveSolo started scanning");
}

void QJSTBCastwaveMonitor::scannerDidStopScanning(PVMediaReceiverScanner&) {
    STB_LOG(kPVLogTypeDefault, 2, "CastWaveSolo stopped scanning");
}

void QJSTBCastwaveMonitor::scannerDidFailToStartScanning(PVMediaReceiverScanner&, const std::string& error) {
    STB_LOG(kPVLogTypeFault, 0, "Failed to start CastWaveSolo scanning. %{public}s", error.c_str());
}
