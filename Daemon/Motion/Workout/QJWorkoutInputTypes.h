#pragma once
// What the mediator reads of two neighbours that are not built yet, as their clients will see them: the
// heart-rate notifier ("QJMarigoldNotifier", notification 6: a status word and two times) and the ski
// notifier ("QJSkiNotifier", notification 1 begins with the ski state). Until they come the vendor has
// no such service and the clients hear nothing.
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>

template <const char* Name, class Data> struct QJWorkoutInputNotifierType {
    using Notification = int32_t;
    using NotificationData = Data;
    using Notifier = QJNotifier<Notification, Data, char, char>;
    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(typename Notifier::Client::Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>(Name, nullptr, callback, context, universe);
        }
    };
};

inline constexpr char kQJMarigoldNotifierServiceName[] = "QJMarigoldNotifier";
inline constexpr char kQJSkiNotifierServiceName[] = "QJSkiNotifier";

struct QJMarigoldWorkoutRecord {
    int32_t status = 0;
    double first = 0;
    double second = 0;
};
struct QJMarigoldNotifier_Type
    : QJWorkoutInputNotifierType<kQJMarigoldNotifierServiceName, QJMarigoldWorkoutRecord> {
    static constexpr Notification kNotificationWorkoutRecord = 6;
};

struct QJSkiStateRecord {
    uint8_t skiState = 0;
};
struct QJSkiNotifier_Type : QJWorkoutInputNotifierType<kQJSkiNotifierServiceName, QJSkiStateRecord> {
    static constexpr Notification kNotificationSkiState = 1;
};
