#pragma once
// QJWorkoutStopDetector: decides that a running workout has ended. The workout predictor sets the workout
// type, feeds the charger, wrist, vehicle and geofence events and calls update once per epoch. The
// detector owns at most one stop model, chosen by the type with its location folded in (walking and
// running indoors or outdoors, cycling indoors or outdoors), and stops a workout itself when the watch
// has been off the wrist for more than 60 s, a charger or a vehicle is connected, the arm is constrained
// in a vehicle, or the user leaves the workout geofence.
//
// Each stop is reported once through the callback (notification 1 with the event); the model is dropped
// and the type forgotten before the report, so nothing more comes until a type is set again and a
// callback that sets one at once gets a fresh model.
//
// Plain object of the motion-state mediator's silo (the predictor's); no locks.
#include "Daemon/Motion/Workout/QJWorkoutPredictor.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorCharging.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorVehicular.h"
#include "Daemon/Motion/Workout/StopModels/QJWorkoutStopModel.h"
#include "Platform/MotionFramework/JXWorkout.h"

#include <cstdint>
#include <functional>
#include <memory>

class QJWorkoutPredictorInputs;

class QJWorkoutStopDetector {
public:
    using Callback = QJWorkoutPredictor_Type::Callback;
    using Event = QJWorkoutPredictor_Type::WorkoutStopDetectionEvent;
    // Makes the model of a folded type (null: none); the default is the daemon's table (makeModel).
    using ModelFactory = std::function<std::unique_ptr<QJWorkoutStopModel>(
        int32_t typeWithLocation, JXWorkoutType type, QJWorkoutStopModel::StartType startType)>;

    static constexpr int32_t kNoWorkout = 26;
    static constexpr int32_t kWristOn = 1;
    static constexpr double kOffWristSeconds = 60;

    // callback is required.
    QJWorkoutStopDetector(const QJWorkoutPredictorInputs& inputs, const QJWorkoutPredictorCharging& charging,
                          Callback callback, ModelFactory factory = {});
    ~QJWorkoutStopDetector();
    QJWorkoutStopDetector(const QJWorkoutStopDetector&) = delete;
    QJWorkoutStopDetector& operator=(const QJWorkoutStopDetector&) = delete;

    // Type 0 ends stop detection, 25 is a workout whose label is pending.
    void setWorkoutType(JXWorkoutType type, JXWorkoutLocationType location,
                        QJWorkoutStopModel::StartType startType);
    // Replaces the model unless the folded type stays the same (the model then keeps its state).
    void selectModel(JXWorkoutType type, JXWorkoutLocationType location,
                     QJWorkoutStopModel::StartType startType);
    // One epoch of stop detection.
    void update();
    void updateChargingState(const QJWorkoutPredictorCharging& charging);
    // 1 on the wrist; anything else off or unknown.
    void updateWristState(int32_t state);
    void updateVehicularState(const QJWorkoutPredictorVehicular& vehicular);
    void didExitGeoFence();
    // The predictor's time ran backwards.
    void reset();
    // Off or unknown for more than 60 s of predictor time (logs when true).
    bool isConfirmedOffWrist() const;

    // The radius of the geofence started around a workout's start point (metres, 0: none) and whether
    // leaving it stops the workout.
    static double geoFenceRadius(JXWorkoutType type);
    static bool supportsGeoFenceStop(JXWorkoutType type);
    // Walking and running (1, 2) indoors 16, 18 and outdoors 15, 17; cycling (3) indoors 5, outdoors 4.
    static int32_t foldLocation(JXWorkoutType type, JXWorkoutLocationType location);
    // The stop model of a folded type, null where none applies.
    static std::unique_ptr<QJWorkoutStopModel> makeModel(int32_t typeWithLocation, JXWorkoutType type,
                                                         QJWorkoutStopModel::StartType startType);

    const QJWorkoutStopModel* model() const { return fModel.get(); }
    int32_t typeWithLocation() const { return fTypeWithLocation; }
    double lastUnknownOrOffTime() const { return fLastUnknownOrOffTime; }

private:
    bool idle() const { return fTypeWithLocation == 0 || fTypeWithLocation == kNoWorkout; }
    void stop(int32_t reason, double timestamp);
    void report(const Event& event);

    std::unique_ptr<QJWorkoutStopModel> fModel;
    const QJWorkoutPredictorInputs& fInputs;
    int32_t fTypeWithLocation = kNoWorkout;
    QJWorkoutPredictorCharging fCharging;
    double fLastUnknownOrOffTime = 0;
    int32_t fVehicularState = 0;
    Callback fOnStopDetected;
    ModelFactory fFactory;
};
