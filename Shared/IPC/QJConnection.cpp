/*
 * Wraps one IPC connection and keeps its events, handlers and sends on a single event queue. A
 * connection is opened to a named service or taken over from a peer that connected; both
 * constructors then install the event handler and give the object to the IPC connection, whose
 * finalizer deletes it. Owners set handlers, call start, and finish with deferredDelete, not
 * delete. Incoming messages are dispatched by name, with a default handler as fallback. The peer's
 * identity serves the name, the entitlement answers and the limit on logged faults.
 */
#include "Shared/IPC/QJConnection.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Apps/PVAppRegistry.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVEntitlements.h"
#include "Platform/IPC/PVIPCWire.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/IPC/QJConnectionMessageNames.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <unistd.h>

namespace {

// Atomic because liveCount, unlike most methods here, does not require the event queue and may be
// read from another thread.
std::atomic<size_t> gLiveConnections{0};
// Sends under this name are left out of the debug log in sendMessageInternal.
constexpr const char* kWatchdogName = "kQJConnectionMessageWatchdog";

} // namespace

std::string QJBundleIdentifierForExecutable(const std::string& executablePath) {
    PVAppRecordRef bundle = PVAppRegistry::bundleForExecutable(executablePath);
    return bundle ? bundle->identifier : std::string();
}

QJConnection::QJConnection(const std::string& serviceName, const PVDispatchQueueRef& queue)
    : fEventQueue(queue) {
    PV_ASSERT_MSG(fEventQueue, "QJConnections must always have event queues");
    fEventQueue->assertCurrent();
    fConnection = PVIPCConnection::createForService(serviceName);
    // Set before initializeConnection_nl, which reads it to decide whether logging is charged to
    // the peer. The identity stays empty here; getAuditToken fetches it later.
    fSendAsNotification = false;
    initializeConnection_nl();
    ++gLiveConnections;
}

QJConnection::QJConnection(const PVIPCConnectionRef& peer, const PVDispatchQueueRef& queue)
    : fConnection(peer), fEventQueue(queue) {
    PV_ASSERT_MSG(fEventQueue, "QJConnections must always have event queues");
    fEventQueue->assertCurrent();
    fSendAsNotification = true;
    // The identity must be known before initializeConnection_nl runs, since the log budget is
    // chosen there from its pid and uid.
    if (fConnection)
        fPeer = fConnection->peerIdentity();
    initializeConnection_nl();
    ++gLiveConnections;
}

QJConnection::~QJConnection() {
    // Holds only when deferredDelete has run and its barrier has emptied fConnection, so deleting
    // the object directly trips these assertions.
    PV_ASSERT_MSG(!fConnection, "deferredDelete() should have nulled out connection");
    PV_ASSERT_MSG(!fDestructionHandler, "deferredDelete() should have nulled out handler");
    --gLiveConnections;
}

size_t QJConnection::liveCount() {
    return gLiveConnections.load();
}

void QJConnection::initializeConnection_nl() {
    PV_ASSERT_MSG(fConnection, "QJConnections must always have an IPC connection");
    fConnection->setTargetQueue(fEventQueue);
    // The IPC connection owns this object: its finalizer frees it once the connection is released.
    fConnection->setContext(this);
    fConnection->setFinalizer([](void* context) { delete static_cast<QJConnection*>(context); });
    // Shared by the event handler and fDestructionHandler. The handler holds its own reference, so
    // an event that arrives after deferredDelete can still read the flag and return before it
    // touches this object.
    auto valid = std::make_shared<bool>(true);
    // What a peer of another process makes the daemon log is that peer's, against its user's budget (a
    // peer of another user) or its process's (one of ours): see PVLogPeerScope.
    std::optional<PVLogPeer> logPeer;
    if (fSendAsNotification && fPeer.pid > 0 && fPeer.pid != getpid()) {
        PVLogPeer peer;
        // With the daemon at uid 0, a peer at uid 501 is charged to its user, while another
        // process at uid 0 is charged to that process.
        peer.byUser = fPeer.uid != geteuid();
        peer.uid = uint32_t(fPeer.uid);
        peer.pid = int(fPeer.pid);
        peer.startTime = fPeer.startTime;
        logPeer = peer;
    }
    fConnection->setEventHandler([this, valid, logPeer](const PVIPCEvent& event) {
        if (!*valid)
            return;
        // Lives until the event is fully handled, so lines logged by the registered handlers are
        // charged to the peer too.
        std::optional<PVLogPeerScope> scope;
        if (logPeer)
            scope.emplace(*logPeer);
        switch (event.type) {
        case PVIPCEventType::Error:
            if (event.error == PVIPCError::ConnectionInterrupted) {
                QJ_LEGACY_DEFAULT("#Warning Connection interrupted!");
                handleInterruption();
            } else if (event.error == PVIPCError::ConnectionInvalid) {
                QJ_LEGACY_DEFAULT("#Warning Location connection invalid!");
                handleDisconnection();
            }
            break;
        case PVIPCEventType::Message:
            handleMessage(std::make_shared<QJConnectionMessage>(event.message));
            break;
        default:
            PVLOG_FAULT(QJConnectionLogHandle(), "Got unexpected location event");
            break;
        }
    });
    fDestructionHandler = [valid] { *valid = false; };
}

