#pragma once
// QJPolygonDatabase answers geometric questions against a read-only SQLite file of named polygons: which
// polygons' bounding boxes (an R*Tree, "BoundingBoxes") overlap a point or its uncertainty, whether the
// point lies inside a polygon ("Points", vertices in PointID order; only consecutive rows form edges)
// and how far it is from the polygon's boundary. QJTimeZoneDatabase is the shared one over the shipped
// time-zone polygons ("timezone.db" in the location framework's support directory). A statement that
// could not be prepared (no table, no R*Tree module) makes its queries answer false with a warning.
//
// Not thread-safe by itself: the time-zone database's queries run under its mutex.
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Sqlite/QJSqliteStatement.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class BasicMutex;
struct QJDaemonLocation;

class QJPolygonDatabase {
public:
    // properties must be read-only (an assertion).
    explicit QJPolygonDatabase(const QJSqliteDatabase::SqliteProperties& properties);
    virtual ~QJPolygonDatabase();
    QJPolygonDatabase(const QJPolygonDatabase&) = delete;
    QJPolygonDatabase& operator=(const QJPolygonDatabase&) = delete;

    virtual void createTables();
    virtual void prepareStatements();

    // Ids of the polygons whose boxes overlap the point's box (uncertainty > 0: the box of that radius).
    bool polygonCandidatesForPointWithUncertainty(double lat, double lon, double uncertainty,
                                                  std::vector<int64_t>& ids);
    bool polygonsAndDistancesForPointWithUncertainty(double lat, double lon, double uncertainty,
                                                     std::vector<std::pair<int64_t, double>>& pairs,
                                                     bool includeOutside);
    bool polygonsAndDistancesForPoint(double lat, double lon, std::vector<std::pair<int64_t, double>>& pairs);
    bool pointInPolygon(int64_t id, double lat, double lon, bool& inside, double& distance);
    bool pointInPolygon(const std::string& name, double lat, double lon, bool& inside, double& distance);
    bool getPolygonName(int64_t id, std::string& name);
    bool getPolygonId(const std::string& name, int64_t& id);

    // Vertex reads since construction: how tests see the result cache answer.
    uint64_t vertexQueryCount() const { return fVertexQueries; }

protected:
    QJSqliteDatabase fDatabase;
    QJSqliteCachedStatement fBoundingBoxesSelectStatement;
    QJSqliteCachedStatement fNamesSelectStatement;
    QJSqliteCachedStatement fNamesSelectOnNameStatement;
    QJSqliteCachedStatement fPointsSelectStatement;
    QJSqliteCachedStatement fBoundingBoxesSelectNearbyStatement;

private:
    struct CachedResult {
        int64_t id;
        double distance;
        bool inside;
    };
    double fCachedLatitude;
    double fCachedLongitude;
    std::vector<CachedResult> fResults; // newest first
    uint64_t fVertexQueries = 0;
};

class QJTimeZoneDatabase : public QJPolygonDatabase {
public:
    // The shared database, made on first use and never destroyed.
    static QJTimeZoneDatabase& instance();
    // "timezone.db", read-only, in the support directory.
    static QJSqliteDatabase::SqliteProperties defaultProperties();

    explicit QJTimeZoneDatabase(const QJSqliteDatabase::SqliteProperties& properties = defaultProperties());
    ~QJTimeZoneDatabase() override;

    void prepareStatements() override;

    // The zone of the location and its distance to the zone's border (0 when the zone came from the
    // nearby fallback). False: no zone; name then may hold the whole-hour zone of the longitude, unused.
    bool getTimeZoneAndDistance(const QJDaemonLocation& location, std::string& name, double& distance);
    // Any query made directly on the shared database holds this for the call.
    BasicMutex& mutex() { return *fMutex; }

    // "Etc/GMT+n" / "Etc/GMT-n" of the longitude's whole-hour zone.
    static std::string longitudeZoneName(double longitude);

private:
    std::unique_ptr<BasicMutex> fMutex;
};
