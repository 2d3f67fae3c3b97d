#pragma once
// The companion notifier as the daemon's other components use it: its notification numbers, their data
// and its clients (QJCompanionNotifier_Type::Client::create(callback, context, universe)).
//
// The companion sync service is not part of the daemon yet. Until it is, the notifier behind these
// clients is a stand-in inside the process: it keeps the paired phone's connection state (not connected
// until told otherwise), which the simulation or a test sets through QJCompanionNotifierStandIn, and
// tells every client registered for kNotificationCompanionConnectionUpdate, on the client's own silo. A
// client that registers after a state was set is told that state at once.
//
// A client is made, registered and destroyed on its universe's silo, where its callback runs; nothing
// reaches a client after its destruction or its unregistration.
#include <cstdint>
#include <memory>

class QJIntersiloUniverse;

struct QJCompanionNotifier_Type {
    enum Notification : int32_t {
        // The paired phone's connection state changed.
        kNotificationCompanionConnectionUpdate = 5,
    };

    struct NotificationData {
        // The first byte: non-zero while the paired phone is connected.
        uint8_t connected = 0;
    };

    class Client {
    public:
        using Callback = void (*)(int client, const Notification& notification, const NotificationData& data,
                                  void* context);

        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe);
        ~Client();
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;

        void registerForNotification(Notification notification);
        void unregisterForNotification(Notification notification);

        struct State;

    private:
        explicit Client(std::shared_ptr<State> state);
        std::shared_ptr<State> fState;
    };
};

// The stand-in's controls (until the companion sync service posts these itself).
namespace QJCompanionNotifierStandIn {
// Records the paired phone's connection state and notifies the registered clients.
void setCompanionConnected(bool connected);
// Back to no state set, without notifying.
void reset();
} // namespace QJCompanionNotifierStandIn
