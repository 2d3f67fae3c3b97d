/*
 * Checks the simulated health store against property-list fixtures written below a temporary root
 * and against records added through pvsim::Health. Small string builders put the fixture text
 * together; the plain tests query the store synchronously or hand text straight to the parser. The
 * tests on the HealthStoreQueries fixture ask asynchronous queries, whose handlers run on the
 * store's queue, so a test has to drain before it reads what a handler wrote. Handlers there often
 * capture locals by reference, which makes a drain inside the test body necessary before those
 * locals go away. Simulation state is shared by the whole process and is reset around each of
 * these fixture-based tests.
 */
#include "Platform/Health/PVHealthStore.h"

#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <numeric>

#include <cmath>
#include <memory>
#include <random>
#include <tuple>
#include <string>
#include <sys/stat.h>

namespace {

// The body is pasted in as it stands, without escaping, so a caller can pass malformed or wrongly
// typed entries on purpose.
std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
           "</dict></plist>\n";
}

// The text ends in "</dict>", which is 7 characters. Tests rely on this: replace(size() - 7, 0,
// extra) inserts further keys just before the closing tag. Anything appended after that tag would
// break those insertions.
std::string workout(double start, double end, int type, const char* device = nullptr, bool preferred = true) {
    std::string w = "<dict><key>Start</key><real>" + std::to_string(start) + "</real><key>End</key><real>" +
                    std::to_string(end) + "</real><key>ActivityType</key><integer>" + std::to_string(type) +
                    "</integer>";
    // Without a device the key is left out, and the store then takes the workout for a watch's:
    // type 52 in kWorkouts names no device and still passes the watch-only queries.
    if (device)
        w += std::string("<key>Device</key><string>") + device + "</string>";
    // The key is written only for false, so the other workouts exercise the parser's handling of
    // an absent key.
    if (!preferred)
        w += "<key>PreferredSource</key><false/>";
    return w + "</dict>";
}

// The bundle must not be null, since it is appended to a std::string. The product type is the same
// for each bundle, so sources built here differ only by bundle identifier.
std::string source(const char* bundle) {
    return std::string("<key>Source</key><dict><key>Name</key><string>App</string><key>BundleIdentifier</key>"
                       "<string>") +
           bundle + "</string><key>ProductType</key><string>VXWatch79,1</string></dict>";
}

// A null bundle leaves the Source key out altogether, which gives a sample without a source; the
// check has to come before source() is called.
std::string sample(const std::string& type, double start, double end, double value, const char* bundle = nullptr) {
    return "<dict><key>Type</key><string>" + type + "</string><key>Start</key><real>" + std::to_string(start) +
           "</real><key>End</key><real>" + std::to_string(end) + "</real><key>Value</key><real>" +
           std::to_string(value) + "</real><key>Unit</key><string>count/min</string>" +
           (bundle ? source(bundle) : std::string()) + "</dict>";
}

// Unlike a sample, a step count here carries a source in every case, so the bundle must not be
// null.
std::string steps(double start, double end, double count, const char* bundle = "com.veltrix.vantaged") {
    return "<dict><key>Start</key><real>" + std::to_string(start) + "</real><key>End</key><real>" +
           std::to_string(end) + "</real><key>Count</key><real>" + std::to_string(count) + "</real>" +
           source(bundle) + "</dict>";
}

// Three overlapping workouts: a phone's (0 to 100), one with no device named (50 to 400) and a
// watch's that is not from the preferred source (300 to 900). The random-edit test at the end also
// starts from this text.
const std::string kWorkouts =
    plist("<key>Workouts</key><array>" + workout(0, 100, 37, "Phone") + workout(50, 400, 52) +
          workout(300, 900, 13, "Watch", false) + "</array>");

