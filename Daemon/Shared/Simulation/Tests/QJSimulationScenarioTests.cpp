#include "Daemon/Shared/Simulation/QJSimulationScenario.h"

#include "Daemon/Shared/LocationProvider/QJLocationObject.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QJClientLocation fix(double lat) {
    QJClientLocation l;
    l.coordinate = {lat, 7};
    l.horizontalAccuracy = 5;
    l.timestamp = 100;
    return l;
}

std::vector<uint8_t> bytesOf(const PVTypeRef& value,
                             PVPropertyListFormat format = kPVPropertyListBinaryFormat_v1_0) {
    PVDataRef data = PVPropertyListCreateData(value, format);
    return std::vector<uint8_t>(data->bytes(), data->bytes() + data->length());
}

PVTypeRef scenario(std::vector<PVTypeRef> locations, PVTypeRef options = nullptr) {
    PVDictionary::Map top{{"Locations", PVArray::create(std::move(locations))}};
    if (options)
        top.emplace("Options", options);
    return PVDictionary::create(std::move(top));
}

TEST(SimulationScenario, LocationsAndOptionsAreReadAndBadElementsSkipped) {
    pvtest::LogCapture log;
    auto parsed = QJSimulationParseScenario(
        bytesOf(scenario(
            {QJLocationObjectArchive(fix(1)), PVString::create("not data"),
             PVKeyedArchiveCreateData(PVString::create("another class")), QJLocationObjectArchive(fix(2))},
            PVDictionary::create({{"DavezadaZeliveryBehavior", PVNumber::createLong(257)},
                                  {"LocationRepeatBehavior", PVNumber::createLong(-1)},
                                  {"LocationInterval", PVNumber::createDouble(2.5)},
                                  {"LocationSpeed", PVString::create("fast")},
                                  {"LocationIntermediateDistance", PVNumber::createDouble(40)}}))),
        "walk.plist");
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->locations.size(), 2u);
    EXPECT_EQ(+parsed->locations[1].coordinate.latitude, 2);
    EXPECT_EQ(log.count("location from scenario is of incorrect format"), 2u);
    EXPECT_TRUE(log.contains("incorrectType"));
    EXPECT_EQ(parsed->deliveryBehavior, int8_t(1)) << "read as signed 8 bits";
    EXPECT_EQ(parsed->repeatBehavior, int8_t(-1));
    EXPECT_EQ(parsed->interval, 2.5);
    EXPECT_FALSE(parsed->speed) << "not a number: left alone";
    EXPECT_EQ(parsed->intermediateDistance, 40);
    // XML works as well as binary.
    EXPECT_TRUE(QJSimulationParseScenario(bytesOf(scenario({}), kPVPropertyListXMLFormat_v1_0), "x"));
}

// An option that is not a finite number is left alone, as the service's setters refuse it: an infinite
// speed with an intermediate distance made every delay between fixes 0.
TEST(SimulationScenario, OptionsThatAreNotFiniteNumbersAreLeftAlone) {
    for (double bad : {INFINITY, -INFINITY, NAN}) {
        SCOPED_TRACE(bad);
        pvtest::LogCapture log;
        auto parsed = QJSimulationParseScenario(
            bytesOf(scenario({QJLocationObjectArchive(fix(1))},
                             PVDictionary::create({{"LocationInterval", PVNumber::createDouble(bad)},
                                                   {"LocationSpeed", PVNumber::createDouble(bad)},
                                                   {"LocationIntermediateDistance", PVNumber::createDouble(50)}})),
                    kPVPropertyListXMLFormat_v1_0),
            "fast.plist");
        ASSERT_TRUE(parsed) << "the scenario itself is taken";
        EXPECT_EQ(parsed->locations.size(), 1u);
        EXPECT_FALSE(parsed->interval);
        EXPECT_FALSE(parsed->speed);
        EXPECT_EQ(parsed->intermediateDistance, 50);
        EXPECT_EQ(log.count("is not a finite number, left alone"), 2u);
    }
}

TEST(SimulationScenario, WrongShapesAreRejectedAsAWhole) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "Couldn't parse simulation scenario data"},
        {"not a dictionary", bytesOf(PVArray::create({})), "Couldn't parse simulation scenario data"},
        {"no locations", bytesOf(PVDictionary::create({})),
         "Couldn't get locations array for simulation scenario"},
        {"options not a dictionary", bytesOf(scenario({}, PVArray::create({}))),
         "Couldn't get locations array for simulation scenario"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pvtest::LogCapture log;
        EXPECT_FALSE(QJSimulationParseScenario(c.data, "x"));
        EXPECT_TRUE(log.contains(c.logged));
    }
}

