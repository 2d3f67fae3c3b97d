/*
 * Gives both ends of the client protocol one spelling for service, client kinds, message names and
 * payload keys. The text is what travels and what handlers are looked up by, so changing a literal
 * changes the protocol, while renaming a constant does not. Being constexpr at namespace scope,
 * each constant is private to the source file that includes it, so compare contents and not
 * pointers. All of them have the same C++ type: the compiler does not notice a key used where a
 * message name belongs.
 */
#pragma once
// The names of the client protocol: every message name and payload key begins with
// "kQJConnectionMessage"; payload keys end in "Key" (one message name does too:
// kQJConnectionMessageHealthAssessmentRecordTypeForDurationKey). A name may carry a client-kind prefix
// and "/"; the text before the first "/" of a connection's first message chooses the kind of client.
// Each constant is named after its own text.

// The prefix of names built at run time.
constexpr const char* kQJConnectionMessagePrefix = "kQJConnectionMessage";

// The service applications connect to.
constexpr const char* kQJRegistrationServiceName = "com.veltrix.vantaged.registration";

// Client-kind prefixes of first messages.
constexpr const char* kQJClientKindLocationManager = "LocationManager";
// The kinds are stored without the slash, just as QJConnectionMessage::clientKindOfName returns
// them: "InUseAssertion/kQJConnectionMessage" has its slash at 14, and the 14 characters before it
// equal this text. Comparing with the slash included would never match.
constexpr const char* kQJClientKindInUseAssertion = "InUseAssertion";
// Shares its last word with the kinds above and below, so a kind has to be compared whole; a test
// for the ending "Assertion" would take in three of them.
constexpr const char* kQJClientKindLocationIndependenceAssertion = "LocationIndependenceAssertion";
constexpr const char* kQJClientKindEmergencyEnablementAssertion = "EmergencyEnablementAssertion";
// The shortest kind. Some message names contain "Health" too, such as
// kQJConnectionMessageHealthAssessmentParkinsonsResultQuery, but without a slash they have no
// kind: clientKindOfName gives "" for them.
constexpr const char* kQJClientKindHealth = "Health";
// The kind says Tracking while the messages sent under it say SpringTracker; both spellings are
// part of the wire text.
constexpr const char* kQJClientKindSpringTracking = "SpringTracking";
// None of the full names below carries this kind, so a search for its messages has to start from
// this constant and not from the prefixed list.
constexpr const char* kQJClientKindKindlerManagedClients = "KindlerManagedClients";

// Prefixed message names handled by the daemon.
constexpr const char* kQJPrefixedMessageLocationManagerRegistration =
    "LocationManager/kQJConnectionMessageRegistration";
// After the slash stands the bare kQJConnectionMessagePrefix text with nothing added. The word
// Message at the end of the constant's name stands for that text, so the literal is complete as it
// is.
constexpr const char* kQJPrefixedMessageInUseAssertionMessage = "InUseAssertion/kQJConnectionMessage";
// Has the same text after the slash as the other two assertion names: only the kind tells the
// three apart, so dropping the prefix before a lookup would merge them.
constexpr const char* kQJPrefixedMessageLocationIndependenceAssertionMessage =
    "LocationIndependenceAssertion/kQJConnectionMessage";
// The slash is at 28 here, at 29 in the name above and at 14 in the one before it. Code that
// splits a name has to search for the slash and cannot use a fixed offset.
constexpr const char* kQJPrefixedMessageEmergencyEnablementAssertionMessage =
    "EmergencyEnablementAssertion/kQJConnectionMessage";
// A handler is registered under the whole text, prefix included. The part after the slash has no
// constant of its own in the unprefixed list, so the two parts are not interchangeable as handler
// names.
constexpr const char* kQJPrefixedMessageHealthMetMinutesQuery = "Health/kQJConnectionMessageMetMinutesQuery";
constexpr const char* kQJPrefixedMessageHealthVO2MaxInputsQuery =
    "Health/kQJConnectionMessageVO2MaxInputsQuery";
// The constant's name leaves out the kind: SpringTracker comes from the message part, and the kind
// appears only in the literal. For the assertion and health names the kind is in the constant's
// name.
constexpr const char* kQJPrefixedMessageSpringTrackerIsTracking =
    "SpringTracking/kQJConnectionMessageSpringTrackerIsTracking";
constexpr const char* kQJPrefixedMessageSpringTrackerQuery =
    "SpringTracking/kQJConnectionMessageSpringTrackerQuery";
constexpr const char* kQJPrefixedMessageSpringTrackerStart =
    "SpringTracking/kQJConnectionMessageSpringTrackerStart";