TEST(HealthStore, WatchWorkoutsOverlappingTheDatesAtMostTheLimit) {
    pvtest::TemporaryRoot root;
    root.writeFile("etc/vantaged/health.plist", kWorkouts);
    EXPECT_TRUE(PVHealthStore::isHealthDataAvailable());
    // A limit of 0 means no limit. Overlap is enough for a match: 500..600 lies inside the workout
    // 300..900 and finds type 13. The range 0..40 finds nothing, because the phone's workout is
    // filtered out and type 52 starts only at 50.
    const struct {
        double start, end;
        bool watchOnly;
        size_t limit;
        std::vector<int32_t> types;
    } cases[] = {
        {0, 1000, true, 0, {52, 13}}, {0, 1000, true, 1, {52}},  {0, 1000, false, 0, {37, 52, 13}},
        {500, 600, true, 1, {13}},    {1000, 2000, true, 1, {}}, {0, 40, true, 1, {}},
    };
    for (const auto& c : cases) {
        const auto query = PVHealthStore::queryWorkoutSamples(c.start, c.end, c.watchOnly, c.limit);
        EXPECT_EQ(query.error, 0);
        std::vector<int32_t> types;
        for (const auto& s : query.samples)
            types.push_back(s.activityType);
        // Comparing whole vectors checks the order too: with limit 1 the range 0..1000 must give
        // 52, the earlier of the two watch workouts, not 13.
        EXPECT_EQ(types, c.types) << c.start << ".." << c.end << " limit " << c.limit;
    }
    // Two workouts match here, 52 and 13; the last is 13, the one written with PreferredSource
    // false.
    EXPECT_FALSE(PVHealthStore::queryWorkoutSamples(300, 900, true, 0).samples.back().fromPreferredSource);
}

TEST(HealthStore, ErrorsUnavailabilityAndTheShippedDefault) {
    pvtest::TemporaryRoot root;
    // Without a fixture in the root, the shipped one: available, no workouts.
    EXPECT_TRUE(PVHealthStore::isHealthDataAvailable());
    EXPECT_TRUE(PVHealthStore::queryWorkoutSamples(0, 1e9, true, 1).samples.empty());
    // The file is rewritten within the same test, so the expectations hold only if the store
    // notices the new content instead of keeping an earlier parse.
    root.writeFile("etc/vantaged/health.plist", plist("<key>Error</key><integer>6</integer>"));
    // The fixture's error number comes back unchanged as the query's error.
    EXPECT_EQ(PVHealthStore::queryWorkoutSamples(0, 1e9, true, 1).error, 6);
    root.writeFile("etc/vantaged/health.plist", plist("<key>Available</key><false/>"));
    EXPECT_FALSE(PVHealthStore::isHealthDataAvailable());
}

TEST(HealthStore, FixturesBreakingTheRulesAreRefusedWhole) {
    // Each text breaks one rule. The label "why" only names the case in a failure message; it is
    // not compared with the parser's own error text.
    const struct {
        const char* why;
        std::string text;
    } cases[] = {
        {"not a property list", "garbage"},
        {"not a dictionary", "<plist version=\"1.0\"><array/></plist>"},
        {"Available", plist("<key>Available</key><integer>1</integer>")},
        {"Error", plist("<key>Error</key><real>1.5</real>")},
        {"Workouts", plist("<key>Workouts</key><dict/>")},
        {"workout 1", plist("<key>Workouts</key><array>" + workout(0, 1, 1) + "<string>x</string></array>")},
        {"Start", plist("<key>Workouts</key><array>" + workout(9, 1, 1) + "</array>")},
        {"Device", plist("<key>Workouts</key><array>" + workout(0, 1, 1, "Tablet") + "</array>")},
        {"ActivityType", plist("<key>Workouts</key><array><dict><key>Start</key><real>0</real><key>End</key>"
                               "<real>1</real></dict></array>")},
        {"Source", plist("<key>Workouts</key><array>" +
                         workout(0, 1, 1).replace(workout(0, 1, 1).size() - 7, 0,
                                                  "<key>Source</key><string>x</string>") +
                         "</array>")},
        {"Samples", plist("<key>Samples</key><dict/>")},
        {"sample 0", plist("<key>Samples</key><array>" + sample("", 0, 1, 50) + "</array>")},
        {"Value", plist("<key>Samples</key><array><dict><key>Type</key><string>T</string><key>Start</key>"
                        "<real>0</real><key>End</key><real>1</real></dict></array>")},
        {"Unit",
         plist("<key>Samples</key><array><dict><key>Type</key><string>T</string><key>Start</key>"
               "<real>0</real><key>End</key><real>1</real><key>Value</key><real>1</real><key>Unit</key>"
               "<integer>1</integer></dict></array>")},
        {"Metadata", plist("<key>Samples</key><array><dict><key>Type</key><string>T</string><key>Start</key>"
                           "<real>0</real><key>End</key><real>1</real><key>Value</key><real>1</real>"
                           "<key>Metadata</key><array/></dict></array>")},
        {"Energy",
         plist("<key>Workouts</key><array>" +
               workout(0, 1, 1).replace(workout(0, 1, 1).size() - 7, 0, "<key>Energy</key><real>-1</real>") +
               "</array>")},
        {"Energy type", plist("<key>Workouts</key><array>" +
                              workout(0, 1, 1).replace(workout(0, 1, 1).size() - 7, 0,
                                                       "<key>Energy</key><string>9</string>") +
                              "</array>")},
        {"Count", plist("<key>StepCounts</key><array>" + steps(0, 10, -1) + "</array>")},
        {"step count 0", plist("<key>StepCounts</key><array>" + steps(10, 0, 5) + "</array>")},
    };
    for (const auto& c : cases) {
        const auto parsed = pvsim::Health::parseFixture(c.text);
        EXPECT_FALSE(parsed.ok()) << c.why;
        // This matters most for "workout 1": its entry 0 is well formed, yet it must not survive
        // the refusal caused by the string that follows it.
        EXPECT_TRUE(parsed.fixture.workouts.empty()) << c.why;
    }
    // 4294967296 is 2^32. Cut to 32 bits it would become 0 and pass for a valid type, so the
    // parser has to check the range before it narrows the number.
    const auto huge = pvsim::Health::parseFixture(
        plist("<key>Workouts</key><array><dict><key>Start</key><real>0</real><key>End</key><real>1</real>"
              "<key>ActivityType</key><integer>4294967296</integer></dict></array>"));
    // The error has to name the key, which shows that the range check refused the text and not
    // some other rule.
    EXPECT_NE(huge.error.find("ActivityType"), std::string::npos);
    // Comparisons with NaN are false, so a test such as "end < start" alone would let this Start
    // through; finiteness needs a check of its own.
    const auto nan = pvsim::Health::parseFixture(
        plist("<key>Workouts</key><array><dict><key>Start</key><real>nan</real><key>End</key><real>1</real>"
              "<key>ActivityType</key><integer>1</integer></dict></array>"));
    EXPECT_FALSE(nan.ok());
}

