// The Supplemented 911 messages: the body's pairs and their encoding, the times in UTC, and what the
// carrier's answers do to the session report.
#include "Daemon/Positioning/Emergency/QJEmergencyS911.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/Emergency/QJEmergencyActorUtilities.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Net/PVURLSession.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestHTTPServer.h"

#include <gtest/gtest.h>

#include <string>
#include <strings.h>
#include <vector>

using Emergency::QJEmergencySessionReport;

namespace {

// 2026-03-08 09:30:00 UTC, the day the US clocks go forward (absolute time: seconds since 2001).
constexpr PVAbsoluteTime kCallStart = 794655000.0;

// The timestamp lies 30 seconds after the call's start, so a message shows whether location_time
// comes from the fix (093030) or from another time.
GNSS::DaemonLocation gpsFix(double latitude, double longitude, double accuracy) {
    GNSS::DaemonLocation fix;
    fix.location.coordinate.latitude = latitude;
    fix.location.coordinate.longitude = longitude;
    fix.location.horizontalAccuracy = accuracy;
    fix.location.verticalAccuracy = 9;
    fix.location.type = kQJLocationTypeGPS;
    fix.location.timestamp = kCallStart + 30;
    return fix;
}

// Keeps the order of the pairs, since the tests compare the sequence and not just the set of
// names.
std::vector<std::string> names(const S911::Message& m) {
    std::vector<std::string> out;
    for (const auto& [name, value] : m.pairs)
        out.push_back(name);
    return out;
}

// The serving network (1/1) differs from the subscription (310/26), so swapped fields would show.
// The phone number has a plus sign and spaces to exercise the form encoding.
QJEmergencyActor::NetworkAndSimInfo gsmInfo() {
    QJEmergencyActor::NetworkAndSimInfo info;
    info.mcc = 1;
    info.mnc = 1;
    info.cellId = 77;
    info.subscriberMcc = 310;
    info.subscriberMnc = 26;
    info.phoneNumber = "+1 555 123 4567";
    return info;
}

} // namespace

TEST(S911Test, AValidFixMessageHasItsPairsInOrder) {
    pvtest::LogCapture log;
    const S911::Message m =
        S911::makeMessage(kCallStart, gpsFix(12.34567, -98.76543, 5), gsmInfo(), kCallStart);
    EXPECT_EQ(names(m), (std::vector<std::string>{
                            "v", "device_os", "device_number", "cell_network_mcc", "cell_network_mnc",
                            "cell_id", "cell_subscription_mcc", "cell_subscription_mnc", "message_id",
                            "call_start_time", "location_time", "location_source", "location_latitude",
                            "location_longitude", "location_uncertainty", "location_confidence"}));
    EXPECT_EQ(m.result, Emergency::kSuccess);
    // rfind with position 0 finds the text only at the very start, so this is a prefix check. In
    // the number, the plus becomes %2B and each space becomes a plus.
    EXPECT_EQ(m.body.rfind("v=3&device_os=Pelion&device_number=%2B1+555+123+4567&cell_network_mcc=1&"
                           "cell_network_mnc=1&cell_id=77&",
                           0),
              0u)
        << m.body;
    // The message id before this part is left out because it depends on how many messages were
    // made earlier. A positive latitude is written with its sign, so 12.34567 appears as
    // %2B12.34567. A fix of type kQJLocationTypeGPS is reported as MIXED, not as GPS.
    EXPECT_NE(
        m.body.find("&call_start_time=20260308093000&location_time=20260308093030&location_source=MIXED&"
                    "location_latitude=%2B12.34567&location_longitude=-98.76543&location_uncertainty=5.0&"
                    "location_confidence=95"),
        std::string::npos)
        << m.body;
    // The phone number and the position belong in the body but must not reach the log.
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("555"), std::string::npos) << line;
        EXPECT_EQ(line.find("12.345"), std::string::npos) << line;
    }
}

