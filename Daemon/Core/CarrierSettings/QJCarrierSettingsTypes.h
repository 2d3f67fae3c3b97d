#pragma once
// The carrier settings service's one notification (0: the carrier settings were reloaded, no data), its
// client, and the block type its holders send to read carrier keys on its silo.
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <functional>
#include <memory>

class QJCarrierSettings;

struct QJCarrierSettings_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationCarrierSettingsChanged = 0;
    struct NotificationData {};
    using Notifier = QJNotifier<Notification, NotificationData>;

    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>("QJCarrierSettings", nullptr, callback, context, universe);
        }
    };
};

using QJCarrierSettingsBlock = std::function<void(QJCarrierSettings&)>;
