/*
 * Writes sensor samples and coprocessor reports to two logs, as a typed record in the binary log
 * and as an item in the motion-sensor log. QJMotionCoprocessorReplayLog subscribes to up to three
 * sensors for as long as it lives, and its callbacks pass each sample to the writers. The report
 * writers pick fields out of raw bytes at fixed offsets through JXByteReader, so those offsets
 * must follow the report layout. In the motion-sensor items an optional value counts as present
 * through its has bit, which is why values and bits are set in pairs.
 */
#include "Daemon/Motion/Utilities/QJMotionCoprocessorLogging.h"

#include "Daemon/Motion/Swimming/JXMslNonlinearBiasFitItem.h"
#include "Daemon/Motion/Utilities/JXByteReader.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslAccelAccessory.h"
#include "Shared/Motion/Msl/JXMslCompassDeviceMotion.h"
#include "Shared/Motion/Msl/JXMslFitnessStatus.h"
#include "Shared/Motion/Msl/JXMslGyroMagnetometer.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslMotionState.h"
#include "Shared/Motion/Msl/JXMslPressureRotation.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJGyro.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"
#include "Shared/Motion/Notifiers/QJPressure.h"

namespace {

// The item with the current absolute time, handed to the motion-sensor logger when there is one.
template <class Fill> void logItem(Fill fill) {
    // Without a logger the fill callback is not run at all, so it must hold nothing but work for
    // the item. With one, it runs before logItem returns, which is what lets callers capture their
    // locals by reference.
    JXMsl::Logger* logger = JXMsl::Logger::instance();
    if (!logger)
        return;
    JXMsl::Item item;
    item.cftime = PVAbsoluteTimeGetCurrent(), item.has.cftime = 1;
    fill(item);
    logger->logItem(item);
}

void onAccel(const QJAccelerometer::Sample* s, void*) {
    QJMotionCoprocessorLogging::writeAccelerometerSample(*s);
}

void onGyro(const QJGyro::Sample* s, void*) {
    QJMotionCoprocessorLogging::writeGyroSample(*s);
}

void onPressure(const QJPressure::Sample* s, void*) {
    QJBinaryLogTypes::PressureJuniperEmu record;
    // Time is the absolute time of writing, while timestamp is the one the sensor gave the sample;
    // the two should not be mixed.
    record.Time = PVAbsoluteTimeGetCurrent();
    record.timestamp = s->timestamp, record.pressure = s->pressure, record.temperature = s->temperature;
    QJBinaryLog::instance().write(record);
    logItem([&](JXMsl::Item& item) {
        // The measured fields sit in the common Pressure part reached through mutableSuper(), not
        // in the enclosing item itself.
        JXMsl::Pressure* pressure = item.mutablePressureJuniperEmu()->mutableSuper();
        pressure->timestamp = s->timestamp, pressure->has.timestamp = 1;
        pressure->pressure = s->pressure, pressure->has.pressure = 1;
        pressure->temperature = s->temperature, pressure->has.temperature = 1;
    });
}

} // namespace

// Keeps each sensor pointer beside the dispatcher registered with it, so the destructor can
// unregister exactly what the constructor registered. The sensors are given the addresses of these
// members, so the struct must stay in place until they are removed; allocating it on the heap
// keeps the addresses fixed.
struct QJMotionCoprocessorReplayLog::Dispatchers {
    QJAccelerometer* accelerometer;
    QJGyro* gyro;
    QJPressure* barometer;
    CallbackDispatcher<QJAccelerometer::Sample> accel{&onAccel, nullptr};
    CallbackDispatcher<QJGyro::Sample> rotation{&onGyro, nullptr};
    CallbackDispatcher<QJPressure::Sample> pressure{&onPressure, nullptr};
};

QJMotionCoprocessorReplayLog::QJMotionCoprocessorReplayLog(QJAccelerometer* accelerometer, QJGyro* gyro,
                                                           QJPressure* barometer)
    : fDispatchers(new Dispatchers{accelerometer, gyro, barometer}) {
    // A null sensor is simply left out: its dispatcher exists but is never registered, and the
    // destructor makes the same check.
    if (accelerometer)
        accelerometer->addDispatcher(0, &fDispatchers->accel, 0.01);
    if (gyro)
        gyro->addDispatcher(0, &fDispatchers->rotation, 0.01);
    if (barometer)
        barometer->addDispatcher(0, &fDispatchers->pressure, 0.04);
}

