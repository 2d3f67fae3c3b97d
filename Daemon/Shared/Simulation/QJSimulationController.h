#pragma once
// QJSimulationController: the playback engine of location simulation. It holds a queue of pending fixes
// and replays them at their recorded spacing, or travels between them at a speed, handing each fix to a
// location provider (the simulated one, or the provider of the fix's type) through the provider base's
// sendSimulatedLocation. While it runs, the location controller is in simulation. A default fix from the
// settings ("SimulatedLocationLatitude", "SimulatedLocationLongitude", "SimulatedLocationAccuracy", ...)
// starts it at creation, so that a device without any real provider has a location.
//
// A plain object owned by the simulation service on "QJSimulationControllerSilo"; everything runs there.
// The next-location timer lives on the main run loop and hops synchronously onto the silo; a tick that is
// due when it is armed (the first fix of a playback) is queued on the silo itself instead. It is let go
// when the controller is destroyed, and a tick already on its way finds the controller gone or its arming
// replaced.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/RunLoop/PVRunLoop.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QJIntersiloUniverse;

// On the simulated device, the default fix of "Simulation/DefaultLocation.plist" (the resources) becomes
// the fallback of the six "SimulatedLocation..." settings, so that a client gets fixes with no set-up.
// Other devices get nothing. Call once at start-up, before the services start.
void QJSimulationInstallDefaultLocation();

class QJSimulationController {
public:
    // What the controller asks of other services; the daemon's go through the vendor's proxies.
    struct Links {
        // The location controller: simulation on or off, and its current fix.
        std::function<void(bool)> setSimulationEnabled;
        std::function<std::optional<QJDaemonLocation>()> currentLocation;
        // Whether a provider service of that name exists, and a fix handed to it.
        std::function<bool(std::string_view)> hasProvider;
        std::function<void(std::string_view, const QJDaemonLocation&)> sendSimulatedLocation;
        std::function<void()> sendSimulatedLocationUnavailable; // to the simulated provider
    };
    // Links over the universe's vendor; taking them makes the five provider services.
    static Links vendorLinks(const std::shared_ptr<QJIntersiloUniverse>& universe);

    enum : uint8_t { kDeliverFresh = 0, kDeliverByType = 1 };
    enum : uint8_t { kRepeatUnavailable = 0, kRepeatLast = 1, kRepeatScenario = 2 };

    QJSimulationController(std::shared_ptr<QJIntersiloUniverse> universe, Links links);
    ~QJSimulationController();
    QJSimulationController(const QJSimulationController&) = delete;
    QJSimulationController& operator=(const QJSimulationController&) = delete;

    // The service's operations.
    void startSimulation();
    void stopSimulation();
    void setSimulationScenario(const std::optional<std::string>& url);
    void appendSimulatedLocations(const std::vector<QJClientLocation>& locations);
    void clearSimulatedLocations();
    void setDeliveryBehavior(uint8_t behavior);
    void setRepeatBehavior(uint8_t behavior);
    void setIntermediateDistance(double metres);
    void setLocationInterval(double seconds);
    void setTravellingSpeed(double metresPerSecond);

    bool isRunning() const { return fRunning; }
    size_t pendingCount() const { return fPending.size(); }
    uint8_t deliveryBehavior() const { return fDeliveryBehavior; }
    uint8_t repeatBehavior() const { return fRepeatBehavior; }
    PVAbsoluteTime nextFireDate() const;
    // The fix built from the settings, or the invalid default.
    static QJDaemonLocation defaultLocationFromSettings();
    // Where the timer's tick goes (also used by tests that drive ticks themselves).
    void onNextLocationTimer();

private:
    bool isTravelling() const;
    void clear(bool releaseScenario);
    void appendLocations(const std::vector<QJClientLocation>& locations);
    void applyScenario();
    void startPlayback();
    void prepareNextLocation();
    void closeForwardJump();
    void sendNextLocation();
    double getNotificationDelay() const;
    void handleNoMoreLocations();
    void notifySimulatedLocation(QJDaemonLocation fix);
    double travelSpeed() const;
    void setTimer(PVAbsoluteTime fireDate);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    Links fLinks;
    std::deque<QJClientLocation> fPending;
    bool fRunning = false;
    // From a fix's recorded time to the boot-clock second it plays at (the boot clock, not the wall clock:
    // the wall clock set back would hold every later fix back for as long as the step).
    double fTimeShift = 0;
    QJDaemonLocation fPrevious;
    QJDaemonLocation fCurrent;
    QJDaemonLocation fNext;
    PVRunLoopTimerRef fTimer;
    // Counts the timer's armings; a tick on its way runs only for the latest one.
    std::shared_ptr<std::atomic<uint64_t>> fArming = std::make_shared<std::atomic<uint64_t>>(0);
    PVAbsoluteTime fDueTick = kPVRunLoopTimerNever; // a due tick queued on the silo
    // A running simulation's scenario is being loaded.
    bool fReloadingScenario = false;
    uint64_t fRunOuts = 0; // times the queue ran out with repeat 0; names the notice that may go out
    double fIntermediateDistance = -1;
    double fLocationInterval = -1;
    double fTravellingSpeed = -1;
    double fDerivedSpeed = -1;
    double fLastNotificationTime = -1; // boot-clock seconds
    uint8_t fDeliveryBehavior = 0;
    uint8_t fRepeatBehavior = 1;
    std::optional<std::string> fScenario;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
