#pragma once
// The time-ordered input buffers of the workout predictor, one per feature stream, and the buffer whose
// producer is switched on and off by a function (QJWorkoutPredictorExternallyActivatedSource); the
// notifier-fed kind is in QJWorkoutPredictorSourceFromNotifier.h.
//
// A buffer keeps its entries oldest first for `retention` seconds of update time and answers the
// newest entry no older than `window`. It is active (its producer switched on) while its reader
// keeps calling refreshActive at least once per 30 s of update time; the first update past that
// switches the producer off. An entry older than the newest one, or an update time going back, clears
// the buffer. The elevation buffer grades every entry first and drops those the grade estimator refuses.
//
// Plain objects of the motion-state mediator's silo; no locks.
#include "Daemon/Motion/Activity/QJElevationGradeEstimator.h"
#include "Daemon/Motion/Calorimetry/QJMarigoldData.h"
#include "Daemon/Motion/Odometer/QJElevationChangeEntry.h"
#include "Daemon/Motion/Odometer/QJOdometerEntry.h"
#include "Platform/MotionFramework/QJSwimEntry.h"
#include "Daemon/Motion/Workout/QJExerciseMinuteData.h"
#include "Daemon/Motion/Workout/QJWorkoutClassifier_Type.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorTurnDetector.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorWatchPressure.h"
#include "Daemon/Shared/StepCount/QJExtendedStepCountEntry.h"
#include "Daemon/Shared/StepCount/QJStepCountEntry.h"

#include <cfloat>
#include <deque>
#include <functional>
#include <type_traits>

// The per-type facts of an entry: its time (absolute seconds) and its diagnostic line. Entry types
// name their time startTime unless a specialisation says otherwise.
template <class T> struct QJWorkoutPredictorEntryTime {
    static double get(const T& entry) { return entry.startTime; }
    static void set(T& entry, double time) { entry.startTime = time; }
};
template <> struct QJWorkoutPredictorEntryTime<QJWorkoutPredictorTurnDetector::Turn> {
    static double get(const QJWorkoutPredictorTurnDetector::Turn& entry) { return entry.time; }
    static void set(QJWorkoutPredictorTurnDetector::Turn& entry, double time) { entry.time = time; }
};

// One line per added entry (category "Workout", debug; legacy log priority 2).
void QJWorkoutPredictorLogItem(const QJElevationChangeEntry& entry);
void QJWorkoutPredictorLogItem(const QJMarigoldData& entry);
void QJWorkoutPredictorLogItem(const QJOdometerEntry& entry);
void QJWorkoutPredictorLogItem(const QJStepCountEntry& entry);
void QJWorkoutPredictorLogItem(const QJExtendedStepCountEntry& entry);
void QJWorkoutPredictorLogItem(const QJWorkoutClassifier_Type::QJWorkoutClassifierResult& entry);
void QJWorkoutPredictorLogItem(const QJWorkoutPredictorTurnDetector::Turn& entry);
void QJWorkoutPredictorLogItem(const QJSwimEntry& entry);
void QJWorkoutPredictorLogItem(const QJWorkoutPredictorWatchPressure& entry);
void QJWorkoutPredictorLogItem(const QJExerciseMinuteData& entry);

namespace QJWorkoutPredictorSourceLog {
void rollbackOnAdd(double newItemTime, double lastItemTime);
void rollbackOnUpdate(double currentTime, double lastUpdateTime);
} // namespace QJWorkoutPredictorSourceLog

