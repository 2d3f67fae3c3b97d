// The Kalman calibrator: database biases, restarts, skipped samples, the level and acceptance rules,
// coasting with its resyncs and backup, its covariance against a dense Kalman update, and convergence on
// synthetic rotations.
#include "Daemon/Motion/Compass/QJAttitudeDependentKFCalibrator.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Motion/Compass/Tests/QJCompassCalibrationTestSupport.h"
#include "Platform/Testing/PVLogCapture.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_attitude_dependent_kf_calibrator_tests {

using namespace qjcompasscaltest;

namespace {

constexpr double kPeriod = 0.1; // 10 Hz: the reading window holds one sample

struct Fixture {
    QJAttitudeDependentKFCalibrator cal{kPeriod};
    QJRunningBufferStats<float> rotation{10};
    Fixture() {
        cal.setRotationStabilityBuffer(&rotation);
        for (int i = 0; i < 10; ++i)
            rotation.update(0.3f);
    }
};

V3 rotated(const QJClientQuaternion& q, const V3& v) {
    const QJMatrix3d<double> r = QJClientQuaternion::toRotationMatrix(q);
    return {float(r.r0.x * v.x + r.r0.y * v.y + r.r0.z * v.z),
            float(r.r1.x * v.x + r.r1.y * v.y + r.r1.z * v.z),
            float(r.r2.x * v.x + r.r2.y * v.y + r.r2.z * v.z)};
}

TEST(QJAttitudeDependentKFCalibrator, RefusedDatabaseBiasChangesNothing) {
    Fixture f;
    const QJClientQuaternion q;
    struct Case {
        int level;
        const QJClientQuaternion* attitude;
        V3 bias;
    } cases[] = {{0, &q, {1, 2, 3}}, {3, nullptr, {1, 2, 3}}, {-1, &q, {1, 2, 3}}, {3, &q, {NAN, 2, 3}}};
    for (const Case& c : cases) {
        pvtest::LogCapture capture;
        f.cal.setBias(c.bias, c.level, V3(30, 0, -40), c.attitude);
        V3 bias;
        int level = -1;
        EXPECT_EQ(f.cal.getBias(bias, level), 0);
        EXPECT_EQ(bias, V3());
        EXPECT_FALSE(f.cal.isBiasFromDatabase());
        EXPECT_TRUE(capture.contains("Could not set bias retrieved from database"));
    }
}

TEST(QJAttitudeDependentKFCalibrator, FirstSampleRestartsFromReading) {
    Fixture f;
    const QJClientQuaternion q = axisAngle(0, 0, 1, 0.7);
    const V3 reading(12.0f, -30.0f, -41.0f);
    f.cal.addSample(reading, &q, -1);
    EXPECT_EQ(f.cal.level(), 0);
    EXPECT_TRUE(f.cal.isCalibrationReset());
    EXPECT_EQ(f.cal.stateBias().x, 0.0f);
    // r = R^T reading, so R r gives the reading back.
    const V3 back = rotated(q, f.cal.referenceField());
    EXPECT_LT(distance(back, reading), 1e-4f);
}

TEST(QJAttitudeDependentKFCalibrator, StillDeviceWithJumpingReadingSkips) {
    Fixture f;
    const QJClientQuaternion q;
    f.cal.addSample(V3(20, 0, -40), &q, -1);
    const int age = f.cal.age();
    struct Case {
        V3 reading;
        int skipped;
    } cases[] = {{V3(21, 0, -40), 0}, {V3(30, 0, -40), 1}, {V3(30, 10, -60), 2}};
    for (const Case& c : cases) {
        f.cal.addSample(c.reading, &q, -1);
        EXPECT_EQ(f.cal.numSamplesSkipped(), c.skipped);
    }
    EXPECT_EQ(f.cal.age(), age + 1); // the two skipped samples gave their age back
}

TEST(QJAttitudeDependentKFCalibrator, TimeConstantStaysInRange) {
    for (double trace : {0.0, 1e-3, 0.5, 1.0, 2.0, 50.0, 1e6}) {
        const double tau = QJAttitudeDependentKFCalibrator::processTimeConstant(trace);
        EXPECT_GE(tau, 300.0);
        EXPECT_LE(tau, 5000.0);
    }
    EXPECT_NEAR(QJAttitudeDependentKFCalibrator::processTimeConstant(0.6), 15.0 * std::exp(3.0), 1e-9);
}

TEST(QJAttitudeDependentKFCalibrator, CandidateLevels) {
    struct Case {
        float p[3], sigma[3];
        int level;
        bool calibrated;
        int expected;
        int converged[3];
    } cases[] = {
        {{0.02f, 0.02f, 0.02f}, {0.1f, 0.1f, 0.1f}, 0, false, 5, {1, 1, 1}},
        {{0.02f, 0.02f, 0.0201f}, {0.1f, 0.1f, 0.1f}, 0, false, 4, {1, 1, 1}},
        {{0.04f, 0.04f, 0.04f}, {0.1f, 0.1f, 0.1f}, 0, false, 4, {1, 1, 1}},
        {{0.05f, 0.3f, 0.2f}, {0.1f, 0.3f, 0.3f}, 0, false, 3, {1, 0, 1}},  // one converged, the best added
        {{0.05f, 0.06f, 0.9f}, {0.1f, 0.3f, 0.3f}, 0, false, 2, {1, 1, 0}}, // sum over 0.6: k axes
        {{0.05f, 0.06f, 0.06f}, {0.1f, 0.1f, 2.0f}, 4, true, 0, {0, 0, 0}}, // spread too large
        {{0.05f, 0.05f, 0.05f}, {0.1f, 0.1f, 0.1f}, 4, true, 0, {0, 0, 0}}, // 0.04 limit at level 4
    };
    for (const Case& c : cases) {
        int conv[3];
        EXPECT_EQ(
            QJAttitudeDependentKFCalibrator::candidateLevel(c.p, c.sigma, c.level, false, c.calibrated, conv),
            c.expected)
            << c.p[0] << " " << c.p[1] << " " << c.p[2];
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(conv[i], c.converged[i]) << i;
    }
}

TEST(QJAttitudeDependentKFCalibrator, AcceptedBiasVarianceLimit) {
    const int all[3] = {1, 1, 1}, one[3] = {1, 0, 0};
    struct Case {
        V3 variance;
        const int* converged;
        int level;
        bool ok;
        float excess;
    } cases[] = {{{10, 10, 5}, all, 4, true, 0},
                 {{10, 10, 5.5f}, all, 4, false, 0.02f},
                 {{10, 90, 90}, one, 4, true, 0},
                 {{30, 30, 30}, all, 1, true, 0},
                 {{50, 30, 30}, all, 1, false, 0.1f},
                 // An internal restart of a filter that was never calibrated has no limit (100 / 0).
                 {{500, 500, 500}, all, 0, true, 0}};
    for (const Case& c : cases) {
        float excess = -1;
        EXPECT_EQ(
            QJAttitudeDependentKFCalibrator::varianceAcceptable(c.variance, c.converged, c.level, excess),
            c.ok);
        EXPECT_NEAR(excess, c.excess, 1e-5f);
    }
}

// A database bias at level 5, then one reading far above the field's magnitude.
TEST(QJAttitudeDependentKFCalibrator, ExtremeMagnitudeCoastsOnAttitude) {
    struct Case {
        float factor;
        bool coasting;
    } cases[] = {{3.75f, false}, {3.85f, true}};
    for (const Case& c : cases) {
        Fixture f;
        SyntheticField field;
        field.noise = 0;
        const QJClientQuaternion q0 = field.attitude(0, false);
        const V3 r0 = field.reading(q0);
        f.cal.addSample(r0, &q0, -1);
        f.cal.setBias(field.bias, 5, r0, &q0);
        const QJClientQuaternion q1 = field.attitude(0.5, false);
        V3 reading = rotated(q1, field.earth);
        reading = V3(reading.x * c.factor + field.bias.x, reading.y * c.factor + field.bias.y,
                     reading.z * c.factor + field.bias.z);
        f.cal.addSample(reading, &q1, -1);
        EXPECT_EQ(f.cal.isCoasting(), c.coasting) << c.factor;
        if (c.coasting) {
            V3 out = reading;
            f.cal.getCalibratedField(out, &q1);
            EXPECT_LT(distance(out, rotated(q1, f.cal.coastingVector())), 1e-4f);
            EXPECT_LT(distance(out, rotated(q1, field.earth)), 1e-3f);
        }
    }
}

// Moving smoothly at level 5 (its own estimate), a reading turned 51 degrees about the vertical (25
// degrees from the expected field) and 35 % too strong scores one point of interference and is consumed;
// at 41 points the calibrator coasts. Clean readings between them (no heading or magnitude difference at
// all) leave the score as it is; only a reading that differs, but not enough to score, lowers it.
TEST(QJAttitudeDependentKFCalibrator, CleanReadingsLeaveTheInterferenceScore) {
    struct Case {
        int cleanBetween;
        double cleanTurn; // degrees about the vertical; 30 differs in heading without scoring
        int pointsToCoast;
    } cases[] = {{0, 0, 41}, {1, 0, 41}, {3, 0, 41}, {1, 30, -1}};
    for (const Case& c : cases) {
        Fixture f;
        SyntheticField field;
        for (int i = 0; i < 1800; ++i) {
            const QJClientQuaternion q = field.attitude(0.1 * i, false);
            f.cal.addSample(field.reading(q), &q, -1);
        }
        ASSERT_EQ(f.cal.level(), 5);
        field.noise = 0;
        const QJClientQuaternion q = field.attitude(180.0, false);
        for (int i = 0; i < 20; ++i)
            f.cal.addSample(field.reading(q), &q, -1);
        for (int i = 0; i < 10; ++i)
            f.rotation.update(2.0f); // moving smoothly, not static
        auto turned = [&](double degrees, float factor) {
            const QJClientQuaternion t =
                QJClientQuaternion::multiply(axisAngle(0, 0, 1, degrees * M_PI / 180), q);
            const V3 e = rotated(t, f.cal.coastingVector());
            return V3(e.x * factor + field.bias.x, e.y * factor + field.bias.y, e.z * factor + field.bias.z);
        };
        int coastedAt = -1;
        for (int point = 1; point <= 60 && coastedAt < 0; ++point) {
            f.cal.addSample(turned(51, 1.35f), &q, -1);
            if (f.cal.isCoasting())
                coastedAt = point;
            for (int i = 0; i < c.cleanBetween && coastedAt < 0; ++i)
                f.cal.addSample(turned(c.cleanTurn, 1.0f), &q, -1);
        }
        EXPECT_EQ(coastedAt, c.pointsToCoast) << c.cleanBetween << " clean, turned " << c.cleanTurn;
        EXPECT_EQ(f.cal.level(), 5);
    }
}

TEST(QJAttitudeDependentKFCalibrator, CoastingEndsInResetAfter360Seconds) {
    Fixture f;
    SyntheticField field;
    field.noise = 0;
    const QJClientQuaternion q0 = field.attitude(0, false);
    const V3 r0 = field.reading(q0);
    f.cal.addSample(r0, &q0, -1);
    f.cal.setBias(field.bias, 5, r0, &q0);
    int resetAt = -1;
    for (int i = 1; i < 4000 && resetAt < 0; ++i) {
        const QJClientQuaternion q = field.attitude(0.1 * i, false);
        // Alternating 3.9x and 4.5x the field: coasting with an unsteady magnitude difference.
        const float factor = i % 2 ? 3.9f : 4.5f;
        const V3 e = rotated(q, field.earth);
        f.cal.addSample(
            V3(e.x * factor + field.bias.x, e.y * factor + field.bias.y, e.z * factor + field.bias.z), &q,
            -1);
        if (i == 1) {
            ASSERT_TRUE(f.cal.isCoasting());
        }
        if (f.cal.level() == 0)
            resetAt = i;
    }
    // Entered at the first sample (count 0), the count passes 3600 at sample 3602 and the next sample's
    // check resets.
    EXPECT_EQ(resetAt, 3603);
    EXPECT_FALSE(f.cal.isCoasting());
}

TEST(QJAttitudeDependentKFCalibrator, NonFiniteSamplesAreDropped) {
    Fixture f;
    SyntheticField field;
    pvtest::LogCapture capture;
    for (int i = 0; i < 300; ++i) {
        const QJClientQuaternion q = field.attitude(0.1 * i, false);
        f.cal.addSample(field.reading(q), &q, -1);
        if (i % 50 == 7) {
            f.cal.addSample(V3(NAN, 1, 1), &q, -1);
            const QJClientQuaternion bad{NAN, 0, 0, 1};
            f.cal.addSample(V3(1, 1, 1), &bad, -1);
        }
    }
    EXPECT_EQ(capture.count("Dropped a non-finite magnetometer or attitude sample"), 1u);
    const V3 b = f.cal.stateBias();
    EXPECT_TRUE(std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.z));
    for (int i = 0; i < 81; ++i)
        ASSERT_TRUE(std::isfinite(f.cal.covariance()[i]));
}

