// The Wi-Fi channel analytics over the real tables: the stored histogram of each location-of-interest
// type, its decoding, the analysed days and cancellation.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationAnalytics.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationTimeUtils.h"
#include "Daemon/Positioning/MicroLocation/Tests/QJMicroLocationDatabaseTest.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_micro_location_analytics_tests {

namespace ml = QJMicroLocationProto;
namespace analyzer = QJMicroLocationWiFiChannelHistogramAnalyzer;
using Bin = QJMicroLocationWiFiChannelHistogram;

namespace {

boost::uuids::uuid makeUUID(uint8_t n) {
    boost::uuids::uuid u{};
    u.data[15] = n;
    return u;
}

struct Delegate : QJMicroLocationAnalytics::IAnalyticsDelegate {
    void onWifiChannelHistogramGenerated() override { ++told; }
    int told = 0;
};

class MicroLocationAnalyticsTest : public MicroLocationDatabaseTest {
protected:
    // A learning recording of the type daysAgo days back (1: the day before yesterday), its readings on
    // the channels.
    void record(uint8_t n, const std::string& loiType, int daysAgo, const std::vector<uint32_t>& channels) {
        const PVDateRef now = PVDate::create(clock.absoluteTime());
        const double start = getTimeDeltaDaysAgo(*now, -(daysAgo + 1)) + 3600.0;
        ml::LocalizationRequest request;
        request.set_localizationrequesttype(ml::RECORDING_REQUEST);
        ml::AppLaunch launch;
        launch.set_bundleid("com.example.app");
        using Event = QJMicroLocationRecordingEventsTable::Entry;
        ASSERT_TRUE(db().insertOrReplace(
            std::vector<Event>{Event(makeUUID(n), start, loiType,
                                     QJMicroLocationProtobufHelper::createRecordingEvent(request, start)),
                               Event(makeUUID(n), start, loiType,
                                     QJMicroLocationProtobufHelper::createRecordingEvent(launch, start))}));
        std::vector<QJMicroLocationMeasurementTable::Entry> measurements;
        uint64_t mac = 1;
        for (uint32_t channel : channels) {
            ml::Measurement m;
            m.set_datatype(ml::WIFI_RSSI);
            m.set_timestamp(start + 1);
            m.mutable_wifirssi()->set_macaddress(mac++);
            m.mutable_wifirssi()->set_rssi(-60);
            m.mutable_wifirssi()->set_channel(int32_t(channel));
            measurements.emplace_back(makeUUID(n), start + 1, uint64_t(start), m);
        }
        if (!measurements.empty()) {
            ASSERT_TRUE(db().insertOrReplace(measurements));
        }
    }
    void analyze(const QJMicroLocationAnalytics::ShouldCancelFunction& cancel = [] { return false; }) {
        QJMicroLocationAnalytics analytics(delegate, db());
        ASSERT_EQ(analytics.workSteps().size(), 1u);
        analytics.workSteps()[0](cancel);
    }
    uint32_t storedCount() { return db().numEntriesFromTriggerTable<QJMicroLocationConfigurationTable>(); }
    std::optional<ml::Configuration> stored(const std::string& loiType) {
        auto entry = db().getMostRecentWifiChannelHistogramForLOIType(loiType);
        if (!entry)
            return std::nullopt;
        return entry->configuration.get();
    }

    pvtest::VirtualClockScope clock;
    Delegate delegate;
};

} // namespace

TEST_F(MicroLocationAnalyticsTest, TheChannelsOfTheDayBeforeYesterdayAreCountedMostHeardFirst) {
    record(1, "home", 1, {6, 6, 6, 1, 36});
    record(2, "home", 0, {11, 11, 11, 11}); // yesterday: outside the window
    analyze();
    EXPECT_EQ(delegate.told, 1);
    const auto configuration = stored("home");
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->timestamp(), clock.absoluteTime());
    const auto& bins = configuration->wifihistogram().channelandcounts();
    ASSERT_EQ(bins.size(), 14); // 1 to 13 and 36
    EXPECT_EQ(bins[0].channel(), 6u);
    EXPECT_EQ(bins[0].count(), 3u);
    EXPECT_EQ((std::set<uint32_t>{bins[1].channel(), bins[2].channel()}), (std::set<uint32_t>{1, 36}));
    EXPECT_EQ(bins[1].count(), 1u);
    EXPECT_EQ(bins[2].count(), 1u);
    std::set<uint32_t> zeros;
    for (int i = 3; i < bins.size(); ++i) {
        EXPECT_EQ(bins[i].count(), 0u);
        zeros.insert(bins[i].channel());
    }
    EXPECT_EQ(zeros, (std::set<uint32_t>{2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13}));

    // Decoding keeps the stored order and the 2.4 GHz channels only.
    const auto decoded = analyzer::histogramFromProtobuf(*configuration);
    ASSERT_EQ(decoded.size(), 13u);
    EXPECT_EQ(decoded[0], (Bin{6, 3}));
    EXPECT_EQ(decoded[1], (Bin{1, 1}));
    EXPECT_TRUE(std::none_of(decoded.begin(), decoded.end(), [](const Bin& b) { return b.channel == 36; }));
}

TEST_F(MicroLocationAnalyticsTest, WhatStoresNothing) {
    struct Case {
        const char* name;
        long days;
        bool recordings;
        bool cancel;
    };
    const Case cases[] = {
        {"no location-of-interest types", 1, false, false},
        {"zero days", 0, true, false},
        {"cancelled", 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("MicroLocationsNumberDaysToAnalyzeWiFiChannels", PVNumber::createLong(c.days));
        if (c.recordings)
            record(1, "home", 1, {6, 1});
        analyze([&] { return c.cancel; });
        EXPECT_EQ(storedCount(), 0u);
        EXPECT_EQ(delegate.told, 0);
    }
}

TEST_F(MicroLocationAnalyticsTest, OnlyTypesWithReadingsGetAHistogram) {
    record(1, "home", 1, {6, 1});
    record(2, "work", 1, {});
    record(3, "gym", 2, {11}); // three days back: outside one day, inside two
    analyze();
    EXPECT_EQ(storedCount(), 1u);
    EXPECT_EQ(delegate.told, 1);
    EXPECT_TRUE(stored("home"));
    EXPECT_FALSE(stored("work"));

    set("MicroLocationsNumberDaysToAnalyzeWiFiChannels", PVNumber::createLong(2));
    analyze();
    EXPECT_EQ(storedCount(), 3u) << "home again and gym";
    ASSERT_TRUE(stored("gym"));
    EXPECT_EQ(stored("gym")->wifihistogram().channelandcounts(0).channel(), 11u);
}

TEST_F(MicroLocationAnalyticsTest, ACancellationDropsTheTypesAlreadyCounted) {
    record(1, "home", 1, {6});
    record(2, "work", 1, {1});
    int asked = 0;
    analyze([&] { return ++asked == 2; }); // before the first day of the second type
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(storedCount(), 0u);
    EXPECT_EQ(delegate.told, 0);
}

}  // namespace qj_micro_location_analytics_tests
