/*
 * Exercises the feeder that turns motion activities, workouts, steps, route hints and epochs into
 * the context given to the engine. Each context sent is appended to a vector, so tests look at the
 * newest one or count them to see whether an input caused a send. Time comes from a virtual clock,
 * and epochs are stamped when they are built, so the order of clock advances and epoch calls
 * decides their ages. The feeder's current activity and the activity in the context are separate
 * values and may differ, for example during a workout.
 */
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceMotion.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/MapMatching/QJMapRouteHintController.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gnss_assistance_motion_tests {

namespace {

using A = QJMotionActivity;
constexpr double kLat = 37.33, kLon = -122.03;
// Positions move along the meridian only, so one factor is enough: 5 m north adds 5 / 111195,
// about 0.000045 degrees of latitude, and the longitude needs no correction.
constexpr double kMetresPerDegree = 111195.0;

class AssistanceMotionTests : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("AssistanceMotionTestsSilo");
    std::shared_ptr<QJIntersiloUniverse> universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    // Sends are appended and never overwritten, so back() is the newest context and a change in
    // size shows that one was sent.
    std::vector<GNSS::Context> contexts;
    // create() gives a null pointer when the setting is 0; with the default setting the tests get
    // a feeder they can use without a check.
    std::unique_ptr<QJGnssAssistanceMotion> feeder = make();

    std::unique_ptr<QJGnssAssistanceMotion> make() {
        return QJGnssAssistanceMotion::create(universe, [this](GNSS::Context c) { contexts.push_back(c); });
    }
    void TearDown() override {
        feeder.reset();
        QJDaemonSettings::instance()->remove("GpsMotionAiding");
    }
    static A activity(A::Type type, A::Confidence confidence = A::kConfidenceHigh) {
        A a;
        a.type = type;
        a.confidence = confidence;
        return a;
    }
    void motion(A::Type type, A::Confidence confidence = A::kConfidenceHigh) {
        feeder->onMotionNotification(1, activity(type, confidence));
    }
    // A negative speed leaves the epoch without a valid one, while 0 counts as a real speed. The
    // stamps are taken at the call, so an epoch meant to be later must be built after the clock is
    // advanced.
    static GNSS::PerEpochData epoch(double northMetres, double hunc = 10, double speed = -1) {
        GNSS::PerEpochData e;
        e.posValid = true;
        e.lat = kLat + northMetres / kMetresPerDegree;
        e.lon = kLon;
        e.hunc = hunc;
        e.time.machContinuousTime = QJCommonGetMachContinuousTimeSeconds();
        e.time.pvTime = PVAbsoluteTimeGetCurrent();
        if (speed >= 0) {
            e.speedValid = true;
            e.speed = speed;
            e.speedUnc = 0.5;
        }
        return e;
    }
    // The count is a running total, not an increment: the steps taken are the difference between
    // two calls. The age puts the stamp into the past.
    void steps(uint32_t count, double age = 0) {
        feeder->onStepCountNotification({PVAbsoluteTimeGetCurrent() - age, count, 0, 0});
    }
};

TEST_F(AssistanceMotionTests, TheSettingSwitchesTheFeederOff) {
    QJDaemonSettings::instance()->set("GpsMotionAiding", 0);
    // With the setting at 0 there is no feeder at all, rather than one that does nothing.
    EXPECT_EQ(make(), nullptr);
    EXPECT_TRUE(log.contains("QJGAM,GpsMotionAiding,0"));
}

TEST_F(AssistanceMotionTests, LowConfidenceStaticReadings) {
    feeder->start();
    struct Case {
        A::Type previous, reading, expected;
    };
    // A static reading of low confidence is judged by what came before it. After walking, static
    // is ignored and walking stays; after static, in-vehicle static becomes driving, and frozen
    // becomes unknown.
    for (const Case& c : {Case{A::kTypeWalking, A::kTypeStatic, A::kTypeWalking},
                          Case{A::kTypeStatic, A::kTypeInVehicleStatic, A::kTypeDriving},
                          Case{A::kTypeStatic, A::kTypeFrozen, A::kTypeUnknown}}) {
        motion(c.previous);
        motion(c.reading, A::kConfidenceLow);
        EXPECT_EQ(feeder->currentActivity().type, c.expected) << int(c.reading);
        // The corrected type is found both in the feeder's own activity and in the context it
        // sent.
        EXPECT_EQ(contexts.back().activity.type, c.expected);
    }
}

// The hint comes through the daemon's own route-hint controller, on which the feeder registered when made.
TEST_F(AssistanceMotionTests, RouteHintsMarkTheUserAsInAVehicle) {
    feeder->start();
    QJMapRouteHintController::instance().setRouteHint({42});
    // The hint reaches the feeder asynchronously, so it must be delivered before the clock moves
    // on.
    pvtest::drain();
    clock.advance(3);
    motion(A::kTypeStatic, A::kConfidenceMedium);
    // Three seconds after the hint it still holds: static (2) becomes in-vehicle static (11), and
    // the confidence rises from medium (1) to high (2).
    EXPECT_EQ(feeder->currentActivity().type, A::kTypeInVehicleStatic);
    EXPECT_EQ(feeder->currentActivity().confidence, A::kConfidenceHigh);
    EXPECT_TRUE(log.contains("overwritingDueToRouteHints.origType,2,origConfidence,1,newType,11,newConfidence,2"));
    motion(A::kTypeWalking);
    // Under the hint a moving reading turns into driving, even one of walking with high
    // confidence.
    EXPECT_EQ(feeder->currentActivity().type, A::kTypeDriving);
    clock.advance(4); // 7 s after the hint
    motion(A::kTypeWalking);
    // After seven seconds the hint has lost its effect and the reading is taken as it is.
    EXPECT_EQ(feeder->currentActivity().type, A::kTypeWalking);
}

TEST_F(AssistanceMotionTests, SteppingNeedsMoreThanFifteenStepsInThirtySeconds) {
    feeder->start();
    // Stamped 40 s ago, outside the 30 s window, so the entry is removed and no longer serves as a
    // base for counting.
    steps(100, 40);
    EXPECT_FALSE(feeder->isStepping(15, 30));
    EXPECT_EQ(feeder->stepHistorySize(), 0u); // the old entry is gone
    struct Case {
        uint32_t last;
        bool stepping;
    };
    // Starting from 100, a total of 115 is exactly 15 steps and not enough; 116 is 16 and is.
    for (const Case& c : {Case{115, false}, Case{116, true}}) {
        // A new feeder starts with an empty step history, so the totals of the first case do not
        // count in the second.
        feeder = make();
        feeder->start();
        steps(100, 20);
        steps(c.last);
        EXPECT_EQ(contexts.back().isRecentlyStepping, c.stepping) << c.last;
    }
}

TEST_F(AssistanceMotionTests, AStuckAccelerometer) {
    feeder->start();
    std::vector<QJAccelerometer::Sample> batch(10);
    for (size_t i = 0; i < batch.size(); ++i)
        batch[i].acceleration = {0.1f, 0.2f, 0.3f};
    feeder->onAccel(batch.data(), batch.size());
    feeder->onAccel(batch.data(), batch.size());
    EXPECT_FALSE(feeder->isAccelStuck()); // 20 values: no decision yet
    for (size_t i = 0; i < batch.size(); ++i)
        batch[i].acceleration = {0.1f, 0.2f + 0.01f * float(i), 0.3f - 0.02f * float(i)};
    // Gives the context a known activity first, so that its change to unknown below can be put
    // down to the stuck sensor.
    motion(A::kTypeWalking);
    // These ten bring the number of values to 30, enough to decide. Only y and z vary, so a single
    // axis that stands still is sufficient.
    feeder->onAccel(batch.data(), batch.size());
    EXPECT_TRUE(feeder->isAccelStuck()); // x never moved
    EXPECT_EQ(contexts.back().activity.type, A::kTypeUnknown);
    EXPECT_TRUE(log.contains("#Warning IsAccelStuck,1"));
    // Three batches of ten replace all 30 values. Until the constant x values are gone from the
    // history the sensor may still count as stuck.
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < batch.size(); ++i)
            batch[i].acceleration.x = 0.1f + 0.01f * float(i);
        feeder->onAccel(batch.data(), batch.size());
    }
    EXPECT_FALSE(feeder->isAccelStuck());
    feeder->onAccel(batch.data(), 31); // too large: ignored
}

