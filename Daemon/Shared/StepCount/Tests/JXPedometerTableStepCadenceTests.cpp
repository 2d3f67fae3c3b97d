// The cadence-to-stride-length table: its bins, the run stride and the walk pair, height rescaling, tracks,
// and the inputs it refuses.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/Utilities/JXByteReader.h"
#include "Daemon/Motion/Utilities/QJSPU.h"
#include "Daemon/Shared/StepCount/JXPedometerTableStepCadenceToStrideLength.h"
#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using Table = JXPedometerTableStepCadenceToStrideLength;

// With no height set the table works from 1.7 m: walk bins give 1.7 x 0.415 = 0.7055 and run bins
// 1.7 x 0.585 = 0.9945. Of the 44 bins the first 20 are walk bins.
TEST(StepCadenceTable, DefaultsFollowTheHeight) {
    Table table(true);
    ASSERT_EQ(table.copyBins().size(), 44u);
    EXPECT_EQ(table.walkBinCount(), 20u);
    EXPECT_DOUBLE_EQ(table.strideLengthForStepCadence(1.0), 0.7055000066757202);
    // The product is taken in float and then widened, as the table's value is; a product in double
    // would differ by about 2e-8 and fail the exact comparison.
    EXPECT_DOUBLE_EQ(table.strideLengthForStepCadence(3.0), double(1.7f * 0.585f));
    EXPECT_NEAR(table.strideLengthForStepCadence(3.0), 0.9944999814, 1e-10);
    const auto pair = table.strideLengthStepCadencePairWalk();
    EXPECT_FLOAT_EQ(pair.strideLength, 0.7055f);
    EXPECT_FLOAT_EQ(pair.stepCadence, 1.8333334f);
    table.setUserHeight(1.8f);
    EXPECT_NEAR(table.strideLengthForStepCadence(3.0), 1.0529999733, 1e-10);
    EXPECT_DOUBLE_EQ(table.copyBins()[0].valueOut, double(1.8f * 0.415f));
    // The run limit lies between 2.3333 and 2.3334, and the highest valid cadence between 4.3333
    // and 4.3334, so each pair of checks straddles its edge.
    EXPECT_FALSE(table.isValueInRun(2.3333));
    EXPECT_TRUE(table.isValueInRun(2.3334));
    EXPECT_TRUE(table.isStepCadenceValid(4.3333));
    EXPECT_FALSE(table.isStepCadenceValid(4.3334));
}

TEST(StepCadenceTable, WalkPairComesFromTheMostCalibratedMiddleBin) {
    // The range runs two bins past each end of the qualifying bins 6 to 16, so that both edges are
    // seen from either side. Each pass needs a new table, or the bin calibrated before it would
    // still compete.
    for (size_t bin = 4; bin <= 18; ++bin) {
        SCOPED_TRACE(bin);
        Table table(true);
        auto bins = table.copyBins();
        bins[bin].state = 11;
        bins[bin].valueOut = 0.8;
        ASSERT_TRUE(table.setBins(bins));
        table.updateStrideLengthStepCadenceWalk();
        const bool qualifies = bin >= 6 && bin <= 16;
        EXPECT_FLOAT_EQ(table.strideLengthStepCadencePairWalk().strideLength, qualifies ? 0.8f : 0.7055f);
    }
    Table table(true);
    auto bins = table.copyBins();
    // Only stride and state change; begin and end are carried over, so the bins keep their edges.
    // Bins 8 and 12 tie at state 12 inside the middle range, which makes the order of the bins
    // decide.
    bins[8] = {0.8, bins[8].begin, bins[8].end, 12};
    bins[12] = {0.9, bins[12].begin, bins[12].end, 12};
    bins[30] = {1.2, bins[30].begin, bins[30].end, 11};
    bins[31] = {1.4, bins[31].begin, bins[31].end, 11};
    ASSERT_TRUE(table.setBins(bins));
    table.updateStrideLengthStepCadenceWalk();
    table.updateStrideLengthRun();
    EXPECT_FLOAT_EQ(table.strideLengthStepCadencePairWalk().strideLength, 0.9f); // equal states: the later
    EXPECT_FLOAT_EQ(table.strideLengthStepCadencePairWalk().stepCadence, float(bins[12].center()));
    // Bins 30 and 31 give (1.2 + 1.4) / 2 = 1.3, and the uncalibrated run bins, still at 0.9945,
    // do not pull the mean down.
    EXPECT_DOUBLE_EQ(table.strideLengthForStepCadence(3.5), 1.3); // the mean of the calibrated run bins
}

