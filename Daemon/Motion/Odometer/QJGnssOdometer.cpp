/*
 * Chooses the odometry engine in the constructor, then hands each GNSS epoch to the odometry
 * interface along with the epoch before it. A readable GPSOdometryType setting outranks the
 * constructor argument. Every constructor path installs exactly one engine, so the first update
 * already finds one in place.
 */
#include "Daemon/Motion/Odometer/QJGnssOdometer.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Odometer/QJGpsOdometryInterface.h"
#include "Daemon/Motion/Odometer/QJOdometerLog.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <string>

namespace {
// No hardware of this program prefers the smoother without the setting.
bool platformPrefersSmoother() {
    return false;
}
} // namespace

QJGnssOdometer::QJGnssOdometer(bool preferSmoother) : fOdometry(std::make_unique<QJGpsOdometryInterface>()) {
    auto useSubsampler = [this] {
        fOdometry->installSubsampler();
        QJ_COMMON_LOG(QJOdometerGnssLog(), kPVLogTypeDefault, 2, "GPSODOM,GPSOdometryType: SubSample");
    };
    auto useSmoother = [this] {
        fOdometry->installSmoother();
        QJ_COMMON_LOG(QJOdometerGnssLog(), kPVLogTypeDefault, 2, "GPSODOM,GPSOdometryType: Smoother");
    };
    std::string type;
    auto settings = QJDaemonSettings::instance();
    if (settings && settings->get("GPSOdometryType", type)) {
        if (type == "SubSample") {
            useSubsampler();
        } else if (type == "Smoother") {
            useSmoother();
        } else {
            QJ_COMMON_LOG(QJOdometerGnssLog(), kPVLogTypeFault, 0,
                          "GPSODOM,Invalid type for GPSOdometryType");
            // An unknown value falls back to the caller's preference alone; the platform check
            // applies only when the setting can't be read.
            preferSmoother ? useSmoother() : useSubsampler();
        }
    } else if (preferSmoother && platformPrefersSmoother()) {
        useSmoother();
    } else {
        useSubsampler();
    }
}

QJGnssOdometer::~QJGnssOdometer() = default;

void QJGnssOdometer::updateOdometer(GNSS::PerEpochData& epoch, const QJMotionActivity& activity) {
    if (!fOdometry) {
        QJ_COMMON_LOG(QJOdometerGnssLog(), kPVLogTypeFault, 0, "GPSODOM,no odometer interface object");
        return;
    }
    fOdometry->update(epoch, fPreviousEpoch, activity);
    // Copied after the update, so the copy also holds the odometry results just written. Copying
    // first would make the epoch its own predecessor, with a time step of zero.
    fPreviousEpoch = epoch;
}