void QJConnection::setHandlerForMessage(const std::string& name, QJConnectionMessageHandler handler) {
    fEventQueue->assertCurrent();
    // emplace keeps an existing entry, so without the erase a second handler for the same name
    // would be ignored. With an empty handler the erase is all that happens, which unregisters the
    // name.
    fHandlers.erase(name);
    if (handler)
        fHandlers.emplace(name, std::move(handler));
}

void QJConnection::setDefaultMessageHandler(QJConnectionMessageHandler handler) {
    fEventQueue->assertCurrent();
    fDefaultHandler = std::move(handler);
}

void QJConnection::setDisconnectionHandler(QJConnectionEventHandler handler) {
    fEventQueue->assertCurrent();
    fDisconnectionHandler = std::move(handler);
}

void QJConnection::setInterruptionHandler(QJConnectionEventHandler handler) {
    fEventQueue->assertCurrent();
    fInterruptionHandler = std::move(handler);
}

void QJConnection::clearHandlers() {
    fEventQueue->assertCurrent();
    fDisconnectionHandler = nullptr;
    fInterruptionHandler = nullptr;
    fDefaultHandler = nullptr;
    fHandlers.clear();
}

void QJConnection::start() {
    fEventQueue->assertCurrent();
    // start and pause must alternate: each asserts the state the other leaves, so resume and
    // suspend on the IPC connection stay balanced.
    PV_ASSERT_MSG(fPaused, "Cannot call start() on an unpaused QJConnection.");
    fPaused = false;
    fConnection->resume();
}

void QJConnection::pause() {
    fEventQueue->assertCurrent();
    PV_ASSERT_MSG(!fPaused, "Cannot call pause() on a paused QJConnection.");
    fPaused = true;
    fConnection->suspend();
}

void QJConnection::deferredDelete() {
    fEventQueue->assertCurrent();
    // The count of omitted lines would vanish with the object, so it is reported now.
    logLeftOutPeerFaults();
    // start asserts that the connection is paused, hence the check; a running connection is left
    // as it is.
    if (fPaused)
        start();
    // Releases what the handlers captured right away instead of when the object is finally freed,
    // which waits for the barrier.
    clearHandlers();
    if (fDestructionHandler) {
        fDestructionHandler();
        fDestructionHandler = nullptr;
    }
    if (fConnection) {
        // Everything already handed to the IPC layer goes out first; then the connection ends and its
        // finalizer frees this object.
        fConnection->sendBarrier([this] {
            // The reference moves to a local first because the destructor asserts that fConnection
            // is null. Releasing the connection can delete this object, so nothing may use a
            // member after cancel.
            PVIPCConnectionRef connection = std::move(fConnection);
            fConnection = nullptr;
            connection->cancel();
        });
    }
}

void QJConnection::handleMessage(const QJConnectionMessageRef& message) {
    auto it = fHandlers.find(message->name());
    const QJConnectionMessageHandler* handler = it != fHandlers.end() ? &it->second : nullptr;
    if (!handler && fDefaultHandler)
        handler = &fDefaultHandler;
    if (!handler) {
        // The peer chooses the name, so its text is bounded before it reaches the log.
        QJ_LEGACY_DEFAULT("#Warning Unhandled message %s", PVLogBoundedText(message->name()).c_str());
        return;
    }
    // A copy: the handler may replace itself (or all handlers) while it runs.
    QJConnectionMessageHandler call = *handler;
    call(message);
}

