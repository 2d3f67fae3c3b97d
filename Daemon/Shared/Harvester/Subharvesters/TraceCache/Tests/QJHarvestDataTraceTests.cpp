// The trace event cache on the virtual clock with test doubles: its starting state, the subscriptions of
// a trace, short keys of the clients using location, scans, compass rate limiting and the attitude's sign,
// the fuzzed time stamps (and the refused fuzz intervals), satellite reports, step-count deltas, trimming.
#include "Daemon/Shared/Harvester/Subharvesters/TraceCache/QJHarvestDataTrace.h"
#include "Daemon/Shared/Harvester/Subharvesters/TraceCache/Tests/QJTraceTestDoubles.h"

#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// The trace collector's keys and defaults.
struct TraceSettings : QJTraceHarvestSettings {
    TraceSettings()
        : QJTraceHarvestSettings({"HarvestTraceMaxCacheCount", "HarvestTraceEvents", "HarvestTraceMinGapTime",
                                  "HarvestTraceMaxGapTime", "HarvestTraceMinWifiTimespan",
                                  "HarvestTraceTraceDuration", "HarvestTraceTargetCompassUpdateInterval",
                                  "HarvestTraceTraceFuzzInterval"},
                                 86400) {}
};

class TraceCacheTest : public ::testing::Test {
protected:
    void SetUp() override { cache.resetForNewTrace(); }
    QJDaemonLocation location(double time, int32_t type) {
        auto data = tracetest::payload(time, type);
        return data.location;
    }
    std::vector<int32_t> types() const {
        std::vector<int32_t> out;
        for (const auto& e : cache.cachedEvents())
            out.push_back(e.type());
        return out;
    }

    pvtest::VirtualClockScope clock{86400.0 * 9000 + 13 * 3600 + 7}; // 13:00:07 UTC
    std::shared_ptr<tracetest::Controller> controller = std::make_shared<tracetest::Controller>();
    std::shared_ptr<tracetest::External> external = std::make_shared<tracetest::External>();
    TraceSettings settings;
    QJHarvestDataTrace cache{&settings, controller, external, 9};
};

} // namespace

// The cache starts unsubscribed, empty and not started (the values every owner starts from).
TEST(HarvestDataTrace, StartsEmpty) {
    TraceSettings settings;
    QJHarvestDataTrace trace(&settings, nullptr, nullptr, 7);
    EXPECT_EQ(trace.identifier, 7);
    EXPECT_FALSE(trace.registered);
    EXPECT_EQ(trace.getEventCount(), 0u);
    EXPECT_TRUE(trace.bundleIdKeys.empty());
    EXPECT_FALSE(trace.started());
    EXPECT_EQ(trace.traceStartTime, std::numeric_limits<double>::max());
    EXPECT_EQ(trace.fuzzOffset, 0);
}

TEST_F(TraceCacheTest, SubscribesOnceAndUnsubscribesInOrder) {
    cache.startTrace();
    cache.startTrace(); // refused: already registered
    const std::vector<std::string> started = {"stepCount+0", "pressure+0", "compass+0"};
    EXPECT_EQ(external->calls, started);
    ASSERT_EQ(controller->registrations.size(), 3u);
    EXPECT_EQ(controller->registrations[0].second, kQJHarvestGpsLocation);
    EXPECT_EQ(controller->registrations[1].second, kQJHarvestWifi);
    EXPECT_EQ(controller->registrations[2].second, kQJHarvestMotionState);
    cache.saveBundleIdInCache("@0", "com.example.a");
    cache.endTrace();
    cache.endTrace(); // unsubscribed: only empties the events
    const std::vector<std::string> all = {"stepCount+0", "pressure+0", "compass+0",
                                          "stepCount-0", "pressure-0", "compass-0"};
    EXPECT_EQ(external->calls, all);
    EXPECT_EQ(controller->unregistrations.size(), 3u);
    EXPECT_EQ(cache.getEventCount(), 0u);
}

