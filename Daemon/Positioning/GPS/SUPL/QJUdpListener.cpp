/*
 * Receives UDP datagrams while the network path for an emergency agent is up, and passes them on
 * as one byte payload. QJUdpListener creates a QJUDPListenerHelper on start, and the helper
 * watches the path on its serial queue, opening a listener when the path is satisfied and closing
 * it when it is not. Sessions flow from the listener to a state handler and then a read handler,
 * where size and rate limits apply before data goes up. Listener, sessions and counters share one
 * mutex and the handlers another, and calls out to handlers are made with neither held. The outer
 * callbacks are ended before the helper is told to stop.
 */
#include "Daemon/Positioning/GPS/SUPL/QJUdpListener.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/SUPL/QJSuplLog.h"
#include "Platform/Log/PVAssert.h"

#include <algorithm>
#include <cerrno>

// The handle is a function-local static, so it is created once, on the first log call, and shared
// by both classes.
PVLogRef QJSupl::log() {
    static PVLogRef handle = PVLogCreate("com.veltrix.vantaged.Position", "Emergency");
    return handle;
}

namespace {

// Gives the reason text that noteDrop logs. The switch has no default case, so the fallback is
// reached only by a value outside the listed enumerators.
const char* dropName(QJUDPListenerHelper::Drop kind) {
    switch (kind) {
    case QJUDPListenerHelper::Drop::Oversized:
        return "oversizedDatagram";
    case QJUDPListenerHelper::Drop::Payload:
        return "oversizedPayload";
    case QJUDPListenerHelper::Drop::SenderRate:
        return "senderRateLimit";
    case QJUDPListenerHelper::Drop::OverallRate:
        return "overallRateLimit";
    case QJUDPListenerHelper::Drop::Session:
        return "sessionLimit";
    }
    return "unknown";
}

// Counts a datagram in the window starting at or before now; false once the window is full.
template <class Window> bool admit(Window& window, unsigned limit, double now) {
    // A negative start means no window is open yet. The window is also restarted when the clock
    // reads earlier than its start, as it would otherwise stay open until the clock caught up.
    if (window.start < 0 || now - window.start >= QJUDPListenerHelper::kRateWindowSeconds || now < window.start) {
        window.start = now;
        window.count = 0;
    }
    // A refused datagram leaves the count alone. With a limit of 3, three calls raise the count to
    // 3 and return true, and a fourth returns false with the count still at 3.
    if (window.count >= limit)
        return false;
    ++window.count;
    return true;
}

} // namespace

// ---- QJUDPListenerHelper ----

QJUDPListenerHelper::QJUDPListenerHelper(int port, bool conformanceMode)
    : fPort(port), fConformanceMode(conformanceMode),
      fQueue(PVDispatchQueue::createSerial("com.veltrix.vantaged.supl.udp")) {
    SUPL_LOG("#nilr,#supl,#udp,stopListener,port,%d,isConformanceMode,%d", port, int(conformanceMode));
}

// Callers get a shared_ptr because start() and stop() call shared_from_this(), which needs the
// object to be owned that way already.
std::shared_ptr<QJUDPListenerHelper> QJUDPListenerHelper::initWith(int port, bool conformanceMode) {
    return std::shared_ptr<QJUDPListenerHelper>(new QJUDPListenerHelper(port, conformanceMode));
}

// Cleanup is called directly and not through stop(), since shared_from_this() throws once the last
// owner is gone.
QJUDPListenerHelper::~QJUDPListenerHelper() {
    SUPL_LOG("#nilr,#supl,#udp,server dealloc");
    // The last reference may go on any thread; nothing else runs the helper's work by then.
    stopOnQueue();
    // A conformance service still held is released with the helper.
    stopService();
}

// Handlers have a mutex of their own, and users copy the handler before calling it. A call that
// already took its copy can therefore still run the old handler after this returns.
void QJUDPListenerHelper::setReadHandler(ReadHandler handler) {
    std::lock_guard lock(fHandlerMutex);
    fReadHandler = std::move(handler);
}

