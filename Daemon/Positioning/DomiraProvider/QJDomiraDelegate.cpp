/*
 * Receives the callbacks of the accessory scanner, the proximity tracker and the Bluetooth
 * central, and turns them into calls on the provider. Each state callback stores its own flag and
 * then asks the provider to publish, which reads the combined flags back through power(). The
 * discovery callbacks pull the raw bytes out of the advertisement dictionary, tag them with the
 * form they came in and pass them on unparsed. The remaining callbacks log, or hand a scan error
 * to the provider.
 */
#include "Daemon/Positioning/DomiraProvider/QJDomiraDelegate.h"

#include "Daemon/Positioning/DomiraProvider/QJDomiraLog.h"
#include "Daemon/Positioning/DomiraProvider/QJDomiraProvider.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

#include <strings.h>

namespace {

// The platform's RSSI, 0 when it gave none; a number out of range is clamped, a fraction truncated.
int32_t rssiOf(const PVNumberRef& rssi) {
    int32_t value = 0;
    if (rssi)
        rssi->getSInt32(value);
    return value;
}

// The entry of a service UUID in an advertisement's service data. The radio matches service UUIDs
// without letter case, so an accessory heard as "fed4" keeps its data.
PVDataRef serviceDataFor(const PVDictionary& serviceData, const std::string& uuid) {
    // The exact spelling is tried first, so it wins over a key that differs only in case, and the
    // walk over the entries is needed only when it finds nothing.
    if (auto exact = serviceData.valueForKeyAs<PVData>(uuid))
        return exact;
    for (const auto& [key, value] : serviceData)
        if (strcasecmp(key.c_str(), uuid.c_str()) == 0)
            return PVCast<PVData>(value);
    return nullptr;
}

} // namespace

// Just binds the reference: the provider is still inside its own constructor when it makes this
// object, so nothing may be called on it yet.
QJDomiraDelegate::QJDomiraDelegate(QJDomiraProvider& provider) : fProvider(provider) {}

void QJDomiraDelegate::domiraDidUpdateState(PVDomiraScanner&, int state) {
    QJNotificationEntry entry("QJDomiraDelegate::domiraDidUpdateState:", *fProvider.universe()->silo(), this);
    // The flag must be set before publishPower(), which calls back into power(). With the central
    // off, the scanner on and proximity still off, the published value is false.
    fScannerPowered = state == kPVDomiraScannerStatePoweredOn;
    fProvider.publishPower();
}

void QJDomiraDelegate::closebandDidChangeState(PVProximityStateTracker&, int state) {
    QJNotificationEntry entry("QJDomiraDelegate::closeband:didChangeState:", *fProvider.universe()->silo(),
                              this);
    fProximityPowered = state == kPVProximityStatePoweredOn;
    fProvider.publishPower();
}

void QJDomiraDelegate::centralManagerDidUpdateState(PVCentralManager&, int state) {
    QJNotificationEntry entry(
        "QJDomiraDelegate::centralManagerDidUpdateState:", *fProvider.universe()->silo(), this);
    // Compared with off, not with on as the other two flags are: every state except powered off
    // counts as power, and this flag alone makes power() true.
    fCentralPowered = state != kPVCentralManagerStatePoweredOff;
    fProvider.publishPower();
}

void QJDomiraDelegate::domiraFoundDevice(PVDomiraScanner&, const std::string& identifier,
                                         const PVDictionaryRef& advertisement, const PVNumberRef& rssi,
                                         long type) {
    QJNotificationEntry entry(
        "QJDomiraDelegate::domira:foundDevice:withData:RSSI:type:", *fProvider.universe()->silo(), this);
    // A missing advertisement or missing manufacturer data leaves this null. The call below is
    // still made, and the provider logs a warning and drops it.
    auto data = advertisement
                    ? advertisement->valueForKeyAs<PVData>(kPVDomiraAdvertisementManufacturerDataKey)
                    : nullptr;
    fProvider.onDomiraDeviceFound(identifier, QJDomiraProvider_Type::kOvraVersionManufacturerData, data,
                                  rssiOf(rssi), PVAbsoluteTimeGetCurrent(),
                                  QJDomiraProvider::getDomiraType(type));
}

void QJDomiraDelegate::centralManagerDidDiscoverPeripheral(PVCentralManager&, const std::string& peripheral,
                                                           const PVDictionaryRef& advertisementData,
                                                           const PVNumberRef& rssi) {
    QJNotificationEntry entry(
        "QJDomiraDelegate::centralManager:didDiscoverPeripheral:advertisementData:RSSI:",
        *fProvider.universe()->silo(), this);
    auto serviceData =
        advertisementData ? advertisementData->valueForKeyAs<PVDictionary>(kPVAdvertisementDataServiceDataKey)
                          : nullptr;
    // With no service data at all the advertisement is dropped without a log line. Service data
    // that lacks this UUID goes on as null data, which the provider logs.
    if (!serviceData)
        return;
    auto data = serviceDataFor(*serviceData, QJDomiraProvider::kServiceUUID);
    fProvider.onDomiraDeviceFound(peripheral, QJDomiraProvider_Type::kOvraVersionServiceData, data,
                                  rssiOf(rssi), PVAbsoluteTimeGetCurrent(),
                                  QJDomiraProvider_Type::kDomiraTypeNone);
}

void QJDomiraDelegate::domiraStartedScanning(PVDomiraScanner&, long type) {
    QJNotificationEntry entry(
        "QJDomiraDelegate::domiraStartedScanning:forType:", *fProvider.universe()->silo(), this);
    QJ_DOMIRA_LOG(kPVLogTypeDefault, "Started scanning for Domira 2.0 devices for type %{public}ld", type);
}

void QJDomiraDelegate::domiraStoppedScanning(PVDomiraScanner&, long type) {
    QJNotificationEntry entry(
        "QJDomiraDelegate::domiraStoppedScanning:forType:", *fProvider.universe()->silo(), this);
    QJ_DOMIRA_LOG(kPVLogTypeDefault, "Stopped scanning for Domira 2.0 devices for type %{public}ld", type);
}

void QJDomiraDelegate::domiraFailedToStartScanning(PVDomiraScanner&, const std::string& error, long type) {
    QJNotificationEntry entry("QJDomiraDelegate::domira:failedToStartScanningWithError:forType:",
                              *fProvider.universe()->silo(), this);
    // A type number other than 0 or 1 is logged as unknown during the conversion and then reported
    // as kDomiraTypeNone.
    fProvider.onDomiraScanningError(error, QJDomiraProvider::getDomiraType(type));
}
