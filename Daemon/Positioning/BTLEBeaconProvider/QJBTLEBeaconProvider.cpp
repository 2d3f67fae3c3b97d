/*
 * Fans the beacon provider's three kinds of event out to the registered clients. A post fills only
 * the fields of its own kind in a fresh NotificationData and hands it to the notifier, whose last
 * argument says whether it is kept for later clients.
 */
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProvider.h"

#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderLog.h"

using namespace QJBTLEBeaconProvider_Type;

PVLogRef QJBTLEBeaconProviderLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Proximity");
    return log;
}

void QJBTLEBeaconProvider::postProximityDevices(const ProximityDevices& devices) {
    // The mutex is recursive, so an implementation may post while it already holds it.
    MutexLock lock(mutex());
    NotificationData data;
    data.devices = devices;
    notifyClientsWithData(kNotificationProximityDevices, data, false);
}

void QJBTLEBeaconProvider::postZoneTransition(const ProximityZone& zone, int32_t state,
                                              int32_t monitoredZoneCount) {
    MutexLock lock(mutex());
    NotificationData data;
    data.zone = zone;
    data.state = state;
    data.monitoredZoneCount = monitoredZoneCount;
    notifyClientsWithData(kNotificationZoneTransition, data, false);
}

void QJBTLEBeaconProvider::postBluetoothPower(bool powered) {
    MutexLock lock(mutex());
    NotificationData data;
    data.bluetoothPowered = powered;
    notifyClientsWithData(kNotificationBluetoothPower, data, true);
}
