// The GPS fix record and the controller's fix operations: the fix log, time travel, sample stamps, gyro
// spikes, accuracy rounding, confidence grading and the emergency metric.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/GpsControllerTestSupport.h"
#include "Daemon/Positioning/Utilities/QJCell.h"

#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// Makes the fix state public so that tests can set it up directly, and answers the serving cell
// query from cells rather than from telephony.
class FixController : public gpstest::QuietController {
public:
    using QJGpsController::fIsMounted;
    using QJGpsController::fLastGpsEpoch;
    using QJGpsController::fLastLocation;
    using QJGpsController::fSessionMetrics;
    using QuietController::QuietController;
    // Empty unless a test fills it, and then the emergency metric reports a country code of 0.
    std::vector<QJCell> cells;

protected:
    std::vector<QJCell> syncgetServingCells() override { return cells; }
};

using GpsFixTest = gpstest::ControllerTest<FixController>;

TEST(GpsLocationTest, GpsTimeAndReset) {
    QJDaemonLocation fix;
    fix.timestamp = 10;
    // A GPS week is 604800000 ms. The first fix is 100 seconds into week 2000 and the second at
    // the very start of week 2001, so they lie 604700000 ms apart. The difference is unsigned and
    // the same in both directions.
    QJGpsLocation a(fix, 2000, 100000), b(fix, 2001, 0);
    EXPECT_EQ(a.gpsTimeMs(), 2000LL * 604800000 + 100000);
    EXPECT_EQ(a.gpsTimeDifferenceMs(b), 604800000u - 100000u);
    EXPECT_EQ(b.gpsTimeDifferenceMs(a), a.gpsTimeDifferenceMs(b));
    EXPECT_TRUE(a.hasGpsTime());
    a.ellipseAzimuth = 4;
    // After a reset, -1 marks a value as unknown in the azimuth, the odometer and the horizontal
    // accuracy.
    a.reset();
    EXPECT_FALSE(a.hasGpsTime());
    EXPECT_EQ(a.ellipseAzimuth, -1.0f);
    EXPECT_EQ(a.odometer, -1.0);
    EXPECT_EQ(double(a.location.horizontalAccuracy), -1.0);
}

TEST_F(GpsFixTest, TimeTravelIsWarnedOnce) {
    QJDaemonLocation fix;
    onSilo([&] {
        // Week 2000 begins at 2000 * 604800 = 1209600000 seconds, so the two fixes stand at
        // 1209600100 and 1209600099, one second backwards.
        controller->checkForTimeTravel(QJGpsLocation(fix, 2000, 100000));
        controller->checkForTimeTravel(QJGpsLocation(fix, 2000, 99000));
    });
    EXPECT_EQ(log.count("#Warning GPS time travel detected,previous epoch,1209600100.000,current epoch,"
                        "1209600099.000"),
              1u);
    // The epoch is stored even when it went backwards, so the next fix is compared with the new
    // time and one jump does not warn again and again.
    EXPECT_DOUBLE_EQ(controller->fLastGpsEpoch, 1209600099.0);
}

TEST_F(GpsFixTest, SampleStampsThatStallOrJumpTakeThePreviousStamp) {
    std::vector<QJAccelerometer::Sample> accel(4);
    // The third stamp repeats 1.01 and the fourth jumps ahead by 1.49 seconds. Both take the stamp
    // before them, which makes the block 1.00, 1.01, 1.01, 1.01 with two repairs.
    const double stamps[] = {1.00, 1.01, 1.01, 2.50};
    for (size_t i = 0; i < 4; ++i)
        accel[i].timestamp = stamps[i];
    int repaired = -1;
    onSilo([&] { controller->checkAccelerometerTimestamps(accel.data(), accel.size(), repaired); });
    EXPECT_EQ(repaired, 2);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ(accel[i].timestamp, i == 0 ? 1.00 : 1.01) << i;
    EXPECT_TRUE(log.contains("#Warning Accel samples are not monotonically increasing,timestamp i-1,1.0100,"
                             "timestamp i,1.0100"));
    EXPECT_TRUE(log.contains("#Warning Accel sample block has a large time change,timestamp i-1,1.0100,"
                             "timestamp i,2.5000"));
    // Running the check again finds the stalls it left.
    onSilo([&] { controller->checkAccelerometerTimestamps(accel.data(), accel.size(), repaired); });
    EXPECT_EQ(repaired, 2);

    std::vector<QJGyro::Sample> gyro(2);
    gyro[0].timestamp = 5;
    gyro[1].timestamp = 4;
    onSilo([&] { controller->checkGyroTimestamps(gyro.data(), gyro.size(), repaired); });
    EXPECT_EQ(repaired, 1);
    EXPECT_TRUE(log.contains("#Warning Gyro samples are not monotonically increasing"));
    // A single sample has no neighbour in its block to compare with. The result is 0 and not the 1
    // left from the call before, so the count is set afresh each time.
    onSilo([&] { controller->checkGyroTimestamps(gyro.data(), 1, repaired); });
    EXPECT_EQ(repaired, 0);
}

