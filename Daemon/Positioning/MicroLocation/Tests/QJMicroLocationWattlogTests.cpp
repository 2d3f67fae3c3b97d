// The power-log report over the real tables: the scan counts of the day before yesterday, the durations
// and duty cycles from the settings, and the power-log switch against an observer.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationWattlog.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationTimeUtils.h"
#include "Daemon/Positioning/MicroLocation/Tests/QJMicroLocationDatabaseTest.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

namespace ml = QJMicroLocationProto;

namespace {

// Fills the recording-event and measurement tables with three groups of scans, runs
// QJMicroLocationWattlog over them and checks both outlets of its report: the observer passed to
// logMetrics and the events QJWattlog keeps for tests. Two groups lie on the reported day, one on
// the day before it. The QJWattlog state and the daemon settings outlive a single call, so the
// fixture resets the former around each test and the first test removes each setting it made.
class MicroLocationWattlogTest : public MicroLocationDatabaseTest {
protected:
    void SetUp() override {
        MicroLocationDatabaseTest::SetUp();
        // Events left by another test would break the checks for an empty list and for exactly one
        // and two sent events.
        QJWattlogResetForTesting();
        // Taken from the virtual clock by the same expression that the first test compares with
        // TrailmarksMetricsStart, so the rows lie on the reported day.
        const double start = getTimeDeltaDaysAgo(*PVDate::create(clock.absoluteTime()), -2);
        scans(1, ml::CLIENT_REQUEST, start, 10);
        scans(2, ml::RECORDING_REQUEST, start, 5);
        // Has the same type as group 2, so a report that ignored the day would count 5 + 7 = 12
        // recording scans instead of 5.
        scans(3, ml::RECORDING_REQUEST, start - 86400, 7); // another day
    }
    void TearDown() override {
        QJWattlogResetForTesting();
        MicroLocationDatabaseTest::TearDown();
    }
    // A measurement carries no request type; only the UUID it shares with the recording event
    // links it to one. A failed ASSERT leaves this helper, not the SetUp that called it.
    void scans(uint8_t n, ml::LocalizationRequestType type, double start, int count) {
        boost::uuids::uuid id{};
        id.data[15] = n;
        ml::LocalizationRequest request;
        request.set_localizationrequesttype(type);
        using Event = QJMicroLocationRecordingEventsTable::Entry;
        ASSERT_TRUE(db().insertOrReplace(std::vector<Event>{
            Event(id, start + 100, "home", QJMicroLocationProtobufHelper::createRecordingEvent(request, start + 100))}));
        std::vector<QJMicroLocationMeasurementTable::Entry> entries;
        for (int i = 0; i < count; ++i) {
            ml::Measurement m;
            m.set_timestamp(start + 100 + i);
            m.mutable_wifirssi()->set_macaddress(1);
            // The numbers run 1000 to 1009, 2000 to 2004 and 3000 to 3006; groups stay apart as
            // long as count is at most 1000.
            entries.emplace_back(id, start + 100 + i, uint64_t(n) * 1000 + uint64_t(i), m);
        }
        ASSERT_TRUE(db().insertOrReplace(entries));
    }
    // The -1 matches no expected value, so a key that get leaves unread fails the comparison as
    // well.
    static long longOf(const QJNameValuePair& report, const char* key) {
        long value = -1;
        EXPECT_TRUE(report.get(key, value)) << key;
        return value;
    }
    pvtest::VirtualClockScope clock;
};

} // namespace

