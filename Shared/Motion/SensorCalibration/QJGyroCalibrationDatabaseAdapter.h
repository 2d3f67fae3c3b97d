#pragma once
// QJGyroCalibrationDatabaseVantagedAdapter: the service "QJGyroCalibrationDatabase" on its silo
// "QJGyroCalibrationDatabaseSilo", supported where the device has a gyro. It adopts the process's
// database (QJGyroCalibrationDatabase::createInUniverse) as its notifier, shuts it down when the service
// is retired, and forwards the protocol to it on the silo.
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseServiceProtocol.h"

class QJGyroCalibrationDatabase;

class QJGyroCalibrationDatabaseVantagedAdapter : public QJNotifierServiceAdapter,
                                                 public virtual QJGyroCalibrationDatabaseNotifierProtocol {
public:
    QJGyroCalibrationDatabaseVantagedAdapter();

    static QJSiloRef getSilo();
    static bool isSupported();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }

    void beginService() override;
    void endService() override;
    QJGyroCalibrationDatabase* adaptee() const { return fDatabase; }

    void dumpDatabaseWithReply(std::string dumpName, QJReply<void(std::string)> reply) override;
    void startFactoryGYTT() override;
    // "lastMiniCal" of the fit (the lowest double when none is known); null without a fit.
    PVDictionaryRef syncgetBiasFit() override;
    int32_t syncgetNonFactoryRoundCount() override;
    std::optional<QJMotionTypeGyroBiasFit> syncgetBiasFitRecord() override;
    QJGyroCalibrationStatsAnswer syncgetGyroStatsWithBias(QJGyroCalibrationStatsAnswer outputs,
                                                          bool isDynamic, bool isDeltaDynamic) override;
    int32_t syncgetMaxDynamicTemperature() override;
    bool syncgetSupportsMiniCalibration() override;
    double syncgetLastMiniCalibration() override;
    void insertBiasEstimate(QJMotionTypeRotationRate bias, QJMotionTypeVector3 variance, float temperature,
                            double timestamp, bool fromCoprocessor) override;
    bool syncgetInsertWithBias(QJMotionTypeRotationRate bias, QJMotionTypeVector3 variance, float temperature,
                               double timestamp) override;
    bool syncgetWipeDatabase() override;
    int32_t syncgetNumTemperatures() override;

protected:
    // Tests hand the forwarding a database of their own.
    void useDatabaseForTesting(QJGyroCalibrationDatabase* database) { fDatabase = database; }

private:
    QJGyroCalibrationDatabase* fDatabase = nullptr;
};

// Registers the adapter's class with the vendor's registry; idempotent.
void QJGyroCalibrationDatabaseRegisterService();