void QJUDPListenerHelper::setStatusHandler(StatusHandler handler) {
    std::lock_guard lock(fHandlerMutex);
    fStatusHandler = std::move(handler);
}

// Time base for the rate windows, session activity and drop logging. Continuous time keeps
// advancing while the device sleeps, so windows expire across sleep too.
double QJUDPListenerHelper::now() {
    return QJCommonGetMachContinuousTimeSeconds();
}

// The work runs on the helper's queue, and the captured self keeps the helper alive until that
// block has run. Nothing listens yet when this returns: the listener is opened by a later path
// update.
void QJUDPListenerHelper::start(const std::string& uuid) {
    fQueue->async([self = shared_from_this(), uuid] {
        PVNetworkParameters parameters;
        SUPL_LOG("#nilr,#supl,#udp,start");
        SUPL_LOG("#nilr,#supl,#udp,UDPListener UUID %s", uuid.c_str());
        // The cellular emergency agent of the subscription the UUID names.
        parameters.requiredAgentDomain = "Cellular";
        parameters.requiredAgentType = "Em";
        parameters.account = uuid;
        auto evaluator = PVNetworkPathEvaluator::create(parameters);
        PV_ASSERT_MSG(evaluator, "#nilr,#supl,#udp,mem_err evaluator");
        {
            std::lock_guard lock(self->fStateMutex);
            self->fEvaluator = evaluator;
        }
        // Held weakly because the helper owns the evaluator, which holds this handler. A strong
        // reference would form a cycle and the destructor would not run.
        std::weak_ptr<QJUDPListenerHelper> weak = self;
        evaluator->setUpdateHandler(self->fQueue, [weak](const PVNetworkPath& path) {
            if (auto helper = weak.lock())
                helper->onPath(path);
        });
    });
}

void QJUDPListenerHelper::stop() {
    fQueue->async([self = shared_from_this()] { self->stopOnQueue(); });
}

// Shared by stop() and the destructor. The evaluator is detached first, since a satisfied update
// arriving after the listener closed would open a new one. A repeated call finds both members
// empty and does nothing more than log. The conformance service is left up here.
void QJUDPListenerHelper::stopOnQueue() {
    SUPL_LOG("#nilr,#supl,#udp,stop");
    std::shared_ptr<PVNetworkPathEvaluator> evaluator;
    {
        std::lock_guard lock(fStateMutex);
        evaluator = std::move(fEvaluator);
    }
    if (evaluator)
        evaluator->setUpdateHandler(nullptr, nullptr);
    stopListener();
}

// Turns path updates into at most one open listener. Repeated satisfied updates keep the current
// one, and an unsatisfied update closes it if there is one.
void QJUDPListenerHelper::onPath(const PVNetworkPath& path) {
    SUPL_LOG("{\"msg%{public}.0s\":\"#supl\", \"path.status\":%{public}d}", "", int(path.status));
    if (path.status == PVNetworkPathStatus::Satisfied) {
        SUPL_LOG("#nilr,#supl,#udp,Emergency PDN is up. Enabling UDP listener");
        {
            // The lock ends with this block because openListener takes the same mutex to store the
            // listener.
            std::lock_guard lock(fStateMutex);
            if (fListener) {
                SUPL_LOG("#nilr,#supl,#udp,listener already in progress");
                return;
            }
        }
        openListener(path.interfaceName);
        return;
    }
    bool listening;
    {
        std::lock_guard lock(fStateMutex);
        listening = fListener != nullptr;
    }
    if (listening) {
        SUPL_LOG("{\"msg%{public}.0s\":\"#nilr,#supl,#udp,Emergency PDN is down. Disabling UDP listener\", "
                 "\"path.status\":%{public}d}",
                 "", int(path.status));
        stopListener();
    } else {
        SUPL_LOG_DEBUG("#nilr,#supl,#udp,path not satisfied, no listener,status,%d", int(path.status));
    }
}

