/*
 * Turns the Wi-Fi service's function-pointer callbacks into calls on two objects. Each object
 * gives its own address to Type::Client::create as the context; its static trampoline casts that
 * back, opens a notification entry on the universe's silo and calls onWifiNotification. There the
 * facade updates its cached power and association state and then calls its receiver, while the
 * scan-cache client only keeps the power state and logs. Registrations made in a constructor are
 * undone in the matching destructor. The context is a raw pointer, so both objects must stay at
 * one address.
 */
#include "Daemon/Shared/WifiService/QJWifiServiceClient.h"

#include "Daemon/Shared/WifiService/QJWifiServiceLog.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

#include <stdexcept>

namespace {

using Type = QJWifiService_Type;

// Logs before throwing, so the refusal is on record even when a caller swallows the exception. It
// never returns, which is why wrap_receiver can go on to capture the pointer without an else.
[[noreturn]] void refuseClient(const char* message) {
    QJWifiServiceLogRefusal("QJWifiServiceClient", message);
    throw std::logic_error(message);
}

// Power, LinkStatus and Roam belong to the facade itself.
void checkOwnerNotification(Type::Notification n, bool registering) {
    // The registering flag changes only the wording; both directions are refused. Letting an owner
    // unregister one of these would stop the updates that isPowerOn and isAssociated answer from.
    if (n == Type::kNotificationPower)
        refuseClient(
            registering
                ? "users of QJWifiServiceClient should not register for kNotificationPower directly"
                : "users of QJWifiServiceClient should not unregister for kNotificationPower directly");
    if (n == Type::kNotificationLinkStatus)
        refuseClient(
            registering
                ? "users of QJWifiServiceClient should not register for kNotificationLinkStatus directly"
                : "users of QJWifiServiceClient should not unregister for kNotificationLinkStatus directly");
    if (n == Type::kNotificationRoam)
        refuseClient(
            registering
                ? "users of QJWifiServiceClient should not register for kNotificationRoam directly"
                : "users of QJWifiServiceClient should not unregister for kNotificationRoam directly");
}

} // namespace

QJWifiServiceClient::ReceiverFunc QJWifiServiceClient::wrap_receiver(IReceiver* receiver) {
    if (!receiver)
        refuseClient("receiver object cannot be null");
    // Captures the raw pointer without owning it, so the receiver must outlive this function
    // object and the client holding it.
    return [receiver](int client, const Type::Notification& n, const Type::NotificationData& data) {
        receiver->onWifiNotification(client, n, data);
    };
}

QJWifiServiceClient::QJWifiServiceClient(std::shared_ptr<QJIntersiloUniverse> universe, ReceiverFunc receiver)
    : fUniverse(std::move(universe)), fReceiver(std::move(receiver)) {
    // The receiver is already stored at this point, so a notification arriving as early as during
    // registration finds it.
    fClient = Type::Client::create(&QJWifiServiceClient::trampoline, this, fUniverse);
    fClient->registerForNotification(Type::kNotificationPower);
    fClient->registerForNotification(Type::kNotificationLinkStatus);
    fClient->registerForNotification(Type::kNotificationRoam);
}

// The null check runs while the arguments of the delegated constructor are evaluated, so a null
// receiver throws before a client is created or registered. An empty ReceiverFunc given to the
// other constructor is accepted.
QJWifiServiceClient::QJWifiServiceClient(std::shared_ptr<QJIntersiloUniverse> universe, IReceiver* receiver)
    : QJWifiServiceClient(std::move(universe), wrap_receiver(receiver)) {}

QJWifiServiceClient::~QJWifiServiceClient() {
    fClient->unregisterForNotification(Type::kNotificationPower);
    fClient->unregisterForNotification(Type::kNotificationLinkStatus);
    fClient->unregisterForNotification(Type::kNotificationRoam);
}

void QJWifiServiceClient::registerForNotification(Type::Notification n) {
    // Checked first, so a refused request leaves the registrations of fClient as they were.
    checkOwnerNotification(n, true);
    fClient->registerForNotification(n);
}

