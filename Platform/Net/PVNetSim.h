#pragma once
// Simulation controls of the network facilities (namespace pvsim): tests and the scenario player set the
// simulated reachability here, which raises the callbacks a real facility would on the queues they were
// scheduled on; they read the journal of URL loads and switch failures on. Any thread.
#include "Platform/Net/PVNetworkReachability.h"
#include "Platform/Net/PVUdpListener.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pvsim {

namespace Reachability {
enum class Path { None, WiFi, Cellular };
// Back to reachable over Wi-Fi, without calling anybody.
void reset();
// Sets the flags; every scheduled reachability object whose flags changed is called back on its queue.
void setFlags(PVNetworkReachabilityFlags flags);
// The usual states: not reachable, reachable over Wi-Fi, reachable over the cellular radio only.
void setPath(Path path);
PVNetworkReachabilityFlags flags();
// While set, createForDefaultRoute answers null (the platform could not make the object).
void setCreationFails(bool fails);
} // namespace Reachability

namespace URLLoading {
// One network load as the worker started it (each followed redirection is a load of its own).
struct Load {
    std::string url;
    bool allowsCellularAccess = true;
    double timeoutInterval = 0;
};
std::vector<Load> journal();
// Clears the journal and the failure switch.
void reset();
// While non-zero, every load fails at once with this URL-loading error code, without connecting.
void setForcedError(long code);
// Blocks (real time, at most timeoutSeconds) until the worker holds no load and has handed every
// completion to its queue; false on time-out. For tests that must act between a finished load and the
// delivery of its completion.
bool waitUntilIdle(double timeoutSeconds);
} // namespace URLLoading

// The paths of network agents (PVUdpListener.h): every agent path is down until set up here; a change
// calls back every evaluator whose path it changes, on its queue.
namespace NetworkPath {
// All paths down, without calling anybody.
void reset();
// The path of the agent (domain, type) of the subscription named by account: satisfied on interfaceName.
void setUp(const std::string& domain, const std::string& type, const std::string& account,
           const std::string& interfaceName = "lo");
// The same path unsatisfied.
void setDown(const std::string& domain, const std::string& type, const std::string& account);
} // namespace NetworkPath

// The UDP listeners' sockets (PVUdpListener.h).
namespace UdpSockets {
// The datagrams the I/O thread has read from every listener's socket since the process started (those it
// then dropped too). For tests that must know a burst is read before its sessions are served (their
// queue held meanwhile): a socket that holds nothing unread says nothing of a datagram the loopback has
// not handed to it yet, so a test waits until this count has grown by what it sent.
uint64_t datagramsRead();
} // namespace UdpSockets

// The IP configuration services (PVUdpListener.h) as they were made: never applied to the host.
namespace IPConfiguration {
struct Record {
    std::string interfaceName;
    PVIPConfigurationOptions options;
    bool released = false;
};
std::vector<Record> journal();
// Clears the journal and the failure switch.
void reset();
// While set, PVIPConfigurationService::create answers null.
void setCreationFails(bool fails);
} // namespace IPConfiguration

} // namespace pvsim
