// The accessory monitor's events (bytes from an earbud accessory): their lines, the motion-sensor log
// records they become, and what a bad event does (an unknown type is dropped, a short one reads as
// zero-filled, random events never read past the 192 bytes), and the accessory sensors' configuration
// records (each text read within its field).
#include "Daemon/Motion/Utilities/QJMotionLogger.h"

#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Motion/Msl/JXMslAccelAccessory.h"
#include "Shared/Motion/Msl/JXMslInEar.h"
#include "Shared/Motion/Msl/JXMslMotionState.h"
#include "Shared/Motion/Msl/Logger/Testing/JXMslLoggerCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// Puts the captured lines into one text for failure messages, so a failed search shows what was
// logged instead.
std::string joined(const pvtest::LogCapture& log) {
    std::string out;
    for (const std::string& line : log.lines())
        out += line + "\n";
    return out;
}

// A full-size event that starts as zeros. Byte 8 holds the length code, byte 9 the type and byte
// 12 the sequence number; the tests place their payload from byte 16 on. The default length code
// 14 is the highest one without temperature histories.
struct Event {
    uint8_t bytes[192] = {};
    Event(uint8_t type, uint8_t sequence = 7, uint8_t lengthCode = 14) {
        bytes[8] = lengthCode, bytes[9] = type, bytes[12] = sequence;
    }
    // Copies byte by byte because payload fields are not aligned, for example an int16_t at offset
    // 17. Nothing checks the bounds, so offset plus the size of T must stay within 192. Returning
    // the event allows calls to be chained.
    template <class T> Event& put(size_t offset, T value) {
        std::memcpy(bytes + offset, &value, sizeof value);
        return *this;
    }
    void send() const { QJMotionLogger::onAccessoryMonitorLogEvent(bytes, sizeof bytes); }
};

class QJMotionLoggerAccessoryTests : public ::testing::Test {
protected:
    // Records for the tests that look at a single run. Tests that loop over cases and count items
    // open a capture of their own in each round, so that each count starts from zero.
    qjtest::JXMslLoggerCapture msl;
};

TEST_F(QJMotionLoggerAccessoryTests, AHistoryOfTwentyEntriesPrintsAndFilesFifteen) {
    struct Case {
        uint8_t count;
        size_t filed;
    };
    // Fifteen is what fits: entries of 11 bytes start at byte 17, so fifteen end at 17 + 165 =
    // 182, and a sixteenth would end at 193, one byte past the event. A count of 20 must therefore
    // be cut to 15.
    for (const Case& c : {Case{20, 15}, Case{2, 2}, Case{0, 0}}) {
        qjtest::JXMslLoggerCapture capture;
        Event e(11);
        e.put<uint8_t>(16, c.count);
        // Each entry is three single bytes, for the state left, the event and the state entered,
        // followed by an eight-byte time stamp. All fifteen are filled whatever the count, so a
        // count of 2 has to stop at the second by itself.
        for (int i = 0; i < 15; ++i)
            e.put<uint8_t>(17 + 11 * i, 1).put<uint8_t>(18 + 11 * i, 4).put<uint8_t>(19 + 11 * i, 9)
                .put<uint64_t>(20 + 11 * i, 1000 + i);
        pvtest::LogCapture log;
        e.send();
        const auto items = capture.items();
        ASSERT_EQ(items.size(), c.filed) << int(c.count);
        // An empty history still prints its heading line, but no entries and no records.
        if (c.count == 0) {
            EXPECT_TRUE(log.contains("sequenceNumber,7,eEL_IED_FSM_TRANSITION_HISTORY history")) << joined(log);
            EXPECT_FALSE(log.contains("history,(")) << joined(log);
            continue;
        }
        EXPECT_TRUE(log.contains("history,(f:INEAR e:WAKE to:PREHEAT ts:1000),(f:INEAR")) << joined(log);
        ASSERT_TRUE(items.back()->inEarTransition);
        EXPECT_EQ(items.back()->inEarTransition->from, 1);
        EXPECT_EQ(items.back()->inEarTransition->eventTag, 4);
        // The last record shows where filing stopped: 1014 for a count of 20, and 1001 for a count
        // of 2.
        EXPECT_EQ(items.back()->inEarTransition->timestamp, double(1000 + c.filed - 1));
    }
}

