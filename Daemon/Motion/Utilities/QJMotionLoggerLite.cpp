// The lite device-motion streams of a set-top-box remote ("MotionLoggerLogSTBRemoteDebug"): the on-start
// record (the remote's gyro bias and compass calibration), its accelerometer, gyro and magnetometer
// samples and its fused samples, into both logs. Motion thread. The raw samples are logged at their
// sensor time (the service's microsecond count, in seconds): every sample of one event shares that
// event's time stamp, so only the sensor time tells them apart.
#include "Daemon/Motion/Utilities/QJMotionLogger.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslAccelAccessory.h"
#include "Shared/Motion/Msl/JXMslCompassDeviceMotion.h"
#include "Shared/Motion/Msl/JXMslGyroMagnetometer.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"

#include <cstring>

namespace {

template <class T> T at(const uint8_t* p, size_t offset) {
    T v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

void logLiteGyroTemperature(double now, float temperature) {
    QJBinaryLogTypes::GyroTemperature r;
    r.Time = now;
    r.temperature = temperature;
    QJBinaryLog::instance().write(r);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::GyroTemperature* m = item.mutableGyroTemperature();
        m->temperature = temperature, m->has.temperature = 1;
    });
}

} // namespace

struct QJMotionLogger::LiteDispatchers {
    CallbackDispatcher<OnStartMessage> onStart{&onDeviceMotionLiteStart, nullptr};
    CallbackDispatcher<QJDeviceMotionLiteService::AccelSample> accel{&onDeviceMotionLiteAccel, nullptr};
    CallbackDispatcher<QJDeviceMotionLiteService::GyroSample> gyro{&onDeviceMotionLiteGyro, nullptr};
    CallbackDispatcher<QJDeviceMotionLiteService::MagSample> mag{&onDeviceMotionLiteMag, nullptr};
    CallbackDispatcher<QJMotionTypeDeviceMotionLite> fused{&onDeviceMotionLite, nullptr};
    QJDeviceMotionLiteService* service;
    explicit LiteDispatchers(QJDeviceMotionLiteService* s) : service(s) {
        service->addDispatcher(9, &onStart, -1);
        service->addDispatcher(4, &accel, -1);
        service->addDispatcher(5, &gyro, -1);
        service->addDispatcher(6, &mag, -1);
        service->addDispatcher(0, &fused, -1);
        service->configureDeviceMotionLite(2);
    }
    ~LiteDispatchers() {
        service->removeDispatcher(9, &onStart);
        service->removeDispatcher(4, &accel);
        service->removeDispatcher(5, &gyro);
        service->removeDispatcher(6, &mag);
        service->removeDispatcher(0, &fused);
    }
};

void QJMotionLogger::enableLiteStreams() {
    QJDeviceMotionLiteService* lite = fSources.deviceMotionLite;
    if (!lite && fSources.fromPlatform)
        lite = &QJDeviceMotionLiteService::instance();
    if (lite)
        fLite.reset(new LiteDispatchers(lite));
}

void QJMotionLogger::disableLiteStreams() {
    fLite.reset();
}

void QJMotionLogger::LiteDispatchersDeleter::operator()(LiteDispatchers* d) const {
    delete d;
}

