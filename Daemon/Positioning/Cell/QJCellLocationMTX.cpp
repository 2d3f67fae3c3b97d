/*
 * Keeps two sets of counters over the same events: the report counters, which report() hands out
 * and zeroes, and the weekly ones, which weekLongLogging() zeroes when a week is over.
 * loadMetrics() has to run before the first event, because it overwrites the counters with the
 * stored ones. The event methods then add to the members and save, tile downloads at once and the
 * others once six hours have passed. The stored array carries no names, so saveMetrics() and
 * loadMetrics() depend on one field order. Nothing here locks; the caller serializes the calls.
 */
#include "Daemon/Positioning/Cell/QJCellLocationMTX.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"

#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVLog.h"

#include <cmath>

namespace {

PVLogRef mtxLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "GeneralQJX");
    return log;
}
PVLogRef clearLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "WifiPosition");
    return log;
}

constexpr const char* kKey = "CellLocationMtx";
constexpr double kWeek = 604800;
constexpr double kNinetyDays = 7776000;
constexpr double kSaveInterval = 21600;
// 15 counters and 2 times. A new field changes this number, the list in saveMetrics() and the one
// in loadMetrics() together; an array stored with the old length is then ignored and the counts
// start from 0.
constexpr size_t kFieldCount = 17;

double kb(int32_t bytes) {
    return bytes / 1024.0;
}

// Counters are not checked for overflow: they wrap as 32-bit two's complement, without undefined
// behaviour when a stored value lies at the edge.
void add(int32_t& counter, int32_t amount) {
    counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(amount));
}

} // namespace

// Keeps the two leading digits of a count above 100 and cuts the rest to zeros; smaller and
// negative counts pass unchanged. 12345 goes 1234, 123, 12 while scale grows to 1000, giving
// 12000. The loop ends once the value before the division is at most 1009, so the factor left lies
// between 10 and 100: 1009 gives 100 * 10 = 1000.
int32_t QJCellLocationMTX::coarsen(int32_t count) {
    if (count <= 100)
        return count;
    int32_t scale = 1;
    int32_t before;
    do {
        before = count;
        count /= 10;
        scale *= 10;
    } while (before > 1009);
    return count * scale;
}

void QJCellLocationMTX::saveMetrics(double now) {
    // Set before the array is built, so that the stored copy carries the time of this very save.
    lastSave = now;
    std::vector<PVTypeRef> values;
    for (int32_t v :
         {attempts, network, tiles, unknown, nPxr, cellsPxr, nCurrent, bytesCurrent, nNeighbor, bytesNeighbor,
          weeklyAttempts, weeklyReplies, weeklyReplyCells, weeklyDownloads, weeklyBytes})
        values.push_back(PVNumber::createSInt32(v));
    values.push_back(PVNumber::createDouble(weekStart));
    values.push_back(PVNumber::createDouble(lastSave));
    QJDaemonCache* cache = QJDaemonCache::instance();
    cache->set(kKey, PVArray::create(std::move(values)));
    cache->store();
    QJ_COMMON_LOG(
        mtxLog(), kPVLogTypeDefault, 2,
        "@CellMtx, plistsave, attempts, %{public}d, pxr, %{public}d, tiles, %{public}d, unknown, %{public}d, "
        "pxrreq, %{public}d, pxrcells, %{public}d, nCurrent, %{public}d, kbCurrent, %{public}.1f, nNeighbor, "
        "%{public}d, kbNeighbor, %{public}.01f, week, %{public}d, %{public}d, %{public}d, %{public}d, "
        "%{public}.1f",
        attempts, network, tiles, unknown, nPxr, cellsPxr, nCurrent, kb(bytesCurrent), nNeighbor,
        kb(bytesNeighbor), weeklyAttempts, weeklyReplies, weeklyReplyCells, weeklyDownloads, kb(weeklyBytes));
}