TEST_F(AssistanceMotionTests, AFastSwimIsNotASwim) {
    feeder->start();
    feeder->onMotionStateObserverNotification(0, PVAbsoluteTimeGetCurrent(), A::kTypeSwimming);
    EXPECT_TRUE(feeder->inFitnessSession());
    // Nineteen epochs at 4.5 m/s, one short of the twenty that fill the window.
    for (int i = 0; i < 19; ++i)
        feeder->feedPerEpoch(epoch(i * 5, 10, 4.5));
    EXPECT_TRUE(feeder->inFitnessSession()); // the window is not full yet
    // The twentieth epoch fills the window, and the speed is too high for swimming: the session
    // ends and both the workout and the current activity become unknown.
    feeder->feedPerEpoch(epoch(100, 10, 4.5));
    EXPECT_FALSE(feeder->inFitnessSession());
    EXPECT_EQ(feeder->getLastWorkoutActivity().type, A::kTypeUnknown);
    EXPECT_EQ(feeder->currentActivity().type, A::kTypeUnknown);
    // Kind 32 is no fitness session.
    feeder->onMotionStateObserverNotification(0, PVAbsoluteTimeGetCurrent(), 32);
    EXPECT_FALSE(feeder->inFitnessSession());
}

// The real observer's sessions reach the feeder by their user type: a workout only predicted is no
// fitness session; the user's own workout is.
TEST_F(AssistanceMotionTests, TheObserversSessionKindIsItsUserType) {
    QJMotionStateObserverAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    auto shared = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    // The feeder is made and started on its silo, where the notifications of the observer will
    // also arrive.
    silo->sync([&] {
        feeder = QJGnssAssistanceMotion::create(shared, [this](GNSS::Context c) { contexts.push_back(c); });
        feeder->start();
    });
    pvtest::drain();
    auto observer = std::dynamic_pointer_cast<QJMotionStateObserverAdapter>(
        vendor->getServiceWithName(QJMotionStateObserver_Type::kServiceName));
    ASSERT_TRUE(observer);
    auto publish = [&](int32_t userType, int32_t predictedType) {
        QJWorkoutUpdate update;
        update.startTime = PVAbsoluteTimeGetCurrent();
        update.userType = userType;
        update.predictedType = predictedType;
        // Sessions are started on the observer's own silo; the drain afterwards brings the
        // notification over to the feeder's.
        QJMotionStateObserverAdapter::getSilo()->sync([&] { observer->adaptee()->startSession(update); });
        pvtest::drain();
    };
    publish(0, A::kTypeRunning);
    silo->sync([&] { EXPECT_FALSE(feeder->inFitnessSession()); });
    publish(A::kTypeRunning, A::kTypeCycling);
    silo->sync([&] {
        EXPECT_TRUE(feeder->inFitnessSession());
        // The two types differ here on purpose: running is the user's type and cycling the
        // prediction, and running is what the feeder takes.
        EXPECT_EQ(feeder->getLastWorkoutActivity().type, A::kTypeRunning);
    });
    QJMotionStateObserverAdapter::getSilo()->sync([&] { observer->adaptee()->stopSession(); });
    pvtest::drain();
    silo->sync([&] {
        EXPECT_FALSE(feeder->inFitnessSession());
        // Destroyed on its silo and before the services are retired, so it can still unregister
        // from them.
        feeder.reset();
    });
    observer.reset();
    vendor->retireAllServices();
    pvtest::drain();
}

