#pragma once
// QJUsageSyncManager ("QJUsageSyncManager", silo "QJUsageSyncManagerSilo"): keeps the client manager's
// record of location usage in step with the paired phone and forwards prompt requests to it, over the
// location-usage channel (authenticated like the sync channel, QJPairedSyncTransport). The tracked pairing
// identifier is kept in the daemon cache ("kQJUsageSyncPairedDeviceID"); queues and flags live in memory.
// QJUsageSyncManagerEngine holds the logic; the service object owns one and installs the client
// manager's usage sink while it runs.
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/ClientManagement/QJUsageSyncManagerProtocol.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Core/PVDictionary.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJClientManager;
class QJTimer;

class QJUsageSyncManagerEngine : public std::enable_shared_from_this<QJUsageSyncManagerEngine> {
public:
    static constexpr const char* kServiceIdentifier = "com.veltrix.vantaged.location.usage";
    static constexpr const char* kPairedDeviceIDKey = "kQJUsageSyncPairedDeviceID";
    static constexpr double kRetryDelay = 300;
    static constexpr int32_t kPriority = 300;
    // The messaging service's delivery-failure codes.
    static constexpr long kErrorTimedOut = kPVCompanionErrorTimedOut;
    static constexpr long kErrorReplaced = kPVCompanionErrorSuperseded;

    // The messaging service of the channel.
    struct Link {
        std::function<std::vector<PVCompanionDevice>()> devices;
        std::function<bool(const PVDictionaryRef& message, int32_t priority, const PVDictionaryRef& options,
                           std::string* identifier, PVError* error)>
            send;
    };
    // The client manager's steps (run where it runs) and the daemon cache.
    struct ClientSteps {
        std::function<PVDictionaryRef()> allUsage;
        std::function<PVDictionaryRef(const std::string& key)> usageOf;
        // Each answers whether the applied usage shows a service in use.
        std::function<bool(const std::string& key, const PVDictionaryRef& usage)> applyRemoteUsage;
        std::function<bool(const PVDictionaryRef& usageByKey)> applyAllRemoteUsage;
        std::function<void()> clearAllRemoteUsage;
        std::function<PVDictionaryRef()> authMap;
        std::function<PVDictionaryRef()> reverseAuthMap;
        std::function<std::string()> readPairedDeviceID;
        // "" removes it.
        std::function<void(const std::string& identifier, bool storeNow)> writePairedDeviceID;
    };
    static ClientSteps clientManagerSteps();
    static ClientSteps clientManagerSteps(QJSiloRef silo, std::function<QJClientManager*()> manager);

    struct Message {
        std::string type;
        PVDictionaryRef payload;
        int32_t priority = kPriority;
        PVDictionaryRef options;
    };
    struct Failure {
        bool recoverable = false;
        Message message;
        std::optional<long> code;
    };

    static std::shared_ptr<QJUsageSyncManagerEngine> create(Link link, ClientSteps steps, QJSiloRef silo);
    QJUsageSyncManagerEngine(Link link, ClientSteps steps, QJSiloRef silo);

    void start();
    void stop();
    void installClientManagerSink();

    // From the client manager.
    void didChangeUsageData(const std::string& key, const PVDictionaryRef& usage);
    void promptForClient(const std::string& key, int32_t status, bool force);
    void onClientsReset();
    // From the paired-device registry and the messaging service.
    void handlePair();
    void handleUnpair();
    void nearbyDevicesChanged();
    void incoming(const PVDictionaryRef& message, const std::string& fromID);
    void didSend(const std::string& identifier, bool success, std::optional<long> code);

    void requestFullResync();
    void sendAllUsageSyncData();
    void drainErrorQueue();

    // ---- state, for tests ----
    bool isPaired() const { return !fPairedDeviceID.empty(); }
    const std::string& pairedDeviceID() const { return fPairedDeviceID; }
    bool dirtyUsageSyncState() const { return fDirty; }
    bool needFullResync() const { return fNeedFullResync; }
    bool retryTimerSet() const { return fRetryTimerSet; }
    const std::deque<Failure>& errorQueue() const { return fErrorQueue; }
    size_t messagesWaitingForAck() const { return fWaiting.size(); }

private:
    std::optional<PVCompanionDevice> currentlyActiveDevice() const;
    // The registry's paired device, whether or not it is the tracked one.
    std::optional<PVCompanionDevice> activePairedDevice() const;
    std::string activePairingIdentifier() const;
    std::string keyForSending(const std::string& key) const;
    std::string keyReceived(const std::string& key) const;
    void sendMessage(const Message& message);
    void messageFailedToSend(const Message& message, std::optional<long> code, bool recoverable);
    void addMessageToErrorQueue(Failure failure);
    void handleMessageError(const Failure& failure);
    void disarmTimer();
    void handleUsageUpdate(const PVDictionaryRef& payload);
    void handleResyncResponse(const PVDictionaryRef& payload);

    Link fLink;
    ClientSteps fSteps;
    QJSiloRef fSilo;
    std::shared_ptr<QJTimer> fRetryTimer;
    bool fDirty = false;
    bool fNeedFullResync = false;
    bool fRetryTimerSet = false;
    std::string fPairedDeviceID;
    std::deque<Failure> fErrorQueue;
    std::map<std::string, Message> fWaiting;
    int32_t fNearbyStatus = 0;
    uint64_t fPairingObserver = 0; // of PVPairingRegistry, while started
};

class QJUsageSyncManager : public QJIntersiloService, public virtual QJUsageSyncManagerProtocol {
public:
    QJUsageSyncManager();

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static bool isSupported();

    void beginService() override;
    void endService() override;

    void clientDidChangeUsageData(std::string key, PVDictionaryRef usage) override;
    void promptForClientAuthorizationStatusForcePrompt(std::string key, int32_t status, bool force) override;

    const std::shared_ptr<QJUsageSyncManagerEngine>& engine() const { return fEngine; }
    // An engine over the location-usage channel: it sends through the channel and hears its delivery
    // results, received messages and nearby changes (on the channel's poster).
    static std::shared_ptr<QJUsageSyncManagerEngine>
    createEngine(const std::shared_ptr<class QJPairedSyncTransport>& channel,
                 QJUsageSyncManagerEngine::ClientSteps steps, QJSiloRef silo);
    static void registerServiceClass();

private:
    std::shared_ptr<QJUsageSyncManagerEngine> fEngine;
    std::shared_ptr<class QJPairedSyncTransport> fTransport;
    // Hears the client manager's clients reset (kind 0): the phone is sent all usage again.
    std::unique_ptr<QJClientManager_Type::Client> fClientManagerClient;
};
