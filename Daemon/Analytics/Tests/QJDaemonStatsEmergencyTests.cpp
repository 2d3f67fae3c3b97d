// The emergency records of the metrics hub: each reaches the metrics journal, its log line names it, and
// the statistics' coordinates stay private.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace T = QJDaemonStats_Type;

// One record of each of the three emergency kinds goes through the shared hub, and the test then
// reads both outputs: the journal, by metric identifier, and the captured log. The hub is a
// process-wide instance, so it is reset at the start and again at the end, to keep its state from
// passing between this test and its neighbours.
TEST(DaemonStatsEmergencyTest, EachRecordReachesTheJournalAndTheLog) {
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    QJDaemonStats::resetInstanceForTesting();
    mtx::testing::reset();

    T::LocationEmergencySession s;
    s.metric.valid = true;
    s.metric.bundleId = "com.veltrix.vantaged";
    s.mcc = 1;
    s.mnc = 26;
    s.ttff = 4.5;
    QJDaemonStats::instance().submitMetric(s);
    T::LocationEmergencySessionStatistics st;
    st.valid = 1;
    st.lat = 12.34567;
    st.lon = -98.76543;
    st.errorCode = 16;
    st.orbitFileAge = 77;
    QJDaemonStats::instance().submitMetric(st);
    T::LocationPhoneNumberAvailability a;
    a.phoneNumberAvailability = T::LocationPhoneNumberAvailability::kCompanionNumberOnly;
    a.timeSinceProvisioning = 3;
    QJDaemonStats::instance().submitMetric(a);

    const auto sessions = mtx::testing::messagesFor<mtx::metrics::LocationEmergencySession>(0xa000b);
    const auto statistics =
        mtx::testing::messagesFor<mtx::metrics::LocationEmergencySessionStatistics>(0xa0025);
    const auto availability = mtx::testing::messagesFor<mtx::metrics::LocationPhoneNumberAvailability>(0xa002f);
    // Exactly one message of each kind is required. These are assertions that stop the test,
    // because the lines below index element 0 and would read past the end of an empty list.
    ASSERT_EQ(sessions.size(), 1u);
    ASSERT_EQ(statistics.size(), 1u);
    ASSERT_EQ(availability.size(), 1u);
    EXPECT_EQ(sessions[0].mnc(), 26);
    // The record carries the plain number 16 and the message the matching enumeration value, so
    // this also pins the mapping between the two.
    EXPECT_EQ(statistics[0].errorcode(), mtx::metrics::LocationEmergencySessionStatistics::kConnGenericFail);
    EXPECT_EQ(statistics[0].orbitfileage(), 77u);
    EXPECT_EQ(availability[0].timesinceprovisioning(), 3);
    EXPECT_EQ(availability[0].phonenumberavailability(),
              mtx::metrics::LocationPhoneNumberAvailability::kCompanionNumberOnly);
    // The log pads both codes to three digits, so 1 is written as 001 and 26 as 026.
    // achievedAccuracy was not set above, and -1.000 is how the unset value shows.
    EXPECT_TRUE(log.contains("mcc,001,mnc,026,achievedAccuracy,-1.000,ttff,4.50,"));
    // The statistics report is split over more than one log line. Both numbered parts must appear,
    // so a change to the splitting has to keep this prefix.
    EXPECT_TRUE(log.contains("#mtxreport LocationEmergencySessionStatistics part 1"));
    EXPECT_TRUE(log.contains("#mtxreport LocationEmergencySessionStatistics part 2"));
    EXPECT_TRUE(log.contains("\"phoneNumberAvailability\":kCompanionNumberOnly"));
    // The whole capture is scanned, not just the statistics lines, so a coordinate logged from
    // elsewhere during the test fails too. The search text leaves out the minus sign of the
    // longitude, so it matches with or without one.
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("12.34"), std::string::npos) << line;
        EXPECT_EQ(line.find("98.76"), std::string::npos) << line;
    }
    QJDaemonStats::resetInstanceForTesting();
    mtx::testing::reset();
}

