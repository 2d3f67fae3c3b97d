// The filter's mathematics against independent references: the transition matrix and the process noise
// against Van Loan's matrix exponential, the sequential scalar updates against a joint Kalman update in
// Joseph form, and the consistency of the estimate (NEES) and of the innovations (NIS) on simulated tracks
// with known noise.
#include "Daemon/Positioning/Utilities/QJKalmanFilter.h"

#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <unsupported/Eigen/MatrixFunctions>

#include <cmath>
#include <random>
#include <vector>

namespace {

using Mat4 = Eigen::Matrix4d;
using Vec4 = Eigen::Vector4d;
// Radians per degree: multiply to get radians, divide to get back to degrees.
constexpr double kDeg = M_PI / 180.0;

// Van Loan: exp([[-F, Qc], [0, F^T]] h) = [[., Phi^-1 Qd], [0, Phi^T]], in long double. The exponential
// is taken over a step h short against the correlation time (its -F block grows as exp(beta h), and the
// Phi^-1 Qd block loses digits with it), then doubled up to dT: Phi(2h) = Phi(h)², Qd(2h) = Phi(h) Qd(h)
// Phi(h)^T + Qd(h).
void vanLoan(double beta, double q, double dT, Mat4& phi, Mat4& Qd) {
    using Mat4L = Eigen::Matrix<long double, 4, 4>;
    using Mat8L = Eigen::Matrix<long double, 8, 8>;
    // Counts the halvings so that the loop further down can undo them. With beta 0.2 and dT 120, h
    // goes 60, 30, 15 and so on to 0.9375 after 7 halvings, where h * beta is 0.1875 and both
    // limits are met.
    int doublings = 0;
    long double h = dT;
    while (h * beta > 0.25L || h > 1.0L) {
        h /= 2;
        ++doublings;
    }
    // The state is north, east, north velocity, east velocity. Position grows with velocity,
    // velocity decays at rate beta, and the noise q drives the velocities alone; position
    // uncertainty arises only through them.
    Mat4L F = Mat4L::Zero();
    F(0, 2) = F(1, 3) = 1;
    F(2, 2) = F(3, 3) = -beta;
    Mat4L Qc = Mat4L::Zero();
    Qc(2, 2) = Qc(3, 3) = q;
    Mat8L A = Mat8L::Zero();
    A.topLeftCorner<4, 4>() = -F * h;
    A.topRightCorner<4, 4>() = Qc * h;
    A.bottomRightCorner<4, 4>() = F.transpose() * h;
    Mat8L B = A.exp();
    // The lower right block is the transposed transition matrix. Multiplying the upper right block
    // by the transition cancels the inverse it carries and leaves the process noise.
    Mat4L p = B.bottomRightCorner<4, 4>().transpose();
    Mat4L qd = p * B.topRightCorner<4, 4>();
    for (int i = 0; i < doublings; ++i) {
        // The noise must be doubled before the transition is squared, because the formula needs
        // the transition of the current, still undoubled step. eval() finishes the right side in a
        // temporary before the matrix it reads is overwritten.
        qd = (p * qd * p.transpose() + qd).eval();
        p = (p * p).eval();
    }
    phi = p.cast<double>();
    Qd = qd.cast<double>();
}

// The filter stores its matrices flat, row after row. Eigen stores columns first by default, so
// elements are copied by index; a plain memory copy would transpose the matrix.
Mat4 toMat(const QJKalmanVector<16>& v) {
    Mat4 m;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            m(i, j) = v[i * 4 + j];
    return m;
}

QJKalmanVector<16> fromMat(const Mat4& m) {
    QJKalmanVector<16> v;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            v[i * 4 + j] = m(i, j);
    return v;
}

// Compares relative to each element, but treats elements smaller than a millionth of the largest
// as if they were that size, so that rounding in a near-zero element does not fail the test. With
// relative 1e-9 and a largest element of 400, an expected 0 may be off by about 4e-13. The 1e-300
// keeps the scale positive for an all-zero matrix.
void expectClose(const Mat4& actual, const Mat4& expected, double relative, const std::string& what) {
    double scale = std::max(expected.cwiseAbs().maxCoeff(), 1e-300);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_LE(std::fabs(actual(i, j) - expected(i, j)),
                      relative * std::max(std::fabs(expected(i, j)), 1e-6 * scale) + 1e-15)
                << what << " element " << i << "," << j << ": " << actual(i, j) << " vs " << expected(i, j);
}

TEST(QJKalmanFilterNumerics, TransitionAndProcessNoiseMatchVanLoan) {
    QJKalmanFilter filter;
    Mat4 P0;
    // Symmetric and positive definite, as a covariance must be, with no zero elements, so that an
    // error in any cross term of the propagation shows up in the result.
    P0 << 400, 20, 5, -3, 20, 300, 1, 4, 5, 1, 9, 0.5, -3, 4, 0.5, 16;
    for (double sigma : {0.01, 6.0, 28.0})
        for (double tau : {2048.0, 64.0, 5.0})
            for (double dT : {0.5, 1.0, 10.0, 120.0}) {
                QJKalmanFilter::KalmanTuningInfo tuning;
                ASSERT_TRUE(tuning.set(sigma, tau, 1));
                Mat4 phi, Qd;
                vanLoan(tuning.beta, tuning.q, dT, phi, Qd);
                std::string what = "sigma " + std::to_string(sigma) + " tau " + std::to_string(tau) + " dT " +
                                   std::to_string(dT);

                QJKalmanVector<16> Q;
                // Q is checked on its own first and then handed to calcTPTQ, so a mismatch in P
                // alone points to the propagation.
                ASSERT_TRUE(filter.setQ(false, Q, tuning, dT));
                expectClose(toMat(Q), Qd, 1e-11, what + " Q");

                QJKalmanVector<16> P = fromMat(P0);
                double T = 0, ph = 0;
                // P is propagated in place. T and ph come back as the two numbers that make up the
                // transition: the metres moved per unit of starting velocity, and the share of
                // velocity left after dT.
                ASSERT_TRUE(filter.calcTPTQ(dT, false, Q, P, tuning, T, ph));
                EXPECT_NEAR(ph, phi(2, 2), 1e-12) << what;
                EXPECT_NEAR(T, phi(0, 2), 1e-12 * std::max(1.0, T)) << what;
                expectClose(toMat(P), phi * P0 * phi.transpose() + Qd, 1e-9, what + " P");
            }
}

// A joint Kalman update of [lat, lon, vn, ve] in metres, Joseph form, with the same model.
struct ReferenceFilter {
    Vec4 x; // lat rad, lon rad, vn, ve
    // In metres and metres per second, although x keeps latitude and longitude in radians.
    // Corrections therefore have to pass through dN and dE on their way into x.
    Mat4 P;
    double t = 0;
    QJKalmanFilter::KalmanTuningInfo tuning;
    QJDistanceCalc geodesy;