void QJMotionLogger::onDeviceMotionLiteStart(const OnStartMessage* message, void*) {
    const uint8_t* b = message->bytes;
    const double now = PVAbsoluteTimeGetCurrent();
    const float bias[3] = {at<float>(b, 25), at<float>(b, 29), at<float>(b, 33)};
    QJBinaryLogTypes::GyroBiasFit fit;
    fit.Time = now;
    fit.interceptX = bias[0], fit.interceptY = bias[1], fit.interceptZ = bias[2];
    QJBinaryLog::instance().write(fit);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::GyroBiasFit* m = item.mutableGyroBiasFit();
        m->intercept = {bias[0], bias[1], bias[2]};
        m->slope = {0, 0, 0};
        m->lastMiniCal = 0, m->has.lastMiniCal = 1;
    });
    float cal[12];
    for (int i = 0; i < 12; ++i)
        cal[i] = at<float>(b, 37 + 4 * i);
    const float quality = at<float>(b, 85), ratio = at<float>(b, 93), cost = at<float>(b, 97);
    const float coverage = b[126] == 2 ? 0.0f : at<float>(b, 105);
    const bool consistent = b[125] != 0;
    QJBinaryLogTypes::CompassCalibration r;
    r.Time = now;
    r.timestamp = double(at<uint32_t>(b, 17));
    r.scaleX = cal[0], r.scaleY = cal[4], r.scaleZ = cal[8];
    r.biasX = -cal[9] / cal[0], r.biasY = -cal[10] / cal[4], r.biasZ = -cal[11] / cal[8];
    r.quality = quality, r.cost = cost, r.coverage = coverage, r.earthDiffRatio = ratio;
    r.level = 5;
    QJBinaryLog::instance().write(r);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::CompassCalibration* m = item.mutableCompassCalibration();
        m->timestamp = r.timestamp, m->has.timestamp = 1;
        m->scaleX = r.scaleX, m->has.scaleX = 1;
        m->scaleY = r.scaleY, m->has.scaleY = 1;
        m->scaleZ = r.scaleZ, m->has.scaleZ = 1;
        m->biasX = r.biasX, m->has.biasX = 1;
        m->biasY = r.biasY, m->has.biasY = 1;
        m->biasZ = r.biasZ, m->has.biasZ = 1;
        m->quality = quality, m->has.quality = 1;
        m->earthDiffRatio = ratio, m->has.earthDiffRatio = 1;
        m->cost = cost, m->has.cost = 1;
        m->coverage = coverage, m->has.coverage = 1;
        m->poseX = 0, m->has.poseX = 1;
        m->poseY = 0, m->has.poseY = 1;
        m->poseZ = 0, m->has.poseZ = 1;
        m->calibrationLevel = 5, m->has.calibrationLevel = 1;
        m->hasConsistency = consistent, m->has.hasConsistency = 1;
    });
}

void QJMotionLogger::onDeviceMotionLiteAccel(const QJDeviceMotionLiteService::AccelSample* s, void*) {
    const double now = PVAbsoluteTimeGetCurrent();
    const double timestamp = double(s->sensorTime) / 1000000;
    QJBinaryLogTypes::Accel r;
    r.Time = now;
    r.timestamp = timestamp, r.x = s->x, r.y = s->y, r.z = s->z;
    QJBinaryLog::instance().write(r);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::Accel* m = item.mutableAccel();
        m->timestamp = timestamp, m->has.timestamp = 1;
        m->x = s->x, m->has.x = 1;
        m->y = s->y, m->has.y = 1;
        m->z = s->z, m->has.z = 1;
    });
}

void QJMotionLogger::onDeviceMotionLiteGyro(const QJDeviceMotionLiteService::GyroSample* s, void*) {
    const double now = PVAbsoluteTimeGetCurrent();
    const double timestamp = double(s->sensorTime) / 1000000;
    QJBinaryLogTypes::Gyro r;
    r.Time = now;
    r.timestamp = timestamp, r.x = s->x, r.y = s->y, r.z = s->z;
    QJBinaryLog::instance().write(r);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::Gyro* m = item.mutableGyro();
        m->timestamp = timestamp, m->has.timestamp = 1;
        m->x = s->x, m->has.x = 1;
        m->y = s->y, m->has.y = 1;
        m->z = s->z, m->has.z = 1;
        m->subType = 0, m->has.subType = 1;
        m->sampleNumMod3 = 0, m->has.sampleNumMod3 = 1;
        m->triggerEnabled = false, m->has.triggerEnabled = 1;
        m->triggerOn = false, m->has.triggerOn = 1;
    });
    logLiteGyroTemperature(now, s->temperature);
}

