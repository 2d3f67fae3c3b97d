// The PDS request builders, the RTI contents and blacklists, logRange and the messenger, through a
// recording client proxy: TLVs compared with bytes written by hand from the record layouts.
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsMessenger.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Positioning/GPS/Zephyr/QJGnssAssistanceFile.h"
#include "Daemon/Positioning/GPS/Zephyr/QJGpsUtilities.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiController.h"
#include "Platform/Baseband/QMIMessage.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// "tt:vv vv ..." per TLV in wire order, separated by " | ".
std::string dump(const QMIServiceMsg& message) {
    // A message without TLVs gives the empty text, which the tables below use for requests that
    // carry nothing.
    std::string out;
    for (const auto& tlv : message.tlvs()) {
        char head[8];
        std::snprintf(head, sizeof head, "%02x:", tlv->getType());
        if (!out.empty())
            out += " | ";
        out += head;
        for (size_t i = 0; i < tlv->getValueLength(); ++i) {
            // Four characters are exactly enough: a blank, two hex digits and the closing zero.
            // The first byte goes without the blank because it follows the colon.
            char byte[4];
            std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", tlv->value()[i]);
            out += byte;
        }
    }
    return out;
}
// The request is turned into a real message first, so the text shows what would be sent. create()
// must succeed here, as its result is used unchecked; a request with an oversized record does not
// belong in this helper.
std::string dump(const qmi::MutableMessageBase& request) {
    return dump(*QMIServiceMsg::create(request));
}
// Gives the types alone, for messages where the set and order of TLVs matter more than their
// contents.
std::string types(const qmi::MutableMessageBase& request) {
    std::string out;
    QMIServiceMsgRef message = QMIServiceMsg::create(request);
    for (const auto& tlv : message->tlvs()) {
        char t[8];
        std::snprintf(t, sizeof t, out.empty() ? "%02x" : ",%02x", tlv->getType());
        out += t;
    }
    return out;
}

// Stands in for the client: nothing is sent and no answer comes by itself. A test reads the
// messages from one list and plays the modem by calling the block at the same index in the other,
// so both lists must grow together.
class RecordingProxy : public QJQmiClientProxy {
public:
    void send(const QMIServiceMsgRef& message, qmi::Client::ResponseHandler block) const override {
        sent.push_back(message);
        blocks.push_back(std::move(block));
    }
    // send() is const in the interface, so the lists it fills have to be mutable.
    mutable std::vector<QMIServiceMsgRef> sent;
    mutable std::vector<qmi::Client::ResponseHandler> blocks;
};

class QJQmiPdsMessengerTests : public ::testing::Test {
protected:
    // One test sets the hardware in a process-wide cache; without this reset its last value would
    // leak into the tests that follow.
    void TearDown() override { QJPlatformInfo::resetCachesForTesting(); }
    // Members are built in the order of declaration, and the messenger takes the proxy in its
    // constructor, so the proxy has to stay first.
    std::shared_ptr<RecordingProxy> proxy = std::make_shared<RecordingProxy>();
    QJQmiPdsMessenger messenger{proxy};
};

// A position that passes the checks before sending. Tests change single fields of it, so that a
// refusal can be traced to the changed field.
qmi::pds::InjectedPosition goodPosition() {
    qmi::pds::InjectedPosition p;
    // The value is 2^32 + 5, with something in both halves: a 32-bit cut would leave just 5.
    p.timestamp = (uint64_t(1) << 32) | 5;
    p.latitude = 1;
    p.longitude = 2;
    p.horizontalUncertainty = 10;
    p.horizontalConfidence = 68;
    p.verticalConfidence = 68;
    return p;
}

