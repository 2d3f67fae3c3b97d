#pragma once
// QJStepCountNotifier: the service "QJStepCountNotifier" (QJStepCountNotifierAdapter on
// "QJStepCountNotifierSilo"). The coprocessor's raw step batches get distance and pace, are published as
// notification 1 while it has clients, are fused with odometry, stored in the step-count history and
// published as notification 0 once stored; the history is thinned by age on a timer. Changes of the
// coprocessor's active-pedestrian state go out as notification 2. The mediator's workout overrides pause
// counting (session 12) and set the recorded activity type; the user's body metrics (from the calorimetry
// service) set the push mode of a wheelchair user and the height of the cadence table.
//
// On a watch or its companion the notifier owns the stride calibrator (made on the silo once the service
// runs): it gets every step-count update and answers the forwarded queries; elsewhere they answer "not
// converged" and the stride-calibration history.
//
// Everything runs on the service silo under the notifier's recursive mutex.
#include "Daemon/Core/Sqlite/QJActivityAggregator.h"
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalRecorderDb.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Daemon/Shared/StepCount/QJPedestrianOdometerInput.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier_Type.h"
#include "Daemon/Shared/StepCount/QJStepCountRecorderDb.h"
#include "Daemon/Shared/StepCount/QJStepDistanceEstimator.h"
#include "Daemon/Shared/StepCount/QJStepDistanceFusion.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <memory>
#include <string>
#include <vector>

class JXStrideCalibrator;
class QJTimer;

class QJStepCountNotifier : public QJStepCountNotifier_Type::Notifier {
public:
    using Notification = QJStepCountNotifier_Type::Notification;
    using Aggregator = QJActivityAggregator<QJStepCountEntry, QJActivityDB::ClassCDataProtectionPolicy>;
    static constexpr int32_t kPausedSession = 12;
    static constexpr int32_t kNoSession = 26; // before the mediator's first override
    struct Settings {
        bool disableAggregation = false;
        bool disableExpiration = false;
        double emulationTimeRate = 1.0;
        bool detailedLogging = true;
        int32_t aggregateTimerInterval = 86400;
        static Settings read();
    };

    // Made on the universe's silo. Tests give an in-memory history and an odometer registrar; the
    // coprocessor is QJMotionCoprocessorInterface::instance() (none: no steps arrive).
    QJStepCountNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe, bool inMemoryHistory = false,
                        QJPedestrianOdometerInput::Registrar odometerRegistrar = {});
    ~QJStepCountNotifier() override;

    static bool isAvailable();
    // The same for a caller that can come right after launch, before the notifier is made: when the
    // vendor can run the service, it is started if need be and its start waited for, so the answer is
    // what it will be rather than 104 until then. From any silo but the service's own.
    static bool isAvailable(const std::shared_ptr<QJServiceVendor>& vendor);
    static bool isFloorCountingAvailable();
    static bool isElevationAvailable();
    static bool isPaceAndCadenceAPIAvailable();
    // The thinning rules for these settings.
    static QJAggregationRules rulesFor(const Settings& settings);

    void shutdown() override;
    std::string notificationName(Notification n) override { return std::to_string(int(n)); }
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    void setEnabled(bool enabled);
    bool isEnabled() const { return fEnabled; }
    void update(const std::shared_ptr<std::vector<QJStepCountEntry>>& batch);
    // start may move later, to the oldest stored record.
    QJStepDistance query(double& start, double& stop);
    int32_t queryPedometerDataSince(const QJStepCountEntry& since, std::vector<QJStepCountEntry>& out);
    void reset();
    void onMotionOverride(int32_t sessionType);
    void onBodyMetrics(const QJBodyMetrics& metrics);
    // Whether pushes are counted instead of steps: a wheelchair user (condition not 0) on a watch, outside a
    // session or in one of the sessions 14, 20 and 21.
    static bool pushModeFor(uint32_t condition, int32_t sessionType);
    void onActivePedState(const QJMotionCoprocessorInterface::ActivePedState& sample);
    bool isCalibrationConvergedMedianForSpeed(double rawSpeed);
    std::vector<QJStrideCalEntry> copyStrideCalibrationHistory();
    // The user's height in metres x 100, rounded.
    void updateUserHeight(int32_t heightCM);
    // The companion's workout session (0 for none), for the stride calibrator.
    void setStrideCalibratorSession(int32_t session);
    JXStrideCalibrator* strideCalibrator() const { return fStrideCalibrator.get(); }

    const std::shared_ptr<QJStepCountRecorderDb>& recorder() const { return fRecorder; }
    const Aggregator& aggregator() const { return *fAggregator; }
    bool isPausedForSession() const { return fPausedForSession; }
    int32_t overrideActivityType() const { return fOverrideActivityType; }
    const QJBodyMetrics& bodyMetrics() const { return fBodyMetrics; }
    QJPedestrianOdometerInput& odometerInput() { return *fOdometer; }
    static QJStepCountEntry fromCoprocessor(const QJMotionCoprocessorInterface::StepCountEntry& raw);

private:
    void onStored(const QJStepCountEntry& entry);
    static int32_t heightCMFor(const QJBodyMetrics& metrics);
    void aggregate();
    static void onMediatorNotification(int, const QJMotionStateMediator_Type::Notification& n,
                                       const QJMotionStateMediator_Type::NotificationData& data,
                                       void* context);
    static void onStream9(const QJMotionCoprocessorInterface::ActivePedState* sample, void* context);
    static void onStream7(const QJMotionCoprocessorInterface::ActivePedState* sample, void* context);

    std::shared_ptr<QJStepCountRecorderDb> fRecorder;
    std::shared_ptr<Aggregator> fAggregator;
    std::unique_ptr<JXStrideCalRecorderDb> fStrideHistory;
    std::unique_ptr<QJStepDistanceEstimator> fEstimator;
    std::unique_ptr<QJPedestrianOdometerInput> fOdometer;
    std::unique_ptr<QJStepDistanceFusion> fFusion;
    Settings fSettings;
    std::shared_ptr<QJTimer> fAggregateTimer;
    QJStepCountNotifier_Type::NotificationData fLastStepCountData;
    bool fPausedForSession = false;
    int32_t fOverrideActivityType = kNoSession;
    QJBodyMetrics fBodyMetrics{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bool fHeardBodyMetrics = false;
    bool fStream7Subscribed = false;
    int32_t fLastPedometerEvent = 2;
    bool fEnabled = false;
    std::unique_ptr<QJMotionStateMediator_Type::Client> fMediatorClient;
    std::unique_ptr<QJNotifierClientBase> fCalorimetryClient;
    std::unique_ptr<QJMotionNotifier::Dispatcher> fStream7, fStream9;
    std::unique_ptr<JXStrideCalibrator> fStrideCalibrator;
    std::shared_ptr<int> fLifetime = std::make_shared<int>(0);
};
