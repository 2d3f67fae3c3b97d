#pragma once
// What the coprocessor hub and the SPU link write to the binary sensor log and the motion-sensor log:
// the replay logging of the hub's sensor inputs ("LogMotionStateReplay": accelerometer, gyro and
// barometer samples as emulator-replay records), vehicle connections while replay logging is on, and
// compass calibrations ("LogCompassCalibration"). The replay dispatchers run on the motion thread. The
// sample writers also serve the swim service's raw-sensor logging.
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJGyro.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class QJPressure;
namespace QJBinaryLogTypes {
class NonlinearBiasFit;
}

class QJMotionCoprocessorReplayLog {
public:
    // Adds a callback dispatcher to notification 0 of each sensor given (null: none), at 0.01 s for the
    // accelerometer and the gyro and 0.04 s for the barometer; the destructor removes them.
    QJMotionCoprocessorReplayLog(QJAccelerometer* accelerometer, QJGyro* gyro, QJPressure* barometer);
    ~QJMotionCoprocessorReplayLog();
    QJMotionCoprocessorReplayLog(const QJMotionCoprocessorReplayLog&) = delete;
    QJMotionCoprocessorReplayLog& operator=(const QJMotionCoprocessorReplayLog&) = delete;

private:
    struct Dispatchers;
    std::unique_ptr<Dispatchers> fDispatchers;
};

namespace QJMotionCoprocessorLogging {

// One sample as an emulator-replay record to the binary log and, when it runs, the motion-sensor log
// (stamped with the current absolute time); withSync adds the gyro sample's sync flag to both (without
// it the binary record's fsync is 0 and the item has none).
void writeAccelerometerSample(const QJAccelerometer::Sample& sample);
void writeGyroSample(const QJGyro::Sample& sample, bool withSync = false);
void writeVehicleConnection(double startTime, double endTime, bool connected);
// A motion state as a "MotionStateUpdate" record (stamped with the current absolute time) and the
// matching item. report: the report it was decoded from (sequence number, coprocessor time now,
// calibration type and workout detection time go out with it); none for a state received from the hub.
void writeMotionState(const QJMotionCoprocessorInterface::MotionState& state, const uint8_t* report = nullptr,
                      size_t length = 0);
// report: the 57-byte compass-calibration report; arrivalTime: its monotonic arrival.
void writeCompassCalibration(const uint8_t* report, size_t length, double arrivalTime);
// The packed nonlinear gyro-bias fit (246 bytes, see QJGyroCalibrationRecords.h) as a record stamped with
// the current absolute time; the caller writes it or reads its text.
QJBinaryLogTypes::NonlinearBiasFit nonlinearBiasFitRecord(const uint8_t* packed, size_t length);
// The record to the binary log and, when it runs, the motion-sensor log. packed: the fit the record was
// read from; the item carries all 18 of its error bytes, of which the record has room for 13 only.
void writeNonlinearBiasFit(const QJBinaryLogTypes::NonlinearBiasFit& record, const uint8_t* packed,
                           size_t length);

} // namespace QJMotionCoprocessorLogging
