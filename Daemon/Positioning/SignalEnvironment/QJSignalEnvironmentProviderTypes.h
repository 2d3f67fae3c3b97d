#pragma once
// The signal-environment provider's one notification (0: the signal environment at the device's location
// changed; the data carries the new value) and its client.
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentDataManager.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <functional>
#include <memory>

class QJSignalEnvironmentProvider;
using QJSignalEnvironmentProviderBlock = std::function<void(QJSignalEnvironmentProvider&)>;

namespace QJSignalEnvironmentProvider_Type {

using Notification = int32_t;
constexpr Notification kNotificationSignalEnvironment = 0;

struct NotificationData {
    SignalEnvironmentType signalEnvironment = SignalEnvUnknown;
};

using Notifier = QJNotifier<Notification, NotificationData>;

class Client : public Notifier::Client {
public:
    using Notifier::Client::Client;
    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>("QJSignalEnvironmentProvider", nullptr, callback, context, universe);
    }
};

} // namespace QJSignalEnvironmentProvider_Type
