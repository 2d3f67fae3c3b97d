/*
 * Finds which stored polygons contain a point or lie near it, and from that names the point's time
 * zone. A query goes from coarse to fine: bounding boxes yield candidate ids, then a candidate's
 * vertices are read in order to decide inside or outside and the distance to the border. Answers
 * for the latest point are kept, so a second, wider search at the same point need not read those
 * vertices again. The time-zone lookup runs a strict search first and an accuracy-sized one after
 * it, under one mutex because statements and kept answers are shared.
 */
#include "Daemon/Core/Utilities/QJPolygonDatabase.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

PVLogRef polygonLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "TimeZone");
    return log;
}

// Nearby zones are searched within the fix's accuracy, but never further than this.
constexpr double kMaximumSearchRadius = 20000.0;
// A zone this close counts as the point's own when the point lies in none.
constexpr double kNearbyZoneDistance = 1000.0;

} // namespace

// The cached point starts as NaN, which compares unequal to everything, so the first query cannot
// match the still empty cache.
QJPolygonDatabase::QJPolygonDatabase(const QJSqliteDatabase::SqliteProperties& properties)
    : fDatabase(properties), fCachedLatitude(std::nan("")), fCachedLongitude(std::nan("")) {
    if (!properties.readOnly)
        PVAssertFail("QJPolygonDatabase", 78, "QJPolygonDatabase", "properties.readOnly");
    QJPolygonDatabase::prepareStatements();
}

QJPolygonDatabase::~QJPolygonDatabase() = default;

void QJPolygonDatabase::createTables() {
    // No count is passed along, so the entry with the null name marks the end of the columns.
    static const QJSqliteDatabase::ColumnInfo kNames[] = {
        {"ZoneName", QJSqliteDatabase::kColumnTypeText, false, false},
        {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false}};
    fDatabase.createTableIfNecessary("Names", kNames, nullptr, false);
}

// With a closed database the statements stay as they are, which after construction means empty,
// and the queries then warn and return false.
void QJPolygonDatabase::prepareStatements() {
    if (!fDatabase.isOpen())
        return;
    // A statement that fails to prepare is stored as an empty one, which also replaces whatever an
    // earlier call left in the member.
    auto prepare = [this](QJSqliteCachedStatement& member, const char* sql) {
        QJSqliteCachedStatement statement = fDatabase.getStatement(sql);
        member = statement.isValid() ? statement : QJSqliteCachedStatement{};
    };
    prepare(fBoundingBoxesSelectStatement, "SELECT MinimumLatitude, MaximumLatitude, MinimumLongitude, "
                                           "MaximumLongitude FROM BoundingBoxes WHERE ROWID=?");
    prepare(fNamesSelectStatement, "SELECT ZoneName FROM Names WHERE ROWID=?");
    prepare(fNamesSelectOnNameStatement, "SELECT ROWID FROM Names WHERE ZoneName=?");
    // The order matters: pointInPolygon joins consecutive rows into edges, so rows in another
    // order would describe a different shape.
    prepare(fPointsSelectStatement, "SELECT Latitude, Longitude FROM Points WHERE ZoneID=? ORDER BY PointID");
    // Two ranges overlap when neither ends before the other begins. The parameters are therefore
    // the search box's south, north, west and east, in that order, and boxes that merely touch
    // count as overlapping.
    prepare(fBoundingBoxesSelectNearbyStatement,
            "SELECT ROWID FROM BoundingBoxes WHERE MaximumLatitude>=? AND MinimumLatitude<=? AND "
            "MaximumLongitude>=? AND MinimumLongitude<=?");
}