TEST_F(AssistanceMotionTests, Clamping) {
    feeder->start();
    motion(A::kTypeStatic);
    // An epoch can only be held against earlier ones, so the history needs an entry first.
    feeder->feedPerEpoch(epoch(0));
    clock.advance(5);
    EXPECT_FALSE(feeder->shouldBeClamped(epoch(1))); // 5 s after the newest entry
    // Renews the history. The check above failed for the age of the newest entry alone, as the
    // same kind of check passes one second after this.
    feeder->feedPerEpoch(epoch(0));
    clock.advance(1);
    EXPECT_TRUE(feeder->shouldBeClamped(epoch(5)));
    // With a horizontal uncertainty of 10 m, 5 m from the last position is near enough and 18 m is
    // not.
    EXPECT_FALSE(feeder->shouldBeClamped(epoch(18)));
    EXPECT_FALSE(feeder->shouldBeClamped(epoch(5, 10, 3))); // too fast
    feeder->feedPerEpoch(epoch(5)); // clamped: the next context says so
    // feedPerEpoch does not by itself bring out a context here, so a motion reading is used to
    // have one sent with the new clamping state.
    motion(A::kTypeStatic);
    EXPECT_TRUE(contexts.back().shouldBeClamped);
    clock.advance(1);
    // The position refused above is held now that the epoch at 5 m has been fed and clamped: the
    // answer depends on the history as well as on the position.
    EXPECT_TRUE(feeder->shouldBeClamped(epoch(18)));
    feeder->feedAirborneActivity(true);
    // Airborne, even the near position that was held before is let through.
    EXPECT_FALSE(feeder->shouldBeClamped(epoch(5)));
}

