/*
 * Turns the platform's sync callbacks into calls on the manager and turns its answers back into
 * what the platform expects: session metadata, serialized change records and a flag for whether
 * more follows. Service and session callbacks call the manager directly, while coordinator and
 * observer callbacks that need it first enter the silo. The two groups meet in fPsSession: the
 * coordinator's begin stores it, and a later session end completes it once the manager says so.
 * Calls to the manager are guarded by a null test, because detach can clear the pointer while the
 * platform still holds this delegate.
 */
#include "Daemon/Positioning/Tiles/Wifi/QJTileSyncDelegate.h"

#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/Wifi/QJTileSyncManager.h"
#include "Daemon/Positioning/Tiles/Wifi/QJTileSyncYwChange.h"
#include "Shared/Intersilo/QJSilo.h"

#include <utility>

namespace {
// Copied into each session as it starts. Two messages that each use their full 450 exhaust the 900
// allowed for the whole session.
constexpr int kMaxConcurrentMessages = 1;
constexpr double kPerMessageTimeout = 450;
constexpr double kFullSessionTimeout = 900;

// The other device's metadata, or none when it is malformed.
PVDictionaryRef checkedMetadata(const PVDictionaryRef& metadata) {
    // Malformed metadata does not stop the session: the reason is logged and null goes on to the
    // manager, so handleStartSession and handleEnqueueChanges must both cope with null.
    std::string why;
    if (QJTileSyncYwSerializer::checkSessionMetadata(metadata, &why))
        return metadata;
    TILE_ERROR("@GtsSync, CsSession, refusing session metadata from the paired device: %{public}s",
               why.c_str());
    return nullptr;
}
} // namespace

// The manager is held as a plain pointer and not owned, so detach has to run before the manager is
// destroyed. The silo is shared and stays alive as long as this delegate.
QJTileSyncDelegate::QJTileSyncDelegate(QJTileSyncManager* manager, std::shared_ptr<QJSilo> silo)
    : fManager(manager), fSilo(std::move(silo)) {}

// After detach the answer is false, so no new session is accepted without a manager to serve it.
bool QJTileSyncDelegate::syncServiceShouldStartSession(const PVSyncSessionRef& session) {
    session->maxConcurrentMessages = kMaxConcurrentMessages;
    session->perMessageTimeout = kPerMessageTimeout;
    session->fullSessionTimeout = kFullSessionTimeout;
    TILE_DEFAULT("@GtsFlow, CS, startSession, 2");
    return fManager != nullptr;
}

// Trades the peer's metadata for the manager's own, or for null once the manager is detached.
PVDictionaryRef QJTileSyncDelegate::syncServiceSessionMetadata(const PVSyncSessionRef&,
                                                               const PVDictionaryRef& peerMetadata) {
    return fManager ? fManager->handleStartSession(checkedMetadata(peerMetadata)) : nullptr;
}

// Returns true while the manager still has something to send, and false when it is complete or
// detached.
bool QJTileSyncDelegate::syncSessionEnqueueChanges(
    const PVSyncSessionRef& session, const std::function<bool(const PVDataRef& record)>& enqueue) {
    if (!fManager)
        return false;
    const QJTileSyncManager::Enqueue result =
        fManager->handleEnqueueChanges(checkedMetadata(session->metadata));
    // change and complete are independent. A last change may arrive with complete set: it is
    // enqueued first, then the function returns false. With neither set nothing is sent, yet the
    // result is true.
    if (result.change) {
        QJTileSyncYwSerializer serializer;
        PVDataRef record = serializer.dataFromChange(fManager->outgoingChange());
        // The test order matters: a change that could not be serialized gives a null record, which
        // must not reach enqueue.
        if (!record || !enqueue(record))
            TILE_DEFAULT("@GtsSync, CsSession, enqueue failed");
    }
    if (result.complete)
        TILE_DEFAULT("@GtsFlow, CS, enqueueComplete, 4");
    return !result.complete;
}

