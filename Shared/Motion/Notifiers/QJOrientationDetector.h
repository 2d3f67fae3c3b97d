#pragma once
// QJOrientationDetector: turns accelerometer samples (g), and on larger form factors gyro samples (°/s),
// into the screen orientation. The orientation notifier makes one per detection run and feeds it on the
// motion thread; the detector has no thread or lock of its own. Thresholds are floats compared in float,
// times doubles.
#include "Juniper/Math/QJRunningBufferStats.h"
#include "Juniper/Math/QJVector3d.h"

#include <cstdint>

enum JXDeviceOrientationType : int32_t {
    kJXDeviceOrientationAmbiguous = 0,
    kJXDeviceOrientationPortrait = 1,
    kJXDeviceOrientationPortraitUpsideDown = 2,
    kJXDeviceOrientationLandscapeLeft = 3,
    kJXDeviceOrientationLandscapeRight = 4,
    kJXDeviceOrientationFaceUp = 5,
    kJXDeviceOrientationFaceDown = 6,
};

// "Ambiguous" .. "FaceDown"; "Unexpected" above 6.
const char* JXDeviceOrientationTypeName(int32_t orientation);

// The orientation components' log: subsystem "com.veltrix.vantaged.Motion", category "Orientation".
struct PVLog;
const PVLog* QJOrientationLogHandle();

// A window's sample variance, (n sumSq - sum^2) / (n (n - 1)) in float; 0 below two samples or when
// rounding makes the numerator negative.
float QJOrientationWindowVariance(const QJRunningBufferStats<float>& window);

class QJOrientationDetector {
public:
    using FormFactor = uint8_t;

    QJOrientationDetector(FormFactor formFactor, bool hasSeenACaseLatchCover);

    void addAccSample(const QJVector3d<float>& acceleration, double timestamp);
    void addGyroSample(const QJVector3d<float>& rotationRate, double timestamp);
    // True when the orientation to report changed; gives it and the time of the last accepted
    // accelerometer sample.
    bool calcOrientation(int32_t& orientation, double& timestamp);
    void enableGyro();
    void disableGyro();
    void setKeyboardState(bool on) { fKeyboardState = on; }

    // Read by tests and the notifier's log lines.
    float frequency() const { return fAccelFrequency; }
    bool usesGyro() const { return fUseGyro; }
    int32_t stableCount() const { return fStableCount; }
    float weightThreshold() const { return fWeightThreshold; }
    bool isTrackingZRotation() const { return fStartZrot; }
    int32_t numZRot() const { return fNumZRot; }

    // Whether a row of the resting-angle table matches (exposed for its table test).
    static bool withinMagicAngleLimits(FormFactor formFactor, bool allowShallow, float landscapeWeight,
                                       bool keyboardState);

private:
    void fillZRotBuffer(const QJVector3d<float>& rate, const QJVector3d<float>& means);
    void checkForRotation();
    bool updateZRotationStatus(float estimate, float magnitudeMinusOne, float totalZ);
    void calcCurrentOrientation();
    float getAccStats(QJVector3d<float>& mean, float& maxVar) const;
    void nixRotationAroundZIfNecessary(float maxVar, float magErr, float absZ);
    void setUpForOrienationChangeViaRotation(QJVector3d<float>& v);
    void resetZStats(bool clearStart);
    bool deviceIsMoving(const QJVector3d<float>& v, float maxVar, float magErr);
    bool atMagicCoverRestingAngle(const QJVector3d<float>& v, float secondWeight, float landscapeWeight,
                                  float maxVar);
    void updateLastPrimaryOrientationForZStats(float maxVar, float absZ);
    void resetZStatsWhenQuiescent(float maxVar, float absZ);
    int32_t requiredStableCount() const;

    FormFactor fFormFactor;
    float fAccelFrequency;
    double fAccelWindowLength;
    bool fUseGyro;
    bool fHasSeenACaseLatchCover;
    QJRunningVector3d<float> fAcc;
    QJRunningVector3d<float> fGyro;
    QJRunningVector3d<float> fGyroMean;
    QJRunningVector3d<float> fZRot;
    int32_t fNumZRot = 0;
    float fTotalZRotation = 0;
    bool fStartZrot = false;
    bool fMoving = false;
    bool fWasMoving = false;
    bool fRotatingAroundZ = false;
    bool fRotating = false;
    bool fFirstSample = true;
    double fFirstSampleTime = -1;
    int32_t fStableCount = 0;
    float fWeightThreshold = 0.45f;
    int32_t fLastClearOrientation = 7;
    double fMagicRestStart = -1;
    int32_t fCurrentOrientation = 0;
    int32_t fLastDetection = 0;
    double fLastAccTime = -1;
    double fLastGyroTime = -1;
    float fQuietVariance;
    float fStillVariance;
    int32_t fNumZDrops = 0;
    bool fKeyboardState = false;
    int32_t fLandscapeCount = 0;
};