TEST(SimulationScenario, OnlyRegularFilesBelowTheDirectoryAreRead) {
    pvtest::TemporaryRoot root;
    const std::string good = root.writeFile("var/mobile/Library/Simulation/a/good.plist", "scenario");
    root.writeFile("var/mobile/elsewhere.plist", "secret");
    const std::string directory = QJSimulationScenarioDirectory();
    ASSERT_EQ(symlink(good.c_str(), (directory + "link.plist").c_str()), 0);
    ASSERT_EQ(symlink(root.path("var/mobile").c_str(), (directory + "linked").c_str()), 0);
    ASSERT_EQ(mkfifo((directory + "fifo").c_str(), 0600), 0);
    root.writeFile("var/mobile/Library/Simulation/big.plist",
                   std::string(kQJSimulationScenarioMaxBytes + 1, 'x'));

    EXPECT_EQ(QJSimulationReadScenarioFile(good),
              std::vector<uint8_t>({'s', 'c', 'e', 'n', 'a', 'r', 'i', 'o'}));
    EXPECT_TRUE(QJSimulationReadScenarioFile("file://" + good));
    EXPECT_TRUE(QJSimulationReadScenarioFile("a/good.plist"));
    for (const std::string& refused :
         {directory + "link.plist", directory + "linked/elsewhere.plist", directory + "../../elsewhere.plist",
          directory + "a/../a/good.plist", directory + "fifo", directory + "big.plist", directory,
          directory + "a", root.path("var/mobile/elsewhere.plist"), std::string("/etc/passwd"),
          std::string(""), directory + "missing.plist"}) {
        SCOPED_TRACE(refused);
        pvtest::LogCapture log;
        EXPECT_FALSE(QJSimulationReadScenarioFile(refused));
        EXPECT_TRUE(log.contains("Failed to read simulation from url"));
    }
}

TEST(SimulationScenario, MessagePayloads) {
    auto payload = [](PVTypeRef locations) {
        return PVDictionary::create({{kQJSimulationLocationsKey, std::move(locations)}});
    };
    auto decoded = QJSimulationDecodeLocations(payload(PVArray::create({QJLocationObjectCreate(fix(3))})));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(+(*decoded)[0].coordinate.latitude, 3);
    EXPECT_FALSE(QJSimulationDecodeLocations(payload(PVArray::create({PVString::create("x")}))));
    EXPECT_FALSE(QJSimulationDecodeLocations(payload(PVString::create("x"))));
    EXPECT_FALSE(QJSimulationDecodeLocations(nullptr));
    EXPECT_EQ(
        QJSimulationDecodeValue(PVDictionary::create({{kQJSimulationValueKey, PVNumber::createDouble(2)}})),
        2);
    EXPECT_FALSE(
        QJSimulationDecodeValue(PVDictionary::create({{kQJSimulationValueKey, PVString::create("2")}})));
    EXPECT_EQ(QJSimulationDecodeString(PVDictionary::create({{kQJSimulationUrlKey, PVString::create("a")}}),
                                       kQJSimulationUrlKey),
              std::string("a"));
}

TEST(SimulationScenario, NotificationNamesAndActivityIdentifiersAreCheckedBeforeUse) {
    auto with = [](const char* key, PVTypeRef value) { return PVDictionary::create({{key, std::move(value)}}); };
    const struct {
        PVTypeRef name;
        bool accepted;
    } cases[] = {
        {PVString::create("com.veltrix.vantaged.MicroLocationAction-record"), true},
        {PVString::create("com.veltrix.vantaged."), false}, // the prefix alone
        {PVString::create("com.other.MicroLocationAction-record"), false},
        {PVString::create("com.veltrix.vantaged.a b"), false},
        {PVString::create("com.veltrix.vantaged.a/../b"), false},
        {PVString::create("com.veltrix.vantaged." + std::string(235, 'x')), false}, // 256 characters
        {PVString::create("com.veltrix.vantaged." + std::string(234, 'x')), true},
        {PVNumber::createLong(3), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QJSimulationDecodeNotificationName(with(kQJSimulationNameKey, c.name)).has_value(), c.accepted);
    EXPECT_EQ(QJSimulationDecodeActivityIdentifier(
                  with(kQJSimulationIdentifierKey, PVString::create("com.veltrix.vantaged.MicroLocationLearning"))),
              std::string("com.veltrix.vantaged.MicroLocationLearning"));
    EXPECT_FALSE(QJSimulationDecodeActivityIdentifier(with(kQJSimulationIdentifierKey, PVString::create("x"))));
    EXPECT_FALSE(QJSimulationDecodeNotificationName(nullptr));
}

// Outside input: random bytes and damaged scenarios never crash the reader, and whatever it takes is
// bounded by what it was given.
TEST(SimulationScenario, BoundedRandomInput) {
    std::mt19937 random(172);
    const std::vector<uint8_t> valid =
        bytesOf(scenario({QJLocationObjectArchive(fix(1)), QJLocationObjectArchive(fix(2))},
                         PVDictionary::create({{"LocationInterval", PVNumber::createDouble(1)}})));
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> data;
        if (round % 3 == 0) {
            data.resize(random() % 256);
            for (auto& b : data)
                b = uint8_t(random());
        } else {
            data = valid;
            const int flips = 1 + int(random() % 8);
            for (int i = 0; i < flips; ++i)
                data[random() % data.size()] = uint8_t(random());
            if (round % 5 == 0)
                data.resize(random() % data.size());
        }
        auto parsed = QJSimulationParseScenario(data, "random");
        if (parsed) {
            EXPECT_LE(parsed->locations.size(), 2u + data.size());
        }
    }
}

} // namespace
