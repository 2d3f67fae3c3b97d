/*
 * Reads UDP datagrams on one shared run loop thread, sorts them by sender into sessions, and hands
 * them in batches to handlers on the dispatch queue given to the listener. start() binds the
 * socket and registers a readable source, onReadable() finds or opens the sender's session and
 * pushes the datagram, and the session queues deliveries. Locks nest in one order: the listener's
 * ioMutex, its mutex, then a session's mutex. Handlers run with none of them held. Two
 * process-wide registries stand beside this: one answers network path queries and reports changes
 * to evaluators, the other journals IP configuration services.
 */
#include "Platform/Net/PVUdpListener.h"
#include "Platform/Net/PVNetSim.h"

#include "Platform/RunLoop/PVRunLoop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

namespace {

// The one I/O thread: a run loop serving the sockets' readable sources. A source of its own that is never
// signalled keeps the loop running while no socket is open.
PVRunLoopRef ioLoop() {
    // Initialized once, by the first caller, which blocks until the new thread has published its
    // loop. The reference is allocated and never freed, because the detached thread goes on using
    // the loop until the process ends.
    static PVRunLoopRef* loop = [] {
        // Shared, so that the promise outlives its set_value whatever the waiter does next.
        auto made = std::make_shared<std::promise<PVRunLoopRef>>();
        std::future<PVRunLoopRef> future = made->get_future();
        std::thread([made] {
            PVRunLoopRef current = PVRunLoop::current();
            static PVRunLoopSourceRef keepAlive = PVRunLoopSource::create(0, [] {});
            // Added before the promise is fulfilled, so no caller ever gets a loop without a
            // source in it.
            current->addSource(keepAlive, kPVRunLoopDefaultMode);
            made->set_value(current);
            // run() may return, for instance when it is stopped; calling it again keeps the thread
            // serving later sockets.
            for (;;)
                current->run();
        }).detach();
        return new PVRunLoopRef(future.get());
    }();
    return *loop;
}

// Every datagram the I/O thread has read (pvsim::UdpSockets::datagramsRead).
std::atomic<uint64_t> gDatagramsRead{0};

// The code is a parameter rather than errno itself, so that a caller can save it before a cleanup
// call overwrites it. EADDRINUSE with "bind" gives the text "bind: Address already in use".
PVNetError errnoError(int code, const char* what) {
    return PVNetError{"PVNet", code, std::string(what) + ": " + std::strerror(code)};
}

std::string endpointText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

// The numeric address as a socket address; false for a text that is not one or names a wildcard.
bool socketAddress(const std::string& text, int port, sockaddr_storage& out, socklen_t& length) {
    // Clears what is not assigned below, such as the IPv6 flow label and scope, which bind() would
    // otherwise read as garbage.
    std::memset(&out, 0, sizeof out);
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    // inet_pton resolves no names, so "localhost" fails here and in the IPv6 attempt and ends in
    // false. The port is narrowed to 16 bits unchecked; PVUdpListener::create() checks its range
    // first.
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        if (v4.sin_addr.s_addr == htonl(INADDR_ANY))
            return false;
        v4.sin_family = AF_INET;
        v4.sin_port = htons(uint16_t(port));
        length = sizeof(sockaddr_in);
        return true;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr))
            return false;
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(uint16_t(port));
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

} // namespace

// ---- Path evaluation ----

struct PVNetworkPathEvaluator::Impl {
    std::mutex mutex;
    // Set before the evaluator enters the registry and not changed afterwards; pathFor() reads it
    // under the registry's lock, not under this mutex.
    PVNetworkParameters parameters;
    PVDispatchQueueRef queue;
    // Shared, so that a queued block can hold it weakly and tell by identity whether it is still
    // the current handler.
    std::shared_ptr<Handler> handler;
    // The path last queued for the handler, which may not have run yet. Changes are measured
    // against it.
    PVNetworkPath lastDelivered;
};

