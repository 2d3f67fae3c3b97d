#pragma once
// The compass bias database service ("QJCompassDatabase"): QJCompassDatabaseVantagedAdapter on
// "QJCompassDatabaseSilo" in front of the one QJCompassDatabaseDaemon of the process, which owns the
// controller (tables and algorithms). Lookups and stores run on the service's silo under the notifier's
// mutex; the pending set-bias count has a mutex of its own, so other silos read it synchronously. The
// service exists where the platform has a magnetometer.
#include "Daemon/Motion/Compass/QJCompassDatabaseProtocol.h"
#include "Daemon/Motion/Compass/QJCompassDatabase_Type.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>
#include <optional>
#include <string>

class QJCompassDatabaseController;
class QJMotionSettings;

class QJCompassDatabase : public QJCompassDatabase_Type::Notifier {
public:
    using Notification = QJCompassDatabase_Type::Notification;
    using NotificationData = QJCompassDatabase_Type::NotificationData;

    explicit QJCompassDatabase(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJCompassDatabase() override;

    std::string notificationName(Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    // Posts the lookup to the silo; the answer is notified.
    virtual void getBias(const QJMotionTypeMagneticField& field,
                         const QJMotionTypeAcceleration& acceleration);
    // Counts the request as pending until the silo has stored it.
    virtual void setBias(const QJMotionTypeMagneticField& field, const QJMotionTypeVector3& bias,
                         int32_t level, float magnitude, float inclination);
    virtual std::optional<std::string> dumpDatabase(const std::string& suffix);
    virtual bool lookupBias(const QJMotionTypeMagneticField& field,
                            const QJMotionTypeAcceleration& acceleration, QJMotionTypeVector3& bias,
                            int32_t& level, bool& noResults);
    virtual void getBiasOnSilo(const QJMotionTypeMagneticField& field,
                               const QJMotionTypeAcceleration& acceleration) = 0;
    virtual void setBiasOnSilo(const QJMotionTypeMagneticField& field, const QJMotionTypeVector3& bias,
                               int32_t level, float magnitude, float inclination) = 0;

    // Any silo.
    uint32_t pendingSetBiasCount();

private:
    std::unique_ptr<BasicMutex> fPendingMutex;
    uint32_t fPendingSetBiasCount = 0;
};

class QJCompassDatabaseDaemon : public QJCompassDatabase {
public:
    // On the universe's silo.
    explicit QJCompassDatabaseDaemon(std::shared_ptr<QJIntersiloUniverse> universe,
                                     const QJMotionSettings* settings = nullptr);
    ~QJCompassDatabaseDaemon() override;

    void shutdown() override;
    std::optional<std::string> dumpDatabase(const std::string& suffix) override;
    bool lookupBias(const QJMotionTypeMagneticField& field, const QJMotionTypeAcceleration& acceleration,
                    QJMotionTypeVector3& bias, int32_t& level, bool& noResults) override;
    void getBiasOnSilo(const QJMotionTypeMagneticField& field,
                       const QJMotionTypeAcceleration& acceleration) override;
    void setBiasOnSilo(const QJMotionTypeMagneticField& field, const QJMotionTypeVector3& bias, int32_t level,
                       float magnitude, float inclination) override;

    QJCompassDatabaseController& controller() { return *fController; }

private:
    std::unique_ptr<QJCompassDatabaseController> fController;
};

class QJCompassDatabaseVantagedAdapter : public QJNotifierServiceAdapter,
                                         public virtual QJCompassDatabaseProtocol {
public:
    QJCompassDatabaseVantagedAdapter();

    static QJSiloRef getSilo();
    static bool isSupported();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    // Registers the class under "QJCompassDatabaseVantagedAdapter".
    static void registerServiceClass();
    // Tests: ask the platform again whether the service is supported.
    static void resetSupportedForTesting();
    // Tests: the process's database (null before the first start); only its thread-safe parts are used.
    static QJCompassDatabase* sharedDatabaseForTesting();

    void beginService() override;
    void endService() override;
    QJCompassDatabase* adaptee() const;

    void dumpDatabaseWithReply(std::string dumpName, QJReply<void(std::string)> reply) override;
    void setBias(QJMotionTypeVector3 bias, QJMotionTypeMagneticField magneticField, int32_t level,
                 float magnitude, float inclination) override;
    uint32_t syncgetPendingSetBiasCount() override;
    void getBiasWithMagneticField(QJMotionTypeMagneticField magneticField,
                                  QJMotionTypeAcceleration acceleration) override;
    QJCompassDatabaseLookup
    syncgetLookupBiasWithMagneticField(QJMotionTypeMagneticField magneticField,
                                       QJMotionTypeAcceleration acceleration) override;
};
