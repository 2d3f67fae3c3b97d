/*
 * Converts between quaternions, rotation matrices and rotation vectors, steps an attitude, and
 * builds one from two measured directions. northAndGravity pairs axes made from the measurements
 * with matching reference axes, sums their outer products into an attitude matrix and hands that
 * to fromRotationMatrix. Matrices and nine-element arrays are column-major here, so the
 * reference-to-device matrix R(q)^T passes between methods without a transpose. product normalizes
 * its result, because toRotationMatrix, gravity, north and rotate use formulas that hold for a
 * unit quaternion only.
 */
#include "Juniper/Math/JXOQuaternion.h"

#include "Platform/Log/PVLog.h"

#include <cmath>

namespace {

struct V3 {
    float x, y, z;
};

V3 load(const JXVector3f& v) {
    return {v.data()[0], v.data()[1], v.data()[2]};
}
V3 cross(V3 a, V3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// Length of a plain three-component vector; no scalar part is involved.
float quatNorm(V3 a) {
    return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
}
V3 scale(V3 a, float s) {
    return {a.x * s, a.y * s, a.z * s};
}
float component(V3 a, int i) {
    return i == 0 ? a.x : (i == 1 ? a.y : a.z);
}

// m += s * a * b^T
void addOuter(float* m, V3 a, V3 b, float s) {
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row)
            m[col * 3 + row] += s * component(a, row) * component(b, col);
}

} // namespace

void JXOQuaternion::normalize() {
    // In double, so that a float one ulp above 1 counts as unit length.
    double r = std::sqrt(double(x) * x + double(y) * y + double(z) * z + double(w) * w);
    if (std::fabs(r - 1.0) < 1.1920929e-7)
        return;
    // A NaN length fails the test above and passes this one, so NaN components stay NaN. Only a
    // length of exactly zero reaches the identity below.
    if (r != 0.0) {
        x = float(x / r);
        y = float(y / r);
        z = float(z / r);
        w = float(w / r);
        return;
    }
    x = y = z = 0.0f;
    w = 1.0f;
}

JXMatrix3f JXOQuaternion::toRotationMatrix() const {
    JXMatrix3f m;
    float* e = m.data(); // column-major: (row, col) component col * 3 + row
    e[0] = 2.0f * (w * w + x * x) - 1.0f;
    e[1] = 2.0f * (x * y - w * z);
    e[2] = 2.0f * (x * z + w * y);
    e[3] = 2.0f * (x * y + w * z);
    e[4] = 2.0f * (w * w + y * y) - 1.0f;
    e[5] = 2.0f * (y * z - w * x);
    e[6] = 2.0f * (x * z - w * y);
    e[7] = 2.0f * (y * z + w * x);
    e[8] = 2.0f * (w * w + z * z) - 1.0f;
    return m;
}

JXMatrix3f JXOQuaternion::toTransposedRotationMatrix() const {
    JXMatrix3f m = toRotationMatrix();
    JXMatrix3f t;
    // Read through (row, col), the result is R(q), which takes device vectors into the reference
    // frame.
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            t.data()[col * 3 + row] = m.data()[row * 3 + col];
    return t;
}