// The asynchronous queries answer on the store's queue; the test waits for them with a drain.
class HealthStoreQueries : public ::testing::Test {
protected:
    // Runs after the clock and root members are built, so the reset happens with both in place.
    void SetUp() override { pvsim::Health::reset(); }
    // Draining comes first so that work still queued finishes before the state is cleared. The
    // test body's locals are already gone by now, so this drain cannot stand in for the one a test
    // needs when its handlers capture locals by reference.
    void TearDown() override {
        pvtest::drain();
        pvsim::Health::reset();
    }
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
};

TEST_F(HealthStoreQueries, TheNewestSampleOfATypeFromFixtureSimulationAndSaves) {
    // Times are placed relative to the virtual clock, because the query tells samples already
    // started from those still to come.
    const double now = clock.absoluteTime();
    root.writeFile("etc/vantaged/health.plist",
                   plist("<key>Samples</key><array>" + sample("RestingHeartRate", now - 900, now - 800, 55) +
                         sample("RestingHeartRate", now - 100, now - 50, 52, "com.veltrix.Health") +
                         sample("RestingHeartRate", now + 100, now + 200, 40) +
                         sample("WalkingHeartRateAverage", now - 500, now - 400, 96) + "</array>"));
    // Turns the asynchronous query into a plain call: ask, drain, return the answer. The handler
    // shares ownership of the result, so it stays valid however late the handler runs.
    auto newest = [](const char* type) {
        auto answer = std::make_shared<PVHealthStore::SampleQuery>();
        // A success has error 0, so -1 lets an unanswered query show up as a failure instead of
        // passing for an empty success.
        answer->error = -1;
        PVHealthStore::queryNewestSample(type, [answer](const PVHealthStore::SampleQuery& q) { *answer = q; });
        pvtest::drain();
        return *answer;
    };
    auto resting = newest(PVHealthStore::kTypeRestingHeartRate);
    ASSERT_EQ(resting.error, 0);
    ASSERT_EQ(resting.samples.size(), 1u);
    // Of the three resting samples, 55 started 900 s ago, 52 started 100 s ago and 40 starts in
    // 100 s. The last has the latest start but lies in the future, so 52 is the answer.
    EXPECT_EQ(resting.samples[0].value, 52) << "the newest started, not one yet to come";
    EXPECT_EQ(resting.samples[0].source.bundleIdentifier, "com.veltrix.Health");
    EXPECT_EQ(resting.samples[0].source.productType, "VXWatch79,1");
    // at(0) throws on an empty answer, so a missing sample fails the test instead of reading past
    // the end.
    EXPECT_EQ(newest(PVHealthStore::kTypeWalkingHeartRateAverage).samples.at(0).value, 96);
    EXPECT_TRUE(newest(PVHealthStore::kTypeVO2Max).samples.empty());
    // A sample the simulation adds, and a failure of the next query only.
    pvsim::Health::addSample({PVHealthStore::kTypeRestingHeartRate, now - 10, now - 5, 49, "count/min", nullptr, {}});
    // The added sample started 10 s ago, later than the fixture's 52, so the answer shows that
    // fixture and simulated samples are searched together.
    EXPECT_EQ(newest(PVHealthStore::kTypeRestingHeartRate).samples.at(0).value, 49);
    // The failure is used up by one query: the next call gets it, without samples, and the call
    // after that succeeds again.
    pvsim::Health::failNextQuery(PVHealthStore::kErrorDatabaseInaccessible);
    auto failed = newest(PVHealthStore::kTypeRestingHeartRate);
    EXPECT_EQ(failed.error, PVHealthStore::kErrorDatabaseInaccessible);
    EXPECT_TRUE(failed.samples.empty());
    EXPECT_EQ(newest(PVHealthStore::kTypeRestingHeartRate).error, 0);
    // The fixture's error answers every query.
    root.writeFile("etc/vantaged/health.plist", plist("<key>Error</key><integer>6</integer>"));
    // The simulated sample 49 is still there, but the fixture's error takes precedence over it.
    EXPECT_EQ(newest(PVHealthStore::kTypeRestingHeartRate).error, 6);
}