// Temperature histories only with a length code above 14.
TEST_F(QJMotionLoggerAccessoryTests, DetectorDataCarriesTemperaturesOnlyAboveLengthCodeFourteen) {
    // The two codes on either side of the limit.
    for (uint8_t code : {uint8_t(14), uint8_t(15)}) {
        qjtest::JXMslLoggerCapture capture;
        Event e(3, 1, code);
        // The histories have 15 readings each and follow one another: concha from 17, tragus from
        // 47 (17 + 15 * 2) and tip, in single signed bytes, from 77.
        e.put<uint8_t>(16, 1).put<int16_t>(17, 120).put<int16_t>(47, -5).put<int8_t>(77, -3);
        // The temperatures at 125 and 155 are written for both codes. With code 14 they must be
        // left out because of the code, not because the bytes are zero.
        e.put<float>(107, 1.5f).put<float>(119, 2.5f).put<int16_t>(125, 31).put<int16_t>(155, 32);
        e.put<uint8_t>(123, 1);
        pvtest::LogCapture log;
        e.send();
        const bool temperatures = code > 14;
        EXPECT_EQ(log.contains(",concha temperature,31,"), temperatures) << joined(log);
        EXPECT_TRUE(log.contains("eEL_IED_TRANSITION sequenceNumber,1,state,INEAR,concha,120,0,")) << joined(log);
        EXPECT_TRUE(log.contains(",tragus,-5,0,")) << joined(log);
        EXPECT_TRUE(log.contains(",tip,-3,0,")) << joined(log);
        const auto items = capture.items();
        ASSERT_EQ(items.size(), 1u);
        const JXMsl::InEarTransitionEntry* r = items[0]->inEarTransitionEntry.get();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->optical.size(), 15u);
        EXPECT_EQ(r->optical[0]->concha, 120.0f);
        EXPECT_EQ(r->optical[0]->tragus, -5.0f);
        EXPECT_EQ(r->tip.size(), 15u);
        EXPECT_EQ(r->tip[0], -3.0f);
        EXPECT_EQ(r->minimum->concha, 1.5f);
        EXPECT_EQ(r->baseline->tragus, 2.5f);
        EXPECT_TRUE(r->runningMinAccepted);
        // Without temperatures the list is empty rather than filled with zeros, so the first entry
        // may be read only under the condition below.
        EXPECT_EQ(r->temp.size(), temperatures ? 15u : 0u);
        if (temperatures) {
            EXPECT_EQ(r->temp[0]->tragusTemp, 32);
        }
    }
}

TEST_F(QJMotionLoggerAccessoryTests, StatusNamesAndUnknownCodes) {
    struct Case {
        uint8_t type;
        int8_t status;
        const char* text;
    };
    // The status is a signed byte: -1 has a name of its own in both types and must not be read as
    // 255. A code without a name is printed with its number.
    const Case cases[] = {
        {5, -1, "detectionStatus,NO_CALL,"},
        {5, 9, "detectionStatus,(unknown: 9),"},
        {5, 4, "detectionStatus,MAGNITUDE_MISMATCH,"},
        {6, -1, "acceptanceStatus,NOT_ACCEPTED,"},
        {6, 2, "acceptanceStatus,Z_ACCEPTED,"},
    };
    for (const Case& c : cases) {
        qjtest::JXMslLoggerCapture capture;
        pvtest::LogCapture log;
        Event(c.type).put<int8_t>(17, c.status).put<uint64_t>(18, 99).send();
        EXPECT_TRUE(log.contains(c.text)) << c.text << "\n" << joined(log);
        const auto items = capture.items();
        ASSERT_EQ(items.size(), 1u) << c.text;
        if (c.type == 5) {
            ASSERT_TRUE(items[0]->doubleTap);
            // The record keeps the raw code, so the unknown 9 is filed like the named ones.
            EXPECT_EQ(items[0]->doubleTap->doubleTapStatus, c.status);
            EXPECT_EQ(items[0]->doubleTap->timestamp, 99.0);
        } else {
            ASSERT_TRUE(items[0]->tapAccept);
            EXPECT_EQ(items[0]->tapAccept->tapAcceptStatus, c.status);
            // The acceptance record leaves its tap counter marked as absent.
            EXPECT_FALSE(items[0]->tapAccept->has.tapCounter);
        }
    }
}

