/*
 * Keeps one connection to a named service for its owner: public calls become blocks on a serial
 * queue, where the internal object makes, starts, uses and drops the connection. Handlers and
 * cached messages are held by the internal object, not by the connection, so they outlast a
 * disconnection and the next createConnection puts them back. Reconnecting is driven by the
 * service's start notification, which hops from the main queue to the serial queue. Destruction
 * cancels that notification and queues invalidate, which must run before the internal object dies.
 */
#include "Shared/IPC/QJConnectionClient.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Notify/PVNotify.h"
#include "Shared/IPC/QJConnectionLog.h"

#include <algorithm>
#include <optional>

namespace {
// Must stay the same text as the name the keep-alive is sent under: sendMessage compares by
// content, and a mismatch would give every keep-alive its own trace activity and debug line.
constexpr const char* kClientWatchdogName = "kQJConnectionMessageWatchdog";
}

QJConnectionClient::QJConnectionClient(const std::string& serviceName, const PVDispatchQueueRef& queue)
    : fQueue(queue), fInternal(std::make_shared<QJConnectionClientInternal>(serviceName, queue)),
      fNotificationContext(new QJConnectionClientNotificationContext{queue, fInternal,
                                                                     fDropManager.weakToken(), serviceName}) {
    QJConnectionClientNotificationContext* context = fNotificationContext;
    PVNotify::observe(
        serviceName, PVDispatchQueue::main(), [context](PVNotifyToken) { context->handleDaemonStart(); },
        context);
    // Queued, not called, because createConnection asserts that it runs on the queue. A start()
    // made right after construction queues behind it and so finds the connection.
    fQueue->async(fDropManager.droppable([internal = fInternal] { internal->createConnection(); }));
}

QJConnectionClient::~QJConnectionClient() {
    QJConnectionClientNotificationContext* context = fNotificationContext;
    PVNotify::cancelAll(context);
    // Its notification callbacks run on the main queue: it goes after any that already started there.
    PVDispatchQueue::main()->async([context] { delete context; });
    // Not droppable, unlike the blocks of start and setHandlerForMessage: it has to run although
    // the owner is gone, or ~QJConnectionClientInternal would fail its assertion. Sends queued
    // earlier run before it.
    fQueue->async([internal = fInternal] { internal->invalidate(); });
}

void QJConnectionClient::start() {
    fQueue->async(fDropManager.droppable([internal = fInternal] { internal->startConnection(); }));
}

void QJConnectionClient::setHandlerForMessage(const std::string& name, QJConnectionMessageHandler handler) {
    // A null handler is left unwrapped so that it reaches setHandler still null, which is what
    // makes setHandler erase the entry. A real one is wrapped because the internal object's copy
    // can outlive the owner.
    if (handler) {
        PVLOG_DEBUG(QJConnectionLogHandle(), "Setting handler for message %s", name.c_str());
        handler = fDropManager.droppable(std::move(handler));
    }
    fQueue->async(fDropManager.droppable(
        [internal = fInternal, name, handler = std::move(handler)] { internal->setHandler(name, handler); }));
}

void QJConnectionClient::sendMessage(const QJConnectionMessageRef& message, bool cache) {
    // The send, done later on the queue, belongs to an activity of its own (not the caller's); the
    // keep-alive, sent again and again, to none.
    fQueue->async([internal = fInternal, message, cache] {
        // Declared outside the if so that the activity lasts until the block ends and covers the
        // send below.
        std::optional<PVTraceActivity> activity;
        if (message->name() != kClientWatchdogName) {
            activity.emplace("QJ: QJConnectionClient::sendMessage(cache) (Fallback)");
            PVLOG_DEBUG(QJConnectionLogHandle(),
                        "{\"msg%{public}.0s\":\"QJConnectionClient::sendMessage(cache)\"}", "");
        }
        internal->sendMessage(message, cache);
    });
}

void QJConnectionClientNotificationContext::handleDaemonStart() {
    PVLOG_DEBUG(QJConnectionLogHandle(), "received daemon start notification for service %@",
                serviceName.c_str());
    // The block takes its own copies of internal and token, since the context may be deleted on
    // the main queue before it runs. The token is checked here, on the queue, not at notification
    // time.
    queue->async([internal = internal, token = token] {
        if (!token.lock())
            return;
        if (!internal->hasConnection()) {
            internal->createConnection();
            internal->startConnection();
        }
    });
}