constexpr const char* kQJPrefixedMessageSpringTrackerStop =
    "SpringTracking/kQJConnectionMessageSpringTrackerStop";

// Message names.
constexpr const char* kQJConnectionMessageActivityAlarmAvailable =
    "kQJConnectionMessageActivityAlarmAvailable";
// Start has no matching stop name in this list, unlike the sedentary timer, spring tracker and
// workout names, which come with both.
constexpr const char* kQJConnectionMessageActivityAlarmStart = "kQJConnectionMessageActivityAlarmStart";
// A message name whose payload key is the same text plus "Key". Leaving out those three letters
// still compiles, and the lookup then simply finds nothing under the other text.
constexpr const char* kQJConnectionMessageActivityType = "kQJConnectionMessageActivityType";
constexpr const char* kQJConnectionMessageAllowsBackgroundLocationUpdates =
    "kQJConnectionMessageAllowsBackgroundLocationUpdates";
constexpr const char* kQJConnectionMessageAllowsLocationPrompts = "kQJConnectionMessageAllowsLocationPrompts";
// Follows the same pattern as the activity type: the key for the value is
// kQJConnectionMessageAllowsMapCorrectionKey, a separate constant in the payload list.
constexpr const char* kQJConnectionMessageAllowsMapCorrection = "kQJConnectionMessageAllowsMapCorrection";
constexpr const char* kQJConnectionMessageAnomalyDetectionSimulateEvent =
    "kQJConnectionMessageAnomalyDetectionSimulateEvent";
constexpr const char* kQJConnectionMessageAnomalyEvent = "kQJConnectionMessageAnomalyEvent";
// Has no key of its own name in the payload list, where the autopause status below does have one;
// the pairing of name and name plus "Key" cannot be assumed when building keys at run time.
constexpr const char* kQJConnectionMessageAuthorizationStatus = "kQJConnectionMessageAuthorizationStatus";
constexpr const char* kQJConnectionMessageAutopauseStatus = "kQJConnectionMessageAutopauseStatus";
// This text is also the beginning of the batch keys, as kQJConnectionMessageError is of the two
// error keys. Names must be matched whole; a starts-with test would confuse them.
constexpr const char* kQJConnectionMessageBatch = "kQJConnectionMessageBatch";
constexpr const char* kQJConnectionMessageCameraVcmActuatorId = "kQJConnectionMessageCameraVcmActuatorId";
constexpr const char* kQJConnectionMessageCaptureMode = "kQJConnectionMessageCaptureMode";
constexpr const char* kQJConnectionMessageCompassCalibrationData =
    "kQJConnectionMessageCompassCalibrationData";
constexpr const char* kQJConnectionMessageConservativeEntry = "kQJConnectionMessageConservativeEntry";
constexpr const char* kQJConnectionMessageDeviceHasOriginalCamera =
    "kQJConnectionMessageDeviceHasOriginalCamera";
constexpr const char* kQJConnectionMessageError = "kQJConnectionMessageError";
// Query and Update are two separate names for one subject, each needing a handler of its own. The
// same pair exists for motion activity, step count, ski data, swim data and Verbenametry.
constexpr const char* kQJConnectionMessageExerciseMinuteQuery = "kQJConnectionMessageExerciseMinuteQuery";
constexpr const char* kQJConnectionMessageExerciseMinuteUpdate = "kQJConnectionMessageExerciseMinuteUpdate";
constexpr const char* kQJConnectionMessageFallStatsAvailable = "kQJConnectionMessageFallStatsAvailable";
constexpr const char* kQJConnectionMessageFallStatsGetConfig = "kQJConnectionMessageFallStatsGetConfig";
constexpr const char* kQJConnectionMessageFallStatsSendStats = "kQJConnectionMessageFallStatsSendStats";
constexpr const char* kQJConnectionMessageFallStatsSetEnabled = "kQJConnectionMessageFallStatsSetEnabled";
constexpr const char* kQJConnectionMessageFilteredElevationUpdate =
    "kQJConnectionMessageFilteredElevationUpdate";
