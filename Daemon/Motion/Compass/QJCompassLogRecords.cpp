#include "Daemon/Motion/Compass/QJCompassLogRecords.h"

#include "Daemon/Core/StandIns/QJBinaryLog.h"
#include "Daemon/Motion/Compass/QJCompass7.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Motion/Msl/JXMslCompassDeviceMotion.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"
#include "Shared/Motion/Notifiers/QJMotionTypes.h"

namespace {

constexpr float kDegreesPerRadian = 57.29578f;

} // namespace

void QJCompassLogRecords::deviceMotion(double t, const QJCompassReport& report, float trueHeading,
                                       float accuracy, uint64_t clientId) {
    const double now = PVAbsoluteTimeGetCurrent();
    QJBinaryLogTypes::DeviceMotion r;
    r.absoluteTime = now;
    r.timestamp = t;
    for (int i = 0; i < 4; ++i)
        r.quaternion[i] = report.quaternion[i];
    for (int i = 0; i < 3; ++i) {
        r.userAcceleration[i] = report.userAcceleration[i];
        r.rotationRate[i] = report.rotationRate[i] * kDegreesPerRadian;
        r.magneticField[i] = report.field[i];
    }
    r.level = report.level;
    r.heading = report.heading;
    r.trueHeading = trueHeading;
    r.accuracy = accuracy;
    r.variant = 2;
    r.clientIdentifier = clientId;
    r.status = report.flags;
    QJBinaryLog::instance().write(r);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::DeviceMotion* m = item.mutableDeviceMotion();
        m->timestamp = t, m->has.timestamp = 1;
        double* q[4] = {&m->quaternionX, &m->quaternionY, &m->quaternionZ, &m->quaternionW};
        float* a[3] = {&m->userAccelerationX, &m->userAccelerationY, &m->userAccelerationZ};
        float* w[3] = {&m->rotationRateX, &m->rotationRateY, &m->rotationRateZ};
        float* f[3] = {&m->magneticFieldX, &m->magneticFieldY, &m->magneticFieldZ};
        for (int i = 0; i < 4; ++i)
            *q[i] = r.quaternion[i];
        for (int i = 0; i < 3; ++i)
            *a[i] = r.userAcceleration[i], *w[i] = r.rotationRate[i], *f[i] = r.magneticField[i];
        m->has.quaternionX = m->has.quaternionY = m->has.quaternionZ = m->has.quaternionW = 1;
        m->has.userAccelerationX = m->has.userAccelerationY = m->has.userAccelerationZ = 1;
        m->has.rotationRateX = m->has.rotationRateY = m->has.rotationRateZ = 1;
        m->has.magneticFieldX = m->has.magneticFieldY = m->has.magneticFieldZ = 1;
        m->magneticFieldCalibrationLevel = r.level, m->has.magneticFieldCalibrationLevel = 1;
        m->magneticHeading = r.heading, m->has.magneticHeading = 1;
        m->trueHeading = r.trueHeading, m->has.trueHeading = 1;
        m->accuracy = r.accuracy, m->has.accuracy = 1;
        m->variant = uint32_t(r.variant), m->has.variant = 1;
        m->clientID = uint32_t(clientId), m->has.clientID = 1;
        m->status = r.status, m->has.status = 1;
    });
}

void QJCompassLogRecords::compass(double t, const QJMotionTypeCompass& c, const QJMotionTypeVector3& bias) {
    const double now = PVAbsoluteTimeGetCurrent();
    QJBinaryLogTypes::Compass r;
    r.absoluteTime = now;
    r.timestamp = t;
    r.magneticHeading = c.magneticHeading;
    r.trueHeading = c.trueHeading;
    r.accuracy = c.accuracy;
    for (int i = 0; i < 3; ++i)
        r.magneticField[i] = c.magneticField[i];
    r.bias[0] = bias.x, r.bias[1] = bias.y, r.bias[2] = bias.z;
    r.level = c.calibrationLevel;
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
        m->magneticFieldX = r.magneticField[0], m->has.magneticFieldX = 1;
        m->magneticFieldY = r.magneticField[1], m->has.magneticFieldY = 1;
        m->magneticFieldZ = r.magneticField[2], m->has.magneticFieldZ = 1;
        m->biasX = r.bias[0], m->has.biasX = 1;
        m->biasY = r.bias[1], m->has.biasY = 1;
        m->biasZ = r.bias[2], m->has.biasZ = 1;
        m->calibrationLevel = r.level, m->has.calibrationLevel = 1;
        m->magnitude = r.magnitude, m->has.magnitude = 1;
        m->inclination = r.inclination, m->has.inclination = 1;
        m->horizontal = r.horizontal, m->has.horizontal = 1;
    });
}

void QJCompassLogRecords::alignment(double t, bool aligned) {
    const double now = PVAbsoluteTimeGetCurrent();
    QJBinaryLogTypes::CompassAlignment r;
    r.absoluteTime = now;
    r.timestamp = t;
    r.aligned = aligned;
    QJBinaryLog::instance().write(r);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::CompassAlignment* m = item.mutableCompassAlignment();
        m->timestamp = t, m->has.timestamp = 1;
        m->compassJustAlignedToStableField = aligned ? 1 : 0, m->has.compassJustAlignedToStableField = 1;
    });
}
