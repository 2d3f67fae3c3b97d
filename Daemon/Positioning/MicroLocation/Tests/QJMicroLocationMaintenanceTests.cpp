// The maintenance steps over the real tables and the activity helpers over the platform scheduler:
// ages and model counts from the settings, the step lines, check-in and run states, refused changes.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationActivityHelpers.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationBackgroundActivities.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationMaintenance.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/Tests/QJMicroLocationDatabaseTest.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_micro_location_maintenance_tests {

namespace ml = QJMicroLocationProto;
namespace helpers = QJMicroLocationActivityHelpers;

namespace {

boost::uuids::uuid makeUUID(uint8_t n) {
    boost::uuids::uuid u{};
    u.data[15] = n;
    return u;
}

// The helpers store models and events of a chosen age, runAll() carries out one whole maintenance
// run, and the two counters show what is left.
class MicroLocationMaintenanceTest : public MicroLocationDatabaseTest {
protected:
    // All models are of one type, so the number to keep applies to them as a single group and
    // their times alone tell them apart.
    void addModel(uint8_t n, double time) {
        ml::Model model;
        model.set_modeltype(ml::Model::PIVELLA);
        ASSERT_TRUE(db().insertOrReplace({QJMicroLocationModelTable::Entry(makeUUID(n), time, model)}));
    }
    // The same time goes into the row and into the message, so the event has one age whichever of
    // the two is read.
    void addEvent(uint8_t n, double time) {
        ml::AppLaunch launch;
        launch.set_bundleid("com.example.app");
        using Event = QJMicroLocationRecordingEventsTable::Entry;
        ASSERT_TRUE(db().insertOrReplace(std::vector<Event>{
            Event(makeUUID(n), time, "home", QJMicroLocationProtobufHelper::createRecordingEvent(launch, time))}));
    }
    void runAll() {
        QJMicroLocationMaintenance maintenance(db());
        // Pins the number of steps: delete old data, prune models, free space. A new step fails
        // here first and needs its own outcome lines in the tests below.
        ASSERT_EQ(maintenance.workSteps().size(), 3u);
        for (const auto& step : maintenance.workSteps())
            step([] { return true; }); // never consulted
    }
    uint32_t models() { return db().numEntriesFromTriggerTable<QJMicroLocationModelTable>(); }
    uint32_t events() { return db().numEntriesFromTriggerTable<QJMicroLocationRecordingEventsTable>(); }

    pvtest::VirtualClockScope clock;
};

} // namespace

// Each case stores eight models, one to eight days old, and two events, one and ten days old. By
// default all are younger than 49 days, so both events stay and the limit of 6 alone removes two
// models. With 3 days and 2 models, the ten-day event goes, the one-day event stays, and two
// models are left.
TEST_F(MicroLocationMaintenanceTest, TheSettingsDecideTheAgeAndTheModelsKept) {
    const double now = clock.absoluteTime();
    struct Case {
        // An empty optional leaves the setting absent, so the default applies. A 0 is a real value
        // and gives a different result.
        std::optional<uint32_t> purgeDays;
        std::optional<uint32_t> modelsToKeep;
        uint32_t eventsLeft;
        uint32_t modelsLeft;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 2, 6}, // 49 days and 6 models by default (models are 1 to 8 days old)
        {0, std::nullopt, 0, 0},            // everything stamped before the run goes, models too
        {std::nullopt, 0, 2, 0},            // every model goes
        {3, 2, 1, 2},
    };
    for (const Case& c : cases) {
        // The rows are written afresh for each case because the previous run has removed some of
        // them.
        db().dropTables();
        for (uint8_t i = 1; i <= 8; ++i)
            addModel(i, now - i * 86400.0);
        addEvent(20, now - 86400.0);
        addEvent(21, now - 10 * 86400.0);
        // Tests for presence and not for a nonzero number, so a purge age of 0 is stored like any
        // other.
        if (c.purgeDays)
            set("MicroLocationsRecordingPurgeAge", PVNumber::createSInt64(*c.purgeDays));
        if (c.modelsToKeep)
            set("MicroLocationsNumModelsToKeep", PVNumber::createSInt64(*c.modelsToKeep));
        clock.advance(1);
        runAll();
        EXPECT_EQ(events(), c.eventsLeft);
        EXPECT_EQ(models(), c.modelsLeft);
        // The settings object is shared, so a value left behind would replace the default that the
        // next case or another test expects.
        QJDaemonSettings::instance()->remove("MicroLocationsRecordingPurgeAge");
        QJDaemonSettings::instance()->remove("MicroLocationsNumModelsToKeep");
    }
}

