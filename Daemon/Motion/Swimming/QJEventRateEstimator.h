#pragma once
// QJEventRateEstimator: the rate of events (the swim data store's strokes) from the median of the last
// five intervals between them; a pause of 10 s or more starts the intervals afresh (the rate is kept
// until three new ones replace it). Plain value, one owner.
#include "Juniper/Math/QJMedianFilter.h"

class QJEventRateEstimator {
public:
    static constexpr double kResetInterval = 10.0;

    QJEventRateEstimator() : fIntervals(5) {}

    void update(double time);
    // Events per second at time: 0 once 10 s have passed since the last event.
    double getRate(double time) const;
    // Intervals held, at most five.
    std::size_t intervals() const { return fIntervals.size(); }

private:
    QJMedianFilter<double> fIntervals;
    double fLastEventTime = 2.2250738585072014e-308; // no event yet
    double fRate = 0;
};