void QJTileSyncDelegate::syncSessionApplyChanges(const PVSyncSessionRef&,
                                                 const std::vector<PVDataRef>& records,
                                                 const std::function<void(bool success)>& completion) {
    TILE_DEFAULT("@GtsSync, CsSession, applyChanges, %{public}lu", (unsigned long)records.size());
    if (records.size() > 1)
        TILE_ERROR("@GtsSync, CsSession, More than 1 incoming change, %{public}lu, #CloneMe",
                   (unsigned long)records.size());
    // Every change of the batch is applied: each was acknowledged to the phone with the batch.
    QJTileSyncYwSerializer serializer;
    for (const PVDataRef& record : records) {
        // Tested for every record, not once before the loop, so a detach in the middle of a batch
        // stops the remaining records from reaching the manager.
        if (!fManager)
            break;
        auto change = std::static_pointer_cast<QJTileSyncYwChange>(
            serializer.changeFromData(record, YWChange::kYWChangeTypeAdd));
        fManager->handleApplyChanges(*change);
    }
    // Calling an empty std::function throws, hence the test.
    if (completion)
        completion(true);
}

void QJTileSyncDelegate::syncSessionDidEnd(const PVSyncSessionRef&, const std::optional<PVSyncError>& error) {
    if (error)
        TILE_DEFAULT("@GtsSync, CsError, 0, didEndWithError, %{public}s, underlying, %{public}s",
                     error->description.c_str(), error->domain.c_str());
    if (!fManager)
        return;
    // The manager learns only whether there was an error, not which one. Its answer decides below
    // whether the held paired-sync session is finished.
    const bool synctrap = fManager->handleSessionDidEnd(error.has_value());
    TILE_DEFAULT("@GtsFlow, CS, sessionDidEnd, 5, error, %{public}d, synctrap, %{public}d", error.has_value(),
                 synctrap);
    // fPsSession is null when no turn has begun, when the turn was skipped or when an earlier end
    // already completed it. The exchange empties the field before syncDidComplete runs, so even a
    // nested callback would find nothing left to complete.
    if (synctrap && fPsSession) {
        TILE_DEFAULT("@GtsFlow, PS, syncDidCompleteTx, 2");
        // Completed once: the session ends that follow before the sync trap ends leave it alone.
        std::exchange(fPsSession, nullptr)->syncDidComplete();
    }
}

// Logs only; the manager has its end-of-session call from syncSessionDidEnd.
void QJTileSyncDelegate::syncServiceSessionDidEnd(const PVSyncSessionRef&,
                                                  const std::optional<PVSyncError>&) {
    TILE_DEFAULT("@GtsFlow, CS, endSession, 6");
}

void QJTileSyncDelegate::syncServiceError(const PVSyncError& error, const std::string& context) {
    TILE_DEFAULT("@GtsSync, CsError, 2, service, %{public}s, underlying, %{public}s",
                 error.description.c_str(), context.c_str());
    if (fManager)
        fManager->handleServiceError();
}

void QJTileSyncDelegate::syncServiceWillSwitchPairing() {
    TILE_DEFAULT("@GtsSync, CsService, willSwitchPairing, old, %{public}s, new, %{public}s", "", "");
    if (fManager)
        fManager->handleWillSwitch("");
}

void QJTileSyncDelegate::syncServiceDidSwitchPairing(const std::optional<std::string>& oldPairing,
                                                     const std::optional<std::string>& newPairing) {
    TILE_DEFAULT("@GtsSync, CsService, didSwitchPairing, old, %{public}s, new, %{public}s",
                 oldPairing ? oldPairing->c_str() : "(null)", newPairing ? newPairing->c_str() : "(null)");
    // The flags say which side is absent. A first pairing (no old, some new) gives true, false; an
    // unpairing (some old, no new) gives false, true.
    if (fManager)
        fManager->handlePairingSwitch(!oldPairing, !newPairing);
}

// Accepts the session the platform already prefers and ignores the other one.
PVSyncSessionRef QJTileSyncDelegate::syncServiceWillPreferSession(const PVSyncSessionRef& preferred,
                                                                  const PVSyncSessionRef&) {
    return preferred;
}