TEST_F(QJMotionLoggerAccessoryTests, ACalibrationFilesConchaThenTragus) {
    Event e(7);
    // The concha and tragus fields alternate: gains at 16 and 20, offsets at 24 and 26, then a
    // pair at 28 and 36 and another at 44 and 48, with one enabling byte at 52. Distinct numbers
    // make a swapped field show up.
    e.put<int32_t>(16, 11).put<int32_t>(20, 22).put<int16_t>(24, -1).put<int16_t>(26, -2);
    e.put<int32_t>(28, 3).put<int32_t>(36, 4).put<int32_t>(44, 5).put<int32_t>(48, 6).put<uint8_t>(52, 1);
    pvtest::LogCapture log;
    e.send();
    EXPECT_TRUE(log.contains("eEL_IED_CALIBRATION sequenceNumber,7,conchaGain,11,tragusGain,22,conchaOffset,-1,"))
        << joined(log);
    const auto items = msl.items();
    ASSERT_EQ(items.size(), 2u);
    ASSERT_TRUE(items[0]->staveCalibration && items[1]->staveCalibration);
    EXPECT_EQ(items[0]->staveCalibration->gain, 11);
    EXPECT_EQ(items[0]->staveCalibration->tempCalA, 3);
    EXPECT_EQ(items[0]->staveCalibration->tempCalT0, 5);
    EXPECT_EQ(items[1]->staveCalibration->gain, 22);
    EXPECT_EQ(items[1]->staveCalibration->offset, -2);
    EXPECT_EQ(items[1]->staveCalibration->tempCalA, 4);
    EXPECT_TRUE(items[1]->staveCalibration->tempCalEnabled);
    // The sensor field is not filled in, so the order of the two records is what tells concha from
    // tragus.
    EXPECT_FALSE(items[1]->staveCalibration->has.sensor);
}

// Each type files its record kind; the general event and an unknown type file nothing.
TEST_F(QJMotionLoggerAccessoryTests, EveryTypeFilesItsRecord) {
    // A null filed means that the type must file nothing.
    struct Case {
        uint8_t type;
        bool (*filed)(const JXMsl::Item&);
    };
    // Types 3, 5, 6, 7 and 11 are covered by tests of their own above. Types 1 and 2 share one
    // record kind and differ in its event tag, 0 and 4.
    const Case cases[] = {
        {0, nullptr},
        {1, [](const JXMsl::Item& i) { return i.sonbudEvent && i.sonbudEvent->eventTag == 0; }},
        {2, [](const JXMsl::Item& i) { return i.sonbudEvent && i.sonbudEvent->eventTag == 4; }},
        {4, [](const JXMsl::Item& i) { return i.inEarSession != nullptr; }},
        {8, [](const JXMsl::Item& i) { return i.inEarTransitionEntry != nullptr; }},
        {9, [](const JXMsl::Item& i) { return i.inEarBaseline && i.inEarBaseline->optical.size() == 20; }},
        {10, [](const JXMsl::Item& i) { return i.accessoryProxSensorDrop && i.accessoryProxSensorDrop->mean.size() == 2; }},
        {12, [](const JXMsl::Item& i) { return i.accessoryProxTempComp != nullptr; }},
        {13, [](const JXMsl::Item& i) { return i.inEarAdditionalState && i.inEarAdditionalState->slowOptical.size() == 15; }},
        {14, nullptr},
        {255, nullptr},
    };
    for (const Case& c : cases) {
        qjtest::JXMslLoggerCapture capture;
        pvtest::LogCapture log;
        // The payload is left at zero, so list sizes such as the 20 optical entries of type 9 do
        // not depend on a count in the event.
        Event(c.type).send();
        const auto items = capture.items();
        if (!c.filed) {
            EXPECT_TRUE(items.empty()) << int(c.type);
            continue;
        }
        ASSERT_EQ(items.size(), 1u) << int(c.type);
        EXPECT_TRUE(c.filed(*items[0])) << int(c.type);
    }
}

