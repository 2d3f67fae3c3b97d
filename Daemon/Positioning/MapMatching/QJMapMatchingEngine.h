#pragma once
// The map-matching engines of the location filter controller, which owns them and calls them only from
// its silo. QJMapMatchingEngine snaps GNSS fixes to roads: it fills a QJMapCrumb from each fix, lets its
// geometry shift it and its matcher match it, and writes the result back into the fix and its private
// part; it carries the controller's switches (full snap, network use, route hints, verbose logging),
// checks once in a while that the country supports turn-by-turn directions, and hands out the matcher's
// metric. Each engine serialises its operations on its own recursive mutex.
//
// The outdoor engine (QJOutdoorMatchingEngine.h) shares the base.
#include "Daemon/Positioning/MapMatching/QJMapGeometry.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class BasicMutex;
class QJIntersiloUniverse;
class QJMapMatcher;
class QJSilo;
namespace QJDaemonStats_Type {
struct LocationMapMatching;
}
namespace QJGpsAssistant_Type {
struct DirectionOfTravelAssistance;
struct MapMatchedPositionAssistance;
struct TunnelBridgeAssistance;
struct TunnelEndPositionAssistance;
} // namespace QJGpsAssistant_Type

class QJMapMatchingEngineBase {
public:
    QJMapMatchingEngineBase(const char* mutexName, std::shared_ptr<QJIntersiloUniverse> universe);
    virtual ~QJMapMatchingEngineBase();
    QJMapMatchingEngineBase(const QJMapMatchingEngineBase&) = delete;
    QJMapMatchingEngineBase& operator=(const QJMapMatchingEngineBase&) = delete;

    virtual void reset();
    virtual void disable();
    virtual void enable();
    virtual bool match(QJDaemonLocation& fix, QJDaemonLocationPrivate& privatePart) = 0;
    virtual bool propagateCoordinates(QJDaemonLocation& fix) = 0;
    virtual void setForceNetworkUsage(bool force);
    virtual void setDisallowNetworkUsage(bool disallow);
    virtual void updateLocation(const QJDaemonLocation& fix, const QJDaemonLocationPrivate& privatePart);
    virtual bool updateMotion(double time, const QJMotionActivity& activity);
    virtual void updateGpsSignalQuality(int32_t quality, double time);
    virtual bool match(QJDaemonLocation& fix, QJDaemonLocationPrivate& privatePart, QJMapCrumb& crumb);
    void setVerbose(bool verbose);

    const QJMapGeometryPtr& geometry() const { return fGeometry; }
    const std::shared_ptr<QJMapMatcher>& matcher() const { return fMatcher; }
    const QJMotionActivity& activity() const { return fActivity; }
    double staticSetAt() const { return fStaticSetAt; }
    int32_t signalQuality() const { return fSignalQuality; }

protected:
    void fillCrumb(QJMapCrumb& crumb, const QJDaemonLocation& fix,
                   const QJDaemonLocationPrivate& privatePart);

    std::unique_ptr<BasicMutex> fMutex;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    double fLastMotionTime = 0;
    QJMotionActivity fActivity;
    double fStaticSetAt = 0;
    double fSignalQualityTime = 0;
    int32_t fSignalQuality = 0;
    QJMapGeometryPtr fGeometry;
    std::shared_ptr<QJMapMatcher> fMatcher;
};

class QJMapMatchingEngine : public QJMapMatchingEngineBase {
public:
    // Where the engine's GNSS assistance records go: by default the GPS assistant's four messages on the
    // proxy of "QJGpsAssistant" (when the universe's vendor has that service); tests set their own.
    // Unset members send nothing.
    struct AssistantSink {
        std::function<void(const QJGpsAssistant_Type::DirectionOfTravelAssistance&)> directionOfTravel;
        std::function<void(const QJGpsAssistant_Type::MapMatchedPositionAssistance&)> mapMatchedPosition;
        std::function<void(const QJGpsAssistant_Type::TunnelBridgeAssistance&)> tunnelBridge;
        std::function<void(const QJGpsAssistant_Type::TunnelEndPositionAssistance&)> tunnelEndPoint;
    };

    class CountryChecker {
    public:
        static constexpr double kRecheckInterval = 1800; // s
        bool isDirectionsSupported();
        bool cachedAnswer() const { return fDirectionsSupported; }

    private:
        double fLastCheckTime = -1;
        bool fDirectionsSupported = true;
    };

    // geometry must not be empty: the filter controller builds it with QJMapGeometry::create and keeps
    // map matching off when the setting names no geometry. The matcher is the particle matcher's type.
    QJMapMatchingEngine(std::shared_ptr<QJIntersiloUniverse> universe, QJMapGeometryPtr geometry);
    // With a matcher of the caller's (tests).
    QJMapMatchingEngine(std::shared_ptr<QJIntersiloUniverse> universe, QJMapGeometryPtr geometry,
                        std::shared_ptr<QJMapMatcher> matcher);
    ~QJMapMatchingEngine() override;

    using QJMapMatchingEngineBase::match;
    bool match(QJDaemonLocation& fix, QJDaemonLocationPrivate& privatePart) override;
    bool propagateCoordinates(QJDaemonLocation& fix) override;

    void setFullSnapEnabled(bool enabled);
    void setRouteHint(const std::vector<int64_t>& roadIds);
    void getMetrics(QJDaemonStats_Type::LocationMapMatching& record);
    // Notifications 0 (direction of travel), 1 (position), 4 (tunnel/bridge), 5 (tunnel end point).
    void setGpsAssistantHasClients(int32_t notification, bool hasClients);
    void setAssistantSink(AssistantSink sink);

    bool fullSnapEnabled() const { return fFullSnapEnabled; }
    bool useFullSnap() const { return fUseFullSnap; }
    bool assistantHasClients(int32_t notification) const;
    const CountryChecker& countryChecker() const { return fCountryChecker; }

private:
    void readSettings();
    void provideTunnelBridgeAssistance(const QJDaemonLocation& fix,
                                       const QJDaemonLocationPrivate& privatePart);

    bool fEnableDotGpsFeedback = true;
    bool fUseFullSnap = false;
    bool fFullSnapEnabled = false;
    bool fDotClients = false;
    bool fPositionClients = false;
    bool fTunnelEndPointClients = false;
    bool fTunnelBridgeClients = false;
    AssistantSink fAssistant;
    CountryChecker fCountryChecker;
};
