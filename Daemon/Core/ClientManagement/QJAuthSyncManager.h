#pragma once
// QJAuthSyncManager ("QJAuthSyncManager", silo "QJAuthSyncManagerSilo"): keeps the watch's client
// authorizations and its location-services switch in step with the paired phone through the companion
// sync service. The bookkeeping is QJAuthSyncManagerCore; QJAuthSyncManagerEngine connects it to the
// sync service (sessions, proximity, pairing) and to the client manager's steps; the service object
// owns one engine and installs the client manager's sink while it runs.
#include "Daemon/Core/ClientManagement/QJAuthSyncManagerCore.h"
#include "Daemon/Core/ClientManagement/QJAuthSyncManagerProtocol.h"
#include "Platform/CompanionSync/PVCompanionSyncService.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QJClientManager;

class QJAuthSyncManagerEngine : public PVCompanionSyncServiceDelegate,
                                public std::enable_shared_from_this<QJAuthSyncManagerEngine> {
public:
    using Record = QJAuthSyncManagerCore::Record;
    // The client manager's steps, each one run where the client manager runs.
    struct ClientSteps {
        std::function<std::vector<Record>()> unsyncedDecisions;
        std::function<void(const std::string& key)> markDelivered;
        std::function<void(const std::vector<Record>& records)> applyFullSyncList;
        std::function<void(const std::string& key, uint32_t mask, bool clear)> applyAdd;
        std::function<void(const std::string& key, uint32_t mask, bool clear)> applyUpdate;
        std::function<void(const std::string& key)> applyDelete;
        std::function<void()> receiveReset;
        std::function<void(uint32_t state)> setLocationServices;
        std::function<uint32_t()> locationServicesState;
        std::function<bool(int& version)> readSyncVersion;
        std::function<void(int version)> writeSyncVersion;
    };
    // The steps of the daemon's client manager (on its silo) and the daemon settings.
    static ClientSteps clientManagerSteps();
    // The steps of the client manager that manager() answers, run on silo.
    static ClientSteps clientManagerSteps(QJSiloRef silo, std::function<QJClientManager*()> manager);

    using Poster = PVCompanionSyncService::Poster;
    // silo: the manager's; every call below runs there.
    static std::shared_ptr<QJAuthSyncManagerEngine> create(std::shared_ptr<PVCompanionSyncService> service,
                                                           ClientSteps steps, QJSiloRef silo);

    // Resume, the paired device, the start-up check and the version check.
    void start();
    void stop();
    // The client manager's decisions, toggles and version checks come to this engine, on its silo.
    void installClientManagerSink();

    void addObject(const Record& record, const std::string& reason);
    void deleteObject(const Record& record, const std::string& reason);
    void sendNotification(int32_t kind);
    void considerPerformingAForcedFullSync() { fCore->considerPerformingAForcedFullSync(); }

    QJAuthSyncManagerCore& core() { return *fCore; }

    // ---- the sync service's delegate ----
    bool syncServiceShouldStartSession(const PVSyncSessionRef& session) override;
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
    void syncServiceNearbyChanged(bool nearbyAndConnected) override;

    QJAuthSyncManagerEngine(std::shared_ptr<PVCompanionSyncService> service, ClientSteps steps,
                            QJSiloRef silo);

private:
    void updateActivePairedDeviceInfo();
    std::string pairedDeviceStateDirectory() const;
    // A start that could not resume (no pairing key yet) is tried again when a phone is paired.
    void retryStartOnPair();
    void stopWaitingForPair();
    QJAuthSyncManagerCore::Hooks hooks();

    std::shared_ptr<PVCompanionSyncService> fService;
    ClientSteps fSteps;
    QJSiloRef fSilo;
    Poster fPoster;
    std::unique_ptr<QJAuthSyncManagerCore> fCore;
    bool fSendMore = false;
    uint64_t fPairingObserver = 0; // of PVPairingRegistry, while a start waits for a pairing
};

class QJAuthSyncManager : public QJIntersiloService, public virtual QJAuthSyncManagerProtocol {
public:
    QJAuthSyncManager();

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    // The watch (not a daemon playing the phone).
    static bool isSupported();

    void beginService() override;
    void endService() override;

    void addObjectWithSyncSessionReason(PVDataRef record, std::string reason) override;
    void deleteObjectWithSyncSessionReason(PVDataRef record, std::string reason) override;
    void sendNotification(int32_t kind) override;
    void sendGlobalAuthStatus(int32_t status) override;
    void considerPerformingAForcedFullSync() override;

    const std::shared_ptr<QJAuthSyncManagerEngine>& engine() const { return fEngine; }

    static void registerServiceClass();

private:
    std::shared_ptr<QJAuthSyncManagerEngine> fEngine;
};