// Long-running anchored queries: everything at first (even nothing), then only what the store gained,
// nothing for a change that matches nothing, an error answered and retried, and silence after the stop.
TEST_F(HealthStoreQueries, AnchoredQueriesAnswerFirstAllThenOnlyWhatIsNew) {
    const double now = clock.absoluteTime();
    root.writeFile("etc/vantaged/health.plist",
                   plist("<key>Samples</key><array>" + sample("RestingHeartRate", now - 900, now - 800, 55) +
                         "</array>"));
    // These queries go on answering until they are stopped, so the handlers share ownership of the
    // lists and every answer is appended, in order.
    auto resting = std::make_shared<std::vector<PVHealthStore::SampleQuery>>();
    auto workouts = std::make_shared<std::vector<PVHealthStore::WorkoutQuery>>();
    // The returned handles are needed later: only stopQuery ends these queries.
    const auto r = PVHealthStore::startAnchoredSampleQuery(
        PVHealthStore::kTypeRestingHeartRate, [resting](const PVHealthStore::SampleQuery& q) { resting->push_back(q); });
    const auto w = PVHealthStore::startAnchoredWorkoutQuery(
        now - 60, now + 3600, true, [workouts](const PVHealthStore::WorkoutQuery& q) { workouts->push_back(q); });
    pvtest::drain();
    ASSERT_EQ(resting->size(), 1u);
    ASSERT_EQ(resting->at(0).samples.size(), 1u);
    EXPECT_EQ(resting->at(0).samples[0].value, 55);
    ASSERT_EQ(workouts->size(), 1u) << "the first answer comes even when empty";
    EXPECT_TRUE(workouts->at(0).samples.empty());
    EXPECT_EQ(pvsim::Health::runningQueryCount(), 2u);

    // A walking average matches neither the resting-rate query nor the workout query, though it
    // does change the store.
    pvsim::Health::addSample({PVHealthStore::kTypeWalkingHeartRateAverage, now, now, 90, "count/min", nullptr, {}});
    pvtest::drain();
    EXPECT_EQ(resting->size(), 1u) << "a change that matches nothing answers nothing";
    pvsim::Health::addSample({PVHealthStore::kTypeRestingHeartRate, now - 5, now, 51, "count/min", nullptr, {}});
    PVHealthStore::WorkoutSample phone;
    // Both workouts lie inside the query's window of now - 60 to now + 3600, so only the device
    // decides which one is delivered.
    phone.start = now, phone.end = now + 600, phone.activityType = 37, phone.fromWatch = false;
    pvsim::Health::addWorkout(phone);
    PVHealthStore::WorkoutSample watch = phone;
    watch.fromWatch = true, watch.activityType = 52;
    pvsim::Health::addWorkout(watch);
    pvtest::drain();
    // Exactly two answers: the sample 51 is the only change of the three that concerns this query.
    ASSERT_EQ(resting->size(), 2u);
    ASSERT_EQ(resting->at(1).samples.size(), 1u) << "only the new sample";
    EXPECT_EQ(resting->at(1).samples[0].value, 51);
    // The number of workout answers is left open, since the two additions may be handled in one
    // pass or in several; only the last answer is checked.
    ASSERT_GE(workouts->size(), 2u);
    ASSERT_EQ(workouts->back().samples.size(), 1u) << "watch workouts only";
    EXPECT_EQ(workouts->back().samples[0].activityType, 52);

    // Set before the sample is added, so that the pass started by that change is the one that
    // fails.
    pvsim::Health::failNextQuery(PVHealthStore::kErrorDatabaseInaccessible);
    pvsim::Health::addSample({PVHealthStore::kTypeRestingHeartRate, now - 4, now, 50, "count/min", nullptr, {}});
    pvtest::drain();
    // The query must report the error, but 50 may arrive either within this drain or only with the
    // next change. Both are accepted, so the whole history is searched.
    bool sawError = false, sawFifty = false;
    for (const auto& q : *resting) {
        sawError |= q.error == PVHealthStore::kErrorDatabaseInaccessible;
        for (const auto& s : q.samples)
            sawFifty |= s.value == 50;
    }
    EXPECT_TRUE(sawError);
    if (!sawFifty) {
        // The failed pass answered the error; the next change delivers what it missed.
        pvsim::Health::addSample({"Other", now, now, 1, "", nullptr, {}});
        pvtest::drain();
        // The new sample is of an unrelated type, so an answer holding 50 shows that the failed
        // pass did not mark 50 as already delivered.
        EXPECT_EQ(resting->back().samples.at(0).value, 50);
    }

    PVHealthStore::stopQuery(r);
    PVHealthStore::stopQuery(w);
    // Counted after the stop, so the comparison below covers only what happens from here on.
    const size_t answered = resting->size();
    pvsim::Health::addSample({PVHealthStore::kTypeRestingHeartRate, now - 3, now, 48, "count/min", nullptr, {}});
    pvtest::drain();
    EXPECT_EQ(resting->size(), answered) << "no answer after the stop";
    EXPECT_EQ(pvsim::Health::runningQueryCount(), 0u);
}

