// The workout stop detector: which model each workout type gets, the wrist, charger, vehicle and
// geofence stops, and how a model's stop is reported.
#include "Daemon/Motion/Workout/QJWorkoutStopDetector.h"

#include "Daemon/Motion/Workout/StopModels/QJOutdoorCycleWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJPedestrianStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJRowingWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJStairStepperWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJStationaryCycleStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJSwimWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJTreadmillWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJUndeterminedWorkoutStopModel.h"
#include "Daemon/Motion/Workout/StopModels/QJWorkoutStopModelHR.h"
#include "Daemon/Motion/Workout/StopModels/QJYogaWorkoutStopModel.h"
#include "Daemon/Motion/Workout/Tests/QJWorkoutInputsTestSupport.h"

#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <typeindex>
#include <vector>

namespace {

using Detector = QJWorkoutStopDetector;
using Event = QJWorkoutStopDetectionEvent;
constexpr auto kUser = QJWorkoutStopModel::kStartTypeUser;
constexpr auto kPredicted = QJWorkoutStopModel::kStartTypePredicted;

// Wires a detector to scripted inputs and keeps what it reports. The callback captures `this`, so
// a Harness must stay where it was built: a copy or a move would leave the detector writing into
// the old object.
struct Harness {
    explicit Harness(Detector::ModelFactory factory = {})
        : detector(
              w.inputs, QJDaemonStatus_Type::kInitialBattery,
              [this](QJWorkoutPredictor_Type::Notification n,
                     const QJWorkoutPredictor_Type::NotificationData& d) {
                  EXPECT_EQ(n, QJWorkoutPredictor_Type::kNotificationStopDetected);
                  // The report is stored before the hook runs, so onReport already finds it in
                  // reports. The hook runs inside the detector's own callback, which lets a test
                  // call back into the detector from there.
                  reports.push_back(d.stopEvent);
                  if (onReport)
                      onReport();
              },
              std::move(factory)) {}

    // Epochs every 2.56 s from `from` up to and including `to`, each followed by the detector's update.
    void epochs(double from, double to) {
        // The small tolerance keeps `to` included when repeated additions of 2.56 land a rounding
        // error above it. epochs(1000, 1010) runs four epochs: 1000, 1002.56, 1005.12 and 1007.68.
        for (double t = from; t <= to + 1e-9; t += 2.56)
            epochAt(t);
    }
    // The inputs must take the epoch first, since the update that follows works on them.
    void epochAt(double t) {
        w.epoch(t);
        detector.update();
    }

