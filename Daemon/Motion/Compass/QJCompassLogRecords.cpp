/*
 * Writes each compass result twice, first as a flat record to the binary log and then as an item
 * built in a callback for the motion-sensor log. Every function reads the clock once and gives
 * that time to both, so the two entries can be matched. The callbacks capture locals by reference
 * and mostly copy from the finished binary record, so that record must be filled before logNewItem
 * is called.
 */
#include "Daemon/Motion/Compass/QJCompassLogRecords.h"

#include "Daemon/Motion/Compass/QJCompass7.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslCompassDeviceMotion.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"
#include "Shared/Motion/Notifiers/QJMotionTypes.h"

namespace {

// 180 divided by pi: a rotation of 0.5 rad/s is logged as about 28.65 degrees per second.
constexpr float kDegreesPerRadian = 57.29578f;

} // namespace

// Narrows the report to floats first and fills both records from those copies, so the two logs
// can't differ by rounding.
void QJCompassLogRecords::deviceMotion(double t, const QJCompassReport& report, float trueHeading,
                                       float accuracy, uint64_t clientId) {
    const double now = PVAbsoluteTimeGetCurrent();
    float quaternion[4], userAcceleration[3], rotationRate[3], field[3];
    for (int i = 0; i < 4; ++i)
        quaternion[i] = float(report.quaternion[i]);
    for (int i = 0; i < 3; ++i) {
        userAcceleration[i] = float(report.userAcceleration[i]);
        // Only the rotation rate changes unit; acceleration and field keep the units of the
        // report.
        rotationRate[i] = float(report.rotationRate[i] * kDegreesPerRadian);
        field[i] = float(report.field[i]);
    }
    QJBinaryLogTypes::DeviceMotion r;
    // Time is the moment of logging, timestamp the time the report itself carries; the gap between
    // them shows the delivery delay.
    r.Time = now;
    r.timestamp = t;
    r.qX = quaternion[0], r.qY = quaternion[1], r.qZ = quaternion[2], r.qW = quaternion[3];
    r.userAccelX = userAcceleration[0], r.userAccelY = userAcceleration[1],
    r.userAccelZ = userAcceleration[2];
    r.rotationRateX = rotationRate[0], r.rotationRateY = rotationRate[1], r.rotationRateZ = rotationRate[2];
    r.magneticFieldX = field[0], r.magneticFieldY = field[1], r.magneticFieldZ = field[2];
    // Narrowed to 8 bits here, while the item below takes the level without this cast.
    r.magneticFieldCalibrationLevel = int8_t(report.level);
    r.heading = float(report.heading);
    r.trueheading = trueHeading;
    r.accuracy = accuracy;
    r.variant = 2;
    // Both records keep just the low 32 bits of the client id.
    r.clientID = int32_t(clientId);
    // The binary record has room for 16 flag bits; the item's status is set from the unnarrowed
    // flags.
    r.setFlags(uint16_t(report.flags));
    QJBinaryLog::instance().write(r);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::DeviceMotion* m = item.mutableDeviceMotion();
        m->timestamp = t, m->has.timestamp = 1;
        // These tables must list the members in the same order as the local arrays, x, y, z and
        // then w, because the loops below pair them by index alone.
        double* q[4] = {&m->quaternionX, &m->quaternionY, &m->quaternionZ, &m->quaternionW};
        float* a[3] = {&m->userAccelerationX, &m->userAccelerationY, &m->userAccelerationZ};
        float* w[3] = {&m->rotationRateX, &m->rotationRateY, &m->rotationRateZ};
        float* f[3] = {&m->magneticFieldX, &m->magneticFieldY, &m->magneticFieldZ};
        for (int i = 0; i < 4; ++i)
            *q[i] = quaternion[i];
        for (int i = 0; i < 3; ++i)
            *a[i] = userAcceleration[i], *w[i] = rotationRate[i], *f[i] = field[i];
        // Each value needs its has bit as well, which tells a measured zero from a field that was
        // not set.
        m->has.quaternionX = m->has.quaternionY = m->has.quaternionZ = m->has.quaternionW = 1;
        m->has.userAccelerationX = m->has.userAccelerationY = m->has.userAccelerationZ = 1;
        m->has.rotationRateX = m->has.rotationRateY = m->has.rotationRateZ = 1;
        m->has.magneticFieldX = m->has.magneticFieldY = m->has.magneticFieldZ = 1;
        m->magneticFieldCalibrationLevel = report.level, m->has.magneticFieldCalibrationLevel = 1;
        m->magneticHeading = r.heading, m->has.magneticHeading = 1;
        m->trueHeading = r.trueheading, m->has.trueHeading = 1;
        m->accuracy = r.accuracy, m->has.accuracy = 1;
        m->variant = uint32_t(r.variant), m->has.variant = 1;
        m->clientID = uint32_t(clientId), m->has.clientID = 1;
        m->status = report.flags, m->has.status = 1;
    });
}

