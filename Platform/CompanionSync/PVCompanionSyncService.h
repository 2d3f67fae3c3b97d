#pragma once
// The companion sync service as the daemon's sync managers use it: a store that is not the master (the
// phone is), sessions that send or receive delta or reset changes, an enqueue budget per sending
// session, errors with a domain and a code, the proximity of the target device and the choice between
// two colliding sessions. Records travel as their encoded bytes.
//
// PVCompanionSyncSim is the in-process service of tests: the test plays the phone and the platform and
// drives every session by hand. The daemon's own service over the authenticated paired-phone channel is
// QJPairedSyncService (Daemon/Shared/Companion).
#include "Platform/CompanionSync/YWChange.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Error domains of the retry table.
constexpr const char* kPVSyncMessagingErrorDomain = "com.veltrix.platform.companion";
constexpr const char* kPVSyncServiceErrorDomain = "com.veltrix.platform.companionsync";
constexpr const char* kPVSyncMessageTransportErrorDomain = "com.veltrix.platform.pairedmessage";
// The service's refusal to resume on a watch that is not paired (no pairing key yet).
constexpr long kPVSyncErrorNotPaired = 2001;
// The reason of a reset session started by the phone.
constexpr const char* kPVSyncResetFromCompanionReason = "ResetSyncFromCompanion";

struct PVSyncError {
    std::string domain;
    long code = 0;
    std::string description;
};

class PVSyncSession {
public:
    bool isSending = false;
    bool isReset = false;
    std::string identifier;
    std::string reason;
    int state = 0; // 0 started, 1 enqueuing or applying, 2 ended
    bool cancelled = false;
    bool targetInProximity = true;
    // Sessions that carry metadata: the starter's metadata until the peer answers, then the peer's answer;
    // at the answering end, its own answer.
    PVDictionaryRef metadata;
    // What the session was configured with (0: the service's choice).
    int maxConcurrentMessages = 0;
    double perMessageTimeout = 0;
    double fullSessionTimeout = 0;
    // The delegate's changes become the session's bytes and back through it; the delegate sets it when it
    // takes the session (null: the delegate converts its records itself).
    std::shared_ptr<YWChangeSerializer> serializer;
};
using PVSyncSessionRef = std::shared_ptr<PVSyncSession>;

class PVCompanionSyncServiceDelegate {
public:
    virtual ~PVCompanionSyncServiceDelegate() = default;
    // True to take the session.
    virtual bool syncServiceShouldStartSession(const PVSyncSessionRef& session) = 0;
    // enqueue: true when it took the record. Answers true when more changes remain.
    virtual bool syncSessionEnqueueChanges(const PVSyncSessionRef& session,
                                           const std::function<bool(const PVDataRef& record)>& enqueue) = 0;
    virtual void syncSessionApplyChanges(const PVSyncSessionRef& session,
                                         const std::vector<PVDataRef>& records,
                                         const std::function<void(bool success)>& completion) = 0;
    virtual void syncSessionDidEnd(const PVSyncSessionRef& session,
                                   const std::optional<PVSyncError>& error) = 0;
    // The service-level end, after the session's own.
    virtual void syncServiceSessionDidEnd(const PVSyncSessionRef& session,
                                          const std::optional<PVSyncError>& error) = 0;
    virtual void syncServiceError(const PVSyncError& error, const std::string& context) = 0;
    virtual void syncServiceWillSwitchPairing() = 0;
    virtual void syncServiceDidSwitchPairing(const std::optional<std::string>& oldPairing,
                                             const std::optional<std::string>& newPairing) = 0;
    // The service would keep preferred and drop other; answers the one to keep.
    virtual PVSyncSessionRef syncServiceWillPreferSession(const PVSyncSessionRef& preferred,
                                                          const PVSyncSessionRef& other) = 0;
    // The paired device is nearby and connected, or not.
    virtual void syncServiceNearbyChanged(bool nearbyAndConnected) = 0;
    // After syncServiceShouldStartSession took the session: the metadata this end sends. peerMetadata is
    // what the starting peer sent (null when this end started the session). Null sends none.
    virtual PVDictionaryRef syncServiceSessionMetadata(const PVSyncSessionRef& session,
                                                       const PVDictionaryRef& peerMetadata) {
        (void)session;
        (void)peerMetadata;
        return nullptr;
    }
};

