/*
 * Carries requests from Client over a transport and brings replies, indications and connection
 * events back to the callback queue. Client is a thin handle; Impl holds the state and is the
 * endpoint the transport calls. send files a pending entry under a transaction id, and receive,
 * timedOut, failPending or release takes it out again under the mutex, so a request completes at
 * most once. The transport's calls change the state at once, while the handlers are posted and run
 * later without the mutex held. send does nothing until start has been called and the started
 * event has arrived.
 */
#include "Platform/Baseband/QMIClient.h"

#include "Platform/Baseband/PVModemSim.h"
#include "Platform/Log/PVLog.h"

#include <map>
#include <mutex>
#include <set>

namespace qmi {
namespace {

PVLogRef clientLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "Baseband");
    return log;
}

std::mutex& transportMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<QmiTransport>& installedTransport() {
    static std::shared_ptr<QmiTransport> t;
    return t;
}

} // namespace

std::shared_ptr<QmiTransport> makeModemTransport();

void setTransport(std::shared_ptr<QmiTransport> t) {
    std::lock_guard lock(transportMutex());
    installedTransport() = std::move(t);
}

// The default is made on first use, and again after setTransport(nullptr). makeModemTransport runs
// with the mutex held, so it must not call transport() or setTransport(), which lock the same
// non-recursive mutex.
std::shared_ptr<QmiTransport> transport() {
    std::lock_guard lock(transportMutex());
    if (!installedTransport())
        installedTransport() = makeModemTransport();
    return installedTransport();
}

// Queued blocks and timers hold only weak references to this object, so work left waiting neither
// keeps a dropped client alive nor touches a destroyed one.
struct Client::Impl final : QmiTransport::Endpoint, std::enable_shared_from_this<Client::Impl> {
    struct Pending {
        uint16_t messageId;
        ResponseHandler handler;
        std::shared_ptr<PVDispatchTimerSource> timer;
    };

    std::string name;
    ServiceType svc;
    PVDispatchQueueRef queue;
    std::shared_ptr<QmiTransport> link;

    // Guards the fields below. name, svc, queue and link are set once in create and read without
    // it.
    mutable std::mutex mutex;
    std::map<int, EventHandler> handlers;
    LowPowerHandler lowPowerHandler;
    std::map<uint16_t, IndicationHandler> indHandlers;
    std::set<uint16_t> wake;
    std::map<uint16_t, Pending> pending;
    uint16_t nextTransaction = 1;
    // Follows the transport's events, while connected follows start and stop: after start,
    // connected is true and started stays false until the service answers.
    bool started = false;
    bool connected = false;
    bool released = false;

    uint8_t service() const override { return uint8_t(svc); }

    bool indicationShouldWake(uint16_t messageId) const override {
        std::lock_guard lock(mutex);
        return wake.count(messageId) != 0;
    }

    // Runs block on the callback queue unless the client was released by then.
    void post(std::function<void(Impl&)> block) {
        std::weak_ptr<Impl> weak = weak_from_this();
        queue->async([weak, block = std::move(block)] {
            auto self = weak.lock();
            if (!self)
                return;
            {
                // Checked when the block runs, not when it is queued, so a release in between
                // silences events already waiting.
                std::lock_guard lock(self->mutex);
                if (self->released)
                    return;
            }
            block(*self);
        });
    }

    void connectionEvent(ClientEvent event) override {
        {
            std::lock_guard lock(mutex);
            if (released)
                return;
            if (event == kClientStarted)
                started = true;
            if (event == kClientStopped || event == kClientServerError)
                started = false;
        }
        // Failures are posted ahead of the event, so on a serial queue the response handlers hear
        // of the stop before the stopped handler runs.
        if (event == kClientStopped || event == kClientServerError)
            failPending(TransportError::kClientStopped);
        post([event](Impl& self) {
            EventHandler handler;
            {
                std::lock_guard lock(self.mutex);
                auto it = self.handlers.find(event);
                if (it != self.handlers.end())
                    handler = it->second;
            }
            if (handler)
                handler();
        });
    }

    void lowPower(const LowPowerGroup& group) override {
        // Entered before anything is queued, so the group cannot look empty while the handler
        // still waits its turn. The matching leave below runs even when the client is gone,
        // released or without a handler; otherwise the group would never empty. A handler that
        // needs longer must enter the group itself before it returns.
        group->enter();
        std::weak_ptr<Impl> weak = weak_from_this();
        queue->async([weak, group] {
            if (auto self = weak.lock()) {
                LowPowerHandler handler;
                {
                    std::lock_guard lock(self->mutex);
                    if (!self->released)
                        handler = self->lowPowerHandler;
                }
                if (handler)
                    handler(group);
            }
            group->leave();
        });
    }