// The result is a coarse filter: a box can overlap the search area while its polygon does not, so
// callers still have to run pointInPolygon on the ids.
bool QJPolygonDatabase::polygonCandidatesForPointWithUncertainty(double lat, double lon, double uncertainty,
                                                                 std::vector<int64_t>& ids) {
    PVLOG_DEBUG(polygonLog(), "Getting polygons for point <%{private}+.8f,%{private}+.8f> acc %.2f", lat, lon,
                uncertainty);
    // Cleared before the checks, so a refused call does not leave ids from an earlier one behind.
    ids.clear();
    auto statement = fBoundingBoxesSelectNearbyStatement.makeStatement();
    if (!statement) {
        PVLOG_DEFAULT(polygonLog(),
                      "#Warning fBoundingBoxesSelectNearbyStatement not available - rtree module "
                      "missing or db unavailable");
        return false;
    }
    if (!QJCommonIsValidLatLon(lat, lon)) {
        PVLOG_DEFAULT(polygonLog(), "#Warning Ignoring bogus location <%{private}+.8f,%{private}+.8f>", lat,
                      lon);
        return false;
    }
    // Without a positive uncertainty the box shrinks to the point itself, and the query returns
    // the boxes that contain it.
    double minLat = lat, maxLat = lat, minLon = lon, maxLon = lon;
    if (uncertainty > 0)
        QJCommonGetBoundingBox(&minLat, &minLon, &maxLat, &maxLon, lat, lon, uncertainty);
    sqlite3_stmt* s = statement->getStatement();
    auto query = [&](double west, double east) {
        if (!QJSqliteDatabase::bind(s, 1, minLat) || !QJSqliteDatabase::bind(s, 2, maxLat) ||
            !QJSqliteDatabase::bind(s, 3, west) || !QJSqliteDatabase::bind(s, 4, east)) {
            PVLOG_DEFAULT(polygonLog(),
                          "Could not bind <%{private}+.8f,%{private}+.8f> - <%{private}+.8f,%{private}+.8f>",
                          minLat, maxLat, west, east);
            return false;
        }
        while (fDatabase.step(s) == QJSqliteDatabase::kResultRow) {
            const int64_t id = sqlite3_column_int(s, 0);
            // The lookup may run twice for one point, and a box reaching from -180 to 180 is found
            // on both sides of the meridian; the check keeps its id single.
            if (std::find(ids.begin(), ids.end(), id) == ids.end())
                ids.push_back(id);
        }
        // SQLite refuses to bind a statement that has been stepped but not reset, so the second
        // lookup depends on this.
        sqlite3_reset(s);
        return true;
    };
    // If maxLon comes out as 180.05, this lookup covers the part up to 180 and the next one covers
    // -180 to -179.95.
    if (!query(minLon, maxLon))
        return false;
    // The polygons' boxes lie within [-180, 180]: the part of the box beyond the 180th meridian (or on
    // it, which is also -180) is looked up again on the other side.
    if (maxLon >= 180 && !query(-180, maxLon - 360))
        return false;
    // The mirror case: a minLon of -180.05 adds a lookup from 179.95 to 180.
    if (minLon <= -180 && !query(minLon + 360, 180))
        return false;
    return true;
}

