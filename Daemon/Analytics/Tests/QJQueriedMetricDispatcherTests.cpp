// The queried-metric dispatcher over sources of the test's own: what the hub registers, what each asked
// identifier submits (read back from the metrics service's journal), and what submits nothing.
#include "Daemon/Analytics/QJQueriedMetricDispatcher.h"
#include "Daemon/Analytics/Tests/QJDaemonStatsTestSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"

#include <gtest/gtest.h>

#include <climits>
#include <limits>

namespace T = QJDaemonStats_Type;
using qjtest::DaemonStatsTest;
using qjtest::lastMessage;

namespace {

// The sources are a member that each test edits and then hands over with install(). The
// constructor passes the untouched set first, so a test that changes nothing runs on default
// sources.
class QueriedMetrics : public DaemonStatsTest {
protected:
    QueriedMetrics() { QJQueriedMetrics::setSources(fSources); }
    // Replaces the sources with a default set, because collectors installed by the tests capture
    // locals of the test body by reference and must not be called once that body has ended.
    ~QueriedMetrics() override { QJQueriedMetrics::setSources({}); }
    void install() { QJQueriedMetrics::setSources(fSources); }
    // Goes through the public submit call rather than the dispatcher itself. The requester's name
    // reappears in the log text and, for some metrics, as the message's bundle id.
    void ask(T::MetricId id, const char* who = "com.example.asker") {
        QJDaemonStats::submitMetric(fUniverse, id, who);
    }