// An unknown type is the accessory's fault: the assertion's fault line (its condition private), then
// dropped; the daemon goes on.
TEST_F(QJMotionLoggerAccessoryTests, AnUnknownTypeIsLoggedAndDropped) {
    pvtest::LogCapture log;
    // Type 14 is the first number after the known types 0 to 13.
    Event(14).send();
    EXPECT_TRUE(log.contains("{\"msg\":\"Received unknown type. QJAccessoryMonitor should be validating this for "
                             "us!\", \"type\":14, \"event\":\"assert\", \"condition\":\"<private>\"}",
                             {.type = kPVLogTypeFault}))
        << joined(log);
    EXPECT_TRUE(msl.items().empty());
}

// A short delivery reads as zero-filled: a session event cut after its state has zero extremes.
TEST_F(QJMotionLoggerAccessoryTests, AShortEventReadsAsZeroFilled) {
    Event e(4);
    e.put<uint8_t>(16, 2).put<int16_t>(17, 500).put<int16_t>(19, 600);
    pvtest::LogCapture log;
    // A length of 17 delivers bytes 0 to 16. The state 2 in byte 16 arrives and prints as STATIC,
    // while the 500 and 600 that start at byte 17 are cut off and must read as 0.
    QJMotionLogger::onAccessoryMonitorLogEvent(e.bytes, 17);
    EXPECT_TRUE(log.contains("eEL_IED_SESSION sequenceNumber,7,state,STATIC,conchaMin,0,conchaMax,0,")) << joined(log);
    // A null pointer with length 0 is accepted. Its type reads as 0, which files nothing, so the
    // count below stays at one.
    QJMotionLogger::onAccessoryMonitorLogEvent(nullptr, 0); // a general event of zeros
    const auto items = msl.items();
    ASSERT_EQ(items.size(), 1u);
    ASSERT_TRUE(items[0]->inEarSession);
    EXPECT_EQ(items[0]->inEarSession->minimum->concha, 0.0f);
}

// Bounded random events of every type and length: no crash, every valid type files at most 15 records.
TEST_F(QJMotionLoggerAccessoryTests, RandomEventsAreHandledSafely) {
    // The fixed seed makes a failing run repeatable.
    std::mt19937 random(128);
    for (int i = 0; i < 300; ++i) {
        // Larger than the 192 bytes of an event, so lengths on both sides of that size occur: the
        // remainder below runs from 0 to 199.
        uint8_t bytes[200];
        for (uint8_t& b : bytes)
            b = uint8_t(random());
        // Gives types 0 to 15, that is the fourteen known ones and two unknown ones, so that few
        // rounds are spent on dropped events.
        bytes[9] = uint8_t(random() % 16);
        QJMotionLogger::onAccessoryMonitorLogEvent(bytes, random() % sizeof bytes);
    }
    // The full history files the most records, 15, so 300 events can file at most 4500.
    EXPECT_LE(msl.items().size(), 300u * 15u);
}

} // namespace

// The accessory sensors' configuration records: each text is read within its own field (4 to 16, 16 to
// 28, 28 to 103 or the record's end, 103 to the end), ending at its first zero byte or at the field's end
// when the accessory sent none.
namespace {
// Builds a record by filling it, then writing side into the first four bytes, then laying the
// texts over it, so neither side nor a text is lost to the fill. A text is cut at the end of the
// record. Its offset must not exceed the record's size, or the unsigned subtraction would wrap.
// Callers give a text's length explicitly when it is to include its zero byte.
template <class Config>
Config configRecord(int32_t side, std::vector<std::pair<size_t, std::string>> texts, uint8_t fill = 0) {
    Config c;
    std::memset(c.bytes, fill, sizeof c.bytes);
    std::memcpy(c.bytes, &side, sizeof side);
    for (const auto& [offset, text] : texts)
        std::memcpy(c.bytes + offset, text.data(), std::min(text.size(), sizeof c.bytes - offset));
    return c;
}
} // namespace