TEST_F(QJQmiPdsMessengerTests, BuildersGiveTheRecordsBytes) {
    struct Case {
        const char* name;
        qmi::MutableMessageBase request;
        uint16_t id;
        const char* bytes;
    };
    // Some arguments decide whether a TLV is there at all. Service state 0 sends only the lock
    // state, state 4 adds TLV 0x10; tracking mode 3 carries the last argument 7 and mode 1 drops
    // it; dwell off leaves out its 7. In the motion row, 0x101 is cut to its low byte 01.
    const Case cases[] = {
        {"service state 0", pds::stuffMsgSetServiceState(0), 0x0021, "01:00"},
        {"service state 4", pds::stuffMsgSetServiceState(4), 0x0021, "01:01 | 10:04 00 00 00 00 00 00 00"},
        {"tracking mode 3", pds::stuffMsgSetDefaultTrackingSession(3, 2, 1000, 50, 7), 0x002A,
         "01:03 02 e8 03 00 00 32 00 00 00 | 10:07 00 00 00"},
        {"tracking mode 1", pds::stuffMsgSetDefaultTrackingSession(1, 2, 1000, 50, 7), 0x002A,
         "01:01 02 e8 03 00 00 32 00 00 00"},
        {"auto tracking", pds::stuffMsgSetAutoTrackingState(true), 0x0031, "01:01"},
        {"abs time", pds::stuffMsgInjectAbsTimeRef(0x0102030405060708ull, 9, 1, true), 0x003D,
         "01:08 07 06 05 04 03 02 01 09 00 00 00 01 01"},
        {"nmea", pds::stuffMsgSetNmeaConfig(0xEF, false, 0, false, 0), 0x0027,
         "01:ef 00 00 | 10:00 00 | 11:00 | 12:00 00 00 00 00 00 00 00"},
        {"otdoa", pds::stuffMsgSetOTDOAConfig(true), 0x0093, "01:01"},
        {"lpp", pds::stuffMsgSetLppConfig(3), 0x007E, "01:03 00 00 00"},
        {"dpo", pds::stuffMsgSetDpoConfig(0), 0x0040, "10:00"},
        {"time transfer", pds::stuffMsgSetTimeTransferConfig(2), 0x0085, "01:02"},
        {"pulse", pds::stuffMsgSendClientPulseTime(0x0102), 0x0087, "01:02 01 00 00 00 00 00 00"},
        {"speed", pds::stuffMsgInjectSpeedData(1, 2, 1.0f, 0.5f), 0x008E,
         "01:01 00 00 00 02 00 00 00 00 00 00 00 | 02:00 00 80 3f 00 00 00 3f"},
        {"dwell on", pds::stuffMsgInjectGnssMeasurementControl(true, 7), 0x0095, "01:01 | 10:07 00 00 00"},
        {"dwell off", pds::stuffMsgInjectGnssMeasurementControl(false, 7), 0x0095, "01:00"},
        {"signal environment", pds::stuffMsgSetSignalEnvironment(3), 0x0096, "01:03 00 00 00"},
        {"motion", pds::stuffMsgSetInjectMotionData(0x101, 2, 3, 1.0f, 4, 5), 0x0061,
         "01:01 02 03 00 00 80 3f 04 00 05 00"},
        {"apn", pds::stuffMsgSetApnProfiles(1, 2, "ab"), 0x0078, "01:01 00 00 00 | 10:02 00 00 00 02 61 62"},
        {"emergency support", pds::stuffMsgSetEmergencySupportConfig(true, false), 0x008A, "10:01 | 11:00"},
        {"cancel", pds::stuffMsgCancelOngoingSession(), 0x0084, ""},
        {"positioning modes", pds::stuffMsgSetUserPlanePositionModes(5, 21, 0, 1), 0x0074,
         "01:05 00 00 00 15 00 00 00 00 00 00 00 01"},
        {"lockout", pds::stuffMsgSetEmergencyModeLockoutConfig(true, 9), 0x00A9,
         "01:01 | 10:09 00 00 00 00 00 00 00"},
    };
    // The id is compared apart from the bytes, because dump() shows the TLVs only.
    for (const Case& c : cases) {
        EXPECT_EQ(c.request.getMessageId(), c.id) << c.name;
        EXPECT_EQ(dump(c.request), c.bytes) << c.name;
    }
}

