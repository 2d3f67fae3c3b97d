#pragma once
// The double-precision attitude steps of the multiplicative Kalman filters: quaternions are four doubles
// in the order x, y, z, w with the conventions of JXOQuaternion (device axes into a z-up reference frame,
// gravity = the reference down (0, 0, -1) in device axes). Pure functions, any thread.
#include <array>

using JXAttitudeQuaternion = std::array<double, 4>; // x, y, z, w
using JXAttitudeVector = std::array<double, 3>;

// The rotation of |v| radians about v. Below 2e-8 rad a first-order form keeps the result a unit
// quaternion and the zero vector the identity, where sin(t/2)/t would be 0/0.
JXAttitudeQuaternion rotationVectorToQuaternion(const JXAttitudeVector& v);
// p o r, the Hamilton product r * p, not normalised: the filters step with q <- dq o q.
JXAttitudeQuaternion composeQuaternions(const JXAttitudeQuaternion& p, const JXAttitudeQuaternion& r);
// The reference down direction in device axes: (2(wy - xz), -2(yz + wx), 2(x^2 + y^2) - 1).
JXAttitudeVector gravityFromQuaternion(const JXAttitudeQuaternion& q);
