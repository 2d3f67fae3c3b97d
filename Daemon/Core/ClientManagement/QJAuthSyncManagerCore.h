#pragma once
// The bookkeeping of the authorization sync with the paired phone, apart from the platform's sync
// service: the per-device state file, the records waiting to be sent and waiting for acknowledgement,
// the start-up and reconnection checks, the enqueue pass of a sending session, its completion, the
// retries after a failed session and a collision with a reset from the phone. The service that drives
// it (sessions, proximity, the paired-device registry) calls in on its silo; what it asks of the world
// goes through Hooks, so tests drive it with a fake phone.
//
// The state directory is made 0700 and the state file written 0600, atomically.
#include "Platform/Core/PVDictionary.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QJPairsyncAuthObject;

class QJAuthSyncManagerCore {
public:
    using Record = std::shared_ptr<QJPairsyncAuthObject>;
    static constexpr int kCurrentSyncVersion = 3;
    static constexpr int kMaxConsecutiveRetries = 100;

    struct Hooks {
        std::function<void(const std::string& reason)> requestFullSync;
        std::function<void(const std::string& reason)> requestDeltaSync;
        std::function<void(double seconds, std::function<void()> block)> scheduleAfter;
        std::function<std::vector<Record>()> unsyncedDecisions;
        std::function<void(const std::string& key)> markDelivered;
        std::function<void(const std::vector<Record>& records)> applyFullSyncList;
        std::function<uint32_t()> locationServicesState; // 0 off, 1 on, 2 unavailable
        // The version of the last full sync (the daemon setting "kQJVersionOfLastFullSync"); false when
        // unset.
        std::function<bool(int& version)> readSyncVersion;
        std::function<void(int version)> writeSyncVersion;
        // The client manager's steps for received records (keys exactly as received).
        std::function<void(const std::string& key, uint32_t mask, bool clear)> applyAdd;
        std::function<void(const std::string& key, uint32_t mask, bool clear)> applyUpdate;
        std::function<void(const std::string& key)> applyDelete;
        std::function<void()> receiveReset;
        std::function<void(uint32_t state)> setLocationServices;
        // The paired device's state directory as the sync service names it now; "" while unpaired.
        std::function<std::string()> pairedDeviceStateDirectory;
    };
    // Where an error of a failed session came from (the rows of the retry table).
    enum class ErrorSource { Messaging, SyncService, MessageTransport, Other };

    explicit QJAuthSyncManagerCore(Hooks hooks);

    // The paired device's state directory ("" while unpaired); loads its state file.
    void setPairedDevice(const std::string& stateDirectory);
    void setNearbyAndConnected(bool nearby);
    bool isNearbyAndConnected() const { return fNearby; }

    // At start after the sync service resumed.
    void checkSyncStoreState();
    void checkSyncStoreStateWhenDevicesConnectAfterDisconnection();
    void considerPerformingAForcedFullSync();
    void createSyncStoreState();

    void addObject(const Record& record, const std::string& reason);
    void sendToggleNotification();

    // A sending session asks for changes: offer records to enqueue (true when taken); true when more remain.
    bool enqueueChanges(const std::function<bool(const Record&)>& enqueue);
    // A session ended; error set for a failure.
    struct SessionEnd {
        bool sending = true;
        bool reset = false;
        bool inProximity = true;
        bool failed = false;
        ErrorSource source = ErrorSource::Other;
        long code = 0;
    };
    void sessionEnded(const SessionEnd& end);
    // A received record of a delta session, or a notification record of a reset session.
    void applySyncMessage(const Record& record);
    void receivedFullSyncRecord(const Record& record) { fFullSyncClients.push_back(record); }
    void resetSessionStarted() { fFullSyncClients.clear(); }
    // A collision of sessions was resolved for a reset from the phone (or not).
    void sessionsCollided(bool resetFromCompanionWon) { fCollidedWithReset = resetFromCompanionWon; }

    // ---- state, for the service and tests ----
    PVDictionaryRef state() const;
    const std::string& statePath() const { return fStatePath; }
    const std::deque<Record>& pending() const { return fPending; }
    const std::deque<Record>& waitingForAck() const { return fWaiting; }
    double retryInterval() const { return fRetryInterval; }
    int retryCount() const { return fRetries; }
    bool setStateValue(const char* key, PVTypeRef value, const char* reason);
    static double retryIntervalFor(ErrorSource source, long code, double previous);

private:
    bool flag(const char* key, bool fallback) const;
    long long counter(const char* key, long long fallback) const;
    bool updateSyncStoreState(const char* reason);
    Record locationServicesToggleAsNotification(long long wristara) const;
    void request(const char* kind, const std::function<void(const std::string&)>& hook,
                 const std::string& reason);
    void watchNeedsFullSync(const std::string& reason);
    void watchNeedsDeltaSync(const std::string& reason);
    void deltaSyncDidComplete();
    void fullSyncDidComplete();
    void handleError(const SessionEnd& end);
    void applyNotification(const Record& record, bool update);
    void queue(const Record& record, bool logDuplicate);
    void returnWaitingToPending();
    bool hasPending(const std::string& key) const;
    void mergeToggle(const Record& record);

    Hooks fHooks;
    std::string fStateDirectory;
    std::string fStatePath;
    PVDictionary::Map fState;
    bool fHasState = false;
    bool fNearby = false;
    std::deque<Record> fPending;
    std::deque<Record> fWaiting;
    std::vector<Record> fFullSyncClients;
    bool fCollidedWithReset = false;
    double fRetryInterval = 300;
    int fRetries = 0;
    int fCachedVersion = 0;
    std::string fOwedFullSync; // a full sync dropped while the phone was away
};
