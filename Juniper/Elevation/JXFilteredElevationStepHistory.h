#pragma once
// JXFilteredElevationStepHistory: smooths the relative-altitude stream in front of the
// significant-elevation estimator. It keeps the last four samples; each new sample (from the fourth on)
// yields one output: the robust mean of the four (the two extremes dropped) placed on the line from the
// previous output, stamped at the second-oldest sample's time. getFilteredElevation answers for a time
// by interpolating between the last five outputs, and not at all for a time more than 0.5 s past the
// newest output (not known yet). A time that does not move forward (elevation or step count) empties
// everything and the offending sample starts the buffer again.
//
// Times are microseconds. Fixed storage; a plain value of its owner's silo.
#include "Juniper/Math/JXQueue.h"

#include <cstdint>

struct JXElevationSample {
    float elevation = 0;    // m
    uint64_t timestamp = 0; // microseconds
};

struct JXStepCountSample {
    uint64_t timestamp = 0; // microseconds
    uint32_t count = 0;
};

class JXFilteredElevationStepHistory {
public:
    void update(const JXElevationSample& elevation, const JXStepCountSample& steps);
    // False with no output yet or when t is more than 0.5 s after the newest output.
    bool getFilteredElevation(uint64_t t, float& out) const;
    void reset();
    // (sum - greatest - least) / (count - 2) of the buffer; checked to hold at least three samples.
    float elevationBufferMedian() const;

    size_t outputCount() const { return fOutputs.size(); }

private:
    JXQueue<JXElevationSample, 4> fElevationBuffer;
    JXQueue<JXElevationSample, 5> fOutputs;
    JXQueue<JXStepCountSample, 7> fStepHistory;
    bool fFirstSample = true;
    bool fFirstOutput = true;
};
