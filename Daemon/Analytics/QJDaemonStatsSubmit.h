#pragma once
// The common submission path of the hub's overloads, for the hub's own source units (it pulls in the
// metrics messages and libprotobuf, so it stays out of QJDaemonStats.h).
#include "Platform/Log/PVLog.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"

#include <cstdint>

namespace QJDaemonStatsSubmit {

// A platform absolute time as milliseconds since 1970, truncated: (t + 978307200) * 1000. Times before
// 1970 give 0 and times past the 64-bit range its largest value, instead of an undefined conversion.
uint64_t msTime(double absoluteTime);
// Seconds as milliseconds, truncated and held to the unsigned 64-bit range in the same way.
uint64_t milliseconds(double seconds);
// A double truncated toward zero into a signed 32-bit integer, held to that range (NaN gives 0).
int32_t truncated(double value);

// The emergency records' time: the whole seconds of absoluteTime less their remainder modulo 7200 (the
// remainder keeps the sign of the value), so that no exact time leaves the device.
double twoHourRounded(double absoluteTime);

enum Result : int { kSubmitted = 0, kNoConnection = 1, kNoContainer = 2, kRefused = 3 };

// Steps after the record's own line: a container for identifier, the message's time stamp (the service's
// clock when the message has none), the submission. Failures write the hub's lines ("#Warning could not
// create container", "could not submit metric container", on handle when given, else the hub's own) and
// are answered, never retried.
Result submit(mtx::MTXServerConnection* connection, mtx::MetricId identifier,
              google::protobuf::Message& message, PVLogRef handle = nullptr);

} // namespace QJDaemonStatsSubmit
