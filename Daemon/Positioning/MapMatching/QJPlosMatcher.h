#pragma once
// QJPlosMatcher ("plos"): no snapping. For a pedestrian fix it estimates, for every satellite expected
// above 15 degrees, the probability that the buildings around the fix block its direct line of sight: 8
// points on the fix's error ellipse (weight 1/16 each) and its centre (weight 1/2), each moved 5 m out
// of a building it lies in, count 0.9 where a building hides the satellite and 0.1 where none does.
// sendPlosAssistance hands 1 minus those values, as line-of-sight probabilities with a time stamp one
// second ahead of the fix, to the assistance sink (the position-service manager of the baseband GNSS
// engine, wired by the outdoor engine that owns this matcher). Buildings come from the "plos" geometry,
// satellites from the almanacs of the XTRA file its parser decoded. Used on the owner's silo under its lock.
#include "Daemon/Positioning/GPS/Baseband/QJParseXtra.h"
#include "Daemon/Positioning/Indoor/QJNavModeEstimator.h"
#include "Daemon/Positioning/MapMatching/QJMapMatcher.h"

#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

class QJPlosMatcher : public QJMapMatcher {
public:
    static constexpr double kLowestElevationInDegrees = 15.0;
    static constexpr double kTallestBuildingHeight = 829.7999877929688;
    static constexpr double kLargestDistance = 154.84278869628906;
    static constexpr size_t kMaximumBuildings = 500;

    using Assistance = std::vector<std::pair<uint8_t, float>>; // satellite, line-of-sight probability
    using AssistanceSink = std::function<void(uint64_t timestampMs, const Assistance& list)>;

    QJPlosMatcher(QJMapGeometryPtr geometry, const std::string& name);
    ~QJPlosMatcher() override;

    bool match(QJMapCrumb& crumb) override;
    void reset() override {}
    void disable() override;
    void enable() override;
    void updateLocation(const QJDaemonLocation& fix, const QJDaemonLocationPrivate& privatePart) override;
    void updateMotion(const QJMotionActivity& activity) override;

    // (search radius, major axis, minor axis) in metres.
    static std::tuple<double, double, double> getSearchParameters(const QJMapCrumb& crumb);
    // The satellites above 15 degrees for the crumb from the last parser; a parser that predicts none
    // leaves the previous list.
    const std::vector<QJParseXtra::SvInfo>& getCandidateSvs(const QJMapCrumb& crumb);
    void sendPlosAssistance(const QJMapCrumb& crumb);
    void setXtraParser(std::unique_ptr<QJParseXtra> parser) { fXtraParser = std::move(parser); }
    void setAssistanceSink(AssistanceSink sink) { fSink = std::move(sink); }

    const std::map<uint8_t, double>& svPlosMap() const { return fSvPlosMap; }
    bool forcePlos() const { return fForcePlos; }
    QJNavModeEstimator* navModeEstimator() const { return fNavModeEstimator.get(); }

private:
    std::vector<QJParseXtra::SvInfo> fCandidateSvs;
    std::map<uint8_t, double> fSvPlosMap;
    std::unique_ptr<QJParseXtra> fXtraParser;
    bool fForcePlos = false;
    std::unique_ptr<QJNavModeEstimator> fNavModeEstimator;
    AssistanceSink fSink;
};
