#pragma once
// QJVehicleConnectionNotifier (stand-in until the context monitors bring the vehicle connection
// notifier): the service of that name. It keeps the last connection it is handed (setVehicleConnection),
// answers the client sessions' questions from it and publishes it as notification 0 (kept, so a later
// client hears it). Nothing in the daemon feeds it yet. Runs on "QJVehicleConnectionNotifierSilo"; the
// service object is QJVehicleConnectionNotifierAdapter.
#include "Daemon/Core/StandIns/QJStandInNotifierAdapter.h"
#include "Daemon/Shared/Context/QJVehicleConnectionNotifierProtocol.h"
#include "Daemon/Shared/Context/QJVehicleConnectionNotifier_Type.h"

class QJVehicleConnectionNotifier : public QJStandInNotifier<QJVehicleConnectionNotifier_Type> {
public:
    explicit QJVehicleConnectionNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe);

    // On the service's silo. A positive start with a negative end is a connection in progress; a
    // finished one also becomes the last stretch in a vehicle.
    void setVehicleConnection(double startTime, double endTime, const std::string& deviceId);
    QJVehicleConnectionRecord mostRecentVehicleConnection();
    QJVehicleInterval mostRecentInVehicle();

private:
    QJVehicleConnectionRecord fConnection;
    QJVehicleInterval fInVehicle;
};

struct QJVehicleConnectionNotifierNames {
    static constexpr const char* kSiloName = "QJVehicleConnectionNotifierSilo";
};
class QJVehicleConnectionNotifierAdapter
    : public QJStandInNotifierAdapter<QJVehicleConnectionNotifier, QJVehicleConnectionNotifierNames>,
      public virtual QJVehicleConnectionNotifierProtocol {
public:
    QJVehicleConnectionNotifierAdapter();
    QJVehicleConnectionRecord syncgetMostRecentVehicleConnection() override;
    QJVehicleInterval syncgetMostRecentInVehicle() override;
};

// Registers the adapter's class with the vendor's registry; idempotent.
void QJVehicleConnectionNotifierRegisterService();