TEST_F(QJQmiPdsMessengerTests, NavigationConfigurationHasSixFourteenOrFifteenTlvs) {
    qmi::pds::NavigationConfig c;
    // 0.0625f has an exact binary form, 0x3D800000, so its bytes 00 00 80 3d can be compared
    // without rounding.
    c.gyroDataVariance = 0.0625f;
    c.positioningMethod = 2;
    c.maxVehicleDeadReckoningTime = 120;
    EXPECT_EQ(types(pds::stuffMsgSetNavigationConfig(c)), "10,11,12,13,14,15");
    EXPECT_EQ(dump(pds::stuffMsgSetNavigationConfig(c)).substr(0, 14), "10:00 00 80 3d");
    // The switch adds the eight types 0x16 to 0x1d to the six that are there in any case.
    c.useEnhancedSettings = true;
    EXPECT_EQ(types(pds::stuffMsgSetNavigationConfig(c)), "10,11,12,13,14,15,16,17,18,19,1a,1b,1c,1d");
    // The flag brings in TLV 0x25 with the time set above: 120 is 0x78. Until then the value was
    // set but left out of the message.
    c.maxVehicleDeadReckoningTimeValid = true;
    auto request = pds::stuffMsgSetNavigationConfig(c);
    EXPECT_EQ(types(request), "10,11,12,13,14,15,16,17,18,19,1a,1b,1c,1d,25");
    EXPECT_NE(dump(request).find("25:78 00 00 00"), std::string::npos);
}

