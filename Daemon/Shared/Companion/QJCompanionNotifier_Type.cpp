/*
 * Makes companion notifier clients on a universe, hands session registrations to the base client
 * and maps odometer notification numbers to companion ones. Both create forms end in the longer
 * one, which picks between a client with an empty service pointer and one bound by kServiceName.
 */
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"

using Type = QJCompanionNotifier_Type;

std::unique_ptr<Type::Client> Type::Client::create(Callback callback, void* context,
                                                   const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return create(callback, context, universe, nullptr);
}

// The universe is dereferenced at once, so it must not be null.
std::unique_ptr<Type::Client> Type::Client::create(Callback callback, void* context,
                                                   const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                   const char* delegateEntityName) {
    // An isolated universe reaches no service: its client hears nothing.
    if (universe->isIsolated())
        return std::unique_ptr<Client>(new Client(std::shared_ptr<QJNotifierServiceProtocol>(),
                                                  delegateEntityName, callback, context, universe));
    return std::make_unique<Client>(kServiceName, delegateEntityName, callback, context, universe);
}

void Type::Client::registerForNotification(Notification n, const RegistrationInfo& info) {
    Notifier::Client::registerForNotification(n, QJNotifierData::copyOf(info));
}

Type::Notification Type::notificationForOdometerNotification(int32_t odometerNotification) {
    switch (odometerNotification) {
    case 2:
        return kNotificationOdometerCycling;
    case 3:
        return kNotificationOdometerElevation;
    case 5:
        return kNotificationCoarseElevation;
    default:
        // -1 is none of the notification numbers this type names, so test for it before
        // registering with the result; 4, for instance, gives -1.
        return -1;
    }
}
