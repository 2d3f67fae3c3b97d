#include "Platform/LocationFramework/QJLocationManager.h"

#include "Platform/Core/PVData.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <optional>

QJCircularRegion QJCircularRegion::initNearbyAllowedWithCenter(double latitude, double longitude,
                                                               double radius, std::string identifier) {
    QJCircularRegion region = initWithCenter(latitude, longitude, radius, std::move(identifier));
    region.fRegion.nearbyAllowed = true;
    return region;
}

QJCircularRegion QJCircularRegion::initWithCenter(double latitude, double longitude, double radius,
                                                  std::string identifier) {
    QJCircularRegion region;
    region.fRegion.latitude = latitude;
    region.fRegion.longitude = longitude;
    region.fRegion.radius = radius;
    region.fRegion.identifier = std::move(identifier);
    return region;
}

QJCircularRegion QJCircularRegion::fromFramework(const PVLocationFramework::CircularRegion& region) {
    QJCircularRegion out;
    out.fRegion = region;
    return out;
}

std::shared_ptr<QJLocationManager>
QJLocationManager::createWithEffectiveBundlePath(const std::string& bundlePath) {
    auto manager = std::make_shared<QJLocationManager>(Passkey{}, bundlePath);
    manager->open();
    return manager;
}

QJLocationManager::QJLocationManager(Passkey, std::string bundlePath) : fBundlePath(std::move(bundlePath)) {}

QJLocationManager::~QJLocationManager() {
    if (fClient) {
        fClient->stopLocationUpdates();
        fClient->invalidate();
    }
}

void QJLocationManager::open() {
    auto framework = PVLocationFramework::shared();
    if (!framework)
        return;
    std::weak_ptr<QJLocationManager> weak = weak_from_this();
    fClient = framework->createClient(
        std::nullopt, fBundlePath,
        [weak](const PVLocationFramework::ClientRef&, int eventType, const PVDictionaryRef& info) {
            if (auto self = weak.lock())
                self->onEvent(eventType, info);
        });
    if (!fClient)
        return;
    // The read may ask the daemon's client manager synchronously: not from the main queue.
    PVDispatchQueue::global()->async([weak, client = fClient, path = fBundlePath] {
        int status = 0;
        if (!client->retrieveAuthorizationStatus(std::nullopt, path, status))
            return;
        PVDispatchQueue::main()->async([weak, status] {
            auto self = weak.lock();
            if (auto delegate = self ? self->fDelegate.lock() : nullptr)
                delegate->locationManagerDidChangeAuthorizationStatus(*self, status);
        });
    });
}

void QJLocationManager::startUpdatingLocation() {
    if (fClient)
        fClient->startLocationUpdates(int(fDesiredAccuracy), -1);
}

void QJLocationManager::stopUpdatingLocation() {
    if (fClient)
        fClient->stopLocationUpdates();
}

bool QJLocationManager::isMonitoringAvailableForCircularRegions() const {
    return fClient && fClient->isRegionMonitoringAvailable();
}

void QJLocationManager::startMonitoringForRegion(const QJCircularRegion& region) {
    if (fClient)
        fClient->startMonitoringRegion(region.framework());
}

void QJLocationManager::stopMonitoringForRegion(const QJCircularRegion& region) {
    if (fClient)
        fClient->stopMonitoringRegion(region.framework());
}

void QJLocationManager::requestStateForRegion(const QJCircularRegion& region) {
    if (fClient)
        fClient->requestRegionState(region.framework());
}

void QJLocationManager::onEvent(int eventType, const PVDictionaryRef& info) {
    auto delegate = fDelegate.lock();
    if (!delegate)
        return;
    using namespace PVLocationFramework;
    switch (eventType) {
    case kEventLocation: {
        std::vector<uint8_t> record;
        std::vector<Location> locations;
        if (getLocation(info, record)) {
            locations.push_back(Location::fromRecord(record.data(), record.size()));
        } else if (auto batch = info ? info->valueForKeyAs<PVData>(kLocationsKey) : nullptr) {
            for (size_t at = 0; at + Location::kRecordSize <= batch->length(); at += Location::kRecordSize)
                locations.push_back(Location::fromRecord(batch->bytes() + at, Location::kRecordSize));
        }
        if (!locations.empty())
            delegate->locationManagerDidUpdateLocations(*this, locations);
        return;
    }
    case kEventError: {
        long error = 0;
        getError(info, error);
        delegate->locationManagerDidFailWithError(*this, error);
        return;
    }
    case kEventAuthorizationChange: {
        int status = 0;
        if (getAuthorizationStatus(info, status))
            delegate->locationManagerDidChangeAuthorizationStatus(*this, status);
        return;
    }
    default:
        break;
    }
    CircularRegion region;
    if (!getRegion(info, region))
        return;
    const QJCircularRegion r = QJCircularRegion::fromFramework(region);
    switch (eventType) {
    case kEventRegionEntered:
        delegate->locationManagerDidEnterRegion(*this, r);
        break;
    case kEventRegionExited:
        delegate->locationManagerDidExitRegion(*this, r);
        break;
    case kEventRegionMonitoringStarted:
        delegate->locationManagerDidStartMonitoringForRegion(*this, r);
        break;
    case kEventRegionMonitoringFailed: {
        long error = kRegionErrorFailure;
        getError(info, error);
        delegate->locationManagerMonitoringDidFailForRegion(*this, r, error);
        break;
    }
    case kEventRegionState: {
        int state = kRegionStateUnknown;
        getRegionState(info, state);
        delegate->locationManagerDidDetermineState(*this, state, r);
        break;
    }
    default:
        break;
    }
}
