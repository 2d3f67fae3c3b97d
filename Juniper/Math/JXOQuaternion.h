#pragma once
// JXOQuaternion: a float attitude quaternion (x, y, z vector part, w scalar part) with conversions to and
// from rotation matrices, and northAndGravity, which builds an attitude and its error covariance from a
// measured north and a measured gravity direction. Plain value used by the estimators on their silos.
//
// Attitude convention: q rotates device axes into a z-up reference frame whose x axis is the north
// reference. R(q) below is the usual rotation matrix of a unit quaternion, R(0,1) = 2(xy - zw), and the
// "gravity" of an attitude is the reference down (0, 0, -1) in device axes, R(q)^T (0, 0, -1).
//
// toRotationMatrix stores R(q) row by row; read through JXMatrix's (row, col) it is R(q)^T, which maps
// reference vectors into device axes: M(0,0) = 2(w^2 + x^2) - 1, M(1,0) = 2(xy - wz),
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

    // this = p o r, then normalize(). p o r is the Hamilton product r * p: the attitude filters step with
    // q <- dq o q, a device-frame rotation dq applied on the right of q. p and r may be this.
    void product(const JXOQuaternion& p, const JXOQuaternion& r);
    // The reference down direction in device axes: the negated third row of R(q).
    JXVector3f gravity() const;
    // The reference x axis (north) in device axes: the first row of R(q).
    JXVector3f north() const;
    // v <- R(q) v.
    void rotate(JXVector3f& v) const;
    // The rotation of |v| radians about v; the zero vector gives the identity.
    void fromRotationVector(const JXVector3f& v);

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
