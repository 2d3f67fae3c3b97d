// The beacon provider's advertising: the device advertises as the beacon a privileged caller named,
// remembered in the daemon settings ("BeaconAdvertiserData") so that it resumes after a restart.
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderConcrete.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderConcreteLog.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJPeripheralManagerDelegate.h"
#include "Platform/Bluetooth/PVPeripheralManager.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

namespace {

// An integer of the stored dictionary, or the default when absent or not an integer of 32 bits.
int32_t storedInteger(const PVDictionaryRef& stored, const char* key, int32_t fallback) {
    // A float is refused even when its value is whole, so a stored 2.0 gives the fallback. The
    // fallback is returned by name because a failed read may have changed the local value.
    auto number = stored->valueForKeyAs<PVNumber>(key);
    int32_t value = fallback;
    if (!number || number->isFloatType() || !number->getSInt32(value))
        return fallback;
    return value;
}

} // namespace

bool QJBTLEBeaconProviderConcrete::advertiseSelfAsBeaconForRegion(
    const std::shared_ptr<QJBeaconRegion>& region, int32_t power) {
    MutexLock lock(mutex());
    // Forgotten before anything else, so that the old region can't be advertised again while the
    // new request is handled.
    fAdvertisedRegion.reset();
    auto settings = QJDaemonSettings::instance();
    if (!region) {
        // Removing the stored entry is what keeps beaconAdvertiseFromDefaults from resuming the
        // beacon at the next start.
        settings->remove(kAdvertiserDataKey);
        settings->synchronize();
        fAdvertisedPower = -1;
        stopBeaconAdvertising();
        return true;
    }
    // Parts that the region doesn't define are left out instead of being stored as -1; reading
    // them back gives -1 through the fallback of storedInteger. A region with major 5 and no minor
    // is stored as UUID and major alone.
    PVDictionary::Map stored{{"UUID", PVString::create(region->proximityUUIDText())}};
    if (region->major())
        stored.emplace("major", PVNumber::createSInt32(*region->major()));
    if (region->minor())
        stored.emplace("minor", PVNumber::createSInt32(*region->minor()));
    // Reset first, so that a request for the default power doesn't inherit the power of the
    // previous beacon.
    fAdvertisedPower = -1;
    if (power != -1) {
        stored.emplace("power", PVNumber::createSInt32(power));
        fAdvertisedPower = power;
    }
    // Stored before the start is tried, so the request survives a restart even when advertising
    // can't begin now.
    settings->set(kAdvertiserDataKey, PVTypeRef(PVDictionary::create(std::move(stored))));
    settings->synchronize();
    QJ_PROXIMITY_STRUCTURED("{\"msg%{public}.0s\":\"oV: Storing beacon advertisement data\", "
                            "\"beacon\":\"%{private}s\", \"power\":%{public}d}",
                            region->description().c_str(), power);
    // A copy is kept, so later changes to the caller's region don't reach the beacon being
    // advertised.
    fAdvertisedRegion = *region->copy();
    return startBeaconAdvertising();
}

bool QJBTLEBeaconProviderConcrete::startBeaconAdvertising() {
    MutexLock lock(mutex());
    // With nothing to advertise, the manager is released too. This is the path on which a delegate
    // callback can lose its own manager.
    if (!fAdvertisedRegion) {
        QJ_PROXIMITY_ERROR("Start advertising called when we have no region");
        stopBeaconAdvertising();
        return false;
    }
    // The manager is made at the first need and then reused until stopBeaconAdvertising. The
    // delegate comes first because the manager is given a plain pointer to it.
    if (!fPeripheralManager) {
        fPeripheralDelegate = std::make_unique<QJPeripheralManagerDelegate>(fSilo, this);
        auto dispatch = std::dynamic_pointer_cast<QJDispatchSilo>(fSilo);
        // The manager needs a dispatch queue for its callbacks, so a silo of another type gives no
        // manager and the start fails.
        if (dispatch)
            fPeripheralManager = PVPeripheralManager::create(fPeripheralDelegate.get(), dispatch->queue());
        if (!fPeripheralManager) {
            QJ_PROXIMITY_ERROR("Can't allocate peripheral manager");
            return false;
        }
    }
    const int state = fPeripheralManager->state();
    // Still a success: the region is remembered, and the delegate calls this method again when the
    // manager reports that it is powered on. A newly made manager usually takes this way first.
    if (state != kPVPeripheralManagerStatePoweredOn) {
        QJ_PROXIMITY_WARNING("#Warning BT state not yet powered %{public}d", state);
        return true;
    }
    // The old advertisement has to end before the new payload is given, because region or power
    // may have changed since.
    if (fPeripheralManager->isAdvertising()) {
        QJ_PROXIMITY_DEFAULT("oV: Stopping previous advertising");
        fPeripheralManager->stopAdvertising();
    }
    // Left empty for -1, so that the region's payload falls back to its default power.
    std::optional<int32_t> measuredPower;
    if (fAdvertisedPower != -1) {
        measuredPower = fAdvertisedPower;
        QJ_PROXIMITY_STRUCTURED("{\"msg%{public}.0s\":\"oV: Setting beacon power\", \"power\":%{public}d}",
                                fAdvertisedPower);
    }
    const auto payload = fAdvertisedRegion->peripheralData(measuredPower);
    if (!payload) {
        QJ_PROXIMITY_ERROR("Error starting beacon advertising %{private}s, power %{public}d",
                           fAdvertisedRegion->description().c_str(), fAdvertisedPower);
        return false;
    }
    QJ_PROXIMITY_STRUCTURED(
        "{\"msg%{public}.0s\":\"oV: Starting beacon advertising\", \"beacon\":\"%{private}s\", "
        "\"power\":%{public}d}",
        fAdvertisedRegion->description().c_str(), fAdvertisedPower);
    // True means only that the start was asked for; its outcome arrives later in
    // peripheralManagerDidStartAdvertising.
    fPeripheralManager->startAdvertising(*payload);
    return true;
}

