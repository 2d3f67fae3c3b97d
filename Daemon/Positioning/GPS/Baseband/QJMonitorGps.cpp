/*
 * Filters satellite fixes for harvesting and keeps the counters that decide when harvesting may
 * start and when it pauses. The External delivers notifications to onGpsNotification, which drops
 * unusable fixes, corrects the altitude, updates the warming, clamp and speed state, and passes
 * the fix to the receiver as raw and, if the controller agrees, as validated.
 * isGpsHarvestingEligible answers from those same counters, so they must be up to date before the
 * controller is asked. Changes of speed state or simulation make the controller re-evaluate its
 * own harvesting state.
 */
#include "Daemon/Positioning/GPS/Baseband/QJMonitorGps.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/Baseband/QJGeoidModel.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"

#include <cmath>

QJMonitorGps::QJMonitorGps(std::shared_ptr<QJIntersiloUniverse> universe,
                           std::shared_ptr<QJMonitorGpsInterface::External> external,
                           std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                           std::shared_ptr<QJMonitorGpsInterface::GpsReceiver> receiver)
    : fUniverse(std::move(universe)), fExternal(std::move(external)), fController(std::move(controller)),
      fReceiver(std::move(receiver)) {
    // Both settings are read once, here; a change made later does not reach an object that already
    // exists.
    const auto& settings = *QJDaemonSettings::instance();
    settings.getExact("StationaryLocationHarvest", fStationaryLocationHarvest);
    if (fStationaryLocationHarvest)
        GPS_LOG_DEBUG("StationaryLocationHarvest enabled");
    settings.getExact("IgnoreVehicularSpeed", fIgnoreVehicularSpeed);
    if (fIgnoreVehicularSpeed)
        GPS_LOG_DEBUG("ignore vehicular speed");
}

QJMonitorGps::~QJMonitorGps() = default;

void QJMonitorGps::stopGpsNotifications() {
    fExternal->teardownClients();
}

// The provider mask is asked for once and the answer kept in the optional, so later calls cost
// nothing.
bool QJMonitorGps::isSupported() {
    if (!fSupported)
        fSupported = (QJPlatformInfo::getProviders() & QJPlatformInfo::kProviderLocationGps) != 0;
    return *fSupported;
}

// An unsupported device or an unchanged state returns early, which keeps each registration paired
// with exactly one unregistration.
void QJMonitorGps::gpsHarvesting(bool on) {
    if (!isSupported() || on == fHarvesting)
        return;
    if (on) {
        GPS_LOG("HARVEST: starting gps harvesting.");
        fExternal->registerForGpsNotification(QJLocationProvider_Type::kNotificationLocationBystander);
        fExternal->registerForAccessoryNotification(QJLocationProvider_Type::kNotificationLocationBystander);
    } else {
        GPS_LOG("HARVEST: stopping gps harvesting.");
        fExternal->unregisterForGpsNotification(QJLocationProvider_Type::kNotificationLocationBystander);
        fExternal->unregisterForAccessoryNotification(QJLocationProvider_Type::kNotificationLocationBystander);
        // Forgets the last harvested fix, so the next session does not count clamps against a
        // position from this one.
        fLastHarvestedLocation = QJDaemonLocation{};
    }
    fHarvesting = on;
}

void QJMonitorGps::initHarvesting() {
    GPS_LOG("getting GPS notifications");
    // The clients get this object as their target before the first registration. The simulation
    // notification is registered here, apart from gpsHarvesting, which only switches the bystander
    // one.
    fExternal->setupClients(this);
    fExternal->registerForGpsNotification(QJLocationProvider_Type::kNotificationSimulation);
}

void QJMonitorGps::registerForNotification(QJLocationProvider_Type::Notification n) {
    fExternal->registerForGpsNotification(n);
}

void QJMonitorGps::unregisterForNotification(QJLocationProvider_Type::Notification n) {
    fExternal->unregisterForGpsNotification(n);
}

bool QJMonitorGps::isVehicularSpeedAchieved() {
    return fIgnoreVehicularSpeed || fVehicularSpeedAchieved;
}

// Acts on changes only, so a run of fast fixes triggers one controller update, not one per fix.
// The flag is stored before the call, so a controller that asks back sees the new value.
void QJMonitorGps::setVehicularSpeedAchieved(bool achieved) {
    if (achieved == fVehicularSpeedAchieved)
        return;
    fVehicularSpeedAchieved = achieved;
    GPS_LOG_INFO("{\"msg%{public}.0s\":\"vehicular speed achieved\", \"vehicularSpeedAchieved\":%{private}hhd}",
                 "", static_cast<char>(achieved));
    fController->updateHarvestingState();
}