JXOQuaternion JXOQuaternion::fromRotationMatrix(const JXMatrix3f& mat) {
    auto M = [&](int row, int col) { return mat.data()[col * 3 + row]; };
    JXOQuaternion q;
    float t = M(0, 0) + M(1, 1) + M(2, 2);
    // For a unit quaternion t + 1 is 4w^2, so s is 1 / (4|w|) and M(0, 1) - M(1, 0) = 4wz yields
    // z. The other branches do the same with x, y or z, picking the largest diagonal element so
    // that the divisor stays well away from 0.
    if (t > 0.0f) {
        float s = 0.5f / std::sqrt(t + 1.0f);
        q.w = (t + 1.0f) * s;
        q.z = (M(0, 1) - M(1, 0)) * s;
        q.y = (M(2, 0) - M(0, 2)) * s;
        q.x = (M(1, 2) - M(2, 1)) * s;
    } else if (M(0, 0) > M(1, 1) && M(0, 0) > M(2, 2)) {
        // u is 4x^2. A half turn about x has the diagonal (1, -1, -1) and trace -1: u = 4, s =
        // 0.25, x = 1 and w = 0.
        float u = M(0, 0) - M(1, 1) - M(2, 2) + 1.0f;
        float s = 0.5f / std::sqrt(u);
        q.x = u * s;
        q.y = (M(0, 1) + M(1, 0)) * s;
        q.z = (M(2, 0) + M(0, 2)) * s;
        q.w = (M(1, 2) - M(2, 1)) * s;
    } else if (M(1, 1) > M(2, 2)) {
        float u = M(1, 1) - M(0, 0) - M(2, 2) + 1.0f;
        float s = 0.5f / std::sqrt(u);
        q.y = u * s;
        q.x = (M(0, 1) + M(1, 0)) * s;
        q.w = (M(2, 0) - M(0, 2)) * s;
        q.z = (M(1, 2) + M(2, 1)) * s;
    } else {
        float u = M(2, 2) - M(0, 0) - M(1, 1) + 1.0f;
        float s = 0.5f / std::sqrt(u);
        q.z = u * s;
        q.w = (M(0, 1) - M(1, 0)) * s;
        q.x = (M(2, 0) + M(0, 2)) * s;
        q.y = (M(1, 2) + M(2, 1)) * s;
    }
    return q;
}

bool JXOQuaternion::northAndGravity(const JXVector3f& nv, const JXVector3f& gv, const JXVector3f& rv,
                                    const float w[2], JXOQuaternion& q, JXMatrix3f& covariance) {
    V3 n = load(nv);
    V3 g = load(gv);
    float nn = quatNorm(n);
    float gn = quatNorm(g);
    if (nn == 0.0f || gn == 0.0f)
        return false;
    n = scale(n, 1.0f / nn);
    g = scale(g, 1.0f / gn);

    V3 c = cross(n, g);
    // For unit vectors this is the sine of the angle between them, so the limit below also rejects
    // directions that are nearly opposite.
    float cn = quatNorm(c);
    if (cn < 0.17364818f) {
        PVLOG_DEBUG(JXMathLog(), "n and g are too close %f", double(cn));
        return false;
    }
    V3 b3 = scale(c, 1.0f / cn);
    // g x (n x g) is the part of n perpendicular to g. The measured north therefore sets only the
    // heading, while g alone sets the tilt.
    V3 gb3 = cross(g, b3);
    V3 b1 = scale(gb3, 1.0f / quatNorm(gb3));
    V3 b2 = g;

    // A reference north without a horizontal component leaves the reference triad undefined.
    V3 r = load(rv);
    float rn = quatNorm(r);
    if (rn == 0.0f)
        return false;
    V3 r1 = scale(r, 1.0f / rn);
    V3 r2 = {0.0f, 0.0f, -1.0f};
    float horizontal = std::sqrt(r1.x * r1.x + r1.y * r1.y);
    if (horizontal == 0.0f)
        return false;
    // This is r1 x r2 scaled to unit length, the counterpart of b3 = n x g. The order of the
    // factors must match, or the two sets of axes would differ in handedness.
    V3 r3 = {-r1.y / horizontal, r1.x / horizontal, 0.0f};

    float lambda2 = (w[0] + w[1]) * (w[0] + w[1]);
    // Zero weights would make every following value infinite: report failure instead of a garbage attitude.
    if (!JX_CHECK(lambda2 != 0, "invalid weights."))
        return false;
    float lambda = std::sqrt(lambda2);

    float a[9] = {};
    addOuter(a, b3, r3, 1.0f);
    // With a horizontal reference north both weighted pairs of terms describe the same rotation.
    // Positive weights then cancel out of the attitude and shape only the covariance.
    addOuter(a, b1, r1, w[0] / lambda);
    addOuter(a, cross(b1, b3), cross(r1, r3), w[0] / lambda);
    addOuter(a, b2, r2, w[1] / lambda);
    addOuter(a, cross(b2, b3), cross(r2, r3), w[1] / lambda);
    JXMatrix3f attitude;
    for (int i = 0; i < 9; ++i)
        attitude.data()[i] = a[i];
    // q is overwritten before the kappa test below can still fail, so a caller that must keep its
    // old attitude passes a temporary.
    q = fromRotationMatrix(attitude);

    float bm[9] = {};
    addOuter(bm, b1, r1, w[0]);
    addOuter(bm, b2, r2, w[1]);
    float frobenius2 = 0.0f;
    for (float e : bm)
        frobenius2 += e * e;
    // b1 and b2 are perpendicular, so frobenius2 is w[0]^2 + w[1]^2 and kappa comes to w[0] *
    // w[1]. One weight of 0 is enough to make it vanish.
    float kappa = (lambda2 - frobenius2) / 2.0f;
    if (kappa == 0.0f) {
        PVLOG_DEBUG(JXMathLog(), "kappa zero!");
        return false;
    }
    // P = I / lambda + B * B^T / (lambda * kappa)
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) {
            // With a horizontal reference and weights 2 and 8, lambda is 10 and kappa 16. The
            // variance about b1 is 0.1 + 4 / 160 = 1/8, about gravity 0.1 + 64 / 160 = 1/2, and
            // about b3 0.1.
            float bbt = 0.0f;
            for (int k = 0; k < 3; ++k)
                bbt += bm[k * 3 + row] * bm[k * 3 + col];
            covariance.data()[col * 3 + row] = (row == col ? 1.0f / lambda : 0.0f) + bbt / (lambda * kappa);
        }
    return true;
}

