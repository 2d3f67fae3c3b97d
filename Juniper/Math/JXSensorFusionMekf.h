#pragma once
// The application-processor 6-axis attitude filter: JXSensorFusionMekf estimates the attitude alone (three
// error states, a float JXOQuaternion, a U-D factored 3x3 covariance); the gyro bias comes from outside and
// is held with the buffered inputs in JXDeviceMotionInputs. An accelerometer sample is taken as a gravity
// measurement when a noise model driven by the tuning table (Resources/Motion/DeviceMotionTuning.plist)
// accepts it, or by a fallback test on low-passed quantities. Times are microseconds. One owner, its
// motion thread; the service feeds a gyro sample to the filter before the inputs, an accelerometer sample
// to the inputs before the filter.
#include "Juniper/Math/JXFactoredMatrix.h"
#include "Juniper/Math/JXOQuaternion.h"
#include "Juniper/Math/JXQueue.h"
#include "Juniper/Math/JXStatistics.h"
#include "Juniper/Math/JXVectorBufferBase.h"

#include <array>
#include <cstdint>

// count += 1; the first three values are averaged, later ones move the value by factor towards x.
struct JXLowPass {
    int32_t count = 0;
    float factor = 0;
    float value = 0;
    void update(float x);
};

// Mean and population variance of the last `capacity` values (at most 32), recomputed on update().
class QJSlidingWindowStats {
public:
    explicit QJSlidingWindowStats(uint32_t capacity) : fValues(capacity) {}
    void push(float x) {
        fValues.push(x);
        fDirty = true;
    }
    void clear() {
        fValues.clear();
        fDirty = true;
    }
    // mean = sum / k, variance = (sum x^2 - sum * mean) / k; with fewer than two values the mean is the
    // sum and the variance 0. Clears the dirty flag.
    void update();
    bool dirty() const { return fDirty; }
    bool full() const { return fValues.full(); }
    bool empty() const { return fValues.empty(); }
    std::size_t size() const { return fValues.size(); }
    float operator[](std::size_t i) const { return fValues[i]; }
    float mean() const { return fMean; }
    float variance() const { return fVariance; }

private:
    JXQueue<float, 32> fValues;
    bool fDirty = true;
    float fMean = 0;
    float fVariance = 0;
};

// P0 to P23 of the noise model.
struct JXDeviceMotionTuning {
    std::array<float, 24> p{};
    // The shipped table, read once; a missing or short file is a fault line and leaves zeros.
    static const JXDeviceMotionTuning& shipped();
};

class JXDeviceMotionInputs {
public:
    JXDeviceMotionInputs();
    virtual ~JXDeviceMotionInputs() = default;
    // A non-zero option word turns on the use of the average gravity for the initial attitude.
    virtual void configure(uint64_t options) { fUseAverageGravity = options != 0; }

    // A sample or estimate with a value that is not a finite number is dropped with a counted error line.
    void feedAccelerometer(const JXVector3f& sample);
    void feedGyro(const JXVector3f& rate, uint64_t timestamp);
    void setGyroBias(const JXVector3f& bias, const JXVector3f& variance);
    void reset();
    bool isStatic() const;
    float meanRotationRate() const;
    float rotationRateVariance() const;
    // The next gyro sample starts the rotation-rate window afresh.
    void restartWindow() { fRestart = true; }

    const JXVectorBufferBase<float, 3, 16>& buffer() const { return fBuffer; }
    const JXVector3LowPass& lowPass() const { return fLowPass; }
    const QJSlidingWindowStats& rotationWindow() const { return fWindow; }
    uint64_t newestTime() const { return fNewestTime; }
    bool biasInitialized() const { return fBiasInitialized; }
    bool useAverageGravity() const { return fUseAverageGravity; }
    bool restartFlag() const { return fRestart; }
    const JXVector3f& biasVariance() const { return fVariance; }
    const JXVector3f& bias() const { return fBias; }
    const JXVector3f& lastRaw() const { return fLastRaw; }

    uint64_t droppedSamples() const { return fDroppedSamples; }

private:
    bool dropNonFinite(const char* what, const JXVector3f& a, const JXVector3f& b);

    JXVectorBufferBase<float, 3, 16> fBuffer;
    JXVector3LowPass fLowPass;
    QJSlidingWindowStats fWindow;
    uint64_t fNewestTime = 0;
    bool fBiasInitialized = false;
    bool fUseAverageGravity = false;
    JXVector3f fVariance;
    JXVector3f fCorrected;
    JXVector3f fBias;
    JXVector3f fLastRaw;
    bool fRestart = false;
    int32_t fDecimationCounter = 0;
    int32_t fDecimationFactor = 1;
    int32_t fStatisticsLength = 32;
    uint64_t fDroppedSamples = 0;
};

class JXSensorFusionMekf {
public:
    JXSensorFusionMekf(const JXDeviceMotionTuning& tuning, JXDeviceMotionInputs& inputs);
    virtual ~JXSensorFusionMekf() = default;
    virtual void reset();
    virtual void initializeAttitude();

    void feedGyro(const JXVector3f& rate, uint64_t timestamp);
    bool feedAccelerometer();
    JXVector3f userAcceleration() const;
    bool initializeState(const JXVector3f& north, const JXVector3f& third, float northSigma);

    bool initialized() const { return fInitialized; }
    const JXOQuaternion& attitude() const { return fQ; }
    const JXFactoredMatrix<float, 3>& covariance() const { return fCovariance; }
    const JXLowPass& acceptance() const { return fAcceptance; }
    // The noise variance of the last applied measurement, for tests and logs.
    float lastNoise() const { return fLastNoise; }

private:
    bool updateGravityConsistency();
    bool accelerometerNoise(float& noise) const;
    bool lowPassAccelerometerNoise(float& noise);
    void doMeasurementUpdate(const JXVector3f& measured, const JXVector3f& predicted, float noise);
    JXVector3f measuredGravity(bool& withAverage) const;

    QJSlidingWindowStats fMismatch{8};
    QJSlidingWindowStats fDirectionChange{8};
    JXVector3f fPreviousDirection;
    bool fInitialized = false;
    JXOQuaternion fQ;
    JXFactoredMatrix<float, 3> fCovariance;
    JXDeviceMotionInputs& fInputs;
    const JXDeviceMotionTuning& fTuning;
    JXVector3LowPass fAttitudeGravity;
    JXLowPass fAcceptance;
    int32_t fDecimation = 0;
    float fLastNoise = 0;
};

// The transition of the attitude error over a rotation whose vector is v: I + sin|v|/|v| A +
// (1 - cos|v|)/|v|^2 A^2 with A = K(v), K(v) the matrix with rows (0, vz, -vy), (-vz, 0, vx), (vy, -vx, 0).
JXMatrix3f rotationTransitionMatrix(const JXVector3f& v);
