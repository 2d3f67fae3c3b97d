/*
 * Keeps one number, the time of the last cover state change, behind a process-wide object: the
 * setter writes it to the daemon cache as a double, and the getter reads it back under the same
 * key.
 */
#include "Daemon/Motion/CoverState/QJCoverStateDaemon.h"

#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

namespace {
PVLogRef coverLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
    return log;
}
} // namespace

QJCoverStateDaemon* QJCoverStateDaemon::instance() {
    static QJCoverStateDaemon* cover = new QJCoverStateDaemon; // process-wide, never destroyed
    return cover;
}

void QJCoverStateDaemon::setLastCoverStateChangeTimestamp(const PVAbsoluteTime& time) {
    QJ_COMMON_LOG(coverLog(), kPVLogTypeDefault, 2, "Setting property %s to %f", kTimestampKey, double(time));
    QJDaemonCache::instance()->set(kTimestampKey, double(time));
}

double QJCoverStateDaemon::getLastCoverStateChangeTimestamp() {
    double time = -1.0;
    // The result of get decides: after a failed read time is set to -1 again, whatever the call
    // left in it.
    if (!QJDaemonCache::instance()->get(kTimestampKey, time, -1))
        time = -1.0;
    QJ_COMMON_LOG(coverLog(), kPVLogTypeDefault, 2, "Last cover open timestamp = %f", time);
    return time;
}
