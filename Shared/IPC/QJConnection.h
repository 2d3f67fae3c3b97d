#pragma once
// QJConnection: one connection of the client protocol. It owns its IPC connection, runs every event of it
// on one serial queue (fEventQueue: the client manager's silo for connections accepted from clients),
// hands each incoming message to the handler registered for its name (or the default handler), reports
// interruption and disconnection, sends one-way messages and requests with a reply handler, pauses and
// resumes delivery, answers what the peer is (process id, audit token, printable name, entitlements, all
// as captured when the connection was made, never from what the peer sends) and is torn down only by
// deferredDelete.
//
// Every operation, the constructors included, must run on fEventQueue. A connection is freed by its IPC
// connection's finalizer once the teardown has run and the IPC connection is released; nothing else
// deletes it. Owners hold one in a QJConnectionPtr, whose deleter is deferredDelete.
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/IPC/PVIPCConnection.h"
#include "Platform/IPC/PVIPCPeer.h"
#include "Shared/IPC/QJConnectionMessage.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

using QJConnectionMessageHandler = std::function<void(const std::shared_ptr<QJConnectionMessage>&)>;
using QJConnectionEventHandler = std::function<void()>;

class QJConnection {
public:
    // A connection to the named service (opened on the first send or start).
    QJConnection(const std::string& serviceName, const PVDispatchQueueRef& queue);
    // A connection accepted by a listener.
    QJConnection(const PVIPCConnectionRef& peer, const PVDispatchQueueRef& queue);
    // Only the finalizer deletes a connection; doing so before deferredDelete is a broken invariant.
    ~QJConnection();
    QJConnection(const QJConnection&) = delete;
    QJConnection& operator=(const QJConnection&) = delete;

    struct DeferredDeleter {
        void operator()(QJConnection* connection) const {
            if (connection)
                connection->deferredDelete();
        }
    };

    // A null handler removes the name's entry.
    void setHandlerForMessage(const std::string& name, QJConnectionMessageHandler handler);
    void setDefaultMessageHandler(QJConnectionMessageHandler handler);
    void setDisconnectionHandler(QJConnectionEventHandler handler);
    void setInterruptionHandler(QJConnectionEventHandler handler);
    void clearHandlers();

    // Delivery starts paused; start and pause alternate strictly.
    void start();
    void pause();
    // Ends the connection: handlers cleared, queued events dropped, the IPC connection cancelled behind a
    // send barrier. The object must not be touched afterwards.
    void deferredDelete();

    bool sendMessage(const QJConnectionMessageRef& message);
    // The handler runs on fEventQueue with the reply, or with null when the connection fails first.
    bool sendMessage(const QJConnectionMessageRef& message, QJConnectionMessageHandler handler);
    bool sendMessageInternal(const QJConnectionMessageRef& message, PVIPCEventHandler replyHandler);

    pid_t getPid();
    void getAuditToken(PVAuditToken& token);
    // True only when the policy gives the peer a boolean true for the entitlement; each name is asked
    // once per connection (failures included).
    bool isEntitled(const std::string& entitlement);
    // The peer's bundle identifier, else its executable path, else "<Indeterminate>"; computed once.
    std::string getName();
    // Who the peer is, as captured when the connection was made.
    const PVIPCPeerIdentity& peerIdentity() const { return fPeer; }

    // Error and fault lines about what the peer sends (an unknown name, say) are budgeted per connection,
    // so that one peer cannot flood the log: kPeerFaultBurst lines at once, then one a
    // kPeerFaultSeconds. False when the line is to be left out: it is counted, and the next line let
    // through, or the connection's end, is preceded by one saying how many were left out.
    static constexpr int kPeerFaultBurst = 16;
    static constexpr int kPeerFaultSeconds = 1;
    bool takePeerFaultBudget();

    const PVDispatchQueueRef& eventQueue() const { return fEventQueue; }
    // How many connections exist in the process (diagnostics and tests).
    static size_t liveCount();

private:
    void initializeConnection_nl();
    void handleMessage(const QJConnectionMessageRef& message);
    void handleInterruption();
    void handleDisconnection();
    static void handleReplyEvent(const PVIPCEvent& reply, const QJConnectionMessageHandler& handler);

    PVIPCConnectionRef fConnection;
    PVDispatchQueueRef fEventQueue;
    std::map<std::string, QJConnectionMessageHandler> fHandlers;
    QJConnectionEventHandler fDisconnectionHandler;
    QJConnectionEventHandler fInterruptionHandler;
    QJConnectionMessageHandler fDefaultHandler;
    QJConnectionEventHandler fDestructionHandler;
    bool fPaused = true;
    bool fSendAsNotification = false;
    void logLeftOutPeerFaults();

    std::map<std::string, bool> fEntitlementCache;
    int fPeerFaultCredit = kPeerFaultBurst;
    uint64_t fPeerFaultRefilledAt = 0; // PVMachAbsoluteTime of the last credit earned
    uint64_t fPeerFaultsLeftOut = 0;
    std::string fName;
    PVIPCPeerIdentity fPeer;
};

using QJConnectionPtr = std::unique_ptr<QJConnection, QJConnection::DeferredDeleter>;

// The identifier of the executable path's bundle (the directory holding it, a trusted bundle whose
// Info.plist names the file as "PVBundleExecutable", PVAppRegistry::bundleForExecutable); "" when none.
std::string QJBundleIdentifierForExecutable(const std::string& executablePath);
