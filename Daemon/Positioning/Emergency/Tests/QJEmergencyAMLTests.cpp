// The AML message: its fields in order, the accuracy's rounding, the no-fix form, the length rule and the
// two tables.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/Emergency/QJEmergencyAML.h"
#include "Platform/Telephony/PVMessageCenter.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/TimeService/PVTimeService.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Counted in seconds from the start of 2001 UTC, the base of this time type.
constexpr PVAbsoluteTime kFixTime = 794655000.0; // 2026-03-08 09:30:00 UTC

// The latitude is positive and the longitude negative, so both signs are exercised in the message.
GNSS::DaemonLocation fixOf(double accuracy, int32_t type = kQJLocationTypeGPS) {
    GNSS::DaemonLocation fix;
    fix.location.coordinate.latitude = 12.34567;
    fix.location.coordinate.longitude = -98.76543;
    fix.location.horizontalAccuracy = accuracy;
    fix.location.type = type;
    fix.location.timestamp = kFixTime;
    return fix;
}

QJEmergencyActor::NetworkAndSimInfo info() {
    QJEmergencyActor::NetworkAndSimInfo i;
    i.mcc = 1;
    i.mnc = 1;
    i.blankedImsi = "31026XXXXXXXXXX";
    i.blankedImei = "35XXXXXXXXXXXXX";
    return i;
}

} // namespace

// The time passed in is 100 seconds after the fix, yet "top" is expected to read 09:30:00 and not
// 09:31:40: with a valid fix, the fix's own time is sent.
TEST(AmlTest, AValidFixMessage) {
    pvtest::LogCapture log;
    const AML::Message m = AML::makeMessage(fixOf(7.5), info(), kFixTime + 100);
    EXPECT_EQ(m.result, Emergency::kSuccess);
    const std::string head = "A\"ML=1;lt=+12.34567;lg=-98.76543;rd=8;top=20260308093000;lc=95;pm=G;"
                             "si=31026XXXXXXXXXX;ei=35XXXXXXXXXXXXX;mcc=1;mnc=1;ml=";
    // The length counts itself. The head runs past 100 characters, so its total takes three
    // digits, which is the 3 added here.
    EXPECT_EQ(m.text, head + std::to_string(head.size() + 3));
    // The latitude belongs in the message but must not reach a log line.
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("12.345"), std::string::npos) << line;
}

TEST(AmlTest, RoundingNoFixAndUnknownCell) {
    // 7.49 and 7.5 lie on either side of the rounding boundary. The semicolons in the search keep
    // "rd=7" from matching the start of a longer number.
    EXPECT_NE(AML::makeMessage(fixOf(7.49), info(), 0).text.find(";rd=7;"), std::string::npos);
    EXPECT_NE(AML::makeMessage(fixOf(7.5), info(), 0).text.find(";rd=8;"), std::string::npos);
    QJEmergencyActor::NetworkAndSimInfo noCell = info();
    noCell.mcc = noCell.mnc = -1;
    // An empty location counts as no fix: the coordinates are zeros, the radius and method are
    // "N", and "top" comes from the time passed in, one hour after kFixTime. The text is still
    // built although the result is kTimeout.
    const AML::Message none = AML::makeMessage(GNSS::DaemonLocation{}, noCell, kFixTime + 3600);
    EXPECT_EQ(none.result, Emergency::kTimeout);
    // Searching backwards from position 0 makes this a prefix test, which leaves the length digits
    // after "ml=" unchecked.
    EXPECT_EQ(none.text.rfind("A\"ML=1;lt=+00.00000;lg=+000.00000;rd=N;top=20260308103000;lc=0;pm=N;"
                              "si=31026XXXXXXXXXX;ei=35XXXXXXXXXXXXX;mcc=-1;mnc=-1;ml=",
                              0),
              0u)
        << none.text;
}

TEST(AmlTest, TheLengthCountsItsOwnDigits) {
    // Adding the digits can itself add a digit: 96 + 2 is 98, but 98 + 2 is 100, which needs three
    // digits and so becomes 101. In the same way 8 gives 9, and 9 gives 11.
    const std::pair<size_t, const char*> cases[] = {{96, "98"}, {97, "99"}, {98, "101"}, {8, "9"}, {9, "11"}};
    for (const auto& [n, suffix] : cases) {
        const std::string out = AML::stringWithAppendedLength(std::string(n, 'x'));
        EXPECT_EQ(out.substr(n), suffix) << n;
        EXPECT_EQ(std::to_string(out.size()), suffix) << n;
    }
}