// Runs the steps in a fixed order: release an old service, bring up the conformance address if
// asked for, then create the listener. A service that fails to start is only logged, and the
// listener is still attempted.
void QJUDPListenerHelper::openListener(const std::string& interfaceName) {
    if (fService) {
        SUPL_LOG("#nilr,#supl,#udp,service already up");
        stopService();
    }
    auto settings = QJDaemonSettings::instance();
    if (fConformanceMode) {
        std::string address = kDefaultDeviceIP;
        settings->getExact(kDeviceIPSetting, address);
        PVIPConfigurationOptions options;
        options.ipv6 = PVIPConfigurationOptions::IPv6{"manual", {address}, {kDeviceIPPrefixLength}};
        const bool started = startService(options, interfaceName);
        SUPL_LOG("{\"msg%{public}.0s\":\"#nilr,#supl,#udp,In Conformance Mode. Attempting to start additional "
                 "service.\", \"IP\":\"%{public}s\", \"Started\":%{public}d}",
                 "", address.c_str(), int(started));
    }
    PVNetworkParameters parameters;
    parameters.requiredInterface = interfaceName;
    parameters.localAddress = kDefaultListenAddress;
    settings->getExact(kListenAddressSetting, parameters.localAddress);
    parameters.localPort = fPort;
    // The setting overrides the constructor's port only if it is a valid port number. With fPort
    // at 5000, a setting of 6000 is used, while 0 or 70000 is logged and 5000 stays.
    if (int port = fPort; settings->get(kListenPortSetting, port) && port != fPort) {
        if (port > 0 && port <= 65535)
            parameters.localPort = port;
        else
            SUPL_LOG_ERROR("#Warning,#nilr,#supl,#udp,bad listen port setting,%d,keeping,%d", port, fPort);
    }
    PVNetError error;
    auto listener = PVUdpListener::create(parameters, fQueue, &error);
    if (!listener) {
        // A setting, not our invariant: said, and the owner is told through the status.
        SUPL_LOG_ERROR("#Warning,#nilr,#supl,#udp,listener refused,address,%{public}s,port,%d,reason,%{public}s",
                       parameters.localAddress.c_str(), parameters.localPort, error.description.c_str());
        // fListener is still empty here, so the next satisfied path update tries to open again.
        callStatusHandler(EINVAL);
        return;
    }
    std::weak_ptr<QJUDPListenerHelper> weak = weak_from_this();
    listener->setErrorHandler([](const PVNetError& failure) {
        SUPL_LOG_ERROR("{\"msg%{public}.0s\":\"#supl\", \"listenerError\":\"%{public}s\"}", "",
                       failure.description.c_str());
    });
    listener->setLocalEndpointHandler(
        [](int port) { SUPL_LOG("{\"msg%{public}.0s\":\"#nilr,#supl,#udp,Listening\", \"port\":%{public}d}", "", port); });
    listener->setNewSessionHandler([weak](std::shared_ptr<PVUdpSession> session) {
        if (auto helper = weak.lock())
            helper->handleSession(std::move(session));
    });
    {
        // Stored before start() because handleSession turns sessions away while fListener is
        // empty.
        std::lock_guard lock(fStateMutex);
        fListener = listener;
    }
    listener->start();
    // Success is also reported as an error object, with code 0, because the outer listener does
    // not forward a null error.
    callStatusHandler(0);
}

