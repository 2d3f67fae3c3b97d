#pragma once
// JXAccelerometerProcessor keeps accelerometer histories at 100, 50 and 25 Hz and, on request, hands the
// magnitude spectra of their axes to the registered spectrum consumers (JXFFTProcessor). The 100 Hz
// history belongs to the caller and is only referenced. JXAccelerometerProcessorWatch fills the 50 Hz
// history from the 100 Hz one through a 12.5 Hz low-pass and decimation, and answers tilt questions.
// One owner, one thread (the on-body notifier's); nothing is allocated per call.
#include "Juniper/Math/JXIirFilter.h"
#include "Juniper/Math/JXQueue.h"
#include "Juniper/Math/QJFft.h"

#include <cstddef>
#include <cstdint>

// The history of one rate: the newest sample's time as the producer keeps it, the rate, and 256 samples
// per axis, each axis with a flag set whenever a value is pushed.
struct JXRunningBuffer3d {
    static constexpr std::size_t kNumHighRateAccelSamples = 256;
    struct Axis {
        JXQueue<float, kNumHighRateAccelSamples> values;
        bool updated = false;
        void push(float v) {
            values.push(v);
            updated = true;
        }
    };

    explicit JXRunningBuffer3d(int32_t rate = 0) : sampleFreq(rate) {}
    void push(float vx, float vy, float vz) {
        x.push(vx);
        y.push(vy);
        z.push(vz);
    }
    std::size_t size() const { return x.values.size(); }

    uint64_t time = 0;
    int32_t sampleFreq;
    Axis x, y, z;
};

class JXAccelerometerProcessor {
public:
    explicit JXAccelerometerProcessor(JXRunningBuffer3d& highRate);
    virtual ~JXAccelerometerProcessor() = default;
    JXAccelerometerProcessor(const JXAccelerometerProcessor&) = delete;
    JXAccelerometerProcessor& operator=(const JXAccelerometerProcessor&) = delete;

    virtual bool ignoresHammingWindow() const { return false; }
    // The Hamming-windowed spectrum of one axis: no variant computes one.
    virtual void windowedSpectrum(const JXRunningBuffer3d::Axis&, float*) const {}
    virtual float computeTiltAngle(int32_t, int32_t, int32_t, int32_t, int32_t) const { return 0.0f; }
    virtual float computeOrientedTiltAngle(int32_t, int32_t, int32_t, int32_t) const { return 0.0f; }
    virtual void setOrientation(int32_t, int32_t) {}
    virtual void decimateHighRateSamples(int32_t, int32_t) {}

    // 100, 50 or 25; any other rate logs a developer error and gives the 50 Hz history.
    JXRunningBuffer3d& accelBuffer(int32_t rate);
    const JXRunningBuffer3d& accelBuffer(int32_t rate) const;

    // Walks the processor list for the 25, 50 and 100 Hz histories in turn; computes a history's
    // spectra only when some processor uses its rate. Always true.
    bool computeFrequencyFeatures();

    // How many sets of three axis spectra have been computed (windowed or plain).
    uint64_t spectraComputed() const { return fSpectraComputed; }

    // Whether Hamming windows are ignored is decided by the first processor that computes features, once
    // per process; tests start the choice over.
    static void resetHammingChoiceForTesting();

private:
    void computeSpectra(const JXRunningBuffer3d& history, bool windowed);
    void deliver(const JXRunningBuffer3d& history, bool ignoreHamming, bool windowed);

    JXRunningBuffer3d& fHighRate;
    JXRunningBuffer3d fMidRate{50};
    JXRunningBuffer3d fLowRate{25};
    QJFft fFft;
    float fX[QJFft::kBins] = {}, fY[QJFft::kBins] = {}, fZ[QJFft::kBins] = {}, fS[QJFft::kBins] = {};
    uint64_t fSpectraComputed = 0;
};

class JXAccelerometerProcessorWatch : public JXAccelerometerProcessor {
public:
    explicit JXAccelerometerProcessorWatch(JXRunningBuffer3d& highRate);

    bool ignoresHammingWindow() const override { return true; }
    // sign × atan2(m[axis], |m of the other two axes|) for the mean m over samples first..last of the
    // rate's history; 0 for an empty or out-of-range stretch or an axis other than 0 to 2.
    float computeTiltAngle(int32_t rate, int32_t sign, int32_t axis, int32_t first,
                           int32_t last) const override;
    // The sign is +1 when the two orientation values are equal, else −1.
    float computeOrientedTiltAngle(int32_t rate, int32_t axis, int32_t first, int32_t last) const override;
    void setOrientation(int32_t first, int32_t second) override;
    // Filters the 100 Hz samples from index n − 2k to the newest and pushes those of even index into the
    // 50 Hz history, which then takes the 100 Hz history's time.
    void decimateHighRateSamples(int32_t n, int32_t k) override;

    // The second-order Butterworth low-pass at 12.5 Hz for 100 Hz input.
    static const JXIirFilterParams& lowPassParams();

private:
    JXIirFilter fFilters[3];
    int32_t fOrientation[2] = {0, 1};
};
