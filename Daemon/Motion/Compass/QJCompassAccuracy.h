#pragma once
// The compass calculator's small value classes: QJRunningMaximum (the maximum of a sliding window),
// QJCompassAccuracy (heading accuracy in degrees from the calibration level, the spread of the measured
// inclination about the expected one and the horizontal field) and QJThreshold (a lasting deviation of
// an observed quantity from the base value it had after the last reset). Used from one thread only.
#include "Juniper/Math/QJRunningBufferStats.h"

#include <cstddef>
#include <deque>

template <typename T> T QJWindowMean(const QJRunningBufferStats<T>& w) {
    return w.count() ? w.sum() / T(w.count()) : T(0);
}

// Age counts the samples since the current maximum arrived, in update and after a rescan alike: a
// rescan gives the new maximum the age it really has (newest value 0), so the maximum is recomputed
// exactly when it leaves the window and never reflects a value that already left it.
template <typename T> class QJRunningMaximum {
public:
    explicit QJRunningMaximum(std::size_t length = 0) : fLength(length) {}
    virtual ~QJRunningMaximum() = default;

    void update(T x) {
        fValues.push_back(x);
        if (fValues.size() > fLength)
            fValues.pop_front();
        if (x > fMaximum) {
            fMaximum = x;
            fAge = 0;
        } else if (++fAge >= fLength) {
            rescan();
        }
    }

    void rescan() {
        fMaximum = fFloor;
        fAge = 0;
        const std::size_t n = fValues.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (fValues[i] > fMaximum) {
                fMaximum = fValues[i];
                fAge = n - 1 - i;
            }
        }
    }

    // New window length; maximum, age and floor back to 0.
    void init(std::size_t length) {
        fLength = length;
        fMaximum = T(0);
        fAge = 0;
        fFloor = T(0);
    }
    void clearValues() {
        fValues.clear();
        fMaximum = fFloor;
        fAge = 0;
    }

    T maximum() const { return fMaximum; }
    std::size_t age() const { return fAge; }
    std::size_t length() const { return fLength; }
    const std::deque<T>& values() const { return fValues; }

private:
    std::size_t fLength;
    T fMaximum = T(0);
    std::size_t fAge = 0;
    T fFloor = T(0);
    std::deque<T> fValues; // oldest first
};

class QJCompassAccuracy {
public:
    QJCompassAccuracy(float mean, float scale, std::size_t varianceSampleSize, std::size_t maxSampleLength,
                      bool coverAttached);

    void init(float mean, float scale, std::size_t varianceSampleSize, std::size_t maxSampleLength);
    void update(float inclination, float horizontal);
    void reset();
    float getAccuracy(int level) const;

    // The value reported below level 1; the calculator sets the reason of its last reset here.
    void setDefaultAccuracy(float value) { fDefaultAccuracy = value; }
    void setInclinationCheckEnabled(bool on) { fInclinationCheckEnabled = on; }
    bool inclinationCheckEnabled() const { return fInclinationCheckEnabled; }
    void setMaxLevel(int level) { fMaxLevel = level; }
    int maxLevel() const { return fMaxLevel; }
    float mean() const { return fMean; }

private:
    float inclinationAccuracy() const;
    float horizontalTerm() const;

    float fDefaultAccuracy = -1.0f;
    bool fInclinationCheckEnabled = false;
    float fMean;
    float fScale;
    int fMaxLevel = 5;
    QJRunningBufferStats<float> fDeviationWindow;
    QJRunningMaximum<float> fDeviationMaximum;
    QJRunningBufferStats<float> fHorizontalWindow;
    bool fCoverAttached;
};

class QJThreshold {
public:
    void init(float sampleRate, float observationRate, float observationThreshold, unsigned sampleWindow,
              unsigned observationWindow, unsigned deviationCount, float standardDeviationThreshold,
              bool baseTracking);
    // True when the observation has stayed away from the base value long enough.
    bool update(float x);
    void reset(bool keepBase);
    bool isBaseReady() const { return fBaseWindow.count() >= fBaseWindow.capacity(); }
    float getThreshold() const { return fObservationThreshold; }
    float getObservedValue() const { return QJWindowMean(fObservationWindow); }
    float getBaseValue() const { return QJWindowMean(fBaseWindow); }

private:
    float fSampleRate = 0.0f;
    float fObservationRate = 0.0f;
    int fSampleCount = 0;
    float fObservationThreshold = 0.0f;
    QJRunningBufferStats<float> fSampleWindow;
    QJRunningBufferStats<float> fObservationWindow;
    unsigned fDeviationCountThreshold = 0;
    int fDeviationCount = 0;
    float fStandardDeviationThreshold = 0.0f;
    QJRunningBufferStats<float> fSquaredDeviationWindow;
    bool fBaseTracking = false;
    QJRunningBufferStats<float> fBaseWindow{1};
};
