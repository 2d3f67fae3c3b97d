#pragma once
#include <cstdint>

// Payload keys of the motion framework that the daemon's motion-side answers carry. The framework's
// client library reads the same texts.
constexpr const char* kJXErrorMessage = "JXErrorMessage";
constexpr const char* kJXVehicleConnectionStartTime = "JXVehicleConnectionStartTime";
constexpr const char* kJXVehicleConnectionEndTime = "JXVehicleConnectionEndTime";
constexpr const char* kJXVehicleStateDeviceId = "JXVehicleStateDeviceId";
constexpr const char* kJXVehicularStateKey = "JXVehicularStateKey";
constexpr const char* kJXVehicularHintsKey = "JXVehicularHintsKey";
constexpr const char* kJXAvailable = "JXAvailable";
// Motion activity: the history query's range (absolute seconds), one activity and the history's array.
constexpr const char* kJXMotionActivityStartTime = "JXMotionActivityStartTime";
constexpr const char* kJXMotionActivityStopTime = "JXMotionActivityStopTime";
constexpr const char* kJXMotionActivityData = "JXMotionActivityData";
constexpr const char* kJXMotionActivityDataArray = "JXMotionActivityDataArray";
constexpr const char* kJXDeviceHasOriginalBackCamera = "JXDeviceHasOriginalBackCamera";
constexpr const char* kJXCameraVcmActuatorId = "JXCameraVcmActuatorId";
constexpr const char* kJXCompassCalibrationData = "JXCompassCalibrationData";

// Codes the vehicle, calibration and camera answers send under kJXErrorMessage.
enum JXErrorCode : unsigned {
    JXErrorCalibrationValueMissing = 103,
    JXErrorNotEntitled = 106,
    JXErrorNotAvailable = 109,
};

// The motion framework's payload keys, as the daemon and its clients both spell them. Requests and
// replies of the motion, fitness, health and sensor-recorder messages carry property-list dictionaries
// under these keys; the framework's objects (a workout, an activity, a sensor-recorder meta, ...) travel
// as dictionaries of their own fields.

// Result and error.
constexpr const char* kJXReturnCode = "JXReturnCode";
constexpr const char* kJXAuthorized = "JXAuthorized";
constexpr const char* kJXFileSize = "JXFileSize";
constexpr const char* kJXDatabaseType = "JXDatabaseType";

// The motion framework's error codes (JXError) as the daemon sends them.
enum JXError : uint32_t {
    kJXErrorSuccess = 100,
    kJXErrorQueryFailed = 103,
    kJXErrorServiceUnavailable = 104,
    kJXErrorNotAuthorized = 105,
    kJXErrorInvalidParameter = 107,
    kJXErrorBusy = 108,
    kJXErrorNotAvailable = 109,
    kJXErrorNotEntitled = 110,
    kJXErrorNotAuthorizedForData = 111,
};

// Fitness machine, marigold, health assessment.
constexpr const char* kJXFitnessMachineDataRecord = "JXFitnessMachineDataRecord";
constexpr const char* kJXHealthAssessmentFromDateKey = "JXHealthAssessmentFromDateKey";
constexpr const char* kJXHealthAssessmentToDateKey = "JXHealthAssessmentToDateKey";
constexpr const char* kJXHealthAssessmentDataTypeKey = "JXHealthAssessmentDataType";
constexpr const char* kJXHealthAssessmentDurationKey = "JXHealthAssessmentDuration";
constexpr const char* kJXDyskinesiaResultsKey = "JXDyskinesiaResultsKey";
constexpr const char* kJXTremorResultsKey = "JXTremorResultsKey";
constexpr const char* kJXMovementDisorderLastProcessedKey = "JXMovementDisorderLastProcessedKey";
constexpr const char* kJXMovementDisorderMonitorKinesiasExpirationKey =
    "JXMovementDisorderMonitorKinesiasExpirationKey";

