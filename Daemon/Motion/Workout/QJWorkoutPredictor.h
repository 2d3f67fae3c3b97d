#pragma once
// QJWorkoutPredictor: automatic workout detection. From the coprocessor's motion states (tier 1: a workout
// escalation) and the tier-2 label of the labeler it opens a detection session, reminds the user to start
// the workout, follows the user's start and end, suggests a stop and takes a stop back when the same
// workout resumes. Its state logic is a 61-entry transition table on JXFiniteStateMachine; the stop
// detector, labeler, indoor/outdoor detector, turn detector and tier-2 classifier live only while a session
// needs them. Everything answers through one callback: workout events (0), the location type (2), detection
// active (3), device motion needed (4), Wi-Fi scans needed (5), escalation metric (7), session funnel (8).
//
// Owned by the motion-state mediator and used on its silo only; no locks. Component callbacks arrive
// synchronously, also from inside a transition.
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Daemon/Motion/Workout/QJWorkoutClassifier_Type.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorCharging.h"
#include "Daemon/Motion/Workout/QJWorkoutStopDetectionEvent.h"
#include "Daemon/Motion/Workout/Tier2/QJWorkoutPredictorTier2Classifier.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"
#include "Juniper/Math/JXFiniteStateMachine.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct QJBodyMetrics;
struct QJWorkoutPredictorVehicular;
class QJWorkoutPredictorSources;
class QJWorkoutPredictorInputs;
class QJWorkoutStopDetector;
class QJWorkoutLabeler;
class QJWorkoutIndoorOutdoorDetector;
class QJWorkoutPredictorTurnDetector;

struct QJWorkoutPredictor_Type {
    enum Notification : int32_t {
        kNotificationWorkoutEvent = 0,
        kNotificationStopDetected = 1,    // the stop detector's report to the predictor
        kNotificationPredictorState = 2,  // the indoor/outdoor answer: location type, then four state values
        kNotificationWorkoutDetected = 3, // detection active (flag) with the escalated type
        kNotificationDeviceMotion = 4,
        kNotificationWifiScans = 5,
        kNotificationLabelerUpdate = 6, // the labeler's smoothed label to the predictor
        kNotificationEscalation = 7,    // escalation metric: false positive (flag) and type
        kNotificationAllDayMetrics = 8, // session funnel: escalated, reminded, user-started types
    };
    struct NotificationData {
        QJMotionStateMediator_Type::WorkoutEvent workoutEvent; // 0
        QJWorkoutStopDetectionEvent stopEvent;                 // 1
        int32_t words[5] = {}; // 2: a leading word, then four values; 8: three
        bool flag = false;     // 3, 4, 5, 7
        int32_t type = 0;      // 3: workout type; 7: escalation type
        QJWorkoutClassifier_Type::QJWorkoutClassifierResult label; // 6
    };
    using Callback = std::function<void(Notification, const NotificationData&)>;
    using OnWorkoutPrediction = Callback;
    // The answer of a stop model and the payload of a stop report.
    using WorkoutStopDetectionEvent = QJWorkoutStopDetectionEvent;
};

class QJWorkoutPredictor : public JXFiniteStateMachine {
public:
    using Settings = QJMotionStateMediator_Type::WorkoutSettings;
    using Uuid = std::array<uint8_t, 16>;
    using MotionState = QJMotionCoprocessorInterface::MotionState;

    enum State : uint8_t {
        kInit = 0,
        kWaitForLabel = 1,
        kLabelAvailable = 2,
        kLabelAvailableWaitForIndoorOutdoor = 3,
        kWorkoutStarted = 4,
        kWorkoutConfirmedStopEnabled = 5,
        kWorkoutConfirmedStopDisabled = 6,
        kWorkoutStopped = 7,
        kConfirmStopRetraction = 8,
    };
    enum Event : uint8_t {
        EApEscalation = 1,
        ELabelerUpdate = 2,
        EStopDetected = 4,
        EUserStartedWorkout = 6,
        EUserEndedWorkout = 7,
        EWorkoutResumed = 8,
        EWorkoutPaused = 9,
        ELocationTypeUpdate = 10,
        EPreferenceChanged = 11,
        EMuteAlert = 12,
        EStartReminderDelayExpired = 13,
    };
    // Event data, passed by pointer to the guards and actions.
    struct EscalationData {
        double time;
        int32_t type;
    };
    struct LabelData {
        int32_t type;
        int32_t confidence;
        double startTime;
    };
    struct UserStartData {
        Uuid sessionId;
        double startTime;
        int32_t type;
        int32_t locationType;
    };
    struct TimeData {
        double time;
    };
    struct MuteData {
        double time;
        double interval;
    };
    struct LocationData {
        int32_t locationType;
    };