TEST_F(QJQmiPdsMessengerTests, ResetMasksFollowTheHardware) {
    struct Case {
        QJPlatformInfo::Hardware hardware;
        uint32_t masks[8]; // gpsData, cell, common, gps, glo, bds, qzss, gal
        const char* bytes; // nullptr: refused (fault, no TLVs)
    };
    // On hardware 41 only the first two masks are used, as TLVs 0x10 and 0x11; the 3 and 4 in its
    // last row vanish. On 77 the first mask is not used, so a request with nothing else is
    // refused, and the other seven go out with the cell mask last. On both, a zero mask gives no
    // TLV.
    const Case cases[] = {
        {41, {0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
        {77, {1, 0, 0, 0, 0, 0, 0, 0}, nullptr},
        {41, {0, 2, 0, 0, 0, 0, 0, 0}, "11:02 00 00 00"},
        {41, {1, 2, 3, 4, 0, 0, 0, 0}, "10:01 00 00 00 | 11:02 00 00 00"},
        {77,
         {1, 2, 3, 4, 5, 6, 7, 8},
         "13:03 00 00 00 | 14:04 00 00 00 | 15:05 00 00 00 | 16:06 00 00 00 | 17:07 00 00 00 | 18:08 00 00 "
         "00 | "
         "11:02 00 00 00"},
        {96, {0, 0, 0, 0, 9, 0, 0, 0}, "15:09 00 00 00"},
    };
    for (const Case& c : cases) {
        // The hardware must be set before the builder runs, since it picks its set of TLVs from
        // it.
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        // A new capture for each case keeps the fault line of one row from being found in the
        // next.
        pvtest::LogCapture log;
        const uint32_t* m = c.masks;
        auto request = pds::stuffMsgResetGpsServiceData(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]);
        EXPECT_EQ(dump(request), c.bytes ? c.bytes : "") << c.hardware;
        EXPECT_EQ(log.contains("#bb.e,invalid params for reset GPS service data"), c.bytes == nullptr)
            << c.hardware;
    }
}

// All 64 bits of the timestamp go into TLV 0x10 (the low half alone would wrap a time past 2^32 ms).
TEST_F(QJQmiPdsMessengerTests, PositionInjectionCarriesTheWholeTimestamp) {
    auto request = pds::stuffMsgInjectPositionData(0, goodPosition());
    // The 26 characters are the type with its colon and eight bytes. Low byte first, the 5 opens
    // the low half and the 01 opens the high half.
    EXPECT_EQ(dump(request).substr(0, 26), "10:05 00 00 00 01 00 00 00");
    EXPECT_EQ(types(request), "10,11,12,13,15,16,17,18,19,1a,1b,1c");
}

TEST_F(QJQmiPdsMessengerTests, PositionChecksDecideWhatIsSent) {
    struct Case {
        const char* name;
        float hunc, major, minor;
        uint8_t hconf, vconf;
        const char* types; // nullptr: not sent
    };
    // Either a positive horizontal uncertainty or a full ellipse is needed. The ellipse needs both
    // axes, and it swaps TLV 0x15 for 0x1d. Confidence is accepted from 1 to 100 with both ends
    // included, and the horizontal and vertical values are checked separately.
    const Case cases[] = {
        {"ellipse only", 0, 10, 5, 68, 68, "10,11,12,13,16,17,18,19,1a,1b,1c,1d"},
        {"no minor axis", 0, 10, 0, 68, 68, nullptr},
        {"negative, no ellipse", -1, 0, 0, 68, 68, nullptr},
        {"confidence 0", 10, 0, 0, 0, 68, nullptr},
        {"confidence 101", 10, 0, 0, 68, 101, nullptr},
        {"confidence 1 and 100", 10, 0, 0, 1, 100, "10,11,12,13,15,16,17,18,19,1a,1b,1c"},
    };
    for (const Case& c : cases) {
        // All cases share the fixture's proxy, so the list is emptied or an earlier message would
        // count as sent by this case.
        proxy->sent.clear();
        auto p = goodPosition();
        p.horizontalUncertainty = c.hunc;
        p.semiMajor = c.major;
        p.semiMinor = c.minor;
        p.horizontalConfidence = c.hconf;
        p.verticalConfidence = c.vconf;
        pvtest::LogCapture log;
        messenger.sendInjectPositionData(p, nullptr);
        if (!c.types) {
            EXPECT_TRUE(proxy->sent.empty()) << c.name;
            // A refusal must leave a trace in the log as well, since the sender gives no result
            // that the caller could look at.
            EXPECT_TRUE(log.contains("#bb.e,#cpi,")) << c.name;
            continue;
        }
        ASSERT_EQ(proxy->sent.size(), 1u) << c.name;
        std::string got;
        for (const auto& tlv : proxy->sent[0]->tlvs()) {
            char t[8];
            std::snprintf(t, sizeof t, got.empty() ? "%02x" : ",%02x", tlv->getType());
            got += t;
        }
        EXPECT_EQ(got, c.types) << c.name;
    }
}

// A TLV type stands at most once in a message: entries of one type with different flags are refused too.
TEST_F(QJQmiPdsMessengerTests, EventReportIsSortedAndRefusesAnyRepeatedType) {
    struct Case {
        std::vector<QJQmiPdsMessenger::EventReportEntry> entries;
        const char* bytes; // nullptr: refused
    };
    // The first row is given as 0x11, 0x10 and comes out as 0x10, 0x11, each flag staying with its
    // type. Sorting also brings equal types next to each other.
    const Case cases[] = {
        {{{0x11, true}, {0x10, false}}, "10:00 | 11:01"},
        {{{0x10, true}, {0x10, true}}, nullptr},
        {{{0x10, true}, {0x10, false}}, nullptr},
    };
    for (const Case& c : cases) {
        proxy->sent.clear();
        pvtest::LogCapture log;
        messenger.sendSetEventReport(c.entries);
        if (!c.bytes) {
            EXPECT_TRUE(proxy->sent.empty());
            // The log writes the type in decimal: 16 is 0x10. The whole report is dropped, not
            // just the second entry.
            EXPECT_TRUE(log.contains("At least one duplicate tlv 16"));
            continue;
        }
        ASSERT_EQ(proxy->sent.size(), 1u);
        EXPECT_EQ(proxy->sent[0]->getMessageId(), 0x0001);
        EXPECT_EQ(dump(*proxy->sent[0]), c.bytes);
    }
}

TEST_F(QJQmiPdsMessengerTests, SendersNarrowAndPackTheirArguments) {
    // Any value other than zero becomes 1 on the wire, so 5 gives 01.
    messenger.sendSetOtdoaConfig(5, nullptr);
    messenger.sendSetOtdoaConfig(0, nullptr);
    // The flags are packed into one 32-bit mask, the first flag in bit 0. The third and fifth are
    // set, giving 4 + 16 = 20, or 0x14.
    messenger.sendGnssMeasReportConfig({false, false, true, false, true}, nullptr);
    messenger.sendForceReceiverOff(true, nullptr);
    ASSERT_EQ(proxy->sent.size(), 4u);
    EXPECT_EQ(dump(*proxy->sent[0]), "01:01");
    EXPECT_EQ(dump(*proxy->sent[1]), "01:00");
    EXPECT_EQ(proxy->sent[2]->getMessageId(), 0x0091);
    EXPECT_EQ(dump(*proxy->sent[2]), "01:14 00 00 00");
    EXPECT_EQ(proxy->sent[3]->getMessageId(), 0x0049);
    EXPECT_EQ(dump(*proxy->sent[3]), "01:01");
}

TEST_F(QJQmiPdsMessengerTests, ResponsesReachTheCallbackTypedOrAsTransportErrors) {
    std::vector<std::pair<uint16_t, qmi::Error>> seen;
    auto callback = [&](const qmi::MessageBase& r) { seen.emplace_back(r.getMessageId(), r.getError()); };
    messenger.sendSetServiceState(1, callback);
    messenger.sendSvUseInFixReport(true, callback);
    // The request is sent and gets its block like the others. Running that block later must not
    // call through the null callback, and the list of seen answers stays at two.
    messenger.sendSetDpoConfig(0, nullptr); // a null callback: logged only
    ASSERT_EQ(proxy->blocks.size(), 3u);
    QMIServiceMsgRef reply = QMIServiceMsg::create(uint16_t(0x0021));
    reply->addResult(26);
    proxy->blocks[0](reply);
    // The caller gets a transport error through the same callback as a normal reply, with the id
    // of the request kept and an error other than zero.
    proxy->blocks[1](QMIServiceMsg::createTransportError(0x5557, qmi::TransportError::kTimedOut));
    proxy->blocks[2](QMIServiceMsg::create(uint16_t(0x0040)));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(uint16_t(0x0021), qmi::Error(26)));
    EXPECT_EQ(seen[1].first, 0x5557);
    EXPECT_NE(seen[1].second, 0);
}

