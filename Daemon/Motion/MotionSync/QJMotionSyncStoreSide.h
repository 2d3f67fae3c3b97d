#pragma once
// QJMotionSyncStoreSide: what the watch's and the phone's stores share (QJMotionSyncStoreWatch.h,
// QJMotionSyncStoreCompanion.h): the four states of their state machine (0 awaiting unlock, 1 restored
// and disconnected, 2 connected and awaiting unlock, 3 restored and connected), the working record and
// the one buffered from the paired device, the pending persist, and the send timer with its interval
// ("MotionSyncFireIntervalInSeconds", 3600 s) and fast-send delay. Each side gives its own transitions,
// events and the actions where they differ.
#include "Daemon/Motion/MotionSync/QJMotionSyncStore.h"
#include "Juniper/Math/JXFiniteStateMachine.h"

#include <cstdint>
#include <memory>

class QJMotionSyncStoreSide : public QJMotionSyncStore, public JXFiniteStateMachine {
public:
    enum State : uint8_t {
        kAwaitingUnlock = 0,
        kRestoredDisconnected = 1,
        kConnectedAwaitingUnlock = 2,
        kRestoredConnected = 3,
    };
    static constexpr double kDefaultSendInterval = 3600;
    static constexpr double kFastSendDelay = 2.56;

    // The send timer's firing, on the silo.
    virtual void onSendTimer() = 0;
    virtual void persistCachedValues() = 0;

    // The state machine's actions both sides take alike: an unlock completes a persist that waited for
    // it; a disconnection stops the sends.
    void persistIfPending();
    void doDisconnected();

    uint8_t state() const { return currentState; }
    const PVMutableDictionaryRef& motionCals() const { return fMotionCals; }
    const PVMutableDictionaryRef& bufferedMotionCals() const { return fBufferedMotionCals; }
    bool pendingPersist() const { return fPendingPersist; }
    double sendInterval() const { return fSendInterval; }

protected:
    // table: the side's transitions, starting in kAwaitingUnlock. staleCacheKey: a daemon-cache entry of
    // older releases, dropped. timerEntry: the send timer's entry name.
    QJMotionSyncStoreSide(const std::shared_ptr<QJIntersiloUniverse>& universe,
                          std::shared_ptr<QJMotionSyncOwners> owners, const QJMotionSettings* settings,
                          const JXFiniteStateMachine::Transition* table, uint32_t tableSize,
                          const char* staleCacheKey, const char* timerEntry);
    ~QJMotionSyncStoreSide() override;

    // Sets every entry of from in into.
    static void addEntries(PVMutableDictionary& into, const PVDictionary& from);

    bool fPendingPersist = false;
    double fSendInterval = kDefaultSendInterval;
    PVMutableDictionaryRef fMotionCals;
    PVMutableDictionaryRef fBufferedMotionCals;
    std::shared_ptr<QJTimer> fSendTimer;
};