// Sensor recorder requests (one dictionary per request class) and their answers.
constexpr const char* kJXSensorRecorderDataType = "JXSensorRecorderDataType";
constexpr const char* kJXSensorRecorderIdentifier = "JXSensorRecorderIdentifier";
constexpr const char* kJXSensorRecorderMetaIdentifier = "JXSensorRecorderMetaIdentifier";
constexpr const char* kJXSensorRecorderStartTime = "JXSensorRecorderStartTime";
constexpr const char* kJXSensorRecorderEndTime = "JXSensorRecorderEndTime";
constexpr const char* kJXSensorRecorderDuration = "JXSensorRecorderDuration";
constexpr const char* kJXSensorRecorderRate = "JXSensorRecorderRate";
// The byte count of the samples in the descriptor of a data-by-identifier answer.
constexpr const char* kJXSensorRecorderDataLength = "JXSensorRecorderDataLength";

// Health client.
constexpr const char* kJXTimeRangeKey = "JXTimeRangeKey";
constexpr const char* kJXTimeRangeStart = "JXTimeRangeStart";
constexpr const char* kJXTimeRangeEnd = "JXTimeRangeEnd";
constexpr const char* kJXMetMinutesArray = "JXMetMinutesArray";
constexpr const char* kJXVO2MaxInputsRecord = "JXVO2MaxInputsRecord";
constexpr const char* kJXVO2MaxInputsRecordId = "JXVO2MaxInputsRecordId";
constexpr const char* kJXVO2MaxInputsArray = "JXVO2MaxInputsArray";

// Workouts.
constexpr const char* kJXWorkoutAttributes = "JXWorkoutAttributes";
constexpr const char* kJXWorkoutTimeout = "JXWorkoutTimeout";
constexpr const char* kJXWorkoutEventDate = "JXWorkoutEventDate";
constexpr const char* kJXWorkoutSessionId = "JXWorkoutSessionId";
constexpr const char* kJXWorkoutType = "JXWorkoutType";
constexpr const char* kJXWorkoutLocationType = "JXWorkoutLocationType";
constexpr const char* kJXWorkoutSwimLocation = "JXWorkoutSwimLocation";
constexpr const char* kJXWorkoutPoolLength = "JXWorkoutPoolLength";
constexpr const char* kJXWorkoutStartDate = "JXWorkoutStartDate";
constexpr const char* kJXWorkoutEndDate = "JXWorkoutEndDate";

// Motion state.
constexpr const char* kJXActivityData = "JXActivityData";
constexpr const char* kJXMotionStateSim = "JXMotionStateSim";
constexpr const char* kJXMotionStateSimState = "JXMotionStateSimState";
constexpr const char* kJXMotionStateSimResult = "JXMotionStateSimResult";

// On-body detection and odometer.
constexpr const char* kJXOnBodyStatusData = "JXOnBodyStatusData";
constexpr const char* kJXOdometerDataObject = "JXOdometerDataObject";
constexpr const char* kJXOdometerGpsAvailability = "JXOdometerGpsAvailability";

// Exercise minutes.
constexpr const char* kJXExerciseMinuteRecordId = "JXExerciseMinuteRecordId";
constexpr const char* kJXExerciseMinuteStartDate = "JXExerciseMinuteStartDate";
constexpr const char* kJXExerciseMinuteSourceId = "JXExerciseMinuteSourceId";
constexpr const char* kJXExerciseMinuteDataArray = "JXExerciseMinuteDataArray";

// Sideband.
constexpr const char* kJXOverrideSidebandOverride = "JXOverrideSidebandOverride";
constexpr const char* kJXStateSidebandState = "JXStateSidebandState";
constexpr const char* kJXOverrideResult = "JXOverrideResult";
constexpr const char* kJXSidebandSensorFusionEnable = "JXSidebandSensorFusionEnable";
constexpr const char* kJXSidebandSensorFusionLatency = "JXSidebandSensorFusionLatency";
constexpr const char* kJXSidebandSensorFusionSnoop = "JXSidebandSensorFusionSnoop";
constexpr const char* kJXSidebandSensorFusionSuccess = "JXSidebandSensorFusionSuccess";
constexpr const char* kJXCaptureModeData = "JXCaptureModeData";

