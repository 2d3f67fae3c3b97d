#pragma once
// What the location controller asks of its fix post-processing: the integrity check, the location filter
// and its estimate, map matching, vehicle speed and the inputs that steer them. The daemon answers it
// with the location filter controller (QJLocationControllerMakeFilter); tests give their own, so that
// the controller's rules are checked against chosen filter answers.
//
// Owned by the location controller, called only on its silo under its mutex.
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"

#include <memory>

class QJIntersiloUniverse;
namespace QJDaemonStats_Type {
struct LocationMapMatching;
}

class QJLocationControllerFilter {
public:
    virtual ~QJLocationControllerFilter() = default;

    // True: the integrity monitor rejects the fix. The monitor may enlarge the fix's horizontal accuracy
    // or raise its integrity in data, which the controller then goes on with.
    virtual bool updateIM(QJLocationProvider_Type::NotificationData& data) = 0;
    // True when the filter took the fix; getFilteredLocation then gives the estimate.
    virtual bool filterLocation(const QJLocationProvider_Type::NotificationData& data) = 0;
    // True when the estimate's horizontal accuracy is 0 or more.
    virtual bool getFilteredLocation(QJDaemonLocation& out) = 0;
    virtual void resetFilter() = 0;

    // Map matching may rewrite the fix and its private part in place.
    virtual bool matchLocation(QJDaemonLocation& location, QJDaemonLocationPrivate& privatePart) = 0;
    virtual bool matchPropagatedCoordinates(QJLocationProvider_Type::NotificationData& data) = 0;
    virtual void startMapMatching() = 0;
    virtual void stopMapMatching() = 0;
    virtual void resetMapMatching() = 0;
    // Fills the map matcher's counters since the last call (0 without a matcher).
    virtual void getMapMatchingMetrics(QJDaemonStats_Type::LocationMapMatching& record) = 0;

    virtual void setGpsSignalQuality(int quality) = 0;
    virtual void setGpsAssistantHasClients(int notification, bool hasClients) = 0;
    virtual void updateAirborneActivity(bool isAirborne) = 0;
    virtual void updateVehicleSpeedWithLocation(const QJDaemonLocation& location, bool& valid,
                                                double& speed) = 0;
    virtual void updateVehicleSpeedFromAccessory(double time, double speed, bool& valid,
                                                 double& outSpeed) = 0;
};

// The location filter controller behind this face, built with the controller's universe.
std::unique_ptr<QJLocationControllerFilter>
QJLocationControllerMakeFilter(const std::shared_ptr<QJIntersiloUniverse>& universe);
