#pragma once
// UDP reception on a network path: the evaluation of a path that requires a network agent (the cellular
// emergency agent of one subscription), a UDP listener bound to a numeric address and port, the sessions
// it opens per remote sender, and an IP configuration service for an interface.
//
// The sockets are real (POSIX, non-blocking) and read on one I/O thread of the process, which serves a run
// loop (so a test drain waits for datagrams a socket holds; one the loopback has not handed to the socket
// yet is nobody's work: pvsim::UdpSockets::datagramsRead in PVNetSim.h). Every handler runs on the queue
// the listener was created with. On this platform the agent paths are simulated (pvsim::NetworkPath in
// PVNetSim.h: up or down, with an interface name) and the IP configuration service only records what it
// was asked (pvsim::IPConfiguration), it never changes the host's interfaces. A listener never binds a
// wildcard address: it listens where it was configured to, and the required interface is recorded only
// (binding to a device needs a privilege the daemon does not hold).
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Dispatch/PVFunction.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct PVNetError {
    std::string domain; // "PVNet" for the facility's own errors (code: the errno value)
    int code = 0;
    std::string description;
};

enum class PVNetworkPathStatus : int32_t { Invalid = 0, Satisfied = 1, Unsatisfied = 2, Satisfiable = 3 };

struct PVNetworkPath {
    PVNetworkPathStatus status = PVNetworkPathStatus::Invalid;
    std::string interfaceName; // empty unless satisfied
};

struct PVNetworkParameters {
    // The network agent the path requires (domain and type, e.g. "Cellular" and "Em") and the account that
    // selects its subscription.
    std::string requiredAgentDomain, requiredAgentType, account;
    std::string requiredInterface; // recorded, see above
    std::string localAddress;      // numeric IPv4 or IPv6
    int localPort = 0;             // 0: any free port
};

class PVNetworkPathEvaluator {
public:
    using Handler = PVFunction<void(const PVNetworkPath& path)>;

    static std::shared_ptr<PVNetworkPathEvaluator> create(const PVNetworkParameters& parameters);
    ~PVNetworkPathEvaluator();
    PVNetworkPathEvaluator(const PVNetworkPathEvaluator&) = delete;
    PVNetworkPathEvaluator& operator=(const PVNetworkPathEvaluator&) = delete;

    PVNetworkPath path() const;
    // The handler is called on queue with the current path (at once, queued) and then on every change;
    // a null handler or queue stops the calls, as does the evaluator's end.
    void setUpdateHandler(PVDispatchQueueRef queue, Handler handler);

    struct Impl;

private:
    PVNetworkPathEvaluator();
    std::shared_ptr<Impl> fImpl;
};

class PVUdpSession {
public:
    enum class State : int32_t { Invalid = 0, Waiting = 1, Preparing = 2, Ready = 3, Failed = 4, Cancelled = 5 };
    using Datagram = std::vector<uint8_t>;
    // A batch of 1 to maxDatagrams datagrams in arrival order, or an error (datagrams empty).
    using ReadHandler = PVFunction<void(std::vector<Datagram>&& datagrams, const PVNetError* error)>;
    using StateHandler = PVFunction<void(State state)>;

    // Datagrams a session keeps until they are read; later ones are dropped (counted in the listener).
    static constexpr size_t kMaxPendingDatagrams = 64;

    ~PVUdpSession();
    PVUdpSession(const PVUdpSession&) = delete;
    PVUdpSession& operator=(const PVUdpSession&) = delete;

    State state() const;
    // The sender, "address:port" (private data in logs).
    const std::string& remoteEndpoint() const;
    // Called on the listener's queue with the current state (at once, queued) and then on each change.
    void setStateHandler(StateHandler handler);
    // Reads keep coming, a batch at a time, until the session is cancelled; a null handler stops them.
    void setReadHandler(size_t maxDatagrams, ReadHandler handler);
    // Ends the session: no handler is called after it; the listener forgets the sender.
    void cancel();

    struct Impl;

private:
    friend class PVUdpListener;
    explicit PVUdpSession(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> fImpl;
};

class PVUdpListener {
public:
    using SessionHandler = PVFunction<void(std::shared_ptr<PVUdpSession> session)>;
    using ErrorHandler = PVFunction<void(const PVNetError& error)>;
    using EndpointHandler = PVFunction<void(int port)>;

    // Senders a listener keeps sessions for; datagrams of further senders are dropped (counted).
    static constexpr size_t kMaxSessions = 64;

    // Null, with the reason in error, for an address that is not numeric or is a wildcard ("0.0.0.0",
    // "::"), a port outside 0..65535 or a null queue.
    static std::shared_ptr<PVUdpListener> create(const PVNetworkParameters& parameters,
                                                 PVDispatchQueueRef queue, PVNetError* error = nullptr);
    ~PVUdpListener(); // cancels
    PVUdpListener(const PVUdpListener&) = delete;
    PVUdpListener& operator=(const PVUdpListener&) = delete;

    void setNewSessionHandler(SessionHandler handler);
    void setErrorHandler(ErrorHandler handler);
    void setLocalEndpointHandler(EndpointHandler handler);
    // Binds and starts reading: the endpoint handler is told the bound port, or the error handler why the
    // bind failed. Once only.
    void start();
    // Closes the socket and cancels every session; no handler is called after it.
    void cancel();

    const PVNetworkParameters& parameters() const;
    int localPort() const; // 0 until bound
    // Datagrams dropped by the facility: over the session limit or a full session.
    uint64_t droppedDatagrams() const;

    struct Impl;

private:
    PVUdpListener();
    std::shared_ptr<Impl> fImpl;
};

// The IPv6 configuration of an interface service: method manual, addresses with their prefix lengths.
struct PVIPConfigurationOptions {
    struct IPv6 {
        std::string method = "manual";
        std::vector<std::string> addresses;
        std::vector<int> prefixLengths;
    };
    int mtu = 0; // 0: unchanged
    bool performNud = true;
    bool enableDad = true;
    std::optional<IPv6> ipv6;
    std::optional<std::string> ipv6LinkLocalAddress;
};

// A service that configures an interface while it exists. Recorded only on this platform.
class PVIPConfigurationService {
public:
    // Null for an empty interface name or while pvsim::IPConfiguration::setCreationFails is on.
    static std::shared_ptr<PVIPConfigurationService> create(const std::string& interfaceName,
                                                            const PVIPConfigurationOptions& options);
    ~PVIPConfigurationService();
    PVIPConfigurationService(const PVIPConfigurationService&) = delete;
    PVIPConfigurationService& operator=(const PVIPConfigurationService&) = delete;

    const std::string& interfaceName() const { return fInterface; }
    const PVIPConfigurationOptions& options() const { return fOptions; }

private:
    PVIPConfigurationService(std::string interfaceName, PVIPConfigurationOptions options, size_t journalIndex);
    std::string fInterface;
    PVIPConfigurationOptions fOptions;
    size_t fJournalIndex = 0;
};
