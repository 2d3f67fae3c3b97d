#pragma once
// QJSwimCadenceDetector: decides from the strokes the swim algorithms detect whether the wearer is
// swimming: a stroke rate above 2/15 per second (the median of the last five intervals), more than 1.5 s
// since the first stroke and more than two counted strokes. The decision latches until reset; a gap of
// 10 s or more starts over. Plain value, one owner.
#include "Juniper/Math/QJMedianFilter.h"

#include <cstdint>

class QJSwimCadenceDetector {
public:
    // The time stamp that stands for "no stroke yet" (the smallest normal double).
    static constexpr double kNoStroke = 2.2250738585072014e-308;

    QJSwimCadenceDetector();
    // A stroke at t seconds; style 0 strokes count for the timing only.
    void addStroke(double t, int32_t style);
    void reset();
    bool isSwimming() const { return fSwimming; }
    double rate() const { return fRate; }
    int32_t strokeCount() const { return fStrokeCount; }
    double firstStrokeTime() const { return fFirstStrokeTime; }

private:
    QJMedianFilter<double> fIntervals{5};
    double fLastStrokeTime = kNoStroke;
    double fRate = 0;
    bool fSwimming = false;
    double fFirstStrokeTime = kNoStroke;
    int32_t fStrokeCount = 0;
};
