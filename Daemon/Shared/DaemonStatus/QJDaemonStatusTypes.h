#pragma once
// The daemon status service's notification kinds, their data and its client. Kinds are plain numbers:
//   0, 1  init and shutdown: exist for their numbers only, never published
//   2     the system will sleep                       3   the system will not sleep, or powers on
//   4     linger: the first registration for 17 was made or the last one withdrawn
//   5     penalty-free: the same for 18 (kept for later registrants)
//   6     reachability changed (from, to, aboutToSleep, recentlyWoke)
//   7     battery record changed                      8   airplane mode changed
//   9     a migration was performed                   10  display on or off
//   11    lock screen                                 12  push service connection
//   13    internet-sharing Wi-Fi host count           14  thermal level
//   15    restricted power mode                       16  battery saver mode
//   17    linger request: a client registered for it keeps the daemon up (never published)
//   18    penalty-free request (never published)
// Kinds 5 to 8 and 10 to 16 are kept for later registrants, who hear the last value at once.
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <cstring>
#include <memory>

struct QJDaemonStatus_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationInit = 0;
    static constexpr Notification kNotificationShutdown = 1;
    static constexpr Notification kNotificationSleep = 2;
    static constexpr Notification kNotificationWake = 3;
    static constexpr Notification kNotificationLinger = 4;
    static constexpr Notification kNotificationPenaltyFree = 5;
    static constexpr Notification kNotificationReachability = 6;
    static constexpr Notification kNotificationBattery = 7;
    static constexpr Notification kNotificationAirplaneMode = 8;
    static constexpr Notification kNotificationMigration = 9;
    static constexpr Notification kNotificationDisplay = 10;
    static constexpr Notification kNotificationLockScreen = 11;
    static constexpr Notification kNotificationPushService = 12;
    static constexpr Notification kNotificationWirelessModem = 13;
    static constexpr Notification kNotificationThermal = 14;
    static constexpr Notification kNotificationRestrictedPowerMode = 15;
    static constexpr Notification kNotificationBatterySaverMode = 16;
    static constexpr Notification kNotificationLingerRequest = 17;
    static constexpr Notification kNotificationPenaltyFreeRequest = 18;
    // Second names of some kinds, kept for the code written against them.
    static constexpr Notification kNotificationLingerChanged = kNotificationLinger;
    static constexpr Notification kNotificationReachabilityChanged = kNotificationReachability;
    static constexpr Notification kNotificationThermalLevel = kNotificationThermal;
    static constexpr Notification kNotificationBatterySaver = kNotificationBatterySaverMode;

    // 0 not reachable, 1 reachable over the cellular interface, 2 over any other; the service produces
    // only these three. 1000 is for users whose requirement nothing satisfies.
    using Reachability = int32_t;
    static constexpr Reachability kReachabilityUnavailable = 0;
    static constexpr Reachability kReachabilitySmall = 1;
    static constexpr Reachability kReachabilityLarge = 2;
    static constexpr Reachability kReachabilityUnachievable = 1000;
    static constexpr Reachability kReachabilityNone = kReachabilityUnavailable;
    static constexpr Reachability kReachabilityCellular = kReachabilitySmall;
    static constexpr Reachability kReachabilityWifi = kReachabilityLarge;

    // QJBatteryChargerType
    static constexpr int32_t kChargerTypeUnknown = 0;
    static constexpr int32_t kChargerTypeNone = 1;
    static constexpr int32_t kChargerTypeUsb = 2;
    static constexpr int32_t kChargerTypeExternal = 3;
    static constexpr int32_t kChargerTypeTolvi = 4;

    // 24 bytes, also the first bytes of the state dump.
    struct Battery {
        double level;          // percent of full charge, 0 to 100; -1 until a power source was read
        bool charged;          // fully charged
        bool connected;        // external power connected
        int32_t chargerType;   // kChargerType...
        bool wasConnected;     // connected of the record this one replaced
        int32_t chargerFamily; // the adapter's family code, 0 when it gives none
    };
    static constexpr Battery kInitialBattery{-1, false, false, 0, false, 0};

    struct ReachabilityChange {
        Reachability from;
        Reachability to;
        bool aboutToSleep;
        bool recentlyWoke;
    };

    // One record read according to the kind; a kind without data carries zeros.
    struct NotificationData {
        union {
            Battery battery;                 // 7
            ReachabilityChange reachability; // 6
            bool flag;     // 8, 10, 11, 12, 15, 16: airplane mode, display on, locked, connected, ...
            int32_t value; // 13 host count, 14 thermal level
        };
        NotificationData() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
    };

    using Notifier = QJNotifier<Notification, NotificationData, char, char>;

    // A client of the service "QJDaemonStatus", called back on its universe's silo.
    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        // entityName: the client's own name, by which recording and replay know it (none: never recorded).
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe,
                                              const char* entityName = nullptr) {
            return std::make_unique<Client>("QJDaemonStatus", entityName, callback, context, universe);
        }
    };
};
