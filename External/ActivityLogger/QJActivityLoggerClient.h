#pragma once
// Hands one activity-log entry to the activity logger ("QJActivityLogger") of a universe's vendor, through
// its protocol. Until the motion loggers bring the service nothing is registered under that name and the
// entry goes nowhere (no error: the activity log is statistics only). Any silo.
#include <memory>

class QJIntersiloUniverse;
class ALActivityLog;

void QJActivityLoggerLogData(const std::shared_ptr<QJIntersiloUniverse>& universe,
                             const ALActivityLog& entry);