template <class T> class QJWorkoutPredictorSourceBuffer {
public:
    static constexpr double kActiveHold = 30;

    QJWorkoutPredictorSourceBuffer(double window, double retention) : fWindow(window), fRetention(retention) {
        Time::set(fLatest, -1);
    }
    virtual ~QJWorkoutPredictorSourceBuffer() = default;
    QJWorkoutPredictorSourceBuffer(const QJWorkoutPredictorSourceBuffer&) = delete;
    QJWorkoutPredictorSourceBuffer& operator=(const QJWorkoutPredictorSourceBuffer&) = delete;

    // Switch the producer on and off; the plain buffer has none.
    virtual bool enable() const { return true; }
    virtual bool disable() const { return true; }

    void add(const T& input) {
        if constexpr (kGraded) {
            T graded;
            if (!fGradeEstimator.estimateGrade(input, graded))
                return;
            store(graded);
        } else {
            store(input);
        }
    }

    void update(double now) {
        const double previous = fLastUpdateTime;
        fLastUpdateTime = now;
        if (fActive && now > fActiveUntil) {
            fActive = false;
            disable();
            return;
        }
        if (now < previous) {
            fBuffer.clear();
            Time::set(fLatest, -1);
            if (fActive)
                refreshActive();
            QJWorkoutPredictorSourceLog::rollbackOnUpdate(now, previous);
            return;
        }
        if (Time::get(fLatest) == -1)
            return;
        std::erase_if(fBuffer, [&](const T& e) { return now - Time::get(e) > fRetention; });
    }

    // The newest entry with a time in (t - window, t]; entries newer than t are passed over. False, and
    // out unchanged, when there is none.
    bool getItemAt(double t, T& out) const {
        for (auto it = fBuffer.rbegin(); it != fBuffer.rend(); ++it) {
            const double s = Time::get(*it);
            if (s <= t && s > t - fWindow) {
                out = *it;
                return true;
            }
        }
        return false;
    }

    bool refreshActive() {
        if (fLastUpdateTime == -1)
            return false;
        if (!fActive && enable())
            fActive = true;
        if (!fActive) {
            fActiveUntil = DBL_MIN;
            return false;
        }
        fActiveUntil = fLastUpdateTime + kActiveHold;
        return true;
    }

    bool isActive() const { return fActive; }
    double activeUntil() const { return fActiveUntil; }
    const std::deque<T>& entries() const { return fBuffer; }
    // The newest entry added; its time is -1 while nothing was added since construction or a rollback.
    const T& lastItem() const { return fLatest; }
    double lastItemTime() const { return Time::get(fLatest); }
    double lastUpdateTime() const { return fLastUpdateTime; }
    double window() const { return fWindow; }
    double retention() const { return fRetention; }

private:
    using Time = QJWorkoutPredictorEntryTime<T>;
    static constexpr bool kGraded = std::is_same_v<T, QJElevationChangeEntry>;
    struct NoEstimator {};

    void store(const T& entry) {
        QJWorkoutPredictorLogItem(entry);
        if (!fBuffer.empty() && Time::get(entry) < Time::get(fBuffer.back())) {
            QJWorkoutPredictorSourceLog::rollbackOnAdd(Time::get(entry), Time::get(fBuffer.back()));
            fBuffer.clear();
        }
        fBuffer.push_back(entry);
        fLatest = entry;
    }

    [[no_unique_address]] std::conditional_t<kGraded, QJElevationGradeEstimator, NoEstimator> fGradeEstimator;
    bool fActive = false;
    std::deque<T> fBuffer;
    double fLastUpdateTime = DBL_MIN;
    double fActiveUntil = DBL_MAX;
    double fWindow;
    double fRetention;
    T fLatest{};
};

// A buffer whose producer is switched by a function (true: on); without one it never becomes active,
// though its owner may still add entries.
template <class T>
class QJWorkoutPredictorExternallyActivatedSource : public QJWorkoutPredictorSourceBuffer<T> {
public:
    using ActivationFunction = std::function<bool(bool)>;

    QJWorkoutPredictorExternallyActivatedSource(ActivationFunction activation, double window,
                                                double retention)
        : QJWorkoutPredictorSourceBuffer<T>(window, retention), fActivationFunction(std::move(activation)) {}

    bool enable() const override { return fActivationFunction ? fActivationFunction(true) : false; }
    bool disable() const override { return fActivationFunction ? fActivationFunction(false) : false; }
    // The producer that comes later (the predictor's classifier or turn detector) installs its switch.
    void setActivationFunction(ActivationFunction activation) { fActivationFunction = std::move(activation); }

private:
    ActivationFunction fActivationFunction;
};
