/*
 * Defines the plain data record that carries one workout's figures from the collector to the hub.
 * It has no methods and checks nothing; enumerated members are bare integers, which keeps the
 * message types out of this header and leaves their checking to the conversion. The defaults
 * matter, because a member nobody fills is sent with its initial value.
 */
#pragma once
// The motion fitness-session record: one per complete workout, filled by the fitness-tracking metrics
// collector (Daemon/Motion/Workout/QJFitnessTrackingMTX.h) and handed to QJDaemonStats::submitMetric.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace QJDaemonStats_Type {

// A new member also needs a line in the submitMetric overload for this type; without it the value
// is collected but never sent, and nothing warns about it.
struct MotionFitnessSession {
    double timestamp = -1.0;
    int32_t workout = 0;
    bool companion = false;
    std::string pairedModelId;
    int32_t GPS = 0;
    // Starts at -1, as defaultUtil and WRHR do, so an unfilled member stays distinct from a 0 that
    // was filled in. Most other counters start at 0 and do not allow that distinction.
    int32_t idsAvail = -1;
    int32_t HR = 0;
    int32_t Onset = 300;
    int32_t HRUtil = 0;
    bool VO2Avail = false;
    int32_t HRSrc = 0;
    int32_t VO2Cons = 0;
    int32_t defaultUtil = -1;
    int32_t WRHR = -1;
    int32_t PALStat = 0;
    int32_t VO2Stat = 0;
    int32_t loadUtil = 0;
    bool walkAvail = false;
    bool runAvail = false;
    int32_t walkStat = 0;
    int32_t runStat = 0;
    int32_t strideAvail = 0;
    int32_t VO2Grade = 0;
    int32_t PedGPSAvailable = 0;
    int32_t DistTrackUsed = 0;
    int32_t DistTrackInvalidGradient = 0;
    int32_t DistTrackInvalidGain = 0;
    int32_t DistTrackInvalidSpeed = 0;
    int32_t DistTrackInvalidLength = 0;
    int32_t SeshDuration = 0;
    int32_t PedCalibrated = 0;
    int32_t PaceFail = 0;
    float PedMetSourceDiffMean = 0;
    float PedMetSourceDiffDeviation = 0;
    int32_t otherWorkoutLabel = 0;
    int32_t SeshGPSSourcePhone = 0;
    int32_t SeshGPSSourceWatch = 0;
    bool HrBoundsFail = false;
    int32_t SeshUp = 0;
    int32_t SeshDown = 0;
    int32_t SeshCaloriesFromGrade = 0;
    bool isLongSession = false;
    // Starts at the largest value rather than 0, so that an unfilled record does not read as an
    // elevation error of zero.
    int64_t ElevationError = std::numeric_limits<int64_t>::max();
    int32_t Free = 0, Breast = 0, Butter = 0, Back = 0, Other = 0;
    int32_t Swimming = 0;
    uint32_t avgInterCalibrationTime = 0, pctTurnsRejected = 0, poolLength = 0;
    float avgLapCorrection = 0;
    uint32_t numLapInsertions = 0, numLapsForConvergence = 0, pctStrokesFailCurvature = 0,
             pctStrokesFailMA = 0, pctStrokesFailAccel = 0;
    bool autoPauseEnabled = false;
    int32_t WillResume = 0;
    int32_t WillPause = 0;
    int32_t ResumeFalse = 0;
    // 20 bins of each of the four pause/resume interval histograms (pause-to-pause, pause-to-resume,
    // resume-to-pause, resume-to-resume).
    std::vector<uint32_t> pauseResumeHistogram;
    int32_t HRSamplesValidMin = 0, HRSamplesValidMax = 0, METSamplesWithRecentHR = 0,
            METSamplesValidDelta = 0, VO2DeltaPercentage = 0, HRMetPairs = 0;
    // The workout elevation fusion's source cases, in its order.
    int32_t BaroGood = 0, BaroUnkDEMAgree = 0, DEMBaroUnk = 0, BaroUnkDEMDisagree = 0, BaroUnkNoDEM = 0,
            DEMBaroBad = 0, None = 0, GPSBaroGood = 0, GPSBaroUnk = 0, GPSBaroBad = 0, GPSUnvailBaroGood = 0,
            GPSUnvailBaroUnk = 0, GPSUnvailBaroBad = 0;
    // This flag and the next start true, unlike the other flags here: a collector has to clear
    // them explicitly to report an alert as disabled.
    bool isStopAlertEnabled = true;
    bool isStartAlertEnabled = true;
    int32_t activityTypeWhenStopDisabled = 0;
    int32_t activityTypeWhenStartDisabled = 0;
    int64_t coarseLocationLat = 0;
    int64_t coarseLocationLong = 0;
    double timeSinceLastDetectedStopToWorkoutEnd = 0;
    int32_t numAlertsDetectedStops = 0;
    int32_t numStopAlertRetractions = 0;
    int32_t indoorOutdoorState = 0;
    int32_t pressureChange = 0;
    int32_t gpsAltitudeChange = 0;
    int32_t weatherPressureChange = 0;
    uint32_t startEndDistance = 0;
    uint32_t meanPressure = 0;
};

} // namespace QJDaemonStats_Type