namespace {

using AgentKey = std::tuple<std::string, std::string, std::string>;

struct PathRegistry {
    std::mutex mutex;
    std::map<AgentKey, std::string> up; // agent path -> interface
    // Weak, so that registration does not keep an evaluator alive; notifyPaths() sweeps out the
    // expired entries.
    std::vector<std::weak_ptr<PVNetworkPathEvaluator::Impl>> evaluators;
};

PathRegistry& pathRegistry() {
    static PathRegistry* r = new PathRegistry; // outlives every static destructor that might still ask
    return *r;
}

// Under the registry's lock.
PVNetworkPath pathFor(const PVNetworkParameters& parameters) {
    PathRegistry& r = pathRegistry();
    // Without a required agent the path is always satisfied over "lo", and the account is ignored.
    // Otherwise domain, type and account must all match: an agent set up for account "a" leaves an
    // evaluator asking for account "b" unsatisfied.
    if (parameters.requiredAgentDomain.empty() && parameters.requiredAgentType.empty())
        return {PVNetworkPathStatus::Satisfied, "lo"};
    auto found = r.up.find({parameters.requiredAgentDomain, parameters.requiredAgentType, parameters.account});
    if (found == r.up.end())
        return {PVNetworkPathStatus::Unsatisfied, {}};
    return {PVNetworkPathStatus::Satisfied, found->second};
}

// Queues the path for the evaluator's handler, and skips one equal to the last queued unless
// always is set. The block carries its own copy of the path, so an agent that goes up and down
// before the queue runs is reported as two calls, satisfied and then unsatisfied.
void deliverPath(const std::shared_ptr<PVNetworkPathEvaluator::Impl>& impl, const PVNetworkPath& path,
                 bool always) {
    std::lock_guard lock(impl->mutex);
    if (!impl->queue || !impl->handler)
        return;
    if (!always && impl->lastDelivered.status == path.status &&
        impl->lastDelivered.interfaceName == path.interfaceName)
        return;
    impl->lastDelivered = path;
    // Weak references let a block that is still waiting find out that the evaluator or the handler
    // is gone, instead of keeping them alive.
    std::weak_ptr<PVNetworkPathEvaluator::Impl> weakImpl = impl;
    std::weak_ptr<PVNetworkPathEvaluator::Handler> weakHandler = impl->handler;
    impl->queue->async([weakImpl, weakHandler, path] {
        auto owner = weakImpl.lock();
        auto handler = weakHandler.lock();
        if (!owner || !handler)
            return;
        {
            std::lock_guard lock(owner->mutex);
            // A handler replaced or cleared since the block was queued is not called. The lock
            // ends before the call, so the handler may itself call setUpdateHandler().
            if (!owner->queue || owner->handler != handler)
                return;
        }
        (*handler)(path);
    });
}

// Works in two steps: the paths are computed under the registry's lock, then delivered after it is
// released, so that the registry's lock and an evaluator's are not nested here. The strong
// references in the list keep each evaluator's state alive in between.
void notifyPaths() {
    std::vector<std::pair<std::shared_ptr<PVNetworkPathEvaluator::Impl>, PVNetworkPath>> changed;
    {
        PathRegistry& r = pathRegistry();
        std::lock_guard lock(r.mutex);
        std::erase_if(r.evaluators, [](const auto& w) { return w.expired(); });
        for (const auto& weak : r.evaluators) {
            if (auto impl = weak.lock())
                changed.emplace_back(impl, pathFor(impl->parameters));
        }
    }
    for (const auto& [impl, path] : changed)
        deliverPath(impl, path, false);
}

} // namespace

PVNetworkPathEvaluator::PVNetworkPathEvaluator() : fImpl(std::make_shared<Impl>()) {}

// A notification under way or a running block may still hold the shared state. Clearing queue and
// handler makes both find nothing to call.
PVNetworkPathEvaluator::~PVNetworkPathEvaluator() {
    std::lock_guard lock(fImpl->mutex);
    fImpl->queue.reset();
    fImpl->handler.reset();
}

std::shared_ptr<PVNetworkPathEvaluator> PVNetworkPathEvaluator::create(const PVNetworkParameters& parameters) {
    std::shared_ptr<PVNetworkPathEvaluator> evaluator(new PVNetworkPathEvaluator());
    // Must come before the registration below: from then on another thread's notifyPaths() may
    // read the parameters.
    evaluator->fImpl->parameters = parameters;
    PathRegistry& r = pathRegistry();
    std::lock_guard lock(r.mutex);
    r.evaluators.push_back(evaluator->fImpl);
    return evaluator;
}