constexpr const char* kQJConnectionMessageFitnessMachineData = "kQJConnectionMessageFitnessMachineData";
constexpr const char* kQJConnectionMessageFloorCountAvailable = "kQJConnectionMessageFloorCountAvailable";
constexpr const char* kQJConnectionMessageGesture = "kQJConnectionMessageGesture";
constexpr const char* kQJConnectionMessageGmm = "kQJConnectionMessageGmm";
constexpr const char* kQJConnectionMessageGyroBiasEstimation = "kQJConnectionMessageGyroBiasEstimation";
constexpr const char* kQJConnectionMessageHasRunMiniCal = "kQJConnectionMessageHasRunMiniCal";
// There is no kQJConnectionMessageHeadingKey: the heading keys are HeadingDataKey and
// HeadingFilterKey, and VehicleHeadingKey belongs with the vehicle names.
constexpr const char* kQJConnectionMessageHeading = "kQJConnectionMessageHeading";
constexpr const char* kQJConnectionMessageHealthAssessmentParkinsonsResultQuery =
    "kQJConnectionMessageHealthAssessmentParkinsonsResultQuery";
// Code that sorts these texts by their ending would file this message name among the keys, so take
// the section a constant stands in as the guide, not its suffix.
constexpr const char* kQJConnectionMessageHealthAssessmentRecordTypeForDurationKey =
    "kQJConnectionMessageHealthAssessmentRecordTypeForDurationKey";
constexpr const char* kQJConnectionMessageIsActuallyABezelwareExtension =
    "kQJConnectionMessageIsActuallyABezelwareExtension";
// This text begins kQJConnectionMessageLocationUnavailable and kQJConnectionMessageLocationKey as
// well. QJConnectionClient's cache compares whole names, so caching this message does not displace
// a cached LocationUnavailable.
constexpr const char* kQJConnectionMessageLocation = "kQJConnectionMessageLocation";
constexpr const char* kQJConnectionMessageLocationUnavailable = "kQJConnectionMessageLocationUnavailable";
constexpr const char* kQJConnectionMessageMarigoldData = "kQJConnectionMessageMarigoldData";
constexpr const char* kQJConnectionMessageMarkAsHavingReceivedLocation =
    "kQJConnectionMessageMarkAsHavingReceivedLocation";
constexpr const char* kQJConnectionMessageMatchInfoEnabled = "kQJConnectionMessageMatchInfoEnabled";
// Not the same message as kQJConnectionMessageRequestMicroLocation further down; the list is
// sorted by full text, so related names can stand far apart.
constexpr const char* kQJConnectionMessageMicroLocation = "kQJConnectionMessageMicroLocation";
constexpr const char* kQJConnectionMessageMonitoringNearby = "kQJConnectionMessageMonitoringNearby";
constexpr const char* kQJConnectionMessageMotionActivityAvailable =
    "kQJConnectionMessageMotionActivityAvailable";
constexpr const char* kQJConnectionMessageMotionActivityQuery = "kQJConnectionMessageMotionActivityQuery";
constexpr const char* kQJConnectionMessageMotionActivityUpdate = "kQJConnectionMessageMotionActivityUpdate";
// The motion alarm names share a stem with Acknowledge, Fire, LaunchRemoteApplication, Register
// and Unregister. They are unrelated in text to the ActivityAlarm names at the top of the list.
constexpr const char* kQJConnectionMessageMotionAlarmAcknowledge =
    "kQJConnectionMessageMotionAlarmAcknowledge";
constexpr const char* kQJConnectionMessageMotionAlarmFire = "kQJConnectionMessageMotionAlarmFire";
constexpr const char* kQJConnectionMessageMotionAlarmLaunchRemoteApplication =
    "kQJConnectionMessageMotionAlarmLaunchRemoteApplication";
constexpr const char* kQJConnectionMessageMotionAlarmRegister = "kQJConnectionMessageMotionAlarmRegister";
constexpr const char* kQJConnectionMessageMotionAlarmUnregister = "kQJConnectionMessageMotionAlarmUnregister";
// The Sim name below is this text with three more letters. Being different strings, they have
// separate handler entries and separate places in a client's cache.
constexpr const char* kQJConnectionMessageMotionState = "kQJConnectionMessageMotionState";
constexpr const char* kQJConnectionMessageMotionStateSim = "kQJConnectionMessageMotionStateSim";
constexpr const char* kQJConnectionMessageMovementDisorderLastProcessedDate =
    "kQJConnectionMessageMovementDisorderLastProcessedDate";
constexpr const char* kQJConnectionMessageMovementDisorderMonitorKinesiasExpirationDate =
    "kQJConnectionMessageMovementDisorderMonitorKinesiasExpirationDate";
constexpr const char* kQJConnectionMessageOdometerGpsAvailability =
    "kQJConnectionMessageOdometerGpsAvailability";
