#pragma once
// What the cached location controller ("QJCachedLocationController") publishes: its state, Off or
// Active, as notification 1. The controller itself runs only on device classes with transit support
// (not on the watch, where the vendor reports it unsupported); its clients need only these types and
// the typed client.
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>

struct QJCachedLocationController_Type {
    enum Notification : int32_t { kNotificationCachedLocationControllerStateUpdate = 1 };
    enum CachedLocationState : int32_t { kOff = 0, kActive = 1 };
    struct NotificationData {
        CachedLocationState state = kOff;
    };
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;

    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>("QJCachedLocationController", nullptr, callback, context,
                                            universe);
        }
    };
};