    // Member order matters: the detector is built from w.inputs and its callback uses reports and
    // onReport, so these three have to be constructed before it and destroyed after it.
    qjtest::WorkoutInputs w;
    std::vector<Event> reports;
    std::function<void()> onReport;
    Detector detector;
};

// typeid of the dereferenced model gives its dynamic type, so the comparison is exact and a
// derived model does not pass for its base. void stands for no model.
std::type_index modelType(const Detector& d) {
    return d.model() ? std::type_index(typeid(*d.model())) : std::type_index(typeid(void));
}

TEST(WorkoutStopDetector, TheWorkoutTypeAndLocationChooseTheModel) {
    pvtest::VirtualClockScope clock;
    struct Case {
        JXWorkoutType type;
        JXWorkoutLocationType location;
        std::type_index model;
        // The one number that type and location fold into: 1 becomes 15 at location 2 and 16 at
        // location 1, while 14 stays 14 at location 2. Types 28 and 0 both come to 0.
        int32_t typeWithLocation;
    };
    const std::type_index none = typeid(void);
    // Location 0 leaves a type unfolded, which can decide whether there is a model at all: 3 has
    // one at location 1 and at location 2 but none at 0, whereas 1 still gets the pedestrian
    // model.
    const Case cases[] = {
        {1, 2, typeid(QJPedestrianStopModel), 15},
        {2, 2, typeid(QJPedestrianStopModel), 17},
        {1, 0, typeid(QJPedestrianStopModel), 1},
        {24, 1, typeid(QJPedestrianStopModel), 24},
        {1, 1, typeid(QJTreadmillWorkoutStopModel), 16},
        {2, 1, typeid(QJTreadmillWorkoutStopModel), 18},
        {3, 2, typeid(QJOutdoorCycleWorkoutStopModel), 4},
        {3, 1, typeid(QJStationaryCycleStopModel), 5},
        {5, 2, typeid(QJStationaryCycleStopModel), 5},
        {6, 0, typeid(QJYogaWorkoutStopModel), 6},
        {9, 0, typeid(QJEllipticalWorkoutStopModel), 9},
        {11, 0, typeid(QJStairStepperWorkoutStopModel), 11},
        {12, 0, typeid(QJRowingWorkoutStopModel), 12},
        {14, 2, typeid(QJWorkoutStopModelHR), 14},
        {22, 1, typeid(QJWorkoutStopModelHR), 22},
        {19, 0, typeid(QJSwimWorkoutStopModel), 19},
        {25, 0, typeid(QJUndeterminedWorkoutStopModel), 25},
        {3, 0, none, 3},
        {7, 0, none, 7},
        {27, 0, none, 27},
        {31, 0, none, 31},
        {28, 0, none, 0},
        {0, 2, none, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " location " << c.location);
        // A new harness per case, because a model kept from the case before could hide a wrong
        // choice.
        Harness h;
        h.detector.setWorkoutType(c.type, c.location, kUser);
        EXPECT_EQ(modelType(h.detector), c.model);
        EXPECT_EQ(h.detector.typeWithLocation(), c.typeWithLocation);
    }

    // The same folded type keeps the model and its state; another location replaces it.
    Harness h;
    h.detector.setWorkoutType(1, 2, kUser);
    const QJWorkoutStopModel* pedestrian = h.detector.model();
    h.detector.setWorkoutType(1, 2, kPredicted);
    // Only the start type differs between the two calls, and the pointer is unchanged: a new start
    // type alone does not rebuild the model.
    EXPECT_EQ(h.detector.model(), pedestrian);
    h.detector.setWorkoutType(1, 1, kUser);
    // The type is compared here rather than the pointer, since a new model may be allocated at the
    // address the old one has just freed.
    EXPECT_EQ(modelType(h.detector), std::type_index(typeid(QJTreadmillWorkoutStopModel)));
}

TEST(WorkoutStopDetector, OffTheWristForMoreThanAMinuteStopsOnce) {
    pvtest::VirtualClockScope clock;
    Harness h;
    h.detector.setWorkoutType(7, 0, kUser); // a workout without a model: only the detector's own checks
    h.epochAt(1000);
    h.detector.updateWristState(0);
    // The off time is the time of the last epoch, so the minute is counted from 1000: the epoch at
    // 1060 is 60 s later and silent, the one at 1060.5 is past the limit and reports.
    EXPECT_EQ(h.detector.lastUnknownOrOffTime(), 1000);
    h.epochAt(1060);
    EXPECT_TRUE(h.reports.empty()) << "exactly 60 s is not yet more than a minute";
    h.epochAt(1060.5);
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0].reason, Event::kOffWrist);
    EXPECT_EQ(h.reports[0].timestamp, clock.absoluteTime()) << "wall-clock time of the check";
    // The stop clears both the pending off time and the workout type, with 0 meaning none in
    // either.
    EXPECT_EQ(h.detector.lastUnknownOrOffTime(), 0);
    EXPECT_EQ(h.detector.typeWithLocation(), 0);
    // These epochs span more than two minutes, long enough for an off time left running to report
    // a second time.
    h.epochs(1063.06, 1200);
    EXPECT_EQ(h.reports.size(), 1u);

    // Back on the wrist in time clears it; with no workout set the wrist is not followed.
    Harness on;
    on.detector.setWorkoutType(7, 0, kUser);
    on.epochAt(1000);
    on.detector.updateWristState(2);
    on.epochAt(1030);
    on.detector.updateWristState(Detector::kWristOn);
    // The epochs go on for 170 s after the wrist is back, so an off time still held from 1000
    // would show up as a report.
    on.epochs(1032.56, 1200);
    EXPECT_TRUE(on.reports.empty());
    Harness idle;
    idle.epochAt(1000);
    idle.detector.updateWristState(0);
    EXPECT_EQ(idle.detector.lastUnknownOrOffTime(), 0);
}

