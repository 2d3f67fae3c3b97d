#pragma once
// QJMapMatcher: the base of every map matcher, driven by its engine under the engine's mutex on the
// location filter controller's silo (a matcher has no lock of its own). QJMapMatcher::create builds one
// by type name; QJSimpleMapMatcher snaps a fix to the nearest road whose bearing fits its course.
#include "Daemon/Positioning/MapMatching/QJMapGeometry.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct QJDaemonLocation;
struct QJDaemonLocationPrivate;
struct QJMotionActivity;
namespace QJDaemonStats_Type {
struct LocationMapMatching;
}
namespace QJGpsAssistant_Type {
struct DirectionOfTravelAssistance;
struct MapMatchedPositionAssistance;
struct TunnelBridgeAssistance;
struct TunnelEndPositionAssistance;
} // namespace QJGpsAssistant_Type

class QJMapMatcher {
public:
    QJMapMatcher(QJMapGeometryPtr geometry, std::string name);
    virtual ~QJMapMatcher();

    virtual bool propagate(QJDaemonLocation& fix);
    virtual void stopPropagation();
    virtual bool match(QJMapCrumb& crumb) = 0;
    virtual void reset();
    virtual void disable();
    virtual void enable();
    virtual void setForceNetworkUsage(bool force);
    virtual void setDisallowNetworkUsage(bool disallow);
    virtual void setRouteHint(const std::vector<int64_t>& roadIds, double time);
    virtual void getMetrics(QJDaemonStats_Type::LocationMapMatching& record);
    virtual void setVerbose(bool verbose);
    virtual bool getDirectionOfTravelAssistance(QJGpsAssistant_Type::DirectionOfTravelAssistance& record);
    virtual bool getPosAssistanceForGps(QJGpsAssistant_Type::MapMatchedPositionAssistance& record);
    virtual bool getTunnelBridgeAssistance(QJGpsAssistant_Type::TunnelBridgeAssistance& record);
    virtual bool getTunnelEndPointAssistance(double time,
                                             QJGpsAssistant_Type::TunnelEndPositionAssistance& record);
    virtual void updateLocation(const QJDaemonLocation& fix, const QJDaemonLocationPrivate& privatePart);
    virtual void updateMotion(const QJMotionActivity& activity);

    // "simple", "scored", "particle", "plos", "obm" (exact, case-sensitive): "scored" builds a
    // QJScoredMapMatcher, "particle" a QJParticleMapMatcher, "plos" a QJPlosMatcher (line of sight) and
    // "obm" a QJOutdoorMatcher (building geometry); any other name builds a QJSimpleMapMatcher.
    static std::shared_ptr<QJMapMatcher> create(QJMapGeometryPtr geometry, const std::string& typeName);

    const std::string& name() const { return fName; }
    const QJMapGeometryPtr& geometry() const { return fGeometry; }
    const std::vector<int64_t>& routeHint() const { return fRouteHint; }
    double routeHintTime() const { return fRouteHintTime; }
    bool verbose() const { return fVerbose; }
    bool forceNetworkUsage() const { return fForceNetworkUsage; }
    bool disallowNetworkUsage() const { return fDisallowNetworkUsage; }

protected:
    QJMapGeometryPtr fGeometry;
    std::string fName;
    std::vector<int64_t> fRouteHint;
    double fRouteHintTime = 0;
    bool fVerbose = false;
    int32_t fAttempts = 0;
    int32_t fNoMatch = 0;
    int32_t fNoData = 0;
    bool fForceNetworkUsage = false;
    bool fDisallowNetworkUsage = false;
};

class QJSimpleMapMatcher : public QJMapMatcher {
public:
    using QJMapMatcher::QJMapMatcher;
    static constexpr double kCacheHintRadius = 450;   // m
    static constexpr double kSearchRadius = 30;       // m
    static constexpr double kMaximumCourseDelta = 15; // degrees
    bool match(QJMapCrumb& crumb) override;
};