TEST_F(MicroLocationMaintenanceTest, EachStepReportsItsOutcome) {
    pvtest::LogCapture log({.category = "Microlocation"}, kPVLogTypeDebug);
    db();
    runAll();
    EXPECT_TRUE(log.contains("Did delete old data"));
    EXPECT_TRUE(log.contains("Did delete unneeded models"));
    EXPECT_TRUE(log.contains("Did free database space"));
    // The text with capitals and a trailing space matches the failure form of all three step
    // lines.
    EXPECT_FALSE(log.contains("NOT "));

    // Without a backing database every step says it did not.
    log.clear();
    // The directory in this path does not exist, so no database file can be opened there. The
    // steps must still run through and report the failure in their lines.
    QJMicroDavezadaZatabase closed("/nonexistent/dir/file.db");
    QJMicroLocationMaintenance maintenance(closed);
    for (const auto& step : maintenance.workSteps())
        step([] { return false; });
    EXPECT_TRUE(log.contains("Did NOT delete old data"));
    EXPECT_TRUE(log.contains("Did NOT delete unneeded models"));
    EXPECT_TRUE(log.contains("Did NOT free database space"));
}

// The runner asks the activity before each step. With the answers no and yes, the first step runs
// and the run is deferred before the second.
TEST_F(MicroLocationMaintenanceTest, ARunDeferredAfterTheFirstStepLeavesTheModelsForTheNext) {
    // An activity whose answers to "should defer?" follow a script, then no.
    struct ScriptedActivity {
        // Each question uses up one answer, and beyond the end of the script the answer is no. An
        // empty script therefore lets every step run.
        bool shouldDefer() const { return asked < script.size() ? script[asked++] : false; }
        void defer() const { ended->push_back("defer"); }
        void markDone() const { ended->push_back("done"); }
        std::vector<bool> script;
        // Shared, so that a copy of the activity writes to the same list that the test reads
        // afterwards.
        std::shared_ptr<std::vector<std::string>> ended = std::make_shared<std::vector<std::string>>();
        // Mutable because shouldDefer() is const but has to move on to the next answer.
        mutable size_t asked = 0;
    };
    using Runner = QJMicroLocationBackgroundActivities::ActivityRunner<ScriptedActivity, QJMicroLocationMaintenance>;
    const double now = clock.absoluteTime();
    for (uint8_t i = 1; i <= 8; ++i)
        addModel(i, now - i * 86400.0);
    addEvent(20, now - 86400.0);
    addEvent(21, now - 60 * 86400.0); // older than the default 49 days
    clock.advance(1);

    pvtest::LogCapture log({.category = "Microlocation"}, kPVLogTypeDebug);
    ScriptedActivity first{{false, true}};
    {
        QJMicroLocationMaintenance maintenance(db());
        // Creating the runner is what carries out the run; no further call starts it, and the
        // outcome can be read straight away.
        Runner runner(first, maintenance);
        EXPECT_EQ(runner.outcome(), QJMicroLocationBackgroundActivities::Outcome::kDeferred);
    }
    // Comparing the whole list also shows that a deferred run is not marked done as well.
    EXPECT_EQ(*first.ended, std::vector<std::string>{"defer"});
    EXPECT_EQ(events(), 1u) << "the old data went";
    EXPECT_EQ(models(), 8u) << "pruning waits for the next run";
    EXPECT_TRUE(log.contains("Did delete old data"));
    // The start of the line is left out on purpose: this part occurs in both the success and the
    // failure wording, so its absence shows that the step did not run at all.
    EXPECT_FALSE(log.contains("delete unneeded models"));
    EXPECT_FALSE(log.contains("free database space"));

    // The next run starts again from the first step and ends done.
    ScriptedActivity second{{}};
    {
        QJMicroLocationMaintenance maintenance(db());
        Runner runner(second, maintenance);
    }
    EXPECT_EQ(*second.ended, std::vector<std::string>{"done"});
    EXPECT_EQ(models(), 6u);
    EXPECT_TRUE(log.contains("Did free database space"));
}

namespace {

// The scheduler is static state shared by all tests. It is reset on both sides of each test, and
// the drain at the end lets work that is still queued finish before the next test starts.
class MicroLocationActivityHelpersTest : public ::testing::Test {
protected:
    void SetUp() override { PVBackgroundActivityScheduler::reset(); }
    void TearDown() override {
        PVBackgroundActivityScheduler::reset();
        pvtest::drain();
    }
    static helpers::ActivityCriteria criteria() {
        return helpers::makeCriteria(helpers::interval(86400), helpers::priority("Maintenance"),
                                     helpers::allowBattery(true), helpers::requireScreenSleep(false));
    }
    pvtest::VirtualClockScope clock;
};

} // namespace