TEST_F(HealthStoreQueries, WorkoutsBySourceAndStepCountsOverARange) {
    root.writeFile("etc/vantaged/health.plist",
                   plist("<key>Workouts</key><array>" +
                         workout(0, 100, 37).replace(workout(0, 100, 37).size() - 7, 0, source("com.a")) +
                         workout(50, 400, 52).replace(workout(50, 400, 52).size() - 7, 0, source("com.b")) +
                         "</array><key>StepCounts</key><array>" + steps(0, 100, 200, "com.a") +
                         steps(100, 200, 100, "com.b") + steps(150, 150, 7, "com.a") + "</array>"));
    // Both workout queries append to this one list, so the expected 52, 37, 52 also checks that
    // they are answered in the order they were asked.
    std::vector<int32_t> types;
    PVHealthStore::queryWorkouts("com.b", 0, 1000, [&types](const PVHealthStore::WorkoutQuery& q) {
        for (const auto& w : q.samples)
            types.push_back(w.activityType);
    });
    // An empty bundle identifier matches any source; both workouts overlap 0..60.
    PVHealthStore::queryWorkouts("", 0, 60, [&types](const PVHealthStore::WorkoutQuery& q) {
        for (const auto& w : q.samples)
            types.push_back(w.activityType);
    });
    std::vector<std::string> sources;
    PVHealthStore::queryStepCountSources([&sources](const PVHealthStore::SourceQuery& q) {
        for (const auto& s : q.sources)
            sources.push_back(s.bundleIdentifier);
    });
    std::vector<double> counts;
    // The last handler runs only after this loop and its temporary vector are gone; it therefore
    // captures counts alone and none of the loop's bindings.
    for (const auto& [bundle, start, end] :
         std::vector<std::tuple<std::string, double, double>>{{"com.a", 0, 1000}, {"com.a", 50, 160}, {"", 50, 150}, {"com.c", 0, 1000}})
        PVHealthStore::queryCumulativeStepCount(bundle, start, end,
                                                [&counts](const PVHealthStore::StepCountQuery& q) { counts.push_back(q.steps); });
    pvtest::drain();
    EXPECT_EQ(types, (std::vector<int32_t>{52, 37, 52}));
    // com.a has two step records but is listed once.
    EXPECT_EQ(sources, (std::vector<std::string>{"com.a", "com.b"}));
    // com.a over 50..160 gets half of 200 plus the whole zero-length record of 7, so 107. All
    // sources over 50..150 give 100 + 50 + 7 = 157: the record at instant 150 counts even though
    // the range ends there. A source without records sums to 0, not to an error.
    EXPECT_EQ(counts, (std::vector<double>{207, 107, 157, 0})) << "a partly covered record counts in proportion";
}

