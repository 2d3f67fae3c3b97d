// The simulated routine framework: the script's parser (shapes, bounds, random bytes), its visits and
// locations of interest as the manager answers them.
#include "Platform/Routine/YKRoutineManager.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVWorldClock.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <random>

namespace {
// Builds the XML text of a routine script. A null list leaves its key out altogether, which lets a
// test tell a missing list from an empty one; the extra pairs go in first, so a list argument
// would replace an extra of the same name.
std::string script(const PVTypeRef& locations, const PVTypeRef& visits = nullptr,
                   std::initializer_list<std::pair<const char*, PVTypeRef>> more = {}) {
    PVMutableDictionaryRef top = PVMutableDictionary::create();
    for (const auto& [key, value] : more)
        top->setValue(key, value);
    if (locations)
        top->setValue("LocationsOfInterest", locations);
    if (visits)
        top->setValue("Visits", visits);
    PVDataRef data = PVPropertyListCreateData(top, kPVPropertyListXMLFormat_v1_0);
    // The length is passed on because the string carries raw bytes for the parser, which takes a
    // pointer and a size and needs no terminator.
    return std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
}
PVDictionaryRef loi(PVTypeRef type, double latitude, double longitude) {
    return PVDictionary::create({{"Type", std::move(type)},
                                 {"Latitude", PVNumber::createDouble(latitude)},
                                 {"Longitude", PVNumber::createDouble(longitude)}});
}
// Without an exit the key is left out, which the parser reads as a visit that has not ended.
PVDictionaryRef visit(double latitude, double entry, std::optional<double> exit) {
    PVMutableDictionaryRef v = PVMutableDictionary::create();
    v->setValue("Latitude", PVNumber::createDouble(latitude));
    v->setValue("Longitude", PVNumber::createDouble(6.6));
    v->setValue("Entry", PVNumber::createDouble(entry));
    if (exit)
        v->setValue("Exit", PVNumber::createDouble(*exit));
    return v;
}
} // namespace

TEST(RoutineScript, EntriesOfTheRightShapeAreReadAndOthersSkipped) {
    // Only the first and the last entry are good. Between them stand a type that is text, a
    // latitude of 91, a type of 0.5 and an entry that is no dictionary; each is dropped alone, and
    // the order of the others is kept.
    const std::string text = script(PVArray::create({loi(PVNumber::createLong(0), 46.5, 6.6),
                                                     loi(PVString::create("home"), 46.5, 6.6),
                                                     loi(PVNumber::createLong(1), 91, 6.6),
                                                     loi(PVNumber::createDouble(0.5), 46.5, 6.6),
                                                     PVString::create("x"),
                                                     loi(PVNumber::createLong(-1), -46.5, -6.6)}));
    const auto parsed = YKRoutineParseScript(text.data(), text.size());
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->locationsOfInterest.size(), 2u);
    EXPECT_EQ(parsed->locationsOfInterest[0].type, 0);
    EXPECT_EQ(parsed->locationsOfInterest[1].type, -1);
    EXPECT_FALSE(YKRoutineParseScript("nope", 4));
    const std::string notAList = script(PVString::create("x"));
    EXPECT_FALSE(YKRoutineParseScript(notAList.data(), notAList.size()));
    EXPECT_FALSE(YKRoutineParseScript(nullptr, 0));
}

TEST(RoutineScript, VisitsNeedACoordinateAndAnEntryNotAfterTheirExit) {
    // The first two visits pass, the second one without an end. The third has a latitude of 95,
    // and the fourth starts at 200 but ends at 160.
    const std::string text =
        script(nullptr, PVArray::create({visit(46.5, 100, 160), visit(46.5, 100, std::nullopt),
                                         visit(95, 100, 160), visit(46.5, 200, 160)}));
    const auto parsed = YKRoutineParseScript(text.data(), text.size());
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->visits.size(), 2u);
    EXPECT_EQ(parsed->visits[0].exit, 160);
    EXPECT_EQ(parsed->visits[0].date, 160);
    EXPECT_FALSE(parsed->visits[1].exit);
}

