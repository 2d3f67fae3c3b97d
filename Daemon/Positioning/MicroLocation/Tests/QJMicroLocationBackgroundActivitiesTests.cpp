// The background activities: their criteria and names, the runner's deferral between steps, the
// disabled switch, and runs through the platform scheduler onto the silo, a throwing step and a defer
// during the last step included.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationBackgroundActivities.h"

#include "Daemon/Positioning/MicroLocation/Tests/QJMicroLocationDatabaseTest.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace helpers = QJMicroLocationActivityHelpers;
using Activities = QJMicroLocationBackgroundActivities;

namespace {

struct Delegate : Activities::IBackgroundActivitiesDelegate {
    void onModelGenerated(QJMicroLocationProto::Model_ModelType) override { ++models; }
    void onWifiChannelHistogramGenerated() override { ++histograms; }
    bool isEnabled() override { return enabled; }
    std::shared_ptr<QJSilo> getSilo() override { return silo; }
    bool enabled = true;
    int models = 0;
    int histograms = 0;
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("QJMicroLocationNotifierSilo.test");
};

// An activity whose deferral answers follow a script (then false), and a work of three steps.
struct FakeActivity {
    bool shouldDefer() const { return n < script->size() ? (*script)[n++] : false; }
    void markDone() const { ended->push_back("done"); }
    void defer() const { ended->push_back("defer"); }
    std::shared_ptr<std::vector<bool>> script;
    std::shared_ptr<std::vector<std::string>> ended = std::make_shared<std::vector<std::string>>();
    mutable size_t n = 0;
};
struct FakeWork {
    using Step = std::function<void(const std::function<bool()>&)>;
    FakeWork() {
        for (int i = 0; i < 3; ++i)
            steps.emplace_back([this, i](const std::function<bool()>& shouldCancel) {
                ran.push_back(i);
                if (i == 1)
                    cancelledInside = shouldCancel();
            });
    }
    const std::vector<Step>& workSteps() const { return steps; }
    std::vector<Step> steps;
    std::vector<int> ran;
    bool cancelledInside = false;
};

// Asks the scheduler to defer once a line holding text is logged: a defer that comes while a step works.
class DeferOnLine : public PVLogSink {
public:
    explicit DeferOnLine(std::string text) : fText(std::move(text)) {}
    void write(const PVLogRecord& record) override {
        if (record.message.find(fText) != std::string::npos)
            PVBackgroundActivityScheduler::setShouldDefer(true);
    }

private:
    std::string fText;
};

int64_t intervalOf(const helpers::ActivityCriteria& criteria) {
    int64_t value = 0;
    EXPECT_TRUE(criteria.dictionary()->valueForKeyAs<PVNumber>("Interval")->getSInt64(value));
    return value;
}

class MicroLocationBackgroundActivitiesTest : public MicroLocationDatabaseTest {
protected:
    void SetUp() override {
        MicroLocationDatabaseTest::SetUp();
        PVBackgroundActivityScheduler::reset();
    }
    void TearDown() override {
        PVBackgroundActivityScheduler::setShouldDefer(false);
        PVBackgroundActivityScheduler::reset();
        pvtest::drain();
        pvsim::PowerSources::reset();
        MicroLocationDatabaseTest::TearDown();
    }
    int stateOf(const std::string& name) {
        return PVBackgroundActivityScheduler::activity(helpers::identifierForName(name))->state();
    }
    pvtest::VirtualClockScope clock;
    Delegate delegate;
};

} // namespace

