#pragma once
// The cell sub-monitor of the region monitor: answers whether location-area or single-cell positions are
// good enough for a fence at the current location (the fence is far enough away that such a coarse fix
// cannot decide it wrongly). A notifier of the region monitor family that never posts; its tests run
// under its mutex. Lives on the region monitor's silo.
#include "Daemon/Core/Fence/QJFenceMonitorTypes.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <memory>
#include <string>

// Its clients are the family's clients, bound to the sub-monitor object.
namespace QJFenceMonitorCell_Type {
using Client = QJFenceMonitor_Type::Client;
}

class QJFenceMonitorCell : public QJFenceMonitor_Type::Notifier {
public:
    static constexpr double kLacMargin = 100000;
    static constexpr double kCellMargin = 20000;
    static constexpr double kSmallFenceRadius = 400;

    explicit QJFenceMonitorCell(std::shared_ptr<QJIntersiloUniverse> universe);

    bool lacMonitoringSufficient(const QJFenceManager_Type::Fence& fence, const QJDaemonLocation& location);
    bool cellMonitoringSufficient(const QJFenceManager_Type::Fence& fence, const QJDaemonLocation& location);
    bool startMonitoring(const QJFenceManager_Type::Fence&) { return true; }
    bool stopMonitoring(const QJFenceManager_Type::Fence&) { return true; }
    void handleMonitoringDataChanged(const QJFenceManager_Type::Fence&) {}

    void shutdown() override {}
    std::string notificationName(QJFenceMonitor_Type::Notification n) override;
    bool registerForNotificationInternal(QJFenceMonitor_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJFenceMonitor_Type::Notification) override { return true; }

private:
    QJDistanceCalc fDistanceCalc;
};