// In a walking workout that the motion does not agree with, an epoch is held only while every past epoch
// of the last 20 s (30 at most) lies near it: one far epoch keeps it from being held until it ages out.
TEST_F(AssistanceMotionTests, ClampingInAWorkoutLooksAtEveryPastEpochOfTheLastTwentySeconds) {
    feeder->start();
    feeder->onMotionStateObserverNotification(0, PVAbsoluteTimeGetCurrent(), A::kTypeWalking);
    ASSERT_TRUE(feeder->inFitnessSession());
    // The reading must disagree with the walking workout for this way of clamping to apply.
    motion(A::kTypeDriving);
    feeder->feedPerEpoch(epoch(30));
    for (int i = 0; i < 3; ++i) {
        clock.advance(1);
        feeder->feedPerEpoch(epoch(0));
    }
    clock.advance(1);
    EXPECT_FALSE(feeder->shouldBeClamped(epoch(0))); // the epoch 30 m away is 4 s old
    // Being near the one far epoch does not help either: the three at 0 m are then 30 m away.
    EXPECT_FALSE(feeder->shouldBeClamped(epoch(30)));
    // Feeds at 4 s to 20 s after the far epoch and leaves the clock at 21 s, so the newest entry
    // is 20 s younger than the far one.
    for (int i = 0; i < 17; ++i) {
        feeder->feedPerEpoch(epoch(0));
        clock.advance(1);
    }
    EXPECT_FALSE(feeder->shouldBeClamped(epoch(0))); // 21 s old, but the newest is 20 s after it
    // Fed at 21 s, this epoch is more than 20 s younger than the far one, which therefore drops
    // out of the history. The limit is measured from the newest epoch fed, not from the time of
    // the query.
    feeder->feedPerEpoch(epoch(0));
    clock.advance(1);
    EXPECT_TRUE(feeder->shouldBeClamped(epoch(0))); // aged out
    EXPECT_TRUE(feeder->shouldBeClamped(epoch(5)));
    // With the history all at 0 m again, the usual distance still applies.
    EXPECT_FALSE(feeder->shouldBeClamped(epoch(18)));
}

