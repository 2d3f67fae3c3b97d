/*
 * Counts tile sync sessions, requested tiles and synced kilobytes, and writes the whole set to the
 * daemon cache after each change. loadMetrics should run first, since it overwrites the counters
 * with the stored ones. The event methods then add, save and log, and report copies the totals
 * into the metric record and starts them again from zero. A separate weekly pair of counters runs
 * on across reports and is reset by weekLongLogging. The caller supplies the time in seconds to
 * every method that needs it.
 */
#include "Daemon/Positioning/Tiles/Wifi/QJTileSyncMTX.h"

#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"

#include <climits>
#include <cmath>

namespace {
// In seconds: 604800 is 7 days and 7776000 is 90 days.
constexpr double kWeek = 604800;
constexpr double kStaleStore = 7776000;
// Must equal the number of values saveMetrics writes; an array of any other length is rejected on
// load.
constexpr size_t kFields = 11;

// Adds in 64 bits and pins the result, so a full counter stays put instead of wrapping: 2147483647
// plus 1 remains 2147483647.
int32_t clampedAdd(int32_t a, int64_t b) {
    const int64_t sum = int64_t(a) + b;
    return int32_t(sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : sum);
}

void clearStaleStore(double age, double threshold, double lastSave) {
    TILE_DEFAULT("@GtsMtr, plist, clear, %{public}.1f, thresh, %{public}.0f, last, %{public}.1f", age,
                 threshold, lastSave);
    QJDaemonCache::instance()->clear(QJTileSyncMTX::kCacheKey, -1);
}
} // namespace

void QJTileSyncMTX::loadMetrics(double now) {
    PVArrayRef array;
    PVTypeRef stored;
    // The second lookup only detects an entry that is not an array. It leaves array null, so count
    // is 0 and the load is logged as an error instead of passing unnoticed.
    if (QJDaemonCache::instance()->get(PVString::create(kCacheKey), array) ||
        QJDaemonCache::instance()->get(kCacheKey, stored)) {
        const size_t count = array ? array->count() : 0;
        double values[kFields] = {};
        bool ok = count == kFields;
        // All or nothing: every value is read and checked before any counter is assigned, so one
        // missing, non-numeric or non-finite entry leaves all the counters as they were.
        for (size_t i = 0; ok && i < kFields; ++i) {
            auto number = PVCast<PVNumber>(array->valueAt(i));
            ok = number && number->getDouble(values[i]) && std::isfinite(values[i]);
        }
        if (!ok) {
            TILE_DEFAULT("@GtsMtr, plist, error, load, %{public}lu", (unsigned long)count);
        } else {
            // The stored numbers are the file's: clamped into the counters' range.
            auto i32 = [](double v) { return PVSaturateToInteger<int32_t>(v); };
            // The indexes follow the order in which saveMetrics writes the values; change both
            // together.
            sessions = i32(values[0]);
            empty = i32(values[1]);
            completed = i32(values[2]);
            errored = i32(values[3]);
            requested = i32(values[4]);
            synced = i32(values[5]);
            size = i32(values[6]);
            weekSynced = i32(values[7]);
            weekSize = i32(values[8]);
            weekStart = values[9];
            lastSave = values[10];
        }
    }
    if (now - lastSave > kStaleStore)
        clearStaleStore(now - lastSave, kStaleStore, lastSave);
    // A start in the future, as after the clock was set back, or more than a week ago is replaced
    // by now.
    if (now < weekStart || now - weekStart > kWeek) {
        TILE_DEFAULT("@GtsMtr, plist, error, time, %{public}.1f, now, %.1f", weekStart, now);
        weekStart = now;
    }
    weekLongLogging("loadcache", now);
}

void QJTileSyncMTX::startSession(double now) {
    sessions = clampedAdd(sessions, 1);
    saveMetrics(now);
    TILE_DEFAULT("@GtsMtr, started, %{public}d", sessions);
}

void QJTileSyncMTX::endSession(bool error, double now) {
    if (error)
        errored = clampedAdd(errored, 1);
    // Counts every ended session, so one that failed adds to both errored and completed.
    completed = clampedAdd(completed, 1);
    // Saving first sets lastSave to now, so the age check in weekLongLogging sees 0 and does not
    // clear the entry just written.
    saveMetrics(now);
    weekLongLogging("endsync", now);
}

