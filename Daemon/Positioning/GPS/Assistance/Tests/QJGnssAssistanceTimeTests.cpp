/*
 * Feeds a simulated reference time to a QJGnssAssistanceTime feeder and checks which times reach
 * its callback, with what uncertainty and how often. The callback appends each pair of time and
 * uncertainty to fed, and the tests count or read that vector. Work on the feeder goes through
 * onSilo, so its effects are in place before the assertions run. The hardware, the setting and the
 * simulated time service are shared by the whole process, so SetUp pins the hardware and time, and
 * TearDown puts all three back.
 */
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceTime.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/TimeService/PVTimeService.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace {

constexpr QJPlatformInfo::Hardware kGroupBHardware = 79; // GNSS group B, with GPS time transfer
constexpr QJPlatformInfo::Hardware kOtherHardware = 52;  // neither group, no time transfer
constexpr double kReference = 700000000.0;

class AssistanceTimeTests : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the root and the clock outlive the silo, the
    // universe and the feeder that run on them.
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("AssistanceTimeTestsSilo");
    std::shared_ptr<QJIntersiloUniverse> universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    std::unique_ptr<QJGnssAssistanceTime> feeder;
    std::vector<std::pair<double, double>> fed;

    void SetUp() override {
        QJPlatformInfo::resetCachesForTesting(kGroupBHardware);
        pvsim::TimeService::reset();
        pvsim::TimeService::setReferenceTime(kReference, 0.5, 0);
    }
    void TearDown() override {
        // The feeder goes first, and on its silo, while the universe and the simulated time it was
        // using are still in place.
        onSilo([&] { feeder.reset(); });
        QJDaemonSettings::instance()->remove("GpsAssistanceTime");
        QJPlatformInfo::resetCachesForTesting();
        pvsim::TimeService::reset();
    }
    // The sync call returns once f has run; the drain then lets work that f queued finish before
    // the caller looks at fed.
    template <class F> void onSilo(F&& f) {
        silo->sync(std::forward<F>(f));
        pvtest::drain();
    }
    // Leaves feeder null when the setting is 0. On a repeated call the new feeder is created
    // before the assignment destroys the old one.
    void make() {
        onSilo([&] {
            feeder = QJGnssAssistanceTime::create(universe,
                                                  [this](double t, double u) { fed.emplace_back(t, u); });
        });
    }
    void epoch(bool withPosition) {
        onSilo([&] {
            GNSS::PerEpochData e;
            e.posValid = withPosition;
            feeder->feedPerEpoch(e);
        });
    }
};

TEST_F(AssistanceTimeTests, SettingSwitchesTheFeederOff) {
    QJDaemonSettings::instance()->setUnsigned("GpsAssistanceTime", 0);
    make();
    EXPECT_EQ(feeder, nullptr);
    QJDaemonSettings::instance()->setUnsigned("GpsAssistanceTime", 1);
    make();
    EXPECT_NE(feeder, nullptr);
}

TEST_F(AssistanceTimeTests, UncertaintyFloorDependsOnTimeTransfer) {
    EXPECT_DOUBLE_EQ(QJGnssAssistanceTime::uncertaintyFloorFor(true), 0.1);
    EXPECT_DOUBLE_EQ(QJGnssAssistanceTime::uncertaintyFloorFor(false), 1.0);
    make();
    // 0.02 lies below both floors, 0.1 and 1.0, so the fed uncertainty must be the floor itself,
    // whichever one the process has fixed.
    pvsim::TimeService::setReferenceTime(kReference, 0.02, 0);
    onSilo([&] { feeder->singleShot(); });
    ASSERT_EQ(fed.size(), 1u);
    EXPECT_DOUBLE_EQ(fed[0].first, kReference);
    // The process fixes its floor once, on its first feed, from the hardware it runs on then.
    EXPECT_DOUBLE_EQ(fed[0].second, QJGnssAssistanceTime::uncertaintyFloor());
    // Holds for either floor, since 0.1 is the smaller one.
    EXPECT_GE(fed[0].second, 0.1);
}