TEST(WorkoutStopDetector, AChargerStopsOnceWhenItIsConnected) {
    pvtest::VirtualClockScope clock;
    Harness h;
    h.detector.setWorkoutType(1, 2, kUser);
    // Starts from the battery state the harness gave the detector, so that the connection is the
    // only change it sees.
    auto battery = QJDaemonStatus_Type::kInitialBattery;
    battery.connected = true;
    h.detector.updateChargingState(battery);
    // The repeated state adds no report: the change to connected stops the workout, not being
    // connected.
    h.detector.updateChargingState(battery);
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0].reason, Event::kCharging);
    EXPECT_EQ(h.reports[0].timestamp, clock.absoluteTime());
    EXPECT_EQ(h.detector.model(), nullptr);
    battery.connected = false;
    h.detector.updateChargingState(battery);
    battery.connected = true;
    h.detector.updateChargingState(battery);
    // The second connection reports although the first stop has already removed the model.
    EXPECT_EQ(h.reports.size(), 2u) << "unplugged and plugged in again";
}

TEST(WorkoutStopDetector, VehicleStops) {
    pvtest::VirtualClockScope clock;
    // In a vehicle with the arm constrained: reason 11 at the epoch time, except when cycling outdoors.
    struct Case {
        const char* name;
        JXWorkoutType type;
        JXWorkoutLocationType location;
        bool extendedSteps;
        uint8_t arm;
        size_t reports;
        bool failedLine;
    };
    const Case cases[] = {
        {"walking, arm on a stroller", 1, 2, true, 1, 1, false},
        {"walking, arm free", 1, 2, true, 0, 0, false},
        {"walking, no step entry", 1, 2, false, 1, 0, true},
        {"cycling outdoors, arm on the bars", 3, 2, true, 1, 0, false},
        {"cycling outdoors, no step entry", 3, 2, false, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        h.detector.setWorkoutType(c.type, c.location, kUser);
        // Being in a vehicle reports nothing by itself. The arm state is looked at when the epoch
        // comes, which is why the expected timestamp is 1001.
        h.detector.updateVehicularState({QJWorkoutPredictorVehicular::kInVehicle});
        if (c.extendedSteps) {
            // The step entry is stamped one second before the epoch, so it is already there when
            // the detector asks for the arm state.
            auto steps = qjtest::WorkoutInputs::at<QJExtendedStepCountEntry>(1000);
            steps.entry.pedometerArmConstrainedState = c.arm;
            h.w.sources.extendedStepCount().add(steps);
        }
        h.epochAt(1001);
        ASSERT_EQ(h.reports.size(), c.reports);
        if (c.reports) {
            EXPECT_EQ(h.reports[0].reason, Event::kConstrainedArm);
            EXPECT_EQ(h.reports[0].timestamp, 1001);
        }
        // The line is expected for walking without a step entry but not for outdoor cycling
        // without one: the cycling exception has to be decided before the arm state is looked up.
        EXPECT_EQ(log.contains("Failed to get constrainedArm state"), c.failedLine);
    }

    Harness h;
    h.epochAt(1000);
    // Unlike the in-vehicle state, a connected vehicle reports from this call itself. No epoch
    // follows, and the timestamp is that of the epoch before.
    h.detector.updateVehicularState({QJWorkoutPredictorVehicular::kConnectedVehicle});
    ASSERT_EQ(h.reports.size(), 1u) << "even with no workout set";
    EXPECT_EQ(h.reports[0].reason, Event::kConnectedVehicle);
    EXPECT_EQ(h.reports[0].timestamp, 1000);
}

// A model that answers what it is told and notes its own end.
struct ScriptedModel final : QJWorkoutStopModel {
    // Holds references to the test's own variables, so the test can change the answer after the
    // detector has taken the model, and can still read the flags once the model is destroyed.
    // Those variables must outlive the model.
    ScriptedModel(Event& next, bool& destroyed, int& resets)
        : fNext(next), fDestroyed(destroyed), fResets(resets) {}
    ~ScriptedModel() override { fDestroyed = true; }
    Event update(const QJWorkoutPredictorInputs&) override { return fNext; }
    void reset() override { ++fResets; }
    Event& fNext;
    bool& fDestroyed;
    int& fResets;
};

TEST(WorkoutStopDetector, AModelStopIsReportedUnchangedAfterTheModelIsGone) {
    pvtest::VirtualClockScope clock;
    Event next;
    bool destroyed = false;
    int resets = 0, made = 0;
    Harness h([&](int32_t typeWithLocation, JXWorkoutType,
                  QJWorkoutStopModel::StartType) -> std::unique_ptr<QJWorkoutStopModel> {
        // Only folded type 14 gets a model; a null result leaves the detector without one.
        if (typeWithLocation != 14)
            return nullptr;
        ++made;
        // Cleared for each new model, so at the end of the test the flag speaks for the second
        // model and not the first.
        destroyed = false;
        return std::make_unique<ScriptedModel>(next, destroyed, resets);
    });
    h.detector.setWorkoutType(14, 0, kUser);
    h.epochs(1000, 1010);
    EXPECT_TRUE(h.reports.empty());
    h.detector.reset();
    // A count of exactly one also shows that neither setting the workout nor the epochs before had
    // reset the model.
    EXPECT_EQ(resets, 1);

    // Lies well before the epochs, which start at 1000, so a detector that put its own epoch time
    // on the report would be noticed.
    const double T = 712.25;
    next = Event::stop(Event::kHeartRate, T);
    h.onReport = [&] {
        EXPECT_TRUE(destroyed) << "the model is gone before the report";
        EXPECT_EQ(h.detector.model(), nullptr);
        // This is why the old model has to go before the report: a detector that dropped its model
        // after the callback would destroy the one made here.
        h.detector.setWorkoutType(14, 0, kUser); // at once: a fresh model
    };
    h.epochAt(1012.56);
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0].reason, Event::kHeartRate);
    EXPECT_EQ(h.reports[0].timestamp, T);
    EXPECT_EQ(made, 2);
    // The model made inside the report is still alive after the update has returned.
    EXPECT_FALSE(destroyed);
}

