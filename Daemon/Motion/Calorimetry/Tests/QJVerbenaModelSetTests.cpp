// The calorie model set: which model each activity record is charged by.
#include "Daemon/Motion/Calorimetry/QJVerbenaModelSet.h"

#include "Daemon/Motion/Calorimetry/QJCalorieActivityModels.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaCycleModel.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaMachineModels.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModels.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaPedestrianModels.h"
#include "Daemon/Motion/Calorimetry/QJWorkloadCalibratorRecorderDb.h"
#include "Daemon/Motion/Calorimetry/Tests/QJVerbenaModelFixture.h"

#include <string>

namespace {

using VerbenaModelSet = QJVerbenaModelFixture;

// Each expected model is a member of the set under test, so a row passes only if selectModel hands
// back that very instance; another object of the same class would fail. Walking, cycling, yoga and
// the like name a model by type alone, and running, stationary cycling and yoga keep theirs even
// with both flags on.
TEST_F(VerbenaModelSet, SelectsOneModelPerActivity) {
    QJVerbenaModelSet set(&fSettings, std::make_shared<QJWorkloadCalibratorRecorderDb>(true));
    using A = QJMotionActivity;
    struct Case {
        // A plain integer rather than the enum, so that 61, 62 and 4242 can stand beside the named
        // types; the cast to A::Type happens where the record is filled.
        int32_t type;
        // The two flags reach selectModel by different ways: session goes into the record as
        // isOverridden, highHeartRate is handed over as the second argument. Type 4242 needs both
        // for highIntensity, and either one alone gives the dummy. kTypeSummer goes from
        // downhillSki with neither to highIntensity with both.
        bool session, highHeartRate;
        std::shared_ptr<QJVerbenaModelInterface> model;
    } cases[] = {
        {A::kTypeWalking, false, false, set.pedestrian},
        {A::kTypeRunning, true, true, set.pedestrian},
        {A::kTypeIndoorWalking, true, false, set.pedestrian},
        {61, false, false, set.pedestrian},
        {62, false, false, set.pedestrian},
        {A::kTypeCycling, false, false, set.cycle},
        {A::kTypeStationaryCycling, true, true, set.stationaryCycle},
        {A::kTypeCalisthenics, false, false, set.calisthenics},
        {A::kTypeElliptical, false, false, set.elliptical},
        {A::kTypeCrossTraining, false, false, set.crossTraining},
        {A::kTypeStairClimbing, false, false, set.stairClimbing},
        {A::kTypeRowing, false, false, set.rowing},
        {A::kTypeYoga, true, true, set.yoga},
        {A::kTypeDancing, false, false, set.dance},
        {A::kTypePushingWheelchair, false, false, set.wheelchairPush},
        {A::kTypeSwimming, false, false, set.swimming},
        {A::kTypeOutdoorWheelchair, false, false, set.outdoorWheelchair},
        {4242, true, true, set.highIntensity}, // an unknown workout type at 130 bpm in a session
        {4242, false, true, set.dummy},        // the same outside a session
        {4242, true, false, set.dummy},
        {A::kTypeSummer, false, false, set.downhillSki},
        {A::kTypeSummer, true, true, set.highIntensity},
        {A::kTypeGolfing, false, false, set.semiStationary},
        {A::kTypeMoving, false, false, set.semiStationary},
        {A::kTypeSemiStationary, false, false, set.semiStationary},
        {A::kTypeStatic, false, false, set.dummy},
    };
    // A new record for each case keeps the type and session of one row from leaking into the next.
    for (const auto& c : cases) {
        QJVerbenametryMediatedActivity record;
        record.activity.type = A::Type(c.type);
        record.isOverridden = c.session;
        EXPECT_EQ(set.selectModel(record, c.highHeartRate), c.model)
            << c.type << (c.session ? " in a session" : "") << (c.highHeartRate ? " high heart rate" : "");
    }
}

} // namespace