// Computed afresh from the registry, so it can be ahead of what the handler has been told.
PVNetworkPath PVNetworkPathEvaluator::path() const {
    std::lock_guard lock(pathRegistry().mutex);
    return pathFor(fImpl->parameters);
}

void PVNetworkPathEvaluator::setUpdateHandler(PVDispatchQueueRef queue, Handler handler) {
    {
        std::lock_guard lock(fImpl->mutex);
        // An empty handler clears both members, after which deliverPath() returns at once and
        // updates stop.
        fImpl->queue = handler ? std::move(queue) : nullptr;
        fImpl->handler = handler ? std::make_shared<Handler>(std::move(handler)) : nullptr;
    }
    // Outside the lock, because deliverPath() takes the same mutex. Passing true gives a new
    // handler the current path as its first call, even if the previous handler had already been
    // told the same one.
    deliverPath(fImpl, path(), true);
}

namespace pvsim::NetworkPath {

// Calls no handler, unlike setUp() and setDown(). path() shows the change at once; handlers hear
// of it with the next setUp() or setDown(), which compares every evaluator's path with the last
// one queued.
void reset() {
    std::lock_guard lock(pathRegistry().mutex);
    pathRegistry().up.clear();
}

// Setting up the same agent again replaces its interface: with a new name the evaluators hear of a
// change, with the same name they hear nothing. The lock has its own block because notifyPaths()
// takes it again.
void setUp(const std::string& domain, const std::string& type, const std::string& account,
           const std::string& interfaceName) {
    {
        std::lock_guard lock(pathRegistry().mutex);
        pathRegistry().up[{domain, type, account}] = interfaceName;
    }
    notifyPaths();
}

// Taking down an agent that is not up changes nothing and so reaches no handler.
void setDown(const std::string& domain, const std::string& type, const std::string& account) {
    {
        std::lock_guard lock(pathRegistry().mutex);
        pathRegistry().up.erase({domain, type, account});
    }
    notifyPaths();
}

} // namespace pvsim::NetworkPath

// ---- Sessions ----

struct PVUdpSession::Impl : std::enable_shared_from_this<PVUdpSession::Impl> {
    std::mutex mutex;
    std::weak_ptr<PVUdpListener::Impl> listener;
    PVDispatchQueueRef queue;
    // The sender's endpointText(), also the key in the listener's map. Like queue, it is filled in
    // before the session is published and then stays fixed, so it is read without the lock.
    std::string remote;
    State state = State::Ready; // a datagram session has nothing to prepare
    std::shared_ptr<StateHandler> stateHandler;
    std::shared_ptr<ReadHandler> readHandler;
    size_t maxDatagrams = 1;
    // Datagrams wait here in order of arrival, also before a read handler is set; push() refuses
    // more than kMaxPendingDatagrams.
    std::deque<Datagram> pending;
    std::optional<PVNetError> pendingError;
    // True from the queueing of a delivery until that delivery starts, so at most one waits in the
    // queue however many datagrams arrive.
    bool deliveryQueued = false;

    // Under the lock: queues one delivery when there is something to read and somebody to read it.
    void scheduleDelivery() {
        if (state != State::Ready || !readHandler || deliveryQueued || (pending.empty() && !pendingError))
            return;
        deliveryQueued = true;
        queue->async([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->deliver();
        });
    }

    // Hands over one batch, then queues another delivery if something is left. With 5 datagrams
    // pending and maxDatagrams 2, the handler gets 2, 2 and 1 in three separate blocks, leaving
    // the queue free for other work in between.
    void deliver() {
        std::shared_ptr<ReadHandler> handler;
        std::vector<Datagram> batch;
        std::optional<PVNetError> error;
        {
            std::lock_guard lock(mutex);
            // Cleared before the early return too; left set, it would stop every later delivery.
            deliveryQueued = false;
            if (state != State::Ready || !readHandler)
                return;
            // The copy keeps the handler alive through the call, even if it is replaced or the
            // session is cancelled meanwhile.
            handler = readHandler;
            // An error goes ahead of the waiting datagrams, with an empty batch; the datagrams
            // follow in the next delivery.
            if (pendingError) {
                error = std::move(pendingError);
                // A moved-from optional still counts as holding a value, so without the reset the
                // error would be delivered again and again.
                pendingError.reset();
            } else {
                const size_t count = std::min(pending.size(), maxDatagrams);
                for (size_t i = 0; i < count; ++i) {
                    batch.push_back(std::move(pending.front()));
                    pending.pop_front();
                }
            }
        }
        (*handler)(std::move(batch), error ? &*error : nullptr);
        std::lock_guard lock(mutex);
        scheduleDelivery();
    }

