// The compass calculator: manual calibration, the heading's range, the orientation states, the Kalman
// heading filter's gains, interference limits per calibrator, and the bias database's lookups and stores.
#include "Daemon/Motion/Compass/QJCompassCalculator.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Motion/Compass/QJCompassCalibrator.h"
#include "Daemon/Motion/Compass/Tests/QJCompassCalibrationTestSupport.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Juniper/Math/JXOQuaternion.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_compass_calculator_tests {

using namespace qjcompasscaltest;

namespace {

// Drives compass calculators with made-up gravity, attitude and magnetometer samples and checks
// the headings, the calibration level and the traffic with the bias database. A test fills the
// settings first, builds the calculator, gives it gravity and, where needed, a database link and
// device motion, then feeds field samples and reads the result with getCompassData. The database
// is replaced by callbacks that merely count, so a lookup stays unanswered until the test itself
// passes in a notification. Several tests run with the constructor's second argument both false
// and true, because the two choices are expected to differ in some cases and agree in others.
constexpr double kPeriod = 0.1;

// Counts the calculator's lookups and stores in place of a real database. The callbacks hold a
// pointer to this object, so it must stay at the same address for as long as the calculator may
// call them.
struct Link {
    int lookups = 0;
    int stores = 0;
    QJCompassCalculator::DatabaseLink make() {
        return {[this](const QJMotionTypeMagneticField&, const QJMotionTypeAcceleration&) { ++lookups; },
                [this](const QJMotionTypeVector3&, const QJMotionTypeMagneticField&, int32_t, float, float) {
                    ++stores;
                }};
    }
};

// Makes an initialized motion sample with the quaternion in w, x, y, z order. The rate goes to the
// z axis alone, so the default describes a device that does not turn.
QJDeviceMotion::Sample still(const QJClientQuaternion& q = {}, float rate = 0.0f) {
    QJDeviceMotion::Sample s;
    s.quaternion[0] = q.w;
    s.quaternion[1] = q.x;
    s.quaternion[2] = q.y;
    s.quaternion[3] = q.z;
    s.rotationRate[2] = rate;
    s.initialized = true;
    return s;
}

// Ignores whether each sample was accepted. Tests that care about that call feedMagnetometerData
// themselves.
void feed(QJCompassCalculator& c, float x, float y, float z, int times = 1) {
    for (int i = 0; i < times; ++i)
        c.feedMagnetometerData({x, y, z});
}

TEST(QJCompassCalculator, ManualCalibration) {
    QJFakeMotionSettings settings;
    settings.put("CompassManualCalibration", true);
    settings.put("CompassOffsetManualX", 1.0);
    settings.put("CompassOffsetManualY", -2.0);
    settings.put("CompassOffsetManualZ", 3.0);
    for (bool attitude : {false, true}) {
        QJCompassCalculator c(kPeriod, attitude, false, &settings);
        Link link;
        c.setDatabaseLink(link.make());
        c.setGravity(0, 0, -1);
        EXPECT_TRUE(c.feedMagnetometerData({21.0f, 2.0f, -37.0f})); // nothing skipped
        QJMotionTypeCompass out;
        ASSERT_TRUE(c.getCompassData(out));
        EXPECT_EQ(out.calibrationLevel, 1);
        EXPECT_EQ(out.accuracy, 20.0f);
        // The offsets are subtracted: x is 21 - 1 = 20 and z is -37 - 3 = -40.
        EXPECT_FLOAT_EQ(out.calibratedField[0], 20.0f);
        EXPECT_FLOAT_EQ(out.calibratedField[2], -40.0f);
        // Gives the calculator plenty of samples in which it could turn to the database; with a
        // manual bias it must neither look up nor store.
        feed(c, 21.0f, 2.0f, -37.0f, 50);
        EXPECT_EQ(link.lookups + link.stores, 0);
    }
    // Without all three offsets the setting does nothing.
    QJFakeMotionSettings partial;
    partial.put("CompassManualCalibration", true);
    partial.put("CompassOffsetManualX", 1.0);
    QJCompassCalculator c(kPeriod, false, false, &partial);
    // The same first sample is accepted above with all three offsets, so a refusal here shows that
    // the manual bias was not taken.
    EXPECT_FALSE(c.feedMagnetometerData({21.0f, 2.0f, -37.0f}));
}

TEST(QJCompassCalculator, HeadingOfExactly360IsRefused) {
    QJFakeMotionSettings settings;
    settings.put("CompassManualCalibration", true);
    settings.put("CompassOffsetManualX", 0.0);
    settings.put("CompassOffsetManualY", 0.0);
    settings.put("CompassOffsetManualZ", 0.0);
    int refused = 0;
    // 1e-7 rad is about 5.7e-6 degrees, less than half the float spacing of 3e-5 just below 360. A
    // tiny negative angle brought into range by adding 360 therefore rounds to 360 itself. Both
    // signs are tried so that one of them falls on that side.
    for (float e : {1e-7f, 3e-7f, 1e-6f, -1e-7f, -3e-7f, -1e-6f}) {
        QJCompassCalculator c(kPeriod, false, false, &settings);
        c.setGravity(0, 0, -1);
        const float field[3] = {e * 30.0f, 30.0f, -40.0f};
        const float gravity[3] = {0, 0, -1};
        float raw = -1;
        // The heading taken directly from the same field and gravity tells beforehand whether
        // getCompassData has to refuse.
        ASSERT_TRUE(c.computeHeading(field, gravity, raw));
        c.feedMagnetometerData({field[0], field[1], field[2]});
        QJMotionTypeCompass out;
        const bool ok = c.getCompassData(out);
        EXPECT_EQ(ok, raw < 360.0f) << e << " " << raw;
        if (ok) {
            EXPECT_TRUE(out.magneticHeading >= 0.0f && out.magneticHeading < 360.0f);
        }
        refused += raw == 360.0f;
    }
    // Without at least one input that really gives 360, the loop would pass without having tested
    // the refusal.
    EXPECT_GT(refused, 0);
}

// The limits at which OrientationStates expects a change of state. They are used both exactly and
// one float away, so that swapping a strict comparison for an inclusive one is noticed.
constexpr float kLow = 0.49999997f, kHigh = 0.88294756f;
// Gives the next larger float, for x below 1.
float above(float x) {
    return std::nextafter(x, 1.0f);
}
// Gives the next smaller float, for positive x.
float below(float x) {
    return std::nextafter(x, 0.0f);
}

// The heading against the attitude of JXOQuaternion::northAndGravity rotating the device's forward axis.
TEST(QJCompassCalculator, HeadingMatchesTheAttitudeFromNorthAndGravity) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const JXVector3f north{1.0f, 0.0f, 0.0f};
    const float weights[2] = {1.0f, 1.0f};
    // These put the calculator in orientation states 1, 2 and 5, in this order, so each way of
    // computing the expected heading below is used.
    const std::array<std::array<float, 3>, 3> gravities{{{0, 0, -1}, {0, 1, 0}, {0, 0, 1}}};
    for (const std::array<float, 3>& g : gravities) {
        QJCompassCalculator c(kPeriod, false, false, nullptr);
        c.setGravity(g[0], g[1], g[2]);
        for (int i = 0; i < 200; ++i) {
            const float field[3] = {40 * u(rng), 40 * u(rng), 40 * u(rng)};
            // Each component is disturbed by up to 0.3, while the orientation state is set
            // beforehand from the undisturbed g.
            const float gravity[3] = {g[0] + 0.3f * u(rng), g[1] + 0.3f * u(rng), g[2] + 0.3f * u(rng)};
            JXOQuaternion q;
            JXMatrix3f covariance;
            float got = -1;
            const bool ok = c.computeHeading(field, gravity, got);
            // Where the reference finds no attitude, computeHeading must refuse the same input, so
            // both have to agree on which inputs are unusable.
            if (!JXOQuaternion::northAndGravity({field[0], field[1], field[2]},
                                                {gravity[0], gravity[1], gravity[2]}, north, weights, q,
                                                covariance)) {
                EXPECT_FALSE(ok);
                continue;
            }
            ASSERT_TRUE(ok);
            // The heading is that of the device's y axis, except in state 2, where the negative z
            // axis takes its place.
            JXVector3f v{0.0f, 1.0f, 0.0f};
            if (c.orientation() == 2)
                v = JXVector3f{0.0f, 0.0f, -1.0f};
            q.rotate(v);
            // North is the x axis, so atan2 gives the angle from north. Its sign is turned round
            // except in state 5, and the factor converts radians to degrees.
            float expected = std::atan2(v[1] * (c.orientation() == 5 ? 1.0f : -1.0f), v[0]) * 57.29578f;
            if (expected < 0)
                expected += 360.0f;
            // Headings are compared around the circle: 359.999 and 0.001 are 0.002 apart, not
            // 359.998.
            const float d = std::fabs(got - expected);
            EXPECT_LT(std::min(d, 360.0f - d), 0.01f) << int(c.orientation());
        }
    }
}

