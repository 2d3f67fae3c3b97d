/*
 * Feeds append to two capped lists or overwrite flags, and checks read them back, all under one
 * mutex. The take methods hand over a whole list and leave it empty, which also makes room again
 * once it was full.
 */
#include "Daemon/Core/StandIns/QJElevationMTXAggregator.h"

#include <utility>

QJElevationMTXAggregator* QJElevationMTXAggregator::instance(bool hasBarometer) {
    // Built on the first call even if hasBarometer is false; the argument only decides whether
    // this caller gets the pointer.
    static QJElevationMTXAggregator* const sInstance = new QJElevationMTXAggregator; // lives with the process
    return hasBarometer ? sInstance : nullptr;
}

void QJElevationMTXAggregator::setHealthDataSubmissionAllowed(bool allowed) {
    std::lock_guard<std::mutex> lock(fLock);
    fHealthDataSubmissionAllowed = allowed;
}

bool QJElevationMTXAggregator::healthDataSubmissionAllowed() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fHealthDataSubmissionAllowed;
}

namespace {
// A collector for checks, not a store: a day of step reports stays well below this.
constexpr size_t kMaximumEntries = 100000;
} // namespace

void QJElevationMTXAggregator::addFlightData(const FlightData& data) {
    std::lock_guard<std::mutex> lock(fLock);
    // A full list keeps its old entries and drops the new one: entry 100001 is lost unless a take
    // came first.
    if (fFlightData.size() < kMaximumEntries)
        fFlightData.push_back(data);
}

void QJElevationMTXAggregator::addWorkoutEvent(const QJMotionStateMediator_Type::WorkoutEvent& event) {
    std::lock_guard<std::mutex> lock(fLock);
    if (fWorkoutEvents.size() < kMaximumEntries)
        fWorkoutEvents.push_back(event);
}

std::vector<QJElevationMTXAggregator::FlightData> QJElevationMTXAggregator::takeFlightData() {
    std::lock_guard<std::mutex> lock(fLock);
    // The swap happens under the lock, so an entry added meanwhile lands in this result or the
    // next, never in both.
    return std::exchange(fFlightData, {});
}

std::vector<QJMotionStateMediator_Type::WorkoutEvent> QJElevationMTXAggregator::takeWorkoutEvents() {
    std::lock_guard<std::mutex> lock(fLock);
    return std::exchange(fWorkoutEvents, {});
}

void QJElevationMTXAggregator::updateCompanionConnection(bool connected, bool listedModel) {
    std::lock_guard<std::mutex> lock(fLock);
    // Set together, but the two getters lock separately, so a pair read through them can straddle
    // an update.
    fCompanionConnected = connected;
    fCompanionListedModel = listedModel;
}

bool QJElevationMTXAggregator::companionConnected() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fCompanionConnected;
}

bool QJElevationMTXAggregator::companionListedModel() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fCompanionListedModel;
}