// Spaces the samples 0.01 seconds apart, the same period the tests pass to the filter. The y rate
// is a steady 1, which shows that smoothing x leaves the other axis alone.
std::vector<QJGyro::Sample> gyroBlock(double start, std::initializer_list<float> xs) {
    std::vector<QJGyro::Sample> block;
    double t = start;
    for (float x : xs) {
        QJGyro::Sample s;
        s.timestamp = t;
        s.rotationRate.x = x;
        s.rotationRate.y = 1;
        block.push_back(s);
        t += 0.01;
    }
    return block;
}

TEST_F(GpsFixTest, GyroSpikesAreSmoothedOnlyWhileMounted) {
    for (bool mounted : {true, false}) {
        controller->fIsMounted = mounted;
        // The 2 stands alone between two zeros, so it is replaced by 0 while mounted and kept
        // otherwise.
        auto block = gyroBlock(10, {0, 2, 0, 0.5f});
        onSilo([&] { controller->removeGyroSpikes(block.data(), block.size(), 0.01); });
        EXPECT_FLOAT_EQ(block[1].rotationRate.x, mounted ? 0.0f : 2.0f);
        EXPECT_FLOAT_EQ(block[1].rotationRate.y, 1.0f);
        EXPECT_FLOAT_EQ(block[3].rotationRate.x, 0.5f); // the last sample has no next neighbour
    }
    // The first sample of the next block is checked against the last one of this block.
    controller->fIsMounted = true;
    auto first = gyroBlock(20, {0, 0, 0});
    onSilo([&] { controller->removeGyroSpikes(first.data(), first.size(), 0.01); });
    // The block before ended at 20.02, so this one follows exactly one period later. Its 3 lies
    // between that block's last 0 and its own next 0, and is smoothed.
    auto next = gyroBlock(20.03, {3, 0, 0});
    onSilo([&] { controller->removeGyroSpikes(next.data(), next.size(), 0.01); });
    EXPECT_FLOAT_EQ(next[0].rotationRate.x, 0.0f);
    // Not after a gap of 2.1 periods or more.
    auto late = gyroBlock(20.2, {3, 0, 0});
    // The last sample seen was at 20.05, so the gap is 0.15 seconds or 15 periods. The 3 then has
    // no usable previous neighbour and stays.
    onSilo([&] { controller->removeGyroSpikes(late.data(), late.size(), 0.01); });
    EXPECT_FLOAT_EQ(late[0].rotationRate.x, 3.0f);
}

TEST(GpsFixGradingTest, AccuracyRoundingAndConfidence) {
    // An upper bound belongs to its own step: 7.5 still gives 5, while 7.6 gives 10. Zero and
    // negative accuracies give 10 rather than the best step, and anything past 400 gives 600.
    struct Round {
        double in, out;
    } rounding[] = {{7.5, 5}, {7.6, 10},  {0, 10},    {-3, 10},   {20, 10},   {40, 30},
                    {75, 50}, {100, 100}, {150, 150}, {250, 200}, {400, 400}, {400.1, 600}};
    for (const auto& r : rounding)
        EXPECT_EQ(QJGpsController::quantizeHorizontalAccuracy(r.in), r.out) << r.in;

    // Codes 0 and 7 are graded by accuracy alone: below 149 gives 75 and 90, from 149 to below 250
    // gives 50 and 72, and 250 gives 25 and 50. Code 3 at 250 keeps an integrity of 50 where code
    // 0 drops to 25.
    struct Grade {
        int code;
        double h;
        uint32_t integrity;
        int confidence;
    } grades[] = {{1, 5, 25, 50},     {2, 900, 25, 50}, {3, 149, 75, 90}, {4, 200, 50, 72}, {3, 250, 50, 50},
                  {0, 148.9, 75, 90}, {0, 149, 50, 72}, {7, 249, 50, 72}, {0, 250, 25, 50}};
    for (const auto& g : grades) {
        QJDaemonLocation location;
        location.horizontalAccuracy = g.h;
        EXPECT_EQ(QJGpsController::setConfidenceAndIntegrity(g.code, location), g.confidence)
            << g.code << " " << g.h;
        EXPECT_EQ(uint32_t(location.integrity), g.integrity) << g.code << " " << g.h;
        EXPECT_EQ(int(location.confidence), g.confidence);
    }
}

