#pragma once
// The motion-state services' replay records ("LogMotionStateReplay"): each input is written both to the
// binary sensor log and, when the motion-sensor logger exists, as a motion-sensor log item stamped with
// the current absolute time, so that a classification can be replayed. Any thread.
#include <cstdint>

struct QJDaemonLocation;

namespace QJMotionStateReplay {

// One accelerometer sample of the numbered batch.
void logAccelBatch(double timestamp, float x, float y, float z, uint32_t batch);
// A location the coprocessor variant heard; latitude and longitude only with withLatLong
// ("LogLatLongToBinary"), 0 otherwise.
void logLocation(const QJDaemonLocation& location, bool withLatLong);
// The touch state with the touch's monotonic time.
void logTouch(bool touched, double timestamp);
void logVibration(bool vibrating);

} // namespace QJMotionStateReplay
