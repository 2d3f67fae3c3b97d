#pragma once
// A companion sync service whose sessions carry metadata, between two daemons over the authenticated
// paired-device channel (QJPairedSyncTransport, its own companion service named after the sync service
// and its own sequence state). One session at a time; its messages, each sealed by the transport:
//   {"Kind": "Start",  "Session": text [, "Metadata": dictionary]}   the starter's metadata
//   {"Kind": "Answer", "Session": text [, "Metadata": dictionary]}   the peer's answer
//   {"Kind": "Change", "Session": text, "Records": [data...]}        records of one enqueue step
//   {"Kind": "Done",   "Session": text [, "ErrorDomain": text, "ErrorCode": integer]}
// The starter enqueues once the answer came (the answer is then the session's metadata); the peer
// answers, then enqueues with its own answer as the session's metadata. Each end sends "Done" when its
// enqueueing is complete, and the session ends at an end once both are done, or with an error when a
// message cannot be delivered, the peer ends it with one, or the full-session time passes. A "Start"
// while a session runs is refused with a "Done" of error. Malformed messages are dropped with a log line.
#include "Platform/CompanionSync/PVCompanionSyncService.h"

#include <memory>
#include <string>

class QJPairedSyncTransport;

class QJCompanionSyncChannel : public PVCompanionSyncService,
                               public std::enable_shared_from_this<QJCompanionSyncChannel> {
public:
    static constexpr size_t kMaxRecordsPerMessage = 16;
    static constexpr size_t kMaxSessionIdLength = 256;
    static constexpr double kDefaultFullSessionTimeout = 900;

    // isPhone: the end this process plays; stateDirectory: the transport's sequences.
    static std::shared_ptr<QJCompanionSyncChannel> open(bool isPhone, const std::string& serviceName,
                                                        const std::string& stateDirectory, Poster poster,
                                                        PVCompanionSyncDelayer delayer);

    void setDelegate(std::weak_ptr<PVCompanionSyncServiceDelegate> delegate, Poster poster) override;
    bool resume(PVSyncError* error) override;
    void suspend() override { fSuspended = true; }
    void requestResetSync() override {}
    void setHasChangesAvailable() override;
    double sessionStalenessInterval() const override { return fStaleness; }
    void setSessionStalenessInterval(double seconds) override { fStaleness = seconds; }
    bool isNearbyAndConnected() const override;
    std::string pairedDeviceIdentifier() const override;
    std::string pairingDataStorePath() const override { return ""; }

    // A received message, checked: kind, session and (by kind) metadata or records. False, with why.
    struct Message {
        std::string kind;
        std::string session;
        PVDictionaryRef metadata;
        std::vector<PVDataRef> records;
        std::optional<PVSyncError> error;
    };
    static bool decode(const PVDictionaryRef& message, Message& out, std::string* why);

    // Handlers of the transport (public for its callbacks).
    void received(const PVDictionaryRef& message);
    void sendResult(const std::string& identifier, bool success, long code);
    void nearbyChanged(bool nearby);

    QJCompanionSyncChannel(bool isPhone, Poster poster, PVCompanionSyncDelayer delayer);

private:
    struct Running {
        PVSyncSessionRef session;
        bool starter = false;
        bool answered = false;
        bool localComplete = false;
        bool peerDone = false;
    };
    void startSession();
    void takeStart(const Message& message);
    void enqueueAll();
    void end(std::optional<PVSyncError> error, bool tellPeer);
    bool send(const PVDictionaryRef& message);

    bool fIsPhone;
    Poster fPoster;
    PVCompanionSyncDelayer fDelayer;
    std::shared_ptr<QJPairedSyncTransport> fTransport;
    std::weak_ptr<PVCompanionSyncServiceDelegate> fDelegate;
    bool fSuspended = true;
    bool fChangesAvailable = false;
    double fStaleness = 0;
    std::unique_ptr<Running> fRunning;
    int fSessions = 0;
    bool fKnownPairing = false;
};