// A mask is read as one big number with the highest byte first, and bit 0 is the first satellite
// of the constellation. For GPS the last byte 0x05 sets bits 0 and 2, hence satellites 1 and 3;
// the other 30 go to the clear list. For GLONASS 0x80 in the first of three bytes is bit 23, and
// numbering from 65 gives 88.
TEST_F(QJQmiPdsMessengerTests, RtiMasksBecomeBlacklists) {
    qmi::pds::RtiContents contents;
    const uint8_t gps[] = {0x00, 0x00, 0x00, 0x05};
    const uint8_t glo[] = {0x80, 0x00, 0x00};
    ASSERT_TRUE(contents.fillUnusableForConstellation(qmi::pds::kGps, gps, sizeof gps));
    ASSERT_TRUE(contents.fillUnusableForConstellation(qmi::pds::kGlonass, glo, sizeof glo));
    qmi::pds::BlackListSv b(contents);
    EXPECT_EQ(b.blacklist[qmi::pds::kGps], (std::vector<uint16_t>{1, 3}));
    EXPECT_EQ(b.clear[qmi::pds::kGps].size(), 30u);
    EXPECT_EQ(b.clear[qmi::pds::kGps][0], 2);
    EXPECT_EQ(b.clear[qmi::pds::kGps].back(), 32);
    EXPECT_EQ(b.blacklist[qmi::pds::kGlonass], (std::vector<uint16_t>{88}));

    pvtest::LogCapture log;
    const uint8_t five[] = {1, 2, 3, 4, 5};
    // The index is checked as well as the data: 5 is past the last constellation. An empty or null
    // mask is refused in the same way, by returning false.
    EXPECT_FALSE(contents.fillUnusableForConstellation(5, five, sizeof five));
    EXPECT_TRUE(log.contains("#rti,invalid gnss_index,5"));
    EXPECT_FALSE(contents.fillUnusableForConstellation(qmi::pds::kGps, gps, 0));
    EXPECT_FALSE(contents.fillUnusableForConstellation(qmi::pds::kGps, nullptr, 4));
    EXPECT_FALSE(
        contents.fillUnusableForConstellation(qmi::pds::kBeidou, gps, sizeof gps)); // 4 bytes < 37 bits
    // The refused calls for GPS must leave the mask filled earlier as it was, so a bad input does
    // not wipe good data.
    EXPECT_EQ(qmi::pds::BlackListSv(contents).blacklist[qmi::pds::kGps], (std::vector<uint16_t>{1, 3}));

    // Built without contents, the lists clear every satellite and block none, so sending this
    // default would lift earlier entries.
    qmi::pds::BlackListSv fresh;
    // The sizes stand in the order of the constellation index, which runs GPS first and Galileo
    // last.
    const size_t counts[] = {32, 24, 5, 37, 36};
    for (int c = 0; c < qmi::pds::kConstellationCount; ++c) {
        EXPECT_TRUE(fresh.blacklist[c].empty());
        EXPECT_EQ(fresh.clear[c].size(), counts[c]);
    }
    EXPECT_EQ(fresh.clear[qmi::pds::kGalileo].back(), 336);
}

