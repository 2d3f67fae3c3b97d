#pragma once
// JXTremorDetection: scores each 1.28 s of recorded time for wrist tremor from 2.56 s windows of 100 Hz
// accelerometer (three axes) and gyroscope (one axis) samples. The strongest 3-7 Hz spectral peak counts
// as tremor only when it stands out from the rest of the spectrum, its harmonics and its sub-harmonic, is
// large enough in displacement, agrees with the neighbouring epochs and is confirmed by the gyroscope.
// Results come out 5.12 s (four epochs) behind the newest epoch; a gap in the samples flushes the epochs
// not yet scored and starts over.
//
// A plain object fed in time order from one thread at a time; the result callback runs synchronously
// inside the feed (or reset) that completes an epoch.
#include "Juniper/Math/JXQueue.h"

#include <cstddef>
#include <cstdint>

class JXTremorDetection {
public:
    struct SensorSample {
        double time = 0; // absolute seconds
        float x = 0, y = 0, z = 0;
    };
    struct Axes {
        float x = 0, y = 0, z = 0;
    };
    // 1 tremor; 0 no tremor, little movement; -1 movement without tremor; -2 tremor-like acceleration
    // that the gyroscope does not confirm. displacement (cm) and frequency (Hz) are 0 unless score is 1.
    struct TremorScore {
        double time = 0;
        int32_t score = 0;
        float displacement = 0;
        float frequency = 0;
    };
    // One sensor's spectral features of one epoch.
    struct EpochFeatures {
        double time = 0; // the epoch's boundary
        float peakPower = 0;
        float largestOtherPower = 0;
        float largestPower = 0;
        float peakFrequency = 0;
        float dominantFrequency = 0;
        float largestLowPower = 0;
        float peakToMeanRatio = 0;
        float peakToLowRatio = 0;
        float peakToSubHarmonicRatio = 0;
    };

    static constexpr std::size_t kWindow = 256; // 2.56 s at 100 Hz
    static constexpr std::size_t kRing = 9;     // epochs around the one scored
    static constexpr int64_t kEpochMs = 1280;
    static constexpr std::size_t kBins = 128;

    using Window = JXQueue<SensorSample, kWindow>;
    using FeatureRing = JXQueue<EpochFeatures, kRing>;
    using ResultCallback = void (*)(const TremorScore& score, void* context);

    JXTremorDetection(uint32_t accelCapacity = kWindow, uint32_t gyroCapacity = kWindow,
                      uint32_t accelRing = kRing, uint32_t gyroRing = kRing);

    void setResultCallback(ResultCallback callback, void* context) {
        fCallback = callback;
        fContext = context;
    }

    // Samples at a time of 0 or less (or not a finite absolute time) are ignored.
    void feedAccelSample(const Axes& sample, double time);
    void feedGyroSample(const Axes& sample, double time);
    // Before each accelerometer sample: more than 1 s after the newest accelerometer or gyroscope sample
    // resets (after the flush).
    void checkForGap(double time);
    // Scores the epochs that never became the middle one, then empties the windows and rings.
    void reset();

    int64_t nextBoundaryMs() const { return fNextBoundaryMs; }
    std::size_t epochCount() const { return fAccelFeatures.size(); }

    // The features of a power spectrum (kBins bins, summed over the axes) at time.
    static EpochFeatures featuresFromPower(const float* power, double time);
    // The power spectrum of the window's Hamming-weighted samples over x (and y, z when allAxes).
    static void powerSpectrum(const Window& window, bool allAxes, float* power);
    // How many epochs of the ring around position i (itself included) share its dominant frequency
    // within 0.5 Hz.
    static int32_t consistencyCount(const FeatureRing& ring, std::size_t i);
    // The score of ring position i.
    static TremorScore evaluate(const FeatureRing& accel, const FeatureRing& gyro, std::size_t i);

private:
    void stepEpochs(double time);
    void computeEpoch(double boundary);
    void evaluateAndReport(std::size_t i);
    void flush();

    Window fAccel;
    Window fGyro;
    int64_t fNextBoundaryMs = 0;
    FeatureRing fAccelFeatures;
    FeatureRing fGyroFeatures;
    bool fFirstEvaluation = true;
    ResultCallback fCallback = nullptr;
    void* fContext = nullptr;
};
