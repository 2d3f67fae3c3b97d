#pragma once
// QJGyroCalibrationDatabase (stand-in until the sensor calibration subsystem brings the database): the
// service of that name. It keeps no calibration rounds and computes no fits; it publishes the fit it is
// handed (setBiasFit) as notification 0, kept for later clients, and answers the client sessions'
// questions from it: the fit's "lastMiniCal" (null before any fit), no non-factory rounds, no dump (an
// empty path). Like the real database it follows the calibration controller's runs (notifications 0 to
// 5), which starts the controller with it; it only logs them. Runs on "QJGyroCalibrationDatabaseSilo"; the
// service object is QJGyroCalibrationDatabaseAdapter.
#include "Daemon/Core/StandIns/QJGyroCalibrationDatabaseStandInProtocol.h"
#include "Daemon/Core/StandIns/QJStandInNotifierAdapter.h"
#include "Daemon/Motion/SensorCalibration/QJGyroCalibrationDatabase_Type.h"
#include "Shared/Motion/SensorCalibration/QJSensorCalibrationController_Type.h"

#include <optional>

class QJGyroCalibrationDatabase : public QJStandInNotifier<QJGyroCalibrationDatabase_Type> {
public:
    explicit QJGyroCalibrationDatabase(const std::shared_ptr<QJIntersiloUniverse>& universe);

    // On the service's silo.
    void setBiasFit(const QJGyroBiasFitRecord& fit);
    std::optional<QJGyroBiasFitRecord> biasFit();

private:
    std::optional<QJGyroBiasFitRecord> fFit;
    std::unique_ptr<QJSensorCalibrationController_Type::Client> fControllerClient;
};

struct QJGyroCalibrationDatabaseNames {
    static constexpr const char* kSiloName = "QJGyroCalibrationDatabaseSilo";
};
class QJGyroCalibrationDatabaseAdapter
    : public QJStandInNotifierAdapter<QJGyroCalibrationDatabase, QJGyroCalibrationDatabaseNames>,
      public virtual QJGyroCalibrationDatabaseNotifierProtocol {
public:
    QJGyroCalibrationDatabaseAdapter();
    void dumpDatabaseWithReply(std::string dumpName, QJReply<void(std::string)> reply) override;
    void startFactoryGYTT() override;
    PVDictionaryRef syncgetBiasFit() override;
    int32_t syncgetNonFactoryRoundCount() override;
};

// Registers the adapter's class with the vendor's registry; idempotent.
void QJGyroCalibrationDatabaseRegisterService();