TEST_F(QJQmiPdsMessengerTests, BlacklistSendsTenTlvsAndLogsTenLines) {
    // The default object has full clear lists, so they are emptied to keep the expected bytes
    // short. Ten TLVs are sent all the same.
    qmi::pds::BlackListSv b;
    for (auto& list : b.clear)
        list.clear();
    b.blacklist[qmi::pds::kGps] = {5, 12};
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    messenger.sendSetBlackList(b, nullptr);
    ASSERT_EQ(proxy->sent.size(), 1u);
    // Two entries give the count 02, then 05 00 and 0c 00. The other lists are a bare zero count
    // each.
    EXPECT_EQ(dump(*proxy->sent[0]),
              "10:02 05 00 0c 00 | 11:00 | 12:00 | 13:00 | 14:00 | 15:00 | 16:00 | 17:00 | "
              "18:00 | 19:00");
    std::vector<std::string> lines;
    // Searching backwards from position 0 can match only at the start, so this keeps the lines
    // that begin with the prefix.
    for (const auto& line : log.lines())
        if (line.rfind("#rti,", 0) == 0)
            lines.push_back(line);
    // The log takes Galileo before BeiDou and QZSS, unlike the TLV types, where it comes last.
    // Entries are two hex digits, so 12 shows as 0c.
    EXPECT_EQ(lines, (std::vector<std::string>{"#rti,gps-bl,05,0c,", "#rti,gps-cl,", "#rti,glo-bl,",
                                               "#rti,glo-cl,", "#rti,gal-bl,", "#rti,gal-cl,", "#rti,bds-bl,",
                                               "#rti,bds-cl,", "#rti,qzss-bl,", "#rti,qzss-cl,"}));
}

TEST_F(QJQmiPdsMessengerTests, RtiLogAndLogRangeLines) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    qmi::pds::RtiContents contents;
    // One byte covers the five QZSS satellites. 0x02 sets bit 1, which shows as the second of the
    // five values in the line.
    const uint8_t qzs[] = {0x02};
    contents.fillUnusableForConstellation(qmi::pds::kQzss, qzs, 1);
    contents.log();
    EXPECT_TRUE(log.contains("#rti,qzsUnusable,,#rti,qzsUnusable,00,01,00,00,00,"));
    std::vector<std::string> got;
    // An empty range still calls the writer once, with the bare prefix, so an empty list can be
    // seen in the log. With entries, each is followed by a comma, the last one too.
    QJGpsUtilities::logRange<int>(
        {}, "p,", [&](const std::string& l) { got.push_back(l); },
        [](const int& v) { return std::to_string(v); });
    QJGpsUtilities::logRange<int>(
        {1, 2}, "p,", [&](const std::string& l) { got.push_back(l); },
        [](const int& v) { return std::to_string(v); });
    EXPECT_EQ(got, (std::vector<std::string>{"p,", "p,1,2,"}));
    QJZephyrRtiAssistanceFile file("https://example.invalid/rti", "/tmp/rti");
    EXPECT_EQ(file.source(), "https://example.invalid/rti");
}