// Walks the outline once, toggling inside at each counted crossing and keeping the smallest
// distance to an edge. No edge is added from the last row back to the first, so a ring is closed
// only when its last vertex repeats its first. The distance is to the border whether the point is
// inside or outside; it carries no sign.
bool QJPolygonDatabase::pointInPolygon(int64_t id, double lat, double lon, bool& inside, double& distance) {
    if (!fPointsSelectStatement.isValid()) {
        PVLOG_DEFAULT(
            polygonLog(),
            "#Warning fPointsSelectStatement not available - rtree module missing or db unavailable");
        return false;
    }
    // The comparison is exact: a point that differs in the last bit drops the kept results. They
    // belong to one point at a time, which is why an entry stores the polygon id but no
    // coordinates.
    if (lat == fCachedLatitude && lon == fCachedLongitude) {
        for (const CachedResult& r : fResults)
            if (r.id == id) {
                inside = r.inside;
                distance = r.distance;
                return true;
            }
    } else {
        fCachedLatitude = lat;
        fCachedLongitude = lon;
        fResults.clear();
    }
    inside = false;
    // Stands for "no edge measured yet"; the first measured edge replaces it whatever its length.
    distance = -1;
    auto statement = fPointsSelectStatement.makeStatement();
    sqlite3_stmt* s = statement->getStatement();
    if (!QJSqliteDatabase::bind(s, 1, id)) {
        PVLOG_DEFAULT(polygonLog(), "#Warning Could not bind %lld", static_cast<long long>(id));
        return false;
    }
    // Counted after the cache check, so an answer from the cache leaves the counter unchanged.
    ++fVertexQueries;
    if (fDatabase.step(s) != QJSqliteDatabase::kResultRow) {
        PVLOG_DEFAULT(polygonLog(), "#Warning No points data found for polygon Id %lld",
                      static_cast<long long>(id));
        return false;
    }
    double pLat = sqlite3_column_double(s, 0), pLon = sqlite3_column_double(s, 1);
    while (fDatabase.step(s) == QJSqliteDatabase::kResultRow) {
        const double cLat = sqlite3_column_double(s, 0), cLon = sqlite3_column_double(s, 1);
        // A repeated vertex makes an edge of zero length, for which the projection below would
        // divide zero by zero.
        if (cLat == pLat && cLon == pLon)
            continue;
        // Crossing test on a ray towards increasing longitude. A vertex exactly on the ray counts as
        // lying north of it, so a boundary passing through it toggles once and one touching it from the
        // south twice; an edge along the ray and a crossing at the point itself do not toggle.
        const bool straddles = (pLat > lat && lat > cLat) || (pLat < lat && lat < cLat);
        // An edge with both ends at or west of the point cannot meet the ray, so the division is
        // skipped. Example: for the point at latitude 5, longitude 10, the edge from (0, 20) to
        // (10, 30) crosses at 20 + 5/10 * 10 = 25, east of 10, and toggles.
        if (straddles && !(pLon <= lon && cLon <= lon)) {
            const double crossing = pLon + (lat - pLat) / (cLat - pLat) * (cLon - pLon);
            if (crossing > lon)
                inside = !inside;
        } else if ((pLat == lat && pLon > lon && cLat < lat) || (cLat == lat && cLon > lon && pLat < lat)) {
            inside = !inside;
        }
        // Nearest point of the edge, projected in plain degrees, measured in metres. The point is taken
        // on the edge's side of the 180th meridian, unless the edge itself runs the long way round (a
        // parallel of a polar ring from 180 to -180).
        const double dLat = cLat - pLat, dLon = cLon - pLon;
        // For a point at 179.9 and an edge starting at -179.9 the difference is 359.8, so the
        // point is treated as lying at -180.1, 0.2 degrees from the edge's start instead of almost
        // a full turn away.
        double eLon = lon;
        if (std::fabs(dLon) <= 180 && lon - pLon > 180)
            eLon -= 360;
        else if (std::fabs(dLon) <= 180 && lon - pLon < -180)
            eLon += 360;
        // t is the position along the edge, 0 at its start and 1 at its end; beyond these the
        // nearest point is the end vertex. For the edge (0, 0) to (0, 10) and the point (1, 4), t
        // = 40/100 = 0.4 and the nearest point is (0, 4).
        const double t = ((lat - pLat) * dLat + (eLon - pLon) * dLon) / (dLat * dLat + dLon * dLon);
        double nLat = pLat, nLon = pLon;
        if (t >= 1) {
            nLat = cLat;
            nLon = cLon;
        } else if (t > 0) {
            nLat = pLat + t * dLat;
            nLon = pLon + t * dLon;
        }
        const double d = QJDistanceCalc::distanceBetween(lat, lon, nLat, nLon);
        if (distance < 0 || d < distance)
            distance = d;
        pLat = cLat;
        pLon = cLon;
    }
    // Reached only after a complete walk; a failed read returns earlier and is tried again on the
    // next call.
    fResults.insert(fResults.begin(), CachedResult{id, distance, inside});
    return true;
}

// Resolves the name to its row id and then takes the same path, so both overloads share the cached
// results.
bool QJPolygonDatabase::pointInPolygon(const std::string& name, double lat, double lon, bool& inside,
                                       double& distance) {
    int64_t id = 0;
    if (!getPolygonId(name, id)) {
        PVLOG_DEFAULT(polygonLog(), "#Warning No bounding box found for polygon %{public}s", name.c_str());
        return false;
    }
    return pointInPolygon(id, lat, lon, inside, distance);
}

// One id serves three tables: it is the ROWID in BoundingBoxes and in Names, and the ZoneID in
// Points. The tables must be filled with matching ids or a polygon gets another one's name. On
// failure the caller's string is left untouched.
bool QJPolygonDatabase::getPolygonName(int64_t id, std::string& name) {
    auto statement = fNamesSelectStatement.makeStatement();
    if (!statement) {
        PVLOG_DEFAULT(
            polygonLog(),
            "#Warning fNamesSelectStatement not available - rtree module missing or db unavailable");
        return false;
    }
    sqlite3_stmt* s = statement->getStatement();
    if (!QJSqliteDatabase::bind(s, 1, id)) {
        PVLOG_DEFAULT(polygonLog(), "Could not bind %{public}lld", static_cast<long long>(id));
        return false;
    }
    if (fDatabase.step(s) != QJSqliteDatabase::kResultRow) {
        PVLOG_DEFAULT(polygonLog(), "#Warning No entry in names table for polygon ID %lld",
                      static_cast<long long>(id));
        return false;
    }
    const unsigned char* text = sqlite3_column_text(s, 0);
    if (!text) {
        PVLOG_DEFAULT(polygonLog(), "Could not get polygon name");
        return false;
    }
    // SQLite owns the text and may free it at the next step or reset, so it is copied into the
    // string here.
    name = reinterpret_cast<const char*>(text);
    return true;
}

