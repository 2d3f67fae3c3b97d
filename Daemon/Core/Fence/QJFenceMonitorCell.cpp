/*
 * Tells whether a location-area or single-cell position is good enough for a fence, by asking if
 * the fence is farther away than its radius, the fix's accuracy and a fixed margin together. Both
 * tests take the notifier's mutex, use the same distance calculator and answer by return value;
 * neither posts a notification.
 */
#include "Daemon/Core/Fence/QJFenceMonitorCell.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

namespace {
PVLogRef fenceLegacyLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Fence_deprecated");
    return log;
}
} // namespace

#define QJ_CELL_LOG(format, ...)                                                                             \
    QJ_COMMON_LOG(fenceLegacyLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)

QJFenceMonitorCell::QJFenceMonitorCell(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJFenceMonitor_Type::Notifier("QJFenceMonitorCell", std::move(universe)) {}

std::string QJFenceMonitorCell::notificationName(QJFenceMonitor_Type::Notification n) {
    return std::to_string(static_cast<int>(n));
}

// With an effective distance of 200 and an accuracy of 1000 the fence must be more than 200 + 1000
// + 100000 = 101200 away; at exactly 101200 the answer is still no.
bool QJFenceMonitorCell::lacMonitoringSufficient(const QJFenceManager_Type::Fence& fence,
                                                 const QJDaemonLocation& location) {
    MutexLock lock(mutex());
    const double d = fDistanceCalc.distanceFromLocation(location, fence.latitude, fence.longitude);
    const double compare = fence.effectiveDistance + location.horizontalAccuracy + kLacMargin;
    QJ_CELL_LOG("Fence: distance = %.2f; compare = %.2f", d, compare);
    const bool sufficient = d > compare;
    QJ_CELL_LOG("Fence: LAC monitoring is %ssufficient for %s/%s", sufficient ? "" : "not ",
                fence.bundleId.c_str(), fence.identifier.c_str());
    return sufficient;
}

bool QJFenceMonitorCell::cellMonitoringSufficient(const QJFenceManager_Type::Fence& fence,
                                                  const QJDaemonLocation& location) {
    MutexLock lock(mutex());
    const double d = fDistanceCalc.distanceFromLocation(location, fence.latitude, fence.longitude);
    const double compare = fence.effectiveDistance + location.horizontalAccuracy + kCellMargin;
    QJ_CELL_LOG("distance = %.2f; compare = %.2f", d, compare);
    bool sufficient = true;
    // Distance counts just for an unthrottled fence of at most 400 whose reference frame is not 2:
    // at 300 with accuracy 500 it must lie beyond 20800. Other fences pass at any distance, so a
    // caller that stops at the first sufficient technology goes no further than cell.
    if (fence.effectiveDistance <= kSmallFenceRadius && !fence.throttled && fence.referenceFrame != 2) {
        sufficient = d > compare;
    } else {
        QJ_COMMON_LOG(QJCommonLogGenericHandle(), kPVLogTypeDebug, 2,
                      "Fence: no allowing wifi monitor for, %.1lf, fence, %s", kSmallFenceRadius,
                      fence.description().c_str());
    }
    QJ_CELL_LOG("Cell monitoring is %ssufficient for %s/%s", sufficient ? "" : "not ", fence.bundleId.c_str(),
                fence.identifier.c_str());
    return sufficient;
}
