#pragma once
// The calorimetry's eight inputs over the input family (Daemon/Shared/StepCount/QJVerbenaInput.h): the
// heart rate, GPS odometry, elevation, coarse elevation, step counts, the mediated activity, swim strokes
// and fitness-machine data, each with the notifier streams, latency, tolerance and window below. Three
// have particulars of their own: the elevation input grades its entries (and buffers only graded ones),
// the coarse-elevation input holds times after its newest entry back for 200 s outside a workout, and
// the fitness-machine input works out each datum's vertical speed. Plain objects of the calorimetry
// notifier's silo; no locks.
#include "Daemon/Motion/Activity/QJElevationGradeEstimator.h"
#include "Daemon/Motion/Calorimetry/QJMarigoldNotifier_Type.h"
#include "Daemon/Motion/FitnessMachine/QJFitnessMachineNotifier_Type.h"
#include "Daemon/Motion/Odometer/QJOdometerNotifier_Type.h"
#include "Daemon/Motion/Swimming/QJSwimNotifier_Type.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Daemon/Shared/StepCount/QJPedestrianOdometerInput.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier_Type.h"
#include "Daemon/Shared/StepCount/QJVerbenaInput.h"

template <> struct QJVerbenaNotifierOf<QJElevationChangeEntry> {
    using Type = QJOdometerNotifier_Type;
    static constexpr int32_t kActive = QJOdometerNotifier_Type::kNotificationElevation;
    static constexpr int32_t kSpectator = QJOdometerNotifier_Type::kNotificationElevationSpectator;
    static const QJElevationChangeEntry& entryOf(const Type::NotificationData& d) { return d.elevation; }
    static void log(const QJElevationChangeEntry&, const char*) {}
};

template <> struct QJVerbenaNotifierOf<QJCoarseElevationChangeEntry> {
    using Type = QJOdometerNotifier_Type;
    static constexpr int32_t kActive = QJVerbena::kNoNotification;
    static constexpr int32_t kSpectator = QJOdometerNotifier_Type::kNotificationCoarseElevation;
    static const QJCoarseElevationChangeEntry& entryOf(const Type::NotificationData& d) {
        return d.coarseElevation;
    }
    static void log(const QJCoarseElevationChangeEntry&, const char*) {}
};

template <> struct QJVerbenaNotifierOf<QJMarigoldData> {
    using Type = QJMarigoldNotifier_Type;
    static constexpr int32_t kActive = QJMarigoldNotifier_Type::kNotificationMarigoldActive;
    static constexpr int32_t kSpectator = QJMarigoldNotifier_Type::kNotificationMarigold;
    static const QJMarigoldData& entryOf(const Type::NotificationData& d) { return d.marigold; }
    static void log(const QJMarigoldData& e, const char* name) {
        QJ_COMMON_LOG(
            QJVerbena::log(), kPVLogTypeDebug, 2,
            "Input, HR = %.8f, timestamp = %.8lf, starttime = %.8lf, source = %d, interpolation = %d, "
            "srcName = %{public}s",
            e.heartRate, e.timestamp, e.startTime, int(e.dataSource), int(e.interpolation), name);
    }
};

template <> struct QJVerbenaNotifierOf<QJStepCountEntry> {
    using Type = QJStepCountNotifier_Type;
    static constexpr int32_t kActive = QJVerbena::kNoNotification;
    static constexpr int32_t kSpectator = QJStepCountNotifier_Type::kNotificationStepCountEntry;
    static const QJStepCountEntry& entryOf(const Type::NotificationData& d) { return d.entry; }
    static void log(const QJStepCountEntry&, const char*) {}
};

template <> struct QJVerbenaNotifierOf<QJSwimEntry> {
    using Type = QJSwimNotifier_Type;
    static constexpr int32_t kActive = QJSwimNotifier_Type::kNotificationSwimEntry;
    static constexpr int32_t kSpectator = QJVerbena::kNoNotification;
    static const QJSwimEntry& entryOf(const Type::NotificationData& d) { return d.entry; }
    static void log(const QJSwimEntry&, const char*) {}
};