bool QJPolygonDatabase::getPolygonId(const std::string& name, int64_t& id) {
    auto statement = fNamesSelectOnNameStatement.makeStatement();
    if (!statement) {
        PVLOG_DEFAULT(polygonLog(),
                      "#Warning fNamesSelectOnNameStatement not available - rtree module missing "
                      "or db unavailable");
        return false;
    }
    sqlite3_stmt* s = statement->getStatement();
    if (!QJSqliteDatabase::bind(s, 1, name)) {
        PVLOG_DEFAULT(polygonLog(), "#Warning Could not bind %{public}s", name.c_str());
        return false;
    }
    if (fDatabase.step(s) != QJSqliteDatabase::kResultRow) {
        PVLOG_DEFAULT(polygonLog(), "#Warning Polygon %{public}s not found in names table", name.c_str());
        return false;
    }
    // Reads column 0, so a replacement for this statement has to keep ROWID first, as the one in
    // QJTimeZoneDatabase does.
    id = sqlite3_column_int(s, 0);
    return true;
}

bool QJPolygonDatabase::polygonsAndDistancesForPointWithUncertainty(
    double lat, double lon, double uncertainty, std::vector<std::pair<int64_t, double>>& pairs,
    bool includeOutside) {
    std::vector<int64_t> candidates;
    if (!polygonCandidatesForPointWithUncertainty(lat, lon, uncertainty, candidates)) {
        PVLOG_DEFAULT(polygonLog(),
                      "Couldn't get list of candidates for point <%{private}+.8f,%{private}+.8f>", lat, lon);
        return false;
    }
    // Cleared only once the candidates are known; if that lookup fails, pairs stays as the caller
    // passed it.
    pairs.clear();
    bool failed = false;
    for (int64_t id : candidates) {
        bool inside = false;
        double distance = -1;
        if (!pointInPolygon(id, lat, lon, inside, distance)) {
            PVLOG_DEFAULT(polygonLog(),
                          "Couldn't determine if point <%{private}+.8f,%{private}+.8f> is in polygon %lld",
                          lat, lon, static_cast<long long>(id));
            // One unreadable polygon does not stop the loop. The others still end up in pairs, but
            // the call returns false, so callers that need a complete answer can reject it.
            failed = true;
            continue;
        }
        // Without includeOutside, candidates whose box matched but whose outline does not contain
        // the point are dropped here.
        if (inside || includeOutside)
            pairs.emplace_back(id, distance);
    }
    return !failed;
}

bool QJPolygonDatabase::polygonsAndDistancesForPoint(double lat, double lon,
                                                     std::vector<std::pair<int64_t, double>>& pairs) {
    return polygonsAndDistancesForPointWithUncertainty(lat, lon, 0, pairs, false);
}

// ---- QJTimeZoneDatabase ----

QJSqliteDatabase::SqliteProperties QJTimeZoneDatabase::defaultProperties() {
    QJSqliteDatabase::SqliteProperties p;
    p.protection = QJSqliteDatabase::kSqlitePropertyProtectionNone;
    p.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceTimezone;
    // Must stay true, because the base constructor asserts it.
    p.readOnly = true;
    p.maintainRowCounts = false;
    return p;
}

QJTimeZoneDatabase& QJTimeZoneDatabase::instance() {
    // Initialisation of a local static is thread-safe, so simultaneous first calls still build one
    // object.
    static QJTimeZoneDatabase* sInstance = new QJTimeZoneDatabase();
    return *sInstance;
}

QJTimeZoneDatabase::QJTimeZoneDatabase(const QJSqliteDatabase::SqliteProperties& properties)
    : QJPolygonDatabase(properties), fMutex(std::make_unique<BasicMutex>("QJTimeZoneDatabase", false, true)) {
    // The base constructor has run only its own version, since the override is not reachable while
    // the base is being built; this call installs the time-zone statement.
    QJTimeZoneDatabase::prepareStatements();
}

QJTimeZoneDatabase::~QJTimeZoneDatabase() = default;

