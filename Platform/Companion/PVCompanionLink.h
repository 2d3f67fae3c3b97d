#pragma once
// The loopback link between two daemons in two roots that plays the radio between a watch and its
// phone. The watch's end listens at "$ROOT/run/com.veltrix.vantaged.companion-link"; the phone's end
// connects to that socket in the watch's root and tries again every kRetrySeconds while it is not there.
//
// Frames are the platform's IPC packets (Platform/IPC/PVIPCWire.h: sizes capped before allocation) whose
// body is one of (PVCompanionLinkFrame):
//   {"Kind": "Hello" [, "Model": text, "OSVersion": text, "UniqueID": text, "SerialNumber": text]}
//                                                each end's first frame,
//                                                with what its device profile says of the device
//   {"Kind": "Message", "Service": text, "ID": text, "Priority": integer, "Message": dictionary}
//   {"Kind": "Ack", "ID": text, "Success": boolean, "Code": integer}
// The phone says hello as it connects; the watch answers with its own only once the phone's has come. The
// link is up once each end has heard the other's hello and the peer runs as our own user (checked
// from the kernel's credentials, at accept and at hello). A peer that says no hello within kHelloSeconds
// is closed (the phone tries again). Until one has said hello the watch keeps up to
// kPVCompanionLinkMaxWaiting connections; the first to say it is linked and the others are closed, and
// when they are full the process holding the most of them (more than the newcomer's would) gives its
// longest silent one up, so a silent program, however often it connects, cannot keep the phone out. A message
// is acknowledged by the receiving daemon when a service of its identifier is open there (else failed with
// kPVCompanionErrorNoReceiver). A frame that breaks these rules, a peer of another user, or a second phone
// closes that connection with a log line; a lost link fails every unacknowledged message with
// kPVCompanionErrorLinkLost.
//
// Handlers run on the link's own serial queue, one at a time; every call may be made from any thread.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVError.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct PVCompanionLinkFrame {
    enum class Kind : uint8_t { Hello, Message, Ack };
    Kind kind = Kind::Hello;
    // Hello: the sender's model identifier, operating-system version ("major.minor.patch"), unique
    // identifier and serial number (each empty when not given).
    std::string model, osVersion, uniqueID, serialNumber;
    std::string service;     // Message
    std::string identifier;  // Message, Ack
    int32_t priority = 0;    // Message
    PVDictionaryRef message; // Message
    bool success = false;    // Ack
    long code = 0;           // Ack: the error code of a failure
};

// Caps on what a frame's fields may hold (the packet itself is capped by the IPC layer).
constexpr size_t kPVCompanionLinkMaxNameLength = 256;
// Connections the watch keeps while none has said hello yet (the first to say it is linked).
constexpr size_t kPVCompanionLinkMaxWaiting = 4;

PVDictionaryRef PVCompanionLinkEncodeFrame(const PVCompanionLinkFrame& frame);
// Checks a received frame body: the kind and every field it needs, of its type and within the caps.
bool PVCompanionLinkDecodeFrame(const PVDictionaryRef& body, PVCompanionLinkFrame& out, std::string* why);

class PVCompanionLink : public std::enable_shared_from_this<PVCompanionLink> {
public:
    static constexpr const char* kServiceName = "com.veltrix.vantaged.companion-link";
    static constexpr double kRetrySeconds = 1.0;
    // A peer that has not said hello this long after the connection is closed.
    static constexpr int kHelloSeconds = 10;

    struct Handlers {
        std::function<void(bool linked)> linkChanged;
        // Whether a service of that identifier took the message (the acknowledgement sent back).
        std::function<bool(const std::string& service, const PVDictionaryRef& message)> incoming;
        std::function<void(const std::string& identifier, bool success, long code)> didSend;
    };

    // The watch's end: null, with the reason, when the socket cannot be bound.
    static std::shared_ptr<PVCompanionLink> listen(Handlers handlers, std::string* error = nullptr);
    // The phone's end, connecting to the watch's socket.
    static std::shared_ptr<PVCompanionLink> connect(const std::string& socketPath, Handlers handlers);
    // "<root>/run/com.veltrix.vantaged.companion-link".
    static std::string socketPathInRoot(const std::string& root);

    ~PVCompanionLink();
    PVCompanionLink(const PVCompanionLink&) = delete;
    PVCompanionLink& operator=(const PVCompanionLink&) = delete;

    bool isPhone() const;
    bool isLinked() const;
    // What the peer's hello said of its device (empty until the link is up; kept after it went down).
    struct PeerInfo {
        std::string model, osVersion, uniqueID, serialNumber;
    };
    PeerInfo peerInfo() const;
    // This end's hello fields, from the device profile: the hardware model, the system version's
    // "ProductVersion", the answer "UniqueDeviceID" and the platform registry entry's serial number.
    static PVCompanionLinkFrame localHello();
    // Sends a message to the other end; false with kPVCompanionErrorNotLinked while the link is down or
    // kPVCompanionErrorInvalidMessage when it does not fit a frame.
    bool send(const std::string& service, const std::string& identifier, const PVDictionaryRef& message,
              int32_t priority, PVError* error = nullptr);
    // Ends the link for good (the watch's socket file is removed); the handlers hear the link go down.
    void close();

    struct State;
    explicit PVCompanionLink(std::unique_ptr<State> state);

private:
    friend struct PVCompanionLinkAccess;
    std::unique_ptr<State> fState;
};