void QJWifiServiceClient::unregisterForNotification(Type::Notification n) {
    checkOwnerNotification(n, false);
    fClient->unregisterForNotification(n);
}

void QJWifiServiceClient::trampoline(int client, const Type::Notification& n,
                                     const Type::NotificationData& data, void* context) {
    auto* self = static_cast<QJWifiServiceClient*>(context);
    // Lives until the end of the scope, so it spans the handler and the receiver called from it.
    QJNotificationEntry entry("QJWifiServiceClient::onWifiNotification", *self->fUniverse->silo(), self);
    self->onWifiNotification(client, n, data);
}

void QJWifiServiceClient::onWifiNotification(int client, const Type::Notification& n,
                                             const Type::NotificationData& data) {
    if (n == Type::kNotificationLinkStatus || n == Type::kNotificationRoam) {
        // Logged before the assignment, so isAssociated() still gives the old state and the line
        // shows the change.
        WIFI_INFO("notification, %{public}d, kNotificationLinkStatus/Roam, wasAssociated, %{public}d, "
                  "isAssociated, "
                  "%{public}d",
                  static_cast<int>(n), isAssociated(), Type::isAssociated(data.associatedState));
        fAssociationState = data.associatedState;
    } else if (n == Type::kNotificationPower) {
        WIFI_INFO("notification, %d, kNotificationPower, fIsWifiPowered, %d, data.power, %d",
                  static_cast<int>(n), fPower, data.power);
        fPower = data.power;
    }
    // Runs after the cached state is set: a receiver that asks isPowerOn() during a Power
    // notification gets the new value. An empty function is skipped.
    if (fReceiver)
        fReceiver(client, n, data);
}

QJTransitWsbClient::QJTransitWsbClient(std::shared_ptr<QJIntersiloUniverse> universe, int32_t rate)
    : fUniverse(std::move(universe)), fRate(rate) {
    fClient = Type::Client::create(&QJTransitWsbClient::trampoline, this, fUniverse);
    // Only power is followed from the start; the scan cache waits for startWsb, which passes fRate
    // along.
    fClient->registerForNotification(Type::kNotificationPower);
}

QJTransitWsbClient::~QJTransitWsbClient() {
    stopWsb();
    fClient->unregisterForNotification(Type::kNotificationPower);
}

void QJTransitWsbClient::startWsb() {
    // Repeated calls collapse: start, start, stop makes one registration and one unregistration.
    // The flag is set after registering, so an exception from that call leaves the client
    // inactive.
    if (fWsbActive)
        return;
    WIFI_INFO("Start active dynamic Wsb");
    fClient->registerWithInfo(Type::kNotificationScanCache, Type::RegInfo{fRate, true, false});
    fWsbActive = true;
}

void QJTransitWsbClient::stopWsb() {
    if (!fWsbActive)
        return;
    WIFI_INFO("Stop active dynamic Wsb");
    fClient->unregisterForNotification(Type::kNotificationScanCache);
    fWsbActive = false;
}

void QJTransitWsbClient::trampoline(int client, const Type::Notification& n,
                                    const Type::NotificationData& data, void* context) {
    auto* self = static_cast<QJTransitWsbClient*>(context);
    QJNotificationEntry entry("QJTransitWsbClient::onWifiNotification", *self->fUniverse->silo(), self);
    self->onWifiNotification(client, n, data);
}

void QJTransitWsbClient::onWifiNotification(int, const Type::Notification& n,
                                            const Type::NotificationData& data) {
    if (n == Type::kNotificationScanCache) {
        WIFI_DEBUG("Received kNotificationScanCache");
    } else if (n == Type::kNotificationPower) {
        fWifiPowered = data.power;
        WIFI_INFO("Received kNotificationPower, isWifiPowered, %d", fWifiPowered);
    } else {
        // This class registers only for ScanCache and Power, so another value is unexpected; it is
        // logged and changes no state.
        WIFI_FAULT("Unknown notification received, %{public}d", static_cast<int>(n));
    }
}
