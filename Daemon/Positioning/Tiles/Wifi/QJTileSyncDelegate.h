#pragma once
// QJTileSyncDelegate: every platform callback of the tile sync (the companion sync service and its
// sessions, the paired-sync coordinator, the initial-sync state observer) reaches the tile sync manager
// here. Service and session callbacks come on the manager's silo; coordinator and observer callbacks may
// come on any other thread and wait for the manager on the silo.
#include "Platform/CompanionSync/PVCompanionSyncService.h"
#include "Platform/CompanionSync/PVPairedSyncCoordinator.h"

#include <memory>

class QJSilo;
class QJTileSyncManager;

class QJTileSyncDelegate final : public PVCompanionSyncServiceDelegate,
                                 public PVPairedSyncCoordinatorDelegate,
                                 public PVInitialSyncStateObserverDelegate {
public:
    QJTileSyncDelegate(QJTileSyncManager* manager, std::shared_ptr<QJSilo> silo);
    // The manager is going: nothing reaches it afterwards.
    void detach() { fManager = nullptr; }

    bool syncServiceShouldStartSession(const PVSyncSessionRef& session) override;
    PVDictionaryRef syncServiceSessionMetadata(const PVSyncSessionRef& session,
                                               const PVDictionaryRef& peerMetadata) override;
    bool syncSessionEnqueueChanges(const PVSyncSessionRef& session,
                                   const std::function<bool(const PVDataRef& record)>& enqueue) override;
    void syncSessionApplyChanges(const PVSyncSessionRef& session, const std::vector<PVDataRef>& records,
                                 const std::function<void(bool success)>& completion) override;
    void syncSessionDidEnd(const PVSyncSessionRef& session, const std::optional<PVSyncError>& error) override;
    void syncServiceSessionDidEnd(const PVSyncSessionRef& session,
                                  const std::optional<PVSyncError>& error) override;
    void syncServiceError(const PVSyncError& error, const std::string& context) override;
    void syncServiceWillSwitchPairing() override;
    void syncServiceDidSwitchPairing(const std::optional<std::string>& oldPairing,
                                     const std::optional<std::string>& newPairing) override;
    PVSyncSessionRef syncServiceWillPreferSession(const PVSyncSessionRef& preferred,
                                                  const PVSyncSessionRef& other) override;
    void syncServiceNearbyChanged(bool) override {}

    void syncCoordinatorBeginSyncSession(PVPairedSyncCoordinator& coordinator,
                                         const PVPairedSyncSessionRef& session) override;
    void syncCoordinatorDidInvalidateSyncSession(PVPairedSyncCoordinator& coordinator,
                                                 const PVPairedSyncSessionRef& session) override;
    void syncCoordinatorDidChangeSyncRestriction(PVPairedSyncCoordinator& coordinator) override;

    void initialSyncDidCompleteForPairingIdentifier(const std::string& pairingID) override;
    void syncDidCompleteForPairingIdentifier(const std::string& pairingID) override;
    void syncDidResetForPairingIdentifier(const std::string& pairingID) override;
    void clientCanRetryFailedRequests() override;

    // On the silo.
    const PVPairedSyncSessionRef& pairedSyncSession() const { return fPsSession; }

private:
    QJTileSyncManager* fManager;
    std::shared_ptr<QJSilo> fSilo;
    PVPairedSyncSessionRef fPsSession;
};
