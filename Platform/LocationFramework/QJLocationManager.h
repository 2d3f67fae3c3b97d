#pragma once
// QJLocationManager: the location framework's public manager, as an in-process client of the daemon
// uses it: opened for an effective bundle, it starts and stops location updates at a desired accuracy
// and monitors circular regions (QJCircularRegion), and tells its delegate of locations, region events,
// failures and authorization changes. It is a thin face over a PVLocationFramework client.
//
// Create, use and release it on the main queue; its delegate is called there (the framework's events
// arrive there), and a delegate that has gone is simply not called. Right after creation the delegate
// hears the bundle's current authorization status (read off the main queue, told on it), when the
// framework can tell it. Without an installed framework the manager is inert: nothing starts, region
// monitoring is unavailable and the delegate hears nothing.
#include "Platform/LocationFramework/PVLocation.h"
#include "Platform/LocationFramework/PVLocationFramework.h"

#include <memory>
#include <string>
#include <vector>

class QJLocationManager;

// The accuracy constants the manager understands (metres; best is -1).
constexpr double kQJLocationAccuracyBest = -1;
constexpr double kQJLocationAccuracyHundredMeters = 100;
constexpr double kQJLocationAccuracyThreeKilometers = 3000;

// Authorization statuses as the delegate hears them.
enum QJAuthorizationStatus : int {
    kQJAuthorizationStatusNotDetermined = 0,
    kQJAuthorizationStatusRestricted = 1,
    kQJAuthorizationStatusDenied = 2,
    kQJAuthorizationStatusAuthorizedAlways = 3,
    kQJAuthorizationStatusAuthorizedWhenInUse = 4,
};

class QJCircularRegion {
public:
    QJCircularRegion() = default;
    // A region monitored also while the paired phone is near.
    static QJCircularRegion initNearbyAllowedWithCenter(double latitude, double longitude, double radius,
                                                        std::string identifier);
    static QJCircularRegion initWithCenter(double latitude, double longitude, double radius,
                                           std::string identifier);
    static QJCircularRegion fromFramework(const PVLocationFramework::CircularRegion& region);

    double latitude() const { return fRegion.latitude; }
    double longitude() const { return fRegion.longitude; }
    double radius() const { return fRegion.radius; }
    const std::string& identifier() const { return fRegion.identifier; }
    bool nearbyAllowed() const { return fRegion.nearbyAllowed; }
    const PVLocationFramework::CircularRegion& framework() const { return fRegion; }

private:
    PVLocationFramework::CircularRegion fRegion;
};

class QJLocationManagerDelegate {
public:
    virtual ~QJLocationManagerDelegate() = default;
    virtual void locationManagerDidUpdateLocations(QJLocationManager&,
                                                   const std::vector<PVLocationFramework::Location>&) {}
    virtual void locationManagerDidFailWithError(QJLocationManager&, long /*error*/) {}
    virtual void locationManagerDidEnterRegion(QJLocationManager&, const QJCircularRegion&) {}
    virtual void locationManagerDidExitRegion(QJLocationManager&, const QJCircularRegion&) {}
    virtual void locationManagerDidStartMonitoringForRegion(QJLocationManager&, const QJCircularRegion&) {}
    virtual void locationManagerMonitoringDidFailForRegion(QJLocationManager&, const QJCircularRegion&,
                                                           long /*error*/) {}
    virtual void locationManagerDidDetermineState(QJLocationManager&, int /*state*/,
                                                  const QJCircularRegion&) {}
    virtual void locationManagerDidChangeAuthorizationStatus(QJLocationManager&, int /*status*/) {}
};

class QJLocationManager : public std::enable_shared_from_this<QJLocationManager> {
    struct Passkey {};

public:
    static std::shared_ptr<QJLocationManager> createWithEffectiveBundlePath(const std::string& bundlePath);
    QJLocationManager(Passkey, std::string bundlePath);
    ~QJLocationManager();
    QJLocationManager(const QJLocationManager&) = delete;
    QJLocationManager& operator=(const QJLocationManager&) = delete;

    void setDelegate(std::weak_ptr<QJLocationManagerDelegate> delegate) { fDelegate = std::move(delegate); }
    void setDesiredAccuracy(double accuracy) { fDesiredAccuracy = accuracy; }
    double desiredAccuracy() const { return fDesiredAccuracy; }

    void startUpdatingLocation();
    void stopUpdatingLocation();
    bool isMonitoringAvailableForCircularRegions() const;
    void startMonitoringForRegion(const QJCircularRegion& region);
    void stopMonitoringForRegion(const QJCircularRegion& region);
    void requestStateForRegion(const QJCircularRegion& region);

private:
    void open();
    void onEvent(int eventType, const PVDictionaryRef& info);

    std::string fBundlePath;
    std::weak_ptr<QJLocationManagerDelegate> fDelegate;
    double fDesiredAccuracy = kQJLocationAccuracyBest;
    PVLocationFramework::ClientRef fClient;
};
