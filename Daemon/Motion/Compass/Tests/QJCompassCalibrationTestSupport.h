#pragma once
// Synthetic magnetometer data for the calibrator tests: a device turning through a field of 45 uT at an
// inclination of 60 degrees with a hard-iron bias and Gaussian noise.
#include "Juniper/Math/QJClientQuaternion.h"
#include "Juniper/Math/QJVector3d.h"

#include <cmath>
#include <random>

namespace qjcompasscaltest {

using V3 = QJVector3d<float>;

inline QJClientQuaternion axisAngle(double ax, double ay, double az, double angle) {
    const double s = std::sin(angle / 2);
    return {ax * s, ay * s, az * s, std::cos(angle / 2)};
}

struct SyntheticField {
    V3 bias{20.0f, -15.0f, 30.0f};
    double noise = 0.5;
    // Reference frame: x north, z up; the field points north and 60 degrees down.
    V3 earth{float(45.0 * std::cos(M_PI / 3)), 0.0f, float(-45.0 * std::sin(M_PI / 3))};
    std::mt19937 rng{5};

    // planar: only a turn about the vertical; else two rates about two axes sweep all directions.
    QJClientQuaternion attitude(double t, bool planar) const {
        const QJClientQuaternion yaw = axisAngle(0, 0, 1, 0.9 * t);
        if (planar)
            return yaw;
        return QJClientQuaternion::multiply(yaw, axisAngle(1, 0, 0, 0.53 * t));
    }

    V3 reading(const QJClientQuaternion& q) {
        const QJMatrix3d<double> r = QJClientQuaternion::toRotationMatrix(q);
        std::normal_distribution<double> n(0.0, noise);
        auto row = [&](const QJVector3d<double>& rr, float b) {
            return float(rr.x * earth.x + rr.y * earth.y + rr.z * earth.z + b + n(rng));
        };
        return {row(r.r0, bias.x), row(r.r1, bias.y), row(r.r2, bias.z)};
    }
};

inline float distance(const V3& a, const V3& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

} // namespace qjcompasscaltest
