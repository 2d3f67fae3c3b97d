#pragma once
// The authenticated channel between the daemon and its paired phone that the sync managers use, over the
// companion service "com.veltrix.vantaged.pairsync" (the simulation or the companion link).
//
// The phone can set any authorization and switch location services, so no message is taken on the
// word of the link: each one is sealed with HMAC-SHA256 under the pairing key kept in the credential
// store (service "com.veltrix.vantaged.pairing", account "paired-device"). A sealed message is
//   {"Sender": "watch"|"phone", "Sequence": integer, "Payload": data (binary property list), "Tag": data}
// where the tag covers a context label, the sender, the sequence and the payload bytes. A receiver takes
// only the peer's sender name, a correct tag and a sequence above the last one it took (kept in the
// sync state directory, 0700, file 0600, across restarts); anything else is dropped with a log line.
// A sender's sequence never goes back: the next one is above both the last one sent and the current
// time in microseconds, so a lost state file does not make it reuse numbers.
//
// Without a pairing key nothing is sent and everything received is dropped.
//
// The companion link refuses a message while the other end has no service of the identifier open yet
// (kPVCompanionErrorNoReceiver), as when the phone speaks before the daemon's sync managers started. Such
// a message is not lost: with a delayer set it is sealed again and resent every kRedeliveryInterval
// seconds, at most kMaxRedeliveries times, before its failure is reported; messages sent meanwhile wait
// behind it, so the peer takes them in the order they were sent. The caller hears one result per message,
// under the identifier send gave it.
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVError.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct PVCompanionDevice;

class PVCompanionService;

class QJPairedSyncTransport : public std::enable_shared_from_this<QJPairedSyncTransport> {
public:
    static constexpr const char* kServiceIdentifier = "com.veltrix.vantaged.pairsync";
    static constexpr const char* kStateFileName = "PairedSyncTransport.plist";
    static constexpr size_t kKeyLength = 32;
    static constexpr size_t kTagLength = 32;
    // A payload larger than this is refused before it is parsed.
    static constexpr size_t kMaxPayloadBytes = size_t(1) << 20;

    using Poster = std::function<void(std::function<void()>)>;
    // A message that passed the checks, and its sequence.
    using Receiver = std::function<void(const PVDictionaryRef& message)>;
    // The delivery result of a sent message (the companion service's identifier).
    using SendResult = std::function<void(const std::string& identifier, bool success, long code)>;
    using NearbyObserver = std::function<void(bool nearby)>;
    // Runs a block on the transport's silo once the interval (seconds) has passed.
    using Delayer = std::function<void(double interval, std::function<void()>)>;
    static constexpr double kRedeliveryInterval = 0.5;
    static constexpr int kMaxRedeliveries = 20;

    // isPhone: which end this process plays. stateDirectory: made 0700 when missing.
    static std::shared_ptr<QJPairedSyncTransport> open(bool isPhone, const std::string& stateDirectory,
                                                       Poster poster);
    // The same over another companion service (each channel keeps its own state directory).
    static std::shared_ptr<QJPairedSyncTransport> open(bool isPhone, const std::string& stateDirectory,
                                                       Poster poster, const std::string& serviceIdentifier);
    ~QJPairedSyncTransport();

    void setReceiver(Receiver receiver) { fReceiver = std::move(receiver); }
    // A message that passed the checks, with the identifier of the device it came from.
    using ReceiverFrom = std::function<void(const PVDictionaryRef& message, const std::string& fromID)>;
    void setReceiverFrom(ReceiverFrom receiver) { fReceiverFrom = std::move(receiver); }
    void setSendResult(SendResult result) { fSendResult = std::move(result); }
    void setNearbyObserver(NearbyObserver observer) { fNearbyObserver = std::move(observer); }
    // Without a delayer a refused message is reported failed at once.
    void setDelayer(Delayer delayer) { fDelayer = std::move(delayer); }
    bool isNearby() const;

    // Seals and sends; false with an error when there is no pairing key or the service refused at once.
    bool send(const PVDictionaryRef& message, int32_t priority, std::string* identifier, PVError* error);
    // With the companion service's send options.
    bool send(const PVDictionaryRef& message, int32_t priority, const PVDictionaryRef& options,
              std::string* identifier, PVError* error);
    // The companion service's devices (the paired device and its nearby state).
    std::vector<PVCompanionDevice> devices() const;

    // ---- the pairing key in the credential store ----
    static bool storePairingKey(const PVDataRef& key);
    // Null when there is none (or it is not kKeyLength bytes, which is logged).
    static PVDataRef copyPairingKey();
    static void removePairingKey();

    // ---- the envelope (both ends, the fake phone, the random-input tests) ----
    struct Opened {
        std::string sender;
        uint64_t sequence = 0;
        PVDictionaryRef message;
    };
    static PVDictionaryRef seal(const PVDictionaryRef& message, const std::string& sender, uint64_t sequence,
                                const PVDataRef& key);
    // Checks the form and the tag (in constant time); why says what failed.
    static bool unseal(const PVDictionaryRef& envelope, const PVDataRef& key, Opened& out, std::string* why);

    // Handlers of the companion service (its delegate forwards here).
    void incoming(const PVDictionaryRef& envelope, const std::string& fromID = "");
    void didSend(const std::string& identifier, bool success, long code);
    void nearbyChanged(bool nearby);

    uint64_t lastReceivedSequence() const { return fLastReceived; }
    const std::string& statePath() const { return fStatePath; }

    QJPairedSyncTransport(bool isPhone, std::string stateDirectory);

private:
    struct Outgoing {
        std::string identifier; // what the caller was given
        PVDictionaryRef message;
        int32_t priority = 0;
        PVDictionaryRef options;
        int redeliveries = 0;
        uint64_t order = 0; // when it was first given to send
    };
    void loadState();
    bool writeState();
    // Seals under a fresh sequence and hands the message to the companion service.
    bool sealAndSend(Outgoing& outgoing, const PVDataRef& key, PVError* error);
    void redeliverHeld();

    bool fIsPhone = false;
    std::string fStateDirectory;
    std::string fStatePath;
    uint64_t fLastSent = 0;
    uint64_t fLastReceived = 0;
    bool fNearby = false;
    std::shared_ptr<PVCompanionService> fService;
    std::shared_ptr<class QJPairedSyncTransportDelegate> fDelegate;
    Receiver fReceiver;
    ReceiverFrom fReceiverFrom;
    SendResult fSendResult;
    NearbyObserver fNearbyObserver;
    Delayer fDelayer;
    // Sent and not yet acknowledged or failed, by the companion service's identifier.
    std::map<std::string, Outgoing> fInFlight;
    // Refused for want of a receiver, and those sent after them, oldest first.
    std::deque<Outgoing> fHeld;
    bool fRedeliveryScheduled = false;
    uint64_t fHeldCount = 0;
    uint64_t fSends = 0;
};
