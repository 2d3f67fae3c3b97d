#pragma once
// What the location awareness provider ("QJLocationAwarenessProvider") offers its clients: notification
// 0 (a fix, numbered like the location-provider kinds), the fix itself, and the registration info of one
// client, its latency budget, retry interval and server-query switch for when the user is settled and
// for when not. Params::load fills a registration info from a client's own dictionary setting.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <limits>
#include <memory>

class QJNameValuePair;

struct QJLocationAwarenessProvider_Type {
    enum Notification : int32_t { kNotificationLocation = 0 };
    struct NotificationData {
        QJDaemonLocation location;
    };
    // The field order is the registration record's (48 bytes).
    struct RegInfo {
        double settledLatencyBudget = std::numeric_limits<double>::infinity();
        double settledRetryInterval = std::numeric_limits<double>::infinity();
        bool settledServerQuery = false;
        double unsettledLatencyBudget = std::numeric_limits<double>::infinity();
        double unsettledRetryInterval = std::numeric_limits<double>::infinity();
        bool unsettledServerQuery = false;
    };
    static_assert(sizeof(RegInfo) == 48);
    using Notifier = QJNotifier<Notification, NotificationData, char, RegInfo>;

    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>("QJLocationAwarenessProvider", nullptr, callback, context,
                                            universe);
        }
        void registerWithInfo(Notification n, const RegInfo& info) {
            registerForNotification(n, QJNotifierData::copyOf(info));
        }
    };
};

namespace QJLocationAwarenessProviderParams {
// Overwrites the fields whose keys the dictionary holds ("SettledLatencyBudget", "UnsettledLatencyBudget",
// "SettledRetryRate", "UnsettledRetryRate" as reals, "SettledQueryPXR", "UnsettledQueryPXR" as booleans);
// true when at least one was there.
bool load(QJLocationAwarenessProvider_Type::RegInfo& info, const QJNameValuePair& dictionary);
} // namespace QJLocationAwarenessProviderParams
