#pragma once
// Headings from attitude vectors, single precision: the Euler angles of a QJMatrix3d<float> frame, the
// heading of a frame and of a reference vector through it, the heading of a magnetic field and a gravity
// vector in device axes (the compass's attitude-dependent calibrator), and the angle wrap. Every heading
// is in degrees, [0, 360); a false answer leaves the outputs untouched. Plain functions, any thread.
#include "Juniper/Math/QJVector3d.h"

#include <utility>

struct QJEulerAngles {
    float roll = 0, pitch = 0, yaw = 0; // radians
};

// False when the frame's angles are undefined (a zero third column with a zero last element, or zero
// first two columns after the yaw turn).
bool QJEulerAnglesOfMatrix(const QJMatrix3d<float>& m, QJEulerAngles& out);
// -(roll + yaw) in degrees, wrapped.
bool QJHeadingOfMatrix(const QJMatrix3d<float>& m, float& heading);
// atan2(-(r1 . v), r0 . v) in degrees, wrapped; false when both are 0.
bool QJHeadingOfReferenceVector(const QJMatrix3d<float>& m, const QJVector3d<float>& v, float& heading);
// The heading of field over gravity (both normalised when not zero and remapped (x, y, z) -> (y, -x, z)):
// with the watch face down (gravity's z positive and larger in magnitude than its x and y) through the
// reference vector (0.0625, 0, 0), else of the frame itself. False for parallel vectors.
bool QJHeadingFromAttitudeVectors(const QJVector3d<float>& field, const QJVector3d<float>& gravity,
                                  float& heading);
// The angle into [0, 360) by whole turns; with mode 1, an angle of 180 or more then loses a turn, giving
// (-180, 180). The value passes through unchanged.
std::pair<float, float> QJWrapAngle(float angle, float value, int mode);
