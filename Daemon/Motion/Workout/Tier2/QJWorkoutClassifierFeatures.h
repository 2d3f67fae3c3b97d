#pragma once
// QJWorkoutClassifierFeatures: the tier-2 workout classifier's motion feature extractor. It takes six
// three-axis inputs per 100 Hz device-motion sample (user acceleration in g, rotation rate, gravity in g,
// the first two rotated into the reference frame, and the rotated device x axis), low-pass filters every
// axis, keeps every second filtered sample in 256-sample windows (5.12 s at 50 Hz) and the last 512 raw
// samples of the first four inputs, and every 256 samples once the windows are full rewrites a record of
// 97 features (statistics, spectra, orientation, band ratios, displacement ranges, periodicity).
// Everything lives inline (about 120 KB with the working buffers): a sample allocates nothing. Owned by
// the tier-2 classifier and called on its silo.
//
// Also here: the running statistics of the workout and swim classifiers (plain values, any thread).
#include "Juniper/Math/JXIirFilter.h"
#include "Juniper/Math/JXQueue.h"
#include "Juniper/Math/JXVector.h"

#include <array>
#include <cstddef>
#include <cstdint>

// Welford accumulators of two series and of their population covariance.
struct QJRunningCorrelation {
    uint32_t countA = 0;
    float meanA = 0;
    float m2A = 0;
    uint32_t countB = 0;
    float meanB = 0;
    float m2B = 0;
    float jointMeanA = 0;
    float jointMeanB = 0;
    float covariance = 0;
    uint32_t jointCount = 0;

    void update(float a, float b);
    // Pearson correlation of the pairs so far; 0 while either variance is not positive.
    float correlation() const;
};

// West's weighted running mean and variance of one series.
struct QJWeightedRunningStats {
    uint32_t count = 0;
    float mean = 0;
    float m2 = 0;
    float weightSum = 0;

    // A weight of 0 or less only counts the value.
    void update(float x, float w);
};

// Weighted correlation of two series.
struct QJWeightedRunningCorrelation {
    QJWeightedRunningStats a;
    QJWeightedRunningStats b;
    struct CoMoment {
        float weightedSumA = 0;
        float weightedSumB = 0;
        float coMoment = 0;
        uint32_t count = 0;
        float weightSum = 0;
    } joint;

    void update(float x, float y, float w);
    float correlation() const;
};

// The seven spectral-shape values of a window (feature slots 21 to 27), from the rotation-rate and the
// total-acceleration spectra. Stateless.
struct QJWorkoutSpectralModel {
    static constexpr std::size_t kResults = 7;
    static void evaluate(float* results, const QJWorkoutSpectralModel& model, const float* rx,
                         const float* ry, const float* rz, const float* tx, const float* ty, const float* tz);
};

class QJWorkoutClassifierFeatures {
public:
    using Vector = JXVector<float, 3>;
    static constexpr std::size_t kFeatures = 97;
    static constexpr std::size_t kWindow = 256; // decimated samples
    static constexpr std::size_t kRaw = 512;    // raw samples
    static constexpr std::size_t kBins = 128;
    static constexpr std::size_t kStoredSpectra = 12;
    using Window = JXQueue<Vector, kWindow>;
    using RawWindow = JXQueue<Vector, kRaw>;

    QJWorkoutClassifierFeatures();

    // One 100 Hz sample of inputs 1 to 6; true exactly when this call completed a window and rewrote the
    // whole record.
    bool update(const Vector& in1, const Vector& in2, const Vector& in3, const Vector& in4, const Vector& in5,
                const Vector& in6);
    // Restarts the axis filters' warm-up; windows, counters and features stay.
    void resetFilters();

    float feature(std::size_t slot) const { return fFeatures[slot < kFeatures ? slot : kFeatures - 1]; }
    const std::array<float, kFeatures>& record() const { return fFeatures; }
    // The filtered windows of inputs 1 to 6 (A to F) and the raw windows of inputs 1 to 4 (R1 to R4).
    const Window& window(std::size_t input) const { return fWindows[input < 6 ? input : 5]; }
    const RawWindow& rawWindow(std::size_t input) const { return fRaw[input < 4 ? input : 3]; }
    // Tx, Ty, Tz, Bx, By, Bz, Ax, Ay, Az, Cx, Cy, Cz, each 128 bins.
    const float* storedSpectrum(std::size_t i) const { return fSpectra[i < kStoredSpectra ? i : 0].data(); }
    uint32_t sampleCount() const { return fSampleCount; }

private:
    using Series = JXQueue<float, kWindow>;
    using Spectrum = std::array<float, kBins>;
    void computeFeatures();
    void stage1();
    void stage2();
    void stage3();
    void stage4();

    std::array<float, kFeatures> fFeatures{};
    uint32_t fSampleCount = 0;
    uint32_t fWindowCount = 0;
    std::array<Window, 6> fWindows;
    std::array<JXIirFilter, 18> fFilters;
    std::array<RawWindow, 4> fRaw;
    std::array<Spectrum, kStoredSpectra> fSpectra{};
    QJWorkoutSpectralModel fSpectralModel;

    // Working buffers of the window computation, kept here so that it allocates nothing.
    struct Work {
        std::array<Series, 12> series; // Tx .. Cz in the stored spectra's order
        std::array<Series, 7> diffs;   // dCx, dAx, dAy, dAz, dBx, dBy, dBz
        std::array<Spectrum, 7> diffSpectra;
        Series scratch;
        std::array<float, kRaw> lagsIn{};
        std::array<float, kRaw> lagsOut{};
        std::array<float, kRaw> lagSum{};
    } fWork;
};

// The tier-2 classifier's name for its extractor.
using QJWorkoutPredictorTier2FeatureExtractor = QJWorkoutClassifierFeatures;