constexpr const char* kQJConnectionMessageOnBodyDetection = "kQJConnectionMessageOnBodyDetection";
// Params is a message name of its own, not a payload key of kQJConnectionMessageOnBodyDetection,
// although it reads like one.
constexpr const char* kQJConnectionMessageOnBodyDetectionParams = "kQJConnectionMessageOnBodyDetectionParams";
constexpr const char* kQJConnectionMessagePaceAndCadenceAPIAvailable =
    "kQJConnectionMessagePaceAndCadenceAPIAvailable";
constexpr const char* kQJConnectionMessagePausesLocationUpdatesAutomatically =
    "kQJConnectionMessagePausesLocationUpdatesAutomatically";
constexpr const char* kQJConnectionMessagePedometerCalibrationQuery =
    "kQJConnectionMessagePedometerCalibrationQuery";
constexpr const char* kQJConnectionMessagePedometerEvent = "kQJConnectionMessagePedometerEvent";
// Message names say PeerRanging, but the keys turn the words round: RangingPeerInitiatorKey,
// RangingPeerTimeoutKey and RangingPeersKey. A key cannot be derived by adding a suffix to this
// name.
constexpr const char* kQJConnectionMessagePeerRanging = "kQJConnectionMessagePeerRanging";
constexpr const char* kQJConnectionMessagePeerRangingError = "kQJConnectionMessagePeerRangingError";
constexpr const char* kQJConnectionMessagePeerRangingRequestProcessed =
    "kQJConnectionMessagePeerRangingRequestProcessed";
constexpr const char* kQJConnectionMessagePersistentMonitoringEnabled =
    "kQJConnectionMessagePersistentMonitoringEnabled";
constexpr const char* kQJConnectionMessagePressureBias = "kQJConnectionMessagePressureBias";
constexpr const char* kQJConnectionMessageProxyForRemoteClient = "kQJConnectionMessageProxyForRemoteClient";
constexpr const char* kQJConnectionMessagePurpose = "kQJConnectionMessagePurpose";
// Separate from PeerRanging above, with its own error name below: a handler for
// kQJConnectionMessageRangingError does not receive kQJConnectionMessagePeerRangingError.
constexpr const char* kQJConnectionMessageRanging = "kQJConnectionMessageRanging";
constexpr const char* kQJConnectionMessageRangingError = "kQJConnectionMessageRangingError";
// Four names start with this stem, the bare one and three with an ending: Error, ResponseDelayed
// and SetupCompleted. A handler registered for the bare name gets none of the other three.
constexpr const char* kQJConnectionMessageRegionMonitoring = "kQJConnectionMessageRegionMonitoring";
constexpr const char* kQJConnectionMessageRegionMonitoringError = "kQJConnectionMessageRegionMonitoringError";
constexpr const char* kQJConnectionMessageRegionMonitoringResponseDelayed =
    "kQJConnectionMessageRegionMonitoringResponseDelayed";
constexpr const char* kQJConnectionMessageRegionMonitoringSetupCompleted =
    "kQJConnectionMessageRegionMonitoringSetupCompleted";
constexpr const char* kQJConnectionMessageRegionState = "kQJConnectionMessageRegionState";
constexpr const char* kQJConnectionMessageRegisterAsLocationClient =
    "kQJConnectionMessageRegisterAsLocationClient";
constexpr const char* kQJConnectionMessageRequestAuthorization = "kQJConnectionMessageRequestAuthorization";
constexpr const char* kQJConnectionMessageRequestMicroLocation = "kQJConnectionMessageRequestMicroLocation";
constexpr const char* kQJConnectionMessageSedentaryTimerAlarm = "kQJConnectionMessageSedentaryTimerAlarm";
// The spelling here is IsArmed and, below, IsAvailable, whereas most of the other availability
// names end in plain Available. Copy the literal, since a guessed spelling is just an unknown name
// to the receiver.
constexpr const char* kQJConnectionMessageSedentaryTimerIsArmed = "kQJConnectionMessageSedentaryTimerIsArmed";
constexpr const char* kQJConnectionMessageSedentaryTimerIsAvailable =
    "kQJConnectionMessageSedentaryTimerIsAvailable";
constexpr const char* kQJConnectionMessageSedentaryTimerQuery = "kQJConnectionMessageSedentaryTimerQuery";
constexpr const char* kQJConnectionMessageSedentaryTimerStart = "kQJConnectionMessageSedentaryTimerStart";
constexpr const char* kQJConnectionMessageSedentaryTimerStop = "kQJConnectionMessageSedentaryTimerStop";
constexpr const char* kQJConnectionMessageSensorRecorderAuthorized =
    "kQJConnectionMessageSensorRecorderAuthorized";
constexpr const char* kQJConnectionMessageSensorRecorderGetDataByID =
    "kQJConnectionMessageSensorRecorderGetDataByID";
