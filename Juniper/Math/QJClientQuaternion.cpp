/*
 * Stateless quaternion arithmetic in which the rotation matrix, the gravity vector and the product
 * share one convention; the formulas assume unit length, and nothing here normalises.
 */
#include "Juniper/Math/QJClientQuaternion.h"

#include <cmath>

QJMatrix3d<double> QJClientQuaternion::toRotationMatrix(const QJClientQuaternion& q) {
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    return QJMatrix3d<double>({1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w)},
                              {2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w)},
                              {2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)});
}

// The negated third column of toRotationMatrix, without building the matrix; the identity gives
// (0, 0, -1).
QJVector3d<double> QJClientQuaternion::gravity(const QJClientQuaternion& q) {
    return {2 * (q.w * q.y - q.x * q.z), -2 * (q.y * q.z + q.w * q.x), 2 * (q.x * q.x + q.y * q.y) - 1};
}

// The inverse rotation, for a unit quaternion only.
QJClientQuaternion QJClientQuaternion::conjugate(const QJClientQuaternion& q) {
    return {-q.x, -q.y, -q.z, q.w};
}

// Order matters: the matrix of the product is that of b times that of a, so a reference vector
// goes through a first.
QJClientQuaternion QJClientQuaternion::multiply(const QJClientQuaternion& a, const QJClientQuaternion& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

bool QJClientQuaternion::isFinite() const {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && std::isfinite(w);
}