    // false when the session is full (the datagram is dropped).
    bool push(Datagram&& datagram) {
        std::lock_guard lock(mutex);
        // A cancelled session can still be in the listener's map for a moment; it refuses
        // datagrams as a full one does.
        if (state != State::Ready || pending.size() >= kMaxPendingDatagrams)
            return false;
        pending.push_back(std::move(datagram));
        scheduleDelivery();
        return true;
    }

    // Keeps one error only: a second one before the delivery replaces the first. On a cancelled
    // session nothing is delivered.
    void fail(const PVNetError& error) {
        std::lock_guard lock(mutex);
        pendingError = error;
        scheduleDelivery();
    }

    void cancel();
};

// ---- Listener ----

struct PVUdpListener::Impl : std::enable_shared_from_this<PVUdpListener::Impl> {
    std::mutex mutex;
    PVNetworkParameters parameters;
    PVDispatchQueueRef queue;
    std::shared_ptr<SessionHandler> sessionHandler;
    std::shared_ptr<ErrorHandler> errorHandler;
    std::shared_ptr<EndpointHandler> endpointHandler;
    bool started = false, cancelled = false;
    int port = 0;
    PVRunLoopSourceRef source;
    // Keyed by the sender's endpointText(). An entry leaves when its session is cancelled, which
    // also happens when the PVUdpSession object is destroyed.
    std::map<std::string, std::shared_ptr<PVUdpSession::Impl>> sessions;
    std::atomic<uint64_t> dropped{0};

    // The descriptor is read only under ioMutex, so that closing it never races with a read.
    std::mutex ioMutex;
    // -1 before start() has bound the socket and again after cancel().
    int fd = -1;

    // Calls a handler on the queue, looking it up only when the block runs: one set after post()
    // but before that still gets the call, and after cancel() none does. The pointer to member
    // selects which handler, for example &Impl::errorHandler with a PVNetError.
    template <class Handler, class... Args>
    void post(std::shared_ptr<Handler> Impl::*member, Args... args) {
        queue->async([weak = weak_from_this(), member, args...]() mutable {
            auto self = weak.lock();
            if (!self)
                return;
            std::shared_ptr<Handler> handler;
            {
                std::lock_guard lock(self->mutex);
                if (self->cancelled)
                    return;
                handler = (*self).*member;
            }
            if (handler)
                (*handler)(std::move(args)...);
        });
    }