// Checks both ends of the table: 0 and 5 have names, while 6 and -1, the first values outside on
// either side, give the fallback text. The argument is a plain integer, so a value from a record
// can be passed before it is known to be valid.
TEST(DaemonStatsEmergencyTest, PhoneNumberStatusNames) {
    EXPECT_STREQ(T::phoneNumberStatusToString(0), "kStatusUnknown");
    EXPECT_STREQ(T::phoneNumberStatusToString(5), "kNativeAndCompanion");
    EXPECT_STREQ(T::phoneNumberStatusToString(6), "UnhandledPhoneNumberAvailability");
    EXPECT_STREQ(T::phoneNumberStatusToString(-1), "UnhandledPhoneNumberAvailability");
}

namespace {
// Returns a copy of the newest journal entry, so a test that submits several times sees its latest
// message. An empty journal gives a message with no field set, and the caller's value checks then
// fail instead of back() being called on an empty list. The identifier must be the one Message is
// journalled under.
template <class Message> Message lastMessage(mtx::MetricId identifier) {
    const auto entries = mtx::testing::journalFor(identifier);
    Message out;
    if (!entries.empty())
        out.CopyFrom(*entries.back().message);
    return out;
}
} // namespace

// The session's own time is cut to a multiple of 7200 seconds before it is sent or logged. The
// message holds milliseconds since 1970 and the record seconds since the start of 2001, which are
// 978307200 seconds apart. So 7200.0 becomes 978307200 + 7200 = 978314400 seconds, sent as
// 978314400000.
TEST(DaemonStatsEmergencyTest, SessionTimesAreRoundedDownToTwoHours) {
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    mtx::testing::reset();
    struct Case {
        double time;
        uint64_t sent;
        const char* logged;
    };
    // 7199.9 lies just under the first step and becomes 0, while 7200.0 lies on it and stays. The
    // negative time shows that the cut goes toward zero: -7300.5 becomes -7200, where a floor
    // would give -14400. One capture serves all three cases, which works because each expected
    // text differs from the others.
    for (const Case& c : {Case{7199.9, 978307200000u, "metric.timestamp,0.000,"},
                          Case{7200.0, 978314400000u, "metric.timestamp,7200.000,"},
                          Case{-7300.5, 978300000000u, "metric.timestamp,-7200.000,"}}) {
        SCOPED_TRACE(c.time);
        T::LocationEmergencySession s;
        s.metric.timestamp = c.time;
        s.mcc = 310;
        s.achievedAccuracy = 65.9;
        s.ttff = 30.9;
        QJDaemonStats::instance().submitMetric(s);
        auto sent = lastMessage<mtx::metrics::LocationEmergencySession>(0xa000b);
        EXPECT_EQ(sent.timestamp(), c.sent);
        EXPECT_EQ(sent.mcc(), 310);
        // Fractions are dropped, not rounded: 65.9 is sent as 65 and 30.9 as 30.
        EXPECT_EQ(sent.achievedaccuracy(), 65);
        EXPECT_EQ(sent.ttff(), 30);
        EXPECT_TRUE(log.contains(c.logged));
    }
}

