// The calorimetry's eight inputs: each instance's streams, tolerance and window; the activity window and
// roll-backs; the elevation input's grading and readiness, the coarse-elevation hold-back and the
// fitness-machine vertical speed.
#include "Daemon/Motion/Calorimetry/QJVerbenametryInputs.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Motion/FitnessMachine/QJFitnessMachineNotifier.h"
#include "Platform/MotionFramework/JXFitnessMachineData.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

class VerbenametryInputs : public ::testing::Test {
protected:
    // Value-initialises the entry, so everything but the start time is zero or the type's own
    // default.
    template <class T> static T at(double t) {
        T e{};
        e.startTime = t;
        return e;
    }
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    // Declared before fInputs on purpose: members are built in order, and the constructor of the
    // inputs already calls the callback that appends here. Moved below, the list would be written
    // to before it exists. fUniverse stands first for a like reason.
    std::vector<std::string> fRegistrations;
    // Each start or end of a stream becomes one string of name, sign and number: "GPS+4" is the
    // start of stream 4, "GPS-2" the end of stream 2.
    QJVerbenametryInputs fInputs{fUniverse, {}, [this](const char* name, int32_t n, bool on) {
                                     fRegistrations.push_back(std::string(name) + (on ? "+" : "-") +
                                                              std::to_string(n));
                                 }};
};

// Per instance: matching within its tolerance (an entry exactly the tolerance away does not match), its
// active stream (refresh, then expiry after its window) and whether it is always active.
TEST_F(VerbenametryInputs, EachInstanceHasItsStreamsToleranceAndWindow) {
    EXPECT_EQ(fRegistrations, (std::vector<std::string>{"Marigold+0", "GPS+4", "Elevation+7",
                                                        "CoarseElevation+5", "StepCount+0"}))
        << "the spectator streams, from construction";
    fRegistrations.clear();
    // A generic lambda, because the inputs share their methods but hold different entry types.
    auto check = [&](auto& input, auto entry, const char* name, double tolerance, double window, bool always,
                     const std::string& stream) {
        SCOPED_TRACE(name);
        EXPECT_EQ(input.name(), name);
        input.update(1000);
        entry.startTime = 1000;
        input.add(entry);
        // The activity input's tolerance is DBL_MAX, which is finite, so the second condition is
        // what sends it to the other branch. There any distance matches, even from 1000 to 1e9.
        if (std::isfinite(tolerance) && tolerance < 1e6) {
            EXPECT_TRUE(input.findNearest(1000 + tolerance * 0.99));
            EXPECT_FALSE(input.findNearest(1000 + tolerance));
        } else {
            EXPECT_TRUE(input.findNearest(1e9));
        }
        EXPECT_EQ(input.isActive(), always);
        // Cleared after the setup, so that the list at the end holds exactly one start and one
        // end, or nothing for an input that has no active stream.
        fRegistrations.clear();
        input.refreshActive();
        EXPECT_TRUE(input.isActive());
        // The window includes its end: with 30 s the input is still active at 1030 and has expired
        // at 1031. An input that is always active stays so, which is why the last check compares
        // with always.
        input.update(1000 + window);
        EXPECT_TRUE(input.isActive());
        input.update(1000 + window + 1);
        EXPECT_EQ(input.isActive(), always);
        std::vector<std::string> want;
        // An input without an active stream must leave the list empty; the coarse elevation still
        // becomes active and expires, only without a registration.
        if (!stream.empty())
            want = {std::string(name) + "+" + stream, std::string(name) + "-" + stream};
        EXPECT_EQ(fRegistrations, want);
    };
    check(fInputs.marigold, QJMarigoldData{}, "Marigold", 8, 30, false, "1");
    check(fInputs.gps, QJOdometerEntry{}, "GPS", 10, 180, false, "2");
    check(fInputs.coarseElevation, QJCoarseElevationChangeEntry{}, "CoarseElevation", 200, 30, false, "");
    check(fInputs.stepCount, QJStepCountEntry{}, "StepCount", 0.1, 30, true, "");
    check(fInputs.activity, QJVerbenametryMediatedActivity{}, "Activity", DBL_MAX, 30, true, "");
    check(fInputs.swim, QJSwimEntry{}, "Swim", 5, 30, false, "0");
    check(fInputs.fitnessMachine, _QJFitnessMachineData{}, "FitnessMachine", 5, 30, false, "0");
    // The elevation input keeps graded entries only; its stream and window are checked apart from them.
    fRegistrations.clear();
    // The same window rule with 180 s: 1180 is inside, 1181 outside. The active stream is 3, while
    // the spectator stream from construction is 7.
    fInputs.elevation.update(1000);
    fInputs.elevation.refreshActive();
    fInputs.elevation.update(1180);
    EXPECT_TRUE(fInputs.elevation.isActive());
    fInputs.elevation.update(1181);
    EXPECT_FALSE(fInputs.elevation.isActive());
    EXPECT_EQ(fRegistrations, (std::vector<std::string>{"Elevation+3", "Elevation-3"}));
}

