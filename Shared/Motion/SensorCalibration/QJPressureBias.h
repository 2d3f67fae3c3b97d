#pragma once
// QJPressureBias: the service "QJPressureBias" (silo "QJPressureBiasSilo") with the two corrections of the
// barometer path, computed when it starts and kept for later clients: notification 0 (Bias), the
// temperature fit, from the factory table (motion capability bit 36) or, where the pressure calibration
// database is supported, from each fit the database publishes; notification 1, the acceleration
// sensitivity from the factory record. A missing record means that its notification is never sent.
//
// Construction and the database's callback run on the service's silo; every notification is sent with
// the notifier mutex held.
#include "Daemon/Motion/SensorCalibration/QJCalibrationNotifiers_Type.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Shared/Motion/SensorCalibration/QJPressureCalibrationDatabaseProtocol.h"
#include "Shared/Motion/SensorCalibration/QJPressureCalibrationDatabase_Type.h"

#include <memory>
#include <string>

class QJPressureBias final : public QJPressureBias_Type::Notifier {
public:
    using Type = QJPressureBias_Type;
    static constexpr unsigned kFactoryTableBit = 36;

    // Where the temperature fit comes from; the platform's by default.
    struct Sources {
        bool factoryTable = false; // motion capability bit 36
        bool database = false;     // the pressure calibration database is supported
        static Sources platform();
    };

    explicit QJPressureBias(const std::shared_ptr<QJIntersiloUniverse>& universe);
    QJPressureBias(const std::shared_ptr<QJIntersiloUniverse>& universe, Sources sources);
    ~QJPressureBias() override;

    // The database's fit {kPa per degree, reference temperature} as the barometer's record: slope in Pa,
    // offset at the reference temperature, no maximum temperature.
    static Type::PressureBiasFit fitFromDatabase(const QJMotionTypePressureBiasFit& fit);
    void onDb(int client, const QJPressureCalibrationDatabase_Type::Notification& n,
              const QJPressureCalibrationDatabase_Type::NotificationData& data);

    std::string notificationName(Type::Notification n) override;
    bool registerForNotificationInternal(Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(Type::Notification) override { return true; }

private:
    void publish(Type::Notification n, const Type::NotificationData& data);

    std::unique_ptr<QJPressureCalibrationDatabase_Type::Client> fDatabaseClient;
};

// The service object; always supported.
class QJPressureBiasAdapter : public QJNotifierServiceAdapter {
public:
    QJPressureBiasAdapter();
    ~QJPressureBiasAdapter() override;
    static bool isSupported() { return true; }
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    static void registerServiceClass();
    void beginService() override;
    void endService() override;

private:
    std::unique_ptr<QJPressureBias> fBias;
};

// The service object of the pressure calibration database: supported only with a barometer where the
// platform supports pressure calibration (never on the watch).
class QJPressureCalibrationDatabaseAdapter : public QJNotifierServiceAdapter,
                                             public virtual QJPressureCalibrationDatabaseProtocol {
public:
    QJPressureCalibrationDatabaseAdapter();
    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    static void registerServiceClass();
    void beginService() override;
    void endService() override;
    // The bound database, or null.
    QJPressureCalibrationDatabase* adaptee() const;

    void doAsyncOnPressureCalibrationDatabase(QJPressureCalibrationDatabaseBlock block) override;
    void doAsyncOnPressureCalibrationDatabaseWithReply(QJPressureCalibrationDatabaseBlock block, QJReply<void()> reply) override;
    // Runs the block; the answer is false whatever it did.
    bool syncgetDoSyncOnPressureCalibrationDatabase(QJPressureCalibrationDatabaseBlock block) override;
};
