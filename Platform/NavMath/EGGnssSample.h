#pragma once
// The batch GNSS smoother's input record (namespace egret): one fix in a fixed 248-byte layout. The
// daemon fills the fields named here; the rest stay zero or at the record's own constants (-1.0 at 32
// and 40, 1.12 at 240). The receiver fields a GPS controller's fix carries ride in the reserved slots
// (the smoother reads none of them).
#include <cstddef>
#include <cstdint>

namespace egret {

struct stGPSsa {
    double time = 0.0;               // absolute seconds
    double latitude = 0.0;           // degrees
    double longitude = 0.0;          // degrees
    double horizontalAccuracy = 0.0; // metres
    double reserved32 = -1.0;
    double reserved40 = -1.0;
    double speed = 0.0;            // m/s
    double course = 0.0;           // degrees
    double altitude = 0.0;         // metres
    double verticalAccuracy = 0.0; // metres
    int32_t reserved80[3] = {0, 0, 0};
    int32_t gpsWeek = 0;
    double gpsTimeOfWeekMs = 0.0;
    double reserved104 = 0.0;         // undulation, metres
    double speedAccuracy = 0.0;       // m/s
    double courseAccuracy = 0.0;      // degrees
    double horizontalAccuracy2 = 0.0; // error-ellipse semi-major axis, metres
    double horizontalAccuracy3 = 0.0; // error-ellipse semi-minor axis, metres
    double reserved144[6] = {};       // ellipse azimuth, then receiver fields
    int32_t reserved192 = 0;
    double reserved200[3] = {};
    int32_t reserved224 = 0;
    double reserved232 = 0.0;
    double reserved240 = 1.12; // the second speed uncertainty (vertical speed), m/s
};

} // namespace egret