    // The current and the muted prediction.
    struct Prediction {
        Uuid sessionId{};
        int32_t userWorkoutType = 26;
        int32_t predictedWorkoutType = 26;
        int32_t labelConfidence = 0;
        int32_t userLocationType = 0;
        int32_t detectedLocationType = 0;
        double startTime = kLargest;
        double endTime = kLargest;
        double lastEscalationTime = kLargest;
        double muteTime = kSmallest;
        double muteInterval = 0;
        int32_t startReminderDelayEpochs = kNoDelay;
        int32_t epochsSinceEscalation = 0;
        int32_t escalatedWorkoutType = 26;
        double lastUserEndTime = kSmallest;
    };

    static constexpr double kLargest = 1.7976931348623157e308;
    static constexpr double kSmallest = 2.2250738585072014e-308;
    static constexpr int32_t kNoDelay = 2147483647;
    static constexpr int32_t kStartReminderGraceEpochs = 46;
    static constexpr const char* kSessionIdKey = "WorkoutPredictorSessionId";
    // The guards and actions of the table.
    struct Machine;
    static const Transition kTransitions[61];

    // callback must not be empty. Recovers a session id left in the daemon cache by announcing its
    // de-escalation.
    QJWorkoutPredictor(QJWorkoutPredictorSources& sources,
                       QJWorkoutPredictor_Type::OnWorkoutPrediction callback);
    virtual ~QJWorkoutPredictor();
    QJWorkoutPredictor(const QJWorkoutPredictor&) = delete;
    QJWorkoutPredictor& operator=(const QJWorkoutPredictor&) = delete;

    // Every event fired is preceded by this; skipped when it answers false.
    virtual bool canSignal() { return true; }

    // ---- the owner's feeds ----
    void feedMotionStateUpdate(const MotionState& motionState);
    void feedUserWorkoutStart(const Settings& settings);
    void feedUserWorkoutStop();
    void feedUserDismissedAlert(double time, double muteInterval);
    void feedAlertPreferences(bool startEnabled, bool stopEnabled);
    void feedActivePedestrianState(const QJMotionCoprocessorInterface::ActivePedState& state);
    void feedSkiState(bool moving);
    void feedDeviceMotion(const QJWorkoutPredictorDMInput& input);
    void feedWifiScanResult(const QJWifiService_Type::ScanResult& scan, double time);
    void feedChargingState(const QJWorkoutPredictorCharging& charging);
    void feedWristState(int32_t state);
    void feedVehicularState(const QJWorkoutPredictorVehicular& vehicular);
    void feedGeoFenceExit();
    void feedBodyMetrics(const QJBodyMetrics& metrics);
    double geoFenceRadius(int32_t workoutType) const;
    bool supportsGeoFenceStop(int32_t workoutType) const;
    void setDeviceOrientation(const QJWristaraOrientation& orientation);
    void setMotionCalibrationAuthorization(int32_t authorization);
    void setLocationServicesEnabled(bool enabled);
    void setForcedLocationType(int32_t locationType);
    void setMaxSecondsForLocationTypeDisambiguation(double seconds);
    // The open session as a workout event record (identifier, user's type, location, start and end).
    QJMotionStateMediator_Type::WorkoutEvent currentSession() const;

    // The components' callback (stop detector 1, indoor/outdoor 2, labeler 6).
    void onComponentNotification(QJWorkoutPredictor_Type::Notification n,
                                 const QJWorkoutPredictor_Type::NotificationData& data);

    static int32_t canonicalWorkoutType(int32_t type);
    static int32_t getDelayInEpochsForStartRemindersForLabel(int32_t type);

    // ---- read by the owner and tests ----
    State state() const { return State(currentState); }
    const Prediction& prediction() const { return fCurrentPrediction; }
    const Prediction& mutedPrediction() const { return fMuteStartAlert; }
    const QJMotionStateMediator_Type::WorkoutEvent& lastWorkoutEvent() const { return fLastWorkoutEvent; }
    bool startAlertEnabled() const { return fStartAlertEnabled; }
    bool stopAlertEnabled() const { return fStopAlertEnabled; }
    int32_t motionCalibrationAuthorization() const { return fMotionCalibrationAuthorization; }
    bool locationServicesEnabled() const { return fLocationServicesEnabled; }
    const QJWorkoutPredictorCharging& charging() const { return fCharging; }
    const QJWristaraOrientation& deviceOrientation() const { return fDeviceOrientation; }
    QJWorkoutPredictorInputs& inputs() { return *fInputs; }
    bool hasStopDetector() const { return fStopDetector != nullptr; }
    bool hasLabeler() const { return fLabeler != nullptr; }
    bool hasIndoorOutdoorDetector() const { return fIndoorOutdoorDetector != nullptr; }
    bool hasTurnDetector() const { return fTurnDetector != nullptr; }
    bool hasTier2Classifier() const { return fTier2Classifier != nullptr; }
    const QJWorkoutPredictorTier2Classifier* tier2Classifier() const { return fTier2Classifier.get(); }

