#pragma once
// Conversions of sensor samples into their diagnostic log messages (the positioning-engine controller's
// accelerometer handler adds one AccelSample per sample). protobuf stays in the source.
#include "Shared/Motion/Notifiers/QJAccelerometer.h"

namespace QJP::LogEntry::PrivateData {
class AccelSample;
class TimeStamp;
} // namespace QJP::LogEntry::PrivateData

// Fills stamp with the monotonic, continuous and absolute times of the moment monotonicSeconds;
// negative or infinite input is refused with a log line (false, stamp untouched).
bool ConvertMachAbsoluteTimeToProtobuf(double monotonicSeconds, QJP::LogEntry::PrivateData::TimeStamp* stamp);
// The sample's time and its acceleration in m/s^2 with the sign turned (the log's axis convention); a
// null message is logged and ignored.
void ConvertQJAccelerometerSampleToProtobuf(const QJAccelerometer::Sample& sample,
                                            QJP::LogEntry::PrivateData::AccelSample* message);