template <> struct QJVerbenaNotifierOf<_QJFitnessMachineData> {
    using Type = QJFitnessMachineNotifier_Type;
    static constexpr int32_t kActive = QJFitnessMachineNotifier_Type::kNotificationData;
    static constexpr int32_t kSpectator = QJVerbena::kNoNotification;
    static const _QJFitnessMachineData& entryOf(const Type::NotificationData& d) { return d.data; }
    static void log(const _QJFitnessMachineData&, const char*) {}
};

using QJVerbenametryMediatedActivity = QJMotionStateMediator_Type::MediatedMotionActivity;

// Entries are graded on arrival; an entry the estimator does not grade is not kept. Entries stamped
// ahead of the clock stay when the old ones are pruned.
class QJVerbenametryElevationInput : public QJVerbenaSourceFromNotifier<QJElevationChangeEntry> {
public:
    using QJVerbenaSourceFromNotifier::QJVerbenaSourceFromNotifier;
    void add(const QJElevationChangeEntry& entry) override;
    void update(double now) override;
    bool isReady(double time) const override;

private:
    QJElevationGradeEstimator fGradeEstimator;
};

// Outside a workout, a time after the newest entry is held back until 200 s after that entry (the
// coprocessor reports all-day elevation late); during a workout, or after that, the last 2 s only.
class QJVerbenametryCoarseElevationInput : public QJVerbenaSourceFromNotifier<QJCoarseElevationChangeEntry> {
public:
    static constexpr double kReportDelay = 180;
    static constexpr double kReportMargin = 20;
    using QJVerbenaSourceFromNotifier::QJVerbenaSourceFromNotifier;
    void update(double now) override;
    double dataLatency(double time) const override;
    bool isReady(double time) const override;
    void setWorkoutActive(bool active) { fWorkoutActive = active; }
    bool isAwaitingData() const { return fAwaitingData; }

private:
    double newestTime() const;
    bool fAwaitingData = false;
    bool fWorkoutActive = false;
};

// Each datum's vertical speed comes from the distance climbed at its incline since the newest datum, when
// that lies at most the tolerance before it; otherwise the newest datum's is carried over. A datum from a
// client's machine with a distance, incline or elapsed time that is not finite is dropped.
class QJVerbenametryFitnessMachineInput : public QJVerbenaSourceFromNotifier<_QJFitnessMachineData> {
public:
    using QJVerbenaSourceFromNotifier::QJVerbenaSourceFromNotifier;
    void add(const _QJFitnessMachineData& datum) override;
};

// The eight inputs with the calorimetry notifier's parameters; windows A, B and C are its input windows.
struct QJVerbenametryInputs {
    struct Windows {
        double a = 30, b = 180, c = 180;
    };
    // Where a source registers for its notifications (the input's name, the number, on or off): the real
    // notifier clients when empty.
    using Registrar = std::function<void(const char* name, int32_t notification, bool on)>;
    QJVerbenametryInputs(const std::shared_ptr<QJIntersiloUniverse>& universe, Windows windows,
                         const Registrar& registrar = {});

    QJVerbenaSourceFromNotifier<QJMarigoldData> marigold;
    QJVerbenaSourceFromNotifier<QJOdometerEntry> gps;
    QJVerbenametryElevationInput elevation;
    QJVerbenametryCoarseElevationInput coarseElevation;
    QJVerbenaSourceFromNotifier<QJStepCountEntry> stepCount;
    QJVerbenaInput<QJVerbenametryMediatedActivity> activity;
    QJVerbenaSourceFromNotifier<QJSwimEntry> swim;
    QJVerbenametryFitnessMachineInput fitnessMachine;

    // Every input's update, in the calorie controller's order.
    void update(double now);
};