    // Takes the first fix as the whole state. Horizontal accuracy is a radius over two axes, so
    // each axis gets half its square: 30 m gives a variance of 450. The speed variance is halved
    // here too but not in update(); the filter under test does likewise, and P is compared from
    // the first fix on.
    void seed(const QJDaemonLocation& in) {
        x << in.coordinate.latitude * kDeg, in.coordinate.longitude * kDeg,
            in.speed * std::cos(in.course * kDeg), in.speed * std::sin(in.course * kDeg);
        P = Mat4::Zero();
        P(0, 0) = P(1, 1) = in.horizontalAccuracy * in.horizontalAccuracy / 2;
        P(2, 2) = P(3, 3) = in.speedAccuracy * in.speedAccuracy / 2;
        t = in.timestamp;
    }

    void update(const QJDaemonLocation& in) {
        double dN = 0, dE = 0;
        // Metres per radian at the latitude before prediction. The same pair serves the
        // prediction, the innovation and the correction, so that all three share one scale.
        geodesy.calc_dNdE(x(0) / kDeg, 0, dN, dE);
        Mat4 phi, Qd;
        vanLoan(tuning.beta, tuning.q, in.timestamp - t, phi, Qd);
        // Position enters as zero, which makes the product give the metres moved since the last
        // fix. These are then converted to radians and added to x.
        Vec4 m(0, 0, x(2), x(3));
        Vec4 predicted = phi * m; // metres moved, velocities
        x(0) += predicted(0) / dN;
        x(1) += predicted(1) / dE;
        x(2) = predicted(2);
        x(3) = predicted(3);
        P = phi * P * phi.transpose() + Qd;
        // Moved on only after vanLoan has used the old time for the step length.
        t = in.timestamp;

        double dLon = in.coordinate.longitude * kDeg - x(1);
        // Takes the short way round at the antimeridian: a fix at 179.999 and a state at -179.999
        // differ by 359.998 degrees, which becomes -0.002.
        if (dLon > M_PI)
            dLon -= 2 * M_PI;
        else if (dLon < -M_PI)
            dLon += 2 * M_PI;
        Vec4 y((in.coordinate.latitude * kDeg - x(0)) * dN, dLon * dE,
               in.speed * std::cos(in.course * kDeg) - x(2), in.speed * std::sin(in.course * kDeg) - x(3));
        Mat4 R = Mat4::Zero();
        R(0, 0) = R(1, 1) = in.horizontalAccuracy * in.horizontalAccuracy / 2;
        // Full square of the speed accuracy per velocity component, whereas position uses half the
        // square.
        R(2, 2) = R(3, 3) = in.speedAccuracy * in.speedAccuracy;
        // A fix measures all four state components directly, so the measurement matrix is the
        // identity and drops out of the formulas.
        Mat4 S = P + R;
        Mat4 K = P * S.inverse();
        Vec4 dx = K * y;
        x(0) += dx(0) / dN;
        x(1) += dx(1) / dE;
        x(2) += dx(2);
        x(3) += dx(3);
        Mat4 IK = Mat4::Identity() - K;
        // Joseph form keeps P symmetric and positive even when K carries rounding errors, which
        // suits a reference better than the shorter (I - K) P.
        P = IK * P * IK.transpose() + K * R * K.transpose();
    }
};

QJDaemonLocation wifiFix(double t, double lat, double lon, double h, double speed, double course, double sa) {
    QJDaemonLocation l;
    l.type = kQJLocationTypeWifi;
    l.confidence = 70;
    l.timestamp = t;
    l.coordinate.latitude = lat;
    l.coordinate.longitude = lon;
    l.horizontalAccuracy = h;
    l.speed = speed;
    l.course = course;
    l.speedAccuracy = sa;
    return l;
}

// Both tests that call this compare against the plain Kalman equations. A gate, floor or clamp
// left on could alter the filter's result where the reference has no counterpart.
QJKalmanFilter::Safeguards allOff() {
    QJKalmanFilter::Safeguards s;
    s.gates = false;
    s.floors = false;
    s.clamps = false;
    return s;
}

struct Track {
    const char* name;
    double latitude;
    double longitude;
    int32_t motion; // 0: no motion update
    double step;
};

TEST(QJKalmanFilterNumerics, SequentialUpdatesEqualJointJosephUpdate) {
    const Track tracks[] = {
        {"mid latitude, default model", 37.33, -122.03, 0, 3},
        {"walking model, short steps", 51.5, -0.12, QJMotionActivity::kTypeWalking, 1},
        {"running model near the antimeridian", -33.9, 179.999, QJMotionActivity::kTypeRunning, 2},
        {"high latitude, long steps", 69.6, 18.9, 0, 30},
    };
    for (const Track& track : tracks) {
        SCOPED_TRACE(track.name);
        std::mt19937_64 rng(42);
        std::normal_distribution<double> noise(0, 1);
        std::uniform_real_distribution<double> uniform(0, 1);
        QJKalmanFilter filter;
        filter.setSafeguards(allOff());
        ReferenceFilter reference;
        double t0 = 700000000;
        if (track.motion) {
            // Sent before the first fix and before the tuning is copied below; otherwise the
            // reference would run with the default model while the filter uses the one for this
            // motion.
            ASSERT_TRUE(filter.updateMotion(t0 - 1, track.motion, 2));
        }
        reference.tuning = filter.parameters().tuning;

        double lat = track.latitude, lon = track.longitude;
        double vn = 3, ve = -2;
        QJDaemonLocation out;
        bool rejected = false;
        double t = t0;
        for (int i = 0; i < 60; ++i) {
            // The first fix comes exactly at t0. Later gaps vary between half and one and a half
            // steps, 15 to 45 s for a step of 30, so the transition differs from fix to fix.
            t += i == 0 ? 0 : track.step * (0.5 + uniform(rng));
            // Rough metres per degree are enough here: both filters see the same fixes, and the
            // track is never compared with the estimate.
            lat += vn * track.step / 111000;
            lon += ve * track.step / 80000;
            if (lon > 180)
                lon -= 360;
            double mvn = vn + noise(rng), mve = ve + noise(rng);
            double speed = std::hypot(mvn, mve);
            // East comes first in atan2, so the angle runs clockwise from north. A velocity of 3
            // north and -2 east gives -33.7 degrees, which becomes 326.3.
            double course = std::atan2(mve, mvn) / kDeg;
            if (course < 0)
                course += 360;
            QJDaemonLocation fix = wifiFix(t, lat + 20 * noise(rng) / 111000, lon + 20 * noise(rng) / 80000,
                                           20 + 60 * uniform(rng), speed, course, 0.3 + 2 * uniform(rng));
            if (fix.coordinate.longitude > 180)
                fix.coordinate.longitude -= 360;
            ASSERT_TRUE(filter.update(fix, out, rejected, false)) << "input " << i;
            ASSERT_FALSE(rejected);
            // The first fix initialises both filters, and the comparison below already applies to
            // it, so differing start covariances would be caught at input 0.
            if (i == 0) {
                reference.seed(fix);
            } else {
                reference.update(fix);
            }

            const auto& k = filter.parameters();
            double dN = 0, dE = 0;
            QJDistanceCalc().calc_dNdE(reference.x(0) / kDeg, 0, dN, dE);
            double dLon = k.x[1] - reference.x(1);
            if (dLon > M_PI)
                dLon -= 2 * M_PI;
            if (dLon < -M_PI)
                dLon += 2 * M_PI;
            // Radians are scaled to metres first, making the tolerance a micrometre on the ground
            // at every latitude.
            EXPECT_NEAR((k.x[0] - reference.x(0)) * dN, 0, 1e-6) << "input " << i;
            EXPECT_NEAR(dLon * dE, 0, 1e-6) << "input " << i;
            EXPECT_NEAR(k.x[2], reference.x(2), 1e-9) << "input " << i;
            EXPECT_NEAR(k.x[3], reference.x(3), 1e-9) << "input " << i;
            expectClose(toMat(k.P), reference.P, 1e-9, "P after input " + std::to_string(i));
        }
    }
}

// Wilson-Hilferty approximation of the chi-square quantile.
double chiSquareQuantile(double z, double dof) {
    // With z = 0 and 240 degrees of freedom, a is 0.000926 and the result about 239.3: the median
    // lies slightly below the mean, as it should for this skewed distribution.
    double a = 2.0 / (9.0 * dof);
    double c = 1 - a + z * std::sqrt(a);
    return dof * c * c * c;
}

TEST(QJKalmanFilterNumerics, MonteCarloNeesAndNisInsideChiSquareBounds) {
    constexpr int kRuns = 60;
    constexpr int kSteps = 60;
    constexpr int kBurnIn = 10;
    constexpr double kStep = 2;
    constexpr double kHorizontal = 30; // accuracy of every position fix
    constexpr double kSpeedAccuracy = 1;
    constexpr double kZ = 3.2905; // two-sided 99.9 %

    QJKalmanFilter model;
    ASSERT_TRUE(model.updateMotion(0, QJMotionActivity::kTypeWalking, 2));
    const auto tuning = model.parameters().tuning;
    Mat4 phi, Qd;
    // The step is constant, so one transition and one noise matrix serve every run.
    vanLoan(tuning.beta, tuning.q, kStep, phi, Qd);
    // The Cholesky factor turns four independent standard normals into noise with covariance Qd.
    // The simulated truth thus moves exactly by the model the filter assumes, without which the
    // chi-square bounds would not apply.
    Mat4 Lq = Qd.llt().matrixL();

    const double lat0 = 47.6, lon0 = 8.5;
    double dN0 = 0, dE0 = 0;
    // Places the fixes around the origin and later converts the estimate's error back to metres,
    // so both directions use one scale.
    QJDistanceCalc().calc_dNdE(lat0, 0, dN0, dE0);

    std::vector<double> nees(kSteps, 0), nis(kSteps, 0);
    // Created outside the loop over runs: each run draws different noise, while the fixed seed
    // makes the whole test repeatable.
    std::mt19937_64 rng(20261227);
    std::normal_distribution<double> noise(0, 1);
    for (int run = 0; run < kRuns; ++run) {
        QJKalmanFilter filter;
        filter.setSafeguards(allOff());
        ASSERT_TRUE(filter.updateMotion(0, QJMotionActivity::kTypeWalking, 2));
        // Truth in metres north and east of the origin, velocity from the stationary distribution.
        Vec4 truth(0, 0, tuning.sigma * noise(rng), tuning.sigma * noise(rng));
        double t = 700000000;
        for (int k = 0; k < kSteps; ++k) {
            // The first fix observes the starting truth, so neither the truth nor the clock
            // advances before it.
            if (k > 0) {
                Vec4 w(noise(rng), noise(rng), noise(rng), noise(rng));
                truth = phi * truth + Lq * w;
                t += kStep;
            }
            // Each axis gets 30 / sqrt(2), about 21.2 m, whose square is the 450 that R holds
            // below. The velocities get the full speed accuracy, again as in R.
            double zn = truth(0) + kHorizontal / std::sqrt(2) * noise(rng);
            double ze = truth(1) + kHorizontal / std::sqrt(2) * noise(rng);
            double mvn = truth(2) + kSpeedAccuracy * noise(rng);
            double mve = truth(3) + kSpeedAccuracy * noise(rng);
            double course = std::atan2(mve, mvn) / kDeg;
            if (course < 0)
                course += 360;
            QJDaemonLocation fix = wifiFix(t, lat0 + zn / dN0 / kDeg, lon0 + ze / dE0 / kDeg, kHorizontal,
                                           std::hypot(mvn, mve), course, kSpeedAccuracy);

            if (k >= kBurnIn) {
                // The innovation is the fix minus the prediction, so this has to happen before
                // update() takes the fix in. Predicting on a copy leaves the real filter at its
                // last fix.
                QJKalmanFilter predicted = filter;
                ASSERT_TRUE(predicted.predictAhead(t));
                const auto& p = predicted.parameters();
                Vec4 y((fix.coordinate.latitude * kDeg - p.x[0]) * p.dN,
                       (fix.coordinate.longitude * kDeg - p.x[1]) * p.dE, mvn - p.x[2], mve - p.x[3]);
                Mat4 R = Mat4::Zero();
                R(0, 0) = R(1, 1) = kHorizontal * kHorizontal / 2;
                R(2, 2) = R(3, 3) = kSpeedAccuracy * kSpeedAccuracy;
                // Squared innovation weighted by its own covariance P + R; for a consistent filter
                // this averages 4, the number of components. Solving the system avoids an explicit
                // inverse.
                nis[k] += y.dot((toMat(p.P) + R).ldlt().solve(y));
            }

            QJDaemonLocation out;
            bool rejected = false;
            ASSERT_TRUE(filter.update(fix, out, rejected, false));
            ASSERT_FALSE(rejected);
            const auto& e = filter.parameters();
            // Estimate minus truth, in metres and metres per second, to match the units of P.
            Vec4 error((e.x[0] - lat0 * kDeg) * dN0 - truth(0), (e.x[1] - lon0 * kDeg) * dE0 - truth(1),
                       e.x[2] - truth(2), e.x[3] - truth(3));
            // Added up for the first steps as well, but the checks below start at kBurnIn, once
            // the influence of the initial state has had time to fade.
            nees[k] += error.dot(toMat(e.P).ldlt().solve(error));
        }
    }

    // The sum over 60 runs of values with 4 degrees of freedom has 240, and dividing its quantiles
    // by 60 gives bounds of about 2.91 and 5.31 for the average.
    const double lower = chiSquareQuantile(-kZ, 4 * kRuns) / kRuns;
    const double upper = chiSquareQuantile(kZ, 4 * kRuns) / kRuns;
    double neesSum = 0, nisSum = 0;
    // An average above the upper bound means that the filter claims more precision than it has;
    // one below the lower bound means that its covariance is too large.
    for (int k = kBurnIn; k < kSteps; ++k) {
        double averageNees = nees[k] / kRuns;
        double averageNis = nis[k] / kRuns;
        EXPECT_GT(averageNees, lower) << "NEES at step " << k;
        EXPECT_LT(averageNees, upper) << "NEES at step " << k;
        EXPECT_GT(averageNis, lower) << "NIS at step " << k;
        EXPECT_LT(averageNis, upper) << "NIS at step " << k;
        neesSum += averageNees;
        nisSum += averageNis;
    }
    // The time averages are at least as concentrated as any single step's.
    EXPECT_NEAR(neesSum / (kSteps - kBurnIn), 4, upper - 4);
    // Reuses the distance from 4 to the upper bound as the tolerance, about 1.31 on either side.
    EXPECT_NEAR(nisSum / (kSteps - kBurnIn), 4, upper - 4);
}

} // namespace