TEST(AmlTest, MethodLettersAndPriorities) {
    pvtest::LogCapture log;
    // Together these rows cover the types 0 to 11 without a gap.
    const std::pair<int32_t, char> methods[] = {{1, 'G'}, {3, 'G'}, {9, 'G'}, {4, 'W'}, {10, 'W'}, {11, 'W'},
                                                {6, 'C'}, {7, 'C'}, {8, 'C'}, {0, 'C'}, {2, 'C'},  {5, 'C'}};
    for (const auto& [type, letter] : methods)
        EXPECT_EQ(AML::positioningMethodSms(type), letter) << type;
    log.clear();
    EXPECT_EQ(AML::positioningMethodSms(12), 'C');
    EXPECT_EQ(log.count("#Warning #AML-SMS Valid location with unknown or obsolete type"), 1u);
    // The log is not cleared in between, so the count staying at one shows that type 13 gets the
    // same letter as 12 but no warning.
    EXPECT_EQ(AML::positioningMethodSms(13), 'C');
    EXPECT_EQ(log.count("#Warning #AML-SMS Valid location with unknown or obsolete type"), 1u);

    EXPECT_EQ(AML::getErrorCodePriority(Emergency::kTimeout), 1u);
    EXPECT_EQ(AML::getErrorCodePriority(Emergency::kRoamingNotSupported), 1u);
    EXPECT_EQ(AML::getErrorCodePriority(Emergency::kSuccess), 2u);
    EXPECT_EQ(AML::getErrorCodePriority(Emergency::kConnGenericFail), 2u);
    // The last three expectations sit at the top of the 32-bit unsigned range, 4294967295 being
    // its largest value, so they compare above the small priorities.
    EXPECT_EQ(AML::getErrorCodePriority(Emergency::kEmergencyCallEnd), 4294967293u);
    EXPECT_EQ(AML::getErrorCodePriority(Emergency::kUnknownError), 4294967294u);
    EXPECT_EQ(AML::getErrorCodePriority(Emergency::SessionErrorCode(3)), 4294967295u);
}

namespace {

// The message centre, time service and hardware cache are simulated state outside the fixture, so
// each test has to leave them reset for the next.
class AmlSendTest : public ::testing::Test {
protected:
    void SetUp() override { pvsim::MessageCenter::reset(); }
    void TearDown() override {
        // Draining comes before the resets, so that work left over from the test body does not run
        // against state that was already reset.
        pvtest::drain();
        pvsim::MessageCenter::reset();
        pvsim::TimeService::reset();
        QJPlatformInfo::resetCachesForTesting();
    }
    pvtest::TemporaryRoot fRoot;
    QJEmergencyAmlConfig config;
    // Passed to sendLocation by reference; starting from 0 lets a test see whether a tracking ID
    // was written.
    uint32_t lastId = 0;
};

} // namespace

TEST_F(AmlSendTest, WhenNothingIsSent) {
    struct Case {
        const char* sms;
        const char* https;
        bool home;
        Emergency::SessionErrorCode code;
    };
    // The rows differ in what stops the message: no address at all, an HTTPS address alone, and a
    // text address while away from the home network.
    const Case cases[] = {
        {"", "", true, Emergency::kBadState},
        {"", "https://aml.invalid", true, Emergency::kMethodNotSupported},
        {"112", "", false, Emergency::kRoamingNotSupported},
    };
    for (const auto& c : cases) {
        config.instance = 0;
        config.smsAddress = c.sms;
        config.httpsAddress = c.https;
        EXPECT_EQ(AML::sendLocation(config, fixOf(5), info(), c.home, lastId), c.code) << c.sms << c.https;
    }
    EXPECT_TRUE(pvsim::MessageCenter::journal().empty());
    // From here on the message centre itself refuses. The address "112" is still in config from
    // the last row, so with home now true the send gets as far as the refusal and reports
    // kInvalidSMS.
    pvsim::MessageCenter::setOutcome(pvsim::MessageCenter::Outcome::Refuse);
    config.httpsAddress.clear();
    EXPECT_EQ(AML::sendLocation(config, fixOf(5), info(), true, lastId), Emergency::kInvalidSMS);
    // Neither the early returns nor the refusal may write an ID.
    EXPECT_EQ(lastId, 0u);
}