TEST(WorkoutStopDetector, GeoFence) {
    pvtest::VirtualClockScope clock;
    const std::pair<JXWorkoutType, double> radii[] = {{5, 200}, {6, 200},   {7, 0},    {8, 0},
                                                      {9, 200}, {10, 0},    {11, 200}, {12, 0},
                                                      {13, 0},  {14, 1000}, {4, 0},    {15, 0}};
    for (auto [type, radius] : radii) {
        EXPECT_EQ(Detector::geoFenceRadius(type), radius) << type;
        // A radius of 0 means that the type has no geofence stop, so the two functions must agree
        // for each listed type.
        EXPECT_EQ(Detector::supportsGeoFenceStop(type), radius > 0) << type;
    }
    Harness h;
    h.detector.setWorkoutType(14, 2, kUser);
    h.epochAt(1000);
    // Leaving the fence reports at once, with the time of the last epoch; type 14 is used because
    // its radius is not 0.
    h.detector.didExitGeoFence();
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0].reason, Event::kGeoFence);
    EXPECT_EQ(h.reports[0].timestamp, 1000);
    EXPECT_EQ(h.detector.model(), nullptr);
}

} // namespace

TEST(WorkoutStopDetector, ThePedestrianCadenceStopIsReportedDatedBackByItsWindow) {
    // The user's outdoor run (type 17) takes the 70-entry window; a run set as running outdoors (2 with
    // location 2) is built with its unfolded type and keeps the default 117.
    pvtest::VirtualClockScope clock;
    struct Case {
        JXWorkoutType type;
        JXWorkoutLocationType location;
        double window;
    } cases[] = {{17, 0, 70}, {2, 2, 117}, {1, 0, 117}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " at " << c.location);
        Harness h;
        h.detector.setWorkoutType(c.type, c.location, kUser);
        double t = 1000;
        // The bound of 400 epochs is 1024 s, well beyond the longer window, so a stop that never
        // comes fails the size check instead of looping on.
        for (int i = 0; i < 400 && h.reports.empty(); ++i, t += 2.56) {
            auto steps = qjtest::WorkoutInputs::at<QJExtendedStepCountEntry>(t);
            // Twenty epochs of stepping, 51.2 s, give the model a cadence to lose; from then on
            // both steps and active time are 0.
            steps.incrementalSteps = i < 20 ? 8 : 0;
            steps.activeTimeDelta = i < 20 ? 2.56 : 0;
            h.w.sources.extendedStepCount().add(steps);
            h.epochAt(t);
        }
        ASSERT_EQ(h.reports.size(), 1u);
        EXPECT_EQ(h.reports[0].reason, Event::kWalkingStop);
        // The loop adds 2.56 once more after the reporting epoch, so t - 2.56 is that epoch. The
        // stop is dated back from it by 70 × 2.56 = 179.2 s or 117 × 2.56 = 299.52 s.
        EXPECT_NEAR(h.reports[0].timestamp, t - 2.56 - 2.56 * c.window, 1e-6);
        EXPECT_EQ(h.detector.model(), nullptr) << "the report ends the workout";
    }
}

