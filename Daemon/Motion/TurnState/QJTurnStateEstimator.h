#pragma once
// QJTurnStateEstimator: whether the device is steady (1) or turning (2), from how far the low-passed
// magnetic field strays from its running median: every `period` samples the mean squared deviation of
// each axis over the last 0.3 N samples is summed, and a root above 3.4 means turning. 0 until the first
// decision; samples before configure() are ignored. Plain value, one owner.
#include "Juniper/Math/QJMedianFilter.h"
#include "Juniper/Math/QJRunningBufferStats.h"

#include <cstdint>

class QJTurnStateEstimator {
public:
    enum State : int32_t { kUnknown = 0, kStatic = 1, kTurning = 2 };

    QJTurnStateEstimator();

    void configure(int32_t window);
    void addSample(float x, float y, float z);
    void updateState();

    int32_t state() const { return fState; }
    int32_t window() const { return fWindow; }
    uint32_t period() const { return fPeriod; }
    uint32_t sampleCount() const { return fSampleCount; }
    // The low-pass memory of one axis (0 x, 1 y, 2 z).
    float smoothed(int axis) const { return fSmoothed[axis]; }

private:
    // A median filter whose window configure() sets without emptying it.
    class Median : public QJMedianFilter<float> {
    public:
        Median() : QJMedianFilter<float>(0) {}
        void setWindowLength(int32_t length) { fWindowLength = length; }
        float median() const;
    };

    int32_t fState = kUnknown;
    int32_t fWindow = -1;
    uint32_t fPeriod = 0;
    uint32_t fSampleCount = 0;
    Median fFilter[3];
    QJRunningBufferStats<double> fSpread[3];
    // The low-pass memory; kept across configure().
    float fSmoothed[3] = {0, 0, 0};
};
