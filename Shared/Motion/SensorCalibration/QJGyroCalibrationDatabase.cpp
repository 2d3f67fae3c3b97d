#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabase.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseLocal.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseLocalMultiRun.h"

#include <climits>
#include <mutex>

namespace {

PVLogRef genericLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Generic");
    return log;
}

PVLogRef sensorsLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Sensors");
    return log;
}

// Follows the controller's runs while the database that would collect their samples (the nonlinear
// one) is not built: the controller starts with it and its phases are logged.
class RunFollower final : public QJSensorCalibrationDatabase {
public:
    using QJSensorCalibrationDatabase::QJSensorCalibrationDatabase;
    void startCalibration(bool userInitiated) override { log("StartCalibration", userInitiated); }
    void teardown() override { log("Teardown", false); }
    void beginRun(bool isUrgent) override { log("BeginRun", isUrgent); }
    void abortRun() override { log("AbortRun", false); }
    void endRun() override { log("EndRun", false); }
    void setLastMiniCalibration(double time) override {
        PVLOG_DEBUG(sensorsLog(), "Gyro calibration runs: last mini calibration %{public}f", time);
    }

private:
    static void log(const char* phase, bool flag) {
        PVLOG_DEFAULT(sensorsLog(), "Gyro calibration runs: %{public}s,%{public}d (not collected)", phase,
                      int(flag));
    }
};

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
    return false;
}

int32_t QJGyroCalibrationDatabase::getMaxDynamicTemperature() {
    QJ_COMMON_LOG(genericLog(), kPVLogTypeDefault, 2, "Warning: Not implemented.");
    return INT_MIN;
}

bool QJGyroCalibrationDatabase::getLastMiniCalibration(double&) const {
    return false;
}

QJGyroCalibrationDatabase::Kind QJGyroCalibrationDatabase::choose(uint64_t capabilities, bool isNonUI,
                                                                  const QJMotionSettings& settings) {
    bool nonlinear = !isNonUI;
    bool multiRun = !isNonUI;
    settings.getBool("EnableGyroNonlinearCalibration", nonlinear);
    settings.getBool("EnableGyroMultiRunCalibration", multiRun);
    const bool nonlinearity = (capabilities >> kNonlinearityBit) & 1u;
    const bool multiRunSupport = (capabilities >> kMultiRunBit) & 1u;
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
    std::call_once(once, [&] {
        auto settings = QJMotionCore::getSettings();
        const Kind kind =
            choose(QJPlatformInfo::motionCaps().word, QJPlatformInfo::isNonUIBuild(), *settings);
        if (kind == Kind::MultiRun) {
            database = new QJGyroCalibrationDatabaseLocalMultiRun(universe);
            return;
        }
        if (kind == Kind::Nonlinear) {
            // The nonlinear database is not built: the single-table one serves, and the controller's
            // runs are followed so that it still starts and announces them.
            PVLOG_DEFAULT(genericLog(), "The nonlinear gyro calibration database is not available; using "
                                        "the single-table database");
            static auto* follower = new RunFollower(universe);
            (void)follower;
        }
        database = new QJGyroCalibrationDatabaseLocal(universe);
    });
    return database;
}

bool QJGyroCalibrationDatabase::isAvailable(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    static const bool available =
        universe && universe->vendor() && universe->vendor()->isServiceEnabled(Type::kServiceName);
    return available;
}

QJSensorCalibrationDatabase::QJSensorCalibrationDatabase(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                         const QJMotionSettings* settings) {
    if (!universe->isIsolated()) {
        fClient = Controller::Client::create(
            [](int, const Controller::Notification& n, const Controller::NotificationData& data,
               void* context) {
                static_cast<QJSensorCalibrationDatabase*>(context)->onSensorCalibrationControllerNotification(
                    n, data);
            },
            this, universe);
        for (int n = Controller::StartCalibration; n <= Controller::LastMiniCalibration; ++n)
            fClient->registerForNotification(Controller::Notification(n));
    }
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
    switch (n) {
    case Controller::StartCalibration:
        startCalibration(data.flag);
        break;
    case Controller::Teardown:
        teardown();
        break;
    case Controller::BeginRun:
        beginRun(data.flag);
        break;
    case Controller::AbortRun:
        abortRun();
        break;
    case Controller::EndRun:
        endRun();
        break;
    case Controller::LastMiniCalibration:
        setLastMiniCalibration(data.time);
        break;
    default:
        break;
    }
}
