#pragma once
// QJMotionSyncStoreWatch: the motion calibration sync store of a watch. It collects the watch's
// calibrations from their owners (the calorie profile's PAL and, while the VO2max override is active,
// VO2max; the two pedometer tables), restores its bookkeeping (version, device identifier, time stamp)
// from the daemon cache at the first unlock, arbitrates the phone's records and hands winners back to the
// owners, and sends its record to the phone 2.56 s after a connection and then every
// "MotionSyncFireIntervalInSeconds" (3600 s).
//
// A state machine orders it: 0 awaiting unlock, 1 restored and disconnected, 2 connected and awaiting
// unlock (the phone's records only buffered), 3 restored and connected. Its inputs: unlocks, the companion
// notifier's connection (notification 5), the phone's records, the calorimetry notifier's profile changes
// (notification 2), the end of a workout (the mediator's motion override going to 0, with a fast send)
// and the tables' change announcements. A persist while locked waits for the next unlock.
#include "Daemon/Motion/MotionSync/QJMotionSyncStoreSide.h"

#include <memory>

class QJMotionSyncStoreWatch : public QJMotionSyncStoreSide {
public:
    enum Event : uint8_t {
        EDeviceUnlocked = 1,
        ECompanionConnected = 2,
        ECompanionDisconnected = 3,
        ECalibrationFromCompanion = 4,
        EMotionCalsUpdated = 5,
    };
    enum ArbitrateResult : int32_t {
        kIgnore = 0,
        kNothingBuffered = 1,
        kSameTimestamp = 2,
        kWatchNewer = 3,
        kTakePhone = 4,
        kMergePhone = 5,
    };
    explicit QJMotionSyncStoreWatch(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                    std::shared_ptr<QJMotionSyncOwners> owners = nullptr,
                                    const QJMotionSettings* settings = nullptr, bool connectClients = true);
    ~QJMotionSyncStoreWatch() override;

    void deviceUnlocked() override;
    void receiveMotionCals(const PVDictionaryRef& record) override;
    void rawSpeedToKValueBinsHaveChanged() override;
    void stepCadenceToStrideLengthBinsHaveChanged() override;

    // The clients' callbacks (kinds and data as their notifiers publish them).
    void onCompanionConnection(bool connected);
    void onUserInfoNotification();
    void onMotionOverride(int32_t notification, int32_t state);
    void onSendTimer() override;

    // The state machine's actions.
    void doRestoreBackupMotionCals();
    void doConnected();
    void doUpdateMotionCals(bool fastSend);
    void doRestoreBackupMotionCalsArbitrate();
    void doBufferMotionCalsFromCompanion(const PVDictionary& received);
    void doArbitrateMotionCals(const PVDictionary& received);
    void scheduleFastSendToCompanion();

    void restoreBackupMotionCals();
    void updateCalibrations();
    void sendMotionCalsToCompanion();
    void persistCachedValues() override;
    void arbitrateAndApply();
    static ArbitrateResult arbitrateMotionCals(const PVDictionary& current, const PVDictionary& buffered);
    static void updateCalsBasedOnResult(PVMutableDictionary& current, PVMutableDictionary& buffered,
                                        ArbitrateResult result);

private:
    struct Clients;
    std::unique_ptr<Clients> fClients;
};
