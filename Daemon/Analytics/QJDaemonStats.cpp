#include "Daemon/Analytics/QJDaemonStats.h"

#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <atomic>
#include <mutex>

namespace {
std::atomic<QJDaemonStats*> gInstance{nullptr};
std::once_flag gOnce;

PVLogRef statsLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Metrics");
    return log;
}
} // namespace

QJDaemonStats::QJDaemonStats()
    : fUniverse(std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::sharedInstance())) {}

QJDaemonStats& QJDaemonStats::instance() {
    // Never destroyed: silos may still report while the process ends.
    std::call_once(gOnce, [] { gInstance.store(new QJDaemonStats()); });
    return *gInstance.load();
}

bool QJDaemonStats::instanceExists() {
    return gInstance.load() != nullptr;
}

void QJDaemonStats::shutdownInstance() {
    QJDaemonStats* stats = gInstance.load();
    if (!stats)
        return;
    ++stats->fStoreCount;
    PVLOG_DEBUG(statsLog(), "{\"msg%{public}.0s\":\"metrics hub stored\"}", "");
}