// Registers a new session and waits for its state. Reading is not set up here but in
// onSessionState, once the session is ready.
void QJUDPListenerHelper::handleSession(std::shared_ptr<PVUdpSession> session) {
    SUPL_LOG("#nilr,#supl,#udp,handleSession");
    const double time = now();
    std::shared_ptr<PVUdpSession> evicted;
    {
        std::lock_guard lock(fStateMutex);
        if (!fListener)
            return; // stopped meanwhile: the session ends with its last reference
        // Room is made before the insert, so the map does not grow past kMaxSessions. The session
        // idle longest goes: with last activity at 12, 7 and 9, the one at 7 is evicted. On a tie
        // the first in map order goes.
        if (fAllSessions.size() >= kMaxSessions) {
            auto oldest = fAllSessions.begin();
            for (auto it = fAllSessions.begin(); it != fAllSessions.end(); ++it) {
                if (it->second.lastActive < oldest->second.lastActive)
                    oldest = it;
            }
            evicted = std::move(oldest->second.session);
            fAllSessions.erase(oldest);
        }
        fAllSessions[session.get()] = SessionEntry{session, {}, time};
    }
    // Done after the lock is released, as noteDrop takes the same mutex. The entry is already
    // erased, so a state change caused by cancel() finds no session and is skipped.
    if (evicted) {
        evicted->cancel();
        noteDrop(Drop::Session, 1, time);
    }
    std::weak_ptr<QJUDPListenerHelper> weak = weak_from_this();
    // The raw pointer serves only as a map key and is not dereferenced by the handlers. Capturing
    // the shared_ptr would make the session keep itself alive through its own handler.
    PVUdpSession* key = session.get();
    session->setStateHandler([weak, key](PVUdpSession::State state) {
        if (auto helper = weak.lock())
            helper->onSessionState(key, state);
    });
}

void QJUDPListenerHelper::onSessionState(PVUdpSession* key, PVUdpSession::State state) {
    SUPL_LOG("{\"msg%{public}.0s\":\"#nilr,#supl,#udp,processing session state\", \"state\":%{public}d}", "",
             int(state));
    std::shared_ptr<PVUdpSession> session;
    {
        std::lock_guard lock(fStateMutex);
        auto found = fAllSessions.find(key);
        if (found == fAllSessions.end()) {
            SUPL_LOG("#nilr,#supl,#udp,skipping non session object");
            return;
        }
        // Copied before the possible erase, so the session can still be used after the lock is
        // released.
        session = found->second.session;
        // A session that ended is forgotten, so the set holds only live ones.
        if (state == PVUdpSession::State::Failed || state == PVUdpSession::State::Cancelled)
            fAllSessions.erase(found);
    }
    if (state != PVUdpSession::State::Ready) {
        SUPL_LOG("{\"msg%{public}.0s\":\"#nilr,#supl,#udp,unhandled state\", \"state\":%{public}d}", "",
                 int(state));
        return;
    }
    std::weak_ptr<QJUDPListenerHelper> weak = weak_from_this();
    // Reads are requested only in the Ready state; the other states return above.
    session->setReadHandler(kMaxDatagramsPerRead,
                            [weak, key](std::vector<PVUdpSession::Datagram>&& datagrams, const PVNetError* error) {
                                if (auto helper = weak.lock())
                                    helper->onRead(key, std::move(datagrams), error);
                            });
}