    QJQueriedMetricSources fSources;
    std::shared_ptr<QJIntersiloUniverse> fUniverse = QJIntersiloUniverse::newIsolatedUniverse(QJSilo::main());
};

TEST_F(QueriedMetrics, IdentifiersWithoutARowWarnAndSubmitNothing) {
    // Zero is among the identifiers and must be refused like the others. The warning prints
    // hexadecimal without a prefix, so 0xa0014 is looked up as "a0014" and 0 as "0".
    for (T::MetricId id : {0xa0014u, 0xa0015u, 0xa0030u, 0xa1000u, 0u}) {
        ask(id);
        char text[96];
        std::snprintf(text, sizeof text, "#Warning unknown metric %x requested for com.example.asker", id);
        EXPECT_TRUE(log.contains(text)) << text;
    }
    EXPECT_TRUE(mtx::testing::journal().empty());
    // A known identifier asked through the same path is the counter-check: the empty journal above
    // then means refusal, not a journal that records nothing.
    ask(0xa002a);
    EXPECT_EQ(mtx::testing::journalFor(0xa002a).size(), 1u);
    EXPECT_TRUE(log.contains("submitting metric a002a for com.example.asker"));
}

TEST_F(QueriedMetrics, MiniCalibrationHoursSinceTheLastOne) {
    // An absent time, zero and the largest double must all yield INT32_MAX. Real times are cut to
    // whole hours: 5400 s is 1.5 h and gives 1, and 7 * 3600 + 1 s gives 7, the extra second
    // keeping the case clear of the hour boundary.
    struct Case {
        std::optional<double> last;
        int64_t hours;
    } cases[] = {
        {std::nullopt, INT32_MAX},
        {0.0, INT32_MAX},
        {std::numeric_limits<double>::max(), INT32_MAX},
        {PVAbsoluteTimeGetCurrent() - 5400, 1},
        {PVAbsoluteTimeGetCurrent() - 7 * 3600 - 1, 7},
    };
    for (const Case& c : cases) {
        fSources.lastMiniCalibration = [last = c.last](const auto&) { return last; };
        install();
        ask(0xa000d);
        EXPECT_EQ(lastMessage<mtx::metrics::MotionGyroMiniCal>(0xa000d).hourselapsed(), c.hours);
    }
}

TEST_F(QueriedMetrics, CompassAndGyroRecordsOnlyWithTheirCapabilityBits) {
    int filled = 0, followUps = 0;
    fSources.compassSaturations = [&](T::CompassSaturations& r) {
        ++filled;
        // The record must arrive with its extremes preset so that a first reading replaces both:
        // INT32_MAX gives way to a smaller minimum, -1 to a magnitude of zero or more.
        EXPECT_EQ(r.magMagnitudeMin, INT32_MAX);
        EXPECT_EQ(r.magMagnitudeMax, -1);
        r.numSaturations = 3;
        return true;
    };
    fSources.compassStatisticsFollowUp = [&] { ++followUps; };
    // One expression counts the call and returns true, which marks the record as filled.
    fSources.gyroDaily = [&](T::MotionGyroDaily&) { return ++filled > 0; };
    fSources.gyroDailyFollowUp = [&] { ++followUps; };
    uint64_t caps = 0;
    // caps is captured by reference, so the second round switches the capabilities on without
    // another install().
    fSources.motionCapabilities = [&] { return caps; };
    install();
    ask(0xa0016);
    ask(0xa0023);
    // Neither counter can go negative, so a zero sum shows that without the bits no collector and
    // no follow-up ran at all, not merely that their records were discarded.
    EXPECT_EQ(filled + followUps, 0);
    EXPECT_TRUE(mtx::testing::journal().empty());
    caps = (1u << 3) | (1u << 13);
    ask(0xa0016);
    ask(0xa0023);
    // Both metrics share the two counters: two requests give two collector calls and two
    // follow-ups, one of each per metric.
    EXPECT_EQ(filled, 2);
    EXPECT_EQ(followUps, 2);
    EXPECT_EQ(lastMessage<mtx::metrics::LocationCompassSaturations>(0xa0016).numsaturations(), 3);
    EXPECT_EQ(mtx::testing::journalFor(0xa0023).size(), 1u);
}

TEST_F(QueriedMetrics, RecordsTheirOwnerMarksInvalidAreNotSubmitted) {
    T::MotionFitnessDaily daily;
    // A collector can decline in three ways, and this test uses each: a record whose valid flag is
    // not set, an empty optional, and a false return value. daily is captured by reference, so
    // setting its flag later changes the answer without a new install().
    fSources.fitnessDaily = [&](const auto&) { return std::optional<T::MotionFitnessDaily>(daily); };
    fSources.barometer = [](const auto&) { return std::optional<T::MotionBarometerCalibration>(); };
    fSources.gyroBias = [](T::MotionGyroBias& r) {
        // The minimum starts at the largest value, so that a first duration replaces it.
        EXPECT_EQ(r.minDuration, UINT64_MAX);
        return false;
    };
    install();
    ask(0xa0019);
    ask(0xa0022);
    ask(0xa0010);
    ask(0xa0013); // no collector installed
    EXPECT_TRUE(mtx::testing::journal().empty());
    daily.valid = true;
    daily.bundleId = "com.example.owner";
    ask(0xa0019);
    // The test sets no timestamp on daily itself, yet the submitted message must carry one.
    EXPECT_EQ(lastMessage<mtx::metrics::MotionFitnessDaily>(0xa0019).has_timestamp(), true);
    // One entry after two requests: the earlier one, made while the record was invalid, left
    // nothing behind.
    EXPECT_EQ(mtx::testing::journalFor(0xa0019).size(), 1u);
}

TEST_F(QueriedMetrics, WifiUsageCountsTriggeredScansWithoutTheCachedOnes) {
    struct Case {
        // Slot 5 holds the cached scans and slot 10 is also reported on its own. Row one sums to
        // 10 and loses 4, giving 6; row two would drop to 0, so the full 4 stays; row three has
        // nothing cached and gives 1 + 2 = 3.
        std::array<uint32_t, 13> byType;
        int32_t triggered;
    } cases[] = {
        {{0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 6, 0}, 6}, // 10 scans of which 4 cached
        {{0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}, 4}, // every scan cached: the sum unchanged
        {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}, 3},
    };
    for (const Case& c : cases) {
        fSources.wifiScanStats = [&](const auto&) {
            QJQueriedMetricSources::WifiScanStats s;
            // Twelve matches none of the sums over byType (10, 4 and 3), so totalscans can only
            // pass if it comes from receivedScans. Errors and busies differ too, which would
            // expose a swap.
            s.receivedScans = 12;
            s.scanErrors = 1;
            s.scanBusies = 2;
            s.byType = c.byType;
            return std::optional(s);
        };
        install();
        ask(0xa000a);
        auto m = lastMessage<mtx::metrics::LocationWifiUsage>(0xa000a);
        EXPECT_EQ(m.triggeredscans(), c.triggered);
        EXPECT_EQ(m.totalscans(), 12);
        EXPECT_EQ(m.totalscanss2(), int32_t(c.byType[10]));
        EXPECT_EQ(m.scanfailures(), 1);
        EXPECT_EQ(m.scanbusies(), 2);
        EXPECT_EQ(m.bundleid(), "com.example.asker");
    }
    EXPECT_TRUE(log.contains("stats: type, 5, , count, 4"));
}

