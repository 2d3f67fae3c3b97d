#pragma once
// QJConnectionClient: the end of the client protocol that the daemon itself opens to a service by name
// (the pressure-bias proxy of the sensor services, over the daemon's own registration service). It keeps
// per-name handlers and a cache of the last message of each cached name, installs both on every new
// connection, resends the cache after an interruption and on every new connection, and reconnects when the
// service posts its start notification.
//
// The public operations only queue work on the given serial queue and return at once; the state lives in
// QJConnectionClientInternal on that queue. The start notification arrives on the main queue. Callbacks
// queued for the owner do nothing once it is destroyed (its liveness token); the internal object lives
// until the last queued block that holds it has run.
#include "Daemon/Core/CallbackDrop/QJCallbackDropManager.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Shared/IPC/QJConnection.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class QJConnectionClientInternal;
struct QJConnectionClientNotificationContext;

class QJConnectionClient {
public:
    QJConnectionClient(const std::string& serviceName, const PVDispatchQueueRef& queue);
    ~QJConnectionClient();
    QJConnectionClient(const QJConnectionClient&) = delete;
    QJConnectionClient& operator=(const QJConnectionClient&) = delete;

    void start();
    void setHandlerForMessage(const std::string& name, QJConnectionMessageHandler handler);
    void sendMessage(const QJConnectionMessageRef& message, bool cache);

private:
    PVDispatchQueueRef fQueue;
    QJCallbackDropManager fDropManager;
    std::shared_ptr<QJConnectionClientInternal> fInternal;
    QJConnectionClientNotificationContext* fNotificationContext;
};

class QJConnectionClientInternal {
public:
    QJConnectionClientInternal(std::string serviceName, PVDispatchQueueRef queue);
    ~QJConnectionClientInternal(); // asserts that invalidate ran ("!fIsValid")

    void createConnection();
    void destroyConnection();
    void startConnection();
    void setHandler(const std::string& name, QJConnectionMessageHandler handler);
    void sendMessage(const QJConnectionMessageRef& message, bool cache);
    void resendCache();
    void invalidate();

    bool hasConnection() const { return fConnection != nullptr; }
    // The cached messages in cache order (for tests and diagnostics).
    const std::vector<QJConnectionMessageRef>& cache() const { return fCache; }

private:
    QJConnection* fConnection = nullptr;
    PVDispatchQueueRef fQueue;
    std::map<std::string, QJConnectionMessageHandler> fHandlers;
    bool fResend = true;
    std::vector<QJConnectionMessageRef> fCache;
    std::string fServiceName;
    bool fIsValid = true;
};

struct QJConnectionClientNotificationContext {
    PVDispatchQueueRef queue;
    std::shared_ptr<QJConnectionClientInternal> internal;
    QJCallbackDropManager::WeakToken token;
    std::string serviceName;

    void handleDaemonStart();
};