// Filters one batch from one session and passes on what is left. An error goes to the status
// handler as it is, and datagrams delivered along with it are not processed. The session's entry
// stays until its state changes to failed or cancelled, or it is evicted or stopped.
void QJUDPListenerHelper::onRead(PVUdpSession* key, Datagrams&& datagrams, const PVNetError* error) {
    if (error) {
        SUPL_LOG_ERROR("#nilr,#supl,#udp,read error,%{public}s", error->description.c_str());
        StatusHandler handler;
        {
            std::lock_guard lock(fHandlerMutex);
            handler = fStatusHandler;
        }
        if (handler)
            handler(error);
        return;
    }
    SUPL_LOG("#nilr,#supl,#udp,received udp packet");
    const double time = now();
    Datagrams admitted;
    uint64_t oversized = 0, senderRate = 0, overallRate = 0;
    {
        std::lock_guard lock(fStateMutex);
        auto found = fAllSessions.find(key);
        if (found == fAllSessions.end())
            return;
        // Activity is noted before the limits are applied, so a sender whose datagrams are all
        // dropped still counts as active for eviction.
        found->second.lastActive = time;
        for (auto& datagram : datagrams) {
            // The order of checks decides who pays: an oversized datagram uses no quota, and one
            // refused by the sender's limit does not touch the overall window.
            if (datagram.size() > kMaxDatagramBytes) {
                ++oversized;
                continue;
            }
            if (!admit(found->second.window, kMaxDatagramsPerSenderPerWindow, time)) {
                ++senderRate;
                continue;
            }
            if (!admit(fOverallWindow, kMaxDatagramsPerWindow, time)) {
                // Undoes the admit just above. If the sender's count went from 4 to 5 and the
                // overall window is full, it returns to 4.
                --found->second.window.count; // not passed on: the sender's share is not used up
                ++overallRate;
                continue;
            }
            admitted.push_back(std::move(datagram));
        }
    }
    if (oversized)
        noteDrop(Drop::Oversized, oversized, time);
    if (senderRate)
        noteDrop(Drop::SenderRate, senderRate, time);
    if (overallRate)
        noteDrop(Drop::OverallRate, overallRate, time);
    size_t bytes = 0;
    for (const auto& datagram : admitted)
        bytes += datagram.size();
    // The limit covers the whole batch, which is passed on or dropped as a unit. For a limit of
    // 1500, three datagrams of 600 bytes add up to 1800, so all three are dropped and counted.
    // Their places in both rate windows stay used.
    if (bytes > kMaxPayloadBytes) {
        noteDrop(Drop::Payload, admitted.size(), time);
        return;
    }
    if (bytes == 0)
        return; // nothing to decode (no datagram left, or only empty ones)
    // Copied under the lock and called outside it, so the handler may replace itself without
    // deadlock.
    ReadHandler handler;
    {
        std::lock_guard lock(fHandlerMutex);
        handler = fReadHandler;
    }
    if (handler)
        handler(admitted);
}

// Counts each drop but logs a given kind at most once per rate window. For calls of 2, 3 and 1
// where only the last falls after the window, the log shows count 2 total 2, then count 1 total 6.
// Must be called without fStateMutex held, since it takes it.
void QJUDPListenerHelper::noteDrop(Drop kind, uint64_t count, double time) {
    uint64_t total;
    bool log;
    {
        std::lock_guard lock(fStateMutex);
        uint64_t* counter = nullptr;
        switch (kind) {
        case Drop::Oversized:
            counter = &fDrops.oversized;
            break;
        case Drop::Payload:
            counter = &fDrops.payload;
            break;
        case Drop::SenderRate:
            counter = &fDrops.senderRate;
            break;
        case Drop::OverallRate:
            counter = &fDrops.overallRate;
            break;
        case Drop::Session:
            counter = &fDrops.session;
            break;
        }
        *counter += count;
        total = *counter;
        auto logged = fDropLoggedAt.find(kind);
        // Logs on the first drop of a kind, after a full window, or when time has gone backwards.
        log = logged == fDropLoggedAt.end() || time - logged->second >= kRateWindowSeconds || time < logged->second;
        if (log)
            fDropLoggedAt[kind] = time;
    }
    if (log)
        SUPL_LOG_ERROR("#Warning,#nilr,#supl,#udp,dropped,reason,%{public}s,count,%llu,total,%llu", dropName(kind),
                       (unsigned long long)count, (unsigned long long)total);
}

// Takes the listener and sessions out of the shared state first, then cancels them unlocked,
// because the session handlers take the same mutex. From then on handleSession turns away late
// sessions, and state changes of the old ones find no entry.
void QJUDPListenerHelper::stopListener() {
    SUPL_LOG("#nilr,#supl,#udp,stopListener");
    std::shared_ptr<PVUdpListener> listener;
    std::map<PVUdpSession*, SessionEntry> sessions;
    {
        std::lock_guard lock(fStateMutex);
        listener = std::move(fListener);
        if (!listener)
            return;
        sessions.swap(fAllSessions);
    }
    for (auto& [key, entry] : sessions)
        entry.session->cancel();
    listener->cancel();
}