TEST_F(VerbenametryInputs, TheWindowFollowsRefreshesAndARollBackEndsIt) {
    // A refresh counts from the last update: the one at 1020 moves the end from 1030 to 1050. The
    // roll-back to 900 comes right after a refresh at 1051, so it is the step back that ends the
    // activity and not an expired window.
    auto& input = fInputs.marigold;
    input.update(1000);
    input.refreshActive();
    input.update(1020);
    input.refreshActive();
    input.update(1050);
    EXPECT_TRUE(input.isActive()) << "moved to 1050";
    input.update(1051);
    EXPECT_FALSE(input.isActive());
    input.refreshActive();
    input.update(900);
    EXPECT_FALSE(input.isActive()) << "time went back";
    // Ready although nothing is buffered: an inactive input expects no data, and waiting for some
    // would hold the caller up.
    EXPECT_TRUE(input.isReady(899)) << "an inactive input after a roll-back is ready";
    input.update(0);
    input.update(-5);
    input.refreshActive();
    input.update(10);
    EXPECT_TRUE(input.isActive()) << "updates to 0 or below are no roll-back";
}

TEST_F(VerbenametryInputs, FitnessMachineVerticalSpeed) {
    auto datum = [](double elapsed, double distance, double incline) {
        _QJFitnessMachineData d;
        d.startTime = 1000 + elapsed;
        d.elapsedTime = elapsed;
        d.distance = distance;
        d.incline = incline;
        return d;
    };
    // The climb is the distance since the datum before, times the incline in percent, over the
    // elapsed time: 10 m x 0.05 / 2 s = 0.25 m/s.
    auto& input = fInputs.fitnessMachine;
    auto newest = [&] { return input.entries().back().verticalSpeed; };
    input.add(datum(10, 100, 5));
    EXPECT_EQ(newest(), 0) << "the first datum";
    input.add(datum(12, 110, 5));
    EXPECT_DOUBLE_EQ(newest(), 0.25) << "10 m at 5 % in 2 s";
    // Worked out afresh, 40 m x 0.05 / 6 s would be 0.33, so the expected 0.25 proves that the old
    // value was kept.
    input.add(datum(18, 150, 5));
    EXPECT_DOUBLE_EQ(newest(), 0.25) << "6 s later: carried over";
    // With no time elapsed the division would be by 0; the previous speed stands in for it.
    input.add(datum(18, 160, 5));
    EXPECT_DOUBLE_EQ(newest(), 0.25) << "the same elapsed time: carried over";
    input.add(datum(19, _QJFitnessMachineData::kUnset, 5));
    EXPECT_DOUBLE_EQ(newest(), 0.25) << "an unset distance climbs nothing";
    // Counted just before the bad data, as entries().size() is the only thing that shows a dropped
    // datum. The loop puts a NaN and an infinity into the distance, the incline and the elapsed
    // time in turn, the last of which spoils the start time as well.
    const size_t kept = input.entries().size();
    for (double bad : {std::nan(""), HUGE_VAL}) {
        input.add(datum(20, bad, 5));
        input.add(datum(20, 170, bad));
        input.add(datum(bad, 170, 5));
    }
    EXPECT_EQ(input.entries().size(), kept) << "data that are not finite are dropped";
}

TEST_F(VerbenametryInputs, CoarseElevationIsHeldBackOutsideAWorkout) {
    auto& input = fInputs.coarseElevation;
    // A match is not enough outside a workout: the entry at 1000 lies within the tolerance of
    // 1050, but a later report could still change the answer, so the input waits until enough time
    // has gone by.
    input.add(at<QJCoarseElevationChangeEntry>(1000));
    input.update(1100);
    EXPECT_TRUE(input.isAwaitingData());
    EXPECT_FALSE(input.isReady(1050)) << "matched within 200 s, but the report may still come";
    input.update(1201);
    EXPECT_TRUE(input.isReady(1050));
    // During a workout only the last 2 s wait.
    input.setWorkoutActive(true);
    input.add(at<QJCoarseElevationChangeEntry>(1300));
    input.update(1320);
    EXPECT_FALSE(input.isAwaitingData());
    EXPECT_TRUE(input.isReady(1310));
    EXPECT_FALSE(input.isReady(1319));
}

