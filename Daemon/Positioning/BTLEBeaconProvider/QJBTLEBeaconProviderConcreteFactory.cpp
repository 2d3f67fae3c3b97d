// The provider the service runs. Until the proximity framework's provider is in the daemon, this is
// QJBTLEBeaconProviderUnavailable: Bluetooth LE never powered, no zone accepted, scans that see nothing,
// no advertising, so beacon regions and ranging stay idle rather than absent.
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProvider.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderAdapter.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderLog.h"

namespace {

class QJBTLEBeaconProviderUnavailable final : public QJBTLEBeaconProvider {
public:
    explicit QJBTLEBeaconProviderUnavailable(std::shared_ptr<QJIntersiloUniverse> universe)
        : QJBTLEBeaconProvider("QJBTLEBeaconProviderUnavailable-Notifier", std::move(universe)) {
        postBluetoothPower(false);
    }

    bool addProximityZone(const ProximityZone& zone) override {
        QJ_PROXIMITY_DEFAULT("oV: Bluetooth LE is unavailable, not adding zone,%{private}s",
                             zone.description().c_str());
        return false;
    }
    bool removeProximityZone(const ProximityZone&) override { return false; }
    void removeAllProximityZones() override {}
    void requestScan(double) override {}
    void startScan() override {}
    void stopScan() override {}
    bool advertiseSelfAsBeaconForRegion(const std::shared_ptr<QJBeaconRegion>&, int32_t) override {
        return false;
    }
    bool startBeaconAdvertising() override { return false; }

    bool registerForNotificationInternal(Notification) override { return true; }
    bool unregisterForNotificationInternal(Notification) override { return true; }
};

} // namespace

QJBTLEBeaconProvider* QJBTLEBeaconProviderCreateConcrete(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return new QJBTLEBeaconProviderUnavailable(universe);
}