TEST(S911Test, NetworkIdentitiesAndNoFix) {
    // With just SID and NID set, the body names the network by those two and leaves out the MCC
    // pairs of both network and subscription. The cell id keeps its place even when it is unknown,
    // as -1.
    QJEmergencyActor::NetworkAndSimInfo cdma;
    cdma.sid = 4100;
    cdma.nid = 12;
    cdma.phoneNumber = "5551234567";
    // The default location is not a valid fix, so the message is still built but its result is
    // kTimeout. Without a fix time, location_time is taken from the last argument: 3600 seconds
    // after 09:30 gives 10:30 in UTC, whatever local clocks do that day.
    const S911::Message m = S911::makeMessage(kCallStart, GNSS::DaemonLocation{}, cdma, kCallStart + 3600);
    EXPECT_EQ(m.result, Emergency::kTimeout);
    EXPECT_EQ(m.body.find("cell_network_mcc"), std::string::npos);
    EXPECT_EQ(m.body.find("cell_subscription_mcc"), std::string::npos);
    EXPECT_NE(m.body.find("&cell_network_sid=4100&cell_network_nid=12&cell_id=-1&"), std::string::npos)
        << m.body;
    // Without a fix the location keys stay in the body with empty values and the confidence drops
    // to 0, so the set of location keys does not change.
    const std::string tail = "location_time=20260308103000&location_source=NOLOC&location_latitude=&"
                             "location_longitude=&location_uncertainty=&location_confidence=0";
    // Guards the subtraction below, which is unsigned and would wrap if the body were shorter than
    // the tail.
    ASSERT_GE(m.body.size(), tail.size());
    EXPECT_EQ(m.body.substr(m.body.size() - tail.size()), tail);

    // Message ids run on across messages.
    const S911::Message next = S911::makeMessage(kCallStart, GNSS::DaemonLocation{}, cdma, kCallStart);
    // Compared with the previous id and not with a fixed number, because the counter carries on
    // from messages made by other tests.
    EXPECT_EQ(next.id, m.id + 1);
    // The closing ampersand makes the whole number match; without it, 1 would also be found in 12.
    EXPECT_NE(next.body.find("message_id=" + std::to_string(m.id + 1) + "&"), std::string::npos);
}

TEST(S911Test, FormEncodingAndTables) {
    EXPECT_EQ(S911::formEncode("a b+c"), "a+b%2Bc");
    // The reserved characters and the percent sign are each encoded exactly once: the exclamation
    // mark gives %21, not %2521, which a second pass over the percent signs would produce.
    EXPECT_EQ(S911::formEncode("!#$&'()*+,/:;=?@[]%"),
              "%21%23%24%26%27%28%29%2A%2B%2C%2F%3A%3B%3D%3F%40%5B%5D%25");
    // Unreserved characters pass unchanged, and so do the double quote and bytes above 0x7F.
    EXPECT_EQ(S911::formEncode("-._~\"\xc3\xa9"), "-._~\"\xc3\xa9");
    S911::StringNvpList empty;
    // Starts non-empty to show that an empty list clears the output instead of leaving or
    // extending what it held.
    std::string out = "x";
    S911::stringForHttpsBody(empty, out);
    EXPECT_EQ(out, "");

    // CELL is the fallback: types without a source of their own, such as 0, 2 and 5, and the
    // unknown 42 all end there.
    const std::pair<int32_t, const char*> methods[] = {
        {1, "MIXED"}, {3, "GPS"},   {4, "WIFI"}, {10, "WIFI"}, {11, "WIFI"}, {6, "CELL"}, {7, "CELL"},
        {8, "CELL"},  {9, "MIXED"}, {0, "CELL"}, {2, "CELL"},  {5, "CELL"},  {42, "CELL"}};
    for (const auto& [type, name] : methods)
        EXPECT_STREQ(S911::positioningMethodHttps(type), name) << type;

    using E = Emergency::SessionErrorCode;
    // A smaller number means a stronger result, and success with 1 outranks the rest. The last
    // three values are 2^32 - 3 to 2^32 - 1, so the end of the call, an unknown error and a code
    // outside the table rank behind the codes with small numbers.
    EXPECT_EQ(S911::getErrorCodePriority(Emergency::kSuccess), 1u);
    EXPECT_EQ(S911::getErrorCodePriority(Emergency::kBadState), 2u);
    EXPECT_EQ(S911::getErrorCodePriority(Emergency::kOutsideCoverageArea), 3u);
    EXPECT_EQ(S911::getErrorCodePriority(Emergency::kConnGenericFail), 4u);
    EXPECT_EQ(S911::getErrorCodePriority(Emergency::kTimeout), 5u);
    EXPECT_EQ(S911::getErrorCodePriority(Emergency::kPhoneNumberUnavailable), 6u);
    EXPECT_EQ(S911::getErrorCodePriority(Emergency::kEmergencyCallEnd), 4294967293u);
    EXPECT_EQ(S911::getErrorCodePriority(Emergency::kUnknownError), 4294967294u);
    EXPECT_EQ(S911::getErrorCodePriority(E(99)), 4294967295u);
}

