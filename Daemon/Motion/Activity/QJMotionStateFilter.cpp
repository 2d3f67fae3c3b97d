/*
 * Takes motion states one at a time and hands back those old enough to be final. insert and
 * flushAt change the list and then run process, where filterAll drops entries until a pass finds
 * nothing more and collectReady releases what is due. No end time is stored: a state lasts until
 * the next entry starts, so removing an entry lengthens the one before it. The last released entry
 * stays at the front as left neighbour of what follows, and a flush keeps at most one synthetic
 * entry, at the back.
 */
#include "Daemon/Motion/Activity/QJMotionStateFilter.h"

#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace {

PVLogRef filterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Activity");
    return log;
}

bool pedestrianBits(uint32_t type) {
    return type == 32 || (type & 0x70) != 0;
}

bool vehicularBits(uint32_t type) {
    return (type & 0x7300) != 0;
}

double monotonicSeconds() {
    return double(PVMachAbsoluteTime()) * 1e-9;
}

} // namespace

QJMotionStateFilter::Segment::Segment(QJMotionStateFilter& filter, Iterator begin, Iterator end)
    : fFilter(&filter), fBegin(begin), fEnd(end) {
    PV_ASSERT(begin != end);
}

bool QJMotionStateFilter::Segment::hasPrevious() const {
    return fBegin != fFilter->fEntries.begin();
}

// An entry counts as next only when another follows it, since otherwise nothing shows how long it
// lasts. With entries at 0, 10 and 20, the segment holding 10 has no next.
bool QJMotionStateFilter::Segment::hasNext() const {
    return fEnd != fFilter->fEntries.end() && std::next(fEnd) != fFilter->fEntries.end();
}

QJMotionStateFilter::Segment QJMotionStateFilter::Segment::previous() const {
    PV_ASSERT(hasPrevious());
    return Segment(*fFilter, std::prev(fBegin), fBegin);
}

QJMotionStateFilter::Segment QJMotionStateFilter::Segment::next() const {
    PV_ASSERT(hasNext());
    return Segment(*fFilter, fEnd, std::next(fEnd));
}

double QJMotionStateFilter::Segment::duration() const {
    const double end =
        fEnd != fFilter->fEntries.end() ? fEnd->record.startTime : fFilter->fEntries.back().record.startTime;
    return end - fBegin->record.startTime;
}

uint32_t QJMotionStateFilter::Segment::minimumConfidence() const {
    uint32_t minimum = fBegin->record.confidence;
    for (Iterator it = fBegin; it != fEnd; ++it)
        minimum = std::min(minimum, it->record.confidence);
    return minimum;
}

QJMotionStateFilter::QJMotionStateFilter(bool enabled) : fEnabled(enabled) {
    PVLOG_DEFAULT(filterLog(), "Enabled, %d", int(enabled));
}

std::vector<QJMotionStateFilter::MotionState> QJMotionStateFilter::insert(const MotionState& record) {
    if (!fEnabled)
        return {record};
    // The marker of an earlier flush goes first, so the time check below compares with the last
    // real state, and a new state may start before the flushed time.
    if (!fEntries.empty() && fEntries.back().synthetic)
        fEntries.pop_back();
    if (!fEntries.empty() && record.startTime < fEntries.back().record.startTime) {
        PVLOG_DEFAULT(
            filterLog(),
            "#Warning Time went backwards: Before - %f, Current - %f.  Clearing buffers and ignoring "
            "current entry.",
            fEntries.back().record.startTime, record.startTime);
        // Durations and ages rest on start times that do not fall, so an older start empties the
        // list, waiting states included. Equal starts pass.
        fEntries.clear();
        return {};
    }
    fEntries.push_back(Entry{record, false, false});
    return process();
}

std::vector<QJMotionStateFilter::MotionState> QJMotionStateFilter::flushAt(double time) {
    if (fEntries.empty())
        return {};
    // A time before the newest entry is raised to it, which keeps the list in order.
    const double t = std::max(time, fEntries.back().record.startTime);
    if (fEntries.back().synthetic) {
        fEntries.back().record.startTime = t;
    } else {
        // The marker copies the last state under a later start, so that state can age and be
        // filtered; the marker itself is not handed out.
        Entry synthetic{fEntries.back().record, false, true};
        synthetic.record.startTime = t;
        fEntries.push_back(synthetic);
    }
    return process();
}

bool QJMotionStateFilter::firstPending(MotionState& out) const {
    for (const Entry& entry : fEntries) {
        if (entry.emitted)
            continue;
        if (entry.synthetic)
            return false;
        out = entry.record;
        return true;
    }
    return false;
}

double QJMotionStateFilter::releaseTime(double startTime) {
    // For a start of 100, 175 - 75 is not above 100, so the loop steps to the next double after
    // 175. An infinite or NaN start skips the loop.
    double t = startTime + kReleaseAge;
    // The comparison collectReady makes, so that a flush at t releases the state.
    while (std::isfinite(t) && !(t - kReleaseAge > startTime))
        t = std::nextafter(t, std::numeric_limits<double>::infinity());
    return t;
}

std::vector<QJMotionStateFilter::MotionState> QJMotionStateFilter::process() {
    const size_t n = fEntries.size();
    const double began = monotonicSeconds();
    if (n > 300)
        PVLOG_FAULT(filterLog(),
                    "Excessive size detected, Begin Filter, Entries, %{public}lu, Time, %{public}lf",
                    (unsigned long)n, began);
    filterAll();
    if (n > 300) {
        const double ended = monotonicSeconds();
        PVLOG_FAULT(filterLog(),
                    "Excessive size detected, End Filter, Entries, %{public}lu, Time, %{public}lf, Duration, "
                    "%{public}.6lf",
                    (unsigned long)fEntries.size(), ended, ended - began);
    }
    return collectReady();
}