TEST_F(TraceCacheTest, ShortKeysPrecedeTheirFirstLocationAndOutliveAHarvest) {
    external->keys = {"com.example.a", "com.example.b"};
    cache.saveLocationInCache(5, location(clock.absoluteTime(), kQJLocationTypeWifi), nullptr, false);
    ASSERT_EQ(types(), (std::vector<int32_t>{7, 7, 3}));
    EXPECT_EQ(cache.cachedEvents()[0].bundleid().shortkey(), "@0");
    EXPECT_EQ(cache.cachedEvents()[0].bundleid().fullname(), "com.example.a");
    EXPECT_EQ(cache.cachedEvents()[1].bundleid().shortkey(), "@1");
    const auto& first = cache.cachedEvents()[2].location();
    ASSERT_EQ(first.appbundleidindices_size(), 2);
    EXPECT_EQ(first.appbundleidindices(0), "@0");
    EXPECT_EQ(first.appbundleidindices(1), "@1");
    EXPECT_TRUE(first.isfromlocationcontroller());

    size_t harvested = 0;
    cache.harvestEvents([&](const qjp::QJPIndoorEvent&) { ++harvested; });
    EXPECT_EQ(harvested, 3u);
    external->keys = {"com.example.a"};
    cache.saveLocationInCache(5, location(clock.absoluteTime(), kQJLocationTypeWifi), nullptr, false);
    ASSERT_EQ(types(), (std::vector<int32_t>{3})) << "A keeps its key after the harvest";
    EXPECT_EQ(cache.cachedEvents()[0].location().appbundleidindices(0), "@0");
}

TEST_F(TraceCacheTest, ScansKeepInfrastructureAccessPointsOnly) {
    const double t = clock.absoluteTime();
    struct Case {
        const char* name;
        std::vector<QJWifiService_Type::AccessPoint> scan;
        size_t events;
    };
    const std::vector<Case> cases = {
        {"ad-hoc only", {tracetest::accessPoint(0x1a2b3c4d5e, t, 1), tracetest::accessPoint(2, t, 3)}, 0},
        {"one of each", {tracetest::accessPoint(0x1a2b3c4d5e, t, 1), tracetest::accessPoint(0x1a2b3c4d5e, t, 2, "")}, 1},
        {"empty scan", {}, 0},
    };
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cache.resetForNewTrace();
        controller->scan = c.scan;
        cache.saveWifiScanInCache();
        ASSERT_EQ(cache.getEventCount(), c.events);
    }
    // The address of an ignored one is a JSON string even when it is hidden.
    EXPECT_EQ(log.count("{\"msg\":\"not an infrastructure ap- ignoring\", \"subHarvester\":9, "
                        "\"macAddress\":\"<private>\", \"mode\":<private>}"),
              3u);
    controller->scan = {tracetest::accessPoint(0x001a2b3c4d5e, t + 2, 2, "")};
    cache.resetForNewTrace();
    cache.saveWifiScanInCache();
    ASSERT_EQ(cache.getEventCount(), 1u);
    const auto& w = cache.cachedEvents()[0].wifiscan();
    EXPECT_EQ(w.mac(), "0:1a:2b:3c:4d:5e");
    EXPECT_TRUE(w.hidden());
    EXPECT_EQ(w.channel(), 6);
    EXPECT_EQ(w.rssi(), -60);
    EXPECT_DOUBLE_EQ(w.timestamp(), t + 2 - cache.fuzzOffset);
}

TEST_F(TraceCacheTest, CompassSamplesHalfASecondApartKeepEverySecondOne) {
    external->machOffset = 1000;
    for (int i = 0; i < 8; ++i) {
        QJCompass_Type::Sample s;
        s.timestamp = 5 + 0.5 * i;
        s.compass.accuracy = 12;
        s.compass.calibrationLevel = 2;
        const double w = i == 0 ? -0.5 : 0.5;
        s.compass.attitude[0] = w;
        s.compass.attitude[1] = 0.5;
        s.compass.attitude[2] = -0.5;
        s.compass.attitude[3] = 0.5;
        cache.saveCompassInCache(s);
    }
    ASSERT_EQ(cache.getEventCount(), 4u);
    const auto& first = cache.cachedEvents()[0].jxattitude();
    EXPECT_DOUBLE_EQ(first.timestamp(), 1005 - cache.fuzzOffset);
    EXPECT_FLOAT_EQ(first.quaternion().x(), -0.5f) << "negative w flips the stored axes";
    EXPECT_FLOAT_EQ(first.quaternion().y(), 0.5f);
    EXPECT_FLOAT_EQ(cache.cachedEvents()[1].jxattitude().quaternion().x(), 0.5f);
    EXPECT_EQ(first.magneticcalibration(), 2);
}