    void onReadable(int descriptor) {
        static std::vector<uint8_t> buffer(65536); // the I/O thread's only
        std::vector<std::shared_ptr<PVUdpSession::Impl>> opened;
        std::lock_guard io(ioMutex);
        // A callback that was already on its way when cancel() closed the socket finds -1 here and
        // reads nothing.
        if (fd != descriptor)
            return;
        // A pass reads a bounded number; the loop performs again while the socket stays readable.
        for (int i = 0; i < 64; ++i) {
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                       reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // EAGAIN or EWOULDBLOCK only means that the socket is drained. Any other error
                // belongs to the shared socket, not to one sender, so every open session is told.
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    const PVNetError error = errnoError(errno, "recvfrom");
                    std::lock_guard lock(mutex);
                    for (auto& [key, session] : sessions)
                        session->fail(error);
                }
                break;
            }
            gDatagramsRead.fetch_add(1);
            // With MSG_TRUNC recvfrom returns the datagram's real length even if it exceeds the
            // buffer, so the copy is limited to the bytes that are there. A length of 0 is a valid
            // empty datagram and is passed on like the others.
            PVUdpSession::Datagram datagram(buffer.begin(),
                                            buffer.begin() + std::min(size_t(n), buffer.size()));
            const std::string key = endpointText(from);
            std::shared_ptr<PVUdpSession::Impl> session;
            {
                std::lock_guard lock(mutex);
                if (cancelled)
                    return;
                auto found = sessions.find(key);
                if (found != sessions.end()) {
                    session = found->second;
                } else if (sessions.size() < kMaxSessions) {
                    // The session is complete before it enters the map. At kMaxSessions a new
                    // sender gets none and its datagram counts as dropped, while known senders are
                    // still served.
                    session = std::make_shared<PVUdpSession::Impl>();
                    session->listener = weak_from_this();
                    session->queue = queue;
                    session->remote = key;
                    sessions.emplace(key, session);
                    opened.push_back(session);
                }
            }
            // Pushed before the session handler has run; the datagram waits in the session until
            // setReadHandler() schedules it.
            if (!session || !session->push(std::move(datagram)))
                dropped.fetch_add(1);
        }
        for (auto& session : opened) {
            queue->async([weak = weak_from_this(), session] {
                auto self = weak.lock();
                std::shared_ptr<SessionHandler> handler;
                if (self) {
                    std::lock_guard lock(self->mutex);
                    if (!self->cancelled)
                        handler = self->sessionHandler;
                }
                // Nobody adopts it: ended, so that the sender's next datagram opens a new one.
                std::shared_ptr<PVUdpSession> object(new PVUdpSession(session));
                // The listener's lock is released by now. It has to be: if the object is destroyed
                // here, its destructor cancels the session, which takes that lock to leave the
                // map.
                if (handler)
                    (*handler)(std::move(object));
            });
        }
    }
};

// Ends the session once; repeated calls return early. Undelivered datagrams are discarded, and
// both handlers are dropped without a last call.
void PVUdpSession::Impl::cancel() {
    {
        std::lock_guard lock(mutex);
        if (state == State::Cancelled)
            return;
        state = State::Cancelled;
        stateHandler.reset();
        readHandler.reset();
        pending.clear();
        pendingError.reset();
    }
    // The session's own lock is already released, since onReadable() takes the listener's lock
    // first and a session's second when it reports an error; nesting them the other way round
    // could deadlock.
    if (auto owner = listener.lock()) {
        std::lock_guard lock(owner->mutex);
        auto found = owner->sessions.find(remote);
        // Removes only its own entry, never another session stored under the same endpoint.
        if (found != owner->sessions.end() && found->second.get() == this)
            owner->sessions.erase(found);
    }
}

PVUdpSession::PVUdpSession(std::shared_ptr<Impl> impl) : fImpl(std::move(impl)) {}

PVUdpSession::~PVUdpSession() {
    fImpl->cancel();
}

PVUdpSession::State PVUdpSession::state() const {
    std::lock_guard lock(fImpl->mutex);
    return fImpl->state;
}

const std::string& PVUdpSession::remoteEndpoint() const {
    return fImpl->remote;
}

// Reports the current state once, asynchronously on the queue. The block checks that its handler
// is still the set one, so a replaced handler stays silent; because cancel() drops the handler,
// Cancelled is never reported through it.
void PVUdpSession::setStateHandler(StateHandler handler) {
    std::lock_guard lock(fImpl->mutex);
    if (fImpl->state == State::Cancelled)
        return;
    fImpl->stateHandler = handler ? std::make_shared<StateHandler>(std::move(handler)) : nullptr;
    if (!fImpl->stateHandler)
        return;
    fImpl->queue->async([weak = std::weak_ptr<Impl>(fImpl), handler = std::weak_ptr(fImpl->stateHandler)] {
        auto self = weak.lock();
        auto current = handler.lock();
        if (!self || !current)
            return;
        State state;
        {
            std::lock_guard lock(self->mutex);
            if (self->stateHandler != current)
                return;
            state = self->state;
        }
        (*current)(state);
    });
}

void PVUdpSession::setReadHandler(size_t maxDatagrams, ReadHandler handler) {
    std::lock_guard lock(fImpl->mutex);
    if (fImpl->state == State::Cancelled)
        return;
    // Raises 0 to 1: a limit of 0 would make deliver() hand over empty batches and reschedule
    // itself without end, as nothing would leave the pending list.
    fImpl->maxDatagrams = std::max<size_t>(maxDatagrams, 1);
    fImpl->readHandler = handler ? std::make_shared<ReadHandler>(std::move(handler)) : nullptr;
    // Datagrams or an error that came before the handler was set are scheduled now.
    fImpl->scheduleDelivery();
}

