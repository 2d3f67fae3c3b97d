#pragma once
// The daemon's own classes under the names of the paired-device sync service's client classes, for a
// process where that service cannot be loaded: a coordinator that never starts a sync session, sessions
// that only record that they ended, and an observer that never answers. Tile sync binds the platform's
// coordinator and observer (Platform/CompanionSync) where the service is present and works with these
// inert ones otherwise (docs/MotionSync.md). Plain objects, used from one thread at a time.
#include "Platform/CompanionSync/PVPairedSyncCoordinator.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QRMServiceSyncSession {
public:
    // A failure counts as done like a completion; the error is not kept.
    void syncDidComplete() { fDidComplete = true; }
    void syncDidFailWithError(long /*error*/) { fDidComplete = true; }

    bool didComplete() const { return fDidComplete; }
    void setDidComplete(bool done) { fDidComplete = done; }
    int32_t syncSessionType() const { return fSyncSessionType; }
    void setSyncSessionType(int32_t type) { fSyncSessionType = type; }

private:
    bool fDidComplete = false;
    int32_t fSyncSessionType = 0;
};

class QRMSyncCoordinator {
public:
    using Queue = std::function<void(std::function<void()>)>;

    // A new coordinator each time; the name is not kept.
    static std::shared_ptr<QRMSyncCoordinator> syncCoordinatorWithServiceName(const std::string& name);

    // Never set: no service name (null) and no session.
    const char* serviceName() const { return nullptr; }
    std::shared_ptr<QRMServiceSyncSession> activeSyncSession() const { return nullptr; }

    // The delegate is not retained; the queue is ignored (no call is ever made on it).
    void setDelegate(std::weak_ptr<PVPairedSyncCoordinatorDelegate> delegate, const Queue& queue);
    std::weak_ptr<PVPairedSyncCoordinatorDelegate> delegate() const { return fDelegate; }
    void setDelegate(std::weak_ptr<PVPairedSyncCoordinatorDelegate> delegate) { fDelegate = std::move(delegate); }

    int32_t syncRestriction() const { return fSyncRestriction; }
    void setSyncRestriction(int32_t restriction) { fSyncRestriction = restriction; }

private:
    std::weak_ptr<PVPairedSyncCoordinatorDelegate> fDelegate;
    int32_t fSyncRestriction = 0;
};

class QRMInitialSyncStateObserver {
public:
    using StateCompletion = std::function<void(bool synced, long error)>;

    // The delegate is not kept: this observer never reports anything.
    explicit QRMInitialSyncStateObserver(std::weak_ptr<PVInitialSyncStateObserverDelegate> delegate);

    // Never answered: the completion is dropped, so a caller must not wait on it.
    void requestInitialSyncStateForPairingIdentifier(const std::string& pairingID, StateCompletion completion);
    void requestSyncStateForPairingIdentifier(const std::string& pairingID, StateCompletion completion);
};
