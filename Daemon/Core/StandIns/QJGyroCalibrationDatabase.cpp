/*
 * Holds the last gyro bias fit it was given, posts it to clients and answers synchronous questions
 * about it. setBiasFit() stores and posts under the notifier's mutex, and the adapter's
 * syncgetBiasFit() reads the same stored copy through adaptee(). The client opened on the
 * calibration controller feeds nothing into that fit.
 */
#include "Daemon/Core/StandIns/QJGyroCalibrationDatabase.h"

#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

using Type = QJGyroCalibrationDatabase_Type;

namespace {

PVLogRef calibrationLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "SensorCalibration");
    return log;
}

} // namespace

QJGyroCalibrationDatabase::QJGyroCalibrationDatabase(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJStandInNotifier(universe, {{Type::kNotificationBiasFit, "BiasFit"}}) {
    // In an isolated universe fControllerClient stays null and no controller is contacted; storing
    // and posting fits works all the same.
    if (universe->isIsolated())
        return;
    using Controller = QJSensorCalibrationController_Type;
    fControllerClient = Controller::Client::create(
        [](int, const Controller::Notification& n, const Controller::NotificationData&, void*) {
            PVLOG_DEBUG(calibrationLog(), "calibration controller notification %{public}d", int(n));
        },
        this, universe);
    // Relies on the controller's notifications being consecutive from StartCalibration to
    // LastMiniCalibration; one numbered outside that range would not be registered.
    for (int n = Controller::StartCalibration; n <= Controller::LastMiniCalibration; ++n)
        fControllerClient->registerForNotification(Controller::Notification(n));
}

void QJGyroCalibrationDatabase::setBiasFit(const QJGyroBiasFitRecord& fit) {
    // One lock covers both steps, so biasFit() cannot return the new fit before it has been handed
    // to the notifier.
    MutexLock lock(mutex());
    fFit = fit;
    notifyClientsWithData(Type::kNotificationBiasFit, fit, true);
}

std::optional<QJGyroBiasFitRecord> QJGyroCalibrationDatabase::biasFit() {
    MutexLock lock(mutex());
    return fFit;
}

QJGyroCalibrationDatabaseAdapter::QJGyroCalibrationDatabaseAdapter()
    : QJStandInNotifierAdapter(&QJGyroCalibrationDatabaseNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

void QJGyroCalibrationDatabaseAdapter::dumpDatabaseWithReply(std::string dumpName,
                                                             QJReply<void(std::string)> reply) {
    PVLOG_DEFAULT(calibrationLog(), "No gyro calibration database to dump (%{public}s)", dumpName.c_str());
    // Replies at once, so a caller waiting for the dump is not left hanging.
    reply(std::string());
}

void QJGyroCalibrationDatabaseAdapter::startFactoryGYTT() {
    PVLOG_DEFAULT(calibrationLog(), "No gyro calibration database: the factory table is not rebuilt");
}

PVDictionaryRef QJGyroCalibrationDatabaseAdapter::syncgetBiasFit() {
    auto* database = adaptee();
    // A missing adaptee and a fit not yet set both end as nullopt, hence as a null dictionary.
    const auto fit = database ? database->biasFit() : std::nullopt;
    if (!fit)
        return nullptr;
    return PVDictionary::create({{"lastMiniCal", PVNumber::createDouble(fit->lastMiniCalibrationTime)}});
}

int32_t QJGyroCalibrationDatabaseAdapter::syncgetNonFactoryRoundCount() {
    return 0;
}

void QJGyroCalibrationDatabaseRegisterService() {
    static std::once_flag once;
    std::call_once(once, [] {
        QJRegisterServiceClass<QJGyroCalibrationDatabaseAdapter>("QJGyroCalibrationDatabaseAdapter");
    });
}