TEST_F(TraceCacheTest, FuzzMapsTheTraceStartOntoMidnight) {
    // Started at 13:00:07 UTC; a fix 5 s later is stored at 00:00:05 of the same day.
    const double start = clock.absoluteTime();
    EXPECT_DOUBLE_EQ(cache.fuzzOffset, 13 * 3600 + 7);
    cache.saveLocationInCache(5, location(start + 5, kQJLocationTypeWifi), nullptr, false);
    EXPECT_DOUBLE_EQ(cache.cachedEvents()[0].location().timestamp(), 86400.0 * 9000 + 5);
}

// A fuzz interval of 0 or not a number would make every time stamp not a number: the default applies; a
// negative one works as its magnitude.
TEST(HarvestDataTrace, FuzzIntervalSettingsAreChecked) {
    struct Case {
        const char* name;
        double setting;
        double expected;
    };
    const std::vector<Case> cases = {
        {"zero", 0, 86400},
        {"not a number", std::nan(""), 86400},
        {"negative", -3600, 3600},
        {"positive", 600, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TraceSettings settings;
        QJNameValuePair rules;
        rules.set("traceFuzzInterval", c.setting);
        settings.loadFromHarvestRules(rules);
        EXPECT_EQ(settings.getTraceFuzzInterval(), c.expected);
        QJNameValuePair daemon;
        daemon.set("HarvestTraceTraceFuzzInterval", c.setting);
        TraceSettings fromDaemon;
        fromDaemon.loadFromDaemonSettings(daemon);
        EXPECT_EQ(fromDaemon.getTraceFuzzInterval(), c.expected);

        pvtest::VirtualClockScope clock{1234567.25};
        auto controller = std::make_shared<tracetest::Controller>();
        QJHarvestDataTrace cache(&settings, controller, std::make_shared<tracetest::External>(), 9);
        cache.resetForNewTrace();
        EXPECT_TRUE(std::isfinite(cache.fuzzOffset));
        cache.saveBundleIdInCache("@0", "x");
        EXPECT_TRUE(std::isfinite(cache.cachedEvents()[0].bundleid().timestamp()));
    }
}

TEST_F(TraceCacheTest, SatelliteReportsOnlyForGnssFixesWithSatellites) {
    QJDaemonLocationPrivate withSatellites = QJDaemonLocationPrivate::empty();
    QJClientSatelliteInfo s;
    s.satId = 12;
    s.cno = 41.37;
    s.azimuth = 180.05;
    s.elevation = 45.99;
    s.isUsedInFix = true;
    withSatellites.satelliteReport.gps = {s};
    withSatellites.satelliteReport.galileo = {s, s};
    withSatellites.horzUncSemiMaj = 7;
    struct Case {
        const char* name;
        const QJDaemonLocationPrivate* priv;
        bool fromGps;
        bool report;
    };
    const QJDaemonLocationPrivate none = QJDaemonLocationPrivate::empty();
    const std::vector<Case> cases = {
        {"GNSS fix with satellites", &withSatellites, true, true},
        {"GNSS fix without satellites", &none, true, false},
        {"GNSS fix without a private part", nullptr, true, false},
        {"location controller's fix", &withSatellites, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cache.resetForNewTrace();
        cache.saveLocationInCache(5, location(clock.absoluteTime(), kQJLocationTypeGPS), c.priv, c.fromGps);
        const auto& l = cache.cachedEvents().back().location();
        EXPECT_EQ(l.has_satreport(), c.report);
        EXPECT_EQ(l.isfromlocationcontroller(), !c.fromGps);
    }
    cache.resetForNewTrace();
    cache.saveLocationInCache(5, location(clock.absoluteTime(), kQJLocationTypeGPS), &withSatellites, true);
    const auto& l = cache.cachedEvents().back().location();
    EXPECT_FALSE(l.satreport().has_glonass());
    ASSERT_EQ(l.satreport().gps().satids_size(), 1);
    EXPECT_EQ(l.satreport().gps().cnos(0), 413);
    EXPECT_EQ(l.satreport().gps().azimuths(0), 1800);
    EXPECT_EQ(l.satreport().gps().elevations(0), 459);
    EXPECT_TRUE(l.satreport().gps().isusedinfixes(0));
    EXPECT_EQ(l.satreport().galileo().satids_size(), 2);
    EXPECT_FLOAT_EQ(l.horzuncsemimaj(), 7);
    EXPECT_FALSE(l.has_horzuncsemimin()) << "unchanged from the empty private part";
    EXPECT_FALSE(l.has_floor());
}

TEST_F(TraceCacheTest, StepCountsAreDeltasToTheTracesFirstUpdate) {
    QJStepCountNotifier_Type::NotificationData d;
    d.entry.startTime = clock.absoluteTime();
    d.entry.count = 100;
    d.entry.distance = 70;
    d.entry.floorsAscended = 2;
    cache.saveStepCountInCacheIfNecessary(QJStepCountNotifier_Type::kNotificationStepCountEntry, d);
    d.entry.count = 130;
    d.entry.distance = 91;
    d.entry.floorsAscended = 3;
    d.entry.firstStepTime = clock.absoluteTime() + 1;
    cache.saveStepCountInCacheIfNecessary(QJStepCountNotifier_Type::kNotificationStepCountEntry, d);
    QJLegacyLineCapture legacy;
    cache.saveStepCountInCacheIfNecessary(QJStepCountNotifier_Type::kNotificationExtendedStepCountUpdate, d);
    cache.saveStepCountInCacheIfNecessary(QJStepCountNotifier_Type::kNotificationPedometerEvent, d);
    const std::vector<std::string> signature = {
        "void QJHarvestDataTrace::saveStepCountInCacheIfNecessary(const QJStepCountNotifier_Type::Notification &, "
        "const QJStepCountNotifier_Type::NotificationData &)"};
    EXPECT_EQ(legacy.signaturesOf("Got kNotificationExtendedStepCountUpdate but we didn't register for it"),
              signature);
    EXPECT_EQ(legacy.signaturesOf("Got kNotificationPedometerEvent but we didn't register for it"), signature);
    ASSERT_EQ(cache.getEventCount(), 2u) << "only the plain update is recorded";
    const auto& zero = cache.cachedEvents()[0].jxpedometer();
    EXPECT_EQ(zero.numberofsteps(), 0);
    EXPECT_FALSE(zero.has_firststeptime());
    const auto& p = cache.cachedEvents()[1].jxpedometer();
    EXPECT_EQ(p.numberofsteps(), 30);
    EXPECT_FLOAT_EQ(p.distance(), 21);
    EXPECT_EQ(p.floorsascended(), 1);
    EXPECT_DOUBLE_EQ(p.firststeptime(), clock.absoluteTime() + 1 - cache.fuzzOffset);
}

TEST_F(TraceCacheTest, TrimsTheOldestEventsAndCountsWifiLocations) {
    settings.maxCacheCount = 3;
    const double t = clock.absoluteTime();
    cache.saveLocationInCache(5, location(t, kQJLocationTypeGPS), nullptr, true);
    cache.saveLocationInCache(5, location(t + 1, kQJLocationTypeWifi), nullptr, false);
    cache.saveLocationInCache(5, location(t + 2, kQJLocationTypeWifi2), nullptr, false);
    EXPECT_EQ(cache.countGpsLocations(), 1u);
    cache.saveLocationInCache(5, location(t + 4, kQJLocationTypeCell), nullptr, false);
    EXPECT_EQ(cache.getEventCount(), 3u);
    EXPECT_EQ(cache.countGpsLocations(), 0u) << "the oldest went first";
    EXPECT_EQ(cache.countWifiLocations(), 2u);
    EXPECT_DOUBLE_EQ(cache.getWifiLocationTimespan(), 1);
    cache.resetForNewTrace();
    EXPECT_LT(cache.getWifiLocationTimespan(), -1e300) << "no Wi-Fi location";
}
