/*
 * Bridges the service runtime to the calibration controller. beginService obtains the shared
 * controller, and client requests that come before it are silently dropped.
 */
#include "Shared/Motion/SensorCalibration/QJSensorCalibrationControllerAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Motion/SensorCalibration/QJSensorCalibrationController.h"

#include <mutex>

QJSensorCalibrationControllerAdapter::QJSensorCalibrationControllerAdapter()
    : QJNotifierServiceAdapter(&QJSensorCalibrationControllerNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

// The function-local static creates the silo on the first call, even when threads race, and later
// calls return the same one.
QJSiloRef QJSensorCalibrationControllerAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJSensorCalibrationControllerSilo");
    return silo;
}

bool QJSensorCalibrationControllerAdapter::isSupported() {
    return QJPlatformInfo::motionCaps().bit(kCapabilityBit);
}

void QJSensorCalibrationControllerAdapter::beginService() {
    if (!fController)
        fController = QJSensorCalibrationController::instance(universe());
    // Only a raw pointer is handed over here, so fController must hold its reference while the
    // notifier is adopted.
    setAdaptedNotifier(fController.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJSensorCalibrationControllerAdapter::endService() {
    if (fController)
        fController->shutdown();
}

void QJSensorCalibrationControllerAdapter::startMiniCalibration(bool userInitiated) {
    // The bool from start is discarded, so the caller learns nothing of the outcome here.
    if (fController)
        (void)fController->start(userInitiated);
}

void QJSensorCalibrationControllerAdapter::setUrgentCalFlag(bool flag) {
    if (fController)
        fController->setUrgentCalFlag(flag);
}

void QJSensorCalibrationControllerRegisterService() {
    static std::once_flag once;
    // Concurrent callers block until the first registration has finished.
    std::call_once(once, [] {
        QJRegisterServiceClass<QJSensorCalibrationControllerAdapter>("QJSensorCalibrationControllerAdapter");
    });
}
