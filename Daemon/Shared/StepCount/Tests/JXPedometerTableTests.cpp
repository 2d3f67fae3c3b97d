// The calibration tables: bin boundaries, native and neighbour updates, interpolation, the K table's track
// updates, persistence in the daemon cache, the older form's migration and bins refused as outside input.
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationData.h"
#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using KTable = JXPedometerTableRawSpeedToKValue;

// Runs each test between two clearings of both cache keys, so bins left by one test are not loaded
// by the next. Tests drive a table through setBins or its update calls and read the result with
// copyBins. Those that concern persistence build the table with false, plant bytes with put
// beforehand and read the cache back with stored. Tests that build it with true look only at the
// table itself.
class PedometerTable : public ::testing::Test {
protected:
    void SetUp() override { clearKeys(); }
    void TearDown() override { clearKeys(); }
    static void clearKeys() {
        QJDaemonCache::instance()->clear(KTable::kTableName, -1);
        QJDaemonCache::instance()->clear(KTable::kOldTableKey, -1);
    }
    static void put(const char* key, const PVDataRef& data) {
        QJDaemonCache::instance()->set(PVString::create(key), PVTypeRef(data));
    }
    // An absent key, null data and an archive that does not decode all give an empty vector, so a
    // comparison with a table's bins fails in each of these cases.
    static std::vector<JXPedometerBin> stored() {
        PVDataRef data;
        if (!QJDaemonCache::instance()->get(PVString::create(KTable::kTableName), data) || !data)
            return {};
        return JXPedometerBinsFromArchive(data->bytes(), data->length())
            .value_or(std::vector<JXPedometerBin>{});
    }
};