TEST_F(VerbenametryInputs, ElevationIsReadyForGradedDataOrOnceSettled) {
    auto& input = fInputs.elevation;
    // Entries 10 cm up each second from the phone: graded from the second on.
    for (int i = 0; i < 40; ++i) {
        // elevationAscended is a running total in centimetres, so the grading works on the rise
        // from one entry to the next; a first entry has nothing to be compared with.
        QJElevationChangeEntry e;
        e.startTime = e.timestamp = 1000 + i;
        e.elevationAscended = uint32_t(10 * i);
        e.source = kQJElevationSourcePhone;
        input.add(e);
    }
    // Stops the test if nothing was graded, as back() below needs at least one entry.
    ASSERT_FALSE(input.entries().empty());
    input.update(1040);
    input.refreshActive();
    const QJElevationChangeEntry& graded = input.entries().back();
    EXPECT_NE(graded.gradeType, 0);
    EXPECT_TRUE(input.isReady(graded.startTime)) << "graded data are ready at once";
    EXPECT_FALSE(input.isReady(1050)) << "after the newest entry, none near it, while active";
    // An entry without a grade is ready only once the latency has passed.
    QJVerbenametryElevationInput plain("Plain", fUniverse, false, 30, 10, 180, [](int32_t, bool) {});
    // The qualified call goes to the base class's add and so past the elevation input's own, which
    // keeps graded entries only. It is how an entry without a grade gets into the buffer here. At
    // 1010 ten seconds are too few for it to be ready; at 1030 thirty are enough.
    plain.QJVerbenaInputBuffer<QJElevationChangeEntry>::add(at<QJElevationChangeEntry>(1000));
    plain.update(1010);
    EXPECT_FALSE(plain.isReady(1000));
    plain.update(1030);
    EXPECT_TRUE(plain.isReady(1000));
}

// The inputs judge their windows, waits and roll-backs by their own last update time, so the joint
// update has to bring them all to the same moment.
TEST_F(VerbenametryInputs, UpdateAdvancesEveryInput) {
    fInputs.update(5000);
    EXPECT_EQ(fInputs.marigold.lastUpdateTime(), 5000);
    EXPECT_EQ(fInputs.fitnessMachine.lastUpdateTime(), 5000);
    EXPECT_EQ(fInputs.activity.lastUpdateTime(), 5000);
    EXPECT_EQ(fInputs.elevation.lastUpdateTime(), 5000);
}

