#pragma once
// QJSensorFusionMekf: the 6-axis multiplicative extended Kalman filter. A nominal attitude and gyro bias
// are propagated with every gyro sample (double precision, the configured interval); a six-element error
// state (attitude error, bias error) with a U-D factored single-precision covariance takes accelerometer
// measurements of gravity, admitted by a quasi-static gate, and external gyro-bias estimates. The
// covariance is propagated only when a measurement needs it or the accumulated rotation exceeds 0.35 rad.
//
// Non-finite samples are dropped at the inputs with a counted log line: one NaN would otherwise poison the
// attitude for good. One owner, its motion thread.
#include "Juniper/Math/JXAttitude.h"
#include "Juniper/Math/QJRunningBufferStats.h"
#include "Shared/Motion/DeviceMotion/QJSensorFusion.h"

#include <array>
#include <cstdint>

class QJSensorFusionMekf : public QJSensorFusion {
public:
    QJSensorFusionMekf(double gyroDt, double accelDt, bool verbose);
    ~QJSensorFusionMekf() override = default;

    bool isInitialized() const override { return fInitialized; }
    void reset() override;
    void feedAccelerometerData(double x, double y, double z, double timestamp) override;
    void feedGyroData(double x, double y, double z, double timestamp) override;
    void feedGyroBias(const QJMotionTypeRotationRate& bias, const QJMotionTypeVector3& variance) override;
    double quaternionX() const override { return fQ[0]; }
    double quaternionY() const override { return fQ[1]; }
    double quaternionZ() const override { return fQ[2]; }
    double quaternionW() const override { return fQ[3]; }
    bool getRotationRate(float* out) const override;
    bool getUserAcceleration(float* out) const override;
    bool getStatusFlag() const override { return fStatus; }
    float getReservedState() const override { return float(fReserved[0]); }

    // Inspection for the owning service's logs and for tests.
    uint32_t rotationWindowCapacity() const { return fRotationWindow.capacity(); }
    uint32_t accelWindowCapacity() const { return fAccelWindows.x().capacity(); }
    int peakCount() const { return fPeakCount; }
    double maxStd() const { return fMaxStd; }
    bool doesAccelCheck() const { return fDoAccelCheck; }
    const JXAttitudeVector& bias() const { return fBias; }
    const float* covarianceD() const { return fCovariance.data(); }
    const float* covarianceU() const { return fCovariance.data() + 6; }
    // Replaces the factors (D: 6, U: 15), for tests of the propagation from a chosen covariance.
    void setCovariance(const float* D, const float* U);
    uint64_t droppedSamples() const { return fDroppedSamples; }
    // Accelerometer samples applied as measurements since construction.
    uint64_t measurementUpdates() const { return fMeasurementUpdates; }

protected:
    void propagateCovariance();
    void doBiasMeasurementUpdate(const float* variance, const float* residual);
    void doAccelerometerMeasurementUpdate(const std::array<double, 3>& z, double noise);
    bool dropNonFinite(const char* what, double x, double y, double z, double timestamp);

    // Called at every accelerometer sample after the first, before the gate (the 9-axis filter classifies
    // the device orientation there).
    virtual void beforeAccelerometerMeasurement() {}
    float rotationMean() const;
    double rotationVariance() const;

    enum class GateResult { Done, Choose };
    GateResult quasiStaticGate(double t);
    void update(std::array<double, 3> a, double m, double e, double t);
    void grabGravity();
    float newestRotationRate() const;

    bool fInitialized = false;
    bool fStatus = false;
    bool fBiasInitialized = false;
    JXAttitudeQuaternion fQ{0, 0, 0, 1};
    double fReserved[3] = {};
    JXAttitudeVector fBias{};
    std::array<float, 21> fCovariance{}; // D (6), then U (15)
    float fOmegaSum[3] = {};
    int fOmegaCount = 0;
    int fGyroSinceBias = 0;
    float fOmega[3] = {};
    double fLastGyroTime = -1;
    double fLastAccelTime = -1;
    float fLastAccel[3] = {};
    bool fVerbose;
    double fGyroDt;
    int fPeakCount = 4;
    double fMaxStd = 0.0325;
    bool fDoAccelCheck = true;
    // The 9-axis filter: its windows follow every sample, and its verbose lines carry its own names.
    bool fNineAxis = false;
    QJRunningBufferStats<float> fRotationWindow{100};
    QJRunningVector3d<double> fAccelWindows{20};
    float fLowPass[3] = {};
    JXAttitudeVector fReferenceGravity{};
    int fQuasiStaticCount = 0;
    double fLastUpdateTime = -1;
    int fCatchUp = 0;
    float fMeanOmega[3] = {}; // the mean rate of the last propagation, for the measurement noise
    uint64_t fDroppedSamples = 0;
    uint64_t fMeasurementUpdates = 0;
};