// Reads into locals and copies to the members only when all 17 values passed, so a bad entry
// cannot leave the counters half loaded. With nothing stored the members keep their 0, so a now
// above the two limits below clears the cache entry and starts the week at now.
void QJCellLocationMTX::loadMetrics(double now) {
    QJDaemonCache* cache = QJDaemonCache::instance();
    PVArrayRef array;
    if (cache->get(PVString::create(kKey), array)) {
        size_t count = array ? array->count() : 0;
        bool read = false;
        if (count == kFieldCount) {
            int32_t* ints[] = {&attempts,
                               &network,
                               &tiles,
                               &unknown,
                               &nPxr,
                               &cellsPxr,
                               &nCurrent,
                               &bytesCurrent,
                               &nNeighbor,
                               &bytesNeighbor,
                               &weeklyAttempts,
                               &weeklyReplies,
                               &weeklyReplyCells,
                               &weeklyDownloads,
                               &weeklyBytes};
            int32_t loaded[15] = {};
            double times[2] = {};
            read = true;
            // Indexes 0 to 14 are the counters; 15 and 16 become times[0] and times[1], the start
            // of the week and the last save. The first bad value ends the loop.
            for (size_t i = 0; i < kFieldCount && read; ++i) {
                auto number = PVCast<PVNumber>(array->valueAt(i));
                // A time that is not finite passes no comparison, so the week would never move on.
                read = number && (i < 15 ? number->getSInt32(loaded[i])
                                         : number->getDouble(times[i - 15]) && std::isfinite(times[i - 15]));
            }
            if (read) {
                for (size_t i = 0; i < 15; ++i)
                    *ints[i] = loaded[i];
                weekStart = times[0];
                lastSave = times[1];
            }
        }
        // A stored copy of another shape (or with values that are not numbers, or times that are not
        // finite) is ignored whole.
        if (!read)
            QJ_COMMON_LOG(mtxLog(), kPVLogTypeDefault, 2, "@CellMtx, plist, error, load, %{public}lu",
                          static_cast<unsigned long>(count));
    }
    if (now - lastSave > kNinetyDays) {
        QJ_COMMON_LOG(clearLog(), kPVLogTypeDefault, 2,
                      "@CellMtx, plist, clear, %{public}.1f, thresh, %{public}.0f, last, %{public}.1f",
                      now - lastSave, kNinetyDays, lastSave);
        cache->clear(kKey, -1);
    }
    // A start in the future, as after the clock was set back, would keep now - weekStart negative
    // and hold the week open until the clock caught up. A start more than a week old is dropped as
    // well; both begin a new week at now.
    if (now < weekStart || now - weekStart > kWeek) {
        QJ_COMMON_LOG(mtxLog(), kPVLogTypeDefault, 2, "@CellMtx, plist, error, time, %{public}.1f, now, %.1f",
                      weekStart, now);
        weekStart = now;
    }
    weekLongLogging("loadcache", now);
}

void QJCellLocationMTX::weekLongLogging(const char* name, double now) {
    if (now - lastSave > kWeek) {
        QJ_COMMON_LOG(mtxLog(), kPVLogTypeDefault, 2,
                      "@CellMTX, plist, clear, %{public}.1f, thresh, %{public}.0f, last, %{public}.1f",
                      now - lastSave, kWeek, lastSave);
        QJDaemonCache::instance()->clear(kKey, -1);
    }
    QJ_COMMON_LOG(
        mtxLog(), kPVLogTypeDefault, 2,
        "@CellMtx, snap, %{public}s, attempts, %{public}d, network, %{public}d, tiles, %{public}d, unknown, "
        "%{public}d, nPxr, %{public}d, cellsPxr, %{public}d, nCurrent, %{public}d, kbCurrent, %{public}.1f, "
        "nNeighbor, %{public}d, kbNeighbor, %{public}.01f, weekly, %{public}d, %{public}d, %{public}d, "
        "%{public}d, %{public}.1f, hours, %{public}d",
        name, attempts, network, tiles, unknown, nPxr, cellsPxr, nCurrent, kb(bytesCurrent), nNeighbor,
        kb(bytesNeighbor), weeklyAttempts, weeklyReplies, weeklyReplyCells, weeklyDownloads, kb(weeklyBytes),
        static_cast<int>(static_cast<int64_t>(now - weekStart) / 3600));
    // The log above comes first, since it shows the counts about to be zeroed. The start moves by
    // exactly one week and not to now, which keeps the weeks aligned: a call 10 days after the
    // start logs 240 hours and leaves the new week 3 days old.
    if (now - weekStart > kWeek) {
        weeklyAttempts = weeklyReplies = weeklyReplyCells = weeklyDownloads = weeklyBytes = 0;
        weekStart += kWeek;
    }
}

