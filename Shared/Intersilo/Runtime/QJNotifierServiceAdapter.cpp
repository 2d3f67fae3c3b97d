/*
 * Turns registration calls that name a client by its coparty into calls on a notifier that knows
 * clients by number. The first call from a coparty obtains a number, which fClients keeps until
 * forget. An adapter must be given its silo and made valid before a notifier is bound to it;
 * invalidate undoes the binding but leaves the map. In the other direction, the client adapter
 * passes a delivered notification on to its client object.
 */
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdio>

QJNotifierServiceAdapter::QJNotifierServiceAdapter()
    : QJNotifierServiceAdapter(&QJNotifierServiceProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJNotifierServiceAdapter::QJNotifierServiceAdapter(const QJIntersiloProtocolDescriptor* inbound,
                                                   const QJIntersiloProtocolDescriptor* outbound)
    : QJIntersiloService(inbound, outbound) {}

void QJNotifierServiceAdapter::assertOnSilo() const {
    PV_ASSERT_MSG(silo() != nullptr, "A notifier service adapter needs its silo");
    silo()->assertInside();
}

void QJNotifierServiceAdapter::setAdaptedNotifier(QJNotifierBase* notifier) {
    assertOnSilo();
    // Tested ahead of the null check, so once a notifier is bound even a null argument asserts.
    PV_ASSERT(nullptr == fNotifier);
    if (!notifier)
        return;
    PV_ASSERT(valid());
    fNotifier = notifier;
}

void QJNotifierServiceAdapter::invalidate() {
    assertOnSilo();
    setValid(false);
    fNotifier = nullptr;
}

int QJNotifierServiceAdapter::notifierClientNumForCoparty(const Coparty& coparty) {
    assertOnSilo();
    PV_ASSERT(fNotifier);
    auto it = fClients.find(coparty);
    if (it != fClients.end())
        return it->second;
    // The number is stored whatever it is, including the -1 of a notifier that has shut down.
    int number = fNotifier->addClient(coparty);
    fClients[coparty] = number;
    return number;
}

void QJNotifierServiceAdapter::registerForNotification(
    std::shared_ptr<QJNotifierServiceClientProtocol> client, int32_t notification,
    QJNotifierDataRef registrationInfo) {
    assertOnSilo();
    int number = notifierClientNumForCoparty(client);
    fNotifier->registerForNotificationNumber(number, notification, registrationInfo);
}

void QJNotifierServiceAdapter::registerForNotificationWithReply(
    std::shared_ptr<QJNotifierServiceClientProtocol> client, int32_t notification,
    QJNotifierDataRef registrationInfo, QJReply<void()> reply) {
    // Registration finishes first, so a retained notification has been handed to the client's
    // proxy before the reply runs. The reply carries no result and is sent even if the notifier
    // refused.
    registerForNotification(std::move(client), notification, std::move(registrationInfo));
    if (reply)
        reply();
}

void QJNotifierServiceAdapter::unregisterForNotification(
    std::shared_ptr<QJNotifierServiceClientProtocol> client, int32_t notification) {
    assertOnSilo();
    // A coparty not seen before gets a number here too; the notifier then finds nothing registered
    // and leaves its records alone.
    int number = notifierClientNumForCoparty(client);
    fNotifier->unregisterForNotificationNumber(number, notification);
}

void QJNotifierServiceAdapter::forget(std::shared_ptr<QJNotifierServiceClientProtocol> client) {
    assertOnSilo();
    // Looks the coparty up directly, so that forgetting an unknown client does not create a number
    // for it.
    auto it = fClients.find(Coparty(client));
    if (it == fClients.end())
        return;
    // After invalidate there is no notifier to tell, but the entry is still dropped.
    if (fNotifier)
        fNotifier->removeClient(it->second);
    fClients.erase(it);
}

std::string QJNotifierServiceAdapter::debugDescription() const {
    std::string text = QJIntersiloService::debugDescription() + "\nClientIntegerMap: (\n";
    bool first = true;
    for (const auto& [coparty, number] : fClients) {
        char line[64];
        // Locking keeps the object alive while its address is printed; a client that has gone
        // shows as a null pointer beside its number.
        auto live = coparty.lock();
        snprintf(line, sizeof line, "%p = %d", static_cast<const void*>(live.get()), number);
        text += (first ? "" : ",\n") + std::string(line);
        first = false;
    }
    return text + "\n)\n";
}

void QJNotifierClientAdapter::onNotification(int32_t notification, QJNotifierDataRef data) {
    // invalidate clears fClient, so whoever delivers has to check valid() beforehand.
    PV_ASSERT(fClient);
    fClient->onNotification(notification, data);
}

std::string QJNotifierClientAdapter::debugDescription() const {
    char text[64];
    snprintf(text, sizeof text, "QJNotifierClientAdapter\nQJNotifierClientBase: %p",
             static_cast<const void*>(fClient));
    return text;
}
