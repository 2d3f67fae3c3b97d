#pragma once
// QJMotionCalc: the application processor's motion classifier, for the accelerometer variant of the
// motion-state service. Samples (g, at a nominal 50 Hz) gather into windows of 256 (5.12 s); each
// complete window is normalised to 256 samples, turned into 30 features (magnitude and tilt statistics,
// band energies of their spectra) and classified by the two-tier Bayesian classifier of the model files
// FilterTier1.csv and FilterTier2.csv; counters per type give hysteresis and confidence, GNSS speed aids
// the decision, rules refuse implausible transitions, and a car exit is detected. Every 20th sample a
// fast detector over the last 20 samples decides frozen, static or moving and locks the orientation of
// gravity while the device lies still; each window's tilt decides whether it sits in a vehicle mount.
//
// Not thread-safe: one owner, under its lock. Allocation-free per sample once the buffers are warm.
#include "Daemon/Shared/Context/MCTieredBayesianClassifier.h"
#include "Daemon/Shared/Context/QJBayesianFilter.h"
#include "Juniper/Math/QJMedianFilter.h"
#include "Juniper/Math/QJRunningBufferStats.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <array>
#include <complex>
#include <memory>
#include <string>
#include <vector>

struct QJMotionActivity;

class QJMotionCalc {
public:
    static constexpr double kRate = 50.0;
    static constexpr size_t kWindow = 256;
    static constexpr double kWindowSeconds = kWindow / kRate;
    // A complete window that cannot be classified yet (no motion decided) is dropped past this many
    // samples, so the buffers stay bounded.
    static constexpr size_t kMaxBufferedSamples = 512;

    struct MountedInfo {
        double staticReferenceTilt = -1;
        bool mounted = false;
        double meanTilt = -1;
        double tiltChange = -1;
        double tiltStd = 0, maxTilt = 0, minTilt = 0;
        int unmountedIntervals = 0;
        int candidates = 0;
        double longCount = 0, longSum = 0, longSumSquares = 0;
        int longIntervals = 0;
        double longMean = 0, longStd = 0, longStartTilt = 0;
        void resetMountedDetermination();
        void clearLongInterval() { longCount = longSum = longSumSquares = 0; }
    };

    // modelDirectory: where FilterTier1.csv and FilterTier2.csv are (empty: Resources/Motion).
    explicit QJMotionCalc(const std::string& modelDirectory = std::string());

    void accelerometerInput(float x, float y, float z, double sampleTime, double now);
    void setGpsSpeed(double speed, double speedAccuracy, double time);
    // With GPS disabled the speed input is refused (every speed reads as invalid).
    void setGpsDisabled(bool disabled) { fGpsAidingDisabled = disabled; }
    bool gpsDisabled() const { return fGpsAidingDisabled; }
    // Whether the device is on its charger, as the daemon status last said.
    void setPowerConnected(bool connected) { fPowerConnected = connected; }
    bool powerConnected() const { return fPowerConnected; }
    void fillMotionActivity(QJMotionActivity& activity) const;
    // Whether a static detection dropped a positive GNSS speed since the last call (the speed then reads
    // invalid); each drop is reported once.
    bool takeStaticSpeedFlag();
    void reset();

    int getMotionConfidence() const;
    int getMountedConfidence() const;

    // Read-outs for the owner and tests.
    int type() const { return fType; }
    bool orientationLocked() const { return fOrientationLocked; }
    bool classificationEnabled() const { return fClassificationEnabled; }
    bool vehicularMode() const { return fVehicularMode; }
    const MountedInfo& mountedInfo() const { return fMount; }
    int exitState() const { return fExitState; }
    double estimatedExitTime() const { return fExitTime; }
    int staticCount() const { return fStaticCount; }
    int frozenCount() const { return fFrozenCount; }
    int walkingCount() const { return fWalking; }
    int drivingCount() const { return fDriving; }
    int runningCount() const { return fRunning; }
    int failedWindows() const { return fFailedWindows; }
    bool gpsSpeedValid() const { return fGpsValid; }
    float gpsSpeedKph() const { return fGpsSpeed; }
    float gpsAccuracyKph() const { return fGpsAccuracy; }
    bool overlappingWindows() const { return fDoubleUp; }
    size_t rawSampleCount() const { return fRaw.size(); }
    const std::vector<double>& features() const { return fFeatures; }
    MCTieredBayesianClassifier& classifier() { return *fClassifier; }

    // Steps the owner and tests drive directly.
    void setOverlappingWindows(bool on) { fDoubleUp = on; }
    void setVehicularMode(bool on) { fVehicularMode = on; }
    void setMounted(bool on) { fMount.mounted = on; }
    void setType(int type) { fType = type; }
    void setCounts(int walking, int driving, int running) {
        fWalking = walking, fDriving = driving, fRunning = running;
    }
    void setExitConfidence(int confidence) { fExitC = confidence; }
    void setTypeHistorySeconds(int type, double seconds);
    // Replaces the window's raw samples (tests, the benchmark).
    void loadWindow(const std::vector<std::array<float, 3>>& samples);
    // Window normalisation (false: the window is dropped).
    bool normaliseWindow();
    bool computeFeatureVector();
    bool calcTiltAndFrequencyFeatures();
    void determineIfMovingOrStatic();
    void determineIfMounted();
    void detectCarExit(double now);
    // The classification rules after the classifier: GNSS aiding and the overrides; topChoice in and out.
    void decide(int classifiedType, bool wasMounted, double now, int& topChoice);

