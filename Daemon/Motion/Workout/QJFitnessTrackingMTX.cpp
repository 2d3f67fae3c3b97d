#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"

QJFitnessTrackingMTX& QJFitnessTrackingMTX::instance() {
    static QJFitnessTrackingMTX* collector = new QJFitnessTrackingMTX;
    return *collector;
}

void QJFitnessTrackingMTX::feedWorkoutEvent(const WorkoutEvent& event) {
    std::lock_guard<std::mutex> lock(fLock);
    fEvents.push_back(event);
}

void QJFitnessTrackingMTX::feedSessionSummary(const QJWorkoutSessionSummary& summary,
                                              const WorkoutEvent& stopAlertEvent,
                                              const WorkoutEvent& startAlertEvent) {
    std::lock_guard<std::mutex> lock(fLock);
    fSummaries.push_back({summary, stopAlertEvent, startAlertEvent});
}

void QJFitnessTrackingMTX::feedCoarseLocation(int64_t latitude, int64_t longitude) {
    std::lock_guard<std::mutex> lock(fLock);
    fLocations.emplace_back(latitude, longitude);
}

std::vector<QJFitnessTrackingMTX::WorkoutEvent> QJFitnessTrackingMTX::workoutEvents() {
    std::lock_guard<std::mutex> lock(fLock);
    return fEvents;
}

std::vector<QJFitnessTrackingMTX::Summary> QJFitnessTrackingMTX::summaries() {
    std::lock_guard<std::mutex> lock(fLock);
    return fSummaries;
}

std::vector<std::pair<int64_t, int64_t>> QJFitnessTrackingMTX::coarseLocations() {
    std::lock_guard<std::mutex> lock(fLock);
    return fLocations;
}

void QJFitnessTrackingMTX::setPhoneSignificantElevation(uint32_t ascended) {
    std::lock_guard<std::mutex> lock(fLock);
    fPhoneSignificantElevation = int64_t(ascended);
}

void QJFitnessTrackingMTX::setWatchSignificantElevation(uint32_t ascended) {
    std::lock_guard<std::mutex> lock(fLock);
    fWatchSignificantElevation = int64_t(ascended);
}

void QJFitnessTrackingMTX::setElevationFusionStats(const QJElevationFusionStats& stats) {
    std::lock_guard<std::mutex> hold(fLock);
    fElevationFusionCases = stats.cases;
}

std::array<uint32_t, QJElevationFusionStats::kCases> QJFitnessTrackingMTX::elevationFusionCases() {
    std::lock_guard<std::mutex> hold(fLock);
    return fElevationFusionCases;
}

int64_t QJFitnessTrackingMTX::phoneSignificantElevation() {
    std::lock_guard<std::mutex> lock(fLock);
    return fPhoneSignificantElevation;
}

int64_t QJFitnessTrackingMTX::watchSignificantElevation() {
    std::lock_guard<std::mutex> lock(fLock);
    return fWatchSignificantElevation;
}

void QJFitnessTrackingMTX::resetForTesting() {
    std::lock_guard<std::mutex> lock(fLock);
    fPhoneSignificantElevation = fWatchSignificantElevation = 0;
    fElevationFusionCases = {};
    fEvents.clear();
    fSummaries.clear();
    fLocations.clear();
    fStrideCal = {};
}

void QJFitnessTrackingMTX::setStrideCalReadyForSubmission() {
    std::lock_guard<std::mutex> lock(fLock);
    ++fStrideCal.readyCount;
}

void QJFitnessTrackingMTX::setStrideCalStatus(int kind, int32_t index) {
    std::lock_guard<std::mutex> lock(fLock);
    if (kind == 0 || kind == 1)
        fStrideCal.status[kind] = index;
}

void QJFitnessTrackingMTX::setStrideCalSessionMetrics(const QJStrideCalibrationSessionMetrics& metrics) {
    std::lock_guard<std::mutex> lock(fLock);
    fStrideCal.metrics.push_back(metrics);
}

QJFitnessTrackingMTX::StrideCal QJFitnessTrackingMTX::strideCal() {
    std::lock_guard<std::mutex> lock(fLock);
    return fStrideCal;
}

QJFitnessTrackingAllDayMTX& QJFitnessTrackingAllDayMTX::instance() {
    static QJFitnessTrackingAllDayMTX* collector = new QJFitnessTrackingAllDayMTX;
    return *collector;
}

void QJFitnessTrackingAllDayMTX::feed(int32_t a, int32_t b, int32_t c) {
    std::lock_guard<std::mutex> lock(fLock);
    if (fTriples.size() < kCapacity)
        fTriples.push_back({int16_t(a), int16_t(b), int16_t(c)});
}

std::vector<std::array<int16_t, 3>> QJFitnessTrackingAllDayMTX::triples() {
    std::lock_guard<std::mutex> lock(fLock);
    return fTriples;
}

void QJFitnessTrackingAllDayMTX::resetForTesting() {
    std::lock_guard<std::mutex> lock(fLock);
    fTriples.clear();
}