// One sample's predict and update in dense double-precision arithmetic, from the calibrator's covariance
// before the sample (uncalibrated, so no supervision intervenes).
TEST(QJAttitudeDependentKFCalibrator, CovarianceMatchesDenseKalmanUpdate) {
    using Mat9 = Eigen::Matrix<double, 9, 9>;
    Fixture f;
    SyntheticField field;
    const QJClientQuaternion first = field.attitude(0, false);
    f.cal.addSample(field.reading(first), &first, -1);
    int compared = 0;
    for (int i = 1; i < 40 && f.cal.level() == 0; ++i) {
        const QJClientQuaternion q = field.attitude(0.1 * i, false);
        const V3 y = field.reading(q);
        Mat9 p;
        for (int r = 0; r < 9; ++r)
            for (int c = 0; c < 9; ++c)
                p(r, c) = f.cal.covariance()[r * 9 + c];
        const double tau = QJAttitudeDependentKFCalibrator::processTimeConstant(p.trace());
        const double fk = std::exp(-kPeriod / tau);
        p.block<3, 3>(6, 6) *= float(fk * fk);
        for (int k = 6; k < 9; ++k)
            p(k, k) += (1.0 - float(fk * fk)) * 6.25;
        const QJMatrix3d<double> rd = QJClientQuaternion::toRotationMatrix(q);
        Eigen::Matrix<double, 3, 9> h = Eigen::Matrix<double, 3, 9>::Zero();
        const QJVector3d<double> rows[3] = {rd.r0, rd.r1, rd.r2};
        const double yv[3] = {y.x, y.y, y.z};
        for (int k = 0; k < 3; ++k) {
            h(k, k) = 1;
            h(k, 3 + k) = -yv[k];
            h(k, 6) = float(rows[k].x);
            h(k, 7) = float(rows[k].y);
            h(k, 8) = float(rows[k].z);
        }
        const Eigen::Matrix3d s = h * p * h.transpose() + Eigen::Matrix3d::Identity();
        const Mat9 expected = p - p * h.transpose() * s.inverse() * h * p;
        f.cal.addSample(y, &q, -1);
        ++compared;
        Mat9 got;
        for (int r = 0; r < 9; ++r)
            for (int c = 0; c < 9; ++c)
                got(r, c) = f.cal.covariance()[r * 9 + c];
        ASSERT_LT((got - expected).cwiseAbs().maxCoeff(), 1e-4 * (1.0 + expected.cwiseAbs().maxCoeff())) << i;
    }
    EXPECT_GT(compared, 10);
}

