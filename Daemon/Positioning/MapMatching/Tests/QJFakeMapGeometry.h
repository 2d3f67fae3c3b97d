#pragma once
// A geometry whose answers a test sets: the roads a distance query returns (or a failure), whether the
// shift fails, and a journal of the controls it was given.
#include "Daemon/Positioning/MapMatching/QJMapGeometry.h"

#include <functional>
#include <string>
#include <vector>

class QJFakeMapGeometry : public QJMapGeometry {
public:
    std::string description() const override { return {}; }
    void clearCache() override { journal.push_back("clearCache"); }
    void disable() override { journal.push_back("disable"); }
    void enable() override { journal.push_back("enable"); }
    void setAllowNetworkTileLoad(bool allowed) override { networkAllowed = allowed; }
    void provideCacheHint(const QJMapCrumb&, double radius) override { lastCacheHintRadius = radius; }
    bool shift(QJMapCrumb& crumb, bool& shifted) override {
        shifted = crumb.isShifted;
        return !failShift;
    }
    bool roadsWithinDistance(DistanceQueryResultList& out, const QJMapCrumb&, double radius, bool) override {
        ++distanceQueries;
        lastRadius = radius;
        if (failQuery)
            return false;
        out.insert(out.end(), results.begin(), results.end());
        return true;
    }
    bool roadsConnected(ConnectedQueryResultList& out, const QJMapRoadPtr&, bool, double, double distance) override {
        ++connectedQueries;
        lastConnectedDistance = distance;
        if (failConnected)
            return false;
        out.insert(out.end(), connected.begin(), connected.end());
        return true;
    }
    bool roadsAtIntersection(QJMapCrumb& crumb, IntersectionQueryResultList* outgoing,
                             IntersectionQueryResultList* incoming, bool ahead, const QJMapRoadPtr& road,
                             bool forward, double projection, double distance,
                             double& distanceToIntersection) override {
        ++intersectionQueries;
        return atIntersection && atIntersection(crumb, outgoing, incoming, ahead, road, forward, projection,
                                                distance, distanceToIntersection);
    }
    // Records the distance; succeeds while moveSucceeds is set. The position stays, except that one
    // without a point yet is put at its road's start.
    bool moveOnRoad(DistanceQueryResult& position, double distance, RoadInfoList&) override {
        moves.push_back(distance);
        if (moveSucceeds && position.road && position.latitude == 0 && position.longitude == 0) {
            position.latitude = position.road->startCoordinate[0];
            position.longitude = position.road->startCoordinate[1];
        }
        if (moveSucceeds && onMove)
            onMove(position);
        return moveSucceeds;
    }
    // While interpolates is set: the mean projection, placed on the straight line between the road's end
    // coordinates.
    bool interpolateOnRoad(QJMapCrumb& crumb, const QJMapRoadPtr& road, bool, const double* projections,
                           int count) override {
        if (!interpolates || !road || count <= 0)
            return false;
        double mean = 0;
        for (int i = 0; i < count; ++i)
            mean += projections[i];
        mean /= count;
        crumb.snapLatitude = road->startCoordinate[0] + mean * (road->endCoordinate[0] - road->startCoordinate[0]);
        crumb.snapLongitude =
            road->startCoordinate[1] + mean * (road->endCoordinate[1] - road->startCoordinate[1]);
        crumb.projection = mean;
        crumb.roadSegmentId = road->roadId;
        return true;
    }

    // A result on a road of the identifier, distance and course.
    static DistanceQueryResult result(int64_t id, float distance, float course, double latitude = 1,
                                      double longitude = 2) {
        DistanceQueryResult r;
        r.road = std::make_shared<QJMapRoad>();
        r.road->roadId = id;
        r.road->name = "Road " + std::to_string(id);
        r.road->roadClass = int32_t(id % 7);
        r.road->formOfWay = 3;
        r.distance = distance;
        r.course = course;
        r.latitude = latitude;
        r.longitude = longitude;
        return r;
    }

    DistanceQueryResultList results;
    std::function<bool(QJMapCrumb&, IntersectionQueryResultList*, IntersectionQueryResultList*, bool,
                       const QJMapRoadPtr&, bool, double, double, double&)>
        atIntersection;
    int intersectionQueries = 0;
    bool moveSucceeds = false;
    std::vector<double> moves;
    // Runs on each successful move, after it: a test's own change of the moved position.
    std::function<void(DistanceQueryResult&)> onMove;
    bool interpolates = false;
    ConnectedQueryResultList connected;
    bool failConnected = false;
    int connectedQueries = 0;
    double lastConnectedDistance = 0;
    bool failQuery = false;
    bool failShift = false;
    bool networkAllowed = true;
    int distanceQueries = 0;
    double lastRadius = 0;
    double lastCacheHintRadius = 0;
    std::vector<std::string> journal;
};