TEST_F(HealthStoreQueries, WorkoutEnergyAndStepsOfSeveralSourcesInARange) {
    root.writeFile(
        "etc/vantaged/health.plist",
        plist("<key>Workouts</key><array>" +
              workout(0, 100, 13)
                  .replace(workout(0, 100, 13).size() - 7, 0, "<key>Energy</key><real>250.5</real>") +
              "</array><key>StepCounts</key><array>" + steps(0, 100, 200, "com.a") +
              steps(100, 200, 100, "com.b") + steps(150, 250, 40, "com.c") + "</array>"));
    // The last value is the energy burned, 12; the query must return it after the fixture's 250.5.
    pvsim::Health::addWorkout({300, 400, 52, true, true, {}, 12});
    std::vector<double> energies;
    PVHealthStore::queryWorkouts("", 0, 1000, [&energies](const PVHealthStore::WorkoutQuery& q) {
        for (const auto& w : q.samples)
            energies.push_back(w.energyBurned);
    });
    std::vector<std::string> sources;
    PVHealthStore::queryStepCountSources(100, 160, [&sources](const PVHealthStore::SourceQuery& q) {
        for (const auto& s : q.sources)
            sources.push_back(s.bundleIdentifier);
    });
    // From here on the name hides the helper steps(), so the fixture text has to be built before
    // this line. The start value -1 would reveal a query that was never answered.
    double steps = -1;
    PVHealthStore::queryCumulativeStepCount(
        std::vector<std::string>{"com.a", "com.c"}, 50, 200,
        [&steps](const PVHealthStore::StepCountQuery& q) { steps = q.steps; });
    pvtest::drain();
    EXPECT_EQ(energies, (std::vector<double>{250.5, 12}));
    // The record of com.a ends exactly at 100, where this range begins, and merely touching does
    // not count as overlap.
    EXPECT_EQ(sources, (std::vector<std::string>{"com.b", "com.c"})) << "a record ending at the start is out";
    // com.a has half its 200 steps inside 50..200. com.c has 50 of its 100 seconds inside, so 20
    // of 40. com.b is not among the chosen sources, and its 100 steps stay out.
    EXPECT_EQ(steps, 100 + 20);
}

