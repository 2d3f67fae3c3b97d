/*
 * Checks how the cell location counters are loaded, counted, saved and reported, with the daemon
 * cache's "CellLocationMtx" array as the stored copy. Most tests load a QJCellLocationMTX at a
 * fixed time, feed it events with later times, then look at its fields or at the array it wrote. A
 * second object loading from the same cache stands for a restart. The cache is one shared
 * instance, so the fixture clears that key before and after each test.
 */
#include "Daemon/Positioning/Cell/QJCellLocationMTX.h"

#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Times are plain seconds handed to each call, so a test moves time by arithmetic: kNow + 7 * 3600
// is seven hours later, with no clock to wait for.
constexpr double kNow = 800000000;

class QJCellLocationMTXTests : public ::testing::Test {
protected:
    // First, so that everything the test and its members write lies below a root of its own.
    pvtest::TemporaryRoot fTestRoot;
    void SetUp() override {
        // With no store interval a save should reach the cache's file without delay, which the
        // restart test relies on when it refreshes from that file.
        QJDaemonCache::instance()->setStoreInterval(0);
        QJDaemonCache::instance()->clear("CellLocationMtx", -1);
    }
    void TearDown() override { QJDaemonCache::instance()->clear("CellLocationMtx", -1); }
    PVArrayRef stored() {
        PVArrayRef array;
        if (!QJDaemonCache::instance()->get(PVString::create("CellLocationMtx"), array))
            return nullptr;
        return array;
    }
    // Needs a stored copy, since the result of stored() is used without a null check. The index is
    // the position in the saved array: 0 is attempts, 6 is nCurrent and 7 is bytesCurrent.
    int32_t storedInt(size_t i) {
        int32_t v = -1;
        PVCast<PVNumber>(stored()->valueAt(i))->getSInt32(v);
        return v;
    }
};

// The two leading digits stay and the rest become zeros, always rounding down: 1099 gives 1000 and
// 12345 gives 12000. Numbers below 1000 lose at most their last digit, as 999 gives 990.
TEST_F(QJCellLocationMTXTests, Coarsening) {
    struct {
        int32_t in, out;
    } cases[] = {{0, 0},       {100, 100},   {150, 150},   {999, 990},
                 {1009, 1000}, {1099, 1000}, {5555, 5500}, {12345, 12000}};
    for (auto c : cases)
        EXPECT_EQ(QJCellLocationMTX::coarsen(c.in), c.out) << c.in;
}

TEST_F(QJCellLocationMTXTests, FirstStart) {
    pvtest::LogCapture log;
    QJCellLocationMTX m;
    m.loadMetrics(kNow);
    EXPECT_EQ(m.attempts, 0);
    EXPECT_EQ(m.weekStart, kNow);
    // The tags of these two lines differ only in case, CellMtx and CellMTX, and both are expected.
    EXPECT_TRUE(log.contains("@CellMtx, plist, clear"));
    EXPECT_TRUE(log.contains("@CellMTX, plist, clear"));
    EXPECT_TRUE(log.contains("@CellMtx, plist, error, time"));
    EXPECT_TRUE(log.contains("@CellMtx, snap, loadcache, attempts, 0"));
    EXPECT_TRUE(log.contains("hours, 0"));
}

TEST_F(QJCellLocationMTXTests, StoredArrayOfTheWrongLengthIsIgnored) {
    // One short of the 17 entries of a full copy, which are 15 counters and two times.
    std::vector<PVTypeRef> values(16, PVNumber::createSInt32(5));
    QJDaemonCache::instance()->set("CellLocationMtx", PVArray::create(values));
    pvtest::LogCapture log;
    QJCellLocationMTX m;
    m.loadMetrics(kNow);
    EXPECT_TRUE(log.contains("@CellMtx, plist, error, load, 16"));
    EXPECT_EQ(m.attempts, 0);
}

// A stored copy as the cache holds it: the counters, then week start and last save.
PVArrayRef storedCopy(int32_t counter, double weekStart, double lastSave) {
    std::vector<PVTypeRef> values(15, PVNumber::createSInt32(counter));
    values.push_back(PVNumber::createDouble(weekStart));
    values.push_back(PVNumber::createDouble(lastSave));
    return PVArray::create(values);
}

// A time that is not finite would pass no comparison: the week would never move on and the copy never
// be dropped. Such a copy is ignored whole, like one of the wrong length.
TEST_F(QJCellLocationMTXTests, StoredTimesThatAreNotFiniteAreIgnored) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        double weekStart, lastSave;
    } cases[] = {{nan, kNow}, {kNow, nan}, {inf, kNow}, {kNow, -inf}};
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.weekStart << " " << c.lastSave);
        QJDaemonCache::instance()->set("CellLocationMtx", storedCopy(5, c.weekStart, c.lastSave));
        pvtest::LogCapture log;
        QJCellLocationMTX m;
        m.loadMetrics(kNow);
        // The length is right here, so 17 is logged although it is a time that spoils the copy.
        // The counters of 5 must not survive either.
        EXPECT_TRUE(log.contains("@CellMtx, plist, error, load, 17"));
        EXPECT_EQ(m.attempts, 0);
        EXPECT_EQ(m.weekStart, kNow);
        EXPECT_EQ(m.lastSave, 0);
    }
}

