/*
 * Turns rotation vectors into quaternions, chains them and reads the gravity direction back,
 * without normalising along the way.
 */
#include "Juniper/Math/JXAttitude.h"

#include <cmath>

JXAttitudeQuaternion rotationVectorToQuaternion(const JXAttitudeVector& v) {
    const double theta = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (theta < 2e-8) {
        // Here t stays below 5e-17, so c and w round to 1 and the result is v / 2 with w = 1.
        const double t = theta * theta / 8.0;
        const double c = std::sqrt(1.0 + t);
        return {v[0] / (2.0 * c), v[1] / (2.0 * c), v[2] / (2.0 * c), (1.0 - t) / c};
    }
    const double half = theta / 2.0;
    // Dividing by theta also normalises the axis: v = (0, 0, pi) gives (0, 0, 1, 0).
    const double s = std::sin(half) / theta;
    return {v[0] * s, v[1] * s, v[2] * s, std::cos(half)};
}

JXAttitudeQuaternion composeQuaternions(const JXAttitudeQuaternion& p, const JXAttitudeQuaternion& r) {
    const double px = p[0], py = p[1], pz = p[2], pw = p[3];
    const double rx = r[0], ry = r[1], rz = r[2], rw = r[3];
    return {pw * rx + pz * ry - py * rz + px * rw, pw * ry - pz * rx + px * rz + py * rw,
            pz * rw + pw * rz + py * rx - px * ry, pw * rw - (px * rx + py * ry + pz * rz)};
}

JXAttitudeVector gravityFromQuaternion(const JXAttitudeQuaternion& q) {
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    // The z term relies on a unit q; the identity gives (0, 0, -1).
    return {2.0 * (w * y - x * z), -2.0 * (y * z + w * x), 2.0 * (x * x + y * y) - 1.0};
}