// An answer changes errorCode only when its own code has the stronger priority. A 412 means
// outside coverage (3): it replaces a time-out (5) but not a success (1). A 500 is a generic
// failure (4) and so leaves a stored coverage error (3) alone.
TEST(S911Test, AnswersAgainstThePriorities) {
    const QJDaemonLocation fix = gpsFix(1, 2, 6).location;
    struct Case {
        const char* name;
        Emergency::SessionErrorCode before;
        // Empty means that no HTTP answer came, and the case then supplies a transport error
        // instead.
        std::optional<int32_t> status;
        Emergency::SessionErrorCode after;
    } cases[] = {
        {"202 after nothing", Emergency::kUnknownError, 202, Emergency::kSuccess},
        {"412 keeps a success", Emergency::kSuccess, 412, Emergency::kSuccess},
        {"450 replaces a generic failure", Emergency::kConnGenericFail, 450, Emergency::kOutsideCoverageArea},
        {"412 replaces a time-out", Emergency::kTimeout, 412, Emergency::kOutsideCoverageArea},
        {"200 is a failure", Emergency::kUnknownError, 200, Emergency::kConnGenericFail},
        {"500 does not replace coverage", Emergency::kOutsideCoverageArea, 500,
         Emergency::kOutsideCoverageArea},
        {"a transport error", Emergency::kTimeout, std::nullopt, Emergency::kConnGenericFail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJEmergencySessionReport report;
        report.errorCode = c.before;
        std::optional<S911::TransportError> error;
        if (!c.status)
            error = S911::TransportError{-1004, "NSURLErrorDomain", "could not connect"};
        S911::handleHttpsResponse(7, fix, c.status, error, report);
        EXPECT_EQ(report.errorCode, c.after);
        // Success is exactly 202; even a 200 counts as a failed send.
        const bool success = c.status && *c.status == 202;
        // The counters follow the answer itself, not the priority contest. A 412 after a success
        // leaves errorCode at kSuccess but still adds one failed send.
        EXPECT_EQ(report.numSendSuccessForValidFix, success ? 1 : 0);
        EXPECT_EQ(report.numSendFailForValidFixes, success ? 0 : 1);
        if (success) {
            EXPECT_EQ(report.accuracy, 6.0);
            EXPECT_EQ(report.source, Emergency::kSourceGnss);
        } else {
            // Holds the HTTP status if there was an answer, otherwise the transport error's code,
            // here -1004.
            EXPECT_EQ(report.lastHttpPostFailureCode, c.status ? *c.status : -1004);
        }
    }
    // An answer to a no-fix message is only recorded as the last failure.
    QJEmergencySessionReport report;
    // The default location is not valid, so the 500 touches neither errorCode nor the counters for
    // valid fixes.
    S911::handleHttpsResponse(8, QJDaemonLocation{}, 500, std::nullopt, report);
    EXPECT_EQ(report.lastHttpPostFailureCode, 500);
    EXPECT_EQ(report.errorCode, Emergency::kUnknownError);
    EXPECT_EQ(report.numSendFailForValidFixes, 0);
}

namespace {

// The sender against a loopback server: every post, and each answer as it reaches the report.
class S911SendTest : public ::testing::Test {
protected:
    // The response handler captures the fixture, so answers still on their way must arrive before
    // the fixture is destroyed.
    void TearDown() override { pvtest::drain(); }

    // The test server speaks plain http on the loopback address, which the session must allow
    // explicitly. Passing false makes the same address fail as a transport error.
    std::shared_ptr<PVURLSession> session(bool loopback = true) {
        PVURLSessionConfiguration configuration;
        configuration.allowsInsecureLoopback = loopback;
        return PVURLSession::create(configuration, nullptr, fQueue);
    }
    // Notes the message id and then applies the answer to the fixture's report. It captures this,
    // so it must not be called after the fixture is gone.
    S911::ResponseHandler handler() {
        return [this](uint32_t id, const QJDaemonLocation& fix, std::optional<int32_t> status,
                      const std::optional<S911::TransportError>& error) {
            ids.push_back(id);
            S911::handleHttpsResponse(id, fix, status, error, report);
        };
    }

    pvtest::TemporaryRoot fRoot;
    PVDispatchQueueRef fQueue = PVDispatchQueue::createSerial("S911SendTest");
    // The configuration follows this variable after construction: a test switches it off later and
    // expects sendLocation to see that. It must stay declared above config, which is initialised
    // from it.
    bool toggle = true;
    QJEmergencyS911Config config{0, toggle};
    QJEmergencySessionReport report;
    std::vector<uint32_t> ids;
};

// Header names are compared without regard to case, as HTTP requires. A missing header and an
// empty one both give an empty string, so a check against "" covers either.
std::string headerOf(const pvtest::HTTPServer::Request& request, const char* name) {
    for (const auto& [key, value] : request.headers)
        if (strcasecmp(key.c_str(), name) == 0)
            return value;
    return "";
}

} // namespace

TEST_F(S911SendTest, BothNumbersArePostedWithTheHeadersAndTheAnswersReachTheReport) {
    int status = 202;
    pvtest::HTTPServer server([&](const pvtest::HTTPServer::Request&) { return pvtest::HTTPServer::answer(status, ""); });
    config.httpsAddress = server.url("/s911");
    // The settings instance is shared by the process, so the value is removed straight after the
    // send. The posts must still carry it, which means that sendLocation reads it while it runs
    // and not when the requests go out.
    QJDaemonSettings::instance()->set(S911::kEnvironmentHeaderSetting, std::string("staging"));
    // The subscriber's own number and the extra one each get a message, so a single call makes two
    // posts.
    const auto code = S911::sendLocation(config, kCallStart, gpsFix(12.34567, -98.76543, 5), gsmInfo(),
                                         "+15555550188", session(), report, handler());
    QJDaemonSettings::instance()->remove(S911::kEnvironmentHeaderSetting);
    EXPECT_EQ(code, Emergency::kSuccess);
    // Counted when the posts are started: this check comes before the drain that brings in the
    // answers.
    EXPECT_EQ(report.numValidFixesSent, 2);
    pvtest::drain();
    const auto posts = server.requests();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_NE(posts[0].body.find("device_number=%2B1+555+123+4567&"), std::string::npos);
    EXPECT_NE(posts[1].body.find("device_number=%2B15555550188&"), std::string::npos);
    EXPECT_EQ(headerOf(posts[0], "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(headerOf(posts[0], "Content-Length"), std::to_string(posts[0].body.size()));
    EXPECT_FALSE(headerOf(posts[0], "X-Orvo-Client-Info").empty());
    EXPECT_EQ(headerOf(posts[0], "X-Veltrix-S911-Environment"), "staging");
    EXPECT_EQ(headerOf(posts[0], "X-Veltrix-S911-Bypass"), "");
    ASSERT_EQ(ids.size(), 2u);
    // The two messages have consecutive ids, and their answers arrive in the order of sending.
    EXPECT_EQ(ids[1], ids[0] + 1);
    EXPECT_EQ(report.numSendSuccessForValidFix, 2);
    EXPECT_EQ(report.errorCode, Emergency::kSuccess);
    EXPECT_DOUBLE_EQ(report.accuracy, 5);
}

// Goes through two kinds of failure. The first calls are refused before a post and show it in
// their return value. The later ones return kSuccess because a post was started, and their failure
// reaches the report through the handler.
TEST_F(S911SendTest, WhatIsNotPostedAndWhatFailsAsATransportError) {
    pvtest::HTTPServer server([](const pvtest::HTTPServer::Request&) { return pvtest::HTTPServer::answer(202, ""); });
    const auto fix = gpsFix(12.34567, -98.76543, 5);
    // No address, the user's toggle off: nothing posted.
    EXPECT_EQ(S911::sendLocation(config, kCallStart, fix, gsmInfo(), "", session(), report, handler()),
              Emergency::kBadState);
    config.httpsAddress = server.url("/s911");
    toggle = false;
    EXPECT_EQ(S911::sendLocation(config, kCallStart, fix, gsmInfo(), "", session(), report, handler()),
              Emergency::kBadState);
    toggle = true;
    // No number at all.
    QJEmergencyActor::NetworkAndSimInfo noNumber = gsmInfo();
    // Both the subscriber's number and the extra argument are now empty; either one alone would be
    // enough for a message.
    noNumber.phoneNumber.clear();
    EXPECT_EQ(S911::sendLocation(config, kCallStart, fix, noNumber, "", session(), report, handler()),
              Emergency::kPhoneNumberUnavailable);
    // No URL session: nothing posted, nothing counted.
    EXPECT_EQ(S911::sendLocation(config, kCallStart, fix, gsmInfo(), "", nullptr, report, handler()),
              Emergency::kProtocolError);
    // With neither a session nor a fix, the message's own kTimeout is returned, not the
    // kProtocolError that a valid fix gives.
    EXPECT_EQ(S911::sendLocation(config, kCallStart, GNSS::DaemonLocation{}, gsmInfo(), "", nullptr, report,
                                 handler()),
              Emergency::kTimeout);
    EXPECT_EQ(report.numValidFixesSent, 0);
    // Plain http where the session allows no loopback, and an address that is no URL: failed posts.
    EXPECT_EQ(S911::sendLocation(config, kCallStart, fix, gsmInfo(), "", session(false), report, handler()),
              Emergency::kSuccess);
    // Drained before the next send, since that one overwrites lastHttpPostFailureCode and the two
    // causes could not be told apart.
    pvtest::drain();
    EXPECT_EQ(report.lastHttpPostFailureCode, kPVURLErrorAppTransportSecurityRequiresSecureConnection);
    // A scheme without a host, which is also what an empty operator URL turns into, as the next
    // test shows.
    config.httpsAddress = "https://";
    EXPECT_EQ(S911::sendLocation(config, kCallStart, fix, gsmInfo(), "", session(), report, handler()),
              Emergency::kSuccess);
    pvtest::drain();
    EXPECT_TRUE(server.requests().empty());
    // Both failed posts came back through the handler although the server saw no request; the
    // earlier refusals never called it.
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(report.numValidFixesSent, 2);
    EXPECT_EQ(report.numSendFailForValidFixes, 2);
    EXPECT_EQ(report.errorCode, Emergency::kConnGenericFail);
    EXPECT_EQ(report.lastHttpPostFailureCode, kPVURLErrorBadURL);
}

// The operator's "URL": a bare address is made https, an https address stays as given, any other scheme
// is refused and the field keeps what it held (so nothing is posted in the clear).
TEST(EmergencyS911Keys, TheOperatorsUrlIsHttpsOrRefused) {
    struct Case {
        const char* url;
        const char* address;
    } cases[] = {
        {"s911.operator.example.net/loc", "https://s911.operator.example.net/loc"},
        {"", "https://"},
        {"https://s911.operator.example.net", "https://s911.operator.example.net"},
        {"HTTPS://s911.operator.example.net", "HTTPS://s911.operator.example.net"},
        {"s911.example.net/r?next=http://x", "https://s911.example.net/r?next=http://x"},
        {"http://s911.operator.example.net", "kept"},
        {"ftp://s911.operator.example.net", "kept"},
        {"httpsx://s911.operator.example.net", "kept"},
    };
    for (const Case& c : cases) {
        QJNameValuePair https;
        // The keys are nested: URL sits in a list of its own, stored under HTTPS in the tag that
        // the readers receive.
        https.set("URL", c.url);
        QJNameValuePair tag;
        tag.set("HTTPS", https);
        QJEmergencyActorConfig::AugmentedAction action;
        // Filled beforehand, so a refusal shows as an untouched field and not as an empty one.
        action.s911.httpsAddress = "kept";
        action.aml.httpsAddress = "kept";
        pvtest::LogCapture capture;
        QJEmergencyActorUtilities::readS911Keys(QJNameValuePair(), tag, action.s911);
        QJEmergencyActorUtilities::readAmlKeys(QJNameValuePair(), tag, action.aml);
        EXPECT_EQ(action.s911.httpsAddress, c.address) << c.url;
        EXPECT_EQ(action.aml.httpsAddress, c.address) << c.url;
        // The message must appear exactly when the URL is refused, so an accepted address stays
        // silent. The S911 and AML readers follow the same rule.
        EXPECT_EQ(capture.contains("only https is allowed"), std::string(c.address) == "kept") << c.url;
    }
}