TEST(QJAttitudeDependentKFCalibrator, ConvergesOnSyntheticRotation) {
    Fixture f;
    SyntheticField field;
    int level = 0;
    for (int i = 0; i < 1800; ++i) {
        const QJClientQuaternion q = field.attitude(0.1 * i, false);
        f.cal.addSample(field.reading(q), &q, -1);
    }
    V3 bias;
    f.cal.getBias(bias, level);
    EXPECT_GE(level, 3);
    EXPECT_LT(distance(bias, field.bias), 2.0f) << bias.x << " " << bias.y << " " << bias.z;
}

// Readings swinging by thousands of uT drive the bias history's spread over 1000: the filter restarts
// from the published bias at the current level (0 here) and stays uncalibrated.
TEST(QJAttitudeDependentKFCalibrator, DivergenceRestartsAtTheCurrentLevel) {
    Fixture f;
    SyntheticField field;
    pvtest::LogCapture capture;
    for (int i = 0; i < 40; ++i) {
        const QJClientQuaternion q = field.attitude(0.1 * i, false);
        const float swing = i == 0 ? 0.0f : (i % 2 ? 6000.0f : -6000.0f);
        V3 r = field.reading(q);
        f.cal.addSample(V3(r.x + swing, r.y - swing, r.z + swing), &q, -1);
    }
    EXPECT_TRUE(capture.contains("Divergence!!! Resetting."));
    EXPECT_TRUE(capture.contains("reset internal. levels-data(0 0 0)"));
    V3 bias;
    int level = -1;
    f.cal.getBias(bias, level);
    EXPECT_EQ(level, 0);
    EXPECT_FALSE(f.cal.isCalibrated());
}

