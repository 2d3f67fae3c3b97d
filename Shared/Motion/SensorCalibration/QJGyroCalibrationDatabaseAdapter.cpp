/*
 * Puts the process's gyro calibration database behind a service: beginService fetches and adopts
 * it, the protocol methods forward to it, and endService shuts it down. The adapter borrows the
 * database and does not delete it. Until beginService has set the pointer, the queries give
 * neutral answers such as false, 0, INT32_MIN or an empty value, and the one-way calls leave the
 * database alone.
 */
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/SensorCalibration/QJGyroBiasLog.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabase.h"

#include <cfloat>
#include <cstdint>
#include <mutex>

QJGyroCalibrationDatabaseVantagedAdapter::QJGyroCalibrationDatabaseVantagedAdapter()
    : QJNotifierServiceAdapter(&QJGyroCalibrationDatabaseNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

// The silo is made on the first call and shared by later ones, so work sent through it from
// different places runs on the same silo.
QJSiloRef QJGyroCalibrationDatabaseVantagedAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJGyroCalibrationDatabaseSilo");
    return silo;
}

bool QJGyroCalibrationDatabaseVantagedAdapter::isSupported() {
    static const bool supported =
        (QJPlatformInfo::motionProviders() & QJPlatformInfo::kMotionProviderGyro) != 0;
    return supported;
}

void QJGyroCalibrationDatabaseVantagedAdapter::beginService() {
    // A pointer that is already set is kept, whether it came from an earlier beginService or from
    // useDatabaseForTesting.
    if (!fDatabase)
        fDatabase = QJGyroCalibrationDatabase::createInUniverse(universe());
    setAdaptedNotifier(fDatabase);
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJGyroCalibrationDatabaseVantagedAdapter::endService() {
    // The pointer stays set after the shutdown, because the database lives as long as the process.
    if (fDatabase)
        fDatabase->shutdown();
}

void QJGyroCalibrationDatabaseVantagedAdapter::dumpDatabaseWithReply(std::string dumpName,
                                                                     QJReply<void(std::string)> reply) {
    std::optional<std::string> path = fDatabase ? fDatabase->dumpDatabase(dumpName) : std::nullopt;
    // A caller that gave a reply hears back in each case; an empty string means that there was no
    // database or that no copy was made.
    if (reply)
        reply(path.value_or(std::string()));
}

void QJGyroCalibrationDatabaseVantagedAdapter::startFactoryGYTT() {
    if (fDatabase)
        fDatabase->startFactoryGYTT();
}

std::optional<QJMotionTypeGyroBiasFit> QJGyroCalibrationDatabaseVantagedAdapter::syncgetBiasFitRecord() {
    QJMotionTypeGyroBiasFit fit;
    // Set before the call, because a database may fill in the fit and leave this field alone, as
    // the single-table one does. The lowest double then tells the client that no mini calibration
    // is known.
    fit.lastMiniCalibrationTime = -DBL_MAX;
    if (!fDatabase || !fDatabase->getBiasFit(fit))
        return std::nullopt;
    return fit;
}

PVDictionaryRef QJGyroCalibrationDatabaseVantagedAdapter::syncgetBiasFit() {
    const auto fit = syncgetBiasFitRecord();
    if (!fit)
        return nullptr;
    return PVDictionary::create({{"lastMiniCal", PVNumber::createDouble(fit->lastMiniCalibrationTime)}});
}

int32_t QJGyroCalibrationDatabaseVantagedAdapter::syncgetNonFactoryRoundCount() {
    return fDatabase ? fDatabase->getNonFactoryRoundCount() : 0;
}

// Despite its name, delta is a second full set of statistics and not a difference; nothing here
// subtracts. With isDynamic true and isDeltaDynamic false, the single-table database fills current
// from its cache and delta from the factory records. If the first query fails, the second is not
// made, so the values count only when valid is true.
QJGyroCalibrationStatsAnswer
QJGyroCalibrationDatabaseVantagedAdapter::syncgetGyroStatsWithBias(QJGyroCalibrationStatsAnswer outputs,
                                                                   bool isDynamic, bool isDeltaDynamic) {
    auto& now = outputs.current;
    auto& delta = outputs.delta;
    outputs.valid = fDatabase && fDatabase->getGyroStats(now.bias, now.slope, now.l2Error, isDynamic) &&
                    fDatabase->getGyroStats(delta.bias, delta.slope, delta.l2Error, isDeltaDynamic);
    return outputs;
}

int32_t QJGyroCalibrationDatabaseVantagedAdapter::syncgetMaxDynamicTemperature() {
    return fDatabase ? fDatabase->getMaxDynamicTemperature() : INT32_MIN;
}

bool QJGyroCalibrationDatabaseVantagedAdapter::syncgetSupportsMiniCalibration() {
    return fDatabase && fDatabase->supportsMiniCalibration();
}

double QJGyroCalibrationDatabaseVantagedAdapter::syncgetLastMiniCalibration() {
    // The database leaves time untouched when it knows of no mini calibration, so the answer is
    // then 0.0, unlike the lowest double that the fit record carries.
    double time = 0.0;
    if (fDatabase)
        (void)fDatabase->getLastMiniCalibration(time);
    return time;
}

bool QJGyroCalibrationDatabaseVantagedAdapter::syncgetInsertWithBias(QJMotionTypeRotationRate bias,
                                                                     QJMotionTypeVector3 variance,
                                                                     float temperature, double timestamp) {
    return fDatabase && fDatabase->insert(bias, variance, temperature, timestamp);
}

// One-way form of syncgetInsertWithBias: the database's verdict is dropped, so a caller that needs
// to know whether the bias was accepted must use the other. fromCoprocessor changes only the
// wording of the log line.
void QJGyroCalibrationDatabaseVantagedAdapter::insertBiasEstimate(QJMotionTypeRotationRate bias,
                                                                  QJMotionTypeVector3 variance,
                                                                  float temperature, double timestamp,
                                                                  bool fromCoprocessor) {
    if (fDatabase)
        (void)fDatabase->insert(bias, variance, temperature, timestamp);
    QJ_COMMON_LOG(
        QJGyroBiasLogHandle(), kPVLogTypeDefault, 2,
        "%{public}s: bias,%{public}f,%{public}f,%{public}f,variance,%{public}f,%{public}f,%{public}f,"
        "temperature,%{public}f",
        fromCoprocessor ? "SPU bias estimate inserted" : "Bias estimate inserted", double(bias.x),
        double(bias.y), double(bias.z), double(variance.x), double(variance.y), double(variance.z),
        double(temperature));
}

bool QJGyroCalibrationDatabaseVantagedAdapter::syncgetWipeDatabase() {
    return fDatabase && fDatabase->wipeDatabase();
}

int32_t QJGyroCalibrationDatabaseVantagedAdapter::syncgetNumTemperatures() {
    return fDatabase ? fDatabase->getNumTemperatures() : 0;
}

void QJGyroCalibrationDatabaseRegisterService() {
    static std::once_flag once;
    std::call_once(once, [] {
        QJRegisterServiceClass<QJGyroCalibrationDatabaseVantagedAdapter>(
            "QJGyroCalibrationDatabaseVantagedAdapter");
    });
}