void QJTileSyncMTX::tilesRequested(double now, int32_t count) {
    // A request for no tiles counts as empty and leaves the requested total unchanged.
    if (count == 0)
        empty = clampedAdd(empty, 1);
    requested = clampedAdd(requested, count);
    saveMetrics(now);
    TILE_DEFAULT("@GtsMtr, request, tiles, %{public}d, total, %{public}d, sessions, %{public}d", count,
                 requested, sessions);
}

void QJTileSyncMTX::tileSynced(double now, int64_t bytes) {
    const int32_t kb = kilobytes(bytes);
    weekSynced = clampedAdd(weekSynced, 1);
    synced = clampedAdd(synced, 1);
    size = clampedAdd(size, kb);
    // Sizes are summed in kilobytes, hence the division by 1024 wherever megabytes are logged.
    weekSize = clampedAdd(weekSize, kb);
    saveMetrics(now);
    TILE_DEFAULT("@GtsMtr, serialized, %{public}d, totalmb, %{public}.1f", int(bytes), size / 1024.0);
}

// Keeps the two leading digits of a value above 100 and rounds down. 12345 shrinks to 1234, 123
// and then 12 while m grows to 1000, giving 12000; 101 gives 100. Values up to 100 come back
// unchanged.
int32_t QJTileSyncMTX::roundCount(int32_t value) {
    if (value <= 100)
        return value;
    int64_t v = value, m = 1, p = 0;
    do {
        p = v;
        v = p / 10;
        m *= 10;
    } while (p > 1009);
    return int32_t(v * m);
}

void QJTileSyncMTX::report(QJDaemonStats_Type::LocationWifiTileSync& record, double now) {
    record.sessions = roundCount(sessions);
    record.empty = roundCount(empty);
    record.completed = roundCount(completed);
    record.errored = roundCount(errored);
    record.syncedN = roundCount(synced);
    record.syncedKb = size;
    // Logged before the reset so that the snapshot still shows the reported totals. The save below
    // then stores the zeros.
    weekLongLogging("report", now);
    sessions = empty = completed = errored = synced = size = 0;
    saveMetrics(now);
}

void QJTileSyncMTX::weekLongLogging(const char* reason, double now) {
    if (now - lastSave > kWeek)
        clearStaleStore(now - lastSave, kWeek, lastSave);
    const double sinceWeek = now - weekStart;
    const bool rollOver = sinceWeek > kWeek;
    TILE_DEFAULT(
        "@GtsMtr, snap, %{public}s, sessions, %{public}d, empty, %{public}d, completed, %{public}d, "
        "errored, %{public}d, requested, %{public}d, synced, %{public}d, sizemb, %{public}.1f, week, "
        "%{public}d, %{public}.1f, sinceweekly, %{public}0.1f, reset, %{public}d, lastSave, "
        "%{public}0.1f, %{public}0.1f",
        reason, sessions, empty, completed, errored, requested, synced, size / 1024.0, weekSynced,
        weekSize / 1024.0, sinceWeek / 3600.0, rollOver, lastSave, (now - lastSave) / 3600.0);
    if (rollOver) {
        weekSynced = 0;
        weekSize = 0;
        // Moves on by exactly one week rather than to now, which keeps the week boundaries
        // regular: at 605000 seconds the new week is already 200 seconds old.
        weekStart += kWeek;
    }
}

void QJTileSyncMTX::saveMetrics(double now) {
    // Set before the array is built, because lastSave is itself the last value stored.
    lastSave = now;
    std::vector<PVTypeRef> values = {PVNumber::createSInt32(sessions),  PVNumber::createSInt32(empty),
                                     PVNumber::createSInt32(completed), PVNumber::createSInt32(errored),
                                     PVNumber::createSInt32(requested), PVNumber::createSInt32(synced),
                                     PVNumber::createSInt32(size),      PVNumber::createSInt32(weekSynced),
                                     PVNumber::createSInt32(weekSize),  PVNumber::createDouble(weekStart),
                                     PVNumber::createDouble(lastSave)};
    QJDaemonCache* cache = QJDaemonCache::instance();
    cache->set(kCacheKey, PVTypeRef(PVArray::create(std::move(values))));
    cache->store();
}
