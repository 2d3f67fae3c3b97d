// The region monitor's delegate at the routine monitor: settled triggers come back through it on the
// monitor's silo. The monitor clears `valid` when it goes, so a late trigger is dropped, not delivered to a
// monitor that no longer exists.
#pragma once

#include "Daemon/Shared/Context/QJRoutineMonitorProtocol.h"
#include "Shared/Intersilo/Runtime/QJIntersiloInterface.h"

#include <atomic>
#include <memory>
#include <string>

class QJFenceMonitor;

class QJFenceMonitorAdapter : public QJIntersiloProxyDelegateProtocol,
                              public virtual QJRoutineMonitorClientProtocol {
public:
    // No adapter without a monitor.
    static std::shared_ptr<QJFenceMonitorAdapter> initWithFenceMonitor(QJFenceMonitor* monitor);

    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }
    QJFenceMonitor* fenceMonitor() const { return fMonitor; }
    void onScenarioTrigger(std::string triggerClass) override;
    // The monitor asks for triggers only; visits go to the visit manager.
    void onVisit(QJSignificantVisit) override {}

private:
    explicit QJFenceMonitorAdapter(QJFenceMonitor* monitor) : fMonitor(monitor), fValid(true) {}

    QJFenceMonitor* fMonitor;
    std::atomic<bool> fValid;
};