TEST(DaemonStatsEmergencyTest, PhoneNumberAvailabilityIsStampedBySubmissionAndSendsOnlyKnownStatuses) {
    pvtest::TemporaryRoot root;
    // The clock is held at 1000 seconds so that the submission time is known. It gives 978307200 +
    // 1000 seconds, or 978308200000 in milliseconds; the record's own 5.0 would give 978307205000.
    // The expected value also shows that this time is not cut to two hours.
    pvtest::VirtualClockScope clock(1000.0);
    pvtest::LogCapture log;
    mtx::testing::reset();
    using Message = mtx::metrics::LocationPhoneNumberAvailability;
    T::LocationPhoneNumberAvailability a;
    a.timestamp = 5.0;
    a.phoneNumberAvailability = T::LocationPhoneNumberAvailability::kNativeNumberOnly;
    a.timeSinceProvisioning = 12;
    a.isEEDEnabledCarrier = true;
    a.nInstance = 2;
    QJDaemonStats::instance().submitMetric(a);
    auto sent = lastMessage<Message>(0xa002f);
    EXPECT_EQ(sent.timestamp(), 978308200000u) << "the service's time, not the record's";
    EXPECT_EQ(sent.phonenumberavailability(), Message::kNativeNumberOnly);
    EXPECT_EQ(sent.timesinceprovisioning(), 12);
    EXPECT_TRUE(sent.iseedenabledcarrier());
    EXPECT_EQ(sent.ninstance(), 2);

    // 9 is outside the named statuses. The message still goes out, with the status field left
    // unset. The previous message had that field set, so the check below also fails if this second
    // one never reached the journal.
    a.phoneNumberAvailability = 9;
    QJDaemonStats::instance().submitMetric(a);
    sent = lastMessage<Message>(0xa002f);
    EXPECT_FALSE(sent.has_phonenumberavailability());
    EXPECT_TRUE(log.contains("LocationPhoneNumberAvailability status not sent"));

    // The failure is switched on last, after the journal checks are done. From here the log is
    // what shows the outcome, since submitMetric hands nothing back to this caller.
    mtx::testing::setSubmitFails(true);
    QJDaemonStats::instance().submitMetric(a);
    EXPECT_TRUE(log.contains("#mtx could not submit metric container for LocationPhoneNumberAvailability"));
    mtx::testing::reset();
}

TEST(DaemonStatsEmergencyTest, StatisticsAreStampedBySubmissionAndSendOnlyKnownValues) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock(1000.0);
    pvtest::LogCapture log;
    mtx::testing::reset();
    using Message = mtx::metrics::LocationEmergencySessionStatistics;
    T::LocationEmergencySessionStatistics s;
    // This time differs from the clock's 1000 on purpose. The message must carry the clock's time,
    // while the log shows this one cut to two hours, 7200.000.
    s.timestamp = 7300.0;
    s.bundleId = "com.veltrix.vantaged";
    s.lat = 12.5;
    s.ttff = 4.9;
    // 11 is the first value past the method table, whose last name is at 10. The error code 32
    // below is likewise one past its last name at 31. The session type, rat and phone number
    // values are known ones and must come through.
    s.methodType = 11;
    s.sessionType = 2;
    s.rat = 7;
    s.requestedTimeout = 30.9;
    s.errorCode = 32;
    s.orbitFileAge = 77;
    s.phoneNumbersAvailable = 3;
    QJDaemonStats::instance().submitMetric(s);
    auto sent = lastMessage<Message>(0xa0025);
    EXPECT_EQ(sent.timestamp(), 978308200000u) << "the service's time, not the record's";
    EXPECT_EQ(sent.bundleid(), "com.veltrix.vantaged");
    // The latitude goes out in the message unchanged; the privacy rule checked in the first test
    // concerns the log.
    EXPECT_DOUBLE_EQ(sent.lat(), 12.5);
    EXPECT_EQ(sent.ttff(), 4);
    EXPECT_FALSE(sent.has_methodtype());
    EXPECT_EQ(sent.sessiontype(), Message::kUserPlane);
    EXPECT_EQ(sent.rat(), Message::kLTE);
    EXPECT_EQ(sent.requestedtimeout(), 30u);
    EXPECT_FALSE(sent.has_errorcode());
    EXPECT_EQ(sent.orbitfileage(), 77u);
    EXPECT_EQ(sent.phonenumbersavailable(), Message::kCompanionNumberOnly);
    // A dropped value still leaves a trace: the report prints the fallback name, and a separate
    // entry names the field that was not sent.
    EXPECT_TRUE(log.contains("\"methodType\":UnhandledMethod"));
    EXPECT_TRUE(log.contains("\"errorCode\":UnhandledError"));
    EXPECT_TRUE(log.contains("\"metric.timestamp\":7200.000"));
    EXPECT_TRUE(log.contains("\"field\":methodType"));
    EXPECT_TRUE(log.contains("\"field\":errorCode"));
    mtx::testing::reset();
}

