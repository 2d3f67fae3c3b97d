/*
 * Passes simulated service events to the delegates of scheduled connections. A control in
 * pvsim::Push calls deliver(), which collects the live Impls, queues a block on each one's run
 * loop, and checks again when the block runs whether the connection still wants the call. The
 * State mutex guards the switches and the connection list; each Impl's mutex guards its delegate,
 * loop, mode and owner.
 */
#include "Platform/Push/PNXConnection.h"
#include "Platform/Push/PNXConnectionSim.h"

#include <algorithm>
#include <functional>
#include <mutex>

// Separate from PNXConnection so that the connection list and queued blocks can refer to it
// weakly: neither keeps a connection alive.
struct PNXConnection::Impl {
    std::string environment;
    // Held while a delegate call runs, so that removal and a new delegate wait for it; recursive, so that
    // the delegate may call back into its connection.
    mutable std::recursive_mutex mutex;
    PNXConnectionDelegate* delegate = nullptr;
    PVRunLoopRef runLoop;
    PVRunLoopMode mode;
    PNXConnection* owner = nullptr;
};

namespace {

struct State {
    std::mutex mutex;
    bool creationFails = false;
    bool connected = false;
    std::vector<std::weak_ptr<PNXConnection::Impl>> connections;
};

State& state() {
    static State* s = new State;
    return *s;
}

// Hands call to every scheduled connection's delegate on its loop.
void deliver(const std::function<void(PNXConnectionDelegate&, PNXConnection&)>& call) {
    // The strong references are gathered under the State mutex and used after it is let go. A
    // delegate runs with its Impl's mutex held and may ask isConnected(), which takes the State
    // mutex; holding the two in the opposite order here could deadlock.
    std::vector<std::shared_ptr<PNXConnection::Impl>> live;
    {
        State& s = state();
        std::lock_guard hold(s.mutex);
        for (auto& weak : s.connections)
            if (auto impl = weak.lock())
                live.push_back(std::move(impl));
    }
    for (auto& impl : live) {
        PVRunLoopRef loop;
        PVRunLoopMode mode;
        {
            std::lock_guard hold(impl->mutex);
            loop = impl->runLoop;
            mode = impl->mode;
        }
        // An event sent while the connection has no loop is dropped for it, not kept until it is
        // scheduled.
        if (!loop)
            continue;
        loop->performBlock(mode, [weak = std::weak_ptr(impl), loop, call] {
            // This strong reference is declared before the guard, so the mutex outlives the lock
            // even if the delegate lets go of the connection during the call.
            auto impl = weak.lock();
            if (!impl)
                return;
            std::lock_guard hold(impl->mutex);
            // The state may have changed since queuing: removal leaves a null loop, a move leaves
            // another one, and both drop the call. A connection removed and put back on the same
            // loop before the block runs still gets it.
            if (impl->runLoop != loop || !impl->delegate || !impl->owner)
                return;
            call(*impl->delegate, *impl->owner);
        });
    }
}

} // namespace

PNXConnection::PNXConnection() : fImpl(std::make_shared<Impl>()) {
    fImpl->owner = this;
}

std::shared_ptr<PNXConnection> PNXConnection::create(const std::string& environmentName) {
    State& s = state();
    std::lock_guard hold(s.mutex);
    if (s.creationFails || environmentName.empty())
        return nullptr;
    std::shared_ptr<PNXConnection> connection(new PNXConnection);
    connection->fImpl->environment = environmentName;
    // Expired entries are cleared only here, so the list does not grow with every connection ever
    // made.
    std::erase_if(s.connections, [](const auto& weak) { return weak.expired(); });
    s.connections.push_back(connection->fImpl);
    return connection;
}

PNXConnection::~PNXConnection() {
    // Waits for a delegate call in progress on another thread; a block that gets the mutex
    // afterwards finds no owner and returns.
    std::lock_guard hold(fImpl->mutex);
    fImpl->owner = nullptr;
    fImpl->delegate = nullptr;
    fImpl->runLoop.reset();
}

const std::string& PNXConnection::environmentName() const {
    // Read without the lock: create() sets the name before it hands the connection out, and
    // nothing changes it later.
    return fImpl->environment;
}

void PNXConnection::setDelegate(PNXConnectionDelegate* delegate) {
    std::lock_guard hold(fImpl->mutex);
    fImpl->delegate = delegate;
}

void PNXConnection::scheduleInRunLoop(const PVRunLoopRef& runLoop, const PVRunLoopMode& mode) {
    std::lock_guard hold(fImpl->mutex);
    fImpl->runLoop = runLoop;
    fImpl->mode = mode;
}

void PNXConnection::removeFromRunLoop() {
    std::lock_guard hold(fImpl->mutex);
    fImpl->runLoop.reset();
}

bool PNXConnection::isConnected() const {
    return pvsim::Push::connected();
}

void pvsim::Push::reset() {
    State& s = state();
    std::lock_guard hold(s.mutex);
    // Only the switches go back: existing connections stay listed, and their delegates are told
    // nothing.
    s.creationFails = false;
    s.connected = false;
}

void pvsim::Push::setCreationFails(bool fails) {
    State& s = state();
    std::lock_guard hold(s.mutex);
    s.creationFails = fails;
}

void pvsim::Push::setConnected(bool connected) {
    {
        State& s = state();
        std::lock_guard hold(s.mutex);
        if (s.connected == connected)
            return;
        s.connected = connected;
    }
    // Runs after the guard's scope, since deliver() locks the same non-recursive mutex. The value
    // is captured, so a late block reports its own change even if connected() has moved on.
    deliver([connected](PNXConnectionDelegate& d, PNXConnection& c) { d.connectionDidChangeConnectedStatus(c, connected); });
}

bool pvsim::Push::connected() {
    State& s = state();
    std::lock_guard hold(s.mutex);
    return s.connected;
}

void pvsim::Push::deliverPublicToken(const std::vector<uint8_t>& token) {
    deliver([token](PNXConnectionDelegate& d, PNXConnection& c) { d.connectionDidReceivePublicToken(c, token); });
}

void pvsim::Push::deliverMessage(const std::string& topic, const PVDictionaryRef& userInfo) {
    deliver([topic, userInfo](PNXConnectionDelegate& d, PNXConnection& c) {
        d.connectionDidReceiveMessageForTopic(c, topic, userInfo);
    });
}

size_t pvsim::Push::liveConnections() {
    State& s = state();
    std::lock_guard hold(s.mutex);
    // Counts unexpired entries, not the list's size, because dead ones stay until the next
    // create().
    return std::count_if(s.connections.begin(), s.connections.end(), [](const auto& w) { return !w.expired(); });
}
