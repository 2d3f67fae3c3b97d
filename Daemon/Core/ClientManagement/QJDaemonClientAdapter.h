#pragma once
// QJDaemonClientAdapter: a session's object for the service runtime. The session registers it as the
// delegate of the service proxies it makes, and its own callbacks (timer, notifier clients) hold it
// weakly: nothing reaches the session once the adapter is invalid, which shutdown makes it first.
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <atomic>

class QJDaemonClient;

class QJDaemonClientAdapter final : public QJIntersiloProxyDelegateProtocol {
public:
    explicit QJDaemonClientAdapter(QJDaemonClient* client) : fClient(client) {}

    QJDaemonClient* client() const { return fClient; }
    void setClient(QJDaemonClient* client) { fClient = client; }
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }
    // Notifications through a proxy the session holds are handled by the session's own clients.
    void onNotification(int32_t, const void*) {}

    // The fatally-blocked chain of the service adapters: the next implicated class, then the end.
    static void becameFatallyBlocked(const QJIntersiloServiceClass::FatallyBlockedList& classes,
                                     size_t index) {
        QJIntersiloService::continueFatallyBlockedChain(classes, index);
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }

private:
    QJDaemonClient* fClient;
    std::atomic<bool> fValid{false};
};
