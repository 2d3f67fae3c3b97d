#pragma once
// QJGyroCalibrationDatabase: the service "QJGyroCalibrationDatabase", the gyro's zero-rate bias against
// temperature, published as a bias fit (notification 0, kept for later clients) for the coprocessor and
// the gyro bias estimator. Abstract: one concrete database serves the process (createInUniverse). It runs
// on "QJGyroCalibrationDatabaseSilo"; its notifier mutex is recursive and bound to that silo.
//
// QJSensorCalibrationDatabase: what a database that follows the calibration controller's runs shares, a
// client of the controller registered for its notifications 0 to 5 (which also starts the controller).
#include "Daemon/Motion/SensorCalibration/QJGyroCalibrationDatabase_Type.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Motion/SensorCalibration/QJSensorCalibrationController_Type.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QJMotionSettings;

class QJGyroCalibrationDatabase : public QJGyroCalibrationDatabase_Type::Notifier {
public:
    using Type = QJGyroCalibrationDatabase_Type;

    // The concrete databases, in the order the choice tries them.
    enum class Kind { Nonlinear, MultiRun, Local };

    explicit QJGyroCalibrationDatabase(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJGyroCalibrationDatabase() override;

    std::string notificationName(Type::Notification n) override;

    // Accepted or not; variance and timestamp are for the databases that keep rounds.
    virtual bool insert(const QJMotionTypeRotationRate& bias, const QJMotionTypeVector3& variance,
                        float temperature, double timestamp) = 0;
    // True when a fit exists (then copied into fit).
    virtual bool getBiasFit(QJMotionTypeGyroBiasFit& fit) = 0;
    // The path of the copy, or none.
    virtual std::optional<std::string> dumpDatabase(const std::string& suffix);
    virtual bool wipeDatabase() = 0;
    virtual int32_t getNumTemperatures() = 0;
    virtual void startFactoryGYTT() {}
    // The defaults log "Warning: Not implemented." and answer false / INT_MIN.
    virtual bool getGyroStats(QJMotionTypeRotationRate& bias, QJMotionTypeRotationRate& slope,
                              QJMotionTypeRotationRate& l2Error, bool dynamic);
    virtual int32_t getMaxDynamicTemperature();
    virtual bool supportsMiniCalibration() { return false; }
    // False and time untouched when no mini calibration is known.
    virtual bool getLastMiniCalibration(double& time) const;
    virtual int32_t getNonFactoryRoundCount() { return 0; }

    // The process's database: made by the first call (with that caller's universe), the same object ever
    // after. Never destroyed.
    static QJGyroCalibrationDatabase* createInUniverse(const std::shared_ptr<QJIntersiloUniverse>& universe);
    // Whether the vendor enables the service; asked once.
    static bool isAvailable(const std::shared_ptr<QJIntersiloUniverse>& universe);

    // The choice: bit 12 with "EnableGyroNonlinearCalibration", else bit 10 with
    // "EnableGyroMultiRunCalibration", else the single-table database; both settings default to "not a
    // non-UI build".
    static Kind choose(uint64_t capabilities, bool isNonUI, const QJMotionSettings& settings);
};

class QJSensorCalibrationDatabase {
public:
    using Controller = QJSensorCalibrationController_Type;

    // Registers with the controller (not in an isolated universe); settings: where
    // "KeepAllSensorCalibrationRoundsInDb" is read (null: the motion settings).
    explicit QJSensorCalibrationDatabase(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                         const QJMotionSettings* settings = nullptr);
    virtual ~QJSensorCalibrationDatabase();
    QJSensorCalibrationDatabase(const QJSensorCalibrationDatabase&) = delete;
    QJSensorCalibrationDatabase& operator=(const QJSensorCalibrationDatabase&) = delete;

    virtual void startCalibration(bool userInitiated) = 0;
    virtual void teardown() = 0;
    virtual void beginRun(bool isUrgent) = 0;
    virtual void abortRun() = 0;
    virtual void endRun() = 0;
    virtual void setLastMiniCalibration(double time) = 0;

    // By number 0 to 5 to the operations above; any other number is ignored.
    void onSensorCalibrationControllerNotification(Controller::Notification n,
                                                   const Controller::NotificationData& data);

    bool keepAllRounds() const { return fKeepAllRounds; }

private:
    std::unique_ptr<Controller::Client> fClient;
    bool fKeepAllRounds = false;
    // A run heard begun and not yet ended or aborted. The controller replays its kept notifications, by
    // number, to a late registrant; it keeps only the latest run's phases, and a closing with no run
    // begun is still dropped rather than ending a run the database is not building.
    bool fRunOpen = false;
};
