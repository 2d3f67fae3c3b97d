/*
 * Packs every kind of record into one fixed-size byte buffer, so that a single notifier type can
 * carry them all. The producer packs with of, the notification number travels beside the bytes,
 * and the consumer unpacks with as. Nothing in the bytes names the type, so both ends must pair
 * number and type alike.
 */
#pragma once
// The GPS assistant's notifications, the data that carries one record, and the typed client of the
// service "QJGpsAssistant".
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantRecords.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>

class QJGpsAssistant;
using QJGpsAssistantBlock = std::function<void(QJGpsAssistant&)>;

namespace QJGpsAssistant_Type {

using Notification = int32_t;
constexpr Notification kNotificationDirectionOfTravel = 0;
constexpr Notification kNotificationMapMatchedPosition = 1;
constexpr Notification kNotificationVehicleSpeed = 2;
constexpr Notification kNotificationVehicleGyro = 3;
constexpr Notification kNotificationTunnelBridge = 4;
constexpr Notification kNotificationTunnelEndPosition = 5;

// One record, copied to the start; as large as the largest, the gyro batch.
struct NotificationData {
    // Zeroed, so the bytes after a record shorter than the gyro batch are zero.
    alignas(double) unsigned char bytes[sizeof(QJNmeaGCD)] = {};

    template <class T> static NotificationData of(const T& record) {
        // A record larger than the gyro batch stops compiling here; adding one means resizing the
        // buffer.
        static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(QJNmeaGCD));
        NotificationData data;
        std::memcpy(data.bytes, &record, sizeof record);
        return data;
    }
    template <class T> T as() const {
        static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(QJNmeaGCD));
        T record;
        // Copying into a real T avoids the aliasing trouble of a cast.
        std::memcpy(&record, bytes, sizeof record);
        return record;
    }
};

using Notifier = QJNotifier<Notification, NotificationData, char, char>;

class Client : public Notifier::Client {
public:
    using Notifier::Client::Client;
    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>("QJGpsAssistant", nullptr, callback, context, universe);
    }
};

} // namespace QJGpsAssistant_Type
