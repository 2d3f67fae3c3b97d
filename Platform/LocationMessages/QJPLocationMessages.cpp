/*
 * Copies the plain location record into the generated message, carrying over which properties are
 * set as well as their values. The message is cleared first, then each optional that holds a value
 * is copied, the three activities through one shared helper. A caller can refill a message it
 * keeps or get a new one by value.
 */
#include "Platform/LocationMessages/QJPLocationMessages.h"

namespace {
// Sets all four fields, zeros included, because the plain activity has no unset state of its own.
void activity(const QJPMotionActivity& a, qjp::QJPMotionActivity& m) {
    m.set_type(a.type);
    m.set_confidence(a.confidence);
    m.set_starttime(a.startTime);
    m.set_mounted(a.mounted);
}
} // namespace

void QJPLocationToMessage(const QJPLocation& l, qjp::QJPLocation& m) {
    // A reused message would otherwise keep fields that this record leaves unset.
    m.Clear();
    // Tests presence, not value: a latitude of 0 is still written.
    if (l.latitude)
        m.set_latitude(*l.latitude);
    if (l.longitude)
        m.set_longitude(*l.longitude);
    if (l.horizontalAccuracy)
        m.set_horizontalaccuracy(*l.horizontalAccuracy);
    if (l.timestamp)
        m.set_timestamp(*l.timestamp);
    if (l.provider)
        m.set_provider(*l.provider);
    if (l.speed)
        m.set_speed(*l.speed);
    if (l.speedAccuracy)
        m.set_speedaccuracy(*l.speedAccuracy);
    if (l.course)
        m.set_course(*l.course);
    if (l.courseAccuracy)
        m.set_courseaccuracy(*l.courseAccuracy);
    if (l.altitude)
        m.set_altitude(*l.altitude);
    if (l.verticalAccuracy)
        m.set_verticalaccuracy(*l.verticalAccuracy);
    // The mutable accessor marks the submessage as present, so it may only be called inside the
    // check.
    if (l.rawMotionActivity)
        activity(*l.rawMotionActivity, *m.mutable_rawmotionactivity());
    if (l.motionActivity)
        activity(*l.motionActivity, *m.mutable_motionactivity());
    if (l.dominantMotionActivity)
        activity(*l.dominantMotionActivity, *m.mutable_dominantmotionactivity());
    if (l.motionVehicleConnected)
        m.set_motionvehicleconnected(*l.motionVehicleConnected);
    if (l.motionVehicleConnectedStateChanged)
        m.set_motionvehicleconnectedstatechanged(*l.motionVehicleConnectedStateChanged);
}

qjp::QJPLocation QJPLocationMessage(const QJPLocation& location) {
    qjp::QJPLocation m;
    QJPLocationToMessage(location, m);
    return m;
}