    void receive(std::vector<uint8_t> frame) override {
        std::string why;
        auto message = decodeFrame(frame.data(), frame.size(), &why);
        if (!message) {
            PVLOG_ERROR(clientLog(), "QMI client %{public}s: frame of %zu bytes refused: %{public}s",
                        name.c_str(), frame.size(), why.c_str());
            return;
        }
        if (message->kind() == FrameKind::kIndication) {
            uint16_t id = message->getMessageId();
            post([id, message](Impl& self) {
                IndicationHandler handler;
                {
                    // Looked up when the block runs, so a handler replaced after the frame arrived
                    // is the new one. It is copied out and called unlocked, which lets it call
                    // back into the client.
                    std::lock_guard lock(self.mutex);
                    auto it = self.indHandlers.find(id);
                    if (it != self.indHandlers.end())
                        handler = it->second;
                }
                if (handler)
                    handler(message);
            });
            return;
        }
        if (message->kind() != FrameKind::kResponse) {
            PVLOG_ERROR(clientLog(), "QMI client %{public}s: request frame from the modem dropped",
                        name.c_str());
            return;
        }
        Pending entry;
        {
            std::lock_guard lock(mutex);
            auto it = pending.find(message->transactionId());
            // The message id must match too, since transaction ids come round again: a late reply
            // to 0x0021 must not complete a newer 0x0020 under the same id. On a mismatch the
            // entry stays and can still be answered or time out.
            if (it == pending.end() || it->second.messageId != message->getMessageId()) {
                PVLOG_ERROR(clientLog(), "QMI client %{public}s: response 0x%04X txid 0x%04X not pending",
                            name.c_str(), unsigned(message->getMessageId()),
                            unsigned(message->transactionId()));
                return;
            }
            entry = std::move(it->second);
            pending.erase(it);
        }
        complete(std::move(entry), message);
    }

    // Expects an entry already taken out of pending. If its timer fires despite the cancel,
    // timedOut finds no entry and returns.
    void complete(Pending entry, QMIServiceMsgRef reply) {
        if (entry.timer)
            entry.timer->cancel();
        auto handler = std::make_shared<ResponseHandler>(std::move(entry.handler));
        post([handler, reply](Impl&) {
            if (*handler)
                (*handler)(reply);
        });
    }

    void timedOut(uint16_t transaction) {
        Pending entry;
        {
            std::lock_guard lock(mutex);
            auto it = pending.find(transaction);
            // A reply, a stop or a release took the entry first and has dealt with it.
            if (it == pending.end())
                return;
            entry = std::move(it->second);
            pending.erase(it);
        }
        PVLOG_DEFAULT(clientLog(), "QMI client %{public}s: message 0x%04X txid 0x%04X timed out",
                      name.c_str(), unsigned(entry.messageId), unsigned(transaction));
        uint16_t id = entry.messageId;
        complete(std::move(entry), QMIServiceMsg::createTransportError(id, TransportError::kTimedOut));
    }

    void failPending(TransportError error) {
        std::map<uint16_t, Pending> dropped;
        {
            std::lock_guard lock(mutex);
            // Taking the whole map at once leaves nothing for a reply or time-out that arrives
            // during the loop, so no entry completes twice.
            dropped.swap(pending);
        }
        for (auto& [txid, entry] : dropped) {
            uint16_t id = entry.messageId;
            complete(std::move(entry), QMIServiceMsg::createTransportError(id, error));
        }
    }
};

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        // The client being overwritten is disconnected and its timers cancelled before its state
        // is let go. The source is left empty, so its destructor does nothing.
        release();
        fImpl = std::move(other.fImpl);
    }
    return *this;
}

Client::~Client() {
    release();
}

Client Client::create(const char* name, ServiceType service, PVDispatchQueueRef callbackQueue, const char*,
                      std::shared_ptr<Connection>) {
    Client client;
    client.fImpl = std::make_shared<Impl>();
    client.fImpl->name = name ? name : "";
    client.fImpl->svc = service;
    client.fImpl->queue = callbackQueue ? callbackQueue : PVDispatchQueue::createSerial("qmi.client");
    // Fixed for the client's lifetime: a later setTransport reaches only clients created after it.
    client.fImpl->link = transport();
    return client;
}

void Client::setHandler(ClientEvent event, EventHandler handler) {
    if (!fImpl)
        return;
    std::lock_guard lock(fImpl->mutex);
    fImpl->handlers[event] = std::move(handler);
}

// The event argument is not looked at; the handler's signature selects this overload. The handler
// has its own field because it takes the wait group, and lowPower reads only that field.
void Client::setHandler(ClientEvent, LowPowerHandler handler) {
    if (!fImpl)
        return;
    std::lock_guard lock(fImpl->mutex);
    fImpl->lowPowerHandler = std::move(handler);
}