TEST(QJCompassCalculator, OrientationStates) {
    struct Step {
        float x, y, z;
        int expected;
    };
    // The steps of a run go to one calculator in order, because the state depends on the one
    // before. The same gravity {0, 0.95, kHigh} keeps state 2 when coming from 2 and state 5 when
    // coming from 5; one float lower in z, state 5 gives way to 2.
    const std::vector<std::vector<Step>> runs = {
        {{0, 0, -1, 1}, {0, -0.9f, -0.3f, 2}, {0, -0.6f, -0.55f, 2}, {0, -0.45f, -0.5f, 1}},
        {{0, 0, 1, 5},
         {0.6f, 0, 0.5f, 3},
         {0.9f, 0.3f, 0.1f, 3},
         {0.1f, kHigh, 0, 3},
         {0.1f, above(kHigh), 0, 2},
         {0.9f, kLow, 0, 2},
         {0.9f, below(kLow), 0, 3}},
        {{0, 1, 0, 2},
         {0, 0.95f, kHigh, 2},
         {0, 0.4f, 0.9f, 5},
         {0, 0.95f, kHigh, 5},
         {0, 0.95f, below(kHigh), 2}},
        {{1, 0, 0, 3}, {0.3f, 0.2f, 0.5f, 5}},
    };
    for (const auto& run : runs) {
        // A new calculator for each run keeps the last state of one run from deciding the first
        // step of the next.
        QJCompassCalculator c(kPeriod, false, false, nullptr);
        for (const Step& s : run) {
            c.setGravity(s.x, s.y, s.z);
            EXPECT_EQ(int(c.orientation()), s.expected) << s.x << " " << s.y << " " << s.z;
        }
    }
}

