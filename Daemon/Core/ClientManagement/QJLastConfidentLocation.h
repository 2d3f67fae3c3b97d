#pragma once
// QJLastConfidentLocation: the most recent fix accurate and plausible enough to answer a client that has
// just asked for locations before any provider has a fresh fix. A fix is confident when its horizontal
// accuracy lies in [0, 100] m and neither its coordinate nor its raw coordinate is out of range or at
// the origin; it is usable (valid) while its accuracy is positive, for 1800 s after its time stamp.
// A recent fix under 65 m is preferred to a newer one within 10 s that comes from a batch or is 65 m or
// worse. After each reset of the announcement count, at most two announcements go to the notifier.
//
// A plain member of the filtered location controller, run on its owner's silo only: the owner feeds it
// every upstream notification, asks it on client registration, and switches it with location services.
#include "Daemon/Core/ClientManagement/QJCachedLocationControllerTypes.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"

#include <memory>

class QJIntersiloUniverse;

class QJLastConfidentLocation {
public:
    class INotifier {
    public:
        virtual ~INotifier() = default;
        virtual void lastConfidentLocationNotification(QJDaemonLocation location) = 0;
    };

    static constexpr double kMaximumAccuracy = 100;  // metres: worse is not confident
    static constexpr double kPreferredAccuracy = 65; // metres: a remembered fix better than this is kept...
    static constexpr double kPreferredInterval = 10; // ...against newer, weaker ones within this many seconds
    static constexpr double kMaximumAge = 1800;      // seconds after the time stamp

    // notifier is not owned and must outlive this object. Enabled when location services are (1).
    QJLastConfidentLocation(std::shared_ptr<QJIntersiloUniverse> universe, INotifier* notifier);
    ~QJLastConfidentLocation();
    QJLastConfidentLocation(const QJLastConfidentLocation&) = delete;
    QJLastConfidentLocation& operator=(const QJLastConfidentLocation&) = delete;

    // An upstream notification, as the owner republished it (location kinds arrive as 0).
    void onNewLocations(QJLocationProvider_Type::Notification kind,
                        const QJLocationProvider_Type::NotificationData& data);
    // The remembered fix when valid; one more announcement stays possible afterwards.
    bool getLastConfidentLocation(QJDaemonLocation& out);
    void notifyConfidentLocationIfNecessary();

    // Location services on: announcements start again from none.
    void enable();
    // Off: nothing is taken or announced, and the remembered fix is dropped.
    void disable();
    void clear();

    void
    onCachedLocationControllerNotification(int client, QJCachedLocationController_Type::Notification kind,
                                           const QJCachedLocationController_Type::NotificationData& data);

    // The rules, exposed for the owner's diagnostics and for tests.
    static bool isQualifiedAsConfident(const QJDaemonLocation& location);
    bool isPreviousLocationPreferred(const QJDaemonLocation& location, bool fromBatch);
    bool isLastConfidentLocationValid();
    // Stores location when it qualifies and the remembered one is not preferred; whether it was stored.
    bool update(const QJDaemonLocation& location, bool fromBatch);

    bool isEnabled() const { return fEnabled; }
    unsigned notificationCount() const { return fNotificationCount; }

private:
    // The cached-controller client's callback, on the owner's silo: enters it and calls the member.
    static void
    onCachedLocationControllerNotification(int client, const QJCachedLocationController_Type::Notification& kind,
                                           const QJCachedLocationController_Type::NotificationData& data,
                                           void* context);

    std::unique_ptr<QJCachedLocationController_Type::Client> fCachedControllerClient;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    INotifier* fNotifier;
    bool fEnabled;
    QJDaemonLocation fLastConfidentLocation;
    unsigned fNotificationCount = 0;
};
