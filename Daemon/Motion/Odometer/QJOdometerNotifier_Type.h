/*
 * Ties each notification number to a printable name and to the data that callbacks receive, and
 * lets clients connect by service name. A client registers for the numbers it wants, and its
 * callback then gets the number, one NotificationData and its own context pointer.
 */
#pragma once
// The odometer notifier's notification set as its clients see it ("QJOdometerNotifier"): numbers, the
// data record and the client. Odometer notifications (2, 4) carry `odometer`, notification 6 carries
// `significantElevation`, the elevation notifications (3, 5, 7) carry `elevation`.
#include "Daemon/Motion/Odometer/QJCoarseElevationChangeEntry.h"
#include "Daemon/Motion/Odometer/QJElevationChangeEntry.h"
#include "Daemon/Motion/Odometer/QJOdometerEntry.h"
#include "Daemon/Motion/Odometer/QJSignificantElevation.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>
#include <string>

struct QJOdometerNotifier_Type {
    using Notification = int32_t;
    enum : int32_t {
        kNotificationUnknown = 0,
        kNotificationGpsAvailability = 1, // no name of its own
        kNotificationCycling = 2,
        kNotificationElevation = 3,
        kNotificationCyclingSpectator = 4,
        kNotificationCoarseElevation = 5,
        kNotificationSignificantElevation = 6,
        kNotificationElevationSpectator = 7,
    };
    // Nothing in the record tells which member was filled, so a callback has to test the
    // notification number before it reads one.
    struct NotificationData {
        QJOdometerEntry odometer;
        QJSignificantElevation significantElevation;
        QJElevationChangeEntry elevation;
        QJCoarseElevationChangeEntry coarseElevation;
    };
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    static constexpr const char* kServiceName = "QJOdometerNotifier";

    // "Unknown" for 0, 1 and every number outside the set.
    static const char* name(Notification n) {
        // Indexed by notification number, so the order has to follow the enum and the bound below
        // has to match the length: 7 gives "ElevationSpectator", while 8 and -1 fail the test and
        // give "Unknown".
        static const char* const kNames[] = {"Unknown",
                                             "Unknown",
                                             "Cycling",
                                             "Elevation",
                                             "CyclingSpectator",
                                             "CoarseElevation",
                                             "SignificantElevation",
                                             "ElevationSpectator"};
        return n >= 0 && n < 8 ? kNames[n] : "Unknown";
    }

    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        // The caller owns the returned client. The context is a raw pointer, so its target has to
        // live as long as callbacks can arrive.
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>(kServiceName, "QJOdometerNotifier", callback, context, universe);
        }
    };
};