TEST(QJCompassCalculator, KalmanHeadingFilterGains) {
    QJFakeMotionSettings settings;
    QJCompassCalculator c(kPeriod, true, false, &settings);
    c.setGravity(0, 0, -1);
    c.setDeviceMotion(still());
    QJMotionTypeCompass out;
    // With an unchanging field and no rotation, the gains must have reached their values at rest
    // after 40 samples.
    for (int i = 0; i < 40; ++i) {
        feed(c, 20.0f, 10.0f, -40.0f);
        c.getCompassData(out);
    }
    EXPECT_FLOAT_EQ(c.gamma(), 0.011928260f);
    EXPECT_FLOAT_EQ(c.alpha(), 0.1f);
    for (int i = 0; i < 60; ++i) {
        // The rate alternates between 1.5 and 0.5 while the field stays the same, so rotation is
        // the only input that changes as gamma rises from about 0.012 to 0.865.
        c.setDeviceMotion(still({}, i % 2 ? 0.5f : 1.5f));
        feed(c, 20.0f, 10.0f, -40.0f);
        c.getCompassData(out);
    }
    EXPECT_NEAR(c.gamma(), 0.86466467f, 1e-6f);
}

// Restores a bias of level 3 from the database, then sees a field of 260 uT.
TEST(QJCompassCalculator, HardFieldLimitPerCalibrator) {
    for (bool attitude : {false, true}) {
        QJFakeMotionSettings settings;
        QJCompassCalculator c(kPeriod, attitude, false, &settings);
        Link link;
        c.setDatabaseLink(link.make());
        c.setGravity(0, 0, -1);
        c.setDeviceMotion(still());
        // Stops at the first lookup, since the number of samples before it is not what is tested;
        // 30 is just an upper bound that keeps a failure from looping forever.
        for (int i = 0; i < 30 && link.lookups == 0; ++i)
            feed(c, 22.5f, 0.0f, -39.0f);
        ASSERT_EQ(link.lookups, 1) << attitude;
        // The answer has to come after the lookup, as one that nobody asked for is ignored. It
        // carries a zero bias and level 3.
        c.feedCompassDatabaseNotificationWithData(0, QJCompassDatabase_Type::Bias, {0.0f, 0.0f, 0.0f, 3});
        ASSERT_EQ(c.calibrator().level(), 3);
        QJMotionTypeCompass out;
        feed(c, 22.5f, 0.0f, -39.0f);
        ASSERT_TRUE(c.getCompassData(out));
        EXPECT_TRUE(out.biasInDatabase);
        // The magnitude jumps from about 45 to about 259. The level survives this when attitude is
        // true and falls to 0 when it is false.
        feed(c, 150.0f, 0.0f, -211.0f);
        EXPECT_EQ(c.calibrator().level(), attitude ? 3 : 0) << attitude;
        if (!attitude) {
            // The bias was restored, so nothing is skipped; once a lookup has been collected again the
            // level is read back as 0 and the accuracy tells the reason of the reset.
            // Calibration was just lost, so the output waits for the answer.
            feed(c, 22.5f, 0.0f, -39.0f, 4);
            EXPECT_EQ(link.lookups, 2);
            EXPECT_FALSE(c.getCompassData(out));
            // An answer without results also ends the wait, so output is available again although
            // no bias was restored.
            c.feedCompassDatabaseNotificationWithData(0, QJCompassDatabase_Type::NoResults, {});
            ASSERT_TRUE(c.getCompassData(out));
            EXPECT_EQ(out.accuracy, -4.0f);
        }
    }
}