// Wraps a plain code as an error object for the status handler: 0 for a started listener, EINVAL
// for a refused one. The object lives on this stack frame, so the pointer is valid only during the
// call.
void QJUDPListenerHelper::callStatusHandler(int code) {
    StatusHandler handler;
    {
        std::lock_guard lock(fHandlerMutex);
        handler = fStatusHandler;
    }
    if (!handler)
        return;
    const PVNetError error{kErrorDomain, code, std::string(kErrorDomain) + " code " + std::to_string(code)};
    handler(&error);
}

// fService owns the configuration, which is held until stopService() resets it. The result is used
// only for logging by the caller.
bool QJUDPListenerHelper::startService(const PVIPConfigurationOptions& options, const std::string& interfaceName) {
    SUPL_LOG("#nilr,#supl,#udp,startService");
    fService = PVIPConfigurationService::create(interfaceName, options);
    if (fService) {
        SUPL_LOG("#nilr,#supl,#udp,startService,success");
        return true;
    }
    SUPL_LOG("#nilr,#supl,#udp,startService,fail");
    return false;
}

void QJUDPListenerHelper::stopService() {
    SUPL_LOG("#nilr,#supl,#udp,stopService");
    if (fService) {
        fService.reset();
        SUPL_LOG("#nilr,#supl,#udp,Service stopped");
    }
}

// Returns 0 when no listener is open.
int QJUDPListenerHelper::listeningPort() const {
    std::lock_guard lock(fStateMutex);
    return fListener ? fListener->localPort() : 0;
}

size_t QJUDPListenerHelper::sessionCount() const {
    std::lock_guard lock(fStateMutex);
    return fAllSessions.size();
}

// Returns a copy made under the lock, so the counters belong to one moment.
QJUDPListenerHelper::DropCounts QJUDPListenerHelper::dropCounts() const {
    std::lock_guard lock(fStateMutex);
    return fDrops;
}

// ---- QJUdpListener ----

QJUdpListener::QJUdpListener(QJEmergencyController::SimInstance instance, int port)
    : fPort(port), fInstance(instance) {
    SUPL_LOG("#nilr,#supl,#udp,instance,%d", int(instance));
}

// Runs one of the two callbacks, chosen by member pointer, and returns false if it is unset or
// end() was called. The callback is copied and run without the mutex, so it may set callbacks or
// destroy the listener. The thread is recorded in running so that end() can wait for it, which
// requires use to return normally.
template <class Callback, class Use>
bool QJUdpListener::Callbacks::with(Callback Callbacks::*member, Use&& use) {
    Callback callback;
    {
        std::lock_guard lock(mutex);
        if (ended || !(this->*member))
            return false;
        callback = this->*member;
        running.push_back(std::this_thread::get_id());
    }
    use(callback);
    callback = nullptr; // what it captured goes before the owner may
    std::lock_guard lock(mutex);
    // Removes a single entry, since a thread appears once for each nested call it is in.
    running.erase(std::find(running.begin(), running.end(), std::this_thread::get_id()));
    idle.notify_all();
    return true;
}

// After this returns, no new callback starts and none is still running on another thread. Calls on
// the current thread are left out of the wait, as a callback that destroys the listener would
// otherwise wait for itself. With A, A and B running and end() called on A, only B is waited for.
void QJUdpListener::Callbacks::end() {
    std::unique_lock lock(mutex);
    ended = true;
    read = nullptr;
    status = nullptr;
    const auto here = std::this_thread::get_id();
    const auto othersDone = [&] {
        return std::all_of(running.begin(), running.end(), [&](std::thread::id id) { return id == here; });
    };
    if (!othersDone()) {
        SUPL_LOG("#nilr,#supl,#udp,stop waits for a running callback");
        idle.wait(lock, othersDone);
    }
}

// The callbacks are ended first, so the owner is not called from another thread once destruction
// goes on. The helper's stop is asynchronous and holds its own reference, so the helper can
// outlive this object for a while.
QJUdpListener::~QJUdpListener() {
    fCallbacks->end();
    if (fUdpHelper) {
        fUdpHelper->setReadHandler(nullptr);
        fUdpHelper->setStatusHandler(nullptr);
        fUdpHelper->stop();
    }
}