// Calibrated from scratch to level 5, then held still: once the coasting vector has matured (4 s of
// static samples) the filter no longer moves.
TEST(QJAttitudeDependentKFCalibrator, MatureCoastingVectorStopsUpdating) {
    Fixture f;
    SyntheticField field;
    for (int i = 0; i < 1800; ++i) {
        const QJClientQuaternion q = field.attitude(0.1 * i, false);
        f.cal.addSample(field.reading(q), &q, -1);
    }
    ASSERT_EQ(f.cal.level(), 5);
    const QJClientQuaternion still = field.attitude(180.0, false);
    for (int i = 0; i < 100; ++i)
        f.cal.addSample(field.reading(still), &still, -1);
    std::vector<float> before(f.cal.covariance(), f.cal.covariance() + 81);
    const V3 bias = f.cal.stateBias();
    for (int i = 0; i < 50; ++i)
        f.cal.addSample(field.reading(still), &still, -1);
    EXPECT_EQ(std::vector<float>(f.cal.covariance(), f.cal.covariance() + 81), before);
    EXPECT_EQ(f.cal.stateBias(), bias);
    EXPECT_EQ(f.cal.level(), 5);
}

// The supervision of coasting: resyncs of the reference field from the static statistics, and the backup.
// Calibrated to level 5 and held still, then the attitude drifts 20 degrees in yaw while the field stays
// (gyro drift): the static statistics call for a heading resync, which renews the reference field from
// the reading and reports the coasting vector updated once.
TEST(QJAttitudeDependentKFCalibrator, AYawDriftOfTheAttitudeResyncsTheReferenceField) {
    Fixture f;
    SyntheticField field;
    for (int i = 0; i < 1800; ++i) {
        const QJClientQuaternion q = field.attitude(0.1 * i, false);
        f.cal.addSample(field.reading(q), &q, -1);
    }
    ASSERT_EQ(f.cal.level(), 5);
    const QJClientQuaternion still = field.attitude(180.0, false);
    for (int i = 0; i < 100; ++i)
        f.cal.addSample(field.reading(still), &still, -1);
    EXPECT_FALSE(f.cal.isCoastingVectorUpdated());
    const V3 before = f.cal.referenceField();
    pvtest::LogCapture capture;
    const QJClientQuaternion drifted =
        QJClientQuaternion::multiply(axisAngle(0, 0, 1, 20 * M_PI / 180), still);
    bool updated = false;
    for (int i = 0; i < 300 && !updated; ++i) {
        f.cal.addSample(field.reading(still), &drifted, -1);
        updated = f.cal.isCoastingVectorUpdated();
    }
    EXPECT_TRUE(updated);
    EXPECT_TRUE(capture.contains("resync coasting vector. rotM")) << "renewed from the reading";
    EXPECT_FALSE(capture.contains("BACKUP resync coasting vector"));
    EXPECT_GT(distance(f.cal.referenceField(), before), 5.0f);
    EXPECT_EQ(f.cal.level(), 5);
}