// Found by fuzzing (qj_merlin_aiding_fuzz, a SUPL INIT of QoP delay code 129): a requested timeout of
// 2^129 s, more than 64 bits hold, was logged through a plain conversion, which is undefined; it is whole
// seconds saturated, as the message sends it.
TEST(DaemonStatsEmergencyTest, ARequestedTimeoutBeyondSixtyFourBitsIsLoggedAndSentSaturated) {
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    mtx::testing::reset();
    T::LocationEmergencySessionStatistics s;
    // ldexp gives exactly 2^129, a power of two that a double holds without rounding.
    s.requestedTimeout = std::ldexp(1.0, 129);
    QJDaemonStats::instance().submitMetric(s);
    EXPECT_EQ(lastMessage<mtx::metrics::LocationEmergencySessionStatistics>(0xa0025).requestedtimeout(),
              std::numeric_limits<uint64_t>::max());
    // The key before the number and the comma after it pin the whole value, so a longer number
    // with the same leading digits would not match.
    EXPECT_TRUE(log.contains("\"requestedTimeout\":18446744073709551615,"));
    mtx::testing::reset();
}

// A time to first fix past 32 bits (or no number at all) is logged as the message sends it, truncated and
// held to the range, not through a plain conversion, which is undefined there.
TEST(DaemonStatsEmergencyTest, ATimeToFirstFixOutOfRangeIsLoggedAsItIsSent) {
    pvtest::TemporaryRoot root;
    struct Case {
        double ttff;
        int32_t sent;
        const char* logged;
    };
    // The first two cases pass the upper and lower 32-bit limits, the third has no numeric value
    // and becomes 0, and -7.9 loses its fraction toward zero to give -7. The lowest limit is
    // written as -2147483647 - 1 because the literal 2147483648 does not fit a 32-bit int.
    const Case cases[] = {
        {3e9, 2147483647, "\"ttff\":2147483647,"},
        {-3e9, -2147483647 - 1, "\"ttff\":-2147483648,"},
        {std::nan(""), 0, "\"ttff\":0,"},
        {-7.9, -7, "\"ttff\":-7,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        // A fresh capture and an emptied journal for each case keep an earlier case's line or
        // message from satisfying this one's checks.
        pvtest::LogCapture log;
        mtx::testing::reset();
        T::LocationEmergencySessionStatistics s;
        s.ttff = c.ttff;
        QJDaemonStats::instance().submitMetric(s);
        EXPECT_EQ(lastMessage<mtx::metrics::LocationEmergencySessionStatistics>(0xa0025).ttff(), c.sent);
        EXPECT_TRUE(log.contains(c.logged));
    }
    mtx::testing::reset();
}

TEST(DaemonStatsEmergencyTest, ValueNamesFallBackToTheirTablesUnhandledName) {
    EXPECT_STREQ(T::positionMethodToString(10), "kNoPosition");
    EXPECT_STREQ(T::positionMethodToString(11), "UnhandledMethod");
    EXPECT_STREQ(T::errorCodeToString(31), "kOutsideCoverageArea");
    EXPECT_STREQ(T::errorCodeToString(32), "UnhandledError");
    EXPECT_STREQ(T::sessionTypeToString(-1), "UnhandledSessions");
    EXPECT_STREQ(T::twinnedCapabilityToString(4), "kUnknown");
    // This table ends earlier than the one behind phoneNumberStatusToString: 5 is unhandled here
    // but means kNativeAndCompanion there. The two share a fallback name, not a range, so they
    // cannot be swapped for each other.
    EXPECT_STREQ(T::phoneNumbersAvailableToString(5), "UnhandledPhoneNumberAvailability");
}
