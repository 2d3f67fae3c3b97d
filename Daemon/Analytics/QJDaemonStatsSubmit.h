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
// Seconds as a whole unsigned count, truncated (none below 0, NaN 0, held to the 64-bit range).
uint64_t wholeSeconds(double seconds);
// A double truncated toward zero into a signed 64-bit integer, held to that range (NaN gives 0).
int64_t truncated64(double value);
// A double truncated toward zero into a signed 32-bit integer, held to that range (NaN gives 0).
int32_t truncated(double value);

// The emergency records' time: the whole seconds of absoluteTime less their remainder modulo 7200 (the
// remainder keeps the sign of the value), so that no exact time leaves the device.
double twoHourRounded(double absoluteTime);

// Sets an enumerated field only when value is a member of its enumeration; otherwise the field stays unset
// and a line on handle names it, so that no value outside the list is ever sent. True when set.
template <class Enum, class Message>
bool setEnumerated(Message& message, void (Message::*setter)(Enum), bool (*isValid)(int), int32_t value,
                   const char* field, PVLogRef handle) {
    if (isValid(value)) {
        (message.*setter)(Enum(value));
        return true;
    }
    PVLOG_DEFAULT(
        handle,
        "{\"msg%{public}.0s\":\"#mtx value outside its enumeration not sent\", \"field\":%{public}s, "
        "\"value\":%{public}d}",
        "", field, value);
    return false;
}

enum Result : int { kSubmitted = 0, kNoConnection = 1, kNoContainer = 2, kRefused = 3 };

// Steps after the record's own line: a container for identifier, the message's time stamp (the service's
// clock when the message has none), the submission. Failures write the hub's lines ("#Warning could not
// create container", "could not submit metric container", on handle when given, else the hub's own) and
// are answered, never retried.
Result submit(mtx::MTXServerConnection* connection, mtx::MetricId identifier,
              google::protobuf::Message& message, PVLogRef handle = nullptr);

// The container steps alone, for overloads with failure lines of their own: a container for identifier
// holding message, stamped as submit() does; null (and nothing logged) when none is given.
mtx::MetricContainer* prepare(mtx::MetricId identifier, google::protobuf::Message& message);

} // namespace QJDaemonStatsSubmit
