#pragma once
// The companion sync service of the watch over the authenticated paired-phone channel
// (QJPairedSyncTransport). Its messages, each one sealed by the transport:
//   {"Kind": "ResetRequest"}                                         the watch asks the phone for a reset
//   {"Kind": "Changes", "Session": text, "Reset": bool, "Records": [data...]}   one session's records
//   {"Kind": "Ack", "Session": text [, "ErrorDomain": text, "ErrorCode": integer]}  its end
// A sending session is one "Changes" message with every record the manager enqueued; it ends when the
// phone acknowledges it, or with the messaging error when the message cannot be delivered. A received
// "Changes" message is a receiving session: its records are applied and it is acknowledged.
#include "Platform/CompanionSync/PVCompanionSyncService.h"
#include "Platform/Core/PVDictionary.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QJPairedSyncTransport;

class QJPairedSyncService : public PVCompanionSyncService,
                            public std::enable_shared_from_this<QJPairedSyncService> {
public:
    // At most this many records go in one message; the rest wait for the next session.
    static constexpr size_t kMaxRecordsPerMessage = 64;
    static constexpr size_t kMaxReceivedRecords = 4096;

    // transportStateDirectory: the transport's sequences; pairingRoot: below it one store per paired device.
    // delayer: lets the transport resend what the phone could not take yet (see QJPairedSyncTransport).
    static std::shared_ptr<QJPairedSyncService> open(
        const std::string& transportStateDirectory, const std::string& pairingRoot, Poster poster,
        std::function<void(double, std::function<void()>)> delayer = {});

    void setDelegate(std::weak_ptr<PVCompanionSyncServiceDelegate> delegate, Poster poster) override;
    bool resume(PVSyncError* error) override;
    void suspend() override { fSuspended = true; }
    void requestResetSync() override;
    void setHasChangesAvailable() override;
    std::string pairedDeviceIdentifier() const override;
    std::string pairingDataStorePath() const override;
    bool isNearbyAndConnected() const override;

    // The decoder of a received "Changes" message (what the phone sent; why says what was wrong).
    struct Changes {
        std::string session;
        bool reset = false;
        std::vector<PVDataRef> records;
    };
    static bool decodeChanges(const PVDictionaryRef& message, Changes& out, std::string* why);

    // Handlers of the transport (public for its callbacks).
    void received(const PVDictionaryRef& message);
    void sendResult(const std::string& identifier, bool success, long code);
    void nearbyChanged(bool nearby);

    QJPairedSyncService(std::string pairingRoot, Poster poster);

private:
    void startSendingSession();
    void endSending(std::optional<PVSyncError> error);
    void receiveChanges(const PVDictionaryRef& message);
    bool sendMessage(const PVDictionaryRef& message, std::string* identifier, PVSyncError* error);

    std::string fPairingRoot;
    Poster fPoster;
    std::shared_ptr<QJPairedSyncTransport> fTransport;
    std::weak_ptr<PVCompanionSyncServiceDelegate> fDelegate;
    bool fSuspended = true;
    bool fChangesAvailable = false;
    PVSyncSessionRef fSending;
    std::string fSendingMessage;
    int fSessions = 0;
    std::string fRun; // this run's part of the session identifiers
};
