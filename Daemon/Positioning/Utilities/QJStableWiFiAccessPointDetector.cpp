/*
 * Keeps a table of the strongest access points heard and derives a stability state from how long
 * each has been around. Each non-empty scan first sweeps out stale slots, then refreshes known
 * entries or lets a newcomer displace the last slot, and sorts again. That order is what makes the
 * last slot the free or weakest one. Evaluation only reads the table, counts its entries against
 * the current time and the start time, and moves the state by at most one step per call.
 */
#include "Daemon/Positioning/Utilities/QJStableWiFiAccessPointDetector.h"

#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>

namespace {

PVLogRef workoutLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Workout");
    return log;
}

bool occupied(const QJStableWiFiAccessPointDetector::TrackedAccessPoint& slot) {
    return slot.timeAdded != QJStableWiFiAccessPointDetector::kEmptyTime;
}

} // namespace

QJStableWiFiAccessPointDetector::QJStableWiFiAccessPointDetector()
    : fTimeStarted(PVAbsoluteTimeGetCurrent()) {
    // -32768 is the lowest int16_t, so untouched slots sort to the end and a stronger reading can
    // take them.
    fTable.fill(TrackedAccessPoint{0, 0, 0, -32768, 0});
}

uint32_t QJStableWiFiAccessPointDetector::idOf(const QJMacAddress& mac) {
    uint32_t a = 63689, b = 378551, hash = 0;
    uint64_t value = mac.toUInt64();
    for (int i = 0; i < 8; ++i) {
        // Unsigned arithmetic wraps modulo 2^32 by design. Two addresses with the same hash would
        // share one slot.
        hash = hash * a + static_cast<uint8_t>(value >> (8 * i));
        a = a * b;
    }
    return hash;
}

// Strongest entry strength first, ties in their present order. An insertion sort in place: the table
// is sorted before each change, so this is one pass, and unlike std::stable_sort it never allocates.
void QJStableWiFiAccessPointDetector::sort() {
    for (size_t i = 1; i < fTable.size(); ++i) {
        const TrackedAccessPoint moving = fTable[i];
        size_t j = i;
        // The strict comparison keeps ties in order. With -50, -60, -70, -55 the last entry moves
        // past two and stops behind -50.
        for (; j > 0 && fTable[j - 1].maxStrength < moving.maxStrength; --j)
            fTable[j] = fTable[j - 1];
        fTable[j] = moving;
    }
}

void QJStableWiFiAccessPointDetector::removeStaleAccessPoints(double t) {
    for (auto& slot : fTable) {
        // An entry last seen at 1000 survives a sweep at 1090 and goes just after it. Slots that
        // are already empty stay far below the limit and are simply rewritten.
        if (slot.timeLastDecoded + 90 < t)
            slot = TrackedAccessPoint{kEmptyTime, kEmptyTime, 0, -32768, 0};
    }
    sort();
}

void QJStableWiFiAccessPointDetector::feedWifiScanResult(const QJWifiService_Type::ScanResult& scan) {
    if (scan.accessPoints.empty())
        return;
    // The sweep comes before the lookup, so an access point returning after more than 90 s gets a
    // new timeAdded instead of resuming its old age.
    removeStaleAccessPoints(scan.accessPoints.front().fTimestamp);
    for (const auto& ap : scan.accessPoints) {
        const uint32_t id = idOf(ap.fMac);
        const auto rssi = static_cast<int16_t>(ap.fRssi);
        PVLOG_INFO(workoutLog(), "in-out-wdebug-scan,id,%u,strength,%d,age,%f,timestamp,%f", id, ap.fRssi,
                   ap.fAge, ap.fTimestamp);
        auto found = std::find_if(fTable.begin(), fTable.end(),
                                  [id](const TrackedAccessPoint& slot) { return slot.id == id; });
        if (found != fTable.end()) {
            // maxStrength is left at its entry value even when the signal grows, so a refresh does
            // not change the entry's rank.
            found->currentStrength = rssi;
            found->timeLastDecoded = ap.fTimestamp;
        } else if (rssi > fTable.back().maxStrength) {
            fTable.back() = TrackedAccessPoint{ap.fTimestamp, ap.fTimestamp, id, rssi, rssi};
        }
        // Sorting inside the loop keeps back() the weakest entry for the next access point. Once
        // the table is full, a newcomer must beat that entry strictly; a tie is dropped.
        sort();
    }
    if (PVLogTypeEnabled(workoutLog(), kPVLogTypeDebug)) {
        for (size_t i = 0; i < fTable.size(); ++i) {
            const auto& slot = fTable[i];
            if (occupied(slot))
                PVLOG_INFO(workoutLog(),
                           "in-out-wdebug-list,i,%d,id,%u,maxStrength,%d,currentStrength,%d,timeAdded,%f,"
                           "timeLastDecoded,%f",
                           static_cast<int>(i), slot.id, slot.maxStrength, slot.currentStrength,
                           slot.timeAdded, slot.timeLastDecoded);
        }
    }
}