void QJMotionStateFilter::filterAll() {
    if (fEntries.size() < 2)
        return;
    bool changed = true;
    while (changed) {
        changed = false;
        // The newest entry is left out because its end is not known, and the first because filter
        // needs a previous one.
        const Iterator newest = std::prev(fEntries.end());
        for (Iterator it = std::next(fEntries.begin()); it != newest; ++it) {
            if (it->emitted)
                continue;
            PV_ASSERT(!it->synthetic);
            if (filter(Segment(*this, it, std::next(it)))) {
                // A removal changes the neighbours and invalidates the iterator, so the scan
                // restarts from the front. filter may return true only after removing something,
                // or this loop would not end.
                changed = true;
                break;
            }
        }
    }
}

void QJMotionStateFilter::remove(const Segment& segment) {
    fEntries.erase(segment.begin(), segment.end());
}

bool QJMotionStateFilter::filter(const Segment& current) {
    PV_ASSERT(current.hasPrevious());
    const uint32_t type = current.begin()->record.motionType;
    const Segment before = current.previous();
    // A repeat can go because the earlier entry then covers its time; a different confidence keeps
    // both.
    if (before.begin()->record.motionType == type &&
        before.minimumConfidence() == current.minimumConfidence()) {
        remove(current);
        return true;
    }
    // A walk (16) at 100 between drives (4096) at 0 and 104, with the newest entry at 115, gives
    // 100, 4 and 11 s and is removed. A walk of exactly 5 s fails this test.
    if (pedestrianBits(type)) {
        Segment x = current;
        x.extend(isPedestrian);
        if (x.hasPrevious() && x.hasNext() && !pedestrianBits(x.previous().begin()->record.motionType) &&
            !pedestrianBits(x.next().begin()->record.motionType)) {
            Segment p = x.previous();
            p.extend(isNotPedestrian);
            Segment n = x.next();
            n.extend(isNotPedestrian);
            if (p.duration() > 10 && x.duration() < 5 && n.duration() > 10) {
                remove(x);
                return true;
            }
        }
    }
    // The same test with wider limits: a vehicular spell of 19 s between two others of 26 s goes,
    // one of 20 s stays.
    if (vehicularBits(type)) {
        Segment x = current;
        x.extend(isVehicular);
        if (x.hasPrevious() && x.hasNext() && !vehicularBits(x.previous().begin()->record.motionType) &&
            !vehicularBits(x.next().begin()->record.motionType)) {
            Segment p = x.previous();
            p.extend(isNotVehicular);
            Segment n = x.next();
            n.extend(isNotVehicular);
            if (p.duration() > 25 && x.duration() < 20 && n.duration() > 25) {
                remove(x);
                return true;
            }
        }
    }
    // Only the interruption is measured here, not the drives around it, so a walk too long for the
    // pedestrian test can still go if it is under 15 s.
    if (!vehicularBits(type)) {
        Segment x = current;
        x.extend(isNotVehicular);
        if (x.hasPrevious() && x.hasNext() && vehicularBits(x.previous().begin()->record.motionType) &&
            x.duration() < 15 && vehicularBits(x.next().begin()->record.motionType)) {
            remove(x);
            return true;
        }
    }
    // Entries of 16 and 4 are joined before measuring: 4 s of one and 3 s of the other count as 7
    // s, under the limit.
    if (type == 16 || type == 4) {
        Segment x = current;
        x.extend(isWalkingOrMoving);
        if (x.hasPrevious() && x.hasNext() && x.previous().begin()->record.motionType == 64 &&
            x.duration() < 8 && x.next().begin()->record.motionType == 64) {
            remove(x);
            return true;
        }
    }
    return false;
}

std::vector<QJMotionStateFilter::MotionState> QJMotionStateFilter::collectReady() {
    std::vector<MotionState> ready;
    if (fEntries.empty())
        return ready;
    // The flush marker counts as newest, which is how waiting states age when no new one arrives.
    const double newest = fEntries.back().record.startTime;
    size_t pending = 0;
    for (const Entry& entry : fEntries)
        pending += !entry.emitted && !entry.synthetic;
    while (true) {
        Iterator oldest =
            std::find_if(fEntries.begin(), fEntries.end(), [](const Entry& e) { return !e.emitted; });
        if (oldest == fEntries.end())
            break;
        // With the newest at 176, a start of 100 is released (101 > 100) and one of 101 still
        // waits.
        const bool due = newest - kReleaseAge > oldest->record.startTime;
        // Past the bound the oldest waiting states go now, whatever their age.
        const bool overflow = pending > kMaxPending && !oldest->synthetic;
        if (!due && !overflow)
            break;
        if (overflow && !due)
            PVLOG_DEFAULT(filterLog(), "#Warning %lu motion states waiting, releasing the oldest early",
                          (unsigned long)pending);
        if (!oldest->synthetic) {
            ready.push_back(oldest->record);
            --pending;
        }
        // Entries released earlier go, while the one released now stays so that filter can compare
        // the next state with it.
        if (fEntries.front().emitted)
            fEntries.erase(fEntries.begin(), oldest);
        oldest->emitted = true;
    }
    return ready;
}