// The day summaries take only what lies wholly inside the window: sources with their product types,
// watch workouts, hourly sums of chosen sources, a watch's stand hours and this device's flights.
TEST_F(HealthStoreQueries, DaySummariesTakeOnlyWhatLiesInsideTheWindow) {
    const PVHealthStore::Source phone{"Phone", "com.phone", "Handora9,1"};
    const PVHealthStore::Source watch{"Watch", "com.watch", "Watch7,1"};
    // The window runs from the start of day 10 to one second before the next day begins.
    const double day = 86400 * 10, end = day + 86399;
    using Record = pvsim::Health::StepCountRecord;
    // The phone's records fall into hour 0 (29), hour 1 (30) and hour 2 (400 and 100, starting at
    // 7200 s and 7400 s). The watch's 1000 and the 5000 straddling the start are large, so
    // counting either by mistake would be obvious.
    for (const Record& r : {Record{day, day + 60, 29, phone}, Record{day + 3600, day + 3700, 30, phone},
                            Record{day + 7200, day + 7300, 400, phone}, Record{day + 7400, day + 7500, 100, phone},
                            Record{day + 100, day + 200, 1000, watch}, Record{day - 10, day + 10, 5000, phone}})
        pvsim::Health::addStepCount(r);
    pvsim::Health::addWorkout({day + 10, day + 20, 13, true, true, watch, 0});
    pvsim::Health::addWorkout({day + 30, day + 40, 13, false, true, phone, 0});
    pvsim::Health::addWorkout({end - 5, end + 5, 13, true, true, watch, 0});
    // Hides the text builder of the same name and makes a sample object 60 s long, so one starting
    // at the window's end runs past it.
    auto sample = [](const char* type, double start, double value, const PVHealthStore::Source& source) {
        PVHealthStore::QuantitySample s;
        s.type = type;
        s.start = start;
        s.end = start + 60;
        s.value = value;
        s.source = source;
        return s;
    };
    pvsim::Health::addSample(sample(PVHealthStore::kTypeStandHour, day + 10, 1, watch));
    pvsim::Health::addSample(sample(PVHealthStore::kTypeStandHour, day + 4000, 1, watch));
    pvsim::Health::addSample(sample(PVHealthStore::kTypeStandHour, day + 5000, 1, phone));
    // An empty source stands for this device; the same type from the watch must not be added to
    // the sum.
    pvsim::Health::addSample(sample(PVHealthStore::kTypeFlightsClimbed, day + 10, 3, {}));
    pvsim::Health::addSample(sample(PVHealthStore::kTypeFlightsClimbed, day + 20, 2, watch));
    pvsim::Health::addSample(sample(PVHealthStore::kTypeFlightsClimbed, end, 7, {}));

    std::vector<std::string> products;
    PVHealthStore::queryStepCountSourcesInside(day, end, [&](const PVHealthStore::SourceQuery& q) {
        for (const auto& s : q.sources)
            products.push_back(s.productType);
    });
    // The start values differ from every expected result, so a handler that did not run cannot
    // pass unnoticed.
    size_t workouts = 99, standHours = 99;
    double flights = -1;
    std::vector<double> hourly;
    PVHealthStore::queryWatchWorkoutsInside(day, end, [&](const PVHealthStore::WorkoutQuery& q) { workouts = q.samples.size(); });
    PVHealthStore::queryHourlyStepCounts({phone}, day, end, [&](const PVHealthStore::HourlyStepCountQuery& q) { hourly = q.hourlySteps; });
    PVHealthStore::queryWatchStandHours(day, end, [&](const PVHealthStore::SampleCountQuery& q) { standHours = q.count; });
    PVHealthStore::queryDeviceFlightsClimbed(day, end, [&](const PVHealthStore::SampleSumQuery& q) { flights = q.sum; });
    pvtest::drain();
    long error = 0;
    // Set only after the drain above: a failure set earlier could have been used up by one of the
    // queries still waiting.
    pvsim::Health::failNextQuery(PVHealthStore::kErrorDatabaseInaccessible);
    PVHealthStore::queryWatchStandHours(day, end, [&](const PVHealthStore::SampleCountQuery& q) { error = q.error; });
    pvtest::drain();
    EXPECT_EQ(products, (std::vector<std::string>{"Handora9,1", "Watch7,1"}));
    EXPECT_EQ(workouts, 1u) << "a phone's workout and one running past the end are out";
    // The window is one second short of 24 hours but still gives 24 entries. This is an ASSERT
    // because the lines below index into the vector.
    ASSERT_EQ(hourly.size(), 24u);
    EXPECT_EQ(hourly[0], 29);
    EXPECT_EQ(hourly[1], 30);
    EXPECT_EQ(hourly[2], 500);
    // 29 + 30 + 500 = 559, so the hours not checked singly must hold nothing.
    EXPECT_EQ(std::accumulate(hourly.begin(), hourly.end(), 0.0), 559) << "the watch's and a straddling record are out";
    EXPECT_EQ(standHours, 2u);
    EXPECT_EQ(flights, 3) << "another device's flights and one running past the end are out";
    EXPECT_EQ(error, PVHealthStore::kErrorDatabaseInaccessible);
}