void JXOQuaternion::product(const JXOQuaternion& p, const JXOQuaternion& r) {
    // Read both before writing: the filters call q.product(dq, q).
    const float px = p.x, py = p.y, pz = p.z, pw = p.w;
    const float rx = r.x, ry = r.y, rz = r.z, rw = r.w;
    x = pw * rx + pz * ry - py * rz + px * rw;
    y = pw * ry - pz * rx + px * rz + py * rw;
    z = pz * rw + pw * rz + py * rx - px * ry;
    w = pw * rw - (px * rx + py * ry + pz * rz);
    // Keeps rounding errors from building up over many small steps.
    normalize();
}

JXVector3f JXOQuaternion::gravity() const {
    return JXVector3f(2.0f * (w * y - x * z), -2.0f * (y * z + w * x), 2.0f * (x * x + y * y) - 1.0f);
}

JXVector3f JXOQuaternion::north() const {
    return JXVector3f(2.0f * (w * w + x * x) - 1.0f, 2.0f * (x * y - w * z), 2.0f * (w * y + x * z));
}

void JXOQuaternion::rotate(JXVector3f& v) const {
    // The components are copied first because v is overwritten one by one while all three are
    // still needed.
    const float vx = v.data()[0], vy = v.data()[1], vz = v.data()[2];
    const float h = 2.0f * w * w;
    v.data()[0] = (h + 2.0f * x * x - 1.0f) * vx + (2.0f * x * y - 2.0f * w * z) * vy +
                  (2.0f * x * z + 2.0f * w * y) * vz;
    v.data()[1] = (2.0f * x * y + 2.0f * w * z) * vx + (h + 2.0f * y * y - 1.0f) * vy +
                  (2.0f * y * z - 2.0f * w * x) * vz;
    v.data()[2] = (2.0f * x * z - 2.0f * w * y) * vx + (2.0f * w * x + 2.0f * y * z) * vy +
                  (h + 2.0f * z * z - 1.0f) * vz;
}

void JXOQuaternion::fromRotationVector(const JXVector3f& v) {
    const float vx = v.data()[0], vy = v.data()[1], vz = v.data()[2];
    // Half the rotation angle. For v = (0, 0, pi) a is pi / 2 and s is 1 / pi, which gives z = 1
    // and w = 0.
    const float a = std::sqrt(vx * vx + vy * vy + vz * vz) / 2.0f;
    // sin(a) / (2a) tends to 1/2; the zero vector takes the limit rather than 0/0.
    const float s = a > 0.0f ? std::sin(a) / (2.0f * a) : 0.5f;
    x = s * vx;
    y = s * vy;
    z = s * vz;
    w = std::cos(a);
}