TEST(RoutineScript, AWorldClockAndAPeriodAreReadAndBadOnesIgnored) {
    // The second visit's exit of 2e12 seconds lies beyond the parser's limit of 1e12, so one visit
    // remains.
    const auto visits = PVArray::create({visit(46.5, 6, 12), visit(46.5, 0, 2e12)});
    const std::string world = script(nullptr, visits,
                                     {{"VisitClock", PVString::create("World")},
                                      {"VisitPeriod", PVNumber::createDouble(136.8)}});
    auto parsed = YKRoutineParseScript(world.data(), world.size());
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->worldClock);
    EXPECT_EQ(parsed->visitPeriod, 136.8);
    ASSERT_EQ(parsed->visits.size(), 1u) << "a date beyond any calendar is skipped";
    struct Case {
        PVTypeRef clock, period;
    };
    // Each case spoils both keys: a word other than "World", a number in place of text, and
    // "world" in the wrong case; then a period that is too short, one that is text and one that is
    // negative. The script still parses, with absolute dates and a period of 0, which means no
    // repeats.
    for (const Case& c : {Case{PVString::create("Wall"), PVNumber::createDouble(0.5)},
                          Case{PVNumber::createLong(1), PVString::create("60")},
                          Case{PVString::create("world"), PVNumber::createDouble(-60)}}) {
        const std::string text = script(nullptr, visits, {{"VisitClock", c.clock}, {"VisitPeriod", c.period}});
        parsed = YKRoutineParseScript(text.data(), text.size());
        ASSERT_TRUE(parsed);
        EXPECT_FALSE(parsed->worldClock);
        EXPECT_EQ(parsed->visitPeriod, 0);
    }
}

TEST(RoutineScript, BoundedRandomInput) {
    // The fixed seed gives the same 2000 inputs on each run, so a failure can be repeated.
    std::mt19937 random(114);
    const std::string good = script(PVArray::create({loi(PVNumber::createLong(0), 46.5, 6.6)}),
                                    PVArray::create({visit(46.5, 100, 160)}));
    for (int i = 0; i < 2000; ++i) {
        std::string bytes = good;
        // Up to four bytes are overwritten, as the same position may be drawn twice. Each third
        // input is then also cut to a shorter length, possibly to zero.
        for (int k = 0; k < 4; ++k)
            bytes[random() % bytes.size()] = char(random());
        if (i % 3 == 0)
            bytes.resize(random() % bytes.size());
        const auto parsed = YKRoutineParseScript(bytes.data(), bytes.size());
        // A damaged script may be refused or still parse. The undamaged text holds one location
        // and one visit, so more than that would mean entries made out of damage.
        if (parsed) {
            EXPECT_LE(parsed->locationsOfInterest.size(), 1u);
            EXPECT_LE(parsed->visits.size(), 1u);
        }
    }
}

TEST(RoutineManager, TheScriptsVisitsReachANewMonitorOnTheFrameworksQueue) {
    pvtest::TemporaryRoot root;
    // A script set by another test would win over the file written below, so it is cleared first.
    YKRoutineSimulation::setScript(std::nullopt);
    root.writeFile("var/mobile/Library/Routine/LocationsOfInterest.plist",
                   script(nullptr, PVArray::create({visit(46.5, 100, 160)})));
    std::vector<YKVisit> seen;
    {
        YKRoutineManager manager;
        manager.startMonitoringVisitsWithHandler(
            [&](std::optional<YKVisit> v, std::optional<YKRoutineError> e) {
                EXPECT_FALSE(e);
                if (v)
                    seen.push_back(*v);
            });
        // Handlers run on the framework's queue and not inside the start call; the list may be
        // read only after the queue has been emptied.
        YKRoutineSimulation::drain();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(YKRoutineSimulation::postVisit(YKVisit{}, std::nullopt));
        YKRoutineSimulation::drain();
        EXPECT_EQ(seen.size(), 2u);
        manager.stopMonitoringVisits();
        EXPECT_FALSE(YKRoutineSimulation::postVisit(YKVisit{}, std::nullopt)) << "no handler after the stop";
    }
}

namespace {
// Collects the visits a monitoring reports. The handler captures this object by pointer, so the
// log has to outlive the monitoring; the tests declare it before the manager, which is then
// destroyed first.
struct VisitLog {
    std::vector<YKVisit> seen;
    YKRoutineManager::VisitHandler handler() {
        return [this](std::optional<YKVisit> v, std::optional<YKRoutineError> e) {
            EXPECT_FALSE(e);
            if (v)
                seen.push_back(*v);
        };
    }
};
} // namespace