    static int classificationLabelToMotionType(const MCTieredBayesianClassifier& classifier, int label);
    static int motionTypeToClassificationLabel(const MCTieredBayesianClassifier& classifier, int type);

private:
    void clearDataBuffers(bool keepSecondHalf);
    bool InterpolateSamples();
    void manageMovingAndStaticDetection(double now);
    void manageMotionClassification(double now);
    void determineTypeOfMotion(double now, int& topChoice);
    bool gpsAidedMotionState(bool fresh, double now);
    void adhocOverrides(bool wasMounted, int previousType, int classifiedType, double now, int& topChoice);
    void detectExitConditionFMC(bool wasMounted, int previousType, double p, bool overrideApplied,
                                int typeOnEntry);
    void updateConfidence(int topChoice);
    void updateVehicularFlag();
    void resetMovingOrStatic();
    void resetMotionTypeDetermination();
    void updateTypeHistoryDurations(double now);
    void setMoving();
    void bias(int type, double weight, double now);
    double prob(int label) const;
    double hist(int type) const;
    bool disturbance(bool wasMounted) const;
    void forceVehicularInHand(double now);

    // Counters.
    int fWalking = 0, fWalkingSlow = 0, fRunning = 0, fDriving = 0, fSemiStationary = 0, fUnclear = 0,
        fSmt = 0;
    int fExitC = 0, fConsecutiveMounted = 0, fFrozenCount = 0, fStaticCount = 0, fFailedWindows = 0;
    int fSampleCount = 0, fOverrideCount = 0, fDrivingOverride = 0;
    // Flags.
    bool fOrientationLocked = false, fClassificationEnabled = true, fVehicularMode = false,
         fStaticSpeed = false;
    bool fNewResult = false, fCarExitEnabled = true, fWindowComplete = false, fDoubleUp = false;
    bool fGpsValid = false, fGpsAidingDisabled = false, fSafeguard = true, fPowerConnected = false;
    int fType = 0;
    int fExitState = 0;
    double fExitTime = -1;
    double fMotionVariance = 0;
    float fCos1 = 1, fSin1 = 0, fCos2 = 1, fSin2 = 0;
    float fCurrentTilt = -1;
    float fFrozenThreshold;
    // The last 20 samples of one axis with their running sums, added and removed in QJRunningBufferStats'
    // order (so the sums are its sums), in place: the static detection reads them every 20th sample.
    struct AxisWindow {
        static constexpr std::size_t kLength = 20;
        std::array<float, kLength> samples{};
        std::size_t count = 0, oldest = 0;
        float sum = 0, sumOfSquares = 0;
        void update(float x) {
            if (count == kLength) {
                const float out = samples[oldest];
                samples[oldest] = x;
                oldest = oldest + 1 == kLength ? 0 : oldest + 1;
                sum -= out;
                sumOfSquares -= out * out;
            } else {
                samples[count++] = x;
            }
            sum += x;
            sumOfSquares += x * x;
        }
    };
    // Sum, mean (0 when empty) and unbiased variance (0 below two samples, never negative) of a window.
    struct AxisStatistics {
        double sum = 0, mean = 0, variance = 0;
    };
    static AxisStatistics computeAxisStatistics(const AxisWindow& axis);
    AxisWindow fAxes[3];
    std::vector<std::array<float, 3>> fRaw, fRawHalf;
    std::vector<double> fTimes;
    std::vector<float> fMagnitudes, fMagnitudesHalf;
    size_t fHalfIndex = 0;
    std::vector<float> fTilt;
    double fWindowEnd = -1;
    double fLastSampleTime = -1;
    std::vector<double> fFeatures;
    double fAccMagStd = 0;
    std::unique_ptr<QJBayesianFilter> fTier1, fTier2;
    std::unique_ptr<MCTieredBayesianClassifier> fClassifier;
    double fLastDetermination = -1;
    int fPreviousType = 3;
    QJRunningBufferStats<int> fTypeHistory{60};
    double fLastPoll = -1;
    std::array<double, QJMotionActivity::kIndexCount> fHistorySeconds{};
    // When the durations were last worked out; the type history's own push time is fLastPoll.
    double fHistorySecondsPoll = -1;
    float fGpsSpeed = -1, fGpsAccuracy = 0;
    double fGpsTime = -1;
    MountedInfo fMount;
    QJMedianFilter<float> fIntervals{20};
    // A double: the sensor's clock counts from boot, and a float of it loses the 20 ms of an interval
    // within weeks of uptime.
    double fPreviousIntervalTime = -1;
};
