#pragma once
// What clients of the auto-pause provider ("QJAutopauseProvider") see of it: notification 0 with the three
// pause flags, and the typed notifier client. The provider itself belongs to workout detection; while the
// vendor has no such service the client is made but hears nothing, so no client is ever paused.
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>

namespace QJAutopauseProvider_Type {

enum Notification : int32_t { kNotificationPauseState = 0 };

struct NotificationData {
    bool pauseOther = false;   // pause clients of other activities
    bool pauseVehicle = false; // pause clients of the vehicle activity
    bool pauseFitness = false; // pause clients of the fitness activity
};

using Notifier = QJNotifier<int32_t, NotificationData, char, char>;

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
