#pragma once
// JXOnBodyDetector decides from the spectra of 2.56 s windows of 100 Hz accelerometer samples whether the
// watch is worn. As a spectrum consumer it keeps the low- and high-band powers and a tilt-variability
// metric of the latest 100 Hz window; its owner (the accelerometer on-body notifier) asks for one decision
// per window. A logistic model gives each window a probability; votes over the last windows (majority
// or hysteresis) give the status, optionally overridden by the tilt variability. One owner, one thread.
#include "Daemon/Motion/OnBody/QJOnBodyNotifier_Type.h"
#include "Juniper/Math/JXQueue.h"
#include "Juniper/Math/JXQueueStats.h"
#include "Juniper/Spectra/JXFFTProcessor.h"

#include <cstdint>

class JXOnBodyDetector : public JXFFTProcessor {
public:
    enum Status : int32_t { kOffBody = 0, kOnBody = 1, kUnknown = 3 };
    struct Decision {
        int32_t status;
        bool confident;
    };
    static constexpr uint32_t kMaxVotes = 30;

    JXOnBodyDetector();

    // A hardware class of 0 leaves the detector unconfigured; otherwise every parameter is taken, the
    // votes are emptied and their capacity set to medianFilterSize when that is 1 to 29.
    void configure(const QJOnBodyNotifier_Type::Params& params);
    // Starts the warm-up again and forgets the votes; the tilt metrics are kept.
    void reset();
    void printParameters() const;

    bool usesSampleFrequency(int32_t sampleFreq) const override { return sampleFreq == 100; }
    void processFrequencyFeatures(const JXRunningBuffer3d& window, const float* X, const float* Y,
                                  const float* Z, const float* S) override;
    bool requiresHammingWindow(int32_t) const override { return false; }

    Decision classify();
    float computeProbability(float lowPower, float highPower) const;
    // sqrt(population variance) / |mean| of the window's x tilts.
    static float computeAngleMetric(const JXRunningBuffer3d& window);

    bool configured() const { return fConfigured; }
    float probability() const { return fProbability; }
    float lowPower() const { return fLowPower; }
    float highPower() const { return fHighPower; }
    float angleMetric() const { return fAngleMetric; }
    std::size_t voteCapacity() const { return fVotes.capacity(); }

private:
    float bandPower(const float* S, const float* Y, int32_t start, int32_t stop) const;

    QJOnBodyNotifier_Type::Params fParams;
    bool fConfigured = false;
    float fProbability = 1.0f;
    float fLowPower = 0.0f, fHighPower = 0.0f, fAngleMetric = 0.0f;
    uint16_t fWarmUp = 0;
    JXQueue<bool, kMaxVotes> fVotes;
    JXQueueStats<kMaxVotes> fAngles;
};