QJMotionCoprocessorReplayLog::~QJMotionCoprocessorReplayLog() {
    // Removal has to come before the dispatchers are freed, since the sensors were given pointers
    // to them.
    if (fDispatchers->accelerometer)
        fDispatchers->accelerometer->removeDispatcher(0, &fDispatchers->accel);
    if (fDispatchers->gyro)
        fDispatchers->gyro->removeDispatcher(0, &fDispatchers->rotation);
    if (fDispatchers->barometer)
        fDispatchers->barometer->removeDispatcher(0, &fDispatchers->pressure);
}

namespace QJMotionCoprocessorLogging {

void writeAccelerometerSample(const QJAccelerometer::Sample& s) {
    QJBinaryLogTypes::AccelJuniperEmu record;
    record.Time = PVAbsoluteTimeGetCurrent();
    record.x = s.acceleration.x, record.y = s.acceleration.y, record.z = s.acceleration.z;
    record.timestamp = s.timestamp;
    QJBinaryLog::instance().write(record);
    logItem([&](JXMsl::Item& item) {
        // As with pressure, the axes and timestamp go into the common Accel part of the item.
        JXMsl::Accel* accel = item.mutableAccelJuniperEmu()->mutableSuper();
        accel->timestamp = s.timestamp, accel->has.timestamp = 1;
        accel->x = s.acceleration.x, accel->has.x = 1;
        accel->y = s.acceleration.y, accel->has.y = 1;
        accel->z = s.acceleration.z, accel->has.z = 1;
    });
}

void writeGyroSample(const QJGyro::Sample& s, bool withSync) {
    QJBinaryLogTypes::GyroJuniperEmu record;
    record.Time = PVAbsoluteTimeGetCurrent();
    record.timestamp = s.timestamp;
    record.x = s.rotationRate.x, record.y = s.rotationRate.y, record.z = s.rotationRate.z;
    // The binary record holds the sample number in 16 signed bits, so it wraps: 40000 is stored as
    // -25536. The motion-sensor item below is assigned the number without this cast.
    record.sampleNum = int16_t(s.sampleNumber);
    // The binary record says what its motion-sensor-log copy says: without the flag, 0.
    record.fsync = withSync && s.triggerOn != 0;
    QJBinaryLog::instance().write(record);
    logItem([&](JXMsl::Item& item) {
        JXMsl::GyroJuniperEmu* gyro = item.mutableGyroJuniperEmu();
        gyro->timestamp = s.timestamp, gyro->has.timestamp = 1;
        gyro->x = s.rotationRate.x, gyro->has.x = 1;
        gyro->y = s.rotationRate.y, gyro->has.y = 1;
        gyro->z = s.rotationRate.z, gyro->has.z = 1;
        gyro->sampleNum = s.sampleNumber, gyro->has.sampleNum = 1;
        // Leaving the has bit clear lets a reader tell "no sync information" from "sync was off".
        // The binary record cannot make that distinction, as both are 0 there.
        if (withSync)
            gyro->fsync = s.triggerOn != 0, gyro->has.fsync = 1;
    });
}

void writeVehicleConnection(double startTime, double endTime, bool connected) {
    QJBinaryLogTypes::BTConnection record;
    // The connection's start and end come from the caller; only Time is taken here, at the moment
    // of writing.
    record.Time = PVAbsoluteTimeGetCurrent();
    record.startTime = startTime, record.endTime = endTime, record.connected = connected;
    QJBinaryLog::instance().write(record);
    logItem([&](JXMsl::Item& item) {
        JXMsl::BTConnection* bt = item.mutableBTConnection();
        bt->fStartTime = startTime, bt->has.fStartTime = 1;
        bt->fEndTime = endTime, bt->has.fEndTime = 1;
        bt->fConnected = connected, bt->has.fConnected = 1;
    });
}

void writeMotionState(const QJMotionCoprocessorInterface::MotionState& u, const uint8_t* report, size_t length) {
    // Read once and used for both logs, so the two copies of an update carry the same time and can
    // be matched.
    const double now = PVAbsoluteTimeGetCurrent();
    // A null report gives an empty reader whatever length was passed; the reads below are also
    // skipped then.
    const JXByteReader in(report, report ? length : 0);
    QJBinaryLogTypes::MotionStateUpdate r;
    r.Time = now;
    r.Motion = int32_t(u.motionType), r.conf = uint8_t(u.confidence), r.Mounted = uint8_t(u.mounted);
    r.MountedConf = uint8_t(u.mountedConfidence), r.exitState = uint8_t(u.exitState), r.turn = uint8_t(u.turn);
    r.isVehicular = u.isVehicular ? 1 : 0, r.isMoving = u.isMoving ? 1 : 0;
    // Three clocks meet here: startTime is absolute seconds, timestamp is monotonic seconds of
    // arrival, and startTimeUL is microseconds on the coprocessor's clock.
    r.startTime = u.startTime, r.timestamp = u.timestamp, r.startTimeUL = u.startTimeMicroseconds;
    r.vm = u.vectorMagnitude, r.standing = u.standing ? 1 : 0, r.machinefrequency = u.machineFrequency;
    r.strokefrequency = u.strokeFrequency, r.strokeAmplitude = u.strokeAmplitude, r.strokepower = u.strokePower;
    // The sequence number (bytes 12 to 15) and the coprocessor's current time (bytes 16 to 23)
    // exist only in the raw report, not in the decoded state. Without a report these fields and
    // caltype keep the record's defaults.
    if (report) {
        r.seq = int32_t(in.u32(12));
        r.nowUL = in.u64(16);
        r.caltype = uint8_t(u.calibrationType);
    }
    QJBinaryLog::instance().write(r);
    JXMsl::Logger::logNewItem(now, [&](JXMsl::Item& item) {
        JXMsl::MotionStateUpdate* m = item.mutableMotionStateUpdate();
        m->motionType = u.motionType, m->has.motionType = 1;
        m->confidence = u.confidence, m->has.confidence = 1;
        m->mounted = u.mounted, m->has.mounted = 1;
        m->mountedConfidence = u.mountedConfidence, m->has.mountedConfidence = 1;
        m->exitState = u.exitState, m->has.exitState = 1;
        m->turn = u.turn, m->has.turn = 1;
        m->isVehicular = u.isVehicular ? 1 : 0, m->has.isVehicular = 1;
        m->isMoving = u.isMoving ? 1 : 0, m->has.isMoving = 1;
        // The names differ from the binary record: startTime here is the coprocessor's
        // microseconds, wallStartTime the absolute seconds and hidTimestamp the monotonic arrival
        // time. Copying by matching name would mix up the clocks.
        m->startTime = u.startTimeMicroseconds, m->has.startTime = 1;
        m->wallStartTime = u.startTime, m->has.wallStartTime = 1;
        m->hidTimestamp = u.timestamp, m->has.hidTimestamp = 1;
        m->vectorMagnitude = u.vectorMagnitude, m->has.vectorMagnitude = 1;
        m->standing = u.standing ? 1 : 0, m->has.standing = 1;
        m->machineFrequency = u.machineFrequency, m->has.machineFrequency = 1;
        m->rowStrokeFrequency = u.strokeFrequency, m->has.rowStrokeFrequency = 1;
        m->rowStrokeAmplitude = u.strokeAmplitude, m->has.rowStrokeAmplitude = 1;
        m->rowStrokePower = u.strokePower, m->has.rowStrokePower = 1;
        // Goes to this log only; the binary record above is not given the vehicular confidence.
        m->vehicularConfidence = u.vehicularConfidence, m->has.vehicularConfidence = 1;
        // The has bits stay clear without a report, so a reader does not take a missing sequence
        // number for 0.
        if (report) {
            m->seq = in.u32(12), m->has.seq = 1;
            m->now = in.u64(16), m->has.now = 1;
            m->caltype = u.calibrationType, m->has.caltype = 1;
            // No writer of the log fills workoutDetectionTime.
        }
    });
}

void writeCompassCalibration(const uint8_t* report, size_t length, double arrivalTime) {
    const JXByteReader in(report, length);
    QJBinaryLogTypes::CompassCalibration record;
    record.Time = PVAbsoluteTimeGetCurrent();
    // The arrival time comes from the caller and may be earlier than Time, which is taken at
    // writing.
    record.timestamp = arrivalTime;
    // Thirteen consecutive four-byte floats start at offset 5 and end with earthDiffRatio at 53,
    // so the last byte read is 56 and a full report is 57 bytes. They are unaligned, hence the
    // reader rather than a cast.
    record.biasX = in.f32(5), record.biasY = in.f32(9), record.biasZ = in.f32(13);
    record.scaleX = in.f32(17), record.scaleY = in.f32(21), record.scaleZ = in.f32(25);
    record.poseX = in.f32(29), record.poseY = in.f32(33), record.poseZ = in.f32(37);
    record.quality = in.f32(41), record.cost = in.f32(45), record.coverage = in.f32(49);
    record.earthDiffRatio = in.f32(53);
    // The level is read as a signed byte, so 0xFF gives -1 and not 255.
    record.level = in.s8(1);
    QJBinaryLog::instance().write(record);
    logItem([&](JXMsl::Item& item) {
        JXMsl::CompassCalibration* c = item.mutableCompassCalibration();
        c->timestamp = arrivalTime, c->has.timestamp = 1;
        c->biasX = in.f32(5), c->has.biasX = 1;
        c->biasY = in.f32(9), c->has.biasY = 1;
        c->biasZ = in.f32(13), c->has.biasZ = 1;
        c->scaleX = in.f32(17), c->has.scaleX = 1;
        c->scaleY = in.f32(21), c->has.scaleY = 1;
        c->scaleZ = in.f32(25), c->has.scaleZ = 1;
        c->poseX = in.f32(29), c->has.poseX = 1;
        c->poseY = in.f32(33), c->has.poseY = 1;
        c->poseZ = in.f32(37), c->has.poseZ = 1;
        c->quality = in.f32(41), c->has.quality = 1;
        c->cost = in.f32(45), c->has.cost = 1;
        c->coverage = in.f32(49), c->has.coverage = 1;
        c->earthDiffRatio = in.f32(53), c->has.earthDiffRatio = 1;
        c->calibrationLevel = in.s8(1), c->has.calibrationLevel = 1;
        // Byte 4 is reduced to a yes or no, and is kept in this log only.
        c->apAwake = in.u8(4) != 0, c->has.apAwake = 1;
    });
}

QJBinaryLogTypes::NonlinearBiasFit nonlinearBiasFitRecord(const uint8_t* packed, size_t length) {
    // Eight segments of slope then intercept (x, y, z) from offset 4, seven boundaries at 196, the overlap
    // at 224, the error bytes from 228 (the record keeps the first 13).
    const JXByteReader in(packed, length);
    QJBinaryLogTypes::NonlinearBiasFit record;
    record.Time = PVAbsoluteTimeGetCurrent();
    for (size_t segment = 0; segment < 8; ++segment)
        for (size_t axis = 0; axis < 3; ++axis) {
            // Each segment takes 24 bytes, three slopes and then three intercepts. For segment 2,
            // axis 1, the slope is at 4 + 48 + 4 = 56, the intercept at 68, and both land at index
            // 7. The last intercept, segment 7, axis 2, is at 192 and ends just before the
            // boundaries at 196.
            record.slope[3 * segment + axis] = in.f32(4 + 24 * segment + 4 * axis);
            record.intercept[3 * segment + axis] = in.f32(16 + 24 * segment + 4 * axis);
        }
    for (size_t i = 0; i < 7; ++i)
        record.temperatures[i] = in.f32(196 + 4 * i);
    record.overlap = in.f32(224);
    for (size_t i = 0; i < 13; ++i)
        record.errorCodes[i] = in.u8(228 + i);
    return record;
}

// Takes the decoded record and the bytes it came from; both must describe the same fit, because
// the item combines values from the two.
void writeNonlinearBiasFit(const QJBinaryLogTypes::NonlinearBiasFit& record, const uint8_t* packed,
                           size_t length) {
    // Written before the logger is looked up, so the binary log gets the fit even when there is no
    // motion-sensor logger.
    QJBinaryLog::instance().write(record);
    JXMsl::Logger* logger = JXMsl::Logger::instance();
    if (!logger)
        return;
    std::unique_ptr<JXMsl::Item> item = JXMsl::makeNonlinearBiasFitItem(record);
    if (JXMsl::NonlinearBiasFit* fit = item->nonlinearBiasFit.get()) {
        // The coprocessor's own error bytes (six per axis, from 228), not the record's first 13.
        const JXByteReader in(packed, length);
        // The list is emptied first because the new bytes are appended; any entries made from the
        // record would otherwise stay in front of them.
        fit->error.clear();
        // Six bytes for each of three axes make 18, read from offsets 228 to 245, so packed needs
        // 246 bytes to hold them all.
        for (size_t i = 0; i < 18; ++i)
            fit->error.push_back(in.u8(228 + i));
    }
    logger->logItem(*item);
}

} // namespace QJMotionCoprocessorLogging