TEST_F(PedometerTable, BinsAndIntervalsCloseAbove) {
    KTable table(true);
    ASSERT_EQ(table.copyBins().size(), 26u);
    EXPECT_EQ(table.walkBinCount(), 6u);
    struct Case {
        double x;
        size_t bin;
        std::pair<double, double> interval;
    };
    // An interval excludes its lower edge and includes its upper one: 0.4 is still bin 0, 0.41 is
    // bin 1. Speeds outside the table still get an index, the first bin for 0 and below and the
    // last one for 20, but their interval is (-1, -1), so only the interval tells them apart from
    // covered speeds.
    const Case cases[] = {
        {0.4, 0, {0, 0.4}},   {0.41, 1, {0.4, 0.8}}, {-1, 0, {-1, -1}},           {0, 0, {-1, -1}},
        {2.4, 5, {2.0, 2.4}}, {2.41, 6, {2.4, 2.8}}, {12.25, 25, {11.75, 12.25}}, {20, 25, {-1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(table.binIndexForValueIn(c.x), c.bin);
        EXPECT_EQ(table.binIntervalForRawSpeed(c.x), c.interval);
    }
    // The border of the activities follows the same rule: 2.4 closes the last walking bin and is
    // not yet running.
    EXPECT_TRUE(table.isRawSpeedRun(2.41));
    EXPECT_FALSE(table.isRawSpeedRun(2.4));
}

TEST_F(PedometerTable, UpdatesStayInTheirRangeAndSpareSettledNeighbours) {
    KTable table(true);
    auto bins = table.copyBins();
    // Bin 4 is prepared as a neighbour that already has a high state. An update that reached it
    // would move 1.5 towards 2.0 and show in the value as well as in the state.
    bins[4].state = 11;
    bins[4].valueOut = 1.5;
    ASSERT_TRUE(table.setBins(bins));
    table.updateBinsWithValueOut(2.0, 2.2, 0.5); // bin 5, the last walking bin
    bins = table.copyBins();
    // The first native update takes the state from 0 straight to 2, and the next one below adds 1.
    // The value is blended by the third argument: 1.0 + 0.5 * (2.0 - 1.0) = 1.5.
    EXPECT_EQ(bins[5].state, 2);
    EXPECT_DOUBLE_EQ(bins[5].valueOut, 1.5);
    EXPECT_EQ(bins[4].state, 11); // settled neighbour untouched
    EXPECT_DOUBLE_EQ(bins[4].valueOut, 1.5);
    EXPECT_EQ(bins[6].state, 0); // the first running bin is another activity
    EXPECT_DOUBLE_EQ(bins[6].valueOut, 1.0);
    table.updateBinsWithValueOut(2.0, 2.2, 0.5);
    EXPECT_EQ(table.copyBins()[5].state, 3);
    EXPECT_TRUE(table.isWalkCalibrationAvailable());
    EXPECT_FALSE(table.isRunCalibrationAvailable());
}

TEST_F(PedometerTable, LookupsInterpolateBetweenMeasuredBins) {
    KTable table(true);
    EXPECT_DOUBLE_EQ(table.kValueForRawSpeed(1.0), 1.0); // fresh: K 1 everywhere
    EXPECT_DOUBLE_EQ(table.kValueForRawSpeed(30), 1.0);
    auto bins = table.copyBins();
    // The fields are value, begin, end and state. Begin and end must repeat the table's own
    // boundaries, or setBins refuses the whole set.
    bins[5] = {1.3, 2.0, 2.4, 2};
    ASSERT_TRUE(table.setBins(bins));
    // With one anchor there is nothing to interpolate: 0.1 and 1.0 lie below bin 5 and take its
    // value flat, while 2.1 lies inside it.
    for (double x : {0.1, 1.0, 2.1}) // bin 5 is the only anchor of the walking range
        EXPECT_DOUBLE_EQ(table.kValueForRawSpeed(x), 1.3) << x;
    bins[1] = {0.9, 0.4, 0.8, 2};
    ASSERT_TRUE(table.setBins(bins));
    // From bin 1's end (0.8) to bin 5's begin (2.0): linear.
    EXPECT_NEAR(table.kValueForRawSpeed(1.4), 0.9 + 0.6 * 0.4 / 1.2, 1e-12);
    // Bin 5 is the nearest measured bin below 3.0, yet its 1.3 must not carry over the border into
    // running.
    EXPECT_DOUBLE_EQ(table.kValueForRawSpeed(3.0), 1.0); // the running range knows nothing yet
}

// The look-up as a plain scan of the bins, to hold the indexed and the copied look-ups to.
double scannedValueOut(const KTable& table, double x) {
    const std::vector<JXPedometerBin> bins = table.copyBins();
    // Signed indices let b - 1 fall below zero at the first bin, and let -1 stand for "no anchor"
    // further down.
    const long b = long(table.binIndexForValueIn(x)), n = long(bins.size()), w = long(table.walkBinCount());
    if (bins.empty() || b >= n)
        return table.defaultValue();
    const bool run = table.isRawSpeedRun(x);
    // The half-open range [lo, hi) holds the bins of x's own activity; neither the neighbour
    // checks nor the anchor searches leave it.
    const long lo = run ? w : 0, hi = run ? n : std::min(w, n);
    const JXPedometerBin& bin = bins[b];
    // From state 2 on, a bin's value holds over its whole width.
    if (bin.state >= 2)
        return bin.valueOut;
    // A bin of state 1 keeps its own value on the side facing a neighbour of state 2 or more, up
    // to the far quartile. Beyond that quartile x goes on to the anchor search.
    if (bin.state == 1 && ((b - 1 >= lo && bins[b - 1].state >= 2 && x <= bin.upperQuartile()) ||
                           (b + 1 < hi && bins[b + 1].state >= 2 && x > bin.lowerQuartile())))
        return bin.valueOut;
    long u = -1, l = -1;
    // The bin of x can be its own upper anchor unless x is already past its upper quartile; the
    // lower search mirrors this. Bins of state 0 are skipped, and u stays at -1 if the range ends
    // first.
    for (long i = x > bin.upperQuartile() ? b + 1 : b; i < hi && u < 0; ++i)
        u = bins[i].state > 0 ? i : -1;
    for (long i = x <= bin.lowerQuartile() ? b - 1 : b; i >= lo && l < 0; --i)
        l = bins[i].state > 0 ? i : -1;
    // The upper search never goes below b and the lower one never above it, so equal anchors mean
    // x's own bin: x lies between the quartiles of a state 1 bin.
    if (u >= 0 && u == l)
        return bin.valueOut;
    // An anchor on one side only is extended flat; with none at all the bin's own value stands.
    if (u < 0)
        return l >= 0 ? bins[l].valueOut : bin.valueOut;
    if (l < 0)
        return bins[u].valueOut;
    // The line starts where the lower anchor's flat part stops: at the bin's end for state 2 and
    // up, at a quartile for state 1. Two adjacent anchors of state 2 or more would make m equal to
    // g, but x's own bin would then be one of them and has returned above.
    const double g = bins[l].state >= 2 ? bins[l].end : bins[l].upperQuartile();
    const double m = bins[u].state >= 2 ? bins[u].begin : bins[u].lowerQuartile();
    return bins[l].valueOut + (x - g) * (bins[u].valueOut - bins[l].valueOut) / (m - g);
}

TEST_F(PedometerTable, IndexedAndCopiedLookupsAnswerAsAScan) {
    KTable table(true);
    // One copy serves all rounds, so an answer from the previous round's bins shows up as a
    // mismatch.
    JXPedometerTableCopy copy;
    std::mt19937 random(54);
    std::uniform_real_distribution<double> unit(0, 1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Bins change between rounds, by setBins or by calibration updates; the copy must follow.
        if (round % 3 == 2) {
            table.updateBinsWithValueOut(0.8 + 0.4 * unit(random), 12.5 * unit(random), 0.3);
        } else {
            auto bins = table.copyBins();
            // About a third of the bins get a state from 0 to 3 and a value between 0.7 and 1.3.
            // Begin and end stay as they are, which setBins requires.
            for (auto& b : bins)
                if (unit(random) < 0.3)
                    b.state = int64_t(4 * unit(random)), b.valueOut = 0.7 + 0.6 * unit(random);
            ASSERT_TRUE(table.setBins(bins));
        }
        // The sweep starts below zero and runs past 12.25, so the clamped first and last bins are
        // covered too.
        for (double x = -0.5; x < 13; x += 0.0371) {
            const double expected = scannedValueOut(table, x);
            // The comparison is exact, so the scan must do its arithmetic in an order that rounds
            // as the table's does; an algebraically equal rewrite can fail here.
            EXPECT_EQ(table.kValueForRawSpeed(x), expected) << x;
            EXPECT_EQ(table.kValueForRawSpeed(x, copy), expected) << x;
        }
        // These speeds sit on bin edges, which the sweep's step may miss. As NaN never equals NaN,
        // the check also demands a real number as the answer for a NaN speed.
        for (double x :
             {nan, 0.0, 0.4, 2.4, 2.8, 12.25}) // NaN takes the last bin, its anchors in both ranges
            EXPECT_EQ(table.kValueForRawSpeed(x, copy), table.kValueForRawSpeed(x)) << x;
    }
}

TEST_F(PedometerTable, TracksWeighByDistanceAndBadTracksChangeNothing) {
    struct Case {
        const char* name;
        JXCalibrationTrack track;
        double bin6, bin7;
        int64_t state6, state7;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // For the first track the raw speed is 250 / 100 = 2.5, which is bin 6, and K is 200 / 250 =
    // 0.8. With alpha 0.2 the bin becomes 1 + 0.2 * (0.8 - 1) = 0.96; the 800 m track has the same
    // K and speed, and alpha 0.4 gives 0.92. Bin 7 takes the same value as a neighbour, but only
    // state 1.
    const Case cases[] = {
        {"200 m: alpha 0.2", {0, 100, 200, 250, 0, ""}, 0.96, 0.96, 2, 1},
        {"800 m: alpha 0.4", {0, 400, 800, 1000, 0, ""}, 0.92, 0.92, 2, 1},
        {"no raw distance", {0, 100, 200, 0, 0, ""}, 1, 1, 0, 0},
        {"no duration", {100, 100, 200, 250, 0, ""}, 1, 1, 0, 0},
        {"GNSS distance not a number", {0, 100, nan, 250, 0, ""}, 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KTable table(true);
        table.updateBinsWithTrack(c.track);
        const auto bins = table.copyBins();
        EXPECT_NEAR(bins[6].valueOut, c.bin6, 1e-12);
        EXPECT_NEAR(bins[7].valueOut, c.bin7, 1e-12);
        EXPECT_EQ(bins[6].state, c.state6);
        EXPECT_EQ(bins[7].state, c.state7);
        EXPECT_DOUBLE_EQ(bins[5].valueOut, 1.0); // the walking side of the border
        EXPECT_EQ(bins[5].state, 0);
    }
}

// "Updated" is said of an update the table took, not of one it refused.
TEST_F(PedometerTable, OnlyAnUpdateTheTableTookIsLoggedAsUpdated) {
    pvtest::LogCapture log;
    KTable table(true);
    const auto before = table.copyBins();
    struct Case {
        const char* name;
        double valueOut;
    } refused[] = {{"infinite", std::numeric_limits<double>::infinity()}, {"negative result", -5}};
    // The second input is finite; it is the blended value, 1 + 0.5 * (-5 - 1) = -2, that no bin
    // may hold.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // Without clearing, the first case's refusal message would satisfy the check of the
        // second.
        log.clear();
        EXPECT_FALSE(table.updateBinsWithValueOut(c.valueOut, 1.0, 0.5));
        EXPECT_EQ(table.copyBins(), before);
        EXPECT_TRUE(log.contains("Pedometer calibration bins refused"));
        EXPECT_FALSE(log.contains(",Updated,With,"));
    }
    log.clear();
    EXPECT_TRUE(table.updateBinsWithValueOut(1.2, 1.0, 0.5));
    EXPECT_TRUE(log.contains(",Updated,With,"));
    EXPECT_TRUE(log.contains("NativeBinIndex,2"));
}

TEST_F(PedometerTable, BinsPersistInTheDaemonCache) {
    {
        KTable table(false);
        // Construction alone already leaves the default bins in the cache.
        EXPECT_EQ(stored(), table.defaultBins());
        table.updateBinsWithValueOut(1.2, 1.0, 0.5);
    }
    // The first table has ended with its scope, so the 1.1, from 1 + 0.5 * (1.2 - 1), can only
    // come from the cache.
    KTable again(false);
    EXPECT_DOUBLE_EQ(again.copyBins()[2].valueOut, 1.1);
    EXPECT_EQ(stored(), again.copyBins());
}

TEST_F(PedometerTable, UnfitBinsFromOutsideGiveTheDefaults) {
    KTable reference(true);
    const auto good = reference.defaultBins();
    // Each case changes its own copy of the good bins, so it differs from them in one respect
    // only.
    auto with = [&](auto change) {
        auto bins = good;
        change(bins);
        return bins;
    };
    struct Case {
        const char* name;
        std::vector<JXPedometerBin> bins;
    };
    const Case cases[] = {
        {"too few bins", with([](auto& b) { b.pop_back(); })},
        {"value not finite", with([](auto& b) { b[3].valueOut = std::numeric_limits<double>::infinity(); })},
        {"value zero", with([](auto& b) { b[3].valueOut = 0; })},
        {"value negative", with([](auto& b) { b[3].valueOut = -1; })},
        {"interval off the boundaries", with([](auto& b) { b[3].end = 1.7; })},
        {"negative state", with([](auto& b) { b[3].state = -1; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(reference.setBins(c.bins));
        EXPECT_EQ(reference.copyBins(), good);
        // The same bins are tried by a second way in: written straight to the cache, they bypass
        // setBins and meet the checks when a table loads them.
        put(KTable::kTableName, JXPedometerBinsCreateArchive(c.bins));
        KTable table(false);
        EXPECT_EQ(table.copyBins(), good);
    }
    const uint8_t garbage[] = {1, 2, 3};
    put(KTable::kTableName, PVData::create(garbage, sizeof garbage));
    EXPECT_EQ(KTable(false).copyBins(), good);
}

TEST_F(PedometerTable, OlderBinsAreMigratedOnceAndRemoved) {
    KTable reference(true);
    auto bins = reference.defaultBins();
    bins[2] = {0.8, 0.8, 1.2, 4};
    // The older archive has to be in place before the table is built, since construction does the
    // migration.
    put(KTable::kOldTableKey,
        JXStrideCalibrationDataCreateArchive(KTable::convertToJXStrideCalibrationData(bins)));
    {
        KTable table(false);
        // Rounding 0.8 to single precision shifts it by about 1.2e-8, which the tolerance of 1e-7
        // admits and an exact comparison would not.
        EXPECT_NEAR(table.copyBins()[2].valueOut, 0.8, 1e-7); // single precision in the older form
        EXPECT_EQ(table.copyBins()[2].state, 4);
    }
    EXPECT_FALSE(QJDaemonCache::instance()->contains(KTable::kOldTableKey));
    EXPECT_NEAR(stored()[2].valueOut, 0.8, 1e-7);
    // Unusable older bins: the key goes, the bins stay.
    bins[2].valueOut = -3;
    put(KTable::kOldTableKey,
        JXStrideCalibrationDataCreateArchive(KTable::convertToJXStrideCalibrationData(bins)));
    KTable table(false);
    EXPECT_NEAR(table.copyBins()[2].valueOut, 0.8, 1e-7);
    EXPECT_FALSE(QJDaemonCache::instance()->contains(KTable::kOldTableKey));
}

TEST(PedometerBinArchives, BoundedRandomArchivesNeverCrash) {
    std::mt19937 random(53);
    KTable table(true);
    const PVDataRef current = JXPedometerBinsCreateArchive(table.defaultBins());
    const PVDataRef older =
        JXStrideCalibrationDataCreateArchive(KTable::convertToJXStrideCalibrationData(table.defaultBins()));
    for (int round = 0; round < 2000; ++round) {
        const PVDataRef& valid = round % 2 ? current : older;
        // Every round damages a fresh copy, so changes do not pile up and most of the archive's
        // structure survives to reach the deeper decoding steps.
        std::vector<uint8_t> bytes(valid->bytes(), valid->bytes() + valid->length());
        const int flips = 1 + int(random() % 8);
        for (int i = 0; i < flips; ++i)
            bytes[random() % bytes.size()] = uint8_t(random());
        // Every tenth round also cuts the archive short, possibly to no bytes at all.
        if (round % 10 == 0)
            bytes.resize(random() % bytes.size());
        // Both decoders get every buffer, so each also meets the other's format. Whatever still
        // decodes goes through the fit check; its answer is dropped because either one is
        // acceptable.
        if (auto bins = JXPedometerBinsFromArchive(bytes.data(), bytes.size()))
            (void)table.binsFitTable(*bins);
        if (auto records = JXStrideCalibrationDataFromArchive(bytes.data(), bytes.size()))
            (void)table.binsFitTable(KTable::convertToJXPedometerBins(*records));
    }
}

} // namespace
