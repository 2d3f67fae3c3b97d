#include "Juniper/Math/QJClientQuaternion.h"

#include <cmath>

QJMatrix3d<double> QJClientQuaternion::toRotationMatrix(const QJClientQuaternion& q) {
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    return QJMatrix3d<double>({1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w)},
                              {2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w)},
                              {2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)});
}

QJVector3d<double> QJClientQuaternion::gravity(const QJClientQuaternion& q) {
    return {2 * (q.w * q.y - q.x * q.z), -2 * (q.y * q.z + q.w * q.x), 2 * (q.x * q.x + q.y * q.y) - 1};
}

QJClientQuaternion QJClientQuaternion::conjugate(const QJClientQuaternion& q) {
    return {-q.x, -q.y, -q.z, q.w};
}

QJClientQuaternion QJClientQuaternion::multiply(const QJClientQuaternion& a, const QJClientQuaternion& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

bool QJClientQuaternion::isFinite() const {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && std::isfinite(w);
}

bool QJHeadingFromFieldAndGravity(const QJVector3d<float>& field, const QJVector3d<float>& down,
                                  float& heading) {
    const double mx = field.x, my = field.y, mz = field.z;
    double dx = down.x, dy = down.y, dz = down.z;
    const double dn = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (!std::isfinite(dn) || !std::isfinite(mx + my + mz) || !(dn > 0))
        return false;
    dx /= dn;
    dy /= dn;
    dz /= dn;
    const double along = mx * dx + my * dy + mz * dz;
    const double nx = mx - along * dx, ny = my - along * dy, nz = mz - along * dz;
    const double nn = std::sqrt(nx * nx + ny * ny + nz * nz);
    const double mn = std::sqrt(mx * mx + my * my + mz * mz);
    if (!(nn > 1e-6 * mn) || !(mn > 0))
        return false;
    // East = down x north; the y axis's components along north and east give its heading.
    const double ey = dz * nx - dx * nz;
    double h = std::atan2(ey / nn, ny / nn) * 57.29577951308232;
    if (h < 0)
        h += 360.0;
    float out = float(h);
    if (out >= 360.0f)
        out = 0.0f;
    heading = out;
    return true;
}
