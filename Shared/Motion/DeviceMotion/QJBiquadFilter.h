#pragma once
// QJBiquadFilter: a second-order IIR filter for one axis, y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2]
// - a1 y[n-1] - a2 y[n-2]. Inputs and outputs share a ring of five doubles, alternately; the coefficient
// table holds the five products twice over so that any rotation of the ring multiplies without a modulo.
// The first two inputs only prime the history (inputs and outputs both set to the input), so a constant
// signal starts at rest. A plain value, used on one silo.
class QJBiquadFilter {
public:
    // The coefficients in the order b0, a1, b1, a2, b2.
    QJBiquadFilter(double b0, double a1, double b1, double a2, double b2);

    // Takes one input; whether the output is valid ("ready"), false during the two priming samples.
    bool filter(double input);
    // The latest output (during priming, the latest input).
    double output() const { return fRing[fIndex]; }

private:
    static int next(int i) { return i == 4 ? 0 : i + 1; }

    int fWarmup = 2;
    int fIndex = 0;
    double fRing[5] = {0, 0, 0, 0, 0};
    double fTable[9];
};