TEST_F(HealthStoreQueries, SavedSamplesLiveBelowTheRootAndComeBack) {
    const double now = clock.absoluteTime();
    std::vector<std::pair<bool, long>> answers;
    // Draining after each save keeps the answers in order and ties the one-shot save failure to
    // the save that follows it.
    auto save = [&answers](PVHealthStore::QuantitySample s) {
        PVHealthStore::saveSample(s, [&answers](bool saved, long error) { answers.emplace_back(saved, error); });
        pvtest::drain();
    };
    save({PVHealthStore::kTypeVO2Max, now, now, 42.5, "ml/(kg*min)", nullptr, {"vantaged", "com.veltrix.vantaged", ""}});
    save({PVHealthStore::kTypeFallEvent, now + 1, now + 1, 1, "count",
          PVDictionary::create({{"Answer", PVString::create("dismissed")}}), {}});
    pvsim::Health::failNextSave(PVHealthStore::kErrorDatabaseInaccessible);
    save({PVHealthStore::kTypeVO2Max, now, now, 40, "ml/(kg*min)", nullptr, {}});
    // An end before the start is refused as an invalid argument, and so is the empty type in the
    // next call; the set failure was already used up by the save before.
    save({PVHealthStore::kTypeVO2Max, now, now - 1, 40, "ml/(kg*min)", nullptr, {}});
    save({"", now, now, 40, "", nullptr, {}});
    EXPECT_EQ(answers, (std::vector<std::pair<bool, long>>{{true, 0},
                                                          {true, 0},
                                                          {false, PVHealthStore::kErrorDatabaseInaccessible},
                                                          {false, PVHealthStore::kErrorInvalidArgument},
                                                          {false, PVHealthStore::kErrorInvalidArgument}}));
    const auto saved = pvsim::Health::savedSamples();
    // Only the two successful saves are kept; the failed one and the two refused ones leave
    // nothing behind.
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].value, 42.5);
    EXPECT_EQ(saved[0].source.bundleIdentifier, "com.veltrix.vantaged");
    // Has to stop the test when the metadata is missing, because the next line dereferences it.
    ASSERT_TRUE(saved[1].metadata);
    EXPECT_EQ(saved[1].metadata->valueForKeyAs<PVString>("Answer")->str(), "dismissed");
    struct stat st {};
    ASSERT_EQ(::stat(pvsim::Health::savedSamplesPath().c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits of st_mode. The saved health data may be read and
    // written by its owner only, and the directory checked below is closed to others as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(root.path("var/mobile/Library/Health").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // What was saved is in the store: the newest VO2max is the saved one.
    double newest = 0;
    PVHealthStore::queryNewestSample(PVHealthStore::kTypeVO2Max,
                                     [&newest](const PVHealthStore::SampleQuery& q) { newest = q.samples.at(0).value; });
    pvtest::drain();
    EXPECT_EQ(newest, 42.5);
    // Availability: the simulation's switch over the fixture's.
    EXPECT_TRUE(PVHealthStore::isHealthDataAvailable());
    // No fixture was written in this test, so the fixture side still says available; the switch
    // has to win over it.
    pvsim::Health::setAvailable(false);
    EXPECT_FALSE(PVHealthStore::isHealthDataAvailable());
}

TEST(HealthStore, BoundedRandomFixturesNeverCrash) {
    // A fixed seed, used through the plain modulo instead of a library distribution, gives the
    // same edits on every run, so a failing round can be repeated.
    std::mt19937 random(20261228);
    const std::string alphabet = "<>/=\"0123456789.-eaknrtyWS ";
    // Holds one entry of each kind, so edits reach the parsing of samples and step counts too;
    // kWorkouts, used in the odd rounds, has workouts only.
    const std::string full = plist("<key>Workouts</key><array>" + workout(0, 100, 37, "Phone") +
                                   "</array><key>Samples</key><array>" + sample("RestingHeartRate", 0, 60, 52, "a.b") +
                                   "</array><key>StepCounts</key><array>" + steps(0, 60, 90) + "</array>");
    for (int round = 0; round < 2000; ++round) {
        std::string text = round % 2 ? kWorkouts : full;
        // One to six single-character edits keep the text close to a valid fixture, so some rounds
        // get past the property-list syntax and reach the rules on values.
        for (int e = 1 + int(random() % 6); e > 0; --e) {
            // The position may equal the text's length: an insertion there appends, while an
            // erasure is skipped.
            const size_t at = random() % (text.size() + 1);
            if (random() % 2)
                text.insert(at, 1, alphabet[random() % alphabet.size()]);
            else if (at < text.size())
                text.erase(at, 1);
        }
        const auto parsed = pvsim::Health::parseFixture(text);
        // A refusal must leave all three lists empty, whichever entry caused it.
        if (!parsed.ok()) {
            EXPECT_TRUE(parsed.fixture.workouts.empty());
            EXPECT_TRUE(parsed.fixture.samples.empty());
            EXPECT_TRUE(parsed.fixture.stepCounts.empty());
        }
        // An edited text may still be accepted, but then the rules must hold. A "-" put before the
        // End 900 of the last workout in kWorkouts gives -900, below its Start of 300, so that
        // text has to be refused.
        for (const auto& w : parsed.fixture.workouts)
            EXPECT_LE(w.start, w.end);
        for (const auto& s : parsed.fixture.samples)
            EXPECT_TRUE(s.start <= s.end && std::isfinite(s.value) && !s.type.empty());
        for (const auto& c : parsed.fixture.stepCounts)
            EXPECT_TRUE(c.start <= c.end && c.count >= 0);
    }
}

} // namespace