    // Tests: put the machine in a state with a prediction and fire one event with its data.
    void setStateForTesting(State s) { currentState = s; }
    Prediction& predictionForTesting() { return fCurrentPrediction; }
    Prediction& mutedPredictionForTesting() { return fMuteStartAlert; }
    void fireForTesting(Event e, const void* data) { fire(e, data); }

private:
    friend struct Machine;
    // Marks a call into the components: one torn down meanwhile is released only when the outermost call
    // returns.
    struct ComponentCall {
        explicit ComponentCall(QJWorkoutPredictor& p);
        ~ComponentCall();
        QJWorkoutPredictor& fPredictor;
    };
    template <class T> void retire(std::unique_ptr<T>& component);

    void fire(Event e, const void* data);
    void sendWorkoutEvent(int32_t eventType, int32_t workoutType, double time);
    void notify(QJWorkoutPredictor_Type::Notification n, const QJWorkoutPredictor_Type::NotificationData& d);
    void notifyFlag(QJWorkoutPredictor_Type::Notification n, bool flag, int32_t type = 0);
    void notifyDetectionActive();
    void notifySessionFunnel();
    void notifyDeviceMotionNeeded();

    // Actions.
    void enterWaitForLabel(const EscalationData& e);
    void enterLabelAvailable(const LabelData& l);
    void updateLabel(const LabelData& l);
    void enterWorkoutStarted();
    void enterWorkoutStoppedBeforeStartConfirmation(const QJWorkoutStopDetectionEvent& e);
    void enterWorkoutStoppedAfterStartConfirmation(const QJWorkoutStopDetectionEvent& e);
    void logStopDetected(const QJWorkoutStopDetectionEvent& e);
    void doUserStartedWorkout(const UserStartData& e);
    void endUserWorkout(const TimeData& e);
    void muteStartAlertAndTeardown(const MuteData& e);
    void teardownAndNotifyDeEscalation();
    void teardown();
    void partialTeardownWhenStopIsDisabled();
    void retractStopAlert();
    void resetMuteStartAlert();

    // Guards.
    bool isStartEnabled() const;
    bool isStopEnabled() const;
    bool isWaitingForIndoorOutdoorDisambiguation(const LabelData& l) const;
    bool shouldMuteStart() const;
    bool isSameWorkout(const LabelData& l) const;
    bool needsLocationCheckForStopRetraction(const LabelData& l) const;
    static std::optional<int32_t> epochsSince(double time);

    // Components.
    void bringupStopDetector();
    void bringupLabeler();
    void bringupIndoorOutdoor();
    void teardownStopDetector();
    void teardownLabeler();
    void teardownIndoorOutdoor();
    bool onTier2ClassifierActivation(bool activate);
    bool onTurnDetectorActivation(bool activate);

    // The session id in the daemon cache.
    bool getSessionIdFromCache(Uuid& uuid) const;
    void saveSessionIdInCache(const Uuid& uuid) const;
    void clearSessionIdInCache() const;

    std::unique_ptr<QJWorkoutPredictorInputs> fInputs;
    std::unique_ptr<QJWorkoutStopDetector> fStopDetector;
    std::unique_ptr<QJWorkoutLabeler> fLabeler;
    std::unique_ptr<QJWorkoutIndoorOutdoorDetector> fIndoorOutdoorDetector;
    std::unique_ptr<QJWorkoutPredictorTurnDetector> fTurnDetector;
    std::unique_ptr<QJWorkoutPredictorTier2Classifier> fTier2Classifier;
    double fLastMotionStateTime = -1;
    double fStateLogCounter = 0;
    Prediction fCurrentPrediction;
    QJMotionStateMediator_Type::WorkoutEvent fLastWorkoutEvent;
    Prediction fMuteStartAlert;
    int32_t fMotionCalibrationAuthorization = -1;
    bool fLocationServicesEnabled = false;
    int32_t fFunnelEscalatedType = 0, fFunnelRemindedType = 0, fFunnelUserStartedType = 0;
    bool fStartAlertEnabled = true, fStopAlertEnabled = true;
    QJWorkoutPredictorCharging fCharging;
    QJWristaraOrientation fDeviceOrientation;
    QJWorkoutPredictor_Type::OnWorkoutPrediction fOnWorkoutPrediction;
    int32_t fForcedLocationType = 0;
    double fMaxSecondsForLocationTypeDisambiguation = kSmallest;
    int fComponentDepth = 0;
    std::vector<std::shared_ptr<void>> fRetired;
};