void PVUdpSession::cancel() {
    fImpl->cancel();
}

PVUdpListener::PVUdpListener() : fImpl(std::make_shared<Impl>()) {}

PVUdpListener::~PVUdpListener() {
    cancel();
}

// Checks everything before building the listener, but opens no socket; socket and bind failures
// come later through the error handler. Port 0 is accepted and lets the system choose. On success
// error is left untouched.
std::shared_ptr<PVUdpListener> PVUdpListener::create(const PVNetworkParameters& parameters,
                                                     PVDispatchQueueRef queue, PVNetError* error) {
    sockaddr_storage address;
    socklen_t length = 0;
    PVNetError refusal;
    if (!queue)
        refusal = {"PVNet", EINVAL, "no queue"};
    else if (parameters.localPort < 0 || parameters.localPort > 65535)
        refusal = {"PVNet", EINVAL, "port out of range"};
    else if (!socketAddress(parameters.localAddress, parameters.localPort, address, length))
        refusal = {"PVNet", EINVAL, "not a numeric, non-wildcard address"};
    if (refusal.code) {
        if (error)
            *error = refusal;
        return nullptr;
    }
    std::shared_ptr<PVUdpListener> listener(new PVUdpListener());
    listener->fImpl->parameters = parameters;
    listener->fImpl->queue = std::move(queue);
    return listener;
}

void PVUdpListener::setNewSessionHandler(SessionHandler handler) {
    std::lock_guard lock(fImpl->mutex);
    fImpl->sessionHandler = handler ? std::make_shared<SessionHandler>(std::move(handler)) : nullptr;
}

void PVUdpListener::setErrorHandler(ErrorHandler handler) {
    std::lock_guard lock(fImpl->mutex);
    fImpl->errorHandler = handler ? std::make_shared<ErrorHandler>(std::move(handler)) : nullptr;
}

void PVUdpListener::setLocalEndpointHandler(EndpointHandler handler) {
    std::lock_guard lock(fImpl->mutex);
    fImpl->endpointHandler = handler ? std::make_shared<EndpointHandler>(std::move(handler)) : nullptr;
}

// Works once per listener: started stays set even if the socket or the bind fails, so another
// attempt needs a new listener. Failures and the bound port are posted to the handlers on the
// queue, not returned.
void PVUdpListener::start() {
    {
        std::lock_guard lock(fImpl->mutex);
        if (fImpl->started || fImpl->cancelled)
            return;
        fImpl->started = true;
    }
    sockaddr_storage address;
    socklen_t length = 0;
    // The result can be ignored, because create() accepted the same address and port and the
    // parameters have not changed since.
    socketAddress(fImpl->parameters.localAddress, fImpl->parameters.localPort, address, length);
    const int descriptor = socket(address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        fImpl->post(&Impl::errorHandler, errnoError(errno, "socket"));
        return;
    }
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        // Saved first, since close() may overwrite errno.
        const int code = errno;
        close(descriptor);
        fImpl->post(&Impl::errorHandler, errnoError(code, "bind"));
        return;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    // Asks for the port really bound: for a requested port 0 this is the one the system picked.
    getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    const int port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port)
                                                : ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
    auto source = PVRunLoopSource::createForFileDescriptor(
        descriptor, 0, [weak = std::weak_ptr<Impl>(fImpl)](int fd) {
            if (auto self = weak.lock())
                self->onReadable(fd);
        });
    {
        std::lock_guard io(fImpl->ioMutex);
        // Has to be set before the source joins the loop; until then onReadable() would see
        // another descriptor and return without reading.
        fImpl->fd = descriptor;
    }
    {
        std::lock_guard lock(fImpl->mutex);
        fImpl->port = port;
        fImpl->source = source;
    }
    ioLoop()->addSource(source, kPVRunLoopDefaultMode);
    fImpl->post(&Impl::endpointHandler, port);
}