TEST_F(MicroLocationBackgroundActivitiesTest, AnObserverHearsTheFiveActivitiesAndTheSchedulerNone) {
    struct Case {
        std::optional<int64_t> wattlogHours;
        int64_t wattlogInterval;
    };
    for (const Case& c : {Case{std::nullopt, 86400}, Case{2, 7200}}) {
        if (c.wattlogHours)
            set("MicroLocationsWattlogInterval", PVNumber::createSInt64(*c.wattlogHours));
        std::vector<std::string> names;
        std::vector<int64_t> intervals;
        std::vector<size_t> sizes;
        Activities activities(delegate, db(), [&](const std::string& name, const helpers::ActivityCriteria& criteria) {
            names.push_back(name);
            intervals.push_back(intervalOf(criteria));
            sizes.push_back(criteria.dictionary()->count());
            EXPECT_FALSE(criteria.dictionary()->valueForKeyAs<PVBoolean>("AllowBattery")->value());
            EXPECT_TRUE(criteria.dictionary()->valueForKeyAs<PVBoolean>("RequireScreenSleep")->value());
        });
        EXPECT_EQ(names, Activities::activityNames());
        EXPECT_EQ(intervals, (std::vector<int64_t>{86400, 86400, 86400, c.wattlogInterval, 86400}));
        EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 6, 4, 4})) << "learning is CPU and memory intensive";
        for (const std::string& name : names)
            EXPECT_FALSE(PVBackgroundActivityScheduler::activity(helpers::identifierForName(name)));
    }
}

TEST_F(MicroLocationBackgroundActivitiesTest, TheRunnerDefersBetweenSteps) {
    struct Case {
        std::vector<bool> script; // answers of shouldDefer, in the order asked
        std::vector<int> ran;
        const char* ended;
        bool cancelledInside;
    };
    const Case cases[] = {
        {{}, {0, 1, 2}, "done", false},
        {{true}, {}, "defer", false}, // before the first step: nothing runs
        // Asked before steps 0 and 1, inside step 1 (yes: it may stop early), before step 2 (yes).
        {{false, false, true, true}, {0, 1}, "defer", true},
    };
    for (const Case& c : cases) {
        FakeWork work;
        FakeActivity activity{std::make_shared<std::vector<bool>>(c.script)};
        { Activities::ActivityRunner<FakeActivity, FakeWork> runner(activity, work); }
        EXPECT_EQ(work.ran, c.ran);
        EXPECT_EQ(*activity.ended, std::vector<std::string>{c.ended});
        EXPECT_EQ(work.cancelledInside, c.cancelledInside);
    }
}

TEST_F(MicroLocationBackgroundActivitiesTest, RunsGoOntoTheSiloAndEndThroughTheScheduler) {
    pvtest::LogCapture log({.category = "Microlocation"}, kPVLogTypeDebug);
    db();
    auto activities = std::make_unique<Activities>(delegate, db());
    pvtest::drain();
    for (const std::string& name : Activities::activityNames())
        EXPECT_TRUE(log.contains("Checking in for " + name));

    ASSERT_TRUE(PVBackgroundActivityScheduler::runNow(helpers::identifierForName("MicroLocationMaintenance")));
    pvtest::drain();
    EXPECT_TRUE(log.contains("Did delete old data"));
    EXPECT_NE(stateOf("MicroLocationMaintenance"), helpers::kContinue) << "ended";

    // Disabled: learning ends done without a learner; maintenance still runs.
    delegate.enabled = false;
    log.clear();
    ASSERT_TRUE(PVBackgroundActivityScheduler::runNow(helpers::identifierForName("MicroLocationLearning")));
    pvtest::drain();
    EXPECT_TRUE(log.contains("but Microlocations are disabled.")); // the name is a private argument
    EXPECT_NE(stateOf("MicroLocationLearning"), helpers::kContinue);

    // Deferred before the first step: no step runs and the run ends deferred.
    PVBackgroundActivityScheduler::setShouldDefer(true);
    log.clear();
    ASSERT_TRUE(PVBackgroundActivityScheduler::runNow(helpers::identifierForName("MicroLocationMaintenance")));
    pvtest::drain();
    EXPECT_FALSE(log.contains("delete old data"));
    EXPECT_FALSE(log.contains("#Warning Unable to mark activity"));
    PVBackgroundActivityScheduler::setShouldDefer(false);

    // Going, the registrations remove their activities.
    activities.reset();
    for (const std::string& name : Activities::activityNames())
        EXPECT_FALSE(PVBackgroundActivityScheduler::activity(helpers::identifierForName(name)));
}

