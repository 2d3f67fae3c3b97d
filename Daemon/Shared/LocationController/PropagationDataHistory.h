#pragma once
// PropagationDataHistory: when the location controller may publish a dead-reckoned position. It keeps
// the last real accessory fix and the last real GNSS fix, and when each side was last propagated, so
// that a side is propagated only while it has no fresh fix of its own and not more often than every 3 s.
// Every time here is continuous time (seconds, counting sleep): a payload's
// locationPrivate.machContinuousTime, a vehicle-speed report's vehicleSpeed.machContinuousTime.
//
// A member of the location controller, touched only on its silo under its mutex; never reset.
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"

class PropagationDataHistory {
public:
    // Records a fix the controller processes: a real accessory (3) or GNSS (1, 9) fix is kept; a
    // propagated one (isMatcherPropagatedCoordinates) only moves its side's propagation time. Other types
    // are ignored.
    void saveData(const QJLocationProvider_Type::NotificationData& data);
    // Whether a vehicle-speed report at continuous time t becomes a propagated accessory solution. The
    // report's time is remembered in every case.
    bool shallPropagateAccessory(double t);
    // Whether a GNSS propagation trigger at continuous time t becomes a propagated GNSS solution.
    bool shallPropagateGPS(double t) const;
    // Copies confidence, integrity, referenceFrame and lifespan of the kept accessory fix (type 3) or GNSS
    // fix (any other type) into out's location.
    void getSeedData(int type, QJLocationProvider_Type::NotificationData& out) const;

    static constexpr double kMinimumInterval = 3;         // seconds between a fix or propagation and the next
    static constexpr double kReportContinuityWindow = 10; // seconds: an older previous report breaks the run

private:
    QJLocationProvider_Type::NotificationData fLastAccessoryLocation;
    QJLocationProvider_Type::NotificationData fLastGPSLocation;
    double fLastPASCDVelocityNotificationTime = -1;
    double fLastAccessoryPropagationTime = -1;
    double fLastGPSPropagationTime = -1;
};
