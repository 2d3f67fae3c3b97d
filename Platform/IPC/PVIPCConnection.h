#pragma once
// The platform's IPC connections over Unix-domain SOCK_SEQPACKET sockets at "$ROOT/run/<service name>"
// (packet format: PVIPCWire.h).
//
// Three kinds of connection:
// - a listener (createListener) binds a service's socket and reports each accepted peer as a
//   NewConnection event; the peer's identity is captured at accept (PVIPCPeer.h) and a peer that cannot
//   be identified is refused;
// - a peer connection, handed out by a listener; its peer going away is the Invalid error;
// - a service connection (createForService) connects on the first send or resume; a failed connect is
//   the Invalid error; when the service goes away the connection reports Interrupted and connects again
//   on the next send.
//
// A connection is created suspended: set its target queue and event handler, then resume it. Events
// (messages, errors, new connections) are delivered one at a time on the target queue, in order, only
// while it is resumed (suspensions nest). After cancel, the last event is Invalid; then no other event
// comes, the handler is released, and the finalizer runs on the target queue once the last reference to
// the connection is gone.
//
// Requests and replies: sendWithReply numbers the request; the handler runs once on its queue with the
// reply, or with an error event when the connection is interrupted, invalidated or cancelled first. The
// receiver of a request answers with createReply and send on the connection it arrived on; a reply is
// sent at most once and only on that connection. A packet that breaks the format, carries descriptors
// that do not match its header, exceeds the limits or answers no request closes that one connection.
//
// Work is done by one process-wide I/O thread; every operation may be called from any thread. Sends never
// block: what the socket does not take waits in a bounded outgoing queue (a peer that lets it overflow is
// disconnected). Packets between two connections of the same process count as work in flight
// (PVActivity), so that a test's drain waits for them.
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVError.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Dispatch/PVFunction.h"
#include "Platform/IPC/PVIPCPeer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

class PVIPCConnection;
class PVIPCMessage;
using PVIPCConnectionRef = std::shared_ptr<PVIPCConnection>;
using PVIPCMessageRef = std::shared_ptr<PVIPCMessage>;

// An owned file descriptor travelling with a message; closed when the last reference goes.
class PVIPCFileDescriptor {
public:
    explicit PVIPCFileDescriptor(int fd) : fFd(fd) {}
    ~PVIPCFileDescriptor();
    PVIPCFileDescriptor(const PVIPCFileDescriptor&) = delete;
    PVIPCFileDescriptor& operator=(const PVIPCFileDescriptor&) = delete;

    int fd() const { return fFd; }
    // A new descriptor for the same file (close-on-exec), owned by the caller; -1 on failure.
    int duplicate() const;

private:
    int fFd;
};
using PVIPCFileDescriptorRef = std::shared_ptr<const PVIPCFileDescriptor>;

// One message: a dictionary and the descriptors attached to it. A received message is immutable.
class PVIPCMessage {
public:
    static PVIPCMessageRef create(PVDictionaryRef body, std::vector<PVIPCFileDescriptorRef> descriptors = {});
    // An outgoing message whose dictionary is encoded already (the bytes PVIPCEncodeBody writes): sent as
    // they are, on any number of connections, without being encoded again. Its body() is null.
    static PVIPCMessageRef createEncoded(PVDataRef encodedBody,
                                         std::vector<PVIPCFileDescriptorRef> descriptors = {});
    // The reply that request expects, with an empty dictionary; null when request expects no reply.
    static PVIPCMessageRef createReply(const PVIPCMessageRef& request);

    const PVDictionaryRef& body() const { return fBody; }
    void setBody(PVDictionaryRef body) {
        fBody = std::move(body);
        fEncodedBody = nullptr;
    }
    const PVDataRef& encodedBody() const { return fEncodedBody; }
    const std::vector<PVIPCFileDescriptorRef>& descriptors() const { return fDescriptors; }
    void setDescriptors(std::vector<PVIPCFileDescriptorRef> descriptors) {
        fDescriptors = std::move(descriptors);
    }

    // A received request whose sender waits for a reply.
    bool expectsReply() const { return fExpectsReply; }
    bool isReply() const { return fReplyTo != 0; }
    // The connection a received message arrived on (for a request, where its reply goes).
    PVIPCConnectionRef remoteConnection() const { return fConnection.lock(); }