class PVCompanionSyncService {
public:
    using Poster = std::function<void(std::function<void()>)>;
    virtual ~PVCompanionSyncService() = default;
    // Callbacks are posted through poster, never inside the call that caused them.
    virtual void setDelegate(std::weak_ptr<PVCompanionSyncServiceDelegate> delegate, Poster poster) = 0;
    virtual bool resume(PVSyncError* error) = 0;
    virtual void suspend() = 0;
    virtual void requestResetSync() = 0;
    virtual void setHasChangesAvailable() = 0;
    virtual double sessionStalenessInterval() const { return 0; }
    // How long changes may wait before the service starts a session for them (seconds).
    virtual void setSessionStalenessInterval(double seconds) { (void)seconds; }
    // Whether the paired device is nearby and connected now.
    virtual bool isNearbyAndConnected() const = 0;
    // The active paired device ("" when none) and its local pairing data store.
    virtual std::string pairedDeviceIdentifier() const = 0;
    virtual std::string pairingDataStorePath() const = 0;
};

// Opening a service by name: the daemon installs the maker of its own services (over the authenticated
// paired-device channel); tests install one that gives a simulation. Without a maker there is no service.
// The opener's poster and delayer (run a block on its silo, now or after an interval in seconds) are the
// service's own thread.
using PVCompanionSyncDelayer = std::function<void(double seconds, std::function<void()> block)>;
using PVCompanionSyncServiceMaker = std::function<std::shared_ptr<PVCompanionSyncService>(
    const std::string& serviceName, int priority, bool masterStore, PVCompanionSyncService::Poster poster,
    PVCompanionSyncDelayer delayer)>;
void PVCompanionSyncSetServiceMaker(PVCompanionSyncServiceMaker maker);
std::shared_ptr<PVCompanionSyncService> PVCompanionSyncCreateService(const std::string& serviceName,
                                                                     int priority, bool masterStore,
                                                                     PVCompanionSyncService::Poster poster,
                                                                     PVCompanionSyncDelayer delayer);

// The in-process service of tests. Sessions run only when the test says so.
class PVCompanionSyncSim : public PVCompanionSyncService,
                           public std::enable_shared_from_this<PVCompanionSyncSim> {
public:
    PVCompanionSyncSim(std::string pairedDevice, std::string pairingDataStorePath);

    void setDelegate(std::weak_ptr<PVCompanionSyncServiceDelegate> delegate, Poster poster) override;
    bool resume(PVSyncError* error) override;
    void suspend() override { ++suspends; }
    void requestResetSync() override { ++resetRequests; }
    void setHasChangesAvailable() override { ++changesAvailable; }
    std::string pairedDeviceIdentifier() const override { return fPairedDevice; }
    std::string pairingDataStorePath() const override { return fStorePath; }
    bool isNearbyAndConnected() const override { return nearby; }
    double sessionStalenessInterval() const override {
        return stalenessIntervals.empty() ? 0 : stalenessIntervals.back();
    }
    void setSessionStalenessInterval(double seconds) override { stalenessIntervals.push_back(seconds); }

    // ---- the test's side (each posts to the delegate; drain the poster's queue afterwards) ----
    // A sending delta session of budget records per enqueue call; what it took is in enqueued.
    PVSyncSessionRef startSendingSession(size_t budget, bool inProximity = true);
    // Asks the session for changes again (after "more changes remain").
    void askForMore(const PVSyncSessionRef& session, size_t budget);
    // A receiving session of the phone's records.
    PVSyncSessionRef receive(bool reset, const std::vector<PVDataRef>& records);
    void endSession(const PVSyncSessionRef& session, std::optional<PVSyncError> error = std::nullopt);
    // Sessions with metadata. This end starts one (as after setHasChangesAvailable): its metadata lands in
    // sentMetadata and the peer answers peerAnswer, which becomes the session's metadata.
    PVSyncSessionRef startSession(PVDictionaryRef peerAnswer);
    // The peer starts one with its metadata; this end's answer lands in sentMetadata and session->metadata.
    PVSyncSessionRef peerStartsSession(PVDictionaryRef peerMetadata);
    // A batch of the peer's records inside a running session.
    void apply(const PVSyncSessionRef& session, const std::vector<PVDataRef>& records);
    // The service proposes to keep preferred over other; the delegate's answer lands in kept.
    void collide(const PVSyncSessionRef& preferred, const PVSyncSessionRef& other);
    void setNearby(bool nearby);
    void switchPairing(std::optional<std::string> oldPairing, std::optional<std::string> newPairing);

    bool nearby = false;
    std::optional<long> failResumeWith;
    int resumes = 0, suspends = 0, resetRequests = 0, changesAvailable = 0;
    std::vector<PVDataRef> enqueued;
    bool lastAnswerMoreRemain = false;
    std::vector<bool> applyResults;
    PVSyncSessionRef kept;
    PVDictionaryRef sentMetadata;
    std::vector<double> stalenessIntervals;

private:
    void post(std::function<void(PVCompanionSyncServiceDelegate&)> call);

    std::string fPairedDevice;
    std::string fStorePath;
    std::weak_ptr<PVCompanionSyncServiceDelegate> fDelegate;
    Poster fPoster;
    int fSessions = 0;
};
