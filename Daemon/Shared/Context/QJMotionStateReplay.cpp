#include "Daemon/Shared/Context/QJMotionStateReplay.h"

#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslAccelAccessory.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslLocationFallHint.h"
#include "Shared/Motion/Msl/JXMslMotionState.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"

namespace QJMotionStateReplay {

std::atomic<uint32_t>& batchCounter() {
    static std::atomic<uint32_t> counter{0};
    return counter;
}

void logAccelBatch(double timestamp, float x, float y, float z, uint32_t batch) {
    QJBinaryLogTypes::AccelBatch record;
    record.Time = PVAbsoluteTimeGetCurrent();
    record.timestamp = timestamp;
    record.x = x, record.y = y, record.z = z;
    record.batch = int32_t(batch);
    QJBinaryLog::instance().write(record);
    JXMsl::Logger::logNewItem(PVAbsoluteTimeGetCurrent(), [&](JXMsl::Item& item) {
        JXMsl::AccelBatch* accel = item.mutableAccelBatch();
        accel->timestamp = timestamp, accel->has.timestamp = 1;
        accel->x = x, accel->has.x = 1;
        accel->y = y, accel->has.y = 1;
        accel->z = z, accel->has.z = 1;
        accel->batch = batch, accel->has.batch = 1;
    });
}

void logLocation(const QJDaemonLocation& location, bool withLatLong) {
    // Copies: the location record is packed.
    QJBinaryLogTypes::LocationJuniperEmu record;
    record.Time = PVAbsoluteTimeGetCurrent();
    record.locationType = uint8_t(location.type);
    record.speed = location.speed, record.speedAccuracy = location.speedAccuracy;
    record.latitude = withLatLong ? double(location.coordinate.latitude) : 0;
    record.longitude = withLatLong ? double(location.coordinate.longitude) : 0;
    record.horizontalAccuracy = location.horizontalAccuracy;
    record.altitude = location.altitude, record.verticalAccuracy = location.verticalAccuracy;
    record.course = location.course, record.courseAccuracy = location.courseAccuracy;
    record.timestamp = location.timestamp;
    record.locationLoggingEnabled = withLatLong;
    QJBinaryLog::instance().write(record);
    JXMsl::Logger::logNewItem(record.Time, [&](JXMsl::Item& item) {
        // The item's own time is the write's; the sub-message carries the location's.
        JXMsl::LocationJuniperEmu* l = item.mutableLocationJuniperEmu();
        l->timestamp = record.timestamp, l->has.timestamp = 1;
        l->type = uint32_t(location.type), l->has.type = 1;
        l->speed = record.speed, l->has.speed = 1;
        l->speedAccuracy = record.speedAccuracy, l->has.speedAccuracy = 1;
        l->latitude = record.latitude, l->has.latitude = 1;
        l->longitude = record.longitude, l->has.longitude = 1;
        l->horizontalAccuracy = record.horizontalAccuracy, l->has.horizontalAccuracy = 1;
        l->altitude = record.altitude, l->has.altitude = 1;
        l->verticalAccuracy = record.verticalAccuracy, l->has.verticalAccuracy = 1;
        l->course = record.course, l->has.course = 1;
        l->courseAccuracy = record.courseAccuracy, l->has.courseAccuracy = 1;
        l->locationLoggingEnabled = withLatLong ? 1 : 0, l->has.locationLoggingEnabled = 1;
    });
}

void logTouch(bool touched, double timestamp) {
    QJBinaryLogTypes::TouchJuniperEmu record;
    record.Time = PVAbsoluteTimeGetCurrent();
    record.touchDetected = touched;
    record.timestamp = timestamp;
    QJBinaryLog::instance().write(record);
    JXMsl::Logger::logNewItem(PVAbsoluteTimeGetCurrent(), [&](JXMsl::Item& item) {
        JXMsl::TouchJuniperEmu* touch = item.mutableTouchJuniperEmu();
        touch->timestamp = timestamp, touch->has.timestamp = 1;
        touch->touchDetected = touched, touch->has.touchDetected = 1;
    });
}

void logVibration(bool vibrating) {
    QJBinaryLogTypes::VibrationEvent record;
    record.Time = PVAbsoluteTimeGetCurrent();
    record.isDeviceVibrating = vibrating;
    QJBinaryLog::instance().write(record);
    JXMsl::Logger::logNewItem(PVAbsoluteTimeGetCurrent(), [&](JXMsl::Item& item) {
        JXMsl::VibrationEvent* vibration = item.mutableVibrationEvent();
        vibration->isDeviceVibrating = vibrating, vibration->has.isDeviceVibrating = 1;
    });
}

} // namespace QJMotionStateReplay
