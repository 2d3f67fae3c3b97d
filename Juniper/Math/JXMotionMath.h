#pragma once
// Small stateless helpers of the motion components: attitude quaternions, rotation matrices and gravity
// (down) directions, and float 3-vectors. Double quaternions come in two storage orders, (x, y, z, w) as
// the attitude filters and calibrators exchange them and (w, x, y, z); each helper says which it reads.
// R(q) is the rotation matrix of the unit quaternion, R(0,1) = 2(xy - zw) (see JXOQuaternion.h). Pure
// functions: no state, no lock, any thread.
#include "Juniper/Math/JXVector.h"

#include <array>

using JXQuaternionXyzw = std::array<double, 4>;
using JXQuaternionWxyz = std::array<double, 4>;
using JXRowMajorMatrix3d = std::array<double, 9>;

// The down direction in device axes of a (w, x, y, z) attitude, the negated row 2 of R(q); each
// component is formed in double and negated after the conversion to float.
JXVector<float, 3> gravityFromWxyzQuaternion(const JXQuaternionWxyz& q);
// (w, x, y, z) storage into (x, y, z, w) storage.
void wxyzToXyzwQuaternion(JXQuaternionXyzw& destination, const JXQuaternionWxyz& source);
// R(q)^T row by row: maps reference-frame vectors into device axes.
void quaternionToRotationMatrix(JXRowMajorMatrix3d& destination, const JXQuaternionXyzw& q);
double quaternionGravityX(const JXQuaternionXyzw& q);
double quaternionGravityY(const JXQuaternionXyzw& q);
double quaternionGravityZ(const JXQuaternionXyzw& q);
// The attitude that turns the measured gravity direction onto -z with no turn about the vertical.
// Gravity along z gives half a turn about x when gz > 0, else the identity; the scale of g is irrelevant.
void quaternionFromGravity(JXQuaternionXyzw& destination, const double& gx, const double& gy,
                           const double& gz);
void quaternionConjugate(JXQuaternionXyzw& destination, const JXQuaternionXyzw& source);
// destination = the Hamilton product b * a (vector part a_w b_v + b_w a_v - a_v x b_v).
void quaternionMultiply(JXQuaternionXyzw& destination, const JXQuaternionXyzw& a, const JXQuaternionXyzw& b);
// destination = a x b.
void crossProduct(JXVector<float, 3>& destination, const JXVector<float, 3>& a, const JXVector<float, 3>& b);
// Divides by the float length; the caller passes a non-zero vector (zero gives non-finite components).
void normalizeVector(JXVector<float, 3>& v);
// The (w, x, y, z) quaternion of the rotation matrix with rows r0, r1, r2, chosen by the largest diagonal
// element (ties go to z, there is no trace branch); a root not above 1e-10 leaves the identity.
void quaternionFromRotationMatrix(JXQuaternionWxyz& destination, const JXVector<float, 3>& r0,
                                  const JXVector<float, 3>& r1, const JXVector<float, 3>& r2);
