#pragma once
// The two stateless decisions of region monitoring: whether one location puts the device inside or
// outside one fence (with hysteresis: entry and exit radii that depend on the last status, the kind of fix
// and whether Wi-Fi is powered, and the distance corrected by the fix's accuracy towards keeping the
// status), and which monitoring technologies a fence needs. Pure functions; any thread.
#include "Daemon/Core/Fence/QJFenceMonitorTypes.h"

#include <cstdint>
#include <functional>
#include <iosfwd>

namespace QJFenceMonitorLogic {

// The status the location gives; the last status for unknown and unevaluated types or a negative
// accuracy. For the retired server-location type it writes its JSON record into the legacy log file and
// throws std::logic_error("unsupported location type").
// The JSON log record of that refusal: the record header (level 0, the time, the function, message
// "unsupported location type"), then "file", "line" and "type", and a line feed.
void writeUnsupportedLocationTypeRecord(std::ostream& out, double time, const char* function, const char* file,
                                        int line, uint32_t type);
int32_t getStatusFromLocation(const QJDaemonLocation& location, const QJFenceManager_Type::Fence& fence,
                              const FenceMonitoringStatus& record, double distance, bool isWifiPowered);

using FencePredicate = std::function<bool(const QJFenceManager_Type::Fence&, const QJDaemonLocation&)>;
// L and C are added whenever available; a passing test stops the search. Calling an empty callable is a
// broken invariant of the caller (std::bad_function_call).
MonitoringTechOptions chooseTechLevel(const QJFenceManager_Type::Fence& fence,
                                      const FenceMonitoringStatus& record, const QJDaemonLocation& location,
                                      MonitoringTechOptions available, const FencePredicate& lacTest,
                                      const FencePredicate& cellTest, const FencePredicate& wifiAction);

} // namespace QJFenceMonitorLogic
