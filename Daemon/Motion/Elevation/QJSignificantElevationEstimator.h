#pragma once
// QJSignificantElevationEstimator: turns cumulative barometric ascent and descent readings into
// significant (floor-sized) elevation changes. The relative altitude goes through the filtered
// elevation step history; a slowly adapting reference follows it. While idle, a change of more than 2 m
// against the reference is committed whole; while climbing or descending, steps of more than 0.25 m
// accumulate and every accumulation past 2 m is committed, the buffer is committed when the altitude
// turns back past the reference, and a positive buffer is committed after 12 processed readings.
// record() holds the cumulative centimetres and the span of the latest change.
//
// Readings whose filtered altitude is not known yet wait in a queue of five (the oldest goes first).
// A reading with a negative, non-finite or out-of-range time is refused with a log line.
//
// Each estimator has a label for its log lines ("Pressure" category). A plain value of its owner's
// silo.
#include "Daemon/Motion/Odometer/QJSignificantElevation.h"
#include "Juniper/Elevation/JXFilteredElevationStepHistory.h"
#include "Juniper/Math/JXQueue.h"

#include <cstdint>
#include <string>

// A value that averages its first three inputs, then follows each new one by factor.
struct QJSmoothedValue {
    int32_t count = 0;
    double factor = 0.0035492419735969616;
    double value = 0;
    void update(double x);
};

class QJSignificantElevationEstimator {
public:
    explicit QJSignificantElevationEstimator(std::string label);

    // Zeroes the record, then reset().
    void init();
    // Empties the pipeline and returns to idle; the record's counts and times are kept.
    void reset();
    // time in absolute seconds; ascended and descended cumulative centimetres of the source; source only
    // logged.
    void update(double time, uint32_t ascended, uint32_t descended, int32_t source);

    // One step of the detection for a filtered altitude h (m) at s (s), as update() runs it for each
    // reading whose filtered altitude is known.
    void processFilteredAltitude(double s, float h, int32_t source, double updateTime);

    const QJSignificantElevation& record() const { return fRecord; }
    int32_t ascendingState() const { return fAscendingState; }
    double referenceAltitude() const { return fReference.value; }
    double bufferedElevation() const { return fBufferedAscendedElevation; }
    size_t pendingCount() const { return fPending.size(); }
    uint64_t pending(size_t i) const { return fPending[i]; }
    const std::string& label() const { return fLabel; }
    // Tests: start from a settled reference.
    void setReference(int32_t count, double value) {
        fReference.count = count;
        fReference.value = value;
    }

private:
    void bufferCurrentElevation(double s, float h);
    void commitElevationChange(double s, double d);
    void endChange();

    JXQueue<uint64_t, 5> fPending;
    JXFilteredElevationStepHistory fHistory;
    QJSignificantElevation fRecord;
    QJSmoothedValue fReference;
    double fBufferedAscendedElevation = 0;
    int32_t fBufferedUpdateCounter = 0;
    double fBufferedTimeStamp = 0;
    int32_t fAscendingState = 0;
    std::string fLabel;
};
