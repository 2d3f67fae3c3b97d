#pragma once
// QJWorkoutIndoorOutdoorDetector: during the first minutes of a walking or running workout, decides
// whether it takes place indoors or outdoors (JXWorkoutLocationType: 0 undecided, 1 indoor, 2 outdoor).
// Every epoch it dead-reckons two tracks of at most 8 points, one from steps and the wrist's heading
// (IMU) and one from GNSS odometer distance and course (GPS), and weighs how often the body turns, how
// regularly GNSS fixes come, whether the GPS track wanders where the body does not (four residual windows
// started at staggered epochs) and whether the Wi-Fi access points around stay the same. The evidence is
// updated every other epoch once 9 epochs have passed.
//
// The answer reaches the owner only through its callback (notification 2 with five words: the type, the
// type again, the GPS, turn and Wi-Fi states): on every update once maxAllowedSeconds (150 s) have passed
// since construction, or at once when a type is forced.
//
// Plain object of the workout predictor's silo, called synchronously; no locks, no allocation after
// construction.
#include "Daemon/Motion/Workout/QJWorkoutPredictor.h"
#include "Daemon/Positioning/Utilities/QJStableWiFiAccessPointDetector.h"
#include "Daemon/Shared/StepCount/QJExtendedStepCountEntry.h"
#include "Juniper/Math/JXQueue.h"

#include <cstdint>
#include <utility>

class QJWorkoutPredictorInputs;

class QJWorkoutIndoorOutdoorDetector {
public:
    static constexpr double kDefaultMaxAllowedSeconds = 150;
    static constexpr size_t kTrackLength = 8;

    struct Point {
        double x = 0, y = 0;
    };
    using Track = JXQueue<Point, kTrackLength>;
    using Values = JXQueue<double, kTrackLength>;

    struct ResidualWindow {
        Track track;
        double headingOffset = 0;
        double lastValidHeading = 0;
        double residual = 0;
        double imuPathLength = 0;
        int32_t phase = 0;
    };

    QJWorkoutIndoorOutdoorDetector(QJWorkoutPredictorInputs& inputs,
                                   QJWorkoutPredictor_Type::Callback callback);

    void update();
    void feedWifiScanResult(const QJWifiService_Type::ScanResult& scan, double time);
    void reset();
    void forceLocationType(int32_t type);
    void overrideMaxAllowedSecondsForIndoorOutdoorDetector(double seconds);
    // The base-10 log-likelihood ratio of a GPS-against-body turn difference d (degrees): a wandering GPS
    // course (normal, sigma 40, over -180 .. 180) against a true turn; 0 where it is not finite (every d
    // below -60 and NaN).
    double computeTurnLLR(double d) const;

    // What the evidence stands at, for the predictor's logs and for tests.
    int32_t locationType() const { return fLocationType; }
    int32_t gpsState() const { return fGpsState; }
    int32_t turnState() const { return fTurnState; }
    int32_t wifiState() const { return fWifiState; }
    uint32_t epochCount() const { return fEpochCount; }
    double turnLLR() const { return fTurnLLR; }
    double gpsLLRBufferSum() const { return fGpsLLRBufferSum; }
    double gpsWanderLLRBufferSum() const { return fGpsWanderLLRBufferSum; }
    double gpsFixBufferSum() const { return fGpsFixBufferSum; }
    double residScalar() const { return fResidScalar; }
    double turnEnvelope() const { return fTurnEnv; }
    int32_t epochsNoFix() const { return fEpochsNoFix; }
    double normalizer(int i) const { return i == 1 ? fN1 : i == 2 ? fN2 : i == 3 ? fN3 : fN4; }
    const ResidualWindow& residualWindow(int i) const { return fWindows[i]; }

    // The odometer at t from the GNSS samples for t and t + 1.5 s; false when either is missing.
    // Exposed for its tests.
    bool gpsOdometerAndHeadingAt(double t, double& odometer, double& heading, const char* which);

private:
    void computeLikelihoodNormalizers();
    void notify();
    std::pair<double, double> getGpsDeltaDistanceAndHeading(double t);
    void processSamples(double s, double hg, double dg, double hG, double prevGyro, double prevGps, double t,
                        int64_t stepDelta);
    void computeTurnEnvelope(const Track& track, Values& ratios, bool bodyCheck, double& envelope);
    void updateStates(double dg, double hG, double prevGyro, double prevGps, double t);
    bool calculateDirectionResiduals();
    void updateGpsState();
    void updateLocationType(double t);

    double fN1, fN2, fN3, fN4;
    double fWanderNormal = 0; // the sum of the wander density over -180 .. 180 degrees
    QJWorkoutPredictorInputs& fInputs;
    int32_t fLocationType = 0;
    QJWorkoutPredictor_Type::Callback fCallback;
    double fStartTime;
    double fMaxAllowedSeconds = kDefaultMaxAllowedSeconds;
    QJStableWiFiAccessPointDetector fAccessPoints;
    QJExtendedStepCountEntry fStepRecord;
    Track fImuTrack, fGpsTrack;
    Values fImuRatios, fGpsRatios, fBodyTurns, fGpsWanderLLR, fGpsLLR;
    JXQueue<int32_t, kTrackLength> fGpsFix;
    double fGpsWanderLLRBufferSum = 0, fGpsLLRBufferSum = 0, fGpsFixBufferSum = 0;
    uint32_t fEpochCount = 0;
    int32_t fLastStepCount = 0;
    double fPrevGyroHeading = 0, fPrevGpsHeading = 0;
    double fFirstMovingTime = 0, fDetectionStart, fLastSignificantTurnTime = 0, fFirstTurnTime;
    int32_t fSignificantTurns = 0, fEpochsNoFix = 0;
    int32_t fWifiState = 0, fNumActiveAccessPoints = 0, fNumInitialStableAccessPoints = 0,
            fNumOfNewAccessPoints = 0;
    double fTurnEnv, fGPSTurnEnv, fResidScalar, fTurnLLR = 0;
    int32_t fTurnState = 0, fStepState = 1, fGpsState = 0;
    ResidualWindow fWindows[4];
};