// A visit still to come reaches the monitor at its exit on the platform clock (one without an exit at
// its entry); one that is over already comes at once; a stop ends what was still to come.
TEST(RoutineManager, AScriptedVisitComesAtItsExit) {
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    const double now = clock.absoluteTime();
    YKRoutineScript planned;
    // Relative to now, the visits are due at -40, at +30 and, for want of an exit, at its entry of
    // +50. Only the first element spells out its type; the others take theirs from it.
    for (auto [entry, exit] : {std::pair<double, std::optional<double>>{now - 100, now - 40},
                               {now + 10, now + 30}, {now + 50, std::nullopt}}) {
        YKVisit v;
        v.latitude = 46.5;
        v.entry = entry;
        v.exit = exit;
        planned.visits.push_back(v);
    }
    YKRoutineSimulation::setScript(planned);
    VisitLog log;
    YKRoutineManager manager;
    manager.startMonitoringVisitsWithHandler(log.handler());
    YKRoutineSimulation::drain();
    ASSERT_EQ(log.seen.size(), 1u);
    EXPECT_EQ(log.seen[0].exit, now - 40);
    // At +29 the second visit is one second short of its exit; the further 1.5 seconds below bring
    // the clock to +30.5 and past it.
    clock.advance(29);
    YKRoutineSimulation::drain();
    EXPECT_EQ(log.seen.size(), 1u);
    clock.advance(1.5);
    YKRoutineSimulation::drain();
    ASSERT_EQ(log.seen.size(), 2u);
    EXPECT_EQ(log.seen[1].entry, now + 10);
    EXPECT_EQ(log.seen[1].date, now + 30);
    manager.stopMonitoringVisits();
    // The clock now stands at +90.5, well past the third visit's time of +50, so only the stop can
    // have kept it back.
    clock.advance(60);
    YKRoutineSimulation::drain();
    EXPECT_EQ(log.seen.size(), 2u) << "the visit due after the stop stays with the stopped monitoring";
    manager.startMonitoringVisitsWithHandler(log.handler());
    YKRoutineSimulation::drain();
    EXPECT_EQ(log.seen.size(), 5u) << "a new monitoring hears all three, now over";
    manager.stopMonitoringVisits();
    YKRoutineSimulation::setScript(std::nullopt);
}

// The world's script that the profile names: its visit counts from the world's start and comes again
// every loop, dated in absolute time.
TEST(RoutineManager, AWorldsVisitComesEveryLoopAtItsExit) {
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    YKRoutineSimulation::setScript(std::nullopt);
    const std::string path =
        root.writeFile("world/routine.plist", script(nullptr, PVArray::create({visit(46.5, 6, 12)}),
                                                     {{"VisitClock", PVString::create("World")},
                                                      {"VisitPeriod", PVNumber::createDouble(100)}}));
    pvtest::writeDeviceProfile(root, PVDictionary::create({{"WorldClock", PVString::create(root.path("world/clock"))},
                                                           {"Routine", PVDictionary::create({{"Script", PVString::create(path)}})}}));
    EXPECT_EQ(YKRoutineSimulation::scriptPath(), path);
    // The script counts from this start, and the expectations below measure from the clock time
    // read right after it. Both must therefore come before the clock is first advanced.
    ASSERT_NE(pvsim::profileWorldClockStart(), 0u);
    const double worldStart = clock.absoluteTime();
    clock.advance(3);
    VisitLog log;
    YKRoutineManager manager;
    manager.startMonitoringVisitsWithHandler(log.handler());
    // The world is 11.5 seconds old here, just short of the exit at 12; one more second takes it
    // past.
    clock.advance(8.5);
    YKRoutineSimulation::drain();
    EXPECT_TRUE(log.seen.empty());
    clock.advance(1);
    YKRoutineSimulation::drain();
    ASSERT_EQ(log.seen.size(), 1u);
    EXPECT_DOUBLE_EQ(log.seen[0].entry, worldStart + 6);
    EXPECT_DOUBLE_EQ(log.seen[0].exit.value_or(0), worldStart + 12);
    // At 112.5 the second round's exit at 12 + 100 has passed, and its entry is 6 + 100 after the
    // start.
    clock.advance(100);
    YKRoutineSimulation::drain();
    ASSERT_EQ(log.seen.size(), 2u);
    EXPECT_DOUBLE_EQ(log.seen[1].entry, worldStart + 106);
    manager.stopMonitoringVisits();
    clock.advance(100);
    YKRoutineSimulation::drain();
    EXPECT_EQ(log.seen.size(), 2u);
    // Monitoring again later: the latest round that is over, at once.
    manager.startMonitoringVisitsWithHandler(log.handler());
    // The world is 212.5 seconds old, so (212.5 - 12) / 100 rounds down to round 2, whose entry is
    // 6 + 200. The rounds before it are not told again.
    YKRoutineSimulation::drain();
    ASSERT_EQ(log.seen.size(), 3u);
    EXPECT_DOUBLE_EQ(log.seen[2].entry, worldStart + 206);
    manager.stopMonitoringVisits();
    PVDevice::reload();
}

TEST(RoutineManager, LocationsOfInterestOfATypeWithoutAScriptAnswerTheFrameworksCodeOne) {
    pvtest::TemporaryRoot root;
    YKRoutineSimulation::setScript(std::nullopt);
    YKRoutineManager manager;
    std::optional<YKRoutineError> error;
    bool called = false;
    // The handler writes to locals by reference, which works because the queue is drained before
    // they go out of scope. A missing script is an error for this call, whereas the other location
    // fetches answer it with an empty list.
    manager.fetchLocationsOfInterestOfTypeWithHandler(
        0, [&](std::optional<std::vector<YKLocationOfInterest>> l, std::optional<YKRoutineError> e) {
            called = true;
            EXPECT_FALSE(l);
            error = e;
        });
    YKRoutineSimulation::drain();
    ASSERT_TRUE(called);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kYKRoutineErrorDomain);
    EXPECT_EQ(error->code, 1);
}
