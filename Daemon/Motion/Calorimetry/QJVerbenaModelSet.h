#pragma once
// QJVerbenaModelSet: one instance of each calorie model and the rule that picks one per epoch from its
// activity record. Built once with the calorie controller; calorimetry notifier's silo only.
#include "Daemon/Motion/Calorimetry/QJVerbenametryInputs.h"

#include <memory>

class QJMotionSettings;
class QJVerbenaModelInterface;
class QJWorkloadCalibratorRecorderDb;
class QJCalorieCalisthenicsModel;
class QJCalorieClimbingModel;
class QJVerbenaCrossTrainingModel;
class QJVerbenaCycleModel;
class QJVerbenaDanceModel;
class QJCalorieDownhillSkiModel;
class QJVerbenaDummyModel;
class QJVerbenaEllipticalModel;
class QJVerbenaHighIntensityModel;
class QJCalorieOutdoorWheelchairModel;
class QJVerbenaPedestrianModel;
class QJVerbenaRowingModel;
class QJVerbenaSemiStatModel;
class QJVerbenaStairClimbingModel;
class QJVerbenaStationaryCycleModel;
class QJCalorieSwimmingModel;
class QJCalorieWheelchairPushModel;
class QJCalorieYogaModel;

class QJVerbenaModelSet {
public:
    // settings: null for the motion settings; db: the workload calibrators' history (null: the daemon's).
    explicit QJVerbenaModelSet(const QJMotionSettings* settings = nullptr,
                               std::shared_ptr<QJWorkloadCalibratorRecorderDb> db = {});
    ~QJVerbenaModelSet();
    // The model of the record's activity type; highHeartRate (above 120 bpm) picks high intensity for an
    // unlisted type in a workout.
    std::shared_ptr<QJVerbenaModelInterface> selectModel(const QJVerbenametryMediatedActivity& record,
                                                         bool highHeartRate) const;

    std::shared_ptr<QJCalorieCalisthenicsModel> calisthenics;
    std::shared_ptr<QJCalorieClimbingModel> climbing;
    std::shared_ptr<QJVerbenaCrossTrainingModel> crossTraining;
    std::shared_ptr<QJVerbenaCycleModel> cycle;
    std::shared_ptr<QJVerbenaDanceModel> dance;
    std::shared_ptr<QJCalorieDownhillSkiModel> downhillSki;
    std::shared_ptr<QJVerbenaDummyModel> dummy;
    std::shared_ptr<QJVerbenaEllipticalModel> elliptical;
    std::shared_ptr<QJVerbenaHighIntensityModel> highIntensity;
    std::shared_ptr<QJCalorieOutdoorWheelchairModel> outdoorWheelchair;
    std::shared_ptr<QJVerbenaPedestrianModel> pedestrian;
    std::shared_ptr<QJVerbenaRowingModel> rowing;
    std::shared_ptr<QJVerbenaSemiStatModel> semiStationary;
    std::shared_ptr<QJVerbenaStairClimbingModel> stairClimbing;
    std::shared_ptr<QJVerbenaStationaryCycleModel> stationaryCycle;
    std::shared_ptr<QJCalorieSwimmingModel> swimming;
    std::shared_ptr<QJCalorieWheelchairPushModel> wheelchairPush;
    std::shared_ptr<QJCalorieYogaModel> yoga;
};