TEST_F(QJMotionLoggerAccessoryTests, ConfigurationTextsAreReadWithinTheirFields) {
    using Accel = QJAccessoryAccelerometer::Config;
    using Prox = QJAccessoryProximity::Config;
    // Terminated texts: as sent.
    auto accel = configRecord<Accel>(
        1,
        {{4, std::string("B515\0", 5)}, {16, std::string("SN42\0", 5)}, {28, std::string("range=8g\0", 9)}});
    QJMotionLogger::onAccessoryAccelerometerConfig(&accel, nullptr);
    // No terminator anywhere (every byte 'x'): each text runs to its field's end and no further.
    auto prox = configRecord<Prox>(2, {}, 'x');
    // With every byte after side set to 'x', a text that ran past its field would come out longer
    // than the field is wide.
    QJMotionLogger::onAccessoryProximityConfig(&prox, nullptr);
    const auto items = msl.items();
    ASSERT_EQ(items.size(), 2u);
    ASSERT_TRUE(items[0]->accessoryAccelConfig);
    const auto& a = *items[0]->accessoryAccelConfig;
    ASSERT_TRUE(a.config && a.arscString);
    EXPECT_EQ(a.config->side, 1);
    EXPECT_EQ(*a.config->deviceConfiguration, "B515");
    EXPECT_EQ(*a.config->serialNumber, "SN42");
    EXPECT_EQ(*a.arscString, "range=8g");
    // The text is filed as arscString, and the separate arsc field stays unset. The same holds for
    // oscl and pdtc below.
    EXPECT_FALSE(a.arsc);
    ASSERT_TRUE(items[1]->accessoryProximityConfig);
    const auto& p = *items[1]->accessoryProximityConfig;
    ASSERT_TRUE(p.config && p.osclString && p.pdtcString);
    // The lengths are the field widths: 16 - 4 = 12, 28 - 16 = 12 and 103 - 28 = 75. The last text
    // takes what remains of the record after byte 103.
    EXPECT_EQ(*p.config->deviceConfiguration, std::string(12, 'x'));
    EXPECT_EQ(*p.config->serialNumber, std::string(12, 'x'));
    EXPECT_EQ(*p.osclString, std::string(75, 'x'));
    EXPECT_EQ(*p.pdtcString, std::string(Prox::kSize - 103, 'x'));
    EXPECT_FALSE(p.oscl || p.pdtc);
    // The accelerometer's text without a terminator ends with the record.
    auto open = configRecord<Accel>(0, {}, 'y');
    EXPECT_EQ(open.arsc(), std::string(Accel::kSize - 28, 'y'));
    EXPECT_EQ(open.serialNumber(), std::string(12, 'y'));
}

TEST_F(QJMotionLoggerAccessoryTests, ATextReadOutsideItsRecordIsEmpty) {
    const uint8_t bytes[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    // The field 4 to 16 is cut to the 8 bytes there are, which leaves "efgh". The field 16 to 28
    // begins past the end, so nothing is read.
    EXPECT_EQ(QJAccessoryConfig::text(bytes, sizeof bytes, 4, 16), "efgh");
    EXPECT_EQ(QJAccessoryConfig::text(bytes, sizeof bytes, 16, 28), "");
    // Three bytes are too few for the four-byte side, so it reads as 0.
    EXPECT_EQ(QJAccessoryConfig::side(bytes, 3), 0);
}

TEST_F(QJMotionLoggerAccessoryTests, RandomConfigurationsStayWithinTheirRecords) {
    std::mt19937 random(1079);
    for (int round = 0; round < 500; ++round) {
        QJAccessoryProximity::Config prox;
        QJAccessoryAccelerometer::Config accel;
        // About a third of the bytes are zero, so texts end at many different places within their
        // fields.
        for (auto& b : prox.bytes)
            b = uint8_t(random() % 3 == 0 ? 0 : random());
        for (auto& b : accel.bytes)
            b = uint8_t(random() % 3 == 0 ? 0 : random());
        QJMotionLogger::onAccessoryProximityConfig(&prox, nullptr);
        QJMotionLogger::onAccessoryAccelerometerConfig(&accel, nullptr);
        // These limits are the field widths, which hold wherever the zero bytes fall.
        EXPECT_LE(prox.oscl().size(), 75u);
        EXPECT_LE(prox.pdtc().size(), QJAccessoryProximity::Config::kSize - 103);
        EXPECT_LE(accel.deviceConfiguration().size(), 12u);
        EXPECT_LE(accel.arsc().size(), QJAccessoryAccelerometer::Config::kSize - 28);
    }
    // Each of the 500 rounds files one proximity and one accelerometer record, whatever the bytes
    // contain.
    EXPECT_EQ(msl.items().size(), 1000u);
}