void QJMonitorGps::onGpsNotification(int client, QJLocationProvider_Type::Notification n,
                                     const QJLocationProvider_Type::NotificationData& received) {
    // Works on a copy because the altitude may be rewritten below; fix refers into it, so both
    // receiver calls get the corrected value.
    QJLocationProvider_Type::NotificationData data = received;
    if (data.spoofed) {
        GPS_LOG_DEBUG("Location is spoofed, do not harvest");
        return;
    }
    // A simulation change is handled before the fix checks, as only its active flag is read, never
    // its location.
    if (n == QJLocationProvider_Type::kNotificationSimulation) {
        GPS_LOG_DEBUG("Got GPS location simulation %{public}s notification",
                      data.active ? "enabled" : "disabled");
        fController->updateHarvestingState();
        return;
    }
    QJDaemonLocation& fix = data.location;
    if (!fController->isHarvestingAllowed() || fix.horizontalAccuracy < 0 ||
        fController->getCurrentTime() - fix.timestamp > kStaleAge)
        return;
    // One WGS84 frame, processed or raw, is enough to go on; the fix is dropped only when both
    // differ.
    if (fix.referenceFrame != kQJLocationReferenceFrameWGS84 &&
        fix.rawReferenceFrame != kQJLocationReferenceFrameWGS84) {
        GPS_LOG_DEBUG("{\"msg%{public}.0s\":\"We have no WGS84, anywhere! Only Chinese Granite\"}", "");
        return;
    }
    // The harvest keeps altitudes over the 10-degree geoid: an EGM08-referenced one is moved onto it.
    float undulation = 0;
    // Adding the model's undulation gives the height over the ellipsoid, and subtracting the
    // 10-degree one gives the height over that geoid. For altitude 100, undulation -30 and a
    // 10-degree value of -32 the result is 102. If the lookup fails, the altitude stays as
    // received.
    if (data.locationPrivate.undulationModel == 2 &&
        QJGeoidModel::getUndulationFromDefenseMappingAgency10by10Geoid(fix.coordinate.latitude,
                                                                       fix.coordinate.longitude, undulation))
        fix.altitude = fix.altitude + double(data.locationPrivate.undulation) - double(undulation);
    GPS_LOG_DEBUG("{\"msg%{public}.0s\":\"onGps\", \"location\":%{private, location:QJDaemonLocation}.*P}",
                  "", int(sizeof(QJDaemonLocation)), reinterpret_cast<const unsigned char*>(&fix));
    if (n != QJLocationProvider_Type::kNotificationLocation &&
        n != QJLocationProvider_Type::kNotificationLocationBystander)
        return;

    const double time = fix.timestamp;
    fLastFixTime = time;
    // Warming counts only while nothing was harvested for 180 s. A fix more than 180 s after the
    // previous counted one restarts at 0 and is then counted itself, so the count becomes 1.
    if (time - fLastHarvestedLocation.timestamp > kWarmingGap) {
        if (time - fWarmingTime > kWarmingGap) {
            GPS_LOG_DEBUG("GPS dropped out for %.3fs while warming - resetting count (from %d)",
                          time - fWarmingTime, fWarmingCount);
            fWarmingCount = 0;
            setVehicularSpeedAchieved(false);
        }
        fWarmingTime = time;
        ++fWarmingCount;
    }
    const QJDaemonLocation& last = fLastHarvestedLocation;
    // Compares with the last harvested fix, not the last received one. An equal position still
    // resets the count if it improves a poor accuracy: 80 m followed by 60 m resets, 80 m followed
    // by 90 m counts.
    if (fix.coordinate.latitude == last.coordinate.latitude &&
        fix.coordinate.longitude == last.coordinate.longitude &&
        (last.horizontalAccuracy <= 50 || last.horizontalAccuracy <= fix.horizontalAccuracy)) {
        GPS_LOG_DEBUG("location is clamped at <%{private}+.8f,%{private}+.8f> acc %.2f - count %d",
                      double(last.coordinate.latitude), double(last.coordinate.longitude),
                      double(last.horizontalAccuracy), fConsecutiveClampCount);
        ++fConsecutiveClampCount;
    } else {
        fConsecutiveClampCount = 0;
    }
    setVehicularSpeedAchieved(fix.speed >= kVehicularSpeed);
    // The raw callback also gets fixes that are refused for harvesting just below.
    fReceiver->onRawGpsLocation(fix);
    if (fController->isHarvestEligible(fix)) {
        // Stored before the callback, so getLastLocation already returns this fix while the
        // receiver handles it.
        fLastHarvestedLocation = fix;
        fReceiver->onValidatedGpsLocation(client, n, data);
    } else {
        GPS_LOG_DEBUG("not harvesting eligible - skipping");
    }
}

// Needs at least one accepted fix, even with IgnoreVehicularSpeed set. With the last fix at 1000
// s, 1180 s can still be moving and 1181 s cannot.
bool QJMonitorGps::isMoving(double now) {
    // A speed flag left from fixes that stopped coming says nothing about now.
    return isVehicularSpeedAchieved() && fLastFixTime > 0 && now - fLastFixTime <= kWarmingGap;
}

bool QJMonitorGps::isGpsHarvestingEligible(const QJDaemonLocation& location) const {
    // The absolute value also refuses a timestamp more than 5 s ahead of the clock, and the
    // negated comparison refuses a NaN age.
    const double age = std::fabs(fController->getCurrentTime() - location.timestamp);
    if (location.horizontalAccuracy < 0 || !(age <= kStaleAge)) {
        GPS_LOG_DEBUG("invalid/stale location (age %.3fs) - ignoring", age);
        return false;
    }
    if (fWarmingCount < kWarmingCount) {
        GPS_LOG_DEBUG("not harvesting yet; GPS warming count is %d < %d", fWarmingCount, kWarmingCount);
        return false;
    }
    // The 180th repeat in a row still passes and the 181st is refused, until a differing fix sets
    // the count back to 0.
    if (fConsecutiveClampCount >= kClampLimit && !fStationaryLocationHarvest) {
        GPS_LOG_DEBUG("%d consecutive clamps at <%{private}+.8f,%{private}+.8f> - not harvesting",
                      fConsecutiveClampCount, double(fLastHarvestedLocation.coordinate.latitude),
                      double(fLastHarvestedLocation.coordinate.longitude));
        return false;
    }
    return true;
}