void Client::setIndHandler(uint16_t messageId, IndicationHandler handler) {
    if (!fImpl)
        return;
    std::lock_guard lock(fImpl->mutex);
    fImpl->indHandlers[messageId] = std::move(handler);
}

void Client::setIndShouldWake(uint16_t messageId, bool wake) {
    if (!fImpl)
        return;
    std::lock_guard lock(fImpl->mutex);
    if (wake)
        fImpl->wake.insert(messageId);
    else
        fImpl->wake.erase(messageId);
}

void Client::start() {
    if (!fImpl)
        return;
    {
        std::lock_guard lock(fImpl->mutex);
        if (fImpl->released)
            return;
        fImpl->connected = true;
    }
    // Called without the mutex, because a transport may report the started event from inside
    // connect, and connectionEvent locks it.
    fImpl->link->connect(fImpl);
}

void Client::stop() {
    if (!fImpl)
        return;
    {
        std::lock_guard lock(fImpl->mutex);
        if (fImpl->released || !fImpl->connected)
            return;
        // started stays set until the transport reports the stopped event, which also fails the
        // pending requests.
        fImpl->connected = false;
    }
    fImpl->link->disconnect(fImpl);
}

void Client::release() {
    if (!fImpl)
        return;
    bool wasConnected;
    std::map<uint16_t, Impl::Pending> dropped;
    {
        std::lock_guard lock(fImpl->mutex);
        if (fImpl->released)
            return;
        fImpl->released = true;
        wasConnected = fImpl->connected;
        fImpl->connected = false;
        fImpl->started = false;
        fImpl->handlers.clear();
        fImpl->lowPowerHandler = nullptr;
        fImpl->indHandlers.clear();
        // Unlike in failPending, these response handlers are dropped without being called. The
        // swap also puts off their destruction until the mutex is free.
        dropped.swap(fImpl->pending);
    }
    for (auto& [txid, entry] : dropped)
        if (entry.timer)
            entry.timer->cancel();
    // released is already set, so connectionEvent ignores the stopped event this brings.
    if (wasConnected)
        fImpl->link->disconnect(fImpl);
}

ServiceType Client::getSvcType() const {
    return fImpl ? fImpl->svc : ServiceType(0);
}

std::string Client::getName() const {
    return fImpl ? fImpl->name : std::string();
}

bool Client::isStarted() const {
    if (!fImpl)
        return false;
    std::lock_guard lock(fImpl->mutex);
    return fImpl->started;
}

void Client::send(const SendProxy& proxy) {
    auto impl = proxy.client.fImpl;
    if (!impl || !proxy.message)
        return;
    uint16_t transaction;
    {
        std::lock_guard lock(impl->mutex);
        if (impl->released || !impl->started) {
            PVLOG_DEFAULT(clientLog(), "QMI client %{public}s: not started, message 0x%04X not sent",
                          impl->name.c_str(), unsigned(proxy.message->getMessageId()));
            return;
        }
        transaction = impl->nextTransaction++;
        // After 65535 the 16-bit counter wraps to 0 and is moved on to 1, so 0 is never given to a
        // request.
        if (impl->nextTransaction == 0)
            impl->nextTransaction = 1;
    }
    if (proxy.transactionId)
        *proxy.transactionId = transaction;
    // The frame fields go on a copy, which leaves the caller's message unchanged.
    auto message = QMIServiceMsg::create(proxy.message->getMessageId());
    for (auto& tlv : proxy.message->tlvs())
        message->addTlv(tlv);
    message->setFrameFields(uint8_t(impl->svc), FrameKind::kRequest, transaction);
    auto frame = encodeFrame(*message);
    if (!frame) {
        PVLOG_FAULT(clientLog(), "QMI client %{public}s: message 0x%04X does not fit a frame",
                    impl->name.c_str(), unsigned(message->getMessageId()));
        return;
    }
    Impl::Pending entry{message->getMessageId(), proxy.response, nullptr};
    entry.timer = PVDispatchTimerSource::create(impl->queue);
    std::weak_ptr<Impl> weak = impl;
    entry.timer->setEventHandler([weak, transaction] {
        if (auto self = weak.lock())
            self->timedOut(transaction);
    });
    // Milliseconds to nanoseconds: 1500 becomes 1,500,000,000. The 64-bit cast matters because
    // from 4295 ms on the product no longer fits 32 bits.
    entry.timer->setTimer(PVDispatchTimeAfter(int64_t(proxy.timeoutMs) * 1000000), 0, 0);
    {
        // Filed before the frame leaves, so a reply that arrives from inside link->send finds its
        // entry. The timer starts under the mutex, so even a time-out of 0 waits in timedOut until
        // the entry is in place.
        std::lock_guard lock(impl->mutex);
        impl->pending[transaction] = std::move(entry);
        impl->pending[transaction].timer->resume();
    }
    impl->link->send(impl, std::move(*frame));
}

} // namespace qmi
