/*
 * Holds device motion on for the length of a gyro calibration. start makes a dispatcher, stores it
 * in the caller's held pointer and hands its raw address to the hook; stop runs the same steps
 * backwards, hook first and destruction last. The held pointer is the only state, so a start must
 * be followed by a stop before the next start.
 */
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDeviceMotion.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/QJDeviceMotionProperties.h"
#include "Shared/Motion/Notifiers/QJDeviceMotion.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationLog.h"

QJGyroCalibrationDeviceMotion::Hook QJGyroCalibrationDeviceMotion::platformHook() {
    return [](QJMotionNotifier::Dispatcher* dispatcher, bool add) {
        if (add)
            QJMotionCore::runAsync([dispatcher] {
                // The instance is looked up when the block runs; if there is none, nothing is
                // added.
                if (QJDeviceMotion* dm = QJDeviceMotion::instance())
                    dm->addDeviceMotionDispatcher(dispatcher, 1.0);
            });
        else if (QJDeviceMotion* dm = QJDeviceMotion::instance())
            dm->removeDeviceMotionDispatcher(dispatcher);
    };
}

void QJGyroCalibrationDeviceMotion::start(bool userInitiated,
                                          std::unique_ptr<QJMotionNotifier::Dispatcher>& held,
                                          const std::shared_ptr<QJSilo>& silo, const Hook& hook) {
    QJ_COMMON_LOG(QJGyroCalibrationLog(), kPVLogTypeDefault, 2,
                  "Starting gyro calibration, user initiated, %d", int(userInitiated));
    PV_ASSERT_MSG(!held, "!fDeviceMotionDispatcher");
    auto dispatcher = std::make_unique<SiloDispatcher<QJDeviceMotion::Sample>>(
        silo, [](const QJDeviceMotion::Sample*, void*) {}, nullptr);
    dispatcher->setProperties(QJDeviceMotionProperties::initWithMode(19));
    // Ownership moves to the caller before the hook sees the address, so the pointer it registers
    // belongs to an object that lives on after this function returns.
    held = std::move(dispatcher);
    if (hook)
        hook(held.get(), true);
}

void QJGyroCalibrationDeviceMotion::stop(std::unique_ptr<QJMotionNotifier::Dispatcher>& held,
                                         const Hook& hook) {
    QJ_COMMON_LOG(QJGyroCalibrationLog(), kPVLogTypeDefault, 2, "Stopped gyro calibration");
    // A stop without a start only logs; the hook is not called with null.
    if (!held)
        return;
    // Removal comes before the reset, because the hook needs the address of a dispatcher that
    // still exists.
    if (hook)
        hook(held.get(), false);
    held.reset();
}
