#pragma once
// QJMotionSyncStoreCompanion: the motion calibration sync store of the phone, the keeper of the synced
// record. It keeps a backup of the whole record in its store "user" (user.plist in the daemon's library
// directory of "mobile", written 0600, only while unlocked) and the bookkeeping in the daemon cache, raises
// the version when it adopts a watch's record or a new PAL (a change of more than 0.5 from the calorimetry
// notifier's notification 3), arbitrates the watch's records, sends older watches (operating system 3 and
// below) the raw-speed table in their format, and replaces all calibrations by defaults on a reset
// request, marking the reset until the watch answers. Without a backup the record is seeded from the PAL
// of the calorimetry's "userinfo" store with version 1. It serves its copies of the stride tables to the
// step-count subscription.
//
// The same four states as the watch (QJMotionSyncStoreSide.h); its connection input is the companion
// notifier's notification 6 with the watch's operating-system version. Sends go out only after a watch
// connected that supports quick switch (2.2 or later), 2.56 s after each fast send and then every
// "MotionSyncFireIntervalInSeconds" (3600 s).
#include "Daemon/Motion/MotionSync/QJMotionSyncStoreSide.h"

#include <memory>
#include <optional>

class QJMotionSyncStoreCompanion : public QJMotionSyncStoreSide {
public:
    enum Event : uint8_t {
        EDeviceUnlocked = 1,
        EWatchConnected = 2,
        EWatchDisconnected = 3,
        ECalibrationFromWatch = 4,
        EPalUpdated = 5,
    };
    enum ArbitrateResult : int32_t {
        kNoChange = 1,
        kMergeInitial = 2,
        kAdoptAndRaise = 3,
        kAdopt = 4,
        kSendOurs = 5,
    };
    struct Connection {
        bool quickSwitch = false;
        int32_t osMajorVersion = 0, osMinorVersion = 0;
    };
    explicit QJMotionSyncStoreCompanion(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                        std::shared_ptr<QJMotionSyncOwners> owners = nullptr,
                                        const QJMotionSettings* settings = nullptr, bool connectClients = true);
    ~QJMotionSyncStoreCompanion() override;

    void deviceUnlocked() override;
    void receiveMotionCals(const PVDictionaryRef& record) override;
    void resetStoredCalibrations() override;
    PVArrayRef copyRemoteRawSpeedToKValueBins() override;
    PVArrayRef copyRemoteStepCadenceToStrideLengthBins() override;
    std::optional<double> copyLastUpdate() override;

    // The clients' callbacks.
    void onWatchConnection(bool connected, int32_t osMajorVersion, int32_t osMinorVersion);
    void onPalUpdate(float pal);
    void onSendTimer() override;

    // Actions.
    void doRestoreBackupMotionCals();
    void doConnected(const Connection& connection);
    void doUpdatePAL(float pal);
    void doRestoreBackupArbitrate();
    void doBufferMotionCalsFromWatch(const PVDictionary& received);
    void doArbitrateMotionCals(const PVDictionary& received);
    void scheduleFastSendToWatch();

    void sendMotionCalsToWatch();
    void persistCachedValues() override;
    void restoreBackupMotionCals();
    void restoreBackupPal();
    void clearMotionCalibrations();
    void arbitrateAndApply();
    static ArbitrateResult arbitrateMotionCals(const PVDictionary& current, const PVDictionary& buffered);
    static void updateCalsBasedOnResult(PVMutableDictionary& current, PVMutableDictionary& buffered,
                                        ArbitrateResult result);

    bool quickSwitchSupported() const { return fQuickSwitchSupported; }
    int32_t watchMajorVersion() const { return fWatchMajorVersion; }
    QJPersistentStore& userStore() const { return *fUserStore; }

private:
    struct Clients;
    bool fQuickSwitchSupported = true;
    int32_t fWatchMajorVersion = 0;
    int32_t fWatchMinorVersion = 0;
    // A connection seen before the first unlock, applied when the unlock restores the record.
    std::optional<Connection> fEarlyConnection;
    std::unique_ptr<QJPersistentStore> fUserStore;
    std::unique_ptr<QJPersistentStore> fUserInfoStore;
    std::unique_ptr<Clients> fClients;
};