TEST_F(QJQmiPdsMessengerTests, NiResponseTlvOrder) {
    QJZephyrNilrTypes::SuplInit init;
    // The three flags decide which optional TLVs are written; a filled field alone is not enough.
    init.isUrlValid = init.isTriggerValid = init.isPromptValid = true;
    init.url = "h.example";
    init.trigger = 2;
    init.suplPrompt.suplHash = {1, 2, 3, 4, 5, 6, 7, 8};
    init.suplPrompt.suplSlpServerIpv6Addr[0] = 0x0120;
    messenger.sendNiResponse(true, init, nullptr);
    messenger.sendNiResponse(false, init, nullptr);
    ASSERT_EQ(proxy->sent.size(), 2u);
    std::vector<uint8_t> order;
    for (const auto& tlv : proxy->sent[0]->tlvs())
        order.push_back(tlv->getType());
    // The TLVs stand in the order in which the builder adds them, not sorted by type: the answer,
    // the URL, the prompt, the trigger.
    EXPECT_EQ(order, (std::vector<uint8_t>{0x01, 0x14, 0x11, 0x13}));
    // The 09 is the length of the URL, followed by its first characters; the text is cut after
    // seven of them.
    EXPECT_EQ(dump(*proxy->sent[0]).substr(0, 34), "01:01 | 14:09 68 2e 65 78 61 6d 70");
    // The address goes out low byte first per group, right after the three ports.
    auto prompt = proxy->sent[0]->getTlv(0x11);
    ASSERT_NE(prompt, nullptr);
    // The sum walks over the fields before the address: mask, privacy, hash, mode, session id,
    // then IPv4 port, IPv4 address and IPv6 port, 30 bytes in all. The group 0x0120 starts with
    // 0x20.
    EXPECT_EQ(prompt->value()[4 + 1 + 8 + 1 + 4 + 4 + 4 + 4], 0x20);
    // A refusal carries the answer alone, although all the parts of the same init are marked
    // valid.
    EXPECT_EQ(dump(*proxy->sent[1]), "01:00");
}

// The builder's debug lines: a URL byte of 0x80 or more is its own value in the TLV's copy too, and the
// legacy lines name the builder, not the helper that writes them.
TEST_F(QJQmiPdsMessengerTests, NiResponseLinesShowUnsignedBytesUnderTheBuildersName) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    QJLegacyLineCapture legacy;
    QJZephyrNilrTypes::SuplInit init;
    init.isUrlValid = init.isPromptValid = true;
    // The two bytes after the 'h' lie above 0x7f, where a signed char would be negative. The URL
    // has three bytes, which the size lines below count.
    init.url = "h\xc3\xa9";
    init.suplPrompt.suplHash = {0x80, 0x7f};
    // The prompt holds the address in 16-bit groups and the TLV in bytes, so the same value is
    // logged as fe80 at index 0 and as 80 and fe at indexes 0 and 1.
    init.suplPrompt.suplSlpServerIpv6Addr[0] = 0xfe80;
    messenger.sendNiResponse(true, init, nullptr);
    for (const char* line : {"suplUrl[1],c3", "tlv.suplUrl[1],c3", "tlv.suplUrl[2],a9", "suplHash[0],80",
                             "tlv.suplHash[0],80", "suplSlpServerIpv6Addr[0],fe80", "tlv.suplSlpServerIpv6Addr[1],fe"}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(log.contains(line));
        // The newline pins the end of the line, so a longer value that merely starts with the same
        // digits does not match.
        EXPECT_TRUE(legacy.contains(std::string(line) + "\n"));
    }
    // A negative char widened to an int would print as ffffffc3, so this text must not turn up in
    // any line.
    EXPECT_FALSE(log.contains("ffff"));
    for (const char* line : {"Supl,suplUrl.size,3", "Supl,tlv.suplUrl.size,3", "tlv.suplUrl[0],68",
                             "Supl,tlv.suplHash.size,2", "Supl,tlv.validMask,"}) {
        SCOPED_TRACE(line);
        const std::vector<std::string> signatures = legacy.signaturesOf(line);
        // Exactly one signature means that the line was logged once and from one place, which
        // makes the name checks below clear in meaning.
        ASSERT_EQ(signatures.size(), 1u);
        // The opening bracket after the name keeps a longer function name with the same beginning
        // from matching.
        EXPECT_NE(signatures[0].find("pds::stuffMsgNiResponse("), std::string::npos) << signatures[0];
        EXPECT_EQ(signatures[0].find("logBytes"), std::string::npos) << signatures[0];
    }
}

} // namespace