constexpr const char* kQJConnectionMessageSensorRecorderGetMetaByID =
    "kQJConnectionMessageSensorRecorderGetMetaByID";
// Four lookups differ in a few letters: GetDataByID, GetMetaByID, GetMetaSinceID and
// GetMetasByDateRange, the last with a plural Metas. ID is in capitals, and string comparison is
// case-sensitive.
constexpr const char* kQJConnectionMessageSensorRecorderGetMetaSinceID =
    "kQJConnectionMessageSensorRecorderGetMetaSinceID";
constexpr const char* kQJConnectionMessageSensorRecorderGetMetasByDateRange =
    "kQJConnectionMessageSensorRecorderGetMetasByDateRange";
constexpr const char* kQJConnectionMessageSensorRecorderRecordFor =
    "kQJConnectionMessageSensorRecorderRecordFor";
constexpr const char* kQJConnectionMessageSensorRecorderSensorAvailable =
    "kQJConnectionMessageSensorRecorderSensorAvailable";
constexpr const char* kQJConnectionMessageSensorRecorderSetSensorSampleRate =
    "kQJConnectionMessageSensorRecorderSetSensorSampleRate";
constexpr const char* kQJConnectionMessageSensorRecorderWriteSensorDataToFileByDateRange =
    "kQJConnectionMessageSensorRecorderWriteSensorDataToFileByDateRange";
constexpr const char* kQJConnectionMessageSetUrgentCalFlag = "kQJConnectionMessageSetUrgentCalFlag";
constexpr const char* kQJConnectionMessageSetWorkoutTimeout = "kQJConnectionMessageSetWorkoutTimeout";
constexpr const char* kQJConnectionMessageShowLocationPrompt = "kQJConnectionMessageShowLocationPrompt";
constexpr const char* kQJConnectionMessageShowsBackgroundLocationIndicator =
    "kQJConnectionMessageShowsBackgroundLocationIndicator";
constexpr const char* kQJConnectionMessageSidebandOverride = "kQJConnectionMessageSidebandOverride";
constexpr const char* kQJConnectionMessageSidebandSensorFusionEnable =
    "kQJConnectionMessageSidebandSensorFusionEnable";
// Delta is in the query name but not in the update name below, so replacing Query by Update in the
// text does not lead from one to the other.
constexpr const char* kQJConnectionMessageSignificantElevationDeltaQuery =
    "kQJConnectionMessageSignificantElevationDeltaQuery";
constexpr const char* kQJConnectionMessageSignificantElevationUpdate =
    "kQJConnectionMessageSignificantElevationUpdate";
constexpr const char* kQJConnectionMessageSignificantLocationChange =
    "kQJConnectionMessageSignificantLocationChange";
// Two payload keys extend this text, one with Key and one with TypeKey;
// kQJConnectionMessageSignificantLocationChange has no key of that pattern.
constexpr const char* kQJConnectionMessageSignificantLocationVisit =
    "kQJConnectionMessageSignificantLocationVisit";
constexpr const char* kQJConnectionMessageSkiDataQuery = "kQJConnectionMessageSkiDataQuery";
constexpr const char* kQJConnectionMessageSkiDataUpdate = "kQJConnectionMessageSkiDataUpdate";
constexpr const char* kQJConnectionMessageStartMiniCal = "kQJConnectionMessageStartMiniCal";
constexpr const char* kQJConnectionMessageStartOdometerUpdate = "kQJConnectionMessageStartOdometerUpdate";
constexpr const char* kQJConnectionMessageStartStepCountAvailable =
    "kQJConnectionMessageStartStepCountAvailable";
constexpr const char* kQJConnectionMessageStepCountQuery = "kQJConnectionMessageStepCountQuery";
// Differs from kQJConnectionMessageStepCountQuery by the word Record in the middle; the two are
// separate requests as far as handler lookup is concerned.
constexpr const char* kQJConnectionMessageStepCountRecordQuery = "kQJConnectionMessageStepCountRecordQuery";
constexpr const char* kQJConnectionMessageStepCountReset = "kQJConnectionMessageStepCountReset";
constexpr const char* kQJConnectionMessageStepCountUpdate = "kQJConnectionMessageStepCountUpdate";
constexpr const char* kQJConnectionMessageStrideCalibrationDump = "kQJConnectionMessageStrideCalibrationDump";
constexpr const char* kQJConnectionMessageSwimDataQuery = "kQJConnectionMessageSwimDataQuery";
constexpr const char* kQJConnectionMessageSwimDataUpdate = "kQJConnectionMessageSwimDataUpdate";
constexpr const char* kQJConnectionMessageUserDismissedWorkoutAlert =
    "kQJConnectionMessageUserDismissedWorkoutAlert";
