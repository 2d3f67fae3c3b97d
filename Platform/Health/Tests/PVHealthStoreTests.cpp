#include "Platform/Health/PVHealthStore.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
           "</dict></plist>\n";
}

std::string workout(double start, double end, int type, const char* device = nullptr, bool preferred = true) {
    std::string w = "<dict><key>Start</key><real>" + std::to_string(start) + "</real><key>End</key><real>" +
                    std::to_string(end) + "</real><key>ActivityType</key><integer>" + std::to_string(type) +
                    "</integer>";
    if (device)
        w += std::string("<key>Device</key><string>") + device + "</string>";
    if (!preferred)
        w += "<key>PreferredSource</key><false/>";
    return w + "</dict>";
}

const std::string kWorkouts =
    plist("<key>Workouts</key><array>" + workout(0, 100, 37, "Phone") + workout(50, 400, 52) +
          workout(300, 900, 13, "Watch", false) + "</array>");

TEST(HealthStore, WatchWorkoutsOverlappingTheDatesAtMostTheLimit) {
    pvtest::TemporaryRoot root;
    root.writeFile("etc/vantaged/health.plist", kWorkouts);
    EXPECT_TRUE(PVHealthStore::isHealthDataAvailable());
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
        EXPECT_EQ(types, c.types) << c.start << ".." << c.end << " limit " << c.limit;
    }
    EXPECT_FALSE(PVHealthStore::queryWorkoutSamples(300, 900, true, 0).samples.back().fromPreferredSource);
}

TEST(HealthStore, ErrorsUnavailabilityAndTheShippedDefault) {
    pvtest::TemporaryRoot root;
    // Without a fixture in the root, the shipped one: available, no workouts.
    EXPECT_TRUE(PVHealthStore::isHealthDataAvailable());
    EXPECT_TRUE(PVHealthStore::queryWorkoutSamples(0, 1e9, true, 1).samples.empty());
    root.writeFile("etc/vantaged/health.plist", plist("<key>Error</key><integer>6</integer>"));
    EXPECT_EQ(PVHealthStore::queryWorkoutSamples(0, 1e9, true, 1).error, 6);
    root.writeFile("etc/vantaged/health.plist", plist("<key>Available</key><false/>"));
    EXPECT_FALSE(PVHealthStore::isHealthDataAvailable());
}

TEST(HealthStore, FixturesBreakingTheRulesAreRefusedWhole) {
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
    };
    for (const auto& c : cases) {
        const auto parsed = pvsim::Health::parseFixture(c.text);
        EXPECT_FALSE(parsed.ok()) << c.why;
        EXPECT_TRUE(parsed.fixture.workouts.empty()) << c.why;
    }
    const auto huge = pvsim::Health::parseFixture(
        plist("<key>Workouts</key><array><dict><key>Start</key><real>0</real><key>End</key><real>1</real>"
              "<key>ActivityType</key><integer>4294967296</integer></dict></array>"));
    EXPECT_NE(huge.error.find("ActivityType"), std::string::npos);
    const auto nan = pvsim::Health::parseFixture(
        plist("<key>Workouts</key><array><dict><key>Start</key><real>nan</real><key>End</key><real>1</real>"
              "<key>ActivityType</key><integer>1</integer></dict></array>"));
    EXPECT_FALSE(nan.ok());
}

TEST(HealthStore, BoundedRandomFixturesNeverCrash) {
    std::mt19937 random(20261228);
    const std::string alphabet = "<>/=\"0123456789.-eaknrtyWS ";
    for (int round = 0; round < 2000; ++round) {
        std::string text = kWorkouts;
        for (int e = 1 + int(random() % 6); e > 0; --e) {
            const size_t at = random() % (text.size() + 1);
            if (random() % 2)
                text.insert(at, 1, alphabet[random() % alphabet.size()]);
            else if (at < text.size())
                text.erase(at, 1);
        }
        const auto parsed = pvsim::Health::parseFixture(text);
        if (!parsed.ok()) {
            EXPECT_TRUE(parsed.fixture.workouts.empty());
        }
        for (const auto& w : parsed.fixture.workouts)
            EXPECT_LE(w.start, w.end);
    }
}

} // namespace
