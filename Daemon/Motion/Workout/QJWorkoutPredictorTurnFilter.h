#pragma once
// The turn detector's low-pass filters: a fourth-order Butterworth filter as two cascaded second-order
// sections, numerator (1, 2, 1), coefficients in double precision, states in single precision, the input
// gain on the first section only. Set A cuts off at 0.04 of the sample rate, set B at 0.01.
// Plain values; header-only so that the per-sample loop inlines.
#include <cstdint>

struct QJTurnFilterCoefficients {
    struct Section {
        double b[3];
        double a[3];
        double inputGain;
        double outputGain;
    };
    Section sections[2];

    static const QJTurnFilterCoefficients& setA();
    static const QJTurnFilterCoefficients& setB();
};

class QJTurnFilter {
public:
    explicit QJTurnFilter(const QJTurnFilterCoefficients& set) : fSet(&set) {}

    float filter(float x) {
        const double y = step(fSet->sections[0], fState[0], x);
        return float(step(fSet->sections[1], fState[1], y));
    }

private:
    // w = g (a0 x) - a1 w1 - a2 w2, shifted into the single-precision states; out = h (b0 w + b1 w1 + b2 w2)
    // with the states before the shift.
    static double step(const QJTurnFilterCoefficients::Section& s, float (&state)[2], double x) {
        const double w1 = state[0], w2 = state[1];
        const double w = s.inputGain * (s.a[0] * x) - s.a[1] * w1 - s.a[2] * w2;
        state[1] = state[0];
        state[0] = float(w);
        return s.outputGain * (s.b[0] * w + s.b[1] * w1 + s.b[2] * w2);
    }

    const QJTurnFilterCoefficients* fSet;
    float fState[2][2] = {};
};