TEST(StepCadenceTable, TracksUpdateTheirBinAndBadInputChangesNothing) {
    struct Case {
        const char* name;
        JXCalibrationTrack track;
        double bin15;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double d = 0.7055000066757202;
    // Both good tracks have a stride of 0.8 m (100 / 125 and 400 / 500) at 2.0 steps per second
    // (125 / 62.5 and 500 / 250), so only the weight differs: bin 15 goes from 0.7055 to 0.71495
    // or to 0.7433. The last three cases must leave the default there.
    const Case cases[] = {
        {"100 m: alpha 0.1", {0, 62.5, 100, 0, 125, ""}, 0.1 * 0.8 + 0.9 * d},
        {"400 m: alpha 0.4", {0, 250, 400, 0, 500, ""}, 0.4 * 0.8 + 0.6 * d},
        {"no steps", {0, 62.5, 100, 0, 0, ""}, d},
        {"no duration", {10, 10, 100, 0, 125, ""}, d},
        {"distance not a number", {0, 62.5, nan, 0, 125, ""}, d},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table table(true);
        table.updateBinsWithTrack(c.track); // cadence 2.0: bin 15
        EXPECT_NEAR(table.copyBins()[15].valueOut, c.bin15, 1e-12);
    }
    Table table(true);
    // One table serves all three heights, because a refused height leaves the 1.7 m it started
    // with.
    for (float height : {0.1f, 3.0f, std::numeric_limits<float>::quiet_NaN()}) {
        table.setUserHeight(height);
        EXPECT_FLOAT_EQ(table.userHeight(), 1.7f);
    }
}

TEST(StepCadenceTable, TheSameHeightTwiceStoresOnce) {
    pvtest::TemporaryRoot root; // what the settings and the daemon cache write lies below it
    QJDaemonCache::instance()->clear(Table::kTableName, -1);
    int sent = 0;
    {
        Table table(false, nullptr, [&](const QJStrideLengthStepCadencePair&) { ++sent; });
        // Counting from here leaves out whatever the constructor itself sent.
        const int before = sent;
        table.setUserHeight(1.8f);
        table.setUserHeight(1.8f);
        EXPECT_EQ(sent - before, 1);
    }
    // The table's scope has ended by now, so the entry is cleared with no table alive to store it
    // again.
    QJDaemonCache::instance()->clear(Table::kTableName, -1);
}

// The coprocessor is told the walk pair of the bins just stored, not the one they replaced.
TEST(StepCadenceTable, TheCoprocessorGetsThePairOfTheNewBins) {
    pvtest::TemporaryRoot root;
    QJDaemonCache::instance()->clear(Table::kTableName, -1);
    {
        std::vector<QJStrideLengthStepCadencePair> sent;
        Table table(false, nullptr, [&](const QJStrideLengthStepCadencePair& p) { sent.push_back(p); });
        table.setUserHeight(1.8f); // uncalibrated: 1.8 x 0.415 at 1.8333334
        ASSERT_FALSE(sent.empty());
        EXPECT_FLOAT_EQ(sent.back().strideLength, 1.8f * 0.415f);
        EXPECT_FLOAT_EQ(sent.back().stepCadence, 1.8333334f);

        auto bins = table.copyBins(); // bins from outside (the paired device's sync)
        // Bin 10 lies in the middle range, so it supplies the walk pair; bin 30 is the only
        // calibrated run bin, so its 1.2 alone becomes the run stride.
        bins[10] = {0.8, bins[10].begin, bins[10].end, 12};
        bins[30] = {1.2, bins[30].begin, bins[30].end, 11};
        ASSERT_TRUE(table.setBins(bins));
        // Nothing but setBins ran since the last check, so it must work out the pair before
        // sending it; the other order would leave 1.8 x 0.415 = 0.747 here.
        EXPECT_FLOAT_EQ(sent.back().strideLength, 0.8f);
        EXPECT_FLOAT_EQ(sent.back().stepCadence, float(bins[10].center()));
        EXPECT_DOUBLE_EQ(table.strideLengthForStepCadence(3.5), 1.2);
    }
    QJDaemonCache::instance()->clear(Table::kTableName, -1);
}

// After a start the coprocessor's user info carries the walk pair of the stored bins, also when the body
// metrics' height is the one the table starts with (nothing to rescale, so no bins are stored).
TEST(StepCadenceTable, AfterAStartTheFirstHeightGivesTheCoprocessorTheStoredPair) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvsim::HID::reset();
    pvsim::Coprocessor::reset();
    QJPlatformInfo::resetCachesForTesting(65); // a watch with the SPU link
    pvsim::Coprocessor::addSPU();
    QJDaemonCache::instance()->clear(Table::kTableName, -1);
    float cadence = 0;
    {
        // The empty callback keeps this run's pair from the coprocessor, so the second table can
        // only get 0.8 from the stored bins.
        Table before(false, nullptr, [](const QJStrideLengthStepCadencePair&) {}); // the previous run's
        auto bins = before.copyBins();
        bins[10] = {0.8, bins[10].begin, bins[10].end, 12};
        cadence = float(bins[10].center());
        ASSERT_TRUE(before.setBins(bins));
    }
    {
        auto hub = std::make_unique<QJSPU>(false);
        pvtest::drain();
        // The hub has to be in place before the table is built, since a table without a callback
        // sends its pair through this interface.
        QJMotionCoprocessorInterface::setInstanceForTesting(hub.get());
        Table table(false); // this run's, from the stored bins, telling the real coprocessor hub
        table.setUserHeight(Table::kDefaultHeight);
        QJBodyMetrics metrics;
        // Reading the stored info first keeps the pair the table gave the hub; sending freshly
        // built metrics would replace it with their defaults.
        hub->getStoredUserInfo(metrics);
        metrics.heightM = Table::kDefaultHeight;
        hub->setUserInfo(metrics); // calorimetry's user info, with the pair the hub holds
        pvtest::drain();
        const auto commands = pvsim::Coprocessor::commandsWithId(0x10);
        ASSERT_FALSE(commands.empty());
        // The pair takes the last eight bytes, two floats at 40 and 44, so the size is asserted
        // before they are read.
        ASSERT_EQ(commands.back().size(), 48u);
        JXByteReader in(commands.back().data(), commands.back().size());
        EXPECT_FLOAT_EQ(in.f32(40), 0.8f);
        EXPECT_FLOAT_EQ(in.f32(44), cadence);
        // The interface was given a plain pointer, so it is cleared before the hub it points to is
        // destroyed.
        QJMotionCoprocessorInterface::setInstanceForTesting(nullptr, false);
        hub.reset();
        pvtest::drain();
    }
    // The simulators, the platform info and the daemon cache outlive the test, so they are put
    // back for the tests that follow.
    pvsim::HID::reset();
    pvsim::Coprocessor::reset();
    QJPlatformInfo::resetCachesForTesting();
    QJDaemonCache::instance()->clear(Table::kTableName, -1);
}

} // namespace
