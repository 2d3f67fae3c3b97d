#pragma once
// QJPressureRateFilter: turns barometer samples that arrive at whatever rate the sensor keeps (about 20
// to 32 a second) into a smoothed series at a fixed output rate. Over its first 164 samples it measures
// the input rate and picks a window (length and decimation) for it; from then on it emits, once per
// output period, a polynomial-weighted mean of the newest window, stamped at the window's centre.
// Before the rate is known, and after every input gap of 0.08 s or more, an exponential smoother with
// a 0.1 Hz corner carries the output instead.
//
// An output exists when windowState() or smootherState() is 2; an owner publishes an output only when
// its outputTimestamp() is later than the one it published last. Times are microseconds. Fixed storage,
// no allocation, no lock: a plain value of its owner's thread (the filtered-pressure notifier's motion
// thread).
#include "Juniper/Math/JXQueue.h"
#include "Juniper/Math/JXScalarLowPass.h"

#include <cstdint>

class QJPressureRateFilter {
public:
    struct Sample {
        float value = 0;
        uint64_t timestamp = 0; // microseconds
    };
    // The window chosen for a measured input rate.
    struct Configuration {
        int32_t decimation;
        int32_t offset; // where the window starts in the 164-value queue
        int32_t length;
    };
    enum State : int32_t { kStateIdle = 0, kStateRunning = 1, kStateOutput = 2 };
    static constexpr int kQueueLength = 164;
    static constexpr uint64_t kSmootherLagMicroseconds = 1591549; // the smoother's time constant

    // outputRate in Hz (1 for the filtered-pressure notifier).
    explicit QJPressureRateFilter(float outputRate);

    void update(const Sample& sample);
    // Back to the state of a new filter (the output period is kept).
    void reset();

    // Above 28.5 Hz: 32/0/164; above 22.5 Hz: 25/36/128; else 20/60/104.
    static Configuration configurationForRate(float rate);
    // Sum over the mirrored pairs of the window (from a, n values, n even) of P(distance / decimation)
    // times the pair, divided by twice the sum of the weights.
    float windowAverage(int32_t a, int32_t n, int32_t decimation) const;

    int32_t windowState() const { return fWindowState; }
    int32_t smootherState() const { return fSmootherState; }
    float outputValue() const { return fOutputValue; }
    uint64_t outputTimestamp() const { return fOutputTimestamp; }
    float measuredRate() const { return fMeasuredRate; }
    int32_t outputStep() const { return fOutputStep; }
    int32_t halfWindowMicroseconds() const { return fHalfWindow; }

private:
    void updateWindow(float value, uint64_t t);
    void updateSmoother(float value, uint64_t t);
    void resetWindow();

    int32_t fSmootherState = kStateIdle;
    int32_t fWindowState = kStateIdle;
    float fOutputValue = -1.0f;
    uint64_t fOutputTimestamp = 0;
    float fOutputPeriod;
    float fLastInputInterval = 0.04f;
    JXScalarLowPass fSmoother;
    JXQueue<float, kQueueLength> fWindow;
    int32_t fWindowOffset = 0;
    int32_t fOutputStep = 0;
    int32_t fHalfWindow = 0;
    uint64_t fRateStartTime = 0;
    uint64_t fLastInputTime = 0;
    uint64_t fLastOutputTime = 0;
    int32_t fSampleCounter = 0;
    float fMeasuredRate = 0;
    int32_t fDecimation = 0;
    int32_t fWindowLength = 0;
    JXQueue<float, 3> fMedian;
};
