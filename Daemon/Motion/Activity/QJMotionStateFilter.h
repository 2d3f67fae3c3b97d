#pragma once
// QJMotionStateFilter: smooths the coprocessor's motion states before they reach the history. It keeps
// recent states in start-time order, removes short interruptions of one kind of motion by another (a
// brief walk in a drive, a brief stop in a drive, a brief walk in a run) and repeats, and releases a
// state only once one 75 s newer exists (or a flush says that time has come), so later states can still
// remove it. Disabled, it passes every state through.
//
// Bounded: more than kMaxPending states waiting (start times that stop advancing while they lie ahead of
// the clock would otherwise keep every state forever, each rescanned on every insertion) releases the
// oldest waiting ones at once, with a warning.
//
// One owner, on the motion-state service's silo.
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"

#include <cstddef>
#include <list>
#include <vector>

class QJMotionStateFilter {
public:
    using MotionState = QJMotionCoprocessorInterface::MotionState;
    static constexpr double kReleaseAge = 75;
    static constexpr size_t kMaxPending = 256; // below the 300 entries that log as excessive

    struct Entry {
        MotionState record;
        bool emitted = false;
        bool synthetic = false;
    };
    using Iterator = std::list<Entry>::iterator;

    // Consecutive entries [begin, end) of the filter's list.
    class Segment {
    public:
        Segment(QJMotionStateFilter& filter, Iterator begin, Iterator end);
        bool hasPrevious() const;
        bool hasNext() const;
        Segment previous() const;
        Segment next() const;
        template <class Predicate> Segment& extend(Predicate predicate);
        // From the begin entry's start to the end entry's (the newest entry's when the segment reaches
        // the end of the list).
        double duration() const;
        Iterator begin() const { return fBegin; }
        Iterator end() const { return fEnd; }
        uint32_t minimumConfidence() const;

    private:
        QJMotionStateFilter* fFilter;
        Iterator fBegin;
        Iterator fEnd;
    };

    explicit QJMotionStateFilter(bool enabled);
    virtual ~QJMotionStateFilter() = default;

    std::vector<MotionState> insert(const MotionState& record);
    std::vector<MotionState> flushAt(double time);
    bool firstPending(MotionState& out) const;
    // The first time from which a flush releases a state that started at startTime: strictly more than
    // kReleaseAge later, as the filter compares (a flush at exactly startTime + kReleaseAge keeps it).
    static double releaseTime(double startTime);
    virtual bool filter(const Segment& segment);

    bool enabled() const { return fEnabled; }
    size_t size() const { return fEntries.size(); }

    static bool isPedestrian(uint32_t type) { return type == 16 || type == 32 || type == 64; }
    static bool isVehicular(uint32_t type) {
        return type == 256 || type == 512 || type == 4096 || type == 8192 || type == 0x3000;
    }
    static bool isNotVehicular(uint32_t type) { return !isVehicular(type); }
    static bool isNotPedestrian(uint32_t type) { return (type & 0x70) == 0 && type != 32; }
    static bool isWalkingOrMoving(uint32_t type) { return type == 16 || type == 4; }

private:
    std::vector<MotionState> process();
    void filterAll();
    std::vector<MotionState> collectReady();
    void remove(const Segment& segment);

    bool fEnabled;
    std::list<Entry> fEntries;
};

template <class Predicate>
QJMotionStateFilter::Segment& QJMotionStateFilter::Segment::extend(Predicate predicate) {
    while (fBegin != fFilter->fEntries.begin() && predicate(std::prev(fBegin)->record.motionType))
        --fBegin;
    while (fEnd != fFilter->fEntries.end() && predicate(fEnd->record.motionType))
        ++fEnd;
    return *this;
}