TEST_F(AmlSendTest, ATextMessageGoesToTheAddressOnTheInstancesSlot) {
    config.instance = 0;
    config.smsAddress = "112";
    EXPECT_EQ(AML::sendLocation(config, fixOf(7.49), info(), true, lastId), Emergency::kSuccess);
    const auto journal = pvsim::MessageCenter::journal();
    ASSERT_EQ(journal.size(), 1u);
    // Instances count from 0 and slots from 1, so instance 0 sends on slot 1.
    EXPECT_EQ(journal[0].slot, 1u);
    EXPECT_EQ(journal[0].recipient, "112");
    EXPECT_FALSE(journal[0].binary);
    EXPECT_NE(journal[0].text.find(";rd=7;"), std::string::npos);
    EXPECT_EQ(journal[0].trackingID, lastId);
    // Being equal to the journal's ID would also hold if both were 0, so a written ID is checked
    // separately.
    EXPECT_NE(lastId, 0u);
    // An instance with no slot maps to 0.
    EXPECT_EQ(AML::slotForInstance(255), 0u);
}

TEST_F(AmlSendTest, ABinaryMessageIsThePackedTextToThePortAndNoFixUsesTheReferenceTime) {
    config.instance = 0;
    config.smsAddress = "112";
    config.sendBinarySms = true;
    // With no fix to take a time from, "top" has to come from this reference: 60 seconds after
    // kFixTime, so 09:31:00. It must be set before the send.
    pvsim::TimeService::setReferenceTime(kFixTime + 60, 0.1, 0);
    // kTimeout reports the missing fix and not a failed send: the journal below still holds one
    // message.
    EXPECT_EQ(AML::sendLocation(config, GNSS::DaemonLocation{}, info(), true, lastId), Emergency::kTimeout);
    const auto journal = pvsim::MessageCenter::journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_TRUE(journal[0].binary);
    EXPECT_EQ(journal[0].destinationPort, 0u);
    const std::string expected = AML::makeMessage(GNSS::DaemonLocation{}, info(), kFixTime + 60).text;
    EXPECT_NE(expected.find("top=20260308093100;"), std::string::npos) << expected;
    // The expected payload is packed here from the expected text, so the test compares the bytes
    // handed over and not only their number.
    YVTextConverter converter;
    for (int conversion : {2, 7, 16})
        converter.pushConversion(conversion, 0, 0x7FFFFFFF, 0);
    converter.setSource(reinterpret_cast<const uint8_t*>(expected.data()), expected.size());
    EXPECT_EQ(journal[0].payload, converter.read(0x7FFFFFFF));
    // Seven bits a character.
    EXPECT_EQ(journal[0].payload.size(), (expected.size() * 7 + 7) / 8);
}

// The slot the message centre is given, by instance, with and without a paired cellular device.
TEST_F(AmlSendTest, EachInstanceSendsOnItsSlot) {
    struct Case {
        QJPlatformInfo::Hardware hardware;
        uint32_t instance, slot;
    };
    // Instance 1 has slot 2 only on hardware 108; on 54 it gets 0, as instance 2 does on both. A
    // slot of 0 does not stop the message: every row expects kSuccess and one journal entry.
    const Case cases[] = {{108, 0, 1}, {108, 1, 2}, {108, 2, 0}, {54, 0, 1}, {54, 1, 0}, {54, 2, 0}};
    config.smsAddress = "112";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hardware) + " instance " + std::to_string(c.instance));
        // The hardware is set before each send because the platform information is cached, and a
        // row would otherwise see the previous row's device.
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        // Clearing the journal makes the single entry expected below the one of this row.
        pvsim::MessageCenter::reset();
        config.instance = c.instance;
        EXPECT_EQ(AML::sendLocation(config, fixOf(5), info(), true, lastId), Emergency::kSuccess);
        const auto journal = pvsim::MessageCenter::journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].slot, c.slot);
    }
}
