/*
 * Creates one instance of each calorie model up front and maps an activity record to one of them.
 * selectModel hands out the same shared instances each time, so a model that keeps state, such as
 * a calibration, carries it from one epoch to the next.
 */
#include "Daemon/Motion/Calorimetry/QJVerbenaModelSet.h"

#include "Daemon/Motion/Calorimetry/QJCalorieActivityModels.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaCycleModel.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaMachineModels.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModels.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaPedestrianModels.h"
#include "Daemon/Motion/Calorimetry/QJWorkloadCalibratorRecorderDb.h"

// The elliptical and stair models receive the same db, so their calibrators share one history
// object.
QJVerbenaModelSet::QJVerbenaModelSet(const QJMotionSettings* settings,
                                     std::shared_ptr<QJWorkloadCalibratorRecorderDb> db)
    : calisthenics(std::make_shared<QJCalorieCalisthenicsModel>()),
      climbing(std::make_shared<QJCalorieClimbingModel>()),
      crossTraining(std::make_shared<QJVerbenaCrossTrainingModel>()),
      cycle(std::make_shared<QJVerbenaCycleModel>()), dance(std::make_shared<QJVerbenaDanceModel>()),
      downhillSki(std::make_shared<QJCalorieDownhillSkiModel>()),
      dummy(std::make_shared<QJVerbenaDummyModel>()),
      elliptical(std::make_shared<QJVerbenaEllipticalModel>(settings, db)),
      highIntensity(std::make_shared<QJVerbenaHighIntensityModel>()),
      outdoorWheelchair(std::make_shared<QJCalorieOutdoorWheelchairModel>()),
      pedestrian(std::make_shared<QJVerbenaPedestrianModel>(settings)),
      rowing(std::make_shared<QJVerbenaRowingModel>(settings)),
      semiStationary(std::make_shared<QJVerbenaSemiStatModel>(settings)),
      stairClimbing(std::make_shared<QJVerbenaStairClimbingModel>(settings, db)),
      stationaryCycle(std::make_shared<QJVerbenaStationaryCycleModel>()),
      swimming(std::make_shared<QJCalorieSwimmingModel>()),
      wheelchairPush(std::make_shared<QJCalorieWheelchairPushModel>()),
      yoga(std::make_shared<QJCalorieYogaModel>()) {}

QJVerbenaModelSet::~QJVerbenaModelSet() = default;

std::shared_ptr<QJVerbenaModelInterface>
QJVerbenaModelSet::selectModel(const QJVerbenametryMediatedActivity& record, bool highHeartRate) const {
    using A = QJMotionActivity;
    const int32_t t = record.activity.type;
    // Checked before heart rate is considered, so a general or machine workout stays with the
    // pedestrian model even when highHeartRate is set.
    if (A::isTypePedestrian(t) || A::isTypeIndoorPedestrian(t) || t == A::kTypeMachineWorkout ||
        t == A::kTypeWorkout)
        return pedestrian;
    // These types have a dedicated model, which also takes precedence over highHeartRate: a
    // cycling session with a high heart rate still gets the cycle model.
    switch (t) {
    case A::kTypeCycling:
        return cycle;
    case A::kTypeStationaryCycling:
        return stationaryCycle;
    case A::kTypeCalisthenics:
        return calisthenics;
    case A::kTypeElliptical:
        return elliptical;
    case A::kTypeCrossTraining:
        return crossTraining;
    case A::kTypeStairClimbing:
        return stairClimbing;
    case A::kTypeRowing:
        return rowing;
    case A::kTypeYoga:
        return yoga;
    case A::kTypeDancing:
        return dance;
    case A::kTypePushingWheelchair:
        return wheelchairPush;
    case A::kTypeSwimming:
        return swimming;
    case A::kTypeOutdoorWheelchair:
        return outdoorWheelchair;
    default:
        break;
    }
    // Must precede the checks below. Golfing in a session with a high heart rate goes to the
    // high-intensity model; without either condition it falls through to the semi-stationary one.
    if (highHeartRate && record.isOverridden)
        return highIntensity;
    if (t == A::kTypeSummer)
        return downhillSki;
    if (t == A::kTypeGolfing || t == A::kTypeMoving || t == A::kTypeSemiStationary)
        return semiStationary;
    // A type matched nowhere above still gets a model, so the caller isn't handed an empty
    // pointer.
    return dummy;
}