// A defer asked while a run's last step works. The analytics stop and store nothing, so their run ends
// deferred and the scheduler runs it again after its retry delay, when the readings of the day before
// yesterday are counted; so does the learning of its last model type (NOTES, enabled here with
// PIVELLA), which is learnt and stored by the second run. The power-log report finishes its report, so
// its run ends done and the report is not written twice.
TEST_F(MicroLocationBackgroundActivitiesTest,
       ADeferDuringTheLastStepEndsTheRunDeferredOnlyWhenTheStepStopped) {
    struct Case {
        const char* name;
        const char* line; // logged as the step begins (analytics, learning) or ends (power log)
        size_t linesAfterRetry;
    };
    const Case cases[] = {{"MicroLocationAnalytics", "analyzing WiFi channels", 2},
                          {"MicroLocationLearning", "\"modelType\":2,", 2},
                          {"MicroLocationWattlog", "microlocation metrics", 1}};
    pvsim::PowerSources::set(1, PVDictionary::create({{"ExternalConnected", PVBoolean::create(true)}}));
    set("MicroLocationsEnabledModelTypes",
        PVArray::create({PVBoolean::trueValue(), PVBoolean::falseValue(), PVBoolean::trueValue()}));
    // Both learn from recordings an application launch (event type 2) triggered.
    set("MicroLocationsRecordingEventsForModel",
        PVDictionary::create({{"PIVELLA", PVNumber::createLong(4)}, {"NOTES", PVNumber::createLong(4)}}));
    set("MicroLocationsMinimumDurationForFingerprint", PVNumber::createDouble(0.0)); // one scan each
    for (uint8_t n : {1, 2})
        recordLearning(n, "home", 1, {6, 11}); // the day before yesterday

    auto activities = std::make_unique<Activities>(delegate, db());
    pvtest::drain();
    for (const Case& c : cases) {
        pvtest::LogCapture log({.category = "Microlocation"}, kPVLogTypeDebug);
        auto activity = PVBackgroundActivityScheduler::activity(helpers::identifierForName(c.name));
        ASSERT_TRUE(activity) << c.name;
        // The scheduler runs a deferred run again after its delay, a finished one after its interval.
        auto criteria = PVMutableDictionary::createCopy(*activity->copyCriteria());
        criteria->setValue(PVBackgroundActivityCriteria::kDelay, PVNumber::createSInt64(600));
        activity->setCriteria(criteria);

        auto deferOnLine = std::make_shared<DeferOnLine>(c.line);
        PVLogAddSink(deferOnLine);
        ASSERT_TRUE(PVBackgroundActivityScheduler::runNow(helpers::identifierForName(c.name)));
        pvtest::drain();
        PVLogRemoveSink(deferOnLine);
        PVBackgroundActivityScheduler::setShouldDefer(false);
        EXPECT_EQ(log.count(c.line), 1u) << c.name;

        clock.advance(600);
        pvtest::drain();
        EXPECT_EQ(log.count(c.line), c.linesAfterRetry) << c.name;
        EXPECT_NE(activity->state(), helpers::kContinue) << c.name << " ended";
        EXPECT_FALSE(log.contains("#Warning")) << c.name;
    }
    EXPECT_EQ(delegate.histograms, 1) << "the analytics' second run stored the day's histogram";
    EXPECT_TRUE(db().getMostRecentModelOfModelType(QJMicroLocationProto::Model::NOTES))
        << "the learning's second run stored the last model type";
}

