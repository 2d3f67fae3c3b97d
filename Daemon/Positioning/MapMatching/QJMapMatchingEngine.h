#pragma once
// Stand-ins for the map-matching engines of the location filter controller until the map-matching
// subsystem exists: the road-matching engine (QJMapMatchingEngine, over a named map geometry) and the
// outdoor-matching engine (QJOutdoorMatchingEngine). They take every feed the controller gives them and
// keep what they were told (readable for tests), but match nothing: every match answers false and leaves
// the private part as it is. Each guards its state with its own mutex, so any silo may call them.
//
// QJMapRouteHintController: the process-wide registry of route-hint listeners; listeners are called on
// their own silo with each list of route hints (64-bit identifiers) that is posted.
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QJIntersiloUniverse;
class QJSilo;

// The engines' metrics, added to the location controller's metric record.
using QJMapMatchingMetric = std::map<std::string, double>;

class QJMapMatchingEngineBase {
public:
    virtual ~QJMapMatchingEngineBase() = default;
    virtual void reset();
    virtual void stop();
    virtual void start();
    virtual bool match(const QJDaemonLocation& location, QJDaemonLocationPrivate& privatePart);
    virtual void setForceNetworkUsage(bool force);
    virtual void setDisallowNetworkUsage(bool disallow);
    virtual void motionActivity(double time, const QJMotionActivity& activity);
    virtual void gnssSignalQuality(int32_t quality, double time);
    void setVerboseLogging(bool verbose);

    // What the engine was told.
    struct State {
        bool running = false;
        int resets = 0;
        int matchRequests = 0;
        bool forceNetworkUsage = false;
        bool disallowNetworkUsage = false;
        bool verboseLogging = false;
        bool fullSnapEnabled = false;
        QJMotionActivity lastActivity;
        double lastActivityTime = 0;
        int32_t signalQuality = 0;
        std::vector<uint64_t> routeHints;
        std::map<int32_t, bool> assistantClients;
    };
    State state() const;

protected:
    mutable std::mutex fLock;
    State fState;
};

class QJMapMatchingEngine : public QJMapMatchingEngineBase {
public:
    QJMapMatchingEngine(std::shared_ptr<QJIntersiloUniverse> universe, std::string geometryName);

    bool matchPropagatedCoordinates(QJLocationProvider_Type::NotificationData& data);
    void setFullSnapEnabled(bool enabled);
    void setRouteHints(const std::vector<uint64_t>& hints, double time);
    // Notifications 0, 1, 4 and 5 are recorded, others ignored.
    void setGpsAssistantHasClients(int32_t notification, bool hasClients);
    void fillMetric(QJMapMatchingMetric& metric) const;
    const std::string& geometryName() const { return fGeometryName; }

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::string fGeometryName;
};

class QJOutdoorMatchingEngine : public QJMapMatchingEngineBase {
public:
    explicit QJOutdoorMatchingEngine(std::shared_ptr<QJIntersiloUniverse> universe);
    void prepare(const QJDaemonLocation& location, QJDaemonLocationPrivate& privatePart);

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
};

class QJMapRouteHintController {
public:
    using Callback = std::function<void(const std::vector<uint64_t>& hints)>;

    static QJMapRouteHintController& instance();
    // Adds a listener called on silo, unless "DisableMapMatchingRouteHints" is set. Returns its number
    // (0 when not added).
    int registerCallback(const std::shared_ptr<QJSilo>& silo, Callback callback);
    void unregisterCallback(int number);
    // Hands hints to every listener on its silo.
    void postRouteHints(const std::vector<uint64_t>& hints);

private:
    QJMapRouteHintController() = default;
    struct Listener {
        std::weak_ptr<QJSilo> silo;
        std::shared_ptr<Callback> callback;
    };
    std::mutex fLock;
    int fLastNumber = 0;
    std::map<int, Listener> fListeners;
};