// Each helper adds one entry under its own key, and the values are chosen so that true and false
// both occur among the flags.
TEST_F(MicroLocationActivityHelpersTest, CriteriaHoldTheirEntriesOfEachKind) {
    const helpers::ActivityCriteria six = helpers::makeCriteria(
        helpers::interval(7200), helpers::priority("Maintenance"), helpers::allowBattery(false),
        helpers::requireScreenSleep(true), helpers::cpuIntensive(true), helpers::memoryIntensive(true));
    const PVDictionaryRef& d = six.dictionary();
    int64_t interval = 0;
    ASSERT_TRUE(d->valueForKeyAs<PVNumber>("Interval")->getSInt64(interval));
    EXPECT_EQ(interval, 7200);
    EXPECT_EQ(d->valueForKeyAs<PVString>("Priority")->str(), "Maintenance");
    EXPECT_FALSE(d->valueForKeyAs<PVBoolean>("AllowBattery")->value());
    EXPECT_TRUE(d->valueForKeyAs<PVBoolean>("RequireScreenSleep")->value());
    EXPECT_TRUE(d->valueForKeyAs<PVBoolean>("CPUIntensive")->value());
    EXPECT_TRUE(d->valueForKeyAs<PVBoolean>("MemoryIntensive")->value());
    // Four entries were given and four are there, so makeCriteria() adds no defaults for the kinds
    // left out.
    EXPECT_EQ(criteria().dictionary()->count(), 4u);
}

TEST_F(MicroLocationActivityHelpersTest, ACheckInOnlyLogsAndARunContinuesBeforeTheHandler) {
    pvtest::LogCapture log({.category = "Microlocation"}, kPVLogTypeDebug);
    // Declared before the registration because the handler holds a reference to it.
    std::vector<int> statesSeen;
    auto registration = std::make_unique<helpers::ActivityRegistration>(
        "MicroLocationSample", criteria(),
        [&](helpers::ScheduledActivity activity) { statesSeen.push_back(activity.activity()->state()); });
    // The check-in arrives through a queue, so it has to be drained before the log line can be
    // expected.
    pvtest::drain();
    EXPECT_TRUE(log.contains("Checking in for MicroLocationSample"));
    EXPECT_TRUE(statesSeen.empty()) << "the check-in does not call the handler";
    // The scheduler knows the activity by the given name behind a fixed prefix, while the log line
    // uses the bare name.
    ASSERT_TRUE(PVBackgroundActivityScheduler::runNow("com.veltrix.vantaged.MicroLocationSample"));
    // The handler already sees the continue state, so the state is changed before the handler is
    // called and not after it returns.
    EXPECT_EQ(statesSeen, std::vector<int>{helpers::kContinue});
    EXPECT_EQ(PVBackgroundActivityScheduler::activity("com.veltrix.vantaged.MicroLocationSample")->state(),
              helpers::kContinue)
        << "the run stays open after the handler";

    // Going, the registration removes the identifier it registered.
    registration.reset();
    EXPECT_FALSE(PVBackgroundActivityScheduler::activity("com.veltrix.vantaged.MicroLocationSample"));
}

TEST_F(MicroLocationActivityHelpersTest, ARefusedStateChangeWarnsWithBothStates) {
    pvtest::LogCapture log({.category = "Microlocation"});
    // The handler keeps a copy, which lets the test finish the run after the handler has returned,
    // as work that goes on elsewhere would.
    std::optional<helpers::ScheduledActivity> kept;
    helpers::ActivityRegistration registration("MicroLocationSample", criteria(),
                                               [&](helpers::ScheduledActivity activity) { kept = activity; });
    ASSERT_TRUE(PVBackgroundActivityScheduler::runNow("com.veltrix.vantaged.MicroLocationSample"));
    ASSERT_TRUE(kept);
    kept->markDone();
    EXPECT_FALSE(log.contains("#Warning"));
    // Read after markDone(), so that the warning and the final check can be compared with the
    // state the refused change must leave alone.
    const int after = kept->activity()->state();
    // The warning gives the state asked for, 3, and then the current one. The refusal shows up in
    // the log and the state stays as it was.
    kept->defer(); // a finished run cannot defer
    EXPECT_TRUE(log.contains("#Warning Unable to mark activity as 3. current state is " + std::to_string(after)));
    EXPECT_EQ(kept->activity()->state(), after);
}

}  // namespace qj_micro_location_maintenance_tests