TEST_F(MicroLocationBackgroundActivitiesTest, AThrowingStepEndsItsRunAsDone) {
    pvtest::LogCapture log;
    FakeWork work;
    work.steps[1] = [](const std::function<bool()>&) { throw std::runtime_error("disk I/O error"); };
    FakeActivity activity{std::make_shared<std::vector<bool>>()};
    EXPECT_THROW(({ Activities::ActivityRunner<FakeActivity, FakeWork> runner(activity, work); }), std::runtime_error)
        << "the runner itself lets it pass";

    // A run catches it and ends done, with the unfinished-run lines.
    FakeActivity again{std::make_shared<std::vector<bool>>()};
    Activities::runWork("MicroLocationSample", again, [] {
        auto throwing = std::make_unique<FakeWork>();
        throwing->steps[0] = [](const std::function<bool()>&) { throw std::runtime_error("disk I/O error"); };
        return throwing;
    });
    EXPECT_EQ(*again.ended, std::vector<std::string>{"done"});
    EXPECT_TRUE(log.contains("Background activity MicroLocationSample threw: disk I/O error"));
    EXPECT_TRUE(log.contains("#Warning Activity didn't complete before the runner was destroyed."));
    EXPECT_TRUE(log.contains("Assert Failed, ", {.subsystem = "com.veltrix.vantaged.Legacy", .type = kPVLogTypeFault}));
}

TEST_F(MicroLocationBackgroundActivitiesTest, OnlyAnalyticsLearningAndThePowerLogReportWaitForTheSwitch) {
    db();
    auto activities = std::make_unique<Activities>(delegate, db());
    pvtest::drain();
    delegate.enabled = false;
    const std::pair<const char*, bool> gated[] = {{"MicroLocationMaintenance", false},
                                                  {"MicroLocationAnalytics", true},
                                                  {"MicroLocationLearning", true},
                                                  {"MicroLocationWattlog", true},
                                                  {"MicroLocationMTXMetrics", false}};
    for (const auto& [name, waits] : gated) {
        pvtest::LogCapture log({.category = "Microlocation"}, kPVLogTypeDebug);
        ASSERT_TRUE(PVBackgroundActivityScheduler::runNow(helpers::identifierForName(name))) << name;
        pvtest::drain();
        EXPECT_EQ(log.count("but Microlocations are disabled."), waits ? 1u : 0u) << name;
        EXPECT_FALSE(log.contains("#Warning Activity didn't complete")) << name;
        EXPECT_NE(stateOf(name), helpers::kContinue) << name << " ended";
    }
    EXPECT_EQ(delegate.models, 0);
}

TEST_F(MicroLocationBackgroundActivitiesTest, ARegistrationHandsOnlyRunsToItsHandlerAndLogsARefusedChange) {
    pvtest::LogCapture log({.category = "Microlocation"}, kPVLogTypeDebug);
    const std::string identifier = helpers::identifierForName("MicroLocationProbe");
    std::vector<int> seen; // the activity's state as the handler found it
    std::optional<helpers::ScheduledActivity> run;
    {
        helpers::ActivityRegistration registration(
            "MicroLocationProbe",
            helpers::makeCriteria(helpers::interval(3600),
                                  helpers::priority(PVBackgroundActivityCriteria::kPriorityMaintenance),
                                  helpers::allowBattery(true), helpers::requireScreenSleep(false)),
            [&](helpers::ScheduledActivity activity) {
                seen.push_back(activity.activity()->state());
                run = activity;
            });
        pvtest::drain();
        EXPECT_TRUE(log.contains("Checking in for MicroLocationProbe"));
        EXPECT_TRUE(seen.empty()) << "a check-in only logs";

        ASSERT_TRUE(PVBackgroundActivityScheduler::runNow(identifier));
        EXPECT_EQ(seen, std::vector<int>{helpers::kContinue}) << "moved to continue before the handler";
        EXPECT_EQ(PVBackgroundActivityScheduler::activity(identifier)->state(), helpers::kContinue)
            << "the run stays open after the block returns";
        ASSERT_TRUE(run);
        run->markDone();
        const int after = run->activity()->state();
        EXPECT_NE(after, helpers::kContinue);

        // The run is over: the scheduler refuses a deferral, which is logged and changes nothing.
        log.clear();
        run->defer();
        EXPECT_TRUE(log.contains("#Warning Unable to mark activity as 3. current state is " + std::to_string(after),
                                 {.type = kPVLogTypeDefault}));
        EXPECT_EQ(run->activity()->state(), after);
    }
    EXPECT_FALSE(PVBackgroundActivityScheduler::activity(identifier)) << "gone with its registration";
}
