#pragma once
// QJMotionSyncStore ("QJMotionSyncStore", silo "QJMotionSyncStoreSilo"): the store of the motion
// calibrations received from the paired device. Companion sync does not exist yet, so the store holds no
// copy: every table and its date answer absent, and the local tables' change announcements are logged
// and go no further; a calibration reset is logged (there is nothing to drop).
#include "Daemon/Shared/MotionSyncStore/QJMotionSyncStoreProtocol.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <memory>

class QJIntersiloUniverse;

class QJMotionSyncStore : public QJIntersiloService, public virtual QJMotionSyncStoreProtocol {
public:
    static constexpr const char* kServiceName = "QJMotionSyncStore";
    QJMotionSyncStore();
    ~QJMotionSyncStore() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void rawSpeedToKValueBinsHaveChanged() override;
    void stepCadenceToStrideLengthBinsHaveChanged() override;
    void copyRemotePedometerCalibrationWithReply(int32_t type,
                                                 QJReply<void(QJRemotePedometerCalibration)> reply) override;
    void resetStoredCalibrations() override;

    // Announces a local table's change (type 0 or 1) to the store through universe's vendor,
    // asynchronously; nothing when the store is not running.
    static void announceBinsChanged(const std::shared_ptr<QJIntersiloUniverse>& universe, int32_t type);
};
