#pragma once
// QJOdometerAlarmManager ("QJOdometerAlarmManager", silo "QJOdometerAlarmManagerSilo"; only where the
// platform has an odometer): the service that keeps the odometer alarms. It watches the odometers of
// the locations the location controller delivers to others (LocationLeech, starting no provider) and the
// GNSS provider's odometer readings, which it requests only while an alarm is set.
#include "Daemon/Motion/Odometer/QJOdometerAlarmManagerProtocol.h"
#include "Daemon/Motion/Odometer/QJOdometerAlarmSchedule.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <memory>

class QJOdometerAlarmManager : public QJIntersiloService, public virtual QJOdometerAlarmManagerProtocol {
public:
    QJOdometerAlarmManager();
    ~QJOdometerAlarmManager() override;

    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;

    void addAlarm(std::shared_ptr<QJOdometerAlarm> alarm) override;
    void removeAlarm(std::shared_ptr<QJOdometerAlarm> alarm) override;

    void handleDavezadaZata(const QJLocationProvider_Type::Notification& n,
                            const QJLocationProvider_Type::NotificationData& data);
    void handleOdometerData(const QJLocationProvider_Type::Notification& n,
                            const QJLocationProvider_Type::NotificationData& data);
    QJOdometerAlarmSchedule* schedule() const { return fSchedule.get(); }

private:
    std::unique_ptr<QJOdometerAlarmSchedule> fSchedule;
    std::unique_ptr<QJLocationProvider_Type::Client> fLocationClient;
    std::unique_ptr<QJLocationProvider_Type::Client> fGnssClient;
};
