#pragma once
// The paired-sync coordinator and the initial-sync state observer: the platform's sync sessions that run
// after pairing (initial sync) and on reunion, its restriction on pushing data (0 none, 1 pushes
// limited), and the reports that a paired device's sync completed or was reset.
//
// There is no platform coordinator here: one coordinator per service name lives in the process, with no
// restriction and no session until the simulation (pvsim::PairedSync) begins one. Its delegate calls come
// on the thread that caused them (not a silo), as the platform's may come on any thread.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// A sync session only records that it ended: a failure counts as done like a completion (the error is
// not kept).
class PVPairedSyncSession {
public:
    explicit PVPairedSyncSession(int type = 0) : fType(type) {}
    // 0 initial sync, anything else a reunion.
    int syncSessionType() const { return fType; }
    void setSyncSessionType(int type) { fType = type; }
    void syncDidComplete() { ++fCompletions; }
    void syncDidFailWithError(long /*error*/) { ++fCompletions; }
    bool didComplete() const { return fCompletions > 0; }
    void setDidComplete(bool done) { fCompletions = done ? std::max(fCompletions, 1) : 0; }
    int completions() const { return fCompletions; }

private:
    int fType;
    int fCompletions = 0;
};
using PVPairedSyncSessionRef = std::shared_ptr<PVPairedSyncSession>;

class PVPairedSyncCoordinator;

class PVPairedSyncCoordinatorDelegate {
public:
    virtual ~PVPairedSyncCoordinatorDelegate() = default;
    virtual void syncCoordinatorBeginSyncSession(PVPairedSyncCoordinator& coordinator,
                                                 const PVPairedSyncSessionRef& session) = 0;
    virtual void syncCoordinatorDidInvalidateSyncSession(PVPairedSyncCoordinator& coordinator,
                                                         const PVPairedSyncSessionRef& session) = 0;
    virtual void syncCoordinatorDidChangeSyncRestriction(PVPairedSyncCoordinator& coordinator) = 0;
};

class PVPairedSyncCoordinator {
public:
    // The one coordinator of the service name.
    static std::shared_ptr<PVPairedSyncCoordinator> syncCoordinatorWithServiceName(const std::string& name);

    void setDelegate(std::weak_ptr<PVPairedSyncCoordinatorDelegate> delegate) {
        fDelegate = std::move(delegate);
    }
    long syncRestriction() const { return fRestriction; }
    PVPairedSyncSessionRef activeSyncSession() const { return fActive; }
    const std::string& serviceName() const { return fName; }

    // ---- the platform's side (the simulation) ----
    void setSyncRestriction(long restriction);
    PVPairedSyncSessionRef beginSyncSession(int type);
    void invalidateActiveSyncSession();
    // No restriction and no session, without telling the delegate.
    void resetQuietly() {
        fRestriction = 0;
        fActive.reset();
    }

    explicit PVPairedSyncCoordinator(std::string name) : fName(std::move(name)) {}

private:
    std::string fName;
    std::weak_ptr<PVPairedSyncCoordinatorDelegate> fDelegate;
    long fRestriction = 0;
    PVPairedSyncSessionRef fActive;
};

class PVInitialSyncStateObserverDelegate {
public:
    virtual ~PVInitialSyncStateObserverDelegate() = default;
    virtual void initialSyncDidCompleteForPairingIdentifier(const std::string& pairingID) = 0;
    virtual void syncDidCompleteForPairingIdentifier(const std::string& pairingID) = 0;
    virtual void syncDidResetForPairingIdentifier(const std::string& pairingID) = 0;
    virtual void clientCanRetryFailedRequests() = 0;
};

// The state requests are never answered here (no platform sync service): a caller must not wait on them.
class PVInitialSyncStateObserver {
public:
    using StateCompletion = std::function<void(bool synced, long error)>;
    explicit PVInitialSyncStateObserver(std::weak_ptr<PVInitialSyncStateObserverDelegate> delegate);
    ~PVInitialSyncStateObserver();
    void requestInitialSyncStateForPairingIdentifier(const std::string&, StateCompletion) {}
    void requestSyncStateForPairingIdentifier(const std::string&, StateCompletion) {}
    PVInitialSyncStateObserver(const PVInitialSyncStateObserver&) = delete;
    PVInitialSyncStateObserver& operator=(const PVInitialSyncStateObserver&) = delete;

private:
    uint64_t fToken;
};

namespace pvsim::PairedSync {
// Every observer hears the report (on the calling thread).
void reportInitialSyncDidComplete(const std::string& pairingID);
void reportSyncDidComplete(const std::string& pairingID);
void reportSyncDidReset(const std::string& pairingID);
// Every coordinator back to no restriction and no session; delegates stay.
void reset();
} // namespace pvsim::PairedSync