// The attitude keeps drifting the same way, 20 degrees at a time: each resync adds to the drift, and
// once it has grown by more than 100 degrees over more than five steps the backup taken at the first
// resync is restored instead.
TEST(QJAttitudeDependentKFCalibrator, ADriftThatKeepsGrowingRestoresTheBackup) {
    Fixture f;
    SyntheticField field;
    for (int i = 0; i < 1800; ++i) {
        const QJClientQuaternion q = field.attitude(0.1 * i, false);
        f.cal.addSample(field.reading(q), &q, -1);
    }
    ASSERT_EQ(f.cal.level(), 5);
    const QJClientQuaternion still = field.attitude(180.0, false);
    for (int i = 0; i < 100; ++i)
        f.cal.addSample(field.reading(still), &still, -1);
    pvtest::LogCapture capture;
    // A step every 1.2 s: soon enough after the last resync for its drift to count.
    for (int step = 1; step <= 15 && !capture.contains("BACKUP resync coasting vector"); ++step) {
        const QJClientQuaternion drifted =
            QJClientQuaternion::multiply(axisAngle(0, 0, 1, 20 * step * M_PI / 180), still);
        for (int i = 0; i < 12; ++i)
            f.cal.addSample(field.reading(still), &drifted, -1);
    }
    // Six resyncs from the reading (about 120 degrees over six counted steps), then the backup.
    EXPECT_EQ(capture.count("resync coasting vector. rotM"), 6u);
    EXPECT_EQ(capture.count("BACKUP resync coasting vector"), 1u);
    EXPECT_EQ(f.cal.level(), 5);
}

