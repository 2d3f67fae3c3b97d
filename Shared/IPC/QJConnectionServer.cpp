#include "Shared/IPC/QJConnectionServer.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Notify/PVNotify.h"
#include "Shared/IPC/QJConnectionLog.h"

#include <map>

namespace {
// A peer that says nothing this long after it connected is closed: connections that never speak would
// otherwise hold their user's places for good.
constexpr int kFirstMessageSeconds = 10;
} // namespace

// Lives as long as the server or any connection that still waits for its first message, so that a late
// first message never reaches a destroyed server.
struct QJConnectionServer::Shared {
    QJConnectionServerConnectWithFirstMsgHandler handler;
    // Each waiting connection under a number of its own, so that a late timeout never takes a newer
    // connection made at the same address for the one it was set for.
    std::map<QJConnection*, uint64_t> unclaimed;
    uint64_t accepted = 0;
    bool serverGone = false;
};

QJConnectionServer::QJConnectionServer(const std::string& serviceName, const PVDispatchQueueRef& queue,
                                       QJConnectionServerConnectWithFirstMsgHandler handler, mode_t socketMode)
    : fQueue(queue), fShared(std::make_shared<Shared>()) {
    fShared->handler = std::move(handler);
    std::string error;
    fListener = PVIPCConnection::createListener(serviceName, &error, socketMode);
    if (!fListener) {
        QJ_LEGACY_FAULT("could not create IPC service %s: %s", serviceName.c_str(), error.c_str());
        return;
    }
    fListener->setTargetQueue(fQueue);
    fListener->setEventHandler([this](const PVIPCEvent& event) { handleEvent(event); });
    fListener->resume();
    PVNotify::post(serviceName);
}

QJConnectionServer::~QJConnectionServer() {
    fQueue->assertCurrent();
    if (fListener) {
        fListener->setEventHandler(nullptr);
        fListener->cancel();
    }
    fShared->serverGone = true;
    std::map<QJConnection*, uint64_t> unclaimed;
    unclaimed.swap(fShared->unclaimed);
    for (const auto& [connection, number] : unclaimed)
        connection->deferredDelete();
}

void QJConnectionServer::handleEvent(const PVIPCEvent& event) {
    switch (event.type) {
    case PVIPCEventType::NewConnection:
        acceptConnection(event.connection);
        break;
    case PVIPCEventType::Error:
        PVLOG_FAULT(QJConnectionLogHandle(), "Got error: %{public}s", event.description.c_str());
        break;
    default:
        PVLOG_FAULT(QJConnectionLogHandle(), "Unexpected event type %{public}s",
                    PVIPCEvent::typeName(event.type));
        break;
    }
}

void QJConnectionServer::acceptConnection(const PVIPCConnectionRef& peer) {
    fQueue->assertCurrent();
    auto* connection = new QJConnection(peer, fQueue); // freed by its finalizer after deferredDelete
    std::weak_ptr<Shared> weakShared = fShared;
    const uint64_t number = ++fShared->accepted;
    fShared->unclaimed.emplace(connection, number);
    connection->setDisconnectionHandler([connection, weakShared] {
        if (auto shared = weakShared.lock())
            shared->unclaimed.erase(connection);
        connection->deferredDelete();
    });
    connection->setDefaultMessageHandler(
        [connection, weakShared](const std::shared_ptr<QJConnectionMessage>& firstMessage) {
            // No second message and no disconnection reaches us any more.
            connection->pause();
            connection->clearHandlers();
            auto shared = weakShared.lock();
            QJConnectionPtr owned(connection);
            if (shared) {
                shared->unclaimed.erase(connection);
                auto handler = shared->handler; // the handler may destroy the server
                if (handler && !shared->serverGone)
                    handler(owned, firstMessage);
            }
            owned.reset(); // a connection the owner did not take is torn down
        });
    connection->start();
    fQueue->after(
        PVDispatchTimeAfter(PVSecondsToNanoseconds(kFirstMessageSeconds)), [connection, number, weakShared] {
            auto shared = weakShared.lock();
            if (!shared)
                return;
            auto it = shared->unclaimed.find(connection);
            if (it == shared->unclaimed.end() || it->second != number)
                return;
            PVLOG_ERROR(QJConnectionLogHandle(),
                        "closing connection from pid %{public}d: no first message within %{public}d s",
                        int(connection->peerIdentity().pid), kFirstMessageSeconds);
            shared->unclaimed.erase(it);
            connection->deferredDelete();
        });
}
