/*
 * Converts between attitude quaternions, rotation matrices and gravity directions, and offers the
 * products these need. The quaternion inputs are taken as unit length and not normalized here.
 * Both storage orders are aliases of the same array type, so the compiler does not catch a
 * quaternion passed in the wrong order.
 */
#include "Juniper/Math/JXMotionMath.h"

#include <cmath>

JXVector<float, 3> gravityFromWxyzQuaternion(const JXQuaternionWxyz& q) {
    const float gx = float(2.0 * (q[1] * q[3] - q[0] * q[2]));
    const float gy = float(2.0 * (q[0] * q[1] + q[2] * q[3]));
    const float gz = float(1.0 - 2.0 * q[1] * q[1] - 2.0 * q[2] * q[2]);
    return JXVector<float, 3>(-gx, -gy, -gz);
}

void wxyzToXyzwQuaternion(JXQuaternionXyzw& destination, const JXQuaternionWxyz& source) {
    const JXQuaternionWxyz q = source; // destination may be source
    destination = {q[1], q[2], q[3], q[0]};
}

void quaternionToRotationMatrix(JXRowMajorMatrix3d& m, const JXQuaternionXyzw& q) {
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    // R(0,1) = 2(xy - zw) lands in element 3, not 1, because the rows here are the columns of R. A
    // quarter turn about z (z = w = 0.7071) gives element 1 = 1 and element 3 = -1.
    m = {1 - 2 * (y * y + z * z), 2 * (x * y + z * w),     2 * (x * z - y * w),
         2 * (x * y - z * w),     1 - 2 * (x * x + z * z), 2 * (y * z + x * w),
         2 * (x * z + y * w),     2 * (y * z - x * w),     1 - 2 * (x * x + y * y)};
}

// The three quaternionGravity functions give the same direction as gravityFromWxyzQuaternion, but
// from (x, y, z, w) storage and in double; the identity gives z = -1.
double quaternionGravityX(const JXQuaternionXyzw& q) {
    return 2.0 * (q[3] * q[1] - q[0] * q[2]);
}

double quaternionGravityY(const JXQuaternionXyzw& q) {
    return -2.0 * (q[1] * q[2] + q[3] * q[0]);
}

double quaternionGravityZ(const JXQuaternionXyzw& q) {
    return 2.0 * q[0] * q[0] - 1.0 + 2.0 * q[1] * q[1];
}

void quaternionFromGravity(JXQuaternionXyzw& destination, const double& gx, const double& gy,
                           const double& gz) {
    const double n = std::sqrt(gx * gx + gy * gy + gz * gz);
    double x = -gy / n;
    double y = gx / n;
    // This is the cosine of half the turn, as the cosine of the whole turn is -gz / n. Gravity (1,
    // 0, 0) gives w = 0.7071 and the result (0, 0.7071, 0, 0.7071).
    const double w = std::sqrt((1.0 - gz / n) * 0.5);
    const double s = x * x + y * y;
    // s is the squared sine of the angle to the z axis, so the limit is about 0.001 rad. A zero
    // vector makes s NaN, fails this test and ends as the identity.
    if (s > 1e-6) {
        const double k = std::sqrt((1.0 - w * w) / s);
        x *= k;
        y *= k;
        destination = {x, y, 0.0, w};
        return;
    }
    // Gravity along z: the axis of the turn is undefined, so take x.
    destination = gz > 0 ? JXQuaternionXyzw{1.0, 0.0, 0.0, 0.0} : JXQuaternionXyzw{0.0, 0.0, 0.0, 1.0};
}

void quaternionConjugate(JXQuaternionXyzw& destination, const JXQuaternionXyzw& source) {
    destination = {-source[0], -source[1], -source[2], source[3]};
}

// As a rotation the result applies a first, then b. The components are copied out before the
// store, so destination may be a or b.
void quaternionMultiply(JXQuaternionXyzw& destination, const JXQuaternionXyzw& a, const JXQuaternionXyzw& b) {
    const double ax = a[0], ay = a[1], az = a[2], aw = a[3];
    const double bx = b[0], by = b[1], bz = b[2], bw = b[3];
    destination = {aw * bx + az * by - ay * bz + ax * bw, ay * bw + aw * by - az * bx + bz * ax,
                   az * bw + aw * bz + bx * ay - ax * by, aw * bw - bx * ax - ay * by - az * bz};
}

void crossProduct(JXVector<float, 3>& destination, const JXVector<float, 3>& a, const JXVector<float, 3>& b) {
    const float* p = a.data();
    const float* q = b.data();
    const JXVector<float, 3> c(p[1] * q[2] - p[2] * q[1], p[2] * q[0] - q[2] * p[0],
                               p[0] * q[1] - q[0] * p[1]);
    destination = c;
}

void normalizeVector(JXVector<float, 3>& v) {
    float* e = v.data();
    const float n = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    e[0] /= n;
    e[1] /= n;
    e[2] /= n;
}

void quaternionFromRotationMatrix(JXQuaternionWxyz& destination, const JXVector<float, 3>& r0,
                                  const JXVector<float, 3>& r1, const JXVector<float, 3>& r2) {
    const float* rows[3] = {r0.data(), r1.data(), r2.data()};
    auto m = [&](int i, int j) { return rows[i][j]; };
    // Element sums are formed in float, as the matrix is, before the division in double.
    auto sum = [&](int i, int j, int k, int l) { return double(m(i, j) + m(k, l)); };
    auto difference = [&](int i, int j, int k, int l) { return double(m(i, j) - m(k, l)); };

    // The identity matrix relies on this default: its equal diagonal falls to the z branch, where
    // the root is 0 and nothing is assigned.
    JXQuaternionWxyz q = {1.0, 0.0, 0.0, 0.0};
    if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
        // For a rotation matrix s is four times the size of x, the largest of the vector
        // components here, which keeps the divisor away from zero. Half a turn about x, diagonal
        // (1, -1, -1), gives s = 4, x = 1 and w = 0.
        const double s = 2.0 * std::sqrt((double(m(0, 0)) + 1.0) - m(1, 1) - m(2, 2));
        if (s > 1e-10)
            q = {difference(2, 1, 1, 2) / s, s * 0.25, sum(0, 1, 1, 0) / s, sum(2, 0, 0, 2) / s};
    } else if (m(1, 1) > m(0, 0) && m(1, 1) > m(2, 2)) {
        const double s = 2.0 * std::sqrt((double(m(1, 1)) + 1.0) - m(2, 2) - m(0, 0));
        if (s > 1e-10)
            q = {difference(0, 2, 2, 0) / s, sum(1, 0, 0, 1) / s, s * 0.25, sum(1, 2, 2, 1) / s};
    } else {
        const double s = 2.0 * std::sqrt((double(m(2, 2)) + 1.0) - m(0, 0) - m(1, 1));
        if (s > 1e-10)
            q = {difference(1, 0, 0, 1) / s, sum(2, 0, 0, 2) / s, sum(1, 2, 2, 1) / s, s * 0.25};
    }
    destination = q;
}
