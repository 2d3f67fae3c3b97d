// The hard-iron estimator behind the vendor routines: on readings spread over a sphere it finds the known
// offset, agrees with an independent least-squares ellipsoid fit, and stays low on a turn about one axis.
#include "Platform/MotionFramework/PVAkscRoutines.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

struct Estimate {
    int level = 0;
    int16_t offsets[3] = {0, 0, 0};
    int updates = 0;
    std::vector<Eigen::Vector3d> readings;
};

// 45 uT at 60 degrees inclination, offset (20, -15, 30) uT, 0.5 uT noise, in counts of 0.06 uT.
Estimate simulate(bool planar, int samples) {
    std::mt19937 rng(9);
    std::normal_distribution<double> noise(0.0, 0.5);
    const Eigen::Vector3d earth(45.0 * std::cos(M_PI / 3), 0.0, -45.0 * std::sin(M_PI / 3));
    const Eigen::Vector3d offset(20.0, -15.0, 30.0);
    AKSCDecomp8975State decomposer;
    AKSCHDOEState estimator;
    Estimate run;
    AKSC_InitDecomp8975(&decomposer);
    zzAKSC_InitHDOEProcPrmsS3(&estimator, 0, 0, 0, run.offsets, 0);
    for (int i = 0; i < samples; ++i) {
        const double t = 0.1 * i;
        Eigen::Matrix3d r = Eigen::AngleAxisd(0.9 * t, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        if (!planar)
            r = r * Eigen::AngleAxisd(0.53 * t, Eigen::Vector3d::UnitX()).toRotationMatrix();
        Eigen::Vector3d m = r.transpose() * earth + offset;
        for (int k = 0; k < 3; ++k)
            m(k) += noise(rng);
        run.readings.push_back(m);
        int16_t count = 0;
        AKSC_Decomp8975(int16_t(m.x() / 0.06), int16_t(m.y() / 0.06), int16_t(m.z() / 0.06), &decomposer,
                        &count);
        int16_t diagnostics[16] = {};
        run.updates += zzAKSC_HDOEProcessS3(0, 0, 0, &estimator, &decomposer, count, 0, 1, run.offsets,
                                            &run.level, diagnostics) > 0;
    }
    return run;
}

// a x^2 + b y^2 + c z^2 + 2d xy + 2e xz + 2f yz + 2g x + 2h y + 2i z = 1; the centre is -M^-1 (g, h, i).
Eigen::Vector3d ellipsoidCentre(const std::vector<Eigen::Vector3d>& points) {
    Eigen::MatrixXd a(points.size(), 9);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Eigen::Vector3d& p = points[i];
        a.row(i) << p.x() * p.x(), p.y() * p.y(), p.z() * p.z(), 2 * p.x() * p.y(), 2 * p.x() * p.z(),
            2 * p.y() * p.z(), 2 * p.x(), 2 * p.y(), 2 * p.z();
    }
    const Eigen::VectorXd v = a.colPivHouseholderQr().solve(Eigen::VectorXd::Ones(points.size()));
    Eigen::Matrix3d m;
    m << v(0), v(3), v(4), v(3), v(1), v(5), v(4), v(5), v(2);
    return -m.inverse() * v.tail<3>();
}

TEST(PVAkscRoutines, FindsTheOffsetOfAFullRotation) {
    const Estimate run = simulate(false, 1800);
    EXPECT_EQ(run.level, 3);
    EXPECT_GT(run.updates, 0);
    const Eigen::Vector3d found(run.offsets[0] * 0.06, run.offsets[1] * 0.06, run.offsets[2] * 0.06);
    EXPECT_LT((found - Eigen::Vector3d(20, -15, 30)).norm(), 2.0);
    EXPECT_LT((found - ellipsoidCentre(run.readings)).norm(), 2.0);
}

TEST(PVAkscRoutines, PlanarTurnStaysLow) {
    const Estimate run = simulate(true, 1800);
    EXPECT_LE(run.level, 2);
}

TEST(PVAkscRoutines, StartsFromGivenOffsetsAndReportsOnlyChanges) {
    AKSCDecomp8975State decomposer;
    AKSCHDOEState estimator;
    const int16_t given[3] = {100, -200, 300};
    AKSC_InitDecomp8975(&decomposer);
    zzAKSC_InitHDOEProcPrmsS3(&estimator, 0, 0, 0, given, 7);
    EXPECT_EQ(estimator.level, 3);
    int16_t offsets[3] = {100, -200, 300};
    int level = 3;
    int16_t count = 0, diagnostics[16] = {};
    // The same reading again and again adds no direction: nothing changes.
    for (int i = 0; i < 50; ++i) {
        AKSC_Decomp8975(500, 500, 500, &decomposer, &count);
        EXPECT_EQ(
            zzAKSC_HDOEProcessS3(0, 0, 0, &estimator, &decomposer, count, 0, 1, offsets, &level, diagnostics),
            0);
    }
    EXPECT_EQ(count, 50);
    EXPECT_EQ(offsets[0], 100);
    EXPECT_EQ(level, 3);
}

} // namespace
