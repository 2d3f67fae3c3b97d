#pragma once
// The navigation math library's geodesy (namespace yqnavigation): WGS-84 geodetic coordinates (latitude
// and longitude in radians, altitude in metres) to and from earth-centred earth-fixed metres, and
// earth-centred points into the east-north-up frame of an origin. Each returns 0 on success and -1 for
// input that is not a finite number (or, for ECEFToLLA, the earth's centre). Pure functions, any thread.
namespace yqnavigation {

// The rotation from earth-centred to east-north-up axes at an origin, rows east, north, up.
struct ECEFToENUJacobian {
    double rotation[3][3] = {};
    bool filled = false;
};

int LLAToECEF(const double lla[3], double ecef[3]);
int ECEFToLLA(const double ecef[3], double lla[3]);
// enu = R(origin) · (point − origin); the rotation goes to jacobian when given.
int ECEFToENU(const double point[3], const double origin[3], double enu[3],
              ECEFToENUJacobian* jacobian = nullptr);

} // namespace yqnavigation
