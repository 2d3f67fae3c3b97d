#pragma once
// QJElevationGradeEstimator: grades a stream of elevation-change entries (ascending, level, descending)
// from the slope of an exponentially weighted least-squares line through the last 120 s of altitude
// (weight 0.98^k for the k-th newest sample, at most 120 samples). A prediction error of the previous
// line above sqrt(2) m is taken as a change of trend: the history shrinks to the last two samples and
// the line is refitted through them. The first entry, and the first after a gap of more than 30 s,
// only restarts the estimator.
//
// Plain object of its owner's silo (the workout predictor's elevation source, the calorimetry
// elevation input); no locks.
#include "Daemon/Motion/Odometer/QJElevationChangeEntry.h"

#include <deque>
#include <optional>

class QJElevationGradeEstimator {
public:
    enum GradeType : int32_t { kNotClassified = 0, kAscending = 1, kLevel = 2, kDescending = 3 };

    // The hardware grade filter (ascending and descending grades of source 1 kept) follows bit 31 of the
    // platform's motion capabilities unless given.
    explicit QJElevationGradeEstimator(std::optional<bool> hardwareGradeFilter = std::nullopt);

    // True with out = input plus its grade type and vertical speed when the entry was graded; false when
    // it was ignored (source 1000), only (re)started the estimator, left fewer than two samples, or the
    // samples give no line (all at one time).
    bool estimateGrade(const QJElevationChangeEntry& input, QJElevationChangeEntry& out);

    // (ascended - descended) cm in metres, the counts taken as single precision first.
    static float altitudeOf(const QJElevationChangeEntry& entry);

    size_t sampleCountForTesting() const { return fTimeBuffer.size(); }
    float slopeForTesting() const { return fParam[0]; }

private:
    void restart(const QJElevationChangeEntry& input);

    QJElevationChangeEntry fLastEntry;
    double fReferenceTime = 0;
    float fReferenceAltitude = 0;
    bool fDescending = false;
    double fLastDescentTime = -1;
    float fParam[2] = {0, 0}; // slope m (m/s), intercept b (m)
    std::deque<float> fWeights;
    std::deque<float> fTimeBuffer;
    std::deque<float> fAltitudeBuffer;
    bool fHardwareGradeFilter = false;
};