// Overflow is not checked: a stored counter at the top wraps, as 32-bit counters do, and goes on.
TEST_F(QJCellLocationMTXTests, CountersAtTheTopWrap) {
    const int32_t top = std::numeric_limits<int32_t>::max();
    QJDaemonCache::instance()->set("CellLocationMtx", storedCopy(top, kNow, kNow));
    QJCellLocationMTX m;
    // One second after the stored week start, so the weekly counters are still in their week and
    // keep the top value.
    m.loadMetrics(kNow + 1);
    ASSERT_EQ(m.attempts, top);
    // An attempt counts once per call, whatever its three arguments add up to: top + 1 is bottom,
    // where adding 3 would give bottom + 2.
    m.locationAttempt(1, 1, 1, kNow + 2);
    m.pxrReply(1, kNow + 3);
    m.tileDownloaded(true, 1, kNow + 4);
    m.tileDownloaded(false, 1, kNow + 5);
    const int32_t bottom = std::numeric_limits<int32_t>::min();
    for (int32_t v :
         {m.attempts, m.network, m.tiles, m.unknown, m.nPxr, m.cellsPxr, m.nCurrent, m.bytesCurrent,
          m.nNeighbor, m.bytesNeighbor, m.weeklyAttempts, m.weeklyReplies, m.weeklyReplyCells})
        EXPECT_EQ(v, bottom);
    // Both tile calls count here, current and neighbor, so the weekly totals go one step further
    // than the separate ones.
    EXPECT_EQ(m.weeklyDownloads, bottom + 1);
    EXPECT_EQ(m.weeklyBytes, bottom + 1);
}

TEST_F(QJCellLocationMTXTests, SavesAtMostEverySixHoursButAlwaysForTiles) {
    QJCellLocationMTX m;
    m.loadMetrics(kNow);
    m.saveMetrics(kNow);
    m.locationAttempt(1, 0, 0, kNow + 3600);
    // Only one hour has passed since the save, so the attempt is in memory while the stored count
    // is still 0.
    EXPECT_EQ(storedInt(0), 0);
    // Seven hours after the save the limit of six has passed, and this write also carries the
    // earlier attempt, making 2.
    m.locationAttempt(0, 1, 0, kNow + 7 * 3600);
    EXPECT_EQ(storedInt(0), 2);
    // Just one second after the last write, yet stored at once, because a tile download does not
    // wait for the interval.
    m.tileDownloaded(true, 2048, kNow + 7 * 3600 + 1);
    EXPECT_EQ(storedInt(6), 1);
    QJCellLocationMTX again;
    again.loadMetrics(kNow + 7 * 3600 + 2);
    EXPECT_EQ(again.attempts, 2);
    EXPECT_EQ(again.bytesCurrent, 2048);
}

TEST_F(QJCellLocationMTXTests, ReportCoarsensAndStartsAgain) {
    QJCellLocationMTX m;
    m.loadMetrics(kNow);
    m.attempts = 1234;
    m.bytesCurrent = 5000000;
    QJDaemonStats_Type::LocationCellTowerSources metric;
    m.report(metric, kNow + 10);
    EXPECT_EQ(metric.attempts, 1200);
    // 5000000 / 1024 is 4882.8, cut to 4882. The kilobytes are not coarsened, which would have
    // given 4800.
    EXPECT_EQ(metric.kbCurrent, 4882);
    EXPECT_EQ(m.attempts, 0);
    // The zeroed counters must be in the stored copy too, or a restart would load and report the
    // same counts again.
    EXPECT_EQ(storedInt(0), 0);
    EXPECT_EQ(storedInt(7), 0);
}

TEST_F(QJCellLocationMTXTests, ReportAfterFifteenDaysMovesTheWeekOnce) {
    QJCellLocationMTX m;
    m.loadMetrics(kNow);
    m.weeklyAttempts = 9;
    QJDaemonStats_Type::LocationCellTowerSources metric;
    // Fifteen days hold two whole weeks, but one report moves the week start by a single week, to
    // day 7 and not day 14.
    m.report(metric, kNow + 15 * 86400);
    EXPECT_EQ(m.weeklyAttempts, 0);
    EXPECT_EQ(m.weekStart, kNow + 7 * 86400);
}

// What a save wrote is what the next start reads from the daemon cache's file, every field.
TEST_F(QJCellLocationMTXTests, EveryFieldOutlivesARestartThroughTheCacheFile) {
    QJCellLocationMTX m;
    m.loadMetrics(kNow);
    m.locationAttempt(3, 4, 5, kNow + 1);
    m.pxrReply(6, kNow + 2);
    m.tileDownloaded(false, 70000, kNow + 3.25);
    m.tileDownloaded(true, -1, kNow + 3.5);
    ASSERT_TRUE(QJDaemonCache::instance()->refresh()); // the file, as a restart finds it
    QJCellLocationMTX again;
    again.loadMetrics(kNow + 4);
    // A double holds every 32-bit integer exactly, so counters and times can be compared in one
    // vector without loss.
    auto fields = [](const QJCellLocationMTX& x) {
        return std::vector<double>{double(x.attempts),
                                   double(x.network),
                                   double(x.tiles),
                                   double(x.unknown),
                                   double(x.nPxr),
                                   double(x.cellsPxr),
                                   double(x.nCurrent),
                                   double(x.bytesCurrent),
                                   double(x.nNeighbor),
                                   double(x.bytesNeighbor),
                                   double(x.weeklyAttempts),
                                   double(x.weeklyReplies),
                                   double(x.weeklyReplyCells),
                                   double(x.weeklyDownloads),
                                   double(x.weeklyBytes),
                                   x.weekStart,
                                   x.lastSave};
    };
    EXPECT_EQ(fields(again), fields(m));
    // The last tile download made the final save, so its time is the one loaded.
    EXPECT_EQ(again.lastSave, kNow + 3.5);
}

} // namespace
