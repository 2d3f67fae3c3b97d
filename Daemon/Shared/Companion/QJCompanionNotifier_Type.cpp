#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"

#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

struct QJCompanionNotifier_Type::Client::State {
    std::mutex mutex;
    std::shared_ptr<QJSilo> silo;
    Callback callback = nullptr;
    void* context = nullptr;
    std::set<int32_t> registered;
    bool alive = true;
};

namespace {

using Client = QJCompanionNotifier_Type::Client;

struct StandIn {
    std::mutex mutex;
    std::optional<QJCompanionNotifier_Type::NotificationData> last;
    std::vector<std::weak_ptr<Client::State>> clients;
};

StandIn& standIn() {
    static StandIn* s = new StandIn; // outlives any client destroyed during exit
    return *s;
}

// Queues the notification to one client; it is dropped there if the client went or unregistered.
void deliver(const std::shared_ptr<Client::State>& state,
             const QJCompanionNotifier_Type::NotificationData& data) {
    std::weak_ptr<Client::State> weak = state;
    state->silo->async([weak, data] {
        auto state = weak.lock();
        if (!state)
            return;
        Client::Callback callback = nullptr;
        void* context = nullptr;
        {
            std::lock_guard lock(state->mutex);
            if (!state->alive ||
                !state->registered.count(QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate))
                return;
            callback = state->callback;
            context = state->context;
        }
        const QJCompanionNotifier_Type::Notification notification =
            QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate;
        if (callback)
            callback(0, notification, data, context);
    });
}

} // namespace

std::unique_ptr<Client> Client::create(Callback callback, void* context,
                                       const std::shared_ptr<QJIntersiloUniverse>& universe) {
    auto state = std::make_shared<State>();
    state->silo = universe->silo();
    state->callback = callback;
    state->context = context;
    {
        StandIn& s = standIn();
        std::lock_guard lock(s.mutex);
        std::erase_if(s.clients, [](const auto& weak) { return weak.expired(); });
        s.clients.push_back(state);
    }
    return std::unique_ptr<Client>(new Client(std::move(state)));
}

Client::Client(std::shared_ptr<State> state) : fState(std::move(state)) {}

Client::~Client() {
    std::lock_guard lock(fState->mutex);
    fState->alive = false;
    fState->registered.clear();
}

void Client::registerForNotification(Notification notification) {
    bool wasRegistered = false;
    {
        std::lock_guard lock(fState->mutex);
        wasRegistered = !fState->registered.insert(notification).second;
    }
    if (wasRegistered || notification != kNotificationCompanionConnectionUpdate)
        return;
    std::optional<NotificationData> last;
    {
        StandIn& s = standIn();
        std::lock_guard lock(s.mutex);
        last = s.last;
    }
    if (last)
        deliver(fState, *last);
}

void Client::unregisterForNotification(Notification notification) {
    std::lock_guard lock(fState->mutex);
    fState->registered.erase(notification);
}

namespace QJCompanionNotifierStandIn {

void setCompanionConnected(bool connected) {
    QJCompanionNotifier_Type::NotificationData data;
    data.connected = connected ? 1 : 0;
    std::vector<std::shared_ptr<Client::State>> clients;
    {
        StandIn& s = standIn();
        std::lock_guard lock(s.mutex);
        s.last = data;
        for (const auto& weak : s.clients) {
            if (auto state = weak.lock())
                clients.push_back(std::move(state));
        }
    }
    for (const auto& state : clients) {
        bool registered = false;
        {
            std::lock_guard lock(state->mutex);
            registered =
                state->alive &&
                state->registered.count(QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);
        }
        if (registered)
            deliver(state, data);
    }
}

void reset() {
    StandIn& s = standIn();
    std::lock_guard lock(s.mutex);
    s.last.reset();
}

} // namespace QJCompanionNotifierStandIn
