// The emergency records of the metrics hub: each reaches its observer whole, its log line names it, and
// the statistics' coordinates stay private.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <optional>

namespace T = QJDaemonStats_Type;

TEST(DaemonStatsEmergencyTest, EachRecordReachesItsObserverAndTheLog) {
    pvtest::LogCapture log;
    std::optional<T::LocationEmergencySession> session;
    std::optional<T::LocationEmergencySessionStatistics> statistics;
    std::optional<T::LocationPhoneNumberAvailability> availability;
    QJDaemonStats::setEmergencySessionMetricObserver([&](const auto& r) { session = r; });
    QJDaemonStats::setEmergencySessionStatisticsObserver([&](const auto& r) { statistics = r; });
    QJDaemonStats::setPhoneNumberAvailabilityObserver([&](const auto& r) { availability = r; });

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

    QJDaemonStats::setEmergencySessionMetricObserver(nullptr);
    QJDaemonStats::setEmergencySessionStatisticsObserver(nullptr);
    QJDaemonStats::setPhoneNumberAvailabilityObserver(nullptr);

    ASSERT_TRUE(session && statistics && availability);
    EXPECT_EQ(session->mnc, 26);
    EXPECT_EQ(statistics->errorCode, 16);
    EXPECT_EQ(statistics->orbitFileAge, 77u);
    EXPECT_EQ(availability->timeSinceProvisioning, 3);
    EXPECT_TRUE(log.contains("mcc,001,mnc,026,achievedAccuracy,-1.000,ttff,4.50,"));
    EXPECT_TRUE(log.contains("#mtxreport LocationEmergencySessionStatistics part 1"));
    EXPECT_TRUE(log.contains("#mtxreport LocationEmergencySessionStatistics part 2"));
    EXPECT_TRUE(log.contains("\"phoneNumberAvailability\":kCompanionNumberOnly"));
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("12.34"), std::string::npos) << line;
        EXPECT_EQ(line.find("98.76"), std::string::npos) << line;
    }
}

TEST(DaemonStatsEmergencyTest, PhoneNumberStatusNames) {
    EXPECT_STREQ(T::phoneNumberAvailabilityStatusName(0), "kStatusUnknown");
    EXPECT_STREQ(T::phoneNumberAvailabilityStatusName(5), "kNativeAndCompanion");
    EXPECT_STREQ(T::phoneNumberAvailabilityStatusName(6), "UnhandledPhoneNumberAvailability");
    EXPECT_STREQ(T::phoneNumberAvailabilityStatusName(-1), "UnhandledPhoneNumberAvailability");
}
