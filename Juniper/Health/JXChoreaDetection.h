#pragma once
// JXChoreaDetection: judges every 2.56 s of recorded accelerometer time how likely the wrist shows the
// irregular, non-periodic movement of dyskinesia (spectral entropy and 1-3 Hz strength through a
// likelihood table, after the harmonics of the fundamental are gathered into it), and combines each
// epoch with the tremor detector's results within 1.5 s. Epochs are emitted as tremor results arrive:
// once the tremor results reach more than 60 s past the oldest pending epoch, the epochs up to the
// middle of that stretch get its decision (dyskinesia likely when the stretch's mean likelihood is above
// 0.16). A gap over 1 s in the samples, or 600 s without tremor results, starts over.
//
// A plain object fed in time order from one thread at a time; the result callback runs synchronously
// inside feedTremor.
#include "Juniper/Health/JXTremorDetection.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

class JXChoreaDetection {
public:
    struct ChoreaScore {
        double time = 0;          // the epoch's boundary
        int32_t score = -1;       // -1 pending; at emission 1 dyskinesia likely, else 0
        float likelihood = 0;     // of this epoch (capped at -0.2 by a matched tremor)
        float strength = 0;       // 1-3 Hz movement energy
        int32_t tremorScore = -1; // -1 unmatched; else the largest matched tremor score or class (1-4)
    };
    struct TremorInput {
        double time = 0;
        int32_t score = 0;
        float displacement = 0;
    };
    // The entropy and strength thresholds (ascending) and the likelihood of each (entropy row, strength
    // column).
    struct Tables {
        std::array<float, 19> entropy{};
        std::array<float, 19> strength{};
        std::array<std::array<float, 20>, 20> likelihood{};
    };

    static constexpr std::size_t kWindow = 1024; // 10.24 s at 100 Hz
    static constexpr int64_t kEpochMs = 2560;
    static constexpr std::size_t kBins = 128;

    using Window = JXQueue<JXTremorDetection::SensorSample, kWindow>;
    using ResultCallback = void (*)(const ChoreaScore& score, void* context);

    JXChoreaDetection();

    void setResultCallback(ResultCallback callback, void* context) {
        fCallback = callback;
        fContext = context;
    }

    // Samples at a time of 0 or less (or not a finite absolute time) are ignored.
    void feedAccelSample(const JXTremorDetection::Axes& sample, double time);
    void feedTremor(const TremorInput& tremor);
    void checkForGap(double time);
    void reset();

    int64_t nextBoundaryMs() const { return fNextBoundaryMs; }
    const std::deque<ChoreaScore>& pendingEpochs() const { return fPending; }
    double tremorHorizon() const { return fTremorHorizon; }
    // For the epochs of a test: appended as the newest pending epoch, without the walk over the inputs.
    void addPendingEpochForTesting(const ChoreaScore& epoch) { fPending.push_back(epoch); }

    // The shipped tables ("Motion/ChoreaLikelihood.txt"), read once; a missing or malformed file leaves
    // every likelihood 0 (nothing is judged likely) and says so.
    static const Tables& tables();
    // The table cell of an entropy and a strength: the first threshold each is below, else 19.
    static float likelihoodOf(float entropy, float strength);
    // Normalised spectral entropy over bins 3 to 74 of an amplitude spectrum; 0 for a spectrum without
    // energy there.
    static float spectralEntropy(const float* spectrum);
    // The fundamental (Hz) of the x spectrum by its harmonic scores; and the gathering of f0's
    // harmonics into its bin.
    static float fundamental(const float* x);
    static void concentrateHarmonics(float* spectrum, float f0);
    static void matchTremor(ChoreaScore& epoch, const TremorInput& tremor);

private:
    void computeEpoch(double boundary);
    void emitResults();

    Window fWindow;
    int64_t fNextBoundaryMs = 0;
    std::deque<ChoreaScore> fPending;
    double fLastEmittedTime = 0;
    std::deque<TremorInput> fTremors;
    double fTremorHorizon = 0;
    ResultCallback fCallback = nullptr;
    void* fContext = nullptr;
};
