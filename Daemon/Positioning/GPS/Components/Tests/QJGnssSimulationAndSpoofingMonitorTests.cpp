#include "Daemon/Positioning/GPS/Components/QJGnssSimulationAndSpoofingMonitor.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochRecords.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr QJPlatformInfo::Hardware kContentHardware = 108; // group B: clean epochs need content
constexpr QJPlatformInfo::Hardware kGroupA = 80;

struct Epoch {
    uint64_t flags = 0;
    int32_t content = 4;
    int32_t imag = 1;
};

class SpoofingMonitorTests : public ::testing::Test {
protected:
    void TearDown() override { QJPlatformInfo::resetCachesForTesting(); }
    std::vector<int> run(QJGnssSimulationAndSpoofingMonitor& monitor, const std::vector<Epoch>& epochs) {
        std::vector<int> verdicts;
        for (const Epoch& e : epochs) {
            GNSS::PerEpochData epoch;
            epoch.spoofingFlags = e.flags;
            epoch.gnssContent = e.content;
            epoch.imag = e.imag;
            monitor.feedAndUpdateSimulationStatus(epoch, session);
            verdicts.push_back(epoch.imag);
        }
        return verdicts;
    }
    GNSS::GnssSessionData session;
};

TEST_F(SpoofingMonitorTests, VerdictsFollowTheFlagsAndTheirHolds) {
    struct Case {
        const char* name;
        QJPlatformInfo::Hardware hardware;
        std::vector<Epoch> epochs;
        std::vector<int> verdicts;
    };
    const Epoch clean{}, bit6{1u << 6}, bit8{1u << 8}, weak{0, 2}, plane{0, 3}, unknown{0, 5};
    const Case cases[] = {
        // Entries 1 and 2 (two clean epochs, one in a row) suffice while entry 5 is still undetermined.
        {"two clean epochs", kContentHardware, {clean, clean, clean}, {1, 0, 0}},
        // Entry 7 holds for five epochs: the one that saw the flag and four more.
        {"bit 6 once",
         kContentHardware,
         {clean, clean, bit6, clean, clean, clean, clean, clean},
         {1, 0, 2, 2, 2, 2, 2, 0}},
        {"bit 8 alone", kContentHardware, {bit8, bit8}, {1, 0}},
        // Content 2 does not count as clean where content is needed...
        {"content 2 breaks the run", kContentHardware, {weak, weak, clean, clean}, {1, 1, 1, 0}},
        // Enough for a 2-D fix counts as clean; content the receiver did not classify does not.
        {"2-D content", kContentHardware, {plane, plane}, {1, 0}},
        {"unknown content", kContentHardware, {unknown, unknown, unknown}, {1, 1, 1}},
        // ... and counts where it is not.
        {"content not needed", kGroupA, {weak, weak}, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        QJGnssSimulationAndSpoofingMonitor monitor(false);
        monitor.start();
        EXPECT_EQ(run(monitor, c.epochs), c.verdicts);
    }
}

TEST_F(SpoofingMonitorTests, ContentTwoResetsTheRunButKeepsTheTotal) {
    QJPlatformInfo::resetCachesForTesting(kContentHardware);
    QJGnssSimulationAndSpoofingMonitor monitor(false);
    monitor.start();
    run(monitor, {Epoch{}, Epoch{}, Epoch{0, 2}});
    const auto& entry5 = monitor.entries()[4];
    EXPECT_EQ(entry5.numTot, 2);
    EXPECT_EQ(entry5.numConsec, 0);
}

TEST_F(SpoofingMonitorTests, ExternalVerdictsStoppedMonitorsAndTheSession) {
    QJPlatformInfo::resetCachesForTesting(kContentHardware);
    QJGnssSimulationAndSpoofingMonitor monitor(false);
    // Stopped: epochs pass unjudged.
    EXPECT_EQ(run(monitor, {Epoch{1u << 2}}), std::vector<int>{1});
    monitor.start();
    run(monitor, {Epoch{}});
    const auto before = monitor.entries();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // An epoch already judged spoofed advances nothing.
    EXPECT_EQ(run(monitor, {Epoch{1u << 6, 4, 2}}), std::vector<int>{2});
    EXPECT_TRUE(log.contains("#imag,skipping internal analysis due to external assertion"));
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(monitor.entries()[i].numTot, before[i].numTot);
        EXPECT_EQ(monitor.entries()[i].remaining, before[i].remaining);
    }
    // Entries 3 and 4 never run out; a later start keeps them flagged.
    run(monitor, {Epoch{1u << 3}});
    monitor.stop();
    monitor.start();
    EXPECT_EQ(run(monitor, {Epoch{}, Epoch{}, Epoch{}}), (std::vector<int>{2, 2, 2}));
    // Counters: undetermined 1, spoofed 1 (external) + 1 + 3, authentic 0; every flag seen is kept.
    EXPECT_EQ(session.fSimulationEpochCounts[0], 1);
    EXPECT_EQ(session.fSimulationEpochCounts[1], 5);
    EXPECT_EQ(session.fSimulationEpochCounts[2], 0);
    EXPECT_EQ(session.fSimulationFlags, uint64_t(1u << 3));

    QJGnssSimulationAndSpoofingMonitor simulated(true);
    simulated.start();
    EXPECT_EQ(run(simulated, {Epoch{}, Epoch{}}), (std::vector<int>{2, 2}));
}

} // namespace