void QJTileSyncDelegate::syncCoordinatorBeginSyncSession(PVPairedSyncCoordinator& coordinator,
                                                         const PVPairedSyncSessionRef& session) {
    const auto active = coordinator.activeSyncSession();
    // The coordinator's active session decides the type, with the passed one as fallback. Type 0
    // is treated as the initial sync and every other value as a reunion.
    const int type = active ? active->syncSessionType() : session->syncSessionType();
    TILE_DEFAULT("@GtsSync, PsCoord, beginSyncSession, %{public}lu", (unsigned long)type);
    bool skipped = false;
    // The held session is kept on the silo, where the session ends that complete it run.
    fSilo->sync([&] {
        // Stored before the manager's turn starts, so that a session end coming after it finds the
        // session to complete.
        fPsSession = session;
        if (!fManager)
            return;
        TILE_DEFAULT("@GtsFlow, PS, handleSyncTrapTurn%s, 1", type == 0 ? "Initial" : "Reunion");
        skipped = fManager->handleSyncTrapTurn(type == 0);
        // A skipped turn is completed below, so it is dropped here; otherwise a later session end
        // could complete it a second time.
        if (skipped)
            fPsSession.reset();
    });
    // The silo call has finished by now, so skipped is settled, and syncDidComplete runs outside
    // the block.
    if (skipped) {
        TILE_DEFAULT("@GtsFlow, PS, syncDidCompleteTx, 2, skipped");
        session->syncDidComplete();
    }
}

void QJTileSyncDelegate::syncCoordinatorDidInvalidateSyncSession(PVPairedSyncCoordinator& coordinator,
                                                                 const PVPairedSyncSessionRef& session) {
    TILE_DEFAULT("@GtsSync, PsCoord, didInvalidateSyncSession, %{public}d",
                 session ? session->syncSessionType() : -1);
    TILE_DEFAULT("@GtsFlow, PS, didInvalidateSession, 3, restriction, %{public}d",
                 int(coordinator.syncRestriction()));
}

void QJTileSyncDelegate::syncCoordinatorDidChangeSyncRestriction(PVPairedSyncCoordinator& coordinator) {
    const long restriction = coordinator.syncRestriction();
    TILE_DEFAULT("@GtsSync, PsCoord, syncCoordinatorDidChangeSyncRestriction, %{public}d", int(restriction));
    fSilo->sync([&] {
        if (!fManager)
            return;
        // 0 is passed on as false and 1 as true. Any other value is logged and leaves the
        // manager's restriction state as it was.
        if (restriction == 0 || restriction == 1)
            fManager->handleRestrictionChange(restriction == 1);
        else
            TILE_ERROR("@GtsSync, PsCoord, RestrictionUnknown, %{public}ld, #CloneMe", restriction);
    });
}

void QJTileSyncDelegate::initialSyncDidCompleteForPairingIdentifier(const std::string&) {
    TILE_DEFAULT("@GtsSync, PsObserver, initialSyncDidCompleteForPairingID");
}

// This is the callback that ends the sync trap; the initial-sync completion above is only logged.
// The pairing identifier is not looked at.
void QJTileSyncDelegate::syncDidCompleteForPairingIdentifier(const std::string&) {
    TILE_DEFAULT("@GtsSync, PsObserver, syncDidCompleteForPairingID");
    TILE_DEFAULT("@GtsFlow, PS, syncDidCompleteRx, 4");
    fSilo->sync([&] {
        if (fManager)
            fManager->handleSyncTrapEnd();
    });
}

void QJTileSyncDelegate::syncDidResetForPairingIdentifier(const std::string&) {
    TILE_DEFAULT("@GtsSync, PsObserver, syncDidResetForPairingID");
}

void QJTileSyncDelegate::clientCanRetryFailedRequests() {
    TILE_DEFAULT("@GtsSync, PsObserver, initialSyncStateObserverClientCanRetryFailedRequests");
}
