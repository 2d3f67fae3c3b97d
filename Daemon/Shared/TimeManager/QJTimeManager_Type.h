#pragma once
// The time manager ("QJTimeManager") as its clients reach it: one notification, 0, a new reference
// time (clients may register for it, but the manager never posts it: its clients ask the reference time
// when they need it); the reference-time answer; the block type of the protocol's doAsync calls.
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <functional>
#include <memory>

class QJTimeManager;

namespace QJTimeManager_Type {
using Notification = int32_t;
constexpr Notification kNotificationReferenceTime = 0; // a new reference time is available
struct NotificationData {
    int32_t value = 0;
};
using Notifier = QJNotifier<Notification, NotificationData, char, char>;
class Client : public Notifier::Client {
public:
    using Notifier::Client::Client;
    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>("QJTimeManager", nullptr, callback, context, universe);
    }
};
// The time service's reference time: absolute time and its uncertainty in seconds.
struct ReferenceTime {
    double time = 0;
    double uncertainty = 0;
};
// Runs on the manager's silo with the manager (null when the service holds none).
using Block = std::function<void(QJTimeManager* manager)>;
} // namespace QJTimeManager_Type
