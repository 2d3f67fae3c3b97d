#pragma once
// The activity log's records as the daemon hands them to the activity logger ("QJActivityLogger"): an
// entry with its timestamp and, among its optional parts, the motion state, the step count, the stride
// calibration, the sedentary alarm data, an all-day heart-rate sample and a workout's heart-rate summary.
// Plain values; they cross silos as their dictionary form. The logger itself belongs to the motion loggers
// and is not in the daemon yet, so nothing receives them.
#include "Platform/Core/PVDictionary.h"

#include <cstdint>
#include <optional>
#include <string>

struct ALQJSedentaryAlarmData {
    double firedTime = 0;
    int32_t type = 0;
    bool didWake = false;
    bool regularEntry = true;
};

// A motion as the coprocessor classified it: its type bits and confidence, not mapped.
struct ALQJMotion {
    uint32_t type = 0;
    uint32_t confidence = 0;
};

struct ALQJMotionState {
    ALQJMotion motion;
    bool regularEntry = true;
};

// A stored step-count record's totals.
struct ALQJStepCountEntry {
    uint32_t count = 0;
    double distance = 0; // m
    uint32_t floorsAscended = 0;
    uint32_t floorsDescended = 0;
    double pace = 0; // s/m
};

// One stride-calibration result (every field but the time stamp set by its producer).
struct ALQJStrideCalEntry {
    int32_t recordId = 0;
    double startTime = 0;
    uint32_t pacebin = 0;
    float kvalue = 0;
    float kvalueTrack = 0;
    float score = 0;
    double endTime = 0;
    float distance = 0;
    int32_t steps = 0;
    int32_t session = 0;
    float speed = 0;
    bool regularEntry = false;
};

// One platform heart-rate sample, logged all day.
struct ALQJAllDayHeartRate {
    double startTime = 0;
    int32_t mode = 0;
    float confidence = 0;
    float heartRate = 0;
};

// A workout session's heart-rate summary. The start time, activity type and count are always set; the
// rest only where the session had records (and good records) to summarise.
struct ALQJSessionMarigold {
    double startTime = 0;
    int32_t activityType = 0;
    uint32_t nMarigold = 0;
    std::optional<float> firstMarigoldStartTime, meanMarigold;
    std::optional<uint32_t> nInterpolatedMarigold, nSampleAndHoldMarigold;
    std::optional<int32_t> onsetReason;
    std::optional<float> userMaxMarigold;
    std::optional<uint32_t> nGoodMarigold;
    std::optional<float> maxGoodMarigold, meanGoodMarigold, minGoodMarigold;
    std::optional<uint32_t> nDropout;
    std::optional<float> longestDropout, totalDropoutTime;
    std::optional<uint32_t> nHighMarigold, nLowMarigold, nVeryHighMarigold, nVeryLowMarigold;
    std::optional<float> onsetMarigold, persistedMinHR;
};

// How an exercise minute was earned.
enum ALJXExerciseMinute_Mode : int32_t { kModeThreshold = 0, kModeBurst = 1, kModeCoverage = 2 };

// An awarded exercise minute: its average intensity (METs) and how it was earned.
struct ALJXExerciseMinute {
    double avgIntensity = 0;
    ALJXExerciseMinute_Mode mode = kModeThreshold;
};

// A calorimetry epoch: its activity and METs; sources and the separate METs only for workout epochs.
struct ALJXCalorieData {
    int32_t activityType = 0;
    bool isStanding = false;
    float userMets = 0;
    float truthMets = 0;
    std::optional<int32_t> userMetsSource, truthMetsSource;
    std::optional<float> metsHR, metsWR, metsFM;
};

// The GPS odometry sample of a calorimetry epoch.
struct ALQJOdometer {
    float distance = 0, accuracy = 0, gpsAltitude = 0, speed = 0, rawSpeed = 0, odometer = 0;
    float gpsSpeedAccuracy = 0;
    double timestampGps = 0;
    int32_t quality = 0;
};

// The elevation sample of a calorimetry epoch.
struct ALJXElevation {
    uint32_t elevationAscended = 0, elevationDescended = 0;
    int32_t gradeType = 0;
    float verticalSpeed = 0;
    int32_t rawGradeType = 0;
    int32_t source = 0;
};

struct ALQJStairClimbingModel {
    float machineFrequency = 0;
};

struct ALQJRowingModel {
    float strokePower = 0, strokeAmp = 0, strokeFrequency = 0;
};

// The fitness-tracking state as the fitness-tracking notifier published it (the power source only on
// the watch).
struct ALJXFitnessTracking {
    bool fitnessTrackingEnabled = false;
    std::optional<int32_t> powerSource;
};

// One coarse elevation change of the coprocessor.
struct ALJXCoarseElevation {
    uint32_t elevationAscended = 0;
    int32_t source = 0;
};

// A VO2max session: its pair count, the estimate, the inverse-calibration estimate and the user's
// physical activity level.
struct ALQJThistleData {
    uint32_t nPairs = 0;
    float lsest = 0;
    float sumest = 0;
    uint32_t fPal = 0;
};

// The paired device's connection status; its model only when the paired device is new.
struct ALQJPaircastStatus {
    bool connectionStatus = false;
    std::optional<std::string> pairedModelId;
    void setConnectionStatus(bool connected) { connectionStatus = connected; }
    void setPairedModelId(const std::string& model) { pairedModelId = model; }
};

// The user's body metrics as the calorimetry applied them (hrmax from the age: 208 - 0.7 x age).
struct ALQJBodyMetrics {
    int32_t gender = 0;
    float heightM = 0, weightKG = 0, vo2max = 0, age = 0, hrmin = 0, hrmax = 0, hronset = 0, pal = 0;
    void setGender(int32_t v) { gender = v; }
    void setHeightM(float v) { heightM = v; }
    void setWeightKG(float v) { weightKG = v; }
    void setVo2max(float v) { vo2max = v; }
    void setAge(float v) { age = v; }
    void setHrmin(float v) { hrmin = v; }
    void setHrmax(float v) { hrmax = v; }
    void setHronset(float v) { hronset = v; }
    void setPal(float v) { pal = v; }
};

// The container: the event's absolute time and, of its optional payloads, the ones the daemon fills so
// far (the rest come with the motion and fitness message classes).
struct ALActivityLog {
    double timestamp = 0;
    std::optional<ALQJMotionState> motionState;
    std::optional<ALQJStepCountEntry> stepCountData;
    std::optional<ALQJStrideCalEntry> strideCalData;
    std::optional<ALQJSedentaryAlarmData> sedentaryAlarmData;
    std::optional<ALQJAllDayHeartRate> allDayHeartRate;
    std::optional<ALQJSessionMarigold> sessionMarigoldData;
    std::optional<ALJXExerciseMinute> exerciseMinute;
    std::optional<ALJXCalorieData> calorieData;
    std::optional<ALQJOdometer> odometer;
    std::optional<ALJXElevation> elevation;
    std::optional<ALQJStairClimbingModel> stairClimbingModel;
    std::optional<ALQJRowingModel> rowingModel;
    std::optional<ALJXFitnessTracking> fitnessTracking;
    std::optional<ALJXCoarseElevation> coarseElevation;
    std::optional<ALQJPaircastStatus> paircastStatus;
    std::optional<ALQJBodyMetrics> bodyMetrics;
    std::optional<ALQJThistleData> thistleData;

    PVDictionaryRef toDictionary() const;
};
