#pragma once
// QJSwimStrokeRateDetector: the swim algorithm controller's (and simulator's) decision that the wearer
// swims, from the strokes it releases: the cadence detector's rule (a stroke rate above 2/15 per second
// from the median of the last five intervals, more than 1.5 s since the first stroke and more than two
// styled strokes; latched until reset, a 10 s gap starts over). Plain value, one owner.
#include "Daemon/Motion/Swimming/QJSwimCadenceDetector.h"

#include <cstdint>

class QJSwimStrokeRateDetector {
public:
    struct Stroke {
        double time = 0; // motion clock, s
        int32_t style = 0;
    };

    void addStroke(const Stroke& stroke) { fCadence.addStroke(stroke.time, stroke.style); }
    bool isSwimming() const { return fCadence.isSwimming(); }
    void reset() { fCadence.reset(); }
    double strokeRate() const { return fCadence.rate(); }
    int32_t styledStrokes() const { return fCadence.strokeCount(); }

private:
    QJSwimCadenceDetector fCadence;
};