    PVIPCMessage(PVDictionaryRef body, std::vector<PVIPCFileDescriptorRef> descriptors)
        : fBody(std::move(body)), fDescriptors(std::move(descriptors)) {}

private:
    friend class PVIPCConnection;
    friend struct PVIPCConnectionAccess;
    PVDictionaryRef fBody;
    PVDataRef fEncodedBody;
    std::vector<PVIPCFileDescriptorRef> fDescriptors;
    bool fExpectsReply = false;
    uint64_t fId = 0;         // a received request's id
    uint64_t fReplyTo = 0;    // a reply: the request it answers
    uint64_t fGeneration = 0; // the socket a request arrived on (a reconnected service is a new one)
    std::weak_ptr<PVIPCConnection> fConnection;
    std::atomic<bool> fSent{false};
};

enum class PVIPCEventType : uint8_t { Message, NewConnection, Error };
enum class PVIPCError : uint8_t {
    None,
    ConnectionInterrupted, // the service went away; the connection can be used again
    ConnectionInvalid,     // the connection is over (peer gone, cancelled, connect failed, protocol broken)
};

struct PVIPCEvent {
    PVIPCEventType type = PVIPCEventType::Error;
    PVIPCMessageRef message;       // Message
    PVIPCConnectionRef connection; // NewConnection: the accepted peer, suspended, without a queue
    PVIPCError error = PVIPCError::None;
    std::string description; // Error: what happened

    static const char* typeName(PVIPCEventType type);
};

using PVIPCEventHandler = PVFunction<void(const PVIPCEvent&)>;

class PVIPCConnection : public std::enable_shared_from_this<PVIPCConnection> {
public:
    enum class Kind : uint8_t { Service, Peer, Listener };

    // Service names are one path component of printable ASCII ("com.veltrix.vantaged.registration").
    static bool isValidServiceName(std::string_view name);
    // "$ROOT/run/<name>".
    static std::string socketPathForService(const std::string& name);

    static PVIPCConnectionRef createForService(const std::string& serviceName);
    // A service connection to the socket at an absolute path (a service of another root); the file name
    // is the service name.
    static PVIPCConnectionRef createForSocketPath(const std::string& socketPath);
    // The mode of a service socket unless its listener asks for another: local users may connect, and
    // the entitlement checks decide what they may do.
    static constexpr mode_t kDefaultSocketMode = 0666;
    // Binds the service's socket with the given mode (a privileged service asks for 0660: only its user and
    // group may connect); a stale socket nobody listens on is replaced, a live one is not. Null with the
    // reason when that fails.
    static PVIPCConnectionRef createListener(const std::string& serviceName, std::string* error = nullptr,
                                             mode_t socketMode = kDefaultSocketMode);

    ~PVIPCConnection();
    PVIPCConnection(const PVIPCConnection&) = delete;
    PVIPCConnection& operator=(const PVIPCConnection&) = delete;

    Kind kind() const { return fKind; }
    const std::string& serviceName() const { return fServiceName; }

    // Set both before the first resume.
    void setTargetQueue(PVDispatchQueueRef queue);
    void setEventHandler(PVIPCEventHandler handler);
    void setContext(void* context);
    void* context() const;
    // Runs once, on the target queue, with the context, after the connection is gone.
    void setFinalizer(PVFunction<void(void*)> finalizer);

    void resume(); // resuming more often than suspended (creation counts as one) is a broken invariant
    void suspend();
    // Ends the connection: queued packets that the socket takes at once go out, then the socket closes.
    void cancel();

    // One-way send (or a reply made by createReply). False, with the reason in error, when the message
    // cannot be encoded (kPVIPCErrorEncoding, kPVIPCErrorTooLarge: nothing happens) or the connection is
    // over (kPVIPCErrorConnectionOver: a reply handler is called with the Invalid error).
    bool send(const PVIPCMessageRef& message, PVError* error = nullptr);
    bool sendWithReply(const PVIPCMessageRef& message, PVDispatchQueueRef replyQueue,
                       PVIPCEventHandler handler, PVError* error = nullptr);
    // Runs block on the target queue once everything sent before has been handed to the socket (at once
    // when the connection is over).
    void sendBarrier(PVBlock block);

    // Peer and service connections: the process at the other end, as captured when the socket connected.
    PVIPCPeerIdentity peerIdentity() const;

    struct State;
    // For the I/O thread only.
    void handleIOEvent(uint32_t events);

    PVIPCConnection(Kind kind, std::string serviceName);

private:
    friend struct PVIPCConnectionAccess;
    const Kind fKind;
    const std::string fServiceName;
    std::unique_ptr<State> fState;
};