// Every driving type of the motion framework counts: once the navigation mode (fed by the epochs' own
// speeds, through the controller's conversion) says recently vehicular, driving is reported with high
// confidence, whether the watch is worn while driving or lies elsewhere in the vehicle.
TEST_F(AssistanceMotionTests, RecentlyVehicularRaisesEveryDrivingType) {
    for (A::Type type : {A::kTypeDriving, A::kTypeDrivingOther}) {
        // The previous round's contexts go, so back() can only be one sent during this round.
        contexts.clear();
        feeder = QJGnssAssistanceMotion::create(universe, [this](GNSS::Context c) { contexts.push_back(c); },
                                                [](GNSS::DaemonLocation& out, const GNSS::PerEpochData& e) {
                                                    // The conversion marks a missing speed with -1; the
                                                    // navigation mode gets its speeds from here and not
                                                    // from the distance between epochs.
                                                    out.location.speed = e.speedValid ? e.speed : -1;
                                                    out.location.speedAccuracy = e.speedValid ? e.speedUnc : -1;
                                                    out.location.timestamp = e.time.pvTime;
                                                });
        feeder->start();
        motion(type, A::kConfidenceMedium);
        // Before any epoch has come the medium confidence passes unchanged, which shows that the
        // later rise is due to the speeds.
        EXPECT_EQ(contexts.back().activity.confidence, A::kConfidenceMedium) << int(type);
        // Six epochs, one second and 10 m apart, at 10 m/s, so position and speed tell the same
        // story.
        for (int i = 0; i < 6; ++i) {
            feeder->feedPerEpoch(epoch(i * 10, 10, 10));
            clock.advance(1);
        }
        motion(type, A::kConfidenceMedium);
        // Only the confidence is raised; the kind of driving that was read is kept.
        EXPECT_EQ(contexts.back().activity.type, type);
        EXPECT_EQ(contexts.back().activity.confidence, A::kConfidenceHigh) << int(type);
    }
}

// A walking workout, slow or not, that the motion does not agree with holds a position near the last ones.
TEST_F(AssistanceMotionTests, ClampingInAWalkingWorkoutOfEitherPace) {
    for (A::Type workout : {A::kTypeWalking, A::kTypeWalkingSlow}) {
        feeder = make();
        feeder->start();
        feeder->onMotionStateObserverNotification(0, PVAbsoluteTimeGetCurrent(), workout);
        ASSERT_TRUE(feeder->inFitnessSession());
        // Cycling contradicts either walking workout, which is the condition for holding the
        // position.
        motion(A::kTypeCycling);
        feeder->feedPerEpoch(epoch(0));
        clock.advance(1);
        EXPECT_TRUE(feeder->shouldBeClamped(epoch(2))) << int(workout);
        motion(A::kTypeWalking); // agrees with the workout
        // Same history and same distance as before: agreement between motion and workout alone
        // releases the position, also when the workout is the slow kind.
        EXPECT_FALSE(feeder->shouldBeClamped(epoch(2))) << int(workout);
    }
}

// In a fitness session the workout says what the moving user does; a static reading stays static, and the
// session's end leaves the activity unknown.
TEST_F(AssistanceMotionTests, AFitnessSessionCorrectsTheActivity) {
    feeder->start();
    struct Case {
        A::Type workout, reading, expected;
    };
    // Walking or moving in a cycling or swimming workout becomes the workout's own type. Running
    // in a summer workout and driving in a wheelchair one become plain moving. Walking in a
    // running workout stands, as does a static reading.
    for (const Case& c : {Case{A::kTypeCycling, A::kTypeWalking, A::kTypeCycling},
                          Case{A::kTypeSwimming, A::kTypeMoving, A::kTypeSwimming},
                          Case{A::kTypeSummer, A::kTypeRunning, A::kTypeMoving},
                          Case{A::kTypePushingWheelchair, A::kTypeDriving, A::kTypeMoving},
                          Case{A::kTypeRunning, A::kTypeWalking, A::kTypeWalking},
                          Case{A::kTypeCycling, A::kTypeStatic, A::kTypeStatic}}) {
        feeder->onMotionStateObserverNotification(0, PVAbsoluteTimeGetCurrent(), c.workout);
        // The session's start sends a context by itself, before any motion reading comes.
        ASSERT_TRUE(contexts.back().inFitnessSession);
        motion(c.reading, A::kConfidenceMedium);
        EXPECT_EQ(contexts.back().activity.type, c.expected) << int(c.workout) << "," << int(c.reading);
        EXPECT_EQ(feeder->currentActivity().type, c.reading); // only the context is corrected
        // Type 0 ends the session, so each case starts without the workout of the one before.
        feeder->onMotionStateObserverNotification(0, PVAbsoluteTimeGetCurrent(), 0);
        EXPECT_FALSE(contexts.back().inFitnessSession);
        EXPECT_EQ(contexts.back().activity.type, A::kTypeUnknown);
        EXPECT_EQ(feeder->getLastWorkoutActivity().type, A::kTypeUnknown);
    }
}