std::tuple<QJStableWiFiAccessPointDetector::State, int, int, int>
QJStableWiFiAccessPointDetector::evaluateStableAccessPoints() {
    const double now = PVAbsoluteTimeGetCurrent();
    int active = 0, initialStable = 0, stable = 0, fresh = 0;
    for (const auto& slot : fTable) {
        if (!occupied(slot))
            continue;
        // With a start at 1000, an entry added at 1050, last seen at 1115 and evaluated at 1130 is
        // recent (15 s), long-lived (65 s) and initial (50 s), so it raises both stable counts.
        const bool recent = now - slot.timeLastDecoded <= 30;
        const bool longLived = slot.timeLastDecoded - slot.timeAdded > 60;
        const bool initial = slot.timeAdded - fTimeStarted < 90;
        ++active;
        initialStable += recent && longLived && initial;
        stable += recent && longLived;
        // Freshness ignores recency: an access point seen once counts here until it is swept or
        // displaced.
        fresh += !longLived;
    }
    // The peak is raised before it is read, so m is never below the present count.
    fMaxNumInitialStableVUv = std::max(fMaxNumInitialStableVUv, initialStable);
    const int m = fMaxNumInitialStableVUv;
    const State previous = fState;
    // True only while still Initializing, so the first evaluation past 120 s decides between the
    // two starting states.
    const bool warmedUp = now - fTimeStarted > 120 && previous == Initializing;
    auto changing = [&] {
        // An excess of 16 fresh entries is enough at any peak. From a peak of 31 the loss of
        // initial entries counts too: peak 40 with 3 left gives 4 > 3.
        if (fresh - initialStable >= 16)
            return true;
        if (m < 31)
            return fresh - stable >= 16;
        return fresh - stable >= 16 || 0.1 * m > initialStable;
    };
    State next = previous;
    if (warmedUp && active <= 2) {
        next = TooFewAccessPoints;
    } else if (warmedUp) {
        next = Monitoring;
    } else {
        switch (previous) {
        // The order matters: with no initial stable entry left the result is Changing, even if the
        // table is nearly empty.
        case Monitoring:
            if (initialStable == 0 || changing())
                next = Changing;
            else if (initialStable >= 3)
                next = Stable;
            else if (active <= 2)
                next = TooFewAccessPoints;
            break;
        // Falling to 2 initial stable entries is tested first, so even a total loss passes through
        // Monitoring before it can become Changing.
        case Stable:
            if (initialStable <= 2)
                next = Monitoring;
            else if (changing())
                next = Changing;
            else if (active < 3)
                next = TooFewAccessPoints;
            break;
        case TooFewAccessPoints:
            if (active >= 3)
                next = Monitoring;
            break;
        // Initializing before its time is up and Changing both stay as they are; no case leads out
        // of Changing.
        default:
            break;
        }
    }
    fState = next;
    PVLOG_INFO(workoutLog(),
               "stablewifi,state,%d,currentTime,%f,timeStarted,%f,numActiveVUv,%d,numInitialStableVUv,%d,"
               "numOfNewVUv,%d,"
               "maxNumInitialStableVUv,%d",
               static_cast<int>(next), now, fTimeStarted, active, initialStable, fresh, m);
    if (next != previous) {
        PVLOG_INFO(
            workoutLog(),
            "{\"msg%{public}.0s\":\"StableWifiChange\", \"Previous Wifi State\":%{public}d, \"New Wifi "
            "State\":%{public}d, \"Initial Stable Access Points\":%{public}d, \"New Access "
            "Points\":%{public}d, "
            "\"Stable Access Points\":%{public}d, \"Active Access Points\":%{public}d, \"Time since "
            "start_s\":%{public}.9f}",
            "", static_cast<int>(previous), static_cast<int>(next), initialStable, fresh, stable, active,
            now - fTimeStarted);
    }
    return {next, active, initialStable, fresh};
}
