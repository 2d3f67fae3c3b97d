#include "Shared/Motion/DeviceMotion/QJBiquadFilter.h"

QJBiquadFilter::QJBiquadFilter(double b0, double a1, double b1, double a2, double b2)
    : fTable{b2, -a2, b1, -a1, b0, b2, -a2, b1, -a1} {}

bool QJBiquadFilter::filter(double input) {
    if (fWarmup > 0) {
        --fWarmup;
        const int i = next(fIndex);
        fRing[i] = input;
        const int j = next(i);
        fRing[j] = input;
        fIndex = j;
        return false;
    }
    const int i = next(fIndex);
    fRing[i] = input;
    // ring[i] is the newest input and lines up with b0 at table[4]; the older entries follow backwards.
    const double* taps = fTable + 4 - i;
    double y = 0;
    for (int k = 0; k < 5; ++k)
        y += fRing[k] * taps[k];
    const int j = next(i);
    fRing[j] = y;
    fIndex = j;
    return true;
}
