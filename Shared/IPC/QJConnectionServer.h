#pragma once
// QJConnectionServer: the daemon's listener for one service. Every accepted peer becomes a QJConnection on
// the server's queue (the client manager's silo for "com.veltrix.vantaged.registration"); when its first
// message arrives the connection is paused, stripped of the server's handlers and handed, with that
// message, to the owner's handler, which takes it (moving it out of the pointer) or leaves it to be torn
// down. A peer that goes away before its first message is torn down by the server.
//
// Construct, use and destroy the server on its queue. Once the listener is up the server posts the named
// notification of the service (PVNotify), which client ends of this process use to reconnect.
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/IPC/PVIPCConnection.h"
#include "Shared/IPC/QJConnection.h"

#include <functional>
#include <memory>
#include <set>
#include <string>

using QJConnectionServerConnectWithFirstMsgHandler = std::function<void(
    QJConnectionPtr& connection, const std::shared_ptr<QJConnectionMessage>& firstMessage)>;

class QJConnectionServer {
public:
    // socketMode: the listener's socket mode (a privileged service may ask for 0660).
    QJConnectionServer(const std::string& serviceName, const PVDispatchQueueRef& queue,
                       QJConnectionServerConnectWithFirstMsgHandler handler,
                       mode_t socketMode = PVIPCConnection::kDefaultSocketMode);
    // Stops listening and tears down the connections still waiting for their first message.
    ~QJConnectionServer();
    QJConnectionServer(const QJConnectionServer&) = delete;
    QJConnectionServer& operator=(const QJConnectionServer&) = delete;

    bool isListening() const { return fListener != nullptr; }
    void handleEvent(const PVIPCEvent& event);

private:
    struct Shared;
    void acceptConnection(const PVIPCConnectionRef& peer);

    PVDispatchQueueRef fQueue;
    PVIPCConnectionRef fListener;
    std::shared_ptr<Shared> fShared; // the handler and the unclaimed connections, shared with them
};