TEST(WorkoutStopDetector, AYogaWorkoutStopsAfterThirtySixSteppingEpochs) {
    // Yoga (type 6) through the detector's own model choice: 36 epochs in a row with active step time
    // end it, dated back over those epochs; a still epoch in between starts the count over.
    pvtest::VirtualClockScope clock;
    struct Case {
        const char* name;
        int stillEpoch; // index of the one epoch without step activity, -1 for none
        int stopEpoch;  // 1-based epoch of the report
    } cases[] = {{"stepping", -1, 36}, {"a still epoch at 20", 19, 20 + 36}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.detector.setWorkoutType(6, 0, kUser);
        double t = 1000;
        int epoch = 0;
        for (; epoch < 200 && h.reports.empty(); t += 2.56) {
            auto steps = qjtest::WorkoutInputs::at<QJExtendedStepCountEntry>(t);
            // The index counts from 0, so 19 is the twentieth epoch and -1 matches none.
            const bool still = epoch == c.stillEpoch;
            steps.incrementalSteps = still ? 0 : 4;
            steps.activeTimeDelta = still ? 0 : 2.56;
            h.w.sources.extendedStepCount().add(steps);
            h.epochAt(t);
            ++epoch;
        }
        ASSERT_EQ(h.reports.size(), 1u);
        // epoch has already been incremented, so it is the 1-based number of the reporting epoch.
        // With the twentieth still, counting restarts at the twenty-first and the report comes at
        // 56.
        EXPECT_EQ(epoch, c.stopEpoch);
        EXPECT_EQ(h.reports[0].reason, Event::kWalkingStop);
        // 92.16 s is 36 × 2.56, the unbroken row only. In the second case the report at 1140.8 is
        // dated 1048.64, the time of the still epoch, so the stepping before it does not count.
        EXPECT_NEAR(h.reports[0].timestamp, t - 2.56 - 92.16, 1e-6);
        EXPECT_EQ(h.detector.model(), nullptr) << "the report ends the workout";
    }
}
