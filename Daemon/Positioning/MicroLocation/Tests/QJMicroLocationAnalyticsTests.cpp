// The Wi-Fi channel analytics over the real tables: the stored histogram of each location-of-interest
// type, its decoding, the analysed days and cancellation.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationAnalytics.h"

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

struct Delegate : QJMicroLocationAnalytics::IAnalyticsDelegate {
    void onWifiChannelHistogramGenerated() override { ++told; }
    int told = 0;
};

class MicroLocationAnalyticsTest : public MicroLocationDatabaseTest {
protected:
    // Whether the step says it stopped on the cancellation.
    bool analyze(const QJMicroLocationAnalytics::ShouldCancelFunction& cancel = [] { return false; }) {
        QJMicroLocationAnalytics analytics(delegate, db());
        EXPECT_EQ(analytics.workSteps().size(), 1u);
        return !analytics.workSteps().empty() && analytics.workSteps()[0](cancel);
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
    recordLearning(1, "home", 1, {6, 6, 6, 1, 36});
    recordLearning(2, "home", 0, {11, 11, 11, 11}); // yesterday: outside the window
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
        bool stopped; // what the step tells the runner
    };
    const Case cases[] = {
        {"no location-of-interest types", 1, false, false, false},
        {"zero days", 0, true, false, false},
        {"cancelled", 1, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("MicroLocationsNumberDaysToAnalyzeWiFiChannels", PVNumber::createLong(c.days));
        if (c.recordings)
            recordLearning(1, "home", 1, {6, 1});
        EXPECT_EQ(analyze([&] { return c.cancel; }), c.stopped);
        EXPECT_EQ(storedCount(), 0u);
        EXPECT_EQ(delegate.told, 0);
    }
}

TEST_F(MicroLocationAnalyticsTest, OnlyTypesWithReadingsGetAHistogram) {
    recordLearning(1, "home", 1, {6, 1});
    recordLearning(2, "work", 1, {});
    recordLearning(3, "gym", 2, {11}); // three days back: outside one day, inside two
    EXPECT_FALSE(analyze()) << "finished";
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
    recordLearning(1, "home", 1, {6});
    recordLearning(2, "work", 1, {1});
    int asked = 0;
    EXPECT_TRUE(analyze([&] { return ++asked == 2; })); // before the first day of the second type
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(storedCount(), 0u);
    EXPECT_EQ(delegate.told, 0);
}

}  // namespace qj_micro_location_analytics_tests
