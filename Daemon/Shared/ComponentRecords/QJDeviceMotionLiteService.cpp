#include "Daemon/Shared/ComponentRecords/QJDeviceMotionLiteService.h"

#include "Shared/Motion/IO/QJIoHidInterface.h"

QJDeviceMotionLiteService::QJDeviceMotionLiteService()
    : QJMotionNotifier("DeviceMotionLite", kNotificationCount), hidInterface(QJIoHidInterface::instance()) {}

QJDeviceMotionLiteService& QJDeviceMotionLiteService::instance() {
    // Once-only: concurrent first calls make one object, published only once it is whole.
    static QJDeviceMotionLiteService* sInstance = new QJDeviceMotionLiteService();
    return *sInstance;
}