void QJMotionLogger::onDeviceMotionLiteMag(const QJDeviceMotionLiteService::MagSample* s, void*) {
    const double now = PVAbsoluteTimeGetCurrent();
    const double timestamp = double(s->sensorTime) / 1000000;
    QJBinaryLogTypes::Magnetometer r;
    r.Time = now;
    r.timestamp = timestamp, r.x = s->x, r.y = s->y, r.z = s->z;
    QJBinaryLog::instance().write(r);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::Magnetometer* m = item.mutableMagnetometer();
        m->timestamp = timestamp, m->has.timestamp = 1;
        m->x = s->x, m->has.x = 1;
        m->y = s->y, m->has.y = 1;
        m->z = s->z, m->has.z = 1;
    });
}

// The fused sample's time stamp is logged as the raw count. The remote's fused record carries no
// magnetic field: it is logged as 0.
void QJMotionLogger::onDeviceMotionLite(const QJMotionTypeDeviceMotionLite* s, void*) {
    const double now = PVAbsoluteTimeGetCurrent();
    const float q[4] = {float(s->quaternion[0]), float(s->quaternion[1]), float(s->quaternion[2]),
                        float(s->quaternion[3])};
    const int32_t level = (s->statusHigh & 0x04) ? 5 : 0;
    const uint32_t status = uint32_t(s->statusHigh) * 256 + s->statusLow;
    const double timestamp = double(s->timestamp);
    QJBinaryLogTypes::DeviceMotion r;
    r.Time = now;
    r.timestamp = timestamp;
    r.qW = q[0], r.qX = q[1], r.qY = q[2], r.qZ = q[3];
    r.userAccelX = s->userAcceleration[0], r.userAccelY = s->userAcceleration[1];
    r.userAccelZ = s->userAcceleration[2];
    r.rotationRateX = s->rotationRate[0], r.rotationRateY = s->rotationRate[1], r.rotationRateZ = s->rotationRate[2];
    r.magneticFieldCalibrationLevel = int8_t(level);
    r.heading = 0, r.trueheading = -1.0f, r.accuracy = 180.0f, r.mode = 4, r.clientID = 0;
    r.setFlags(uint16_t(status));
    QJBinaryLog::instance().write(r);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::DeviceMotion* m = item.mutableDeviceMotion();
        m->timestamp = timestamp, m->has.timestamp = 1;
        m->quaternionW = q[0], m->has.quaternionW = 1;
        m->quaternionX = q[1], m->has.quaternionX = 1;
        m->quaternionY = q[2], m->has.quaternionY = 1;
        m->quaternionZ = q[3], m->has.quaternionZ = 1;
        m->userAccelerationX = s->userAcceleration[0], m->has.userAccelerationX = 1;
        m->userAccelerationY = s->userAcceleration[1], m->has.userAccelerationY = 1;
        m->userAccelerationZ = s->userAcceleration[2], m->has.userAccelerationZ = 1;
        m->rotationRateX = s->rotationRate[0], m->has.rotationRateX = 1;
        m->rotationRateY = s->rotationRate[1], m->has.rotationRateY = 1;
        m->rotationRateZ = s->rotationRate[2], m->has.rotationRateZ = 1;
        m->magneticFieldX = 0, m->has.magneticFieldX = 1;
        m->magneticFieldY = 0, m->has.magneticFieldY = 1;
        m->magneticFieldZ = 0, m->has.magneticFieldZ = 1;
        m->magneticFieldCalibrationLevel = level, m->has.magneticFieldCalibrationLevel = 1;
        m->magneticHeading = 0, m->has.magneticHeading = 1;
        m->trueHeading = -1.0f, m->has.trueHeading = 1;
        m->accuracy = 180.0f, m->has.accuracy = 1;
        m->mode = 4, m->has.mode = 1;
        m->clientID = 0, m->has.clientID = 1;
        m->status = status, m->has.status = 1;
    });
}
