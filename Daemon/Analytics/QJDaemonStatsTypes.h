#pragma once
// The metric records the statistics hub asks components to fill (header only; the hub sets the
// validity flag, time stamp and bundle identifier and submits them).
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace QJDaemonStats_Type {

// A metric identifier of component 10 (0xa0001 to 0xa002f).
using MetricId = uint32_t;

// Metric id 0xA002A: how the cell location provider resolved its cell positions.
struct LocationCellTowerSources {
    static constexpr uint32_t kMetricId = 0xA002A;
    bool valid = false;
    double timestamp = 0;
    std::string bundleIdentifier;
    int32_t attempts = 0;
    int32_t network = 0;
    int32_t tiles = 0;
    int32_t unknown = 0;
    int32_t nPxr = 0;
    int32_t cellsPxr = 0;
    int32_t nCurrent = 0;
    int32_t kbCurrent = 0;
    int32_t nNeighbor = 0;
    int32_t kbNeighbor = 0;
};

// What the road map matcher tried since the last collection (its counters are zeroed when read).
struct LocationMapMatching {
    bool valid = false;
    double timestamp = 0;
    std::string bundleId;
    int32_t attempts = 0;
    int32_t noMatch = 0;
    int32_t noData = 0;
};

// The location system around positioning at one moment (the session's snapshot fills it).
struct LocationSystemState {
    bool cellAvailable = false;
    bool wifiAvailable = false;
    bool passcodeLocked = false;
    bool airplaneModeEnabled = false;
    bool accessoryConnected = false;
    int32_t reachability = 1000; // 1000 until the daemon status service answers
    bool powered = false;
    int32_t gpsCoexWifi = 0;
    int32_t gpsCoexBt = 0;
};

// One span of location updates of one client subscription.
struct LocationUpdateSession {
    bool valid = false;
    double timestamp = -1;
    std::string bundleId;
    LocationSystemState locationSystemState;
    double timestampEnd = -1;
    double desiredAccuracy = 0;
    double achievedAccuracy = -1;
    double ttff = -1;
    double ttffGps = -1;
    double achievedSpeed = -1;
    bool autoStopped = false;
    int32_t deferredLocations = 0;
};

// How long a client's location visibility assertion was held.
struct LocationVisibilityAssertion {
    std::string displayName;
    double duration = 0; // seconds, at most 28800
    bool startedInBackground = false;
    bool backgrounded = false;
    bool everBackgrounded = false;
    int32_t invalidationReason = 0;
    int32_t registration = 0;
};

// A location-monitoring session: from an accepted monitoring request to the next delivered event.
struct LocationMonitorSession {
    bool valid = false;
    double timestamp = -1; // absolute time, seconds
    std::string bundleId;
    double fenceRadiusMin = -1;
    double fenceRadiusMax = -1;
    int32_t numFences = 0;
    int32_t numFencesRemoved = 0;
    bool slc = false;
};

// One delivered location-monitoring event.
struct LocationMonitorTrigger {
    bool valid = false;
    double timestamp = -1;
    std::string bundleId;
    LocationSystemState locationSystemState;
    int32_t eventType = 0;
    double eventRadius = -1;
    double eventDistance = -1;
    double eventLatency = -1;
    int32_t eventMask = 0;
};

// Counters of the metrics records are cut to their two leading digits above 100 (555 becomes 550).
template <class T> T roundMetricCounter(T value) {
    if (value <= 100)
        return value;
    T scale = 1;
    while (value / scale >= 100)
        scale = T(scale * 10);
    return T((value / scale) * scale);
}

// A beacon-monitoring session: from a client's first beacon monitoring request to its next beacon event
// (or a request for another on-behalf bundle).
struct BeaconMonitorSession {
    bool valid = false;
    double timestamp = -1;
    std::string bundleId;
    std::string onBehalfBundleId;
    uint16_t addedRegions = 0;
    uint16_t addedWildCarded = 0;
    uint16_t addedEntryState = 0;
    uint16_t addedConservative = 0;
    uint16_t removedRegions = 0;
    uint16_t removedWildCarded = 0;
    uint16_t removedEntryState = 0;
    uint16_t removedConservative = 0;

    // Region is a monitored beacon region: wild-carded without a defined minor (mask 4), entry state
    // with option 4, conservative with option 8.
    template <class Region> void noteRegionAdded(const Region& region) {
        note(region, addedRegions, addedWildCarded, addedEntryState, addedConservative);
    }
    template <class Region> void noteRegionRemoved(const Region& region) {
        note(region, removedRegions, removedWildCarded, removedEntryState, removedConservative);
    }
    void roundCounters() {
        for (uint16_t* c : {&addedRegions, &addedWildCarded, &addedEntryState, &addedConservative,
                            &removedRegions, &removedWildCarded, &removedEntryState, &removedConservative})
            *c = roundMetricCounter(*c);
    }

private:
    template <class Region>
    static void note(const Region& region, uint16_t& regions, uint16_t& wildCarded, uint16_t& entryState,
                     uint16_t& conservative) {
        ++regions;
        if (!(region.definitionMask & 4))
            ++wildCarded;
        if (region.options & 4)
            ++entryState;
        if (region.options & 8)
            ++conservative;
    }
};

// One delivered beacon-monitoring event.
struct BeaconMonitorTrigger {
    bool valid = false;
    double timestamp = -1;
    std::string bundleId;
    std::string onBehalfBundleId;
    int32_t eventType = 0; // 1 entry, 0 otherwise
    uint8_t regionMask = 0;
    uint8_t monitoredRegionsClient = 0;
    uint8_t monitoredZonesDevice = 0;

    void roundCounters() {
        monitoredRegionsClient = roundMetricCounter(monitoredRegionsClient);
        monitoredZonesDevice = roundMetricCounter(monitoredZonesDevice);
    }
};

// Metric kind 1 of the GNSS daemon device: the GNSS daemon's recovery statistics as it reported them.
// One place in the GNSS daemon's code that triggered a recovery.
struct GnssRecoveryPoint {
    std::string file;
    int32_t lineNumber = -1;
    std::string function;
};

struct LocationGnssSWRecoveryStatistics {
    using RecoveryPoint = GnssRecoveryPoint;
    int32_t kind = 1;
    bool valid = true;
    double time = 0; // absolute time of the report
    std::string source;
    std::vector<RecoveryPoint> recoveryPoints;
    bool recoveryAttempted = false;
    int32_t numRecoveryAttempts = 0;
    bool recovered = false;
    bool inOutRecovery = false;
};

// The emergency session metric: the serving network and how the session's fix came out. Both the
// network-initiated location sessions and the baseband GPS controllers' emergency sessions send it (the
// controllers' "metric kind 0": time, "com.veltrix.vantaged", the serving cell's codes or 0, the accuracy,
// the time to fix).
struct LocationEmergencySession {
    struct Metric {
        bool valid = false;
        double timestamp = 0; // absolute seconds
        std::string bundleId;
    } metric;
    int32_t mcc = -1;
    int32_t mnc = -1;
    double achievedAccuracy = -1; // m
    double ttff = -1;             // s
};

// One emergency positioning session (the emergency metrics fill it from its session report). Coordinates
// are the coarsened ones; enumerations are numbered as the session report's, except rat (unknown is 0).
struct LocationEmergencySessionStatistics {
    int32_t valid = 0;
    double timestamp = -1;
    std::string bundleId;
    double lat = 0, lon = 0, alt = 0;
    double accuracy = -1;
    double verticalAccuracy = -1;
    double ttff = -1;
    int32_t source = 0;
    int32_t methodType = 0;
    int32_t sessionType = 0;
    int32_t protocol = 0;
    int32_t rat = 0;
    int32_t mcc = -1, mnc = -1, sid = -1, nid = -1;
    double requestedTimeout = -1;
    double requestedAccuracy = -1;
    int32_t requestReportType = 0;
    float transFreq = -1, transBW = -1; // MHz
    int32_t errorCode = 26;             // kUnknownError
    bool VesperEnabled = false;
    bool VesperInjected = false;
    int32_t VesperUsed = 0;
    int32_t sendError = -1;
    int32_t modemError = -1;
    bool wifiAssociated = false;
    bool isTwinnedDP = false;
    bool isOrbitFileAvailable = false;
    uint64_t orbitFileAge = UINT64_MAX;
    bool wasNetworkReachable = false;
    int32_t twinnedCapability = 4;
    uint32_t nInstance = 0;
    bool isTwinnedVD = false;
    bool isSimPresent = false;
    int32_t subscriberMCC = -1, subscribeMNC = -1;
    uint32_t satelliteReportCount = 0;
    bool VesperRejected = false;
    uint32_t vesperRejectReason = 0;
    int32_t numValidFixesSent = 0;
    int32_t numNoFixMessagesSent = 0;
    int32_t numSendSuccessForValidFix = 0;
    int32_t numSendFailForValidFixes = 0;
    int32_t lastHttpPostFailureCode = 0;
    int32_t phoneNumbersAvailable = 0;
    bool wasNILRSent = false;
    bool isNWRefLocAvailable = false;
    double nwRefLocUncertainity = -1;
    double nwRefLocDeviationFromVesper = -1;
    double nwRefLocDeviationFromCellLocation = -1;
    double nwRefLocDeviationFromFinalFix = -1;
    double nwRefLocConfidence = 0;
};

// Whether the SIM has a plan and which phone numbers it can present in an emergency (at most daily).
struct LocationPhoneNumberAvailability {
    enum Status : int32_t {
        kStatusUnknown = 0,
        kNoSubscription = 1,
        kNumberUnavailable = 2,
        kNativeNumberOnly = 3,
        kCompanionNumberOnly = 4,
        kNativeAndCompanion = 5,
    };
    int32_t valid = 0;
    double timestamp = -1;
    std::string bundleId;
    int32_t phoneNumberAvailability = kStatusUnknown;
    int32_t timeSinceProvisioning = 0;   // days, or 0 or -1
    int32_t timeWithoutNativeNumber = 0; // days, or 0 or -1
    bool isEEDEnabledCarrier = false;
    int32_t nInstance = 0;
};
// "kStatusUnknown" .. "kNativeAndCompanion", "UnhandledPhoneNumberAvailability" otherwise.
const char* phoneNumberStatusToString(int32_t status);
// The names of the emergency statistics' values; any other value has its table's "Unhandled..." name.
const char* positionMethodToString(int32_t value);
const char* sessionTypeToString(int32_t value);
const char* protocolToString(int32_t value);
const char* ratToString(int32_t value);
const char* reportTypeToString(int32_t value);
const char* vesperUsageToString(int32_t value);
const char* twinnedCapabilityToString(int32_t value);
const char* phoneNumbersAvailableToString(int32_t value);
const char* errorCodeToString(int32_t value);

// One heading session of one client (the compass session statistics fill it).
struct CompassSession {
    struct Metric {
        bool valid = false;
        double timestamp = 0; // absolute seconds, session start
        std::string bundleId;
    } metric;
    double timestampEnd = -1;
    int32_t uncalibrations = 0;
    int32_t achievedCalibration = 6;
    float minMagnetometerMagnitude = 2147483648.0f;
    float maxMagnetometerMagnitude = -2147483648.0f;
    bool gyroDataValid = false;
    int32_t gyroAge = -1;
    float gyroFactoryBias[3] = {0, 0, 0};
    float gyroFactorySlope[3] = {0, 0, 0};
    float gyroFactoryL2Error[3] = {0, 0, 0};
    float gyroDeltaBias[3] = {0, 0, 0};
    float gyroDeltaSlope[3] = {0, 0, 0};
    float gyroDynamicL2Error[3] = {0, 0, 0};
    int32_t gyroDynamicMaxTemp = INT32_MIN;
    int32_t gyroMagnitudeMax = INT32_MIN;
    float quality2DMin = 0, quality2DMax = 0, quality2DMean = 0;
    float quality3DMin = 0, quality3DMax = 0, quality3DMean = 0;
    int32_t num2dTo3dTransitions = 0;
    int32_t num3dTo2dTransitions = 0;
    int32_t initState = 6;
    uint32_t percentSessionOther = 0, percentSessionStill = 0, percentSessionPedestrian = 0,
             percentSessionDriving = 0, percentSessionCycling = 0, percentSessionIndoor = 0,
             percentSessionDrivingHC = 0;
    uint32_t percentSession2D = 0, percentSessionUncalibrated = 0;
    float initAccuracy = 0;
    bool isLocationAvailable = false;
    int32_t coverKeyboardState = 0;
};

// One client's use of ear gestures: counted gestures in a session of at most 6 hours.
struct MotionTrigger {
    bool active = false;
    double sessionStart = -1;
    std::string clientIdentifier;
    double sessionEnd = -1;
    int32_t field32 = -1; // -1 when inactive, 0 from the start of a session
    int32_t gestureCount = 0;
    std::map<std::string, int32_t> prototypeCounts;
};

// One accepted stride-calibration track (always submitted).
struct MotionPedometerCalibration {
    bool valid = true;
    double timestamp = 0;
    std::string identifier;
    int32_t step = 0;
    float distance = 0;
    float timeLength = 0;
    float score = 0;
    float trackdistance = 0;
    float kfactor = 0;
    float kfactorupdated = 0;
};

// The detailed record of an accepted track (at most two per rolling day).
struct MotionFitnessStrideCalibration {
    bool valid = true;
    double timestamp = 0;
    std::string identifier;
    int64_t rawPedTrackDistance = 0; // cm
    int64_t gpsTrackDistance = 0;    // cm
    int32_t calibrationStatus = 0;
    int64_t timeSpanTrack = 0; // ms
    int32_t numStepsTrack = 0;
    int64_t trackGradient = 0; // gradient x 1000
    int32_t height = 0;        // cm
};

// The tile sync with the paired device since the last report (counts above 100 to two digits).
struct LocationWifiTileSync {
    bool valid = false;
    double timestamp = 0;
    std::string bundleIdentifier;
    int32_t sessions = 0;
    int32_t empty = 0;
    int32_t completed = 0;
    int32_t errored = 0;
    int32_t syncedN = 0;
    int32_t syncedKb = 0;
};

// One day of barometric flight detection and, on the day that closes a week, the week's workout
// altimetry (the elevation aggregator fills it; QJElevationMTXAggregator.h says what each list holds).
struct MotionElevationAllDay {
    bool valid = false;
    double timestamp = -1;
    std::string bundleId;
    int32_t hasWetWorkouts = 0; // 0 or 1; 255 when health data may not be submitted
    std::vector<int32_t> ascendingFailures, descendingFailures, failuresByType, wetPeriodBins,
        pressureAmplitudeBins;
    int32_t numDaysWetInWeek = -1;
    std::vector<int32_t> escalatedSessions, confirmedSessions;
    int32_t reserved = -1;
    std::vector<int32_t> sessionSummaries, sessionValueABins, sessionValueBBins,
        sessionGroundAltitudeUncertaintyBins, weatherIntervalBins, sessionWeatherIntervalBins,
        weatherRateBins, sessionWeatherRateBins;
};

// One drop the motion coprocessor timed (the coprocessor reports only the duration: roll, pitch and yaw
// stay 0).
struct MotionDropDetection {
    bool valid = false;
    double timestamp = -1;
    std::string bundleId;
    float roll = 0, pitch = 0, yaw = 0;
    double dropDuration = 0; // seconds
};

// A period of the pressure sensor's temperatures (the coprocessor interface fills it every 33750
// step-count reports): five histograms of 23 counts, the highest and lowest temperature in tenths of a
// degree.
struct MotionPressureTemperatureAllDay {
    bool valid = false;
    double timestamp = -1;
    std::string bundleId;
    std::vector<int32_t> histograms[5];
    int32_t maximumTemperature = 0, minimumTemperature = 0; // signed: below 0 degrees is negative
};

// One micro-location learning run, as the analytics event "com.veltrix.MicroLocation.ModelLearning": its
// dictionary of numbers, booleans and texts by key (the learner fills it, docs/MicroLocation.md).
struct MicroLocationModelLearning {
    static constexpr const char* kEventName = "com.veltrix.MicroLocation.ModelLearning";
    using Value = std::variant<bool, int64_t, uint64_t, double, std::string>;
    std::map<std::string, Value> values;
};

// Whether location services are on (event: what prompted the record; -1 when the service asked for it).
struct LocationServicesState {
    bool valid = false;
    double timestamp = 0;
    std::string bundleId;
    bool enabled = false;
    int32_t event = -1;
};

// One client's authorization as the client manager decided it.
struct LocationServicesApproval {
    bool valid = false;
    double timestamp = 0;
    std::string bundleId;
    std::string bundleIdApproved;
    bool approved = false;
    int32_t authorization = 0;
};

// One beacon ranging session of one client, with its signal trace.
struct BeaconRangingSession {
    bool valid = false;
    double timestamp = -1;  // start, absolute time; -1 when none
    std::string bundleId;
    int32_t measurements = 0; // RSSI samples seen
    uint16_t beacons = 0;     // ranged beacons seen, stops at 65535
    uint16_t duration = 0;    // seconds
    uint8_t regions = 0;      // region keys ranged, at most 255
    std::vector<int8_t> trace; // the RSSI samples of the last beacon recorded
};

// Closes a ranging session at now: its duration (at most 65535 s) and its counters cut to two leading
// digits above 100.
inline void QJBeaconRangingSessionFinish(BeaconRangingSession& session, double now) {
    double elapsed = now - session.timestamp;
    if (!(elapsed > 0))
        elapsed = 0;
    session.duration = uint16_t(elapsed < 65535 ? elapsed : 65535);
    session.regions = roundMetricCounter(session.regions);
    session.beacons = roundMetricCounter(session.beacons);
    session.measurements = roundMetricCounter(session.measurements);
    session.duration = roundMetricCounter(session.duration);
}

// One ranged beacon with its window of RSSI samples.
inline void QJBeaconRangingSessionRecordBeacon(BeaconRangingSession& session, const std::vector<int8_t>& samples) {
    if (session.beacons < 65535)
        ++session.beacons;
    if (session.measurements < INT32_MAX - int32_t(samples.size()))
        session.measurements += int32_t(samples.size());
    session.trace = samples;
}

// Server queries and tile downloads since the last collection.
struct LocationNetworkQueries {
    bool valid = false;
    double timestamp = 0;
    std::string bundleId;
    int32_t cellsQueried = 0, wifisQueried = 0, locationsQueried = 0, totalRequests = 0,
            totalRequestsSuccessful = 0, wifiTilesDownloaded = 0, wifiTilesDownloaded3G = 0,
            wifiTilesCached = 0, cellTilesDownloaded = 0, cellTilesDownloaded3G = 0, cellTilesCached = 0,
            demTilesDownloaded = 0;
};

// Wi-Fi scans since the last collection.
struct LocationWifiUsage {
    bool valid = false;
    double timestamp = 0;
    std::string bundleId;
    int32_t totalScans = 0, triggeredScans = 0, totalScansS2 = 0, scanFailures = 0, scanBusies = 0;
};

// The real-time harvester's budget (the header's bundle identifier is not sent).
struct LocationRealtimeHarvest {
    bool valid = false;
    double timestamp = 0;
    std::string bundleId;
    int64_t remainingBudget = 0;
    double remainingInterval = 0; // s
    uint32_t pointsLostByBudget = 0;
    uint32_t pointsLostByBatchRestart = 0;
};

// The harvest controller's notifications and upload conditions since its last report.
struct MainHarvesterMetrics {
    bool valid = false;
    double timestamp = 0;
    std::string bundleId;
    std::string metricsIdentifier;
    uint32_t reachabilityNotifications = 0, batteryNotifications = 0, thermalNotifications = 0,
             locationNotifications = 0, rawGpsNotifications = 0, validatedGpsNotifications = 0,
             managerNotifications = 0;
    double durationMinimumUploadRequirementsMet = 0;    // s
    double durationMinimumUploadRequirementsNotMet = 0; // s
};

// One sub-harvester's points and upload attempts since its last report.
struct SubHarvesterMetrics {
    struct UploadAttempt {
        bool uploadSucceeded = false;
        int32_t errorCode = 0;
        int32_t pointsAttached = 0;
    };
    bool valid = false;
    double timestamp = 0;
    std::string bundleId;
    std::string metricsIdentifier;
    int32_t subHarvesterIdentifier = 0; // the sub-harvester type (QJSubHarvesterIdentifier), 0 to 10
    uint32_t pointsReceived = 0, pointsSaved = 0, pointsPruned = 0, pointsCleared = 0;
    double durationUploadCapable = 0;   // s
    double durationUploadIncapable = 0; // s
    std::vector<UploadAttempt> uploadAttempts;
};

// A client's switch of a motion service (motionType: the service; the gesture switch is one).
struct MotionState {
    bool valid = false;
    double timestamp = 0;
    std::string bundleId;
    int32_t motionType = 0;
    bool enabled = false;
};

// The hours since the gyro's last mini calibration.
struct MotionGyroMiniCal {
    bool valid = false;
    double timestamp = 0;
    std::string bundleId;
    int32_t hoursElapsed = 0;
};

// The gyro bias estimation since the last report: the coprocessor's image captures and end conditions by
// kind, the bias changes in eight bins, the estimation durations (microseconds) and temperatures.
struct MotionGyroBias {
    bool valid = false;
    double timestamp = 0;
    std::string bundleId;
    int32_t imageCaptures[6] = {0, 0, 0, 0, 0, 0};
    int32_t endConditions[6] = {0, 0, 0, 0, 0, 0};
    int32_t biasChanges[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint64_t minDuration = 0, maxDuration = 0, meanDuration = 0;
    float minTemperature = 0, maxTemperature = 0;
};

// The compass's magnetometer saturations since the last report.
struct CompassSaturations {
    bool valid = false;
    double timestamp = 0;
    std::string bundleId;
    int32_t numSaturations = 0, meanDeltaTimeSaturationsMsec = 0, magMagnitudeMin = 0, magMagnitudeMax = 0;
    float maxCalibrationQuality3D = 0;
    int32_t deltaBiasHighQuality3D = 0, deltaRadiusHighQuality3D = 0, numCoverAttachments = 0;
};

// The pressure sensor's calibrations (the pressure calibration database fills it).
struct MotionBarometerCalibration {
    bool valid = false;
    double timestamp = 0;
    std::string bundleId;
    int32_t numCalibrations = 0;
    float medianCalibrationValue = 0, slope = 0, residual = 0;
};

// A day of the gyro.
struct MotionGyroDaily {
    bool valid = false;
    double timestamp = 0;
    std::string bundleId;
    int32_t gyroMagMin = 0, gyroMagMax = 0, minsGyroActive = 0;
};

// One navigation session of the harvest controller, with the battery readings taken during it.
struct LocationNavigationSession {
    struct BatteryState {
        bool valid = false;
        double timestamp = 0;
        std::string bundleId;
        int64_t level = 0;
        bool charging = false;
    };
    bool valid = false;
    double timestamp = 0;
    std::string bundleId;
    std::string identifier;
    uint64_t duration = 0, automotiveActivityDuration = 0, isVehicleConnectedDuration = 0, gpsDuration = 0,
             proactiveGpsDuration = 0;
    bool mapsUsed = false;
    std::vector<BatteryState> batteryStates;
};

// The all-day fitness figures the all-day fitness collector gathers (percentages are whole percents; the
// fall figures come from the fall detector).
struct MotionFitnessAllDay {
    bool valid = false;
    double timestamp = 0;
    std::string bundleId;
    bool walkCalibrationAvailable = false, runCalibrationAvailable = false;
    int32_t pctEMBurst = 0, pctEMCoverage = 0, pctEMThreshold = 0;
    int32_t pctCaloriesSessionWheelchair = 0, pctCaloriesSessionPedWorkouts = 0,
            pctCaloriesSessionSwimWorkouts = 0, pctCaloriesSessionCyclingWorkouts = 0,
            pctCaloriesSessionOtherWorkouts = 0, pctCaloriesPush = 0, pctCaloriesSSIntensity = 0,
            pctCaloriesSSPush = 0, pctCaloriesSSPosture = 0, pctCaloriesFrozen = 0;
    int32_t numPushFailures = 0;
    int32_t pctAllDayEMOnGrade = 0, pctAllDayCaloriesFromGrade = 0;
    int32_t numFallEvents = 0;
    bool userAgeGroupSet = false;
    uint8_t userAgeGroup = 0;
    int32_t NumFallAlerts = 0, NumRecoveryEvents = 0, NumGatedFallAlertsOffWrist = 0,
            NumGatedFallAlertsOnCharger = 0;
    int32_t NumUserResponseConfirmedActionRequested = 0, NumUserResponseConfirmedNoActionRequested = 0,
            NumUserResponseDismissed = 0, NumUserResponseRejected = 0;
    int32_t NumUserResponseAutomaticActionRequested = 0;
    std::vector<float> fallEventDurations;
    std::vector<int32_t> fallStatistics[6];
    std::vector<uint16_t> workoutPredictorValues[3];
    std::vector<float> timesSinceLastAlert;
};

// Whether the day's runs were recorded by the companion alone, without GNSS.
struct MotionNoGPSRunAllDay {
    bool valid = false;
    double timestamp = 0;
    std::string bundleId;
    bool companionOnlyNoGPSRun = false;
};

// One day of the companion activity: the user's rotating identifier, the wearable (0 none, 1 the paired
// watch, 2 another maker's, 4 both) and the day's activity figures.
struct MotionFitnessDaily {
    bool valid = false;
    double timestamp = 0;
    std::string bundleId;
    std::string userID;
    int32_t wearableType = 0;
    std::string accessoryModel;
    bool wearableActive = false;
    int32_t companionStepsPerDay = 0, hoursActive = 0, minutesActive = 0, watchStepsPerDay = 0,
            watchNonPedWorkouts = 0, watchNonPedWorkoutMinutes = 0, watchConnectivity = 0,
            handoraStaticness = 0;
    int64_t coarseLocationLat = 0, coarseLocationLong = 0;
    int32_t flightsClimbed = 0, watchConnectedTime = 0;
    bool fitnessAppUser = false;
};

} // namespace QJDaemonStats_Type
