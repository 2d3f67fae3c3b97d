#pragma once
// QJClientQuaternion: the attitude quaternion of the device-motion records (x, y, z vector part, w scalar
// part, doubles) with the few routines the compass needs.
#include "Juniper/Math/QJVector3d.h"

struct QJClientQuaternion {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double w = 1.0;

    // R maps reference-frame vectors into device axes: rows (1 - 2(y^2 + z^2), 2(xy + zw), 2(xz - yw)),
    // (2(xy - zw), 1 - 2(x^2 + z^2), 2(yz + xw)), (2(xz + yw), 2(yz - xw), 1 - 2(x^2 + y^2)).
    static QJMatrix3d<double> toRotationMatrix(const QJClientQuaternion& q);
    // The reference frame's down direction in device axes.
    static QJVector3d<double> gravity(const QJClientQuaternion& q);
    static QJClientQuaternion conjugate(const QJClientQuaternion& q);
    // The Hamilton product a (x) b.
    static QJClientQuaternion multiply(const QJClientQuaternion& a, const QJClientQuaternion& b);
    bool isFinite() const;
};