// The accepted rows use 2.0 and 6.0, above both floors, so the uncertainty must arrive unchanged.
// 6.0 passes and 6.5 does not, which brackets the upper limit. NaN has its own row because it
// compares false with any limit. The two rows with reliability 0 differ only in hardware.
TEST_F(AssistanceTimeTests, WhatIsFedAndWhatIsRefused) {
    struct Case {
        bool answered;
        double reference, uncertainty;
        int reliability;
        QJPlatformInfo::Hardware hardware;
        bool fed;
    } cases[] = {
        {true, kReference, 6.0, 1, kGroupBHardware, true},
        {true, kReference, 6.5, 1, kGroupBHardware, false},
        {true, kReference, NAN, 1, kGroupBHardware, false},
        {false, kReference, 2.0, 1, kGroupBHardware, false},
        {true, kReference, 2.0, 0, kGroupBHardware, false}, // not reliable on a GNSS group
        {true, kReference, 2.0, 0, kOtherHardware, true},
        {true, 0.0, 2.0, 1, kGroupBHardware, false},
        {true, -5.0, 2.0, 1, kGroupBHardware, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.reference << " " << c.uncertainty << " " << c.reliability << " "
                                        << c.hardware << " " << c.answered);
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        make();
        // Cleared after make, so the count below covers the single shot alone.
        fed.clear();
        if (c.answered)
            pvsim::TimeService::setReferenceTime(c.reference, c.uncertainty, 0);
        else
            pvsim::TimeService::clearReferenceTime();
        pvsim::TimeService::setReferenceTimeReliability(c.reliability);
        onSilo([&] { feeder->singleShot(); });
        EXPECT_EQ(fed.size(), c.fed ? 1u : 0u);
        // A failed EXPECT does not end the test, so the empty check keeps fed[0] from being read
        // when nothing arrived.
        if (c.fed && !fed.empty()) {
            EXPECT_DOUBLE_EQ(fed[0].second, c.uncertainty);
        }
    }
}

TEST_F(AssistanceTimeTests, EpochsWithoutPositionRefreshEveryFifteenSeconds) {
    make();
    // Nothing has been fed yet, so a feed would be due; the position alone holds it back.
    epoch(true);
    EXPECT_TRUE(fed.empty());
    std::vector<int> feeds;
    // The clock moves at the end of each pass, so second equals the virtual time elapsed. The
    // first epoch without a position feeds at 0; at 15 the gap is exactly 15 s and not enough, so
    // the next feeds come at 16 and 32, the last pass.
    for (int second = 0; second <= 32; ++second) {
        const size_t before = fed.size();
        epoch(false);
        if (fed.size() > before)
            feeds.push_back(second);
        epoch(true); // an epoch with a position never feeds
        clock.advance(1.0);
    }
    // Strictly more than 15 s apart.
    EXPECT_EQ(feeds, (std::vector<int>{0, 16, 32}));
}

TEST_F(AssistanceTimeTests, StartFeedsAndListensStopThenSingleShotFeedsWithoutListening) {
    make();
    onSilo([&] { feeder->start(); });
    EXPECT_EQ(fed.size(), 1u);
    EXPECT_TRUE(feeder->isRegisteredForTimeNotifications());
    // The test has not advanced the clock since start, so this feed shows that a notification does
    // not wait for the 15 s epoch interval.
    onSilo([&] { feeder->onTimeNotification(0); });
    EXPECT_EQ(fed.size(), 2u);
    onSilo([&] { feeder->onTimeNotification(3); }); // not ours: nothing fed
    EXPECT_EQ(fed.size(), 2u);
    // Both calls share one block on the silo, so nothing else runs there between them. The third
    // feed then comes from the single shot, and the registration must still be gone afterwards.
    onSilo([&] {
        feeder->stop();
        feeder->singleShot();
    });
    EXPECT_EQ(fed.size(), 3u);
    EXPECT_FALSE(feeder->isRegisteredForTimeNotifications());
}

} // namespace