void QJConnection::handleInterruption() {
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "{\"msg%{public}.0s\":\"QJConnection::handleInterruption\", \"event\":\"activity\"}", "");
    if (fInterruptionHandler) {
        // Copied for the same reason as in handleMessage: the handler may clear or replace itself
        // while it runs.
        QJConnectionEventHandler call = fInterruptionHandler;
        call();
    }
}

void QJConnection::handleDisconnection() {
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "{\"msg%{public}.0s\":\"QJConnection::handleDisconnection\", \"event\":\"activity\"}", "");
    if (fDisconnectionHandler) {
        QJConnectionEventHandler call = fDisconnectionHandler;
        call();
    }
}

bool QJConnection::sendMessage(const QJConnectionMessageRef& message) {
    return sendMessageInternal(message, nullptr);
}

bool QJConnection::sendMessage(const QJConnectionMessageRef& message, QJConnectionMessageHandler handler) {
    // Captures the handler but not this object, so a reply can still be processed after the
    // connection object is gone.
    return sendMessageInternal(message, [handler = std::move(handler)](const PVIPCEvent& reply) {
        handleReplyEvent(reply, handler);
    });
}

// Returns true when the message was handed over, and also when it was dropped because the
// connection is over, so true does not prove delivery. It returns false when no IPC message could
// be made, the send failed otherwise, or fConnection is already gone.
bool QJConnection::sendMessageInternal(const QJConnectionMessageRef& message,
                                       PVIPCEventHandler replyHandler) {
    fEventQueue->assertCurrent();
    if (message->name() != kWatchdogName)
        PVLOG_DEBUG(QJConnectionLogHandle(),
                    "{\"msg%{public}.0s\":\"QJConnection::sendMessageInternal\", \"event\":\"activity\", "
                    "\"name\":%{public, location:escape_only}s}",
                    "", message->name().c_str());
    std::string why;
    PVIPCMessageRef ipcMessage = message->createIPCMessage(&why);
    PVError error;
    if (ipcMessage && fConnection) {
        // The IPC layer sends one way for both kinds of connection (fSendAsNotification records the kind).
        // A connection that is over drops the message, as a send on it always does; the reply handler then
        // gets no message.
        const bool sent = replyHandler ? fConnection->sendWithReply(ipcMessage, fEventQueue,
                                                                    std::move(replyHandler), &error)
                                       : fConnection->send(ipcMessage, &error);
        if (sent || error.code == kPVIPCErrorConnectionOver)
            return true;
        why = error.description;
    }
    QJ_LEGACY_FAULT("could not create IPC message for %{public}s: %{public}s", message->name().c_str(),
                    fConnection ? why.c_str() : "connection is gone");
    return false;
}

// An error reaches the handler as a null message, so reply handlers must check for null. An event
// of another type is logged and the handler is not called.
void QJConnection::handleReplyEvent(const PVIPCEvent& reply, const QJConnectionMessageHandler& handler) {
    if (reply.type == PVIPCEventType::Error) {
        PVLOG_ERROR(QJConnectionLogHandle(), "Error on message reply (%{public}s)",
                    reply.description.c_str());
        if (handler)
            handler(nullptr);
    } else if (reply.type == PVIPCEventType::Message) {
        if (handler)
            handler(std::make_shared<QJConnectionMessage>(reply.message));
    } else {
        PVLOG_FAULT(QJConnectionLogHandle(), "Ignoring unexpected event");
    }
}

// Tells whether one more fault about this peer may be logged. Credits are spent one per line and
// earned back one per period, up to kPeerFaultBurst.
bool QJConnection::takePeerFaultBudget() {
    fEventQueue->assertCurrent();
    const uint64_t now = PVMachAbsoluteTime();
    const uint64_t period = uint64_t(kPeerFaultSeconds) * 1'000'000'000ull;
    // Zero means the budget has not been used yet; the first call starts the period and earns
    // nothing.
    if (fPeerFaultRefilledAt == 0)
        fPeerFaultRefilledAt = now;
    const uint64_t earned = (now - fPeerFaultRefilledAt) / period;
    if (earned > 0) {
        // The sum is made in 64 bits and capped before it is narrowed, so a long quiet time cannot
        // overflow the int.
        fPeerFaultCredit = int(std::min<uint64_t>(kPeerFaultBurst, fPeerFaultCredit + earned));
        // Advances by whole periods only, so the remainder counts towards the next credit: after
        // 2.5 periods two credits are earned and the half is kept.
        fPeerFaultRefilledAt += earned * period;
    }
    if (fPeerFaultCredit == 0) {
        ++fPeerFaultsLeftOut;
        return false;
    }
    --fPeerFaultCredit;
    // A line may go out again, so the number of those omitted is logged just ahead of it.
    logLeftOutPeerFaults();
    return true;
}