// Easily mixed up with kQJConnectionMessageVehicleStateMostRecentVehicleConnection below, which
// has the same words in another order and is a different name on the wire.
constexpr const char* kQJConnectionMessageVehicleConnectionMostRecent =
    "kQJConnectionMessageVehicleConnectionMostRecent";
constexpr const char* kQJConnectionMessageVehicleHeading = "kQJConnectionMessageVehicleHeading";
constexpr const char* kQJConnectionMessageVehicleSpeed = "kQJConnectionMessageVehicleSpeed";
constexpr const char* kQJConnectionMessageVehicleStateIsAvailable =
    "kQJConnectionMessageVehicleStateIsAvailable";
constexpr const char* kQJConnectionMessageVehicleStateMostRecentInVehicle =
    "kQJConnectionMessageVehicleStateMostRecentInVehicle";
constexpr const char* kQJConnectionMessageVehicleStateMostRecentVehicleConnection =
    "kQJConnectionMessageVehicleStateMostRecentVehicleConnection";
// Vehicular, not Vehicle: this name lies outside the VehicleState group above it, and a search for
// that stem misses it.
constexpr const char* kQJConnectionMessageVehicularState = "kQJConnectionMessageVehicularState";
constexpr const char* kQJConnectionMessageVerbenametryAvailable = "kQJConnectionMessageVerbenametryAvailable";
constexpr const char* kQJConnectionMessageVerbenametryCalibrationPromptsNeeded =
    "kQJConnectionMessageVerbenametryCalibrationPromptsNeeded";
// Get and Set of the user profile are two names rather than one name with a flag, so support for
// one direction does not bring the other.
constexpr const char* kQJConnectionMessageVerbenametryGetUserProfile =
    "kQJConnectionMessageVerbenametryGetUserProfile";
constexpr const char* kQJConnectionMessageVerbenametryQuery = "kQJConnectionMessageVerbenametryQuery";
constexpr const char* kQJConnectionMessageVerbenametryResetCalibration =
    "kQJConnectionMessageVerbenametryResetCalibration";
constexpr const char* kQJConnectionMessageVerbenametrySetUserProfile =
    "kQJConnectionMessageVerbenametrySetUserProfile";
constexpr const char* kQJConnectionMessageVerbenametryUpdate = "kQJConnectionMessageVerbenametryUpdate";
constexpr const char* kQJConnectionMessageWakeClient = "kQJConnectionMessageWakeClient";
// QJConnectionClient.cpp spells the same text in its own constant, kClientWatchdogName, to leave
// this message out of trace activities. The two literals have to change together.
constexpr const char* kQJConnectionMessageWatchdog = "kQJConnectionMessageWatchdog";
constexpr const char* kQJConnectionMessageWorkoutEvent = "kQJConnectionMessageWorkoutEvent";
constexpr const char* kQJConnectionMessageWorkoutStart = "kQJConnectionMessageWorkoutStart";
constexpr const char* kQJConnectionMessageWorkoutStop = "kQJConnectionMessageWorkoutStop";
// The end of the message names. Adding a constant here registers nothing: a message reaches a
// specific handler only after setHandlerForMessage has been called with its text, and otherwise
// goes to the default handler.
constexpr const char* kQJConnectionMessageWriteDbToFile = "kQJConnectionMessageWriteDbToFile";

// Payload keys (the three keys of the message dictionary among them).
constexpr const char* kQJConnectionMessageActivityTypeKey = "kQJConnectionMessageActivityTypeKey";
// The key repeats the message name of the same stem and adds "Key"; it is looked up inside a
// payload, while the message name travels beside the payload under kQJConnectionMessageNameKey.
constexpr const char* kQJConnectionMessageAllowsBackgroundLocationUpdatesKey =
    "kQJConnectionMessageAllowsBackgroundLocationUpdatesKey";
constexpr const char* kQJConnectionMessageAllowsMapCorrectionKey =
    "kQJConnectionMessageAllowsMapCorrectionKey";
constexpr const char* kQJConnectionMessageAlteredAccessoryLocationsKey =
    "kQJConnectionMessageAlteredAccessoryLocationsKey";
