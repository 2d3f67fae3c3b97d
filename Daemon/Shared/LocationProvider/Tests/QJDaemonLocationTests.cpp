#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <gtest/gtest.h>

namespace {

QJDaemonLocation fixAt(double latitude, double longitude, double accuracy = 10) {
    QJDaemonLocation l;
    l.coordinate = {latitude, longitude};
    l.horizontalAccuracy = accuracy;
    return l;
}

// Fields of the packed record are compared through copies (+field): gtest would bind a misaligned
// reference.
TEST(QJDaemonLocationTest, DefaultsAreTheAbsentValues) {
    QJDaemonLocation l;
    EXPECT_EQ(+l.suitability, 0xFFFF);
    EXPECT_EQ(+l.horizontalAccuracy, -1);
    EXPECT_EQ(+l.verticalAccuracy, -1);
    EXPECT_EQ(+l.timestamp, -1);
    EXPECT_EQ(+l.lifespan, -1);
    EXPECT_EQ(+l.rawCourse, -1);
    EXPECT_EQ(+l.floor, 0x7FFFFFFF);
    EXPECT_EQ(+l.referenceFrame, 0);
    EXPECT_FALSE(l.isValid());
}

TEST(QJDaemonLocationTest, Validity) {
    struct Case {
        double latitude, longitude, accuracy;
        bool valid;
    } cases[] = {
        {0, 0, 10, false},    {1e-7, 0, 10, true},       {37, -122, 0, false}, {90, 180, 5, true},
        {-90, -180, 5, true}, {0, 180.000001, 5, false}, {91, 10, 5, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fixAt(c.latitude, c.longitude, c.accuracy).isValid(), c.valid)
            << c.latitude << "," << c.longitude << "," << c.accuracy;
}

TEST(QJDaemonLocationTest, EqualityComparesEveryField) {
    QJDaemonLocation a = fixAt(10, 20);
    QJDaemonLocation b = a;
    EXPECT_TRUE(a == b);
    b.lifespan = 30;
    EXPECT_FALSE(a == b);
    b = a;
    b.rawReferenceFrame = 2;
    EXPECT_FALSE(a == b);
}

TEST(QJDaemonLocationTest, RawRestoreOnDefaultRecord) {
    QJDaemonLocation l;
    l.restoreRawCoordinate();
    EXPECT_EQ(+l.coordinate.latitude, 0);
    EXPECT_EQ(+l.coordinate.longitude, 0);
    EXPECT_EQ(+l.course, -1);
    EXPECT_EQ(+l.referenceFrame, 0);
}

TEST(QJDaemonLocationTest, PrivateDefaults) {
    const QJDaemonLocationPrivate& p = QJDaemonLocationPrivate::empty();
    EXPECT_EQ(&p, &QJDaemonLocationPrivate::empty());
    EXPECT_EQ(p.odometer, -1);
    EXPECT_EQ(p.horzUncSemiMajAz, -1.0f);
    EXPECT_TRUE(p.isFitnessMatch);
    EXPECT_EQ(p.matchQuality, 1);
    EXPECT_EQ(p.undulationModel, -1);
    EXPECT_EQ(p.originDevice, 1);
    EXPECT_EQ(p.auxiliaryValueB, -1);
    EXPECT_EQ(p.machContinuousTime, 0);
    EXPECT_TRUE(p.satelliteReport.gps.empty());
}

} // namespace
