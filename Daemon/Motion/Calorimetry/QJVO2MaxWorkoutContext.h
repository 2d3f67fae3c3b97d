#pragma once
// QJVO2MaxWorkoutContext: what the VO2max estimator knows of the workout around an input: the recent
// heart-rate samples (at most 121), the session's workout type and uuid, and whether the stride is
// calibrated at the current speed (asked of the step-count service at most every 30 s). It builds the
// VO2max inputs. Owned by the estimator, on the calorimetry notifier's silo; no locks.
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

class QJIntersiloUniverse;
class QJStepCountRecorderDb;
struct QJMarigoldData;
struct VO2MaxInput;

class QJVO2MaxWorkoutContext {
public:
    static constexpr size_t kMaxHeartRates = 121;
    static constexpr double kHeartRateMatch = 5;       // s between an input and its heart rate
    static constexpr double kStrideCheckInterval = 30; // s
    static constexpr double kSpeedWindow = 30;         // s of steps behind the speed

    struct HeartRateEntry {
        int32_t dataSource = 0;
        double startTime = 0;
        double confidence = 0;
        double heartRate = 0;
    };
    // Speed (m/s) over the 30 s before t, from the step-count history.
    using SpeedSource = std::function<double(double t)>;
    // Whether the stride calibration has converged at a speed (m/s).
    using CalibrationCheck = std::function<bool(double speed)>;

    // universe: where the step-count service is asked ("QJStepCountNotifier"); without one (and without
    // the two hooks below) the stride is never calibrated.
    explicit QJVO2MaxWorkoutContext(std::shared_ptr<QJIntersiloUniverse> universe = nullptr);
    ~QJVO2MaxWorkoutContext();

    void feedHeartRate(const QJMarigoldData& sample);
    void feedWorkoutEvent(const QJMotionStateMediator_Type::WorkoutEvent& event);
    // False for a pedestrian workout; otherwise the cached verdict, refreshed when 30 s old.
    bool isStrideCalibrated(double t);
    // out.startTime is the lowest finite double when no heart rate lies within 5 s of startTime.
    void makeInput(VO2MaxInput& out, int32_t metSource, int32_t gradeType, double startTime, double mets,
                   double grade, double cadence, double pace, bool gps, bool stroller);
    void reset();

    // In place of the step-count history and service (tests).
    void setSpeedSource(SpeedSource source) { fSpeedSource = std::move(source); }
    void setCalibrationCheck(CalibrationCheck check) { fCalibrationCheck = std::move(check); }

    const std::deque<HeartRateEntry>& heartRates() const { return fHeartRates; }
    int32_t workoutType() const { return fWorkoutType; }
    const std::array<uint8_t, 16>& sessionId() const { return fSessionId; }
    bool isPedestrian() const { return fPedestrian; }

private:
    double speedBefore(double t);
    bool isConverged(double speed);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::deque<HeartRateEntry> fHeartRates;
    bool fStrideCalibrated = false;
    double fStrideCalibratedTime = -1;
    std::unique_ptr<QJStepCountRecorderDb> fStepCounts; // opened on the first check
    int32_t fWorkoutType = 0;
    std::array<uint8_t, 16> fSessionId{};
    bool fPedestrian = false;
    SpeedSource fSpeedSource;
    CalibrationCheck fCalibrationCheck;
};