// One of several region keys, with BeaconRegionKey, CircularRegionKey, RegionDefinitionKey,
// RegionTypeKey and RegionsKey. Each is an independent entry, so a reader has to ask for the exact
// one the sender wrote.
constexpr const char* kQJConnectionMessageAlternateRegionKey = "kQJConnectionMessageAlternateRegionKey";
constexpr const char* kQJConnectionMessageAssertionLevelKey = "kQJConnectionMessageAssertionLevelKey";
constexpr const char* kQJConnectionMessageAutopauseOverrideKey = "kQJConnectionMessageAutopauseOverrideKey";
constexpr const char* kQJConnectionMessageAutopauseStatusKey = "kQJConnectionMessageAutopauseStatusKey";
// Allowed, distance and timeout are three separate entries, so a payload can hold some of them
// without the others and a reader has to cope with each being absent.
constexpr const char* kQJConnectionMessageBatchAllowedKey = "kQJConnectionMessageBatchAllowedKey";
constexpr const char* kQJConnectionMessageBatchDistanceKey = "kQJConnectionMessageBatchDistanceKey";
constexpr const char* kQJConnectionMessageBatchTimeoutKey = "kQJConnectionMessageBatchTimeoutKey";
constexpr const char* kQJConnectionMessageBeaconRegionKey = "kQJConnectionMessageBeaconRegionKey";
constexpr const char* kQJConnectionMessageBeaconsKey = "kQJConnectionMessageBeaconsKey";
constexpr const char* kQJConnectionMessageBuildGYTTKey = "kQJConnectionMessageBuildGYTTKey";
// Distinct from kQJConnectionMessageBundlePathKey and from the plain
// kQJConnectionMessageIdentifierKey. What these entries hold is the peer's own statement;
// QJConnection::peerIdentity is where the captured identity comes from.
constexpr const char* kQJConnectionMessageBundleIdentifierKey = "kQJConnectionMessageBundleIdentifierKey";
constexpr const char* kQJConnectionMessageBundlePathKey = "kQJConnectionMessageBundlePathKey";
constexpr const char* kQJConnectionMessageCircularRegionKey = "kQJConnectionMessageCircularRegionKey";
constexpr const char* kQJConnectionMessageClientNameKey = "kQJConnectionMessageClientNameKey";
constexpr const char* kQJConnectionMessageClientSDKKey = "kQJConnectionMessageClientSDKKey";
constexpr const char* kQJConnectionMessageDesiredAccuracyKey = "kQJConnectionMessageDesiredAccuracyKey";
constexpr const char* kQJConnectionMessageDistanceFilterKey = "kQJConnectionMessageDistanceFilterKey";
constexpr const char* kQJConnectionMessageDynamicAccuracyReductionKey =
    "kQJConnectionMessageDynamicAccuracyReductionKey";
constexpr const char* kQJConnectionMessageEnabledKey = "kQJConnectionMessageEnabledKey";
// Singular, with a plural twin on the next line. One letter separates them, and a reader that asks
// for the wrong one gets no value rather than an error.
constexpr const char* kQJConnectionMessageErrorKey = "kQJConnectionMessageErrorKey";
constexpr const char* kQJConnectionMessageErrorsKey = "kQJConnectionMessageErrorsKey";
constexpr const char* kQJConnectionMessageEventKey = "kQJConnectionMessageEventKey";
// Belongs to the message dictionary, not to a payload. Its value is an array of numbers indexing
// the packet's descriptors, -1 marking an empty entry; createIPCMessage leaves the key out when
// there are no entries.
constexpr const char* kQJConnectionMessageFileDescriptorKey = "kQJConnectionMessageFileDescriptorKey";
constexpr const char* kQJConnectionMessageHeadingDataKey = "kQJConnectionMessageHeadingDataKey";
constexpr const char* kQJConnectionMessageHeadingFilterKey = "kQJConnectionMessageHeadingFilterKey";
constexpr const char* kQJConnectionMessageIdentifierKey = "kQJConnectionMessageIdentifierKey";
// The second key of the message dictionary. Its value is the keyed archive, so the other keys of
// this section become visible only after the archive is decoded. The entry is absent when a
// message has no payload.
constexpr const char* kQJConnectionMessageInfoKey = "kQJConnectionMessageInfoKey";
constexpr const char* kQJConnectionMessageLatitudeKey = "kQJConnectionMessageLatitudeKey";
constexpr const char* kQJConnectionMessageLocationKey = "kQJConnectionMessageLocationKey";
constexpr const char* kQJConnectionMessageLongitudeKey = "kQJConnectionMessageLongitudeKey";
constexpr const char* kQJConnectionMessageMajorKey = "kQJConnectionMessageMajorKey";
constexpr const char* kQJConnectionMessageMarigoldDataKey = "kQJConnectionMessageMarigoldDataKey";
constexpr const char* kQJConnectionMessageMicroLocationKey = "kQJConnectionMessageMicroLocationKey";
constexpr const char* kQJConnectionMessageMinorKey = "kQJConnectionMessageMinorKey";
// The third key of the message dictionary and the one that every message built by createIPCMessage
// carries, as a string. A received message without it, or with a value that is not a string, gets
// an empty name.
constexpr const char* kQJConnectionMessageNameKey = "kQJConnectionMessageNameKey";
// The words run NotifyEntryState here and NotifyOnEntry in the next key: two different entries, so
// setting one says nothing about the other.
constexpr const char* kQJConnectionMessageNotifyEntryStateOnDisplayKey =
    "kQJConnectionMessageNotifyEntryStateOnDisplayKey";