TEST_F(AssistanceMotionTests, ZeroSpeedOnlyWhenStatic) {
    feeder->start();
    motion(A::kTypeWalking);
    // The speed and its uncertainty are the same as in the static case below, so only the activity
    // makes the difference.
    EXPECT_FALSE(feeder->shouldZeroSpeed(0.3, 0.2));
    motion(A::kTypeStatic);
    EXPECT_TRUE(feeder->shouldZeroSpeed(0.3, 0.2));
    // Even when static, a negative speed or an uncertainty of 0 is not accepted as a measurement
    // to be zeroed.
    EXPECT_FALSE(feeder->shouldZeroSpeed(-1, 0.2));
    EXPECT_FALSE(feeder->shouldZeroSpeed(0.3, 0));
}

TEST_F(AssistanceMotionTests, AUserWhoIsNotAbleBodiedIsNeverPedestrian) {
    feeder->start();
    feeder->onVerbenametryNotification(2, 1);
    motion(A::kTypeWalking);
    // A pedestrian type is replaced by plain moving in the context until a later notification with
    // 0 lifts it again.
    EXPECT_EQ(contexts.back().activity.type, A::kTypeMoving);
    feeder->onVerbenametryNotification(2, 0);
    motion(A::kTypeWalking);
    EXPECT_EQ(contexts.back().activity.type, A::kTypeWalking);
}

TEST_F(AssistanceMotionTests, StopSendsUnknownAndNothingFollows) {
    feeder->start();
    motion(A::kTypeWalking);
    // Counted after the walking context has gone out, so the one further context below can only
    // come from the stop.
    const size_t before = contexts.size();
    feeder->stop();
    ASSERT_EQ(contexts.size(), before + 1);
    EXPECT_EQ(contexts.back().activity.type, A::kTypeUnknown);
    motion(A::kTypeWalking);
    // Seven seconds is past the refresh interval, so a running feeder would send a context for
    // this epoch; the stopped one must not.
    clock.advance(7);
    feeder->feedPerEpoch(epoch(0));
    EXPECT_EQ(contexts.size(), before + 1);
    EXPECT_FALSE(feeder->getLastContext().shouldBeInertialAiding); // never on the watch
}

TEST_F(AssistanceMotionTests, EpochsRefreshTheContextAfterSixSeconds) {
    feeder->start();
    motion(A::kTypeWalking);
    const size_t before = contexts.size();
    clock.advance(5);
    // A default epoch with nothing filled in is enough, as the refresh depends on the time since
    // the last context and not on a position.
    feeder->feedPerEpoch(GNSS::PerEpochData{});
    EXPECT_EQ(contexts.size(), before);
    // 5 + 2 = 7 s since the motion reading. The epoch at 5 s sent nothing and so did not restart
    // the interval.
    clock.advance(2);
    feeder->feedPerEpoch(GNSS::PerEpochData{});
    EXPECT_EQ(contexts.size(), before + 1);
}

} // namespace

}  // namespace qj_gnss_assistance_motion_tests
