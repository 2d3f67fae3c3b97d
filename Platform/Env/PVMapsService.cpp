/*
 * Turns each reported batch into a record of its time, encoded bytes and counts, logs the sizes,
 * and appends it to a bounded in-memory journal. Tests read that journal as a copy and can clear
 * it.
 */
#include "Platform/Env/PVMapsService.h"

#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <deque>
#include <mutex>

namespace {

PVLogRef mapsLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "Maps");
    return log;
}

std::mutex& journalLock() {
    // Allocated once and not destroyed, so late callers at process exit still find a valid mutex.
    static auto* lock = new std::mutex;
    return *lock;
}

std::deque<PVMapsService::RealtimeReport>& journal() {
    static auto* reports = new std::deque<PVMapsService::RealtimeReport>;
    return *reports;
}

} // namespace

namespace PVMapsService {

void reportRealtimeLocationCollection(const qjp::QJPLocationCollectionRequest& request) {
    RealtimeReport report;
    report.time = PVAbsoluteTimeGetCurrent();
    request.SerializeToString(&report.bytes);
    report.locations = request.location_size();
    report.accessoryLocations = request.accessorylocation_size();
    PVLOG_DEFAULT(mapsLog(),
                  "real-time location collection: %{public}d locations, %{public}d accessory locations, "
                  "%{public}zu bytes",
                  report.locations, report.accessoryLocations, report.bytes.size());
    // Locked only now, so encoding and logging do not hold up other threads.
    std::lock_guard<std::mutex> hold(journalLock());
    auto& reports = journal();
    reports.push_back(std::move(report));
    // Drops from the front, the oldest end: with a limit of 64, the 65th report pushes out the
    // first.
    while (reports.size() > kJournalLimit)
        reports.pop_front();
}

std::vector<RealtimeReport> realtimeJournal() {
    std::lock_guard<std::mutex> hold(journalLock());
    return {journal().begin(), journal().end()};
}

void resetForTesting() {
    std::lock_guard<std::mutex> hold(journalLock());
    journal().clear();
}

} // namespace PVMapsService