TEST(QJCompassCalculator, DatabaseAnswerWithoutLookupIsIgnored) {
    QJFakeMotionSettings settings;
    QJCompassCalculator c(kPeriod, false, false, &settings);
    // HardFieldLimitPerCalibrator restores level 3 from the same kind of answer after a lookup.
    // Here no lookup was made, so the level must stay 0 and the bias must not count as coming from
    // the database.
    c.feedCompassDatabaseNotificationWithData(0, QJCompassDatabase_Type::Bias, {5.0f, 5.0f, 5.0f, 3});
    EXPECT_EQ(c.calibrator().level(), 0);
    EXPECT_FALSE(c.calibrator().isBiasFromDatabase());
}

TEST(QJCompassCalculator, StableCalibrationIsStoredOnce) {
    QJFakeMotionSettings settings;
    QJCompassCalculator c(kPeriod, false, false, &settings);
    Link link;
    c.setDatabaseLink(link.make());
    SyntheticField field;
    QJClientQuaternion q;
    V3 reading;
    // Gravity is the world's (0, 0, -1) turned into device axes, which is the negated third column
    // of the rotation matrix. It is set before the field so that both describe the same attitude.
    // The reading is kept outside the lambda because the loop after the calibration repeats the
    // last one.
    auto step = [&](double t) {
        q = field.attitude(t, false);
        const QJMatrix3d<double> r = QJClientQuaternion::toRotationMatrix(q);
        c.setGravity(float(-r.r0.z), float(-r.r1.z), float(-r.r2.z));
        reading = field.reading(q);
        c.feedMagnetometerData({reading.x, reading.y, reading.z});
    };
    // 1800 steps of 0.1 s turn the device for 180 s, in the same period the calculator was built
    // with.
    for (int i = 0; i < 1800; ++i)
        step(0.1 * i);
    ASSERT_GE(c.level(), 3);
    EXPECT_GT(link.lookups, 0); // asked while uncalibrated; no answer came
    const int before = link.stores;
    // Repeats one reading, as if the device had come to rest. A calibration that no longer changes
    // may be stored once more at most, not once per sample.
    for (int i = 0; i < 100; ++i)
        c.feedMagnetometerData({reading.x, reading.y, reading.z});
    EXPECT_LE(link.stores - before, 1);
    EXPECT_GE(link.stores, 1);
    QJMotionTypeCompass out;
    ASSERT_TRUE(c.getCompassData(out));
    EXPECT_TRUE(out.biasInDatabase);
    EXPECT_LT(distance(V3(c.getBias().x, c.getBias().y, c.getBias().z), field.bias), 2.0f);
}

// True heading is the smoothed magnetic heading plus the declination of the last geomagnetic record, -1
// while there is none and again once a record with time stamp -1 withdraws it.
TEST(QJCompassCalculator, TrueHeadingFollowsTheGeomagneticRecord) {
    QJFakeMotionSettings settings;
    settings.put("CompassManualCalibration", true);
    settings.put("CompassOffsetManualX", 0.0);
    settings.put("CompassOffsetManualY", 0.0);
    settings.put("CompassOffsetManualZ", 0.0);
    auto record = [](double timestamp, double declination) {
        QJGeomagneticModelProvider_Type::NotificationData r;
        r.timestamp = timestamp;
        r.declination = declination;
        r.inclination = 60;
        return r;
    };
    struct Case {
        QJGeomagneticModelProvider_Type::NotificationData model;
        bool known;
    };
    // The records go to one calculator in order, so the last case tests that a time stamp of -1
    // removes a declination already in use. The values make the sum pass both ends of the range.
    const std::vector<Case> cases = {{QJGeomagneticModelProvider_Type::NotificationData(), false},
                                     {record(1000, 13.5), true},
                                     {record(2000, -170), true},
                                     {record(3000, 350), true},
                                     {record(-1, 20), false}};
    for (bool attitude : {false, true}) {
        QJCompassCalculator c(kPeriod, attitude, false, &settings);
        c.setGravity(0, 0, -1);
        c.setDeviceMotion(still());
        for (const Case& k : cases) {
            c.setGeomagneticModel(k.model);
            feed(c, -25.0f, 20.0f, -40.0f);
            QJMotionTypeCompass out;
            ASSERT_TRUE(c.getCompassData(out));
            if (!k.known) {
                EXPECT_EQ(out.trueHeading, -1.0f) << attitude << " " << k.model.timestamp;
                continue;
            }
            // The inner fmod leaves a value between -360 and 360, and the second folds it into 0
            // to 360: a sum of -120 becomes 240, and 400 becomes 40.
            const double expected = std::fmod(std::fmod(out.magneticHeading + k.model.declination, 360.0) + 360.0,
                                               360.0);
            EXPECT_NEAR(out.trueHeading, expected, 1e-3) << attitude << " " << k.model.declination;
            EXPECT_TRUE(out.trueHeading >= 0.0f && out.trueHeading < 360.0f);
        }
    }
}