void QJConnection::logLeftOutPeerFaults() {
    if (fPeerFaultsLeftOut == 0)
        return;
    PVLogPeerScope::Outside outside; // the report of the connection's own budget always goes out
    PVLOG_ERROR(QJConnectionLogHandle(), "left out %{public}llu lines about the messages of pid %{public}d",
                static_cast<unsigned long long>(fPeerFaultsLeftOut), int(fPeer.pid));
    // Cleared after the report, so an omitted line is counted in one report only.
    fPeerFaultsLeftOut = 0;
}

pid_t QJConnection::getPid() {
    fEventQueue->assertCurrent();
    PVAuditToken token;
    getAuditToken(token);
    // Slot 5 of an audit token holds the process id.
    return pid_t(token.val[5]);
}

void QJConnection::getAuditToken(PVAuditToken& token) {
    fEventQueue->assertCurrent(); // it writes the peer record
    // A pid of 0 marks an identity not yet known. The connection is asked again on each call until
    // it has one, which is then kept.
    if (fConnection && fPeer.pid == 0)
        fPeer = fConnection->peerIdentity(); // a service connection knows its peer once connected
    token = fPeer.auditToken();
}

bool QJConnection::isEntitled(const std::string& entitlement) {
    auto cached = fEntitlementCache.find(entitlement);
    if (cached != fEntitlementCache.end())
        return cached->second;
    fEventQueue->assertCurrent();
    if (!PVString::create(entitlement)) {
        PVLOG_FAULT(QJConnectionLogHandle(), "Couldn't get PVString for entitlement");
        return false;
    }
    PVAuditToken token;
    getAuditToken(token);
    // Stays false for a peer without a process or path, a failed query, an absent value and one
    // that is not a boolean; only a boolean true grants the entitlement.
    bool answer = false;
    if (!fPeer.hasProcess() || fPeer.executablePath.empty()) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "#Warning Could not create security task from audit token %{public}s",
                      PVAuditTokenDescription(token).c_str());
    } else {
        PVError error;
        PVTypeRef value = PVEntitlements::copyValue(fPeer, entitlement, &error);
        // Failure is judged by the error text and not by a null value, so a peer that simply lacks
        // the entitlement logs no warning.
        if (!error.description.empty()) {
            PVLOG_DEFAULT(
                QJConnectionLogHandle(),
                "#Warning Entitlement query failed for audit token %{public}s: %{public}s %{public}ld "
                "(%{public}s)",
                PVAuditTokenDescription(token).c_str(), error.domain.c_str(), error.code,
                error.description.c_str());
            QJ_LEGACY_DEFAULT(
                "#Warning Issue retrieving entitlement, '%s', pid, %d, executable or bundle, '%s'",
                entitlement.c_str(), int(token.val[5]), getName().c_str());
        }
        auto boolean = PVCast<PVBoolean>(value);
        answer = boolean && boolean->value();
    }
    // Keeps false answers as well as true ones, so asking for the same entitlement again makes no
    // new query.
    fEntitlementCache[entitlement] = answer;
    return answer;
}

std::string QJConnection::getName() {
    if (fName.empty()) {
        fEventQueue->assertCurrent();
        PVAuditToken token;
        getAuditToken(token);
        const std::string& executable = fPeer.executablePath;
        std::string identifier = QJBundleIdentifierForExecutable(executable);
        // The bundle identifier is preferred; an executable outside any known bundle is named by
        // its path.
        fName = identifier.empty() ? executable : identifier;
        if (fName.empty()) {
            QJ_LEGACY_DEFAULT("#Warning The client name could not be determined.");
            // Being non-empty, the placeholder is cached like a real name, so the lookup and its
            // warning are not repeated.
            fName = "<Indeterminate>";
        }
    }
    return fName;
}
