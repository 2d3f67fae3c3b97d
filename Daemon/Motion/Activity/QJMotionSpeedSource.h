#pragma once
// The speed source of a location, as the motion-state services and the coprocessor hub classify a fix.
// Kept apart from the other motion-state helpers so that the hub, below them, can use it. Any thread.
struct QJDaemonLocation;

namespace QJMotionStateUtils {

// 1: the location's own (GPS) speed; 2: the derived speed of a Wi-Fi location; 0: neither.
int speedSourceOf(const QJDaemonLocation& location, double derivedSpeed);

} // namespace QJMotionStateUtils