TEST(QJCompassCalculator, NonFiniteInputsAreDropped) {
    QJFakeMotionSettings settings;
    QJCompassCalculator c(kPeriod, true, false, &settings);
    c.setGravity(0, 0, -1);
    // Each bad input follows a good one, which must remain in force for the samples after it.
    c.setGravity(NAN, 0, -1);
    c.setDeviceMotion(still());
    QJDeviceMotion::Sample bad = still();
    bad.quaternion[1] = NAN;
    c.setDeviceMotion(bad);
    feed(c, 20.0f, 10.0f, -40.0f, 20);
    EXPECT_FALSE(c.feedMagnetometerData({NAN, 1.0f, 1.0f}));
    // A NaN that had entered a filter would stay in its state, so finite output after more good
    // samples shows that the bad one was dropped before it got there.
    feed(c, 20.0f, 10.0f, -40.0f, 5);
    QJMotionTypeCompass out;
    ASSERT_TRUE(c.getCompassData(out));
    EXPECT_TRUE(std::isfinite(out.magneticHeading));
    EXPECT_TRUE(std::isfinite(out.calibratedField[0]));
}

// Its lines are the compass's: each goes to the unified log (category "Compass") and to the legacy log,
// signed with the method that writes it. The set-up of a manually calibrated calculator, a dropped
// input, and a calibration found and stored by a second one.
TEST(QJCompassCalculator, LinesAlsoGoToTheLegacyLog) {
    // Both captures begin before the first calculator exists, since some of the expected lines
    // belong to its set-up.
    QJLegacyLineCapture legacy;
    pvtest::LogCapture unified;
    QJFakeMotionSettings manual;
    manual.put("CompassManualCalibration", true);
    manual.put("CompassOffsetManualX", 1.0);
    manual.put("CompassOffsetManualY", -2.0);
    manual.put("CompassOffsetManualZ", 3.0);
    QJCompassCalculator m(kPeriod, false, false, &manual);
    m.setGravity(0, 0, -1);
    EXPECT_FALSE(m.feedMagnetometerData({NAN, 1.0f, 1.0f}));
    QJFakeMotionSettings settings;
    QJCompassCalculator c(kPeriod, false, false, &settings);
    Link link;
    c.setDatabaseLink(link.make());
    SyntheticField field;
    for (int i = 0; i < 1900; ++i) {
        // Time stops at step 1799, so the last 100 samples repeat one attitude and let the
        // calibration settle and be stored.
        const QJClientQuaternion q = field.attitude(0.1 * std::min(i, 1799), false);
        const QJMatrix3d<double> r = QJClientQuaternion::toRotationMatrix(q);
        c.setGravity(float(-r.r0.z), float(-r.r1.z), float(-r.r2.z));
        const V3 reading = field.reading(q);
        c.feedMagnetometerData({reading.x, reading.y, reading.z});
    }
    ASSERT_GE(link.stores, 1);
    for (const char* line :
         {"using AKM calibrator", "compass ignoring database (0)",
          "compass using manual bias (1.000/-2.000/3.000)", "compass input filter is using (",
          "Dropped a non-finite compass input sample", "storing new compass calibration, "}) {
        EXPECT_TRUE(unified.contains(line)) << line;
        EXPECT_TRUE(legacy.contains(line)) << line;
    }
    const std::vector<std::string> signatures =
        legacy.signaturesOf("Dropped a non-finite compass input sample");
    ASSERT_FALSE(signatures.empty());
    EXPECT_NE(signatures.front().find("QJCompassCalculator::"), std::string::npos) << signatures.front();
}

} // namespace

}  // namespace qj_compass_calculator_tests
