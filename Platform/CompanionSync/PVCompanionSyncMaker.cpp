/*
 * Holds one process-wide service maker behind a lock and opens services through it, so a maker
 * must be set before the first create call that is to yield a service.
 */
#include "Platform/CompanionSync/PVCompanionSyncService.h"

#include <mutex>

namespace {
std::mutex gLock;
PVCompanionSyncServiceMaker& maker() {
    static PVCompanionSyncServiceMaker* m = new PVCompanionSyncServiceMaker;
    return *m;
}
} // namespace

void PVCompanionSyncSetServiceMaker(PVCompanionSyncServiceMaker m) {
    std::lock_guard<std::mutex> guard(gLock);
    maker() = std::move(m);
}

std::shared_ptr<PVCompanionSyncService> PVCompanionSyncCreateService(const std::string& serviceName,
                                                                     int priority, bool masterStore,
                                                                     PVCompanionSyncService::Poster poster,
                                                                     PVCompanionSyncDelayer delayer) {
    PVCompanionSyncServiceMaker m;
    {
        std::lock_guard<std::mutex> guard(gLock);
        // Copied under the lock and called after its release, so a maker that itself opens a
        // service does not deadlock on gLock.
        m = maker();
    }
    return m ? m(serviceName, priority, masterStore, std::move(poster), std::move(delayer)) : nullptr;
}