TEST_F(QueriedMetrics, TheGestureSwitchGoesOutAsTheMotionStateOfItsRequester) {
    ask(0xa0007, "Settings");
    auto m = lastMessage<mtx::metrics::MotionState>(0xa0007);
    EXPECT_EQ(m.bundleid(), "Settings");
    EXPECT_TRUE(m.enabled()) << "on while never set";
    EXPECT_EQ(m.motiontype(), 0);
    QJDaemonSettings::instance()->set("GestureServiceEnabled", false);
    // The same identifier is asked again after the setting changed, so the value has to be read
    // per request and not kept from the first one.
    ask(0xa0007, "Settings");
    EXPECT_FALSE(lastMessage<mtx::metrics::MotionState>(0xa0007).enabled());
}

TEST_F(QueriedMetrics, TheHubRegistersItsTableByCapabilitiesAndServices) {
    using Ids = std::vector<T::MetricId>;
    // Vectors compare in order, so the sequence of rows is checked as well as their presence.
    // 0xa0013 is registered with default sources too, but is left out here because it comes last,
    // behind the rows that depend on capabilities.
    const Ids always = {0xa0001, 0xa0009, 0xa000a, 0xa000c, 0xa002a, 0xa0007};
    EXPECT_EQ(QJQueriedMetrics::registrationTable(fUniverse),
              (Ids{0xa0001, 0xa0009, 0xa000a, 0xa000c, 0xa002a, 0xa0007, 0xa0013}));
    fSources.supportsMiniCalibration = [](const auto&) { return true; };
    fSources.hasCoprocessor = [] { return true; };
    fSources.motionCapabilities = [] { return uint64_t((1u << 3) | (1u << 13)); };
    fSources.serviceEnabled = [](const auto&, const std::string& name) {
        return name == "QJCompanionActivityMTXAggregator";
    };
    // The sources must be in place before the hub below is built, since it registers its metrics
    // at construction.
    install();
    Ids all = always;
    for (T::MetricId id : {0xa000du, 0xa0010u, 0xa0016u, 0xa0023u, 0xa0019u, 0xa0013u})
        all.push_back(id);
    EXPECT_EQ(QJQueriedMetrics::registrationTable(fUniverse), all);

    // The hub registers them at construction; the service's request reaches the dispatcher.
    qjtest::TestHub hub;
    EXPECT_EQ(mtx::testing::requestMetric(0xa0022), 0) << "a watch has no barometer calibration metric";
    // The result tells whether a request found a registered metric: 1 for this one, 0 for 0xa0022,
    // which appears in neither table above.
    EXPECT_EQ(mtx::testing::requestMetric(0xa0001), 1);
    EXPECT_EQ(lastMessage<mtx::metrics::LocationServicesState>(0xa0001).bundleid(),
              QJQueriedMetrics::kQueriedRequester);
    EXPECT_EQ(lastMessage<mtx::metrics::LocationServicesState>(0xa0001).event(), -1);
}

} // namespace