// May be called before or after start(). A call already running keeps the copy it took, and the
// next one uses the new callback.
void QJUdpListener::setReadCallback(ReadCallback callback) {
    std::lock_guard lock(fCallbacks->mutex);
    fCallbacks->read = std::move(callback);
}

void QJUdpListener::setStatusCallback(StatusCallback callback) {
    std::lock_guard lock(fCallbacks->mutex);
    fCallbacks->status = std::move(callback);
}

// Takes effect once per object: a later call returns early and its arguments are ignored. The port
// must be positive.
void QJUdpListener::start(bool conformanceMode, std::string uuid) {
    PV_ASSERT_MSG(fPort > 0, "#nilr,#supl,#udp,invalid port");
    if (fUdpHelper) {
        SUPL_LOG("#nilr,#supl,#udp,udp helper already instantiated");
        return;
    }
    fUdpHelper = QJUDPListenerHelper::initWith(fPort, conformanceMode);
    PV_ASSERT_MSG(fUdpHelper, "#nilr,#supl,#udp,mem_err udpHelper");
    // The handlers refer to the shared callback state and not to this object. The lock() inside
    // each handler keeps that state alive for the whole call, even if the callback destroys the
    // listener.
    std::weak_ptr<Callbacks> weak = fCallbacks;
    fUdpHelper->setReadHandler([weak](const QJUDPListenerHelper::Datagrams& datagrams) {
        auto callbacks = weak.lock();
        if (!callbacks)
            return;
        const bool read = callbacks->with(&Callbacks::read, [&](const ReadCallback& callback) {
            size_t bytes = 0;
            for (const auto& datagram : datagrams)
                bytes += datagram.size();
            SUPL_LOG("{\"msg%{public}.0s\":\"#nilr,#supl,#udp,datagrams\", \"datagrams\":%{public}llu, "
                     "\"bytes\":%{public}llu}",
                     "", (unsigned long long)datagrams.size(), (unsigned long long)bytes);
            // Joins the batch in arrival order into one buffer, so datagram boundaries are lost:
            // datagrams of 3 and 5 bytes become one payload of 8.
            std::vector<uint8_t> payload;
            payload.reserve(bytes);
            for (const auto& datagram : datagrams)
                payload.insert(payload.end(), datagram.begin(), datagram.end());
            callback(std::move(payload));
        });
        if (!read)
            SUPL_LOG_ERROR("#nilr,#supl,#udp,no read handler registered");
    });
    fUdpHelper->setStatusHandler([weak](const PVNetError* error) {
        auto callbacks = weak.lock();
        if (!callbacks)
            return;
        if (!error) {
            SUPL_LOG_ERROR("#nilr,#supl,#udp,statusNull");
            return;
        }
        SUPL_LOG("#nilr,#supl,#udp,statusNotNull");
        if (error->code != 0)
            SUPL_LOG_ERROR("{\"msg%{public}.0s\":\"#Warning,#nilr,#supl,#udp,status\", "
                           "\"badStatus\":\"%{public}s\"}",
                           "", error->description.c_str());
        SUPL_LOG("{\"msg%{public}.0s\":\"#nilr,#supl,#udp,status\", \"goodStatus\":\"%{public}s\"}", "",
                 error->description.c_str());
        const bool told = callbacks->with(&Callbacks::status, [&](const StatusCallback& callback) {
            SUPL_LOG("#nilr,#supl,#udp,statusCode,%d", error->code);
            // The callback receives true for failure: code 0 gives false, and EINVAL gives true.
            callback(error->code != 0);
        });
        if (!told)
            SUPL_LOG("#nilr,#supl,#udp,no event handler registered");
    });
    // Comes after both handlers are set, so the first status cannot be missed.
    fUdpHelper->start(uuid);
}
