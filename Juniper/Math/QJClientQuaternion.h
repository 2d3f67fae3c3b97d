#pragma once
// QJClientQuaternion: the attitude quaternion of the device-motion records (x, y, z vector part, w scalar
// part, doubles) with the few routines the compass needs, and QJHeadingFromFieldAndGravity.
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

// The heading in degrees, [0, 360), of the device's y axis from a field and the down direction, both in
// device axes: north is the field's horizontal part, east = down x north. False (heading untouched) when
// either vector is not finite or zero, or the field is parallel to down.
bool QJHeadingFromFieldAndGravity(const QJVector3d<float>& field, const QJVector3d<float>& down,
                                  float& heading);
