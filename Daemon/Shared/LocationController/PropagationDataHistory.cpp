/*
 * Decides from a few remembered continuous times whether a trigger may become a dead-reckoned
 * position. saveData feeds it after a fix was handled, the two shallPropagate methods read what it
 * kept, and getSeedData then lends the new solution the quality fields of the last real fix. A
 * recent propagation on one side also holds back the other side.
 */
#include "Daemon/Shared/LocationController/PropagationDataHistory.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Time/PVTime.h"

#include <cmath>

void PropagationDataHistory::saveData(const QJLocationProvider_Type::NotificationData& data) {
    const int type = data.location.type;
    const bool propagated = data.locationPrivate.isMatcherPropagatedCoordinates;
    const double t = data.locationPrivate.machContinuousTime;
    if (type == kQJLocationTypeGPS || type == kQJLocationTypeGPSCoarse) {
        // A propagated solution must not replace the real fix: its time would make the side look
        // fresh and block the next propagation.
        if (propagated)
            fLastGPSPropagationTime = t;
        else
            fLastGPSLocation = data;
    } else if (type == kQJLocationTypeAccessory) {
        if (propagated)
            fLastAccessoryPropagationTime = t;
        else
            fLastAccessoryLocation = data;
    } else {
        return;
    }
    // Every GNSS fix is saved: a debug line.
    QJ_LEGACY_DEBUG(
        "%{public}.1lf,DeadReckoning,%{public}s,%{public}s,time,%{public}.1lf,machCont,%{public}.1lf,"
        "%{private}.8lf,%{private}.8lf",
        PVAbsoluteTimeGetCurrent(), propagated ? "not saved" : "saved", QJLocationTypeToString(type),
        +data.location.timestamp, t, +data.location.coordinate.latitude, +data.location.coordinate.longitude);
}

// Example: with an accessory fix at 98, no GNSS data and reports at 100 and 101, the first report
// is refused as the start of a run and the second is accepted, since the fix is then 3 s old.
bool PropagationDataHistory::shallPropagateAccessory(double t) {
    const double accessoryTime = fLastAccessoryLocation.locationPrivate.machContinuousTime;
    const double gpsTime = fLastGPSLocation.locationPrivate.machContinuousTime;
    QJ_LEGACY_DEFAULT(
        "%{public}.1lf,DeadReckoning,%{public}.2lf,fLastPASCDVelocityNotificationTime,%{public}.2lf,"
        "fLastAccessoryLocation,%{public}.2lf,fLastGPSLocationTime,%{public}.2lf,"
        "fLastGPSPropagationTime,%{public}.2lf",
        PVAbsoluteTimeGetCurrent(), t, fLastPASCDVelocityNotificationTime, accessoryTime, gpsTime,
        fLastGPSPropagationTime);
    const bool noRecentGpsPropagation =
        fLastGPSPropagationTime < 0 || std::fabs(t - fLastGPSPropagationTime) > kMinimumInterval;
    // The first report after a gap only starts a run.
    const bool reportsContinue = fLastPASCDVelocityNotificationTime > 0 &&
                                 std::fabs(t - fLastPASCDVelocityNotificationTime) < kReportContinuityWindow;
    // The two sides treat a missing fix differently. Without an accessory fix there is nothing to
    // continue from, so the answer is no, while a missing GNSS fix counts as old.
    const bool accessoryFixIsOld = accessoryTime > 0.001 && std::fabs(t - accessoryTime) >= kMinimumInterval;
    const bool gpsFixIsOld = gpsTime < 0.001 || std::fabs(t - gpsTime) >= kMinimumInterval;
    // Stored after the checks, because reportsContinue needs the time of the previous report.
    fLastPASCDVelocityNotificationTime = t;
    return noRecentGpsPropagation && reportsContinue && accessoryFixIsOld && gpsFixIsOld;
}

bool PropagationDataHistory::shallPropagateGPS(double t) const {
    QJ_LEGACY_DEFAULT("%{public}.1lf,DeadReckoning,%{public}.2lf,fLastAccessoryPropagationTime,%{public}.2lf",
                      PVAbsoluteTimeGetCurrent(), t, fLastAccessoryPropagationTime);
    // A negative time means no accessory propagation has been saved yet.
    return fLastAccessoryPropagationTime < 0 ||
           std::fabs(t - fLastAccessoryPropagationTime) > kMinimumInterval;
}

void PropagationDataHistory::getSeedData(int type, QJLocationProvider_Type::NotificationData& out) const {
    const QJDaemonLocation& source =
        type == kQJLocationTypeAccessory ? fLastAccessoryLocation.location : fLastGPSLocation.location;
    out.location.confidence = source.confidence;
    out.location.integrity = source.integrity;
    out.location.referenceFrame = source.referenceFrame;
    out.location.lifespan = source.lifespan;
}