TEST_F(MicroLocationWattlogTest, TheReportOfTheDayBeforeYesterday) {
    struct Case {
        const char* setting;
        long domira;
        long stb;
    };
    const Case cases[] = {
        {nullptr, 0, 0},
        {"MicroLocationsScanDomiraEnabled", 147, 0}, // trunc(1.2 * 15 + 8.6 * 15)
        {"MicroLocationsScanSTBEnabled", 0, 147},
    };
    for (const Case& c : cases) {
        if (c.setting)
            set(c.setting, PVBoolean::trueValue());
        QJMicroLocationWattlog wattlog(db());
        std::optional<QJNameValuePair> report;
        wattlog.logMetrics([&](QJNameValuePair& r) { report = r; });
        ASSERT_TRUE(report);
        uint32_t localizing = 0, recording = 0;
        EXPECT_TRUE(report->get("TrailmarksNumChannelsAt50msDwell", localizing));
        EXPECT_TRUE(report->get("TrailmarksNumChannelsAt110msDwell", recording));
        EXPECT_EQ(localizing, 10u);
        EXPECT_EQ(recording, 5u);
        // 12 is 1.2 * 10 and 43 is 8.6 * 5: each duration follows one request type, while the 147
        // above takes all 15 scans.
        EXPECT_EQ(longOf(*report, "TrailmarksTotalDurationActiveScansSecs"), 12);
        EXPECT_EQ(longOf(*report, "TrailmarksTotalDurationPassiveScansSecs"), 43);
        EXPECT_EQ(longOf(*report, "TrailmarksTotalDurationYBDomiraSecs"), c.domira);
        EXPECT_EQ(longOf(*report, "TrailmarksTotalDurationYBCastwaveSoloSecs"), c.stb);
        double active = 0, passive = 0;
        EXPECT_TRUE(report->get("TrailmarksActiveScanDutyCycle", active));
        EXPECT_TRUE(report->get("TrailmarksPassiveScanDutyCycle", passive));
        // These are the floats 0.95 and 0.7 widened to double; an exact comparison with the double
        // 0.95 would fail.
        EXPECT_EQ(active, 0.949999988079071);
        EXPECT_EQ(passive, 0.699999988079071);
        std::string start;
        EXPECT_TRUE(report->get("TrailmarksMetricsStart", start));
        EXPECT_EQ(start, std::to_string(getTimeDeltaDaysAgo(*PVDate::create(clock.absoluteTime()), -2)));
        // Left on, the second row's setting would still yield 147 in the third row, which expects
        // 0.
        if (c.setting)
            QJDaemonSettings::instance()->remove(c.setting);
    }
    EXPECT_TRUE(QJWattlogSentEventsForTesting().empty()) << "power logging is off: the facility drops it";
}

TEST_F(MicroLocationWattlogTest, ThePowerLogSwitchAndTheSetting) {
    // Without an observer only the power-log switch lets the report out.
    QJMicroLocationWattlog wattlog(db());
    ASSERT_EQ(wattlog.workSteps().size(), 1u);
    wattlog.workSteps()[0]([] { return true; });
    EXPECT_TRUE(QJWattlogSentEventsForTesting().empty());
    QJDaemonSettings::instance()->set("QJWattlogEnable", true);
    QJWattlogInit();
    wattlog.workSteps()[0]([] { return true; });
    auto sent = QJWattlogSentEventsForTesting();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "Trailmarks");

    // What went out is the report as built, whatever the observer then does with its own.
    wattlog.logMetrics([](QJNameValuePair& r) { r.set("TrailmarksNumChannelsAt50msDwell", uint32_t(99)); });
    // Fetched again because sent is a copy from before this call; index 0 is the work step's
    // event, index 1 the one from logMetrics.
    sent = QJWattlogSentEventsForTesting();
    ASSERT_EQ(sent.size(), 2u);
    uint32_t localizing = 0;
    EXPECT_TRUE(QJNameValuePair(sent[1].payload).get("TrailmarksNumChannelsAt50msDwell", localizing));
    EXPECT_EQ(localizing, 10u);

    // Switched off by its own setting, the observer hears an empty report.
    set("MicroLocationsWattlogEnabled", PVBoolean::falseValue());
    // The wattlog object predates the change of the setting, so the switch must take effect at the
    // call, not only at construction.
    std::optional<QJNameValuePair> report;
    wattlog.logMetrics([&](QJNameValuePair& r) { report = r; });
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->isEmpty());
    EXPECT_EQ(QJWattlogSentEventsForTesting().size(), 2u);
}
