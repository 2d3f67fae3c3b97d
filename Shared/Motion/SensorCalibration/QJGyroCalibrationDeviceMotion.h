#pragma once
// What the gyro databases that follow calibration runs share: device motion is kept running while a
// calibration runs (its samples are not used) by a mode-19 dispatcher on the database's silo whose
// callback does nothing. The hook adds (true) or removes (false) it; the platform's hook adds it on the
// motion thread at 1 s, asynchronously, and removes it there synchronously. Database silo.
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <functional>
#include <memory>

class QJSilo;

namespace QJGyroCalibrationDeviceMotion {
using Hook = std::function<void(QJMotionNotifier::Dispatcher* dispatcher, bool add)>;
Hook platformHook();
// Logs "Starting gyro calibration, user initiated, %d"; held must be empty (a broken invariant else).
void start(bool userInitiated, std::unique_ptr<QJMotionNotifier::Dispatcher>& held,
           const std::shared_ptr<QJSilo>& silo, const Hook& hook);
// Logs "Stopped gyro calibration"; removes and destroys the held dispatcher, if any.
void stop(std::unique_ptr<QJMotionNotifier::Dispatcher>& held, const Hook& hook);
} // namespace QJGyroCalibrationDeviceMotion
