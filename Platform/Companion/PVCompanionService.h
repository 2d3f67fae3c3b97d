#pragma once
// Paired-device messaging: a service of the messaging platform, opened by its identifier (the location
// streaming channel ends ".location.stream"), sends property-list messages to the default paired device
// with a priority and send options, reports each delivery result later, hands over incoming messages,
// and keeps the list of nearby devices.
//
// The other end is simulated in-process (PVCompanionSim below), or is another daemon over a link
// (PVCompanionLinkBackend, PVCompanionLink.h): tests and the simulation inject
// incoming messages, set the pair nearby or not, acknowledge a sent message or fail it with a code.
// Delegate callbacks never run inside the call that caused them: they are posted through the poster
// given with the delegate (a silo's async), in order.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVError.h"
#include "Platform/Dispatch/PVFunction.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct PVCompanionDevice {
    std::string identifier;
    bool isDefaultPairedDevice = false;
    bool isNearby = false;
    // What the device says of itself (the simulation's settings, or the peer's link hello); empty and 0
    // when it said nothing.
    std::string modelIdentifier;
    int32_t osMajorVersion = 0, osMinorVersion = 0, osPatchVersion = 0;
    std::string uniqueIdentifier;
    std::string serialNumber;
};

// "major[.minor[.patch]]" into its numbers; false (all 0) for anything else.
bool PVCompanionParseOSVersion(const std::string& text, int32_t& major, int32_t& minor, int32_t& patch);

// Send options (keys of the options dictionary).
constexpr const char* kPVCompanionSendOptionTimeout = "PVCompanionSendOptionTimeout";               // seconds
constexpr const char* kPVCompanionSendOptionForceLocalDelivery = "PVCompanionSendOptionForceLocal"; // bool
constexpr const char* kPVCompanionSendOptionEncryptPayload = "PVCompanionSendOptionEncryptPayload"; // bool
constexpr const char* kPVCompanionSendOptionRequireBluetooth = "PVCompanionSendOptionRequireBluetooth";
constexpr const char* kPVCompanionSendOptionQueueOneIdentifier = "PVCompanionSendOptionQueueOneID"; // text
// The message may wait for the peer to wake rather than wake it (bool).
constexpr const char* kPVCompanionSendOptionNonWaking = "PVCompanionSendOptionNonWaking";
// No delivery report is wanted: the platform reports the send as done once it took the message.
constexpr const char* kPVCompanionSendOptionFireAndForget = "PVCompanionSendOptionFireAndForget"; // bool

constexpr const char* kPVCompanionErrorDomain = "com.veltrix.platform.companion";
// Timed out and replaced carry the messaging service's own numbers, which the sync managers test by
// number (a timed-out message is remade at once, a replaced one dropped); the others are this platform's.
enum : long {
    kPVCompanionErrorNotPaired = 1,
    kPVCompanionErrorTimedOut = 23,
    kPVCompanionErrorSuperseded = 24, // a newer message of the same queue-one identifier replaced it
    kPVCompanionErrorInvalidMessage = 4,
    kPVCompanionErrorNotLinked = 5,  // the link to the other daemon is down
    kPVCompanionErrorLinkLost = 6,   // the link went down before the peer acknowledged
    kPVCompanionErrorNoReceiver = 7, // no service of the identifier is open at the other end
};

class PVCompanionServiceDelegate {
public:
    virtual ~PVCompanionServiceDelegate() = default;
    virtual void companionIncomingMessage(const PVDictionaryRef& message, const std::string& fromID) = 0;
    // identifier empty: the platform lost it.
    virtual void companionDidSend(const std::string& identifier, bool success,
                                  const std::optional<PVError>& error) = 0;
    virtual void companionNearbyDevicesChanged(const std::vector<PVCompanionDevice>& devices) = 0;
};

// Typed messages (Platform/Companion/PVCompanionTypedMessage.h) ride on the property-list messages.

class PVCompanionService : public std::enable_shared_from_this<PVCompanionService> {
public:
    using Poster = std::function<void(PVBlock)>;

    static std::shared_ptr<PVCompanionService> open(const std::string& serviceIdentifier);
    ~PVCompanionService();

    const std::string& identifier() const { return fIdentifier; }
    // The delegate is held weakly; nothing reaches it once it is gone or replaced.
    void setDelegate(const std::weak_ptr<PVCompanionServiceDelegate>& delegate, Poster poster);
    std::vector<PVCompanionDevice> devices() const;

    // To the default paired device alone. true with an identifier when the platform took the message;
    // false with an error when it refused at once (no pair, a message it cannot carry).
    bool sendMessage(const PVDictionaryRef& message, int32_t priority, const PVDictionaryRef& options,
                     std::string* identifier, PVError* error);

    explicit PVCompanionService(std::string identifier);

private:
    friend struct PVCompanionSimAccess;
    std::string fIdentifier;
    std::weak_ptr<PVCompanionServiceDelegate> fDelegate; // under the simulation's lock
    Poster fPoster;
};

// The other backend: a link to another daemon in another root (PVCompanionLink.h). While one is
// installed, every open service sends over it, its nearby list is the one paired device, nearby while
// linked, and delivery results are the peer's acknowledgements.
namespace PVCompanionLinkBackend {
// The watch: listens in this root. False, with the reason, when the socket cannot be bound.
bool listen(std::string* error = nullptr);
// The phone: links to the watch's socket.
void connect(const std::string& socketPath);
// Back to the simulation; the link is closed.
void stop();
bool isLinked();
// Called on the link's queue each time the link comes up or goes down.
void setLinkObserver(std::function<void(bool linked)> observer);
} // namespace PVCompanionLinkBackend

// The simulated paired phone, process-wide (the backend while no link is installed).
namespace PVCompanionSim {
struct SentMessage {
    std::string service;
    std::string identifier;
    PVDictionaryRef message;
    int32_t priority = 0;
    PVDictionaryRef options;
};

// Back to a paired, not nearby phone with nothing sent; every open service keeps its delegate.
void reset();
// Whether a default paired device exists (sends fail at once with kPVCompanionErrorNotPaired without).
void setPaired(bool paired);
// The default paired device's identifier ("paired-phone" after reset); delegates hear the new list.
void setPairedDeviceIdentifier(const std::string& identifier);
// What the default paired device says of itself (nothing after reset); delegates hear the new list.
void setPairedDeviceInfo(const std::string& model, int32_t major, int32_t minor, int32_t patch,
                         const std::string& uniqueIdentifier);
// The default paired device's serial number ("" after reset: none); delegates hear the new list.
void setPairedDeviceSerialNumber(const std::string& serialNumber);
// The default paired device nearby or not; every open service's delegate hears the new list.
void setNearby(bool nearby);
// Another device (not the default pair) in the list.
void setOtherDeviceNearby(bool nearby);
// A message from the phone to the services open under the identifier.
void deliver(const std::string& service, const PVDictionaryRef& message);
// The same from another device than the paired phone.
void deliverFrom(const std::string& service, const PVDictionaryRef& message, const std::string& fromID);
// Messages handed over and not yet acknowledged or failed, oldest first.
std::vector<SentMessage> pending();
// Every message handed over since reset, oldest first.
std::vector<SentMessage> sent();
// The delivery result of a pending message (false when there is none of that identifier).
bool acknowledge(const std::string& identifier);
bool fail(const std::string& identifier, long code);
// The next send is refused at once with the code.
void refuseNextSend(long code);
// The next send is taken without an identifier (a broken platform answer).
void dropNextIdentifier();
} // namespace PVCompanionSim
