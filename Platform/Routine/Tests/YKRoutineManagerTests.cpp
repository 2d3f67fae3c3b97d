// The simulated routine framework: the script's parser (shapes, bounds, random bytes), its visits and
// locations of interest as the manager answers them.
#include "Platform/Routine/YKRoutineManager.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <random>

namespace {
std::string script(const PVTypeRef& locations, const PVTypeRef& visits = nullptr) {
    PVMutableDictionaryRef top = PVMutableDictionary::create();
    if (locations)
        top->setValue("LocationsOfInterest", locations);
    if (visits)
        top->setValue("Visits", visits);
    PVDataRef data = PVPropertyListCreateData(top, kPVPropertyListXMLFormat_v1_0);
    return std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
}
PVDictionaryRef loi(PVTypeRef type, double latitude, double longitude) {
    return PVDictionary::create({{"Type", std::move(type)},
                                 {"Latitude", PVNumber::createDouble(latitude)},
                                 {"Longitude", PVNumber::createDouble(longitude)}});
}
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

TEST(RoutineScript, BoundedRandomInput) {
    std::mt19937 random(114);
    const std::string good = script(PVArray::create({loi(PVNumber::createLong(0), 46.5, 6.6)}),
                                    PVArray::create({visit(46.5, 100, 160)}));
    for (int i = 0; i < 2000; ++i) {
        std::string bytes = good;
        for (int k = 0; k < 4; ++k)
            bytes[random() % bytes.size()] = char(random());
        if (i % 3 == 0)
            bytes.resize(random() % bytes.size());
        const auto parsed = YKRoutineParseScript(bytes.data(), bytes.size());
        if (parsed) {
            EXPECT_LE(parsed->locationsOfInterest.size(), 1u);
            EXPECT_LE(parsed->visits.size(), 1u);
        }
    }
}

TEST(RoutineManager, TheScriptsVisitsReachANewMonitorOnTheFrameworksQueue) {
    pvtest::TemporaryRoot root;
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
        YKRoutineSimulation::drain();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(YKRoutineSimulation::postVisit(YKVisit{}, std::nullopt));
        YKRoutineSimulation::drain();
        EXPECT_EQ(seen.size(), 2u);
        manager.stopMonitoringVisits();
        EXPECT_FALSE(YKRoutineSimulation::postVisit(YKVisit{}, std::nullopt)) << "no handler after the stop";
    }
}

TEST(RoutineManager, LocationsOfInterestOfATypeWithoutAScriptAnswerTheFrameworksCodeOne) {
    pvtest::TemporaryRoot root;
    YKRoutineSimulation::setScript(std::nullopt);
    YKRoutineManager manager;
    std::optional<YKRoutineError> error;
    bool called = false;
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