TEST_F(GpsFixTest, TheFirstFixLogsItsTtffAndLaterOnesTheirDistanceAndPropagation) {
    QJDaemonLocation session;
    session.timestamp = 1000; // the session start, as the subclass stamps it
    controller->fLastLocation = session;
    QJDaemonLocation fix;
    fix.coordinate = {37.25, -122.5};
    fix.horizontalAccuracy = 5;
    fix.timestamp = 1012.5;
    fix.speed = 10;
    fix.course = 90;
    QJGpsLocation first(fix, 2100, 5000);
    onSilo([&] { controller->logGPS(first, "QJ-GPSsa"); });
    // The fix comes 1012.5 - 1000 = 12.5 seconds after the session start. The log line keeps the
    // fraction, but the session metric holds whole seconds, so 12.
    EXPECT_EQ(controller->fSessionMetrics.fTtff, 12);
    EXPECT_TRUE(log.contains(",TTFF,12.50,"));
    EXPECT_TRUE(log.contains(",Assistance,1:1:1,Week,2100,TowMs,5000,"));
    EXPECT_FALSE(log.contains("QJ-GPSprop"));

    // The test moves the last location on itself, so the next call compares two real fixes instead
    // of a fix with the session start.
    controller->fLastLocation = fix;
    QJDaemonLocation later = fix;
    later.timestamp = 1013.5;
    // One ten-thousandth of a degree of longitude at latitude 37.25 is about 8.86 metres, which is
    // the logged distance. The move is eastward, in line with the course of 90.
    later.coordinate.longitude = -122.4999;
    onSilo([&] { controller->logGPS(QJGpsLocation(later, 2100, 6000), "QJ-GPSsa"); });
    EXPECT_TRUE(log.contains(",TTF,1.00,"));
    EXPECT_TRUE(log.contains(",Distance,8.8"));
    EXPECT_TRUE(log.contains("Type,QJ-GPSprop,Pos,1,"));
    // Coordinates never stand in clear in the fix lines.
    for (const auto& line : log.lines())
        if (line.find("Type,QJ-GPS") != std::string::npos) {
            EXPECT_EQ(line.find("37.25"), std::string::npos) << line;
            EXPECT_EQ(line.find("122.4"), std::string::npos) << line;
        }
}

TEST_F(GpsFixTest, TheEmergencyMetricCarriesTheServingCell) {
    mtx::testing::reset();
    const double one = 3.5;
    onSilo([&] { controller->submitEmergencyMetric(&one, nullptr); });
    QJCell::Cell gsm;
    gsm.MCC = 310;
    gsm.MNC = 26;
    gsm.CI = 7;
    QJCell neighbour(gsm, QJTelephonyService_Type::kRatUMTS);
    neighbour.setCellType(QJTelephonyService_Type::kCellMonitorTypeNeighbor);
    gsm.MNC = 410;
    QJCell serving(gsm, QJTelephonyService_Type::kRatUMTS);
    serving.setCellType(QJTelephonyService_Type::kCellMonitorTypeServing);
    // The neighbour is listed first and shares the country code 310, so only the network code
    // tells the two apart: 410 proves that the serving cell was picked by its type and not by its
    // position.
    controller->cells = {neighbour, serving};
    onSilo([&] { controller->submitEmergencyMetric(nullptr, &one); });
    // Each becomes an emergency session metric: ttff from the first value, accuracy from the second.
    const auto entries = mtx::testing::journalFor(0xa000b);
    ASSERT_EQ(entries.size(), 2u);
    mtx::metrics::LocationEmergencySession first, second;
    first.CopyFrom(*entries[0].message);
    second.CopyFrom(*entries[1].message);
    EXPECT_EQ(first.mcc(), 0);
    // The 3.5 passed in is cut to a whole 3, and the accuracy that was passed as null is reported
    // as -1.
    EXPECT_EQ(first.ttff(), 3);
    EXPECT_EQ(first.achievedaccuracy(), -1);
    EXPECT_EQ(first.bundleid(), "com.veltrix.vantaged");
    EXPECT_EQ(second.mcc(), 310);
    EXPECT_EQ(second.mnc(), 410);
    EXPECT_EQ(second.achievedaccuracy(), 3);
    EXPECT_TRUE(log.contains("#mtx Entering submitEmergencyMetric"));
    // The journal is shared between tests, so it is emptied at the end as well as at the start.
    mtx::testing::reset();
}

} // namespace
