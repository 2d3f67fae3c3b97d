#pragma once
// JXOQuaternion: a float attitude quaternion (x, y, z vector part, w scalar part) with conversions to and
// from rotation matrices, and northAndGravity, which builds an attitude and its error covariance from a
// measured north and a measured gravity direction. Plain value used by the estimators on their silos.
//
// Rotation matrix convention (row, col): M(0,0) = 2(w^2 + x^2) - 1, M(1,0) = 2(xy - wz),
// M(2,0) = 2(xz + wy), M(0,1) = 2(xy + wz), M(1,1) = 2(w^2 + y^2) - 1, M(2,1) = 2(yz - wx),
// M(0,2) = 2(xz - wy), M(1,2) = 2(yz + wx), M(2,2) = 2(w^2 + z^2) - 1.
#include "Juniper/Math/JXMatrix.h"
#include "Juniper/Math/JXVector.h"

struct JXOQuaternion {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 1.0f;

    // Unit length; a length within float epsilon of 1 is left alone, a zero quaternion becomes identity.
    void normalize();

    JXMatrix3f toRotationMatrix() const;
    JXMatrix3f toTransposedRotationMatrix() const;
    static JXOQuaternion fromRotationMatrix(const JXMatrix3f& m);

    // Attitude q and its 3x3 covariance from a measured north n, a measured gravity g, a reference north
    // r and weights for the north and gravity observations. False when n or g is zero, when they are
    // within 10 degrees of each other, when the weights add up to 0, when r has no horizontal component,
    // or when the covariance is degenerate; q and covariance are then not to be used.
    static bool northAndGravity(const JXVector3f& n, const JXVector3f& g, const JXVector3f& r,
                                const float w[2], JXOQuaternion& q, JXMatrix3f& covariance);
};
