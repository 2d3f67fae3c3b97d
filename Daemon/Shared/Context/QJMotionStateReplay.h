#pragma once
// The motion-state services' replay records ("LogMotionStateReplay"): each input is written both to the
// binary sensor log and, when the motion-sensor logger exists, as a motion-sensor log item stamped with
// the current absolute time, so that a classification can be replayed. Any thread.
#include <atomic>
#include <cstdint>

struct QJDaemonLocation;

namespace QJMotionStateReplay {

// The process's batch counter: it holds the next batch's number, 0 for the first batch of the process,
// and goes up by one after each batch, so that every sample of a batch carries the same number.
std::atomic<uint32_t>& batchCounter();
// One accelerometer sample of the numbered batch.
void logAccelBatch(double timestamp, float x, float y, float z, uint32_t batch);
// A location the coprocessor variant heard; latitude and longitude only with withLatLong
// ("LogLatLongToBinary"), 0 otherwise.
void logLocation(const QJDaemonLocation& location, bool withLatLong);
// The touch state with the touch's monotonic time.
void logTouch(bool touched, double timestamp);
void logVibration(bool vibrating);

} // namespace QJMotionStateReplay