QJConnectionClientInternal::QJConnectionClientInternal(std::string serviceName, PVDispatchQueueRef queue)
    : fQueue(std::move(queue)), fServiceName(std::move(serviceName)) {}

QJConnectionClientInternal::~QJConnectionClientInternal() {
    PV_ASSERT_MSG(!fIsValid, "!fIsValid");
}

void QJConnectionClientInternal::createConnection() {
    fQueue->assertCurrent();
    if (fConnection || !fIsValid)
        return;
    QJ_LEGACY_DEFAULT("Creating connection");
    fConnection = new QJConnection(fServiceName, fQueue);
    for (const auto& [name, handler] : fHandlers)
        fConnection->setHandlerForMessage(name, handler);
    // The internal outlives every connection it made (the owner invalidates it on this queue first).
    fConnection->setInterruptionHandler([this] {
        if (fResend)
            resendCache();
    });
    fConnection->setDisconnectionHandler([this] { destroyConnection(); });
    // Runs after the handlers are in place but before startConnection: sending does not wait for
    // delivery to be started.
    if (fResend)
        resendCache();
}

void QJConnectionClientInternal::destroyConnection() {
    fQueue->assertCurrent();
    if (!fConnection)
        return;
    QJ_LEGACY_DEFAULT("Invalidating connection");
    QJConnection* connection = fConnection;
    // Cleared before the teardown, so that no later block on the queue can reach the dying
    // connection and hasConnection lets a start notification make a new one.
    fConnection = nullptr;
    connection->deferredDelete();
}

void QJConnectionClientInternal::startConnection() {
    fQueue->assertCurrent();
    if (fConnection)
        fConnection->start();
}

void QJConnectionClientInternal::setHandler(const std::string& name, QJConnectionMessageHandler handler) {
    fQueue->assertCurrent();
    if (handler)
        fHandlers[name] = handler;
    else
        fHandlers.erase(name);
    if (fConnection)
        fConnection->setHandlerForMessage(name, handler);
}

void QJConnectionClientInternal::sendMessage(const QJConnectionMessageRef& message, bool cache) {
    fQueue->assertCurrent();
    if (!fConnection)
        return; // lost: nobody to send it to, and not remembered either
    // One cached message per name, in order of last send: with A and B cached, caching a new A
    // leaves B, A. Sending A uncached leaves only B, so A is not resent later.
    auto cached = std::find_if(fCache.begin(), fCache.end(),
                               [&](const QJConnectionMessageRef& m) { return m->name() == message->name(); });
    if (cached != fCache.end()) {
        fCache.erase(cached);
        if (!cache)
            QJ_LEGACY_DEFAULT("#Warning Sending an un-cached message '%{public}s' without first clearing the "
                              "previously cached value",
                              message->name().c_str());
    }
    if (cache) {
        if (message->hasReply())
            PVLOG_FAULT(QJConnectionLogHandle(),
                        "{\"msg%{public}.0s\":\"Trying to cache a reply message\", \"messageName\":%{public, "
                        "location:escape_only}s}",
                        "", message->name().c_str());
        else
            fCache.push_back(message);
    }
    fConnection->sendMessage(message);
}

void QJConnectionClientInternal::resendCache() {
    fQueue->assertCurrent();
    PVTraceActivity activity("QJ: Sending cached messages to daemon");
    PVLOG_DEFAULT(QJConnectionLogHandle(), "{\"msg%{public}.0s\":\"Sending cached messages to daemon\"}", "");
    for (const QJConnectionMessageRef& message : fCache) {
        // Looked at again before each message, so that the loop stops instead of calling through
        // null once the connection has been dropped.
        if (!fConnection)
            break;
        fConnection->sendMessage(message);
    }
}

void QJConnectionClientInternal::invalidate() {
    fQueue->assertCurrent();
    destroyConnection();
    fHandlers.clear();
    fIsValid = false;
}
