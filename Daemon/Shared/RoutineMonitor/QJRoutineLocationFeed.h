#pragma once
// The routine monitor's feed of the routine daemon: the locations the daemon collects for the routine
// bundle, buffered (at most 625, oldest dropped first) while the routine daemon does not take them and
// sent at once while it streams; the wake timer that asks for its launch every 300 s (the monitor's
// "RoutineWakeInterval") while locations wait and it is not connected; diminished mode (visit clients but
// no authorization: the filtered locations become a second source); the predicted applications relayed
// to it. One connection of the routine daemon at a time: a newly accepted one invalidates the one it
// replaces, and each connection's interruption or invalidation counts only while it is the current one.
// Runs on the monitor's silo; its effects outside (timer, filtered source, launch, peer) go through the
// hooks.
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionTypes.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Log/PVLogOnChange.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Predicted applications as the suggested-action service gives them, best first; none: no list.
using QJRoutinePredictedApplications = std::optional<QJPredictedApplications>;

class QJRoutineLocationFeed {
public:
    static constexpr size_t kMaxLocations = 625;
    static constexpr double kWakeInterval = 300;
    static constexpr double kDuplicateInterval = 1;

    // The routine daemon's end of a connection.
    class Peer {
    public:
        virtual ~Peer() = default;
        virtual void didUpdateLocations(const std::vector<QJDaemonLocation>& locations) = 0;
        virtual void didUpdatePredictedApplications(const QJRoutinePredictedApplications& applications) = 0;
        virtual void invalidate() = 0;
    };
    struct Hooks {
        std::function<void(bool armed)> setWakeTimer;         // every kWakeInterval s while armed
        std::function<void(bool on)> setFilteredLocations;    // diminished mode's second source
        std::function<void()> wakeRoutineDaemon;              // ask the lifecycle manager for a launch
        std::function<void(bool on)> setPredictedApplications; // the suggested-action subscription
    };

    explicit QJRoutineLocationFeed(Hooks hooks);
    ~QJRoutineLocationFeed();

    // A newly accepted connection; the previous one is invalidated. The number names this connection.
    uint64_t accept(std::shared_ptr<Peer> peer);
    // The connection's interruption or invalidation; ignored unless it is the current connection.
    void connectionEnded(uint64_t connection, bool interrupted);
    bool connected() const { return fConnection != nullptr; }

    // From the routine daemon (of the current connection only: the caller checks).
    void startUpdatingLocation();
    void stopUpdatingLocation();
    void startUpdatingPredictedApplications();
    void stopUpdatingPredictedApplications();

    void addLocation(const QJDaemonLocation& location);
    void flush();
    void setAuthorized(bool authorized);
    // Whether any daemon component monitors visits (diminished mode's other half).
    void setHasVisitClients(bool any);
    void onWakeTimer();
    void onPredictedApplications(QJRoutinePredictedApplications applications);

    size_t bufferedCount() const { return fLocations.size(); }
    bool updating() const { return fUpdating; }
    bool armed() const { return fArmed; }
    bool diminishedMode() const { return fDiminishedMode; }
    bool authorized() const { return fAuthorized; }

    // Same fix within a second: coordinates, accuracies, altitude, speed, course, type and floor equal.
    static bool isDuplicate(const QJDaemonLocation& previous, const QJDaemonLocation& next);

private:
    void sendLocations();
    void setArmed(bool requested);
    void checkDiminishedMode();
    void sendPredictedApplications();

    Hooks fHooks;
    std::shared_ptr<Peer> fConnection;
    uint64_t fConnectionNumber = 0;
    std::vector<QJDaemonLocation> fLocations;
    std::optional<QJDaemonLocation> fLastLocation;
    QJRoutinePredictedApplications fPredictedApplications;
    bool fUpdating = false;
    bool fUpdatingPredictedApplications = false;
    bool fAuthorized = false;
    bool fArmed = false;
    bool fDiminishedMode = false;
    bool fHasVisitClients = false;
    // While the routine daemon is away, the full buffer drops a fix at every fix and the wake timer
    // fires every interval: each is said once (until the buffer empties, or the daemon comes).
    PVLogOnChange fOverflowLog;
    PVLogOnChange fWakeLog;
};