void QJCellLocationMTX::locationAttempt(int32_t n, int32_t t, int32_t u, double now) {
    add(attempts, 1);
    add(weeklyAttempts, 1);
    add(network, n);
    add(tiles, t);
    add(unknown, u);
    QJ_COMMON_LOG(
        mtxLog(), kPVLogTypeDefault, 2,
        "@CellMtx, attempt, %{public}d, pxr, %{public}d, tiles, %{public}d, unknown, %{public}d, delta, "
        "%{public}.1f",
        attempts, network, tiles, unknown, now - lastSave);
    if (now - lastSave > kSaveInterval)
        saveMetrics(now);
}

// A failed query arrives here too, with 0 cells: it counts as a reply and adds no cells.
void QJCellLocationMTX::pxrReply(int32_t cells, double now) {
    add(nPxr, 1);
    add(weeklyReplies, 1);
    add(cellsPxr, cells);
    add(weeklyReplyCells, cells);
    QJ_COMMON_LOG(mtxLog(), kPVLogTypeDefault, 2, "@CellMtx, pxr, %{public}d, cells, %{public}d", nPxr,
                  cellsPxr);
    if (now - lastSave > kSaveInterval)
        saveMetrics(now);
}

void QJCellLocationMTX::tileDownloaded(bool isCurrent, int32_t size, double now) {
    if (isCurrent) {
        add(nCurrent, 1);
        add(bytesCurrent, size);
    } else {
        add(nNeighbor, 1);
        add(bytesNeighbor, size);
    }
    add(weeklyDownloads, 1);
    add(weeklyBytes, size);
    QJ_COMMON_LOG(
        mtxLog(), kPVLogTypeDefault, 2,
        "@CellMtx, download, isCurrent, %{public}d, size, %{public}d, nCurrent, %{public}d, kbCurrent, "
        "%{public}.1f, nNeighbor, %{public}d, kbNeighbor, %{public}.01f",
        isCurrent ? 1 : 0, size, nCurrent, kb(bytesCurrent), nNeighbor, kb(bytesNeighbor));
    saveMetrics(now);
}

void QJCellLocationMTX::report(QJDaemonStats_Type::LocationCellTowerSources& metric, double now) {
    metric.attempts = coarsen(attempts);
    metric.network = coarsen(network);
    metric.tiles = coarsen(tiles);
    metric.unknown = coarsen(unknown);
    metric.nPxr = coarsen(nPxr);
    metric.cellsPxr = coarsen(cellsPxr);
    metric.nCurrent = coarsen(nCurrent);
    // Whole kilobytes, cut down and not coarsened: 5000 bytes report 4.
    metric.kbCurrent = bytesCurrent / 1024;
    metric.nNeighbor = coarsen(nNeighbor);
    metric.kbNeighbor = bytesNeighbor / 1024;
    // Runs before the zeroing so that the summary still shows the reported counts. The save at the
    // end stores the zeros; without it a restart could load the same counts and report them again.
    weekLongLogging("report", now);
    attempts = network = tiles = unknown = nPxr = cellsPxr = nCurrent = bytesCurrent = nNeighbor =
        bytesNeighbor = 0;
    saveMetrics(now);
}