// Ends the listener for good, and its sessions with it. Everything is taken out under the mutex
// but torn down after its release: onReadable() takes the mutex while holding ioMutex, and each
// session's cancel() takes it too, so holding it further would deadlock.
void PVUdpListener::cancel() {
    PVRunLoopSourceRef source;
    std::map<std::string, std::shared_ptr<PVUdpSession::Impl>> sessions;
    {
        std::lock_guard lock(fImpl->mutex);
        if (fImpl->cancelled)
            return;
        fImpl->cancelled = true;
        fImpl->sessionHandler.reset();
        fImpl->errorHandler.reset();
        fImpl->endpointHandler.reset();
        source = std::move(fImpl->source);
        sessions.swap(fImpl->sessions);
    }
    if (source)
        source->invalidate();
    {
        std::lock_guard io(fImpl->ioMutex);
        if (fImpl->fd >= 0)
            close(fImpl->fd);
        fImpl->fd = -1;
    }
    for (auto& [key, session] : sessions)
        session->cancel();
}

const PVNetworkParameters& PVUdpListener::parameters() const {
    return fImpl->parameters;
}

// 0 until start() has bound the socket; the value stays after cancel().
int PVUdpListener::localPort() const {
    std::lock_guard lock(fImpl->mutex);
    return fImpl->port;
}

// Counts datagrams read from the socket but not accepted: no room for another session, or a
// session that was full or cancelled. Those discarded from a session's pending list by cancel()
// are not included.
uint64_t PVUdpListener::droppedDatagrams() const {
    return fImpl->dropped.load();
}

namespace pvsim::UdpSockets {

// Counts for all listeners of the process together, dropped datagrams included; nothing resets it.
uint64_t datagramsRead() {
    return gDatagramsRead.load();
}

} // namespace pvsim::UdpSockets

// ---- IP configuration (recorded) ----

namespace {
struct ConfigurationRegistry {
    std::mutex mutex;
    std::vector<pvsim::IPConfiguration::Record> journal;
    bool creationFails = false;
};
// Never destroyed, because a service released during static destruction still takes its lock.
ConfigurationRegistry& configurationRegistry() {
    static ConfigurationRegistry* r = new ConfigurationRegistry;
    return *r;
}
} // namespace

PVIPConfigurationService::PVIPConfigurationService(std::string interfaceName, PVIPConfigurationOptions options,
                                                   size_t journalIndex)
    : fInterface(std::move(interfaceName)), fOptions(std::move(options)), fJournalIndex(journalIndex) {}

PVIPConfigurationService::~PVIPConfigurationService() {
    ConfigurationRegistry& r = configurationRegistry();
    std::lock_guard lock(r.mutex);
    // After reset() the index may lie past the end or belong to a newer record. If "en0" held
    // index 0 and the journal now starts with "en1", nothing is marked.
    if (fJournalIndex < r.journal.size() && r.journal[fJournalIndex].interfaceName == fInterface)
        r.journal[fJournalIndex].released = true;
}

// Returns null for an empty interface name or while creation is set to fail, and journals neither
// attempt. The index is taken under the same lock as the append, so it names this service's own
// record.
std::shared_ptr<PVIPConfigurationService> PVIPConfigurationService::create(const std::string& interfaceName,
                                                                           const PVIPConfigurationOptions& options) {
    ConfigurationRegistry& r = configurationRegistry();
    std::lock_guard lock(r.mutex);
    if (r.creationFails || interfaceName.empty())
        return nullptr;
    r.journal.push_back({interfaceName, options, false});
    return std::shared_ptr<PVIPConfigurationService>(
        new PVIPConfigurationService(interfaceName, options, r.journal.size() - 1));
}

namespace pvsim::IPConfiguration {

// Returns a copy made under the lock, so a service released later does not show in it.
std::vector<Record> journal() {
    std::lock_guard lock(configurationRegistry().mutex);
    return configurationRegistry().journal;
}

// Also lifts a failure set with setCreationFails(). Services still alive stay usable, though their
// records are gone.
void reset() {
    std::lock_guard lock(configurationRegistry().mutex);
    configurationRegistry().journal.clear();
    configurationRegistry().creationFails = false;
}

void setCreationFails(bool fails) {
    std::lock_guard lock(configurationRegistry().mutex);
    configurationRegistry().creationFails = fails;
}

} // namespace pvsim::IPConfiguration