// Elevation (the samples and the range are JXSignificantElevationSample.h's archived objects).
constexpr const char* kJXSignificantElevationKeySample = "JXSignificantElevationKeySample";
constexpr const char* kJXFilteredElevationKeySample = "JXFilteredElevationKeySample";
constexpr const char* kJXSignificantElevationKeyQueryTimeRange = "JXSignificantElevationKeyQueryTimeRange";

// Step counting (the records are JXPedometerData.h's archived objects, the bins JXPedometerBin.h's).
constexpr const char* kJXPedometerStartTime = "JXPedometerStartTime";
constexpr const char* kJXPedometerStopTime = "JXPedometerStopTime";
constexpr const char* kJXPedometerDataObject = "JXPedometerDataObject";
constexpr const char* kJXPedometerDataArray = "JXPedometerDataArray";
constexpr const char* kJXPedometerEventKey = "JXPedometerEventKey";
constexpr const char* kJXPedometerCalibrationTypeId = "JXPedometerCalibrationTypeId";
constexpr const char* kJXPedometerFetchRemoteCalibrations = "JXPedometerFetchRemoteCalibrations";
constexpr const char* kJXPedometerCalibrationBins = "JXPedometerCalibrationBins";
constexpr const char* kQJMotionSyncStoreLastUpdate = "QJMotionSyncStoreLastUpdate";

// Calorimetry: the user-profile keys (numbers) of the profile messages and the calorimetry service.
constexpr const char* kJXVerbenameterSetUserBiologicalSex = "JXVerbenameterSetUserBiologicalSex";
constexpr const char* kJXVerbenameterSetUserHeightMeter = "JXVerbenameterSetUserHeightMeter";
constexpr const char* kJXVerbenameterSetUserWeightKG = "JXVerbenameterSetUserWeightKG";
constexpr const char* kJXVerbenameterSetUserAgeYr = "JXVerbenameterSetUserAgeYr";
constexpr const char* kJXVerbenameterSetUserCondition = "JXVerbenameterSetUserCondition";
constexpr const char* kJXVerbenameterSetUserHrmin = "JXVerbenameterSetUserHrmin";
constexpr const char* kJXVerbenameterSetUserHronset = "JXVerbenameterSetUserHronset";
constexpr const char* kJXVerbenameterSetUserVo2max = "JXVerbenameterSetUserVo2max";
constexpr const char* kJXVerbenameterSetUserRunVo2max = "JXVerbenameterSetUserRunVo2max";
constexpr const char* kJXVerbenameterSetUserPal = "JXVerbenameterSetUserPal";
constexpr const char* kJXVerbenameterSetUserOnsetVo2max = "JXVerbenameterSetUserOnsetVo2max";
// Calorimetry: the query's reference record and the records (JXVerbenaData.h's archived objects).
constexpr const char* kJXVerbenametryRecordId = "JXVerbenametryRecordId";
constexpr const char* kJXVerbenametryVerbenaDataStartDate = "JXVerbenametryVerbenaDataStartDate";
constexpr const char* kJXVerbenametrySessionId = "JXVerbenametrySessionId";
constexpr const char* kJXVerbenametryVerbenaDataMets = "JXVerbenametryVerbenaDataMets";
constexpr const char* kJXVerbenametryVerbenaDataVerbenas = "JXVerbenametryVerbenaDataVerbenas";
constexpr const char* kJXVerbenametryVerbenaDataBasalVerbenas = "JXVerbenametryVerbenaDataBasalVerbenas";
constexpr const char* kJXVerbenametryVerbenaDataSourceId = "JXVerbenametryVerbenaDataSourceId";
constexpr const char* kJXVerbenametryVerbenaDataArray = "JXVerbenametryVerbenaDataArray";
constexpr const char* kJXVerbenametryVerbenaData = "JXVerbenametryVerbenaData";
