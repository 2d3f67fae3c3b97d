#pragma once
// The service side and the client side of a notifier across silos.
//
// QJNotifierServiceAdapter is the service object in front of a notifier (QJNotifierBase): it maps each
// client's coparty (the initiator-half proxy that the client's registration carried as its return
// address) to a client number of the notifier and forwards registrations to it. It runs on its silo
// only (every method asserts it). Coparties are held weakly, keyed by their owner, so a client that goes
// away without forgetting leaves nothing dangling: its number is dropped at the next delivery.
//
// QJNotifierClientAdapter is the client's delegate on the client's silo: it hands each notification to
// its QJNotifierClientBase, and nothing once invalidated.
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceProtocol.h"

#include <map>
#include <memory>

class QJNotifierBase;

class QJNotifierServiceAdapter : public QJIntersiloService, public virtual QJNotifierServiceProtocol {
public:
    using Coparty = std::weak_ptr<QJNotifierServiceClientProtocol>;

    QJNotifierServiceAdapter();

    // Binds the notifier once (the service must be valid); null does nothing.
    void setAdaptedNotifier(QJNotifierBase* notifier);
    // Not valid any more, notifier unbound.
    void invalidate();
    // The coparty's client number, created by the notifier on first use (-1 after its shutdown).
    int notifierClientNumForCoparty(const Coparty& coparty);
    QJNotifierBase* notifier() const { return fNotifier; }

    void registerForNotification(std::shared_ptr<QJNotifierServiceClientProtocol> client,
                                 int32_t notification, QJNotifierDataRef registrationInfo) override;
    void registerForNotificationWithReply(std::shared_ptr<QJNotifierServiceClientProtocol> client,
                                          int32_t notification, QJNotifierDataRef registrationInfo,
                                          QJReply<void()> reply) override;
    void unregisterForNotification(std::shared_ptr<QJNotifierServiceClientProtocol> client,
                                   int32_t notification) override;
    void forget(std::shared_ptr<QJNotifierServiceClientProtocol> client) override;

    std::string debugDescription() const override;

protected:
    // For adapters of services whose own protocols adopt the notifier protocols.
    QJNotifierServiceAdapter(const QJIntersiloProtocolDescriptor* inbound,
                             const QJIntersiloProtocolDescriptor* outbound);

private:
    void assertOnSilo() const;

    QJNotifierBase* fNotifier = nullptr;
    std::map<Coparty, int, std::owner_less<Coparty>> fClients;
};

class QJNotifierClientBase {
public:
    virtual ~QJNotifierClientBase() = default;
    virtual void onNotification(int32_t notification, const QJNotifierDataRef& data) = 0;
};

class QJNotifierClientAdapter : public QJIntersiloProxyDelegateProtocol,
                                public virtual QJNotifierServiceClientProtocol {
public:
    explicit QJNotifierClientAdapter(QJNotifierClientBase* client) : fClient(client), fValid(true) {}

    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }
    void invalidate() {
        fValid = false;
        fClient = nullptr;
    }
    void onNotification(int32_t notification, QJNotifierDataRef data) override;
    std::string debugDescription() const;

private:
    QJNotifierClientBase* fClient;
    std::atomic<bool> fValid;
};