// Runs the base version first and then swaps the lookup by name for one that also selects the
// coordinates. The base's statement is finalized before its member is overwritten, while it can
// still be reached.
void QJTimeZoneDatabase::prepareStatements() {
    QJPolygonDatabase::prepareStatements();
    if (fNamesSelectOnNameStatement.fStatement)
        fDatabase.finalizeStatement(fNamesSelectOnNameStatement.fStatement);
    fNamesSelectOnNameStatement = {};
    if (!fDatabase.isOpen())
        return;
    QJSqliteCachedStatement statement =
        fDatabase.getStatement("SELECT ROWID, Latitude, Longitude FROM Names WHERE ZoneName=?");
    if (statement.isValid())
        fNamesSelectOnNameStatement = statement;
}

std::string QJTimeZoneDatabase::longitudeZoneName(double longitude) {
    // Zones are 15 degrees wide and centred on multiples of 15, hence the shift by 7.5. The sign
    // is inverted as in the Etc names, where places west of Greenwich get a plus: -75 gives
    // floor(-4.5) = -5 and "Etc/GMT+5", while 30 gives 2 and "Etc/GMT-2". Longitude 0 gives
    // "Etc/GMT+0".
    const long n = static_cast<long>(std::floor((longitude + 7.5) / 15.0));
    return std::string("Etc/GMT") + (n <= 0 ? "+" : "-") + std::to_string(std::labs(n));
}

bool QJTimeZoneDatabase::getTimeZoneAndDistance(const QJDaemonLocation& location, std::string& name,
                                                double& distance) {
    // Held to the end, because the searches and the name lookup use the same statements and cached
    // results.
    MutexLock lock(*fMutex);
    distance = 0;
    const double lat = location.coordinate.latitude, lon = location.coordinate.longitude;
    std::vector<std::pair<int64_t, double>> inside;
    if (!polygonsAndDistancesForPoint(lat, lon, inside)) {
        PVLOG_DEFAULT(polygonLog(), "Couldn't get time zone for point <%{private}+.8f,%{private}+.8f>", lat,
                      lon);
        return false;
    }
    auto nameOf = [&](int64_t id) {
        if (getPolygonName(id, name))
            return true;
        PVLOG_DEFAULT(polygonLog(), "Could not get time zone name for zone ID %{public}lld",
                      static_cast<long long>(id));
        return false;
    };
    if (!inside.empty()) {
        if (inside.size() >= 2)
            PVLOG_DEFAULT(polygonLog(),
                          "#Warning Point <%{private}+.8f,%{private}+.8f> in multiple time zone "
                          "polygons",
                          lat, lon);
        // With several containing polygons the first candidate wins; its distance is to its own
        // border, not to the nearest of them.
        distance = inside.front().second;
        return nameOf(inside.front().first);
    }
    // Limits the search box for very inaccurate fixes: 50000 metres becomes 20000. A zero or
    // negative accuracy leaves a point-sized box, which still finds polygons whose box, but not
    // outline, contains the point.
    const double uncertainty = std::min(+location.horizontalAccuracy, kMaximumSearchRadius);
    std::vector<std::pair<int64_t, double>> nearby;
    if (polygonsAndDistancesForPointWithUncertainty(lat, lon, uncertainty, nearby, true) && !nearby.empty()) {
        const std::pair<int64_t, double>* closest = nullptr;
        double best = std::numeric_limits<double>::max();
        // Distances of 800 and 300 metres select the second polygon, which is within the 1000
        // metre limit. If the nearest were 1500 metres away, the call would return false.
        for (const auto& pair : nearby)
            if (pair.second < best) {
                best = pair.second;
                closest = &pair;
            }
        if (closest && closest->second <= kNearbyZoneDistance) {
            PVLOG_DEFAULT(
                polygonLog(),
                "Not in any polygons; falling back to closest nearby time zone ID %lld (distance %f, "
                "%ld possibilities)",
                static_cast<long long>(closest->first), closest->second, static_cast<long>(nearby.size()));
            // distance keeps the 0 set at the start; the measured gap to the zone goes to the log
            // only.
            return nameOf(closest->first);
        }
        name = longitudeZoneName(lon);
        PVLOG_DEFAULT(
            polygonLog(),
            "Point <%{private}+.8f,%{private}+.8f> not in any time zone polygon; closest polygon is %f "
            "meters away; default time zone is %{public}s, but we're not using it",
            lat, lon, best, name.c_str());
        return false;
    }
    // Reached when the wider search fails or finds no polygon. The name is filled in for the log,
    // and the false result tells the caller not to use it.
    name = longitudeZoneName(lon);
    PVLOG_DEFAULT(polygonLog(),
                  "Point <%{private}+.8f,%{private}+.8f> not in any time zone polygon; default time zone is "
                  "%{public}s, but we're not using it",
                  lat, lon, name.c_str());
    return false;
}
