#pragma once
// What clients of the auto-pause provider ("QJAutopauseProvider", Daemon/Positioning/Autopause) see of it:
// notification 0 with the three pause flags, and the typed notifier client. The provider publishes only
// while at least one client is registered, and keeps the last flags for later clients until its last
// client leaves.
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <functional>
#include <memory>

class QJAutopauseProvider;
// A block run on the provider's silo with its working object.
using QJAutopauseProviderBlock = std::function<void(QJAutopauseProvider* provider)>;

namespace QJAutopauseProvider_Type {

using Notification = int32_t;
constexpr Notification kNotificationPauseState = 0;

// Three bytes, in this order (the log line of a change prints them the other way round).
struct NotificationData {
    bool otherPaused = false;      // clients whose activity is neither fitness nor navigation
    bool navigationPaused = false; // navigation (vehicle) clients
    bool fitnessPaused = false;    // fitness clients
    bool operator==(const NotificationData&) const = default;
};
static_assert(sizeof(NotificationData) == 3);

using Notifier = QJNotifier<Notification, NotificationData, char, char>;

class Client : public Notifier::Client {
public:
    Client(Callback callback, void* context, const std::shared_ptr<QJIntersiloUniverse>& universe)
        : Notifier::Client("QJAutopauseProvider", nullptr, callback, context, universe) {}
    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>(callback, context, universe);
    }
};

} // namespace QJAutopauseProvider_Type