// The bias comes as a separate argument because the solution does not supply it; the solution's
// own field is logged next to it unchanged.
void QJCompassLogRecords::compass(double t, const QJMotionTypeCompass& c, const QJMotionTypeVector3& bias) {
    const double now = PVAbsoluteTimeGetCurrent();
    QJBinaryLogTypes::Compass r;
    r.Time = now;
    r.timestamp = t;
    r.magneticHeading = c.magneticHeading;
    r.trueHeading = c.trueHeading;
    r.accuracy = c.accuracy;
    r.magneticFieldX = c.magneticField[0], r.magneticFieldY = c.magneticField[1];
    r.magneticFieldZ = c.magneticField[2];
    r.biasX = bias.x, r.biasY = bias.y, r.biasZ = bias.z;
    r.level = int8_t(c.calibrationLevel);
    r.magnitude = c.magnitude;
    r.inclination = c.inclination;
    r.horizontal = c.horizontal;
    QJBinaryLog::instance().write(r);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::Compass* m = item.mutableCompass();
        m->timestamp = t, m->has.timestamp = 1;
        m->magneticHeading = r.magneticHeading, m->has.magneticHeading = 1;
        m->trueHeading = r.trueHeading, m->has.trueHeading = 1;
        m->accuracy = r.accuracy, m->has.accuracy = 1;
        m->magneticFieldX = r.magneticFieldX, m->has.magneticFieldX = 1;
        m->magneticFieldY = r.magneticFieldY, m->has.magneticFieldY = 1;
        m->magneticFieldZ = r.magneticFieldZ, m->has.magneticFieldZ = 1;
        m->biasX = r.biasX, m->has.biasX = 1;
        m->biasY = r.biasY, m->has.biasY = 1;
        m->biasZ = r.biasZ, m->has.biasZ = 1;
        // Taken from the solution, not from r, whose level was cut to 8 bits.
        m->calibrationLevel = c.calibrationLevel, m->has.calibrationLevel = 1;
        m->magnitude = r.magnitude, m->has.magnitude = 1;
        m->inclination = r.inclination, m->has.inclination = 1;
        m->horizontal = r.horizontal, m->has.horizontal = 1;
    });
}

void QJCompassLogRecords::alignment(double t, bool aligned) {
    const double now = PVAbsoluteTimeGetCurrent();
    QJBinaryLogTypes::CompassAlignment r;
    r.Time = now;
    r.timestamp = t;
    r.compassJustAlignedToStableField = aligned;
    QJBinaryLog::instance().write(r);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::CompassAlignment* m = item.mutableCompassAlignment();
        m->timestamp = t, m->has.timestamp = 1;
        // The item stores the flag as a number, so true becomes 1 and false 0; the has bit is set
        // in both cases, which keeps a logged false visible.
        m->compassJustAlignedToStableField = aligned ? 1 : 0, m->has.compassJustAlignedToStableField = 1;
    });
}