// Its lines are the compass's: each goes to the unified log (category "Compass") and to the legacy log,
// signed with the method that writes it. A refused database bias, a calibration from scratch, a yaw
// drift's resync while coasting, and a divergence of a second calibrator.
TEST(QJAttitudeDependentKFCalibrator, LinesAlsoGoToTheLegacyLog) {
    QJLegacyLineCapture legacy;
    pvtest::LogCapture unified;
    Fixture f;
    SyntheticField field;
    const QJClientQuaternion q0;
    f.cal.setBias(V3(1, 2, 3), 0, V3(30, 0, -40), &q0);
    for (int i = 0; i < 1800; ++i) {
        const QJClientQuaternion q = field.attitude(0.1 * i, false);
        f.cal.addSample(field.reading(q), &q, -1);
    }
    ASSERT_EQ(f.cal.level(), 5);
    const QJClientQuaternion still = field.attitude(180.0, false);
    for (int i = 0; i < 100; ++i)
        f.cal.addSample(field.reading(still), &still, -1);
    const QJClientQuaternion drifted =
        QJClientQuaternion::multiply(axisAngle(0, 0, 1, 20 * M_PI / 180), still);
    for (int i = 0; i < 300 && !f.cal.isCoastingVectorUpdated(); ++i)
        f.cal.addSample(field.reading(still), &drifted, -1);
    Fixture diverging;
    for (int i = 0; i < 40; ++i) {
        const QJClientQuaternion q = field.attitude(0.1 * i, false);
        const float swing = i == 0 ? 0.0f : (i % 2 ? 6000.0f : -6000.0f);
        const V3 r = field.reading(q);
        diverging.cal.addSample(V3(r.x + swing, r.y - swing, r.z + swing), &q, -1);
    }
    for (const char* line : {"Could not set bias retrieved from database", "first estimates completed (",
                             "coasting vector is mature, no more updating", "resync coasting vector. rotM,",
                             "Divergence!!! Resetting.", "reset internal. levels-data(0 0 0)"}) {
        EXPECT_TRUE(unified.contains(line)) << line;
        EXPECT_TRUE(legacy.contains(line)) << line;
    }
    EXPECT_EQ(legacy.levelOf("Could not set bias retrieved from database"), 2);
    const std::vector<std::string> signatures =
        legacy.signaturesOf("Could not set bias retrieved from database");
    ASSERT_FALSE(signatures.empty());
    EXPECT_NE(signatures.front().find("QJAttitudeDependentKFCalibrator::setBias"), std::string::npos)
        << signatures.front();
}

} // namespace

}  // namespace qj_attitude_dependent_kf_calibrator_tests