// Every line of the inputs reaches the legacy log too; the registration lines are the legacy subsystem's
// generic category's, the others the calorimetry's.
TEST(VerbenametryInputLines, GoToTheLegacyLogAndTheirCategories) {
    // Both captures are set up before the inputs, because the spectator lines are logged while the
    // inputs are being constructed.
    QJLegacyLineCapture legacy;
    pvtest::LogCapture unified({}, kPVLogTypeDebug);
    auto universe = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    QJVerbenametryInputs inputs(universe, {}, [](const char*, int32_t, bool) {});
    // The calls are arranged to draw out one line after another: activation at 1000, expiry by
    // 1100 as the window is 30 s, then a step back to 900, which gives the delta of -200.
    inputs.update(1000);
    inputs.marigold.refreshActive();
    inputs.update(1100);
    inputs.update(900);
    QJMarigoldData hr;
    hr.startTime = 950;
    inputs.marigold.add(hr);
    QJOdometerEntry odometer;
    odometer.startTime = 950;
    inputs.gps.add(odometer);
    inputs.fitnessMachine.add(_QJFitnessMachineData{});
    // The same question twice: while inactive the input is ready without a data point, and after
    // the refresh it must wait for one and is not.
    inputs.elevation.isReady(899);
    inputs.elevation.refreshActive();
    inputs.elevation.isReady(899);
    // A time of 100 lies far behind the update at 1000, while 999 is inside the 2 s that the line
    // names as its timeout.
    inputs.coarseElevation.update(1000);
    inputs.coarseElevation.isReady(100);
    inputs.coarseElevation.isReady(999);

    const pvtest::LogFilter generic{.subsystem = "com.veltrix.vantaged.Legacy",
                                    .category = "Generic_deprecated"};
    const pvtest::LogFilter calorimetry{.subsystem = "com.veltrix.vantaged.Motion",
                                        .category = "Calorimetry"};
    struct Case {
        const char* text;
        // The warnings about time going back are expected at level 1, the ordinary lines at 2.
        int level;
        const pvtest::LogFilter& category;
    };
    const Case cases[] = {
        {"Start spectator for src GPS", 2, generic},
        {"Activate src Marigold", 2, generic},
        {"Inactivate src Marigold", 2, generic},
        {"#Warning Input, time rolled back. Delta -200.000000, Previous Time 1100.000000, Current Time "
         "900.000000, Always Active 0.",
         1, calorimetry},
        {"#Warning Input, elevation, time rolled back.", 1, calorimetry},
        {"#Warning Input, all-day elevation, time rolled back.", 1, calorimetry},
        {"#Warning Input, time rolled back. Delta -200.000000, Previous Time 1100.000000, Current Time "
         "900.000000, Always Active 1.",
         1, calorimetry},
        {"Input, HR = 0.00000000, timestamp = 0.00000000, starttime = 950.00000000", 2, calorimetry},
        {"Input, Odometer, time stamp, 950.00000000", 2, calorimetry},
        {"Fitness Machine datum,startTime,0.000,elapsedTime,0.000", 2, calorimetry},
        {"Input, Elevation, ready at time, 899.00, no data point", 2, calorimetry},
        {"Input, Elevation, not ready at time, 899.00 ", 2, calorimetry},
        {"CoarseElevation is ready at, 100.000000, timeout, 2.000000", 2, calorimetry},
        {"CoarseElevation is not ready at, 999.000000, timeout, 2.000000", 2, calorimetry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(legacy.levelOf(c.text), c.level);
        EXPECT_TRUE(unified.contains(c.text, c.category));
    }
    // The positive checks would still pass if a line went to both categories; this count rules
    // that out for the registrations.
    EXPECT_EQ(unified.count("src ", calorimetry), 0u) << "registrations are not the calorimetry's lines";
}

// Through the real fitness-machine service the vendor runs: the input hears the service's records only
// while a consumer keeps it active, and its expiry ends the registration.
TEST(VerbenametryInputSeams, TheFitnessMachineInputHearsTheServiceWhileActive) {
    // The service class is registered before the vendor is asked for its proxy further down.
    QJFitnessMachineNotifierAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    auto universe = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), vendor);
    // A scope guard: a shared_ptr runs its deleter even for a null pointer, so the services are
    // retired at the end of the test and also when an ASSERT leaves it early. Being declared
    // before the inputs and the proxy, it is destroyed after them. The captured vendor is a copy
    // and stays alive for it.
    const std::shared_ptr<void> retire(nullptr, [vendor](void*) {
        vendor->retireAllServices();
        pvtest::drain();
    });
    // No callback is passed here, unlike in the other tests, so the registrations go to the
    // service itself.
    auto inputs = std::make_unique<QJVerbenametryInputs>(universe, QJVerbenametryInputs::Windows{});
    auto proxy = vendor->proxyForService<QJFitnessMachineNotifierProtocol>(
        QJFitnessMachineNotifier_Type::kServiceName);
    ASSERT_TRUE(proxy);
    // Sends one record through the proxy and drains before returning, so that the checks after it
    // see what has been delivered. The elapsed time counts from 900: a start of 1000 gives 100 s.
    auto feed = [&](double startTime) {
        JXFitnessMachineData record;
        record.startDate = startTime;
        record.elapsedTime = startTime - 900;
        proxy->feedFitnessMachineData(record.toArchiveObject());
        pvtest::drain();
    };
    // A reference into the inputs, not to be used once they are reset at the end.
    auto& input = inputs->fitnessMachine;
    input.update(1000);
    feed(1000);
    EXPECT_TRUE(input.entries().empty()) << "no spectator stream: nothing before activation";
    ASSERT_TRUE(input.refreshActive());
    pvtest::drain();
    feed(1001);
    // A fatal check, since the next line reads the newest entry and needs one to exist.
    ASSERT_EQ(input.entries().size(), 1u);
    EXPECT_EQ(input.entries().back().startTime, 1001);
    // The refresh was made at 1000 and the window is 30 s, so 1031 is the first whole second
    // outside it. The drain lets the end of the registration take effect before the next record is
    // fed.
    input.update(1031);
    EXPECT_FALSE(input.isActive());
    pvtest::drain();
    feed(1032);
    EXPECT_EQ(input.entries().size(), 1u) << "the expiry ended the registration";
    // The inputs go first, while the service is still running, and the guard retires the service
    // afterwards.
    inputs.reset();
    pvtest::drain();
}

} // namespace