constexpr const char* kQJConnectionMessageNotifyOnEntryKey = "kQJConnectionMessageNotifyOnEntryKey";
constexpr const char* kQJConnectionMessageNotifyOnExitKey = "kQJConnectionMessageNotifyOnExitKey";
constexpr const char* kQJConnectionMessageOnBehalfOfKey = "kQJConnectionMessageOnBehalfOfKey";
constexpr const char* kQJConnectionMessagePausesLocationUpdatesAutomaticallyKey =
    "kQJConnectionMessagePausesLocationUpdatesAutomaticallyKey";
constexpr const char* kQJConnectionMessagePriorityKey = "kQJConnectionMessagePriorityKey";
constexpr const char* kQJConnectionMessageProximityUUIDKey = "kQJConnectionMessageProximityUUIDKey";
constexpr const char* kQJConnectionMessagePurposeKey = "kQJConnectionMessagePurposeKey";
constexpr const char* kQJConnectionMessageRadiusKey = "kQJConnectionMessageRadiusKey";
constexpr const char* kQJConnectionMessageRangingPeerInitiatorKey =
    "kQJConnectionMessageRangingPeerInitiatorKey";
// Peer in the singular for the initiator and timeout keys, Peers in the plural for the list key
// below; the literals keep that difference.
constexpr const char* kQJConnectionMessageRangingPeerTimeoutKey = "kQJConnectionMessageRangingPeerTimeoutKey";
constexpr const char* kQJConnectionMessageRangingPeersKey = "kQJConnectionMessageRangingPeersKey";
constexpr const char* kQJConnectionMessageReferenceFrameKey = "kQJConnectionMessageReferenceFrameKey";
constexpr const char* kQJConnectionMessageRegionDefinitionKey = "kQJConnectionMessageRegionDefinitionKey";
constexpr const char* kQJConnectionMessageRegionTypeKey = "kQJConnectionMessageRegionTypeKey";
// Plural, and not the start of any other region key: RegionDefinitionKey and RegionTypeKey
// continue from Region without the s.
constexpr const char* kQJConnectionMessageRegionsKey = "kQJConnectionMessageRegionsKey";
constexpr const char* kQJConnectionMessageSLCDistanceKey = "kQJConnectionMessageSLCDistanceKey";
constexpr const char* kQJConnectionMessageSLCPowerBudgetKey = "kQJConnectionMessageSLCPowerBudgetKey";
constexpr const char* kQJConnectionMessageShowsBackgroundLocationIndicatorKey =
    "kQJConnectionMessageShowsBackgroundLocationIndicatorKey";
constexpr const char* kQJConnectionMessageSignificantLocationVisitKey =
    "kQJConnectionMessageSignificantLocationVisitKey";
// TypeKey is an entry of its own beside kQJConnectionMessageSignificantLocationVisitKey, not a
// suffix to be applied to the value found there.
constexpr const char* kQJConnectionMessageSignificantLocationVisitTypeKey =
    "kQJConnectionMessageSignificantLocationVisitTypeKey";
// The general status key; the autopause status has a longer key of its own. A payload can hold
// both without one overwriting the other.
constexpr const char* kQJConnectionMessageStatusKey = "kQJConnectionMessageStatusKey";
constexpr const char* kQJConnectionMessageSubscribeKey = "kQJConnectionMessageSubscribeKey";
constexpr const char* kQJConnectionMessageVehicleHeadingKey = "kQJConnectionMessageVehicleHeadingKey";
// Pairs with kQJConnectionMessageVehicleSpeed as the heading key above pairs with
// kQJConnectionMessageVehicleHeading. A new key needs a text not yet used in this section, since
// equal texts would name the same dictionary entry.
constexpr const char* kQJConnectionMessageVehicleSpeedKey = "kQJConnectionMessageVehicleSpeedKey";
