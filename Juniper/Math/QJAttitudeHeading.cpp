/*
 * Turns attitude frames and vector pairs into compass headings. QJHeadingFromAttitudeVectors
 * builds a frame from field and gravity, then takes one of two routes: the frame's Euler angles,
 * or a fixed reference vector when face down. Both routes end in QJWrapAngle.
 */
#include "Juniper/Math/QJAttitudeHeading.h"

#include <cmath>

namespace {
constexpr float kDegrees = float(57.29577951308232);
using M = QJMatrix3d<float>;
} // namespace

std::pair<float, float> QJWrapAngle(float angle, float value, int mode) {
    float a = std::fmod(angle, 360.0f);
    // fmod keeps the sign of the angle: -30 stays -30 and becomes 330 here.
    if (a < 0.0f)
        a += 360.0f;
    if (a >= 360.0f) // a tiny negative angle plus a turn rounds up to 360
        a -= 360.0f;
    if (a == 0.0f)
        a = 0.0f; // no negative zero
    if (mode == 1 && a >= 180.0f)
        a -= 360.0f;
    return {a, value};
}

bool QJEulerAnglesOfMatrix(const M& m, QJEulerAngles& out) {
    const float m02 = m.r0.z, m12 = m.r1.z, m22 = m.r2.z;
    const float yaw = (m12 == 0.0f && m02 == 0.0f) ? 0.0f : std::atan2(m12, m02);
    const float s = std::sin(yaw), c = std::cos(yaw);
    // The yaw turn puts the third column's horizontal part on one axis, so p is its length and
    // pitch lies in 0 to pi.
    const float p = c * m02 + s * m12;
    if (p == 0.0f && m22 == 0.0f)
        return false;
    const float pitch = std::atan2(p, m22);
    const float u = c * m.r1.y - s * m.r0.y;
    const float v = c * m.r1.x - s * m.r0.x;
    if (u == 0.0f && v == 0.0f)
        return false;
    out.roll = std::atan2(v, u);
    out.pitch = pitch;
    out.yaw = yaw;
    return true;
}

bool QJHeadingOfMatrix(const M& m, float& heading) {
    QJEulerAngles angles;
    if (!QJEulerAnglesOfMatrix(m, angles))
        return false;
    // When the third column is vertical, yaw is 0 and roll carries the whole turn, so the sum
    // still gives a heading. A sum of pi / 2 becomes -90 and wraps to 270.
    heading = QJWrapAngle(-(angles.roll + angles.yaw) * kDegrees, 0.0f, 0).first;
    return true;
}

bool QJHeadingOfReferenceVector(const M& m, const QJVector3d<float>& v, float& heading) {
    const float x = M::dot(m.r0, v), y = M::dot(m.r1, v);
    if (x == 0.0f && y == 0.0f)
        return false;
    heading = QJWrapAngle(std::atan2(-y, x) * kDegrees, 0.0f, 0).first;
    return true;
}

bool QJHeadingFromAttitudeVectors(const QJVector3d<float>& field, const QJVector3d<float>& gravity,
                                  float& heading) {
    const bool faceDown = gravity.z > 0.0f && std::fabs(gravity.z) > std::fabs(gravity.x) &&
                          std::fabs(gravity.z) > std::fabs(gravity.y);
    const QJVector3d<float> m = M::normalised(field), g = M::normalised(gravity);
    const M frame(QJVector3d<float>(m.y, -m.x, m.z), QJVector3d<float>(g.y, -g.x, g.z));
    // Only the direction of the reference vector matters, because atan2 ignores a common positive
    // scale.
    if (faceDown)
        return QJHeadingOfReferenceVector(frame, QJVector3d<float>(0.0625f, 0.0f, 0.0f), heading);
    return QJHeadingOfMatrix(frame, heading);
}
