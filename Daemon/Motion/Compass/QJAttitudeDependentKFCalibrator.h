#pragma once
// QJAttitudeDependentKFCalibrator: a 9-state Kalman filter (hard-iron bias, scale correction, external
// field in the reference frame) over magnetometer readings and the fusion attitude, with the supervision
// that decides the calibration level (1 to 5), coasts through magnetic interference on the attitude alone
// and restarts itself when its estimates go wrong. Covariance in U-D form (floats).
#include "Daemon/Motion/Compass/QJCompassCalibrator.h"
#include "Juniper/Math/QJRunningBufferStats.h"

class QJAttitudeDependentKFCalibrator final : public QJCompassCalibrator {
public:
    using V3 = QJVector3d<float>;
    static constexpr int kStates = 9;

    explicit QJAttitudeDependentKFCalibrator(double samplePeriod);

    void setSampleInterval(double period) override;
    void reset() override;
    void addSample(const V3& field, const QJClientQuaternion* attitude, double time) override;
    void setBias(const V3& bias, int level, const V3& field, const QJClientQuaternion* attitude) override;
    int getBias(V3& bias, int& level) override;
    void calibrateFields(V3& first, V3& second, const QJClientQuaternion* attitude) override;
    void getCalibratedField(V3& field, const QJClientQuaternion* attitude) override;
    bool isCalibrationReset() const override { return fCalibrationReset; }
    int maxCalibrationLevel() const override { return 5; }
    bool isCoastingVectorUpdated() const override { return fCoastingVectorUpdated; }
    void referenceAttitudeChanged(bool changed, const float* field) override;

    // The calculator's one second of rotation-rate magnitudes; never owned here.
    void setRotationStabilityBuffer(const QJRunningBufferStats<float>* buffer) {
        fRotationStability = buffer;
    }

    bool isCoasting() const { return fIsCoasting; }
    V3 referenceField() const { return fRefField; }
    V3 coastingVector() const { return fCoastVec; }
    V3 stateBias() const { return {float(fX[0]), float(fX[1]), float(fX[2])}; }
    const float* covariance() const { return fP; }
    int numSamplesSkipped() const { return fNumSamplesSkipped; }
    int age() const { return fAge; }

    // The process model's time constant, seconds, for a covariance trace.
    static double processTimeConstant(double trace);
    // The level candidate of the bias variances p and bias-history deviations sigma (converged flags out).
    static int candidateLevel(const float p[3], const float sigma[3], int level, bool biasFromDatabase,
                              bool calibrated, int converged[3]);
    // False with the excess when the accepted-bias variance of the converged axes exceeds 100 / level.
    static bool varianceAcceptable(const V3& variance, const int converged[3], int level, float& excess);

private:
    void init();
    void resetCalibration(const V3& reading);
    void resetInternal(const V3& v, int target);
    void handleDivergence(const V3& v);
    void setCoastingVector(bool afterResync);
    void enterCoasting();
    void exitCoasting();
    void calcCalibrationLevel(const V3& calibrated);
    bool sanityCheck(const int converged[3], int level, float& excess);
    void adoptAcceptedBias();
    void restartAcceptedBias(const V3& bias);
    void setCalibrationValues();
    bool handleInterference(const V3& calibrated, const V3& down, bool smooth, bool isStatic);
    void resync(float s, bool incDiffIsStable, bool angleVarSmall, bool magVarSmall, float dHeading,
                float deltaAngle, float incDiff, const V3& calibrated, float calInc, float expInc,
                float magDiff, const V3& expected);
    void carryOutResync(const V3& calibrated, float rotM, float rotV);
    bool resetAfterCoasting();
    void clearBackup();
    V3 calibrate(const V3& v) const;
    void predict(double f);
    void setMeasurementMatrix(const V3& reading, const QJMatrix3d<float>& r);
    void reconstructCovariance();
    void measurementUpdate(const V3& reading, bool accumulate, float noise);
    void setStateAndCovariance(const V3& bias, const V3& scale, const V3& ext, float pBias, float pExt);
    void setRotation(const QJClientQuaternion& q);

    // Flags
    bool fRestartPending = false;
    bool fInternalEstimation = true;
    bool fCoastingVectorUpdated = false;
    bool fReferenceFrameUpdated = false;
    // Published values
    V3 fBias, fScale, fRefField, fExtMean;
    QJVector3d<unsigned int> fConverged; // 1 = axis converged
    // Coasting
    bool fIsCoasting = false;
    bool fResyncRequest = false;
    V3 fCoastVec;
    float fCoastMag = 0.0f;
    bool fCoastMature = false;
    int fCoastLevel = 0;
    int fInterferenceScore = 0;
    int fCoastingCount = 0;
    int fAge = 0;
    int fSyncAge = 0;
    bool fEstimatesTaken = false;
    int fNumBad = 0;
    bool fDatabaseDisagreement = false;
    // Resync backup
    V3 fBackupBias, fBackupRef;
    int fDriftCount = 0;
    float fDrift = 0.0f;
    bool fBackupInfoSet = false;
    bool fBadResync = false;
    int fDriftStart = 0;
    int fLastResync = 0;
    // Counters
    int fSampleCount = 0;
    int fNumSamplesSkipped = 0;
    bool fCalibrationReset = false;
    bool fIsResetInternal = false;
    // Attitude
    QJMatrix3d<float> fR{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    QJClientQuaternion fPrevAttitude;
    V3 fPrevMean;
    V3 fExtSum;
    int fExtCount = 0;
    V3 fLastReported;
    // Windows
    QJRunningVector3d<float> fReading;
    QJRunningVector3d<float> fBiasHistory;
    QJRunningBufferStats<float> fDeltaAngle, fMagDiff, fIncDiff;
    QJRunningVector3d<float> fAccepted{2};
    const QJRunningBufferStats<float>* fRotationStability = nullptr;
    float fAbsDHeading = 0.0f;
    int fInternalTarget = 0;
    // Filter
    double fX[kStates] = {};
    float fP[kStates * kStates] = {};
    float fUD[45] = {};
    float fHt[kStates * 3] = {};
    // Level decision
    int fCandLevel = 0;
    int fCandConv[3] = {0, 0, 0};
    int fNumImprov = 0;
    bool fNonFiniteLogged = false;
};
