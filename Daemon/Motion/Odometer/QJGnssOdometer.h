#pragma once
// QJGnssOdometer: the entry through which the GNSS controller and the accessory location provider feed
// every GNSS epoch into distance estimation. The odometry method is chosen once, at construction, from
// the setting "GPSOdometryType" ("SubSample" or "Smoother"); each epoch then goes to the odometry front
// end with the previous one, whose copy this object keeps. Owned by its user on the user's silo.
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"

#include <memory>

class QJGpsOdometryInterface;
struct QJMotionActivity;

class QJGnssOdometer {
public:
    explicit QJGnssOdometer(bool preferSmoother = false);
    ~QJGnssOdometer();

    // Fills the epoch's odometry fields.
    void updateOdometer(GNSS::PerEpochData& epoch, const QJMotionActivity& activity);

    const QJGpsOdometryInterface* odometryInterface() const { return fOdometry.get(); }
    const GNSS::PerEpochData& previousEpoch() const { return fPreviousEpoch; }

private:
    std::unique_ptr<QJGpsOdometryInterface> fOdometry;
    GNSS::PerEpochData fPreviousEpoch;
};
