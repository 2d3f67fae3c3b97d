/*
 * Chooses and builds the process's one gyro calibration database, gives the optional operations
 * their default answers, and turns calibration controller notifications into calls on a database
 * that follows runs. The choice combines the device's capability word, the kind of build and the
 * motion settings, and is made once. The run-following part subscribes in its constructor, and
 * from then on each notification goes through one switch to a virtual operation, with fRunOpen
 * deciding whether the closing of a run is passed on.
 */
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabase.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseLocal.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseLocalMultiRun.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseLocalNonlinear.h"

#include <climits>
#include <mutex>

namespace {

PVLogRef genericLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Generic");
    return log;
}

} // namespace

QJGyroCalibrationDatabase::QJGyroCalibrationDatabase(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : Type::Notifier(Type::kServiceName, universe) {}

QJGyroCalibrationDatabase::~QJGyroCalibrationDatabase() = default;

std::string QJGyroCalibrationDatabase::notificationName(Type::Notification n) {
    return std::to_string(int(n));
}

std::optional<std::string> QJGyroCalibrationDatabase::dumpDatabase(const std::string&) {
    return std::nullopt;
}

bool QJGyroCalibrationDatabase::getGyroStats(QJMotionTypeRotationRate&, QJMotionTypeRotationRate&,
                                             QJMotionTypeRotationRate&, bool) {
    QJ_COMMON_LOG(genericLog(), kPVLogTypeDefault, 2, "Warning: Not implemented.");
    // The three outputs stay as the caller passed them, so the return value alone tells that
    // nothing was filled in.
    return false;
}

int32_t QJGyroCalibrationDatabase::getMaxDynamicTemperature() {
    QJ_COMMON_LOG(genericLog(), kPVLogTypeDefault, 2, "Warning: Not implemented.");
    return INT_MIN;
}

bool QJGyroCalibrationDatabase::getLastMiniCalibration(double&) const {
    return false;
}

// A database is picked only if the device has the capability and the setting allows it. With bits
// 12 and 10 both set (0x1400), a UI build without settings gets Nonlinear; turning
// EnableGyroNonlinearCalibration off gives MultiRun, and turning both off gives Local. A
// capability word of 0 gives Local whatever the settings say.
QJGyroCalibrationDatabase::Kind QJGyroCalibrationDatabase::choose(uint64_t capabilities, bool isNonUI,
                                                                  const QJMotionSettings& settings) {
    bool nonlinear = !isNonUI;
    bool multiRun = !isNonUI;
    settings.getBool("EnableGyroNonlinearCalibration", nonlinear);
    settings.getBool("EnableGyroMultiRunCalibration", multiRun);
    const QJPlatformInfo::MotionCapabilities caps{capabilities};
    const bool nonlinearity = caps.gyroNonlinearity();
    const bool multiRunSupport = caps.gyroMultiRunCalibration();
    QJ_COMMON_LOG(genericLog(), kPVLogTypeDefault, 2,
                  "Creating GyroCalibrationDatabaseLocal with isNonUI,%{public}u, "
                  "enableGyroNonlinearCalibration,%{public}u, enableGyroMultiRunCalibration,%{public}u, "
                  "gyroNonlinearity,%{public}u, gyroMultiRunCalibration,%{public}u",
                  unsigned(isNonUI), unsigned(nonlinear), unsigned(multiRun), unsigned(nonlinearity),
                  unsigned(multiRunSupport));
    if (nonlinearity && nonlinear)
        return Kind::Nonlinear;
    if (multiRunSupport && multiRun)
        return Kind::MultiRun;
    return Kind::Local;
}

QJGyroCalibrationDatabase*
QJGyroCalibrationDatabase::createInUniverse(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    static std::once_flag once;
    static QJGyroCalibrationDatabase* database = nullptr;
    // Callers that arrive together wait here until the database is built. Later callers get the
    // same pointer, and their universe argument has no effect.
    std::call_once(once, [&] {
        auto settings = QJMotionCore::getSettings();
        const Kind kind =
            choose(QJPlatformInfo::motionCaps().word, QJPlatformInfo::isNonUIBuild(), *settings);
        if (kind == Kind::Nonlinear)
            database = new QJGyroCalibrationDatabaseLocalNonlinear(universe);
        else if (kind == Kind::MultiRun)
            database = new QJGyroCalibrationDatabaseLocalMultiRun(universe);
        else
            database = new QJGyroCalibrationDatabaseLocal(universe);
    });
    return database;
}

bool QJGyroCalibrationDatabase::isAvailable(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // The first call settles the answer for the whole process: a null universe, or one without a
    // vendor, fixes it at false for later callers too.
    static const bool available =
        universe && universe->vendor() && universe->vendor()->isServiceEnabled(Type::kServiceName);
    return available;
}

QJSensorCalibrationDatabase::QJSensorCalibrationDatabase(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                         const QJMotionSettings* settings) {
    if (!universe->isIsolated()) {
        // The callback has no captures and gets the object back through the context pointer, which
        // is the base class pointer passed below and must be cast back to that same type.
        fClient = Controller::Client::create(
            [](int, const Controller::Notification& n, const Controller::NotificationData& data,
               void* context) {
                static_cast<QJSensorCalibrationDatabase*>(context)->onSensorCalibrationControllerNotification(
                    n, data);
            },
            this, universe);
        // Relies on the notification numbers being contiguous from the first name to the last. A
        // notification added after LastMiniCalibration would need this bound moved as well as a
        // case in the switch.
        for (int n = Controller::StartCalibration; n <= Controller::LastMiniCalibration; ++n)
            fClient->registerForNotification(Controller::Notification(n));
    }
    // Keeps the shared settings alive while the raw pointer is in use. Both go at the end of the
    // constructor, so the flag is read once and later changes to the setting are not seen.
    std::shared_ptr<const QJMotionSettings> owned;
    if (!settings) {
        owned = QJMotionCore::getSettings();
        settings = owned.get();
    }
    if (settings)
        settings->getBool("KeepAllSensorCalibrationRoundsInDb", fKeepAllRounds);
}

QJSensorCalibrationDatabase::~QJSensorCalibrationDatabase() = default;

void QJSensorCalibrationDatabase::onSensorCalibrationControllerNotification(
    Controller::Notification n, const Controller::NotificationData& data) {
    // The one flag in the data changes meaning with the notification: user initiated for
    // StartCalibration, urgent for BeginRun. Only LastMiniCalibration uses the time.
    switch (n) {
    case Controller::StartCalibration:
        startCalibration(data.flag);
        break;
    case Controller::Teardown:
        teardown();
        break;
    case Controller::BeginRun:
        fRunOpen = true;
        beginRun(data.flag);
        break;
    case Controller::AbortRun:
    case Controller::EndRun:
        // Only a run heard begun can be closed; a second closing is a replayed older run's.
        if (!fRunOpen) {
            QJ_COMMON_LOG(genericLog(), kPVLogTypeDefault, 2, "Ignoring %{public}s with no run begun",
                          n == Controller::AbortRun ? "AbortRun" : "EndRun");
            break;
        }
        // Cleared before the operation runs, so one BeginRun lets through one closing: after
        // BeginRun, EndRun, AbortRun the database sees beginRun and endRun, and the AbortRun is
        // dropped.
        fRunOpen = false;
        if (n == Controller::AbortRun)
            abortRun();
        else
            endRun();
        break;
    case Controller::LastMiniCalibration:
        setLastMiniCalibration(data.time);
        break;
    default:
        break;
    }
}
