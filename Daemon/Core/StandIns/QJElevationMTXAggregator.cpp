#include "Daemon/Core/StandIns/QJElevationMTXAggregator.h"

#include <utility>

QJElevationMTXAggregator* QJElevationMTXAggregator::instance(bool hasBarometer) {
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

void QJElevationMTXAggregator::addFlightData(const FlightData& data) {
    std::lock_guard<std::mutex> lock(fLock);
    // A collector for checks, not a store: a day of step reports stays well below this.
    if (fFlightData.size() < 100000)
        fFlightData.push_back(data);
}

std::vector<QJElevationMTXAggregator::FlightData> QJElevationMTXAggregator::takeFlightData() {
    std::lock_guard<std::mutex> lock(fLock);
    return std::exchange(fFlightData, {});
}