void QJBTLEBeaconProviderConcrete::stopBeaconAdvertising() {
    // Takes no lock itself: advertiseSelfAsBeaconForRegion and startBeaconAdvertising call it with
    // the mutex held. The remembered region and the settings are left as they are.
    QJ_PROXIMITY_STRUCTURED("{\"msg%{public}.0s\":\"oV: shutdown beacons and peripheral manager\"}");
    if (fPeripheralManager)
        fPeripheralManager->stopAdvertising();
    // The manager first: once it is gone, nothing more reaches the delegate.
    fPeripheralManager.reset();
    fPeripheralDelegate.reset();
}

void QJBTLEBeaconProviderConcrete::beaconAdvertiseFromDefaults() {
    MutexLock lock(mutex());
    fAdvertisedRegion.reset();
    PVTypeRef value;
    // No stored entry is the normal case of a device that was never asked to advertise, so it ends
    // without an error.
    if (!QJDaemonSettings::instance()->get(kAdvertiserDataKey, value) || !value)
        return;
    QJ_PROXIMITY_DEFAULT("oV: Read Orvane Advertiser data");
    auto stored = PVCast<PVDictionary>(value);
    // A stored value that isn't a dictionary ends up in the same branch as one without a UUID.
    auto uuidText = stored ? stored->valueForKeyAs<PVString>("UUID") : nullptr;
    if (!uuidText) {
        QJ_PROXIMITY_ERROR("Can't enable beacon advertising as requested, no uuid");
        return;
    }
    // Minus one marks a part as not given, since valid numbers start at 0.
    const int32_t major = storedInteger(stored, "major", -1);
    const int32_t minor = storedInteger(stored, "minor", -1);
    fAdvertisedPower = storedInteger(stored, "power", -1);
    const auto uuid = QJBeaconRegion::parseUUID(uuidText->str());
    if (!uuid) {
        QJ_PROXIMITY_ERROR("problem with UUID generation %{private}s", uuidText->str().c_str());
        return;
    }
    // Major 5 and minor 0 give a full region, major 5 alone gives UUID and major. A minor without
    // a major is dropped, because a minor has a meaning only under its major.
    if (major >= 0 && minor >= 0)
        fAdvertisedRegion.emplace(*uuid, uint16_t(major), uint16_t(minor), kAdvertisedRegionIdentifier);
    else if (major >= 0)
        fAdvertisedRegion.emplace(*uuid, uint16_t(major), kAdvertisedRegionIdentifier);
    else
        fAdvertisedRegion.emplace(*uuid, kAdvertisedRegionIdentifier);
    startBeaconAdvertising();
}

void QJPeripheralManagerDelegate::peripheralManagerDidUpdateState(PVPeripheralManager& manager) {
    const int state = manager.state();
    QJ_PROXIMITY_DEFAULT("oV: BT Peripheral manager state update: %{public}d", state);
    // Other states need no action here: the region stays remembered until a power-on report
    // arrives.
    if (state != kPVPeripheralManagerStatePoweredOn)
        return;
    QJ_PROXIMITY_DEFAULT("oV: Attempt start");
    // The manager was created with this silo's queue, so its callbacks are expected there; the
    // provider is then called directly.
    fSilo->assertInside();
    // May release the manager and this delegate: nothing of either is touched afterwards.
    fProvider->startBeaconAdvertising();
}

void QJPeripheralManagerDelegate::peripheralManagerDidStartAdvertising(
    PVPeripheralManager&, const std::optional<std::string>& error) {
    // A failure is only logged. The region stays remembered, so the next power-on report or call
    // to startBeaconAdvertising tries again.
    if (error) {
        QJ_PROXIMITY_WARNING("#Warning BT Peripheral manager error on advertising start attempt, %{private}s",
                             error->c_str());
        return;
    }
    QJ_PROXIMITY_STRUCTURED("{\"msg%{public}.0s\":\"oV: BT Peripheral manager started advertising\"}");
}
