// The digital elevation model as its GNSS owner uses it: the altitude under a fix, its slope and
// uncertainty, the filter, and the downloads of tiles and of the availability file.
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJDigitalElevationModel.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"

#include <algorithm>
#include <cmath>
#include <sys/stat.h>

namespace {
// The availability file arrives under the .gz name below and is unpacked beside it under this
// plain name, which is the one fAvailability is built with.
constexpr const char* kAvlFileName = "qjdavl.avl";
constexpr const char* kAvlGzFileName = "qjdavl.avl.gz";
// Seconds between requests for the availability file, multiplied by fAvlRetryMultiplier: at a
// multiplier of 3 the next request waits for more than 63 s.
constexpr double kAvlRetryInterval = 21.0;
constexpr double kTileRequestInterval = 31.0;
constexpr double kMaximumDownloadSpeed = 15.0;
// Above this speed getAltitude widens the tile's uncertainty by 2.5, while above
// kMaximumDownloadSpeed, a lower limit, downloadIfNeeded asks for no tiles.
constexpr double kFastSpeed = 22.0;
// Added to the altitude handed out in the fix, but not to the heights compared for the slope,
// where it would cancel out.
constexpr double kGroundOffset = 1.3;

bool fileExists(const std::string& path) {
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0;
}

// Longitude into (-180, 180]; one already there (nearly every fix) is returned as it is.
double wrapLongitude(double longitude) {
    if (longitude > -180 && longitude <= 180)
        return longitude;
    // fmod keeps the sign of its input, so both corrections are needed: 190 becomes -170 by the
    // first, -190 becomes 170 by the second, and -180 itself becomes 180.
    double l = std::fmod(longitude, 360.0);
    if (l > 180)
        l -= 360;
    if (l <= -180)
        l += 360;
    return l;
}

// fmod(b, 360) for b >= 0 without the call for the usual b below 1080: subtracting 360 or 720 from such
// a b is exact (both are multiples of b's last place), as fmod's answer is.
double wrapBearing(double b) {
    // The slope code passes start + 90 k - 90 + 360, so a course below 360 gives at most just
    // under 900 and stays on the two paths without the call.
    if (b >= 0 && b < 360)
        return b;
    if (b >= 360 && b < 1080)
        return b - (b < 720 ? 360.0 : 720.0);
    return std::fmod(b, 360.0);
}

// An empty argument means the daemon's own cache directory. The slash is added because file names
// are appended to the result directly; a path that is still empty gets none.
std::string cacheDirectoryOf(const std::string& given) {
    std::string directory = given.empty() ? QJDaemonCache::instance()->getPath() : given;
    if (!directory.empty() && directory.back() != '/')
        directory += '/';
    return directory;
}
} // namespace

// fAvailability is built from fCacheDirectory, and members are initialised in the order of their
// declaration, so fCacheDirectory has to stay declared ahead of it. The body may call readSettings
// only because fMutex exists by then.
QJDigitalElevationModel::QJDigitalElevationModel(std::unique_ptr<Environment> environment,
                                                 const std::string& serverUrl,
                                                 const std::string& cacheDirectory)
    : fEnvironment(std::move(environment)), fServerUrl(serverUrl),
      fCacheDirectory(cacheDirectoryOf(cacheDirectory)), fAvailability(kAvlFileName, fCacheDirectory),
      fMutex(new BasicMutex("qjdem", true, true)), fFilter(std::make_unique<QJDEMAltitudeFilter>()) {
    readSettings();
    // Asked for now, the file needs no second request from the location-services notification that
    // follows at the start: that one found this download still running and was refused with a fault.
    if (!fileExists(fCacheDirectory + kAvlFileName)) {
        downloadAvailabilityFile(fEnvironment->now());
        fAvlRequestedOnEnable = true;
    }
}

// Read when the model is made and again on the daemon's settings-changed notification, not on every
// query: the settings lookup cost more than the rest of the query together. A missing key keeps the value.
void QJDigitalElevationModel::readSettings() {
    MutexLock lock(*fMutex);
    if (QJDaemonSettings::instance()->getExact("ForceDownloadDEMTiles", fForceDownloadDEMTiles))
        TILE_DEBUG("DEM,fForceDownloadDEMTiles, %d", fForceDownloadDEMTiles);
}

void QJDigitalElevationModel::onDaemonSettingsChanged() {
    readSettings();
}

// stop takes and releases fMutex, so the mutex can be deleted only after it has returned.
QJDigitalElevationModel::~QJDigitalElevationModel() {
    stop();
    delete fMutex;
}

// Answers from the mapped tile when the fix lies on it and otherwise tries to map the right one,
// noting in fTileNeeded what downloadIfNeeded should fetch. The outputs count only when the result
// is true: a failure in the slope step at the end comes after the altitude, the reliability and
// the undulation have been written. With a tile mapped, fix.longitude itself is rewritten in
// wrapped form.
bool QJDigitalElevationModel::getAltitude(Fix& fix, ReliabilityIndication& reliability, double& undulation) {
    MutexLock lock(*fMutex);
    // Written as negated comparisons so that a NaN coordinate, for which each comparison is false,
    // is rejected too.
    if (!(std::fabs(fix.latitude) <= 90) || !(std::fabs(fix.longitude) <= 180)) {
        TILE_ERROR("#Error,DEM,invalidInput,timestamp,%{public}.1lf,lat,%{private}.8lf,lon,%{private}.8lf",
                   fix.timestamp, fix.latitude, fix.longitude);
        return false;
    }
    if (isUseOfDemInappropriate())
        return false;
    bool onTile = false;
    double west = 0, east = 0, south = 0, north = 0; // no tile mapped: the edges log as 0
    if (fTile.valid) {
        const QJDEMTileFileHeader& h = fTile.header;
        west = wrapLongitude(h.xllcorner);
        east = wrapLongitude(h.xllcorner + h.cellsize * h.ncols);
        south = h.yllcorner;
        north = h.yllcorner + h.cellsize * h.nrows;
        fix.longitude = wrapLongitude(fix.longitude);
        // The tile is half open: a fix exactly on the west or south edge belongs to it, one on the
        // east or north edge to the neighbour. A corner at 8.5 with 100 columns of 0.001 covers
        // 8.5 up to but not including 8.6.
        onTile =
            fix.longitude >= west && fix.longitude < east && fix.latitude >= south && fix.latitude < north;
    }
    if (!onTile)
        TILE_DEBUG("DEM,not on the current in-memory tile,lat,%{private}.7lf,lon,%{private}.7lf,minLat,"
                   "%{private}.7lf,maxLat,%{private}.7lf,minLon,%{private}.7lf,maxLon,%{private}.7lf",
                   fix.latitude, fix.longitude, south, north, west, east);
    if (onTile) {
        // Back to zero while on a tile, so the first query after leaving it tries a load at once
        // instead of waiting out the skips.
        fLoadTileSkipCount = 0;
    } else {
        if (!fAvailability.isTileAvailable(fix.latitude, fix.longitude) || fForceDownloadDEMTiles) {
            TILE_DEBUG("DEM,tile not available");
            // Drops a need left from an earlier place, so downloadIfNeeded does not go on asking
            // for that tile.
            fTileNeeded = TileNeededInfo{};
            return false;
        }
        // Off the tile only one query in eight goes to the tile store: count 0 tries, 1 to 7
        // return here, 8 tries again. A skipped query leaves fTileNeeded as the last attempt set
        // it.
        if (fLoadTileSkipCount % 8 != 0) {
            TILE_DEBUG("DEM,skipping loadTile query,skipCount,%{public}d", fLoadTileSkipCount);
            ++fLoadTileSkipCount;
            return false;
        }
        ++fLoadTileSkipCount;
        bool needsDownload = false;
        if (!loadTile(fix.latitude, fix.longitude, needsDownload)) {
            if (needsDownload) {
                TILE_DEBUG("DEM,tile download needed");
                // Only the position is noted; the request itself goes out from downloadIfNeeded,
                // which applies the limits on speed, interval and cellular use.
                fTileNeeded = TileNeededInfo{true, fix.latitude, fix.longitude};
            } else {
                TILE_DEBUG("DEM,Tile not loaded yet");
            }
            return false;
        }
    }
    TILE_DEBUG("DEM,good to go!");
    fTileNeeded.needed = false;
    // Both start at their no-data values, so a lookup that leaves them alone is refused below. The
    // test on u is negated to refuse NaN as well, and altitudes outside -450 to 8850 are refused
    // as implausible.
    double a = -9999, u = 9999;
    if (!getAltitude(fTile, fix.latitude, fix.longitude, a, u) || !(u < 9999) || a < -450 || a > 8850 ||
        a == -9999)
        return false;
    undulation = fTile.header.meanUndulation;
    // Done before the variance is formed, so the filter trusts the sample less as well: an
    // uncertainty of 4 becomes 10 and the variance goes from 16 to 100.
    if (fix.speed > kFastSpeed)
        u *= 2.5;
    double used = a, filtered = a, variance = u * u;
    if (fUseAltitudeFilter) {
        // When the filter refuses the sample, used keeps the raw tile altitude, so the fix still
        // gets a value.
        if (fFilter->update(a, u * u, fix.latitude, fix.longitude, fix.timestamp, filtered, variance))
            used = filtered;
    } else {
        // Emptied while it is out of use, so that a later switch back to filtering does not start
        // from samples of another place and time.
        fFilter->reset();
    }
    fix.groundAltitude = used + kGroundOffset;
    reliability = fHighReliabilityActivity ? kReliabilityHigh : kReliabilityNormal;
    // A step reported by the filter overrides the reliability chosen from the activity and raises
    // the uncertainty to at least 40; a larger one stays.
    if (fFilter->isStepDown() || fFilter->isStepUp()) {
        u = std::max(u, 40.0);
        reliability = kReliabilityStep;
    }
    fix.groundAltitudeUncertainty = u;
    // Passes the raw altitude a, not the filtered one: the four points around the fix are raw tile
    // heights too, and a filtered centre would show up as slope that is not in the terrain.
    const bool ok = updateSlopeAndUncertainty(fix, a);
    if (ok)
        TILE_DEBUG(
            "DEM,alt,%.1lf,unc,%.1lf,filtered,%.1lf,var,%.1lf,isFiltered,%d,raw,%.1lf,undulation,%.1lf,slope,"
            "%.3lf,maxAbsSlope,%.3lf,lat,%{private}.7lf,lon,%{private}.7lf",
            fix.groundAltitude, fix.groundAltitudeUncertainty, filtered + kGroundOffset, variance,
            fUseAltitudeFilter, a, undulation, fix.slope, fix.maxAbsSlope, fix.latitude, fix.longitude);
    return ok;
}

// For callers that have no centre height yet. It reads whatever tile is mapped and never loads
// one, so it fails when the fix lies off that tile.
bool QJDigitalElevationModel::updateSlopeAndUncertainty(Fix& fix) {
    MutexLock lock(*fMutex);
    double centre = -9999, centreU = 9999;
    if (!getAltitude(fTile, fix.latitude, fix.longitude, centre, centreU)) {
        TILE_DEBUG(
            "DEM,populateSlope,fail,lat,%{private}.8lf,lon,%{private}.8lf,testLocationLatDegs,%{private}.8lf,"
            "testLocationLonDegs,%{private}.8lf",
            fix.latitude, fix.longitude, fix.latitude, fix.longitude);
        return false;
    }
    return updateSlopeAndUncertainty(fix, centre);
}

// centre: the tile's altitude at the fix itself, which the query has already looked up.
bool QJDigitalElevationModel::updateSlopeAndUncertainty(Fix& fix, double centre) {
    // An accuracy of 3 samples at 5 and one of 200 at 65. The lower bound also keeps the division
    // by d below away from zero.
    const double d = std::clamp(fix.horizontalAccuracy, 5.0, 65.0);
    // A negative course is treated as north.
    const double start = fix.course < 0 ? 0 : fix.course;
    auto fail = [&](double lat, double lon) {
        TILE_DEBUG(
            "DEM,populateSlope,fail,lat,%{private}.8lf,lon,%{private}.8lf,testLocationLatDegs,%{private}.8lf,"
            "testLocationLonDegs,%{private}.8lf",
            fix.latitude, fix.longitude, lat, lon);
        return false;
    };
    // The bearings are kept between calls because a steady course repeats them. The negated
    // equality makes a NaN course, which equals nothing, recompute them each time.
    if (!(start == fSlopeBearingsStart)) {
        // projectPoint moves to the right of its bearing: bearing - 90 lands at start + 90 k.
        for (int k = 0; k < 4; ++k)
            fSlopeBearings[k] = QJDistanceCalc::bearingOf(wrapBearing(start + 90.0 * k - 90.0 + 360.0));
        fSlopeBearingsStart = start;
    }
    // A point that cannot be projected fails as it stands; the ones before it were looked up first.
    double lats[4], lons[4];
    const int projected = fDistanceCalc.projectPoints(lats, lons, fix.latitude, fix.longitude,
                                                      fix.groundAltitude, fSlopeBearings, 4, d);
    double h[4], u[4], slope[4];
    for (int k = 0; k < 4; ++k) {
        if (k == projected)
            return fail(fix.latitude, fix.longitude);
        h[k] = -9999;
        u[k] = 9999;
        if (!getAltitude(fTile, lats[k], lons[k], h[k], u[k]))
            return fail(lats[k], lons[k]);
        // Rise over run, as a ratio and not an angle: a point 3 higher than the centre at a
        // distance of 20 gives 0.15.
        slope[k] = (h[k] - centre) / d;
    }
    fix.slope = slope[3];
    fix.maxAbsSlope = 0;
    // The extremes start at the opposite ends of the accepted altitude range, so the first point
    // replaces both.
    double highest = -450, lowest = 8850, largestU = 1.5;
    for (int k = 0; k < 4; ++k) {
        fix.maxAbsSlope = std::max(fix.maxAbsSlope, std::fabs(slope[k]));
        highest = std::max(highest, h[k]);
        lowest = std::min(lowest, h[k]);
        largestU = std::max(largestU, u[k]);
    }
    // The largest candidate wins. An incoming 4, heights from 90 to 120 (half the spread is 15), a
    // point uncertainty of 3 and a gentle slope give 15; a slope steeper than 0.5 either way gives
    // at least 180.
    const double candidates[] = {fix.groundAltitudeUncertainty, (highest - lowest) / 2, largestU,
                                 std::fabs(fix.slope) > 0.5 ? 180.0 : 1.5};
    double worst = 1.5;
    for (double c : candidates)
        worst = std::max(worst, c);
    fix.groundAltitudeUncertainty = std::clamp(worst, 1.5, 9999.0);
    return true;
}

// True in the air, and for 10 s on either side of a tunnel or bridge association, where the ground
// in the tile need not be the surface the device is on. A time of zero or less counts as no
// association. Ages are taken on the continuous clock, so the association has to be stamped with
// that clock.
bool QJDigitalElevationModel::isUseOfDemInappropriate() {
    if (fIsAirborne) {
        TILE_DEBUG("DEM,isUseOfDemInappropriate,true,fIsAirborne,%{public}d", fIsAirborne);
        return true;
    }
    const TunnelBridgeAssociation a = fTunnelBridgeAssociation;
    return a.time > 0 && std::fabs(fEnvironment->continuousTime() - a.time) <= 10 &&
           (a.tunnel || a.bridge || a.closeToTunnel || a.closeToBridge);
}

// Turns the motion type into the two switches getAltitude reads: 6 sets both, 8 sets high
// reliability without the filter, 4 clears both. A type in none of the tables leaves them as they
// were. The confidence plays no part here; it matters only for cellular downloads.
void QJDigitalElevationModel::feedMotion(int32_t type, int32_t confidence) {
    MutexLock lock(*fMutex);
    fMotionTime = fEnvironment->now();
    fMotionType = type;
    fMotionConfidence = confidence;
    static const int32_t kPlain[] = {0,    1,    2,    3,    4,    7,    9,    32,   41,    61,    62,   100,
                                     2010, 2020, 2048, 2061, 2065, 2071, 2150, 3015, 12150, 15255, 17150};
    static const int32_t kFiltered[] = {5, 6, 10, 11, 52, 56};
    static const int32_t kReliable[] = {8, 11805, 18240, 19150, 90603};
    auto in = [type](const auto& table) {
        return std::find(std::begin(table), std::end(table), type) != std::end(table);
    };
    if (in(kPlain)) {
        fHighReliabilityActivity = fUseAltitudeFilter = false;
    } else if (in(kFiltered)) {
        fHighReliabilityActivity = fUseAltitudeFilter = true;
    } else if (in(kReliable)) {
        fHighReliabilityActivity = true;
        fUseAltitudeFilter = false;
    }
}

// Judged by the last motion fed in, however old it is; a confidence of zero refuses whatever the
// type. It takes no lock, as downloadIfNeeded already holds fMutex.
bool QJDigitalElevationModel::activityAllowsCellularDownload() const {
    static const int32_t kAllowed[] = {4, 6, 8, 41, 100, 11805, 19150, 90603};
    return fMotionConfidence != 0 &&
           std::find(std::begin(kAllowed), std::end(kAllowed), fMotionType) != std::end(kAllowed);
}

void QJDigitalElevationModel::setAirborneActivity(bool airborne) {
    MutexLock lock(*fMutex);
    fIsAirborne = airborne;
}

// Makes at most one kind of request per call, with the availability file first, since the choice
// of tiles depends on it. The intervals compare fix.timestamp with times that were partly taken
// from fEnvironment->now(), so both must run on the same clock.
void QJDigitalElevationModel::downloadIfNeeded(const Fix& fix, bool isGPSSignalQualityGood,
                                               bool allowCenterTileDownloadOverCellular) {
    MutexLock lock(*fMutex);
    if (fIsAirborne)
        return;
    if (fAvailability.needsDownload() &&
        std::fabs(fix.timestamp - fLastAvlRequestTime) > kAvlRetryInterval * fAvlRetryMultiplier) {
        downloadAvailabilityFile(fix.timestamp);
        return;
    }
    // The interval test is negated so that a NaN timestamp sends nothing.
    if (!fTileNeeded.needed || fix.speed > kMaximumDownloadSpeed ||
        !(std::fabs(fix.timestamp - fLastTileRequestTime) > kTileRequestInterval))
        return;
    fLastTileRequestTime = fix.timestamp;
    std::vector<TileNeededInfo> list;
    getTilesForDownload(list);
    for (size_t i = 0; i < list.size(); ++i) {
        TILE_DEBUG("DEM,requestDownload, Requesting DEM Tile "
                   "download,%{public}d,lat,%{private}.7lf,lon,%{private}.7lf",
                   int(i), list[i].latitude, list[i].longitude);
        bool cell = false;
        // Only the first entry, the tile under the fix, can earn cellular use here; its neighbours
        // go over cellular only when fForceDownloadDEMTiles is set.
        if (i == 0 && allowCenterTileDownloadOverCellular) {
            if (!isGPSSignalQualityGood && fix.horizontalAccuracy > 10) {
                TILE_DEBUG("DEM,allowing download request over cell due to poor GNSS signal conditions");
                cell = true;
            } else if (activityAllowsCellularDownload()) {
                TILE_DEBUG("DEM,allowing download request over cell due to activity,%d", fMotionType);
                cell = true;
            }
        }
        QJTileFileDownloadDetails details;
        details.cellIfCurrent = fForceDownloadDEMTiles || cell;
        details.cellIfNotCurrent = fForceDownloadDEMTiles;
        details.timeout = -1;
        details.timestamp = fEnvironment->now();
        fEnvironment->requestTileDownload(list[i].latitude, list[i].longitude, details);
    }
}

// Puts the needed tile first, which downloadIfNeeded relies on, and on Wi-Fi adds up to 24
// neighbours from the 5 by 5 block around it. When it returns at the first test the list is left
// untouched, so callers should pass an empty one.
void QJDigitalElevationModel::getTilesForDownload(std::vector<TileNeededInfo>& list) {
    if (fAvailability.needsDownload() || !fTileNeeded.needed)
        return;
    list.clear();
    list.push_back(fTileNeeded);
    if (!fEnvironment->isWifiAssociated())
        return;
    // The south-west corner of the 0.1 degree cell. floor, unlike truncation, is right for
    // negative values too: -33.86 gives -33.9.
    const double baseLat = std::floor(10 * fTileNeeded.latitude) / 10,
                 baseLon = std::floor(10 * fTileNeeded.longitude) / 10;
    for (int i = -2; i <= 2; ++i) {
        for (int j = -2; j <= 2; ++j) {
            if (i == 0 && j == 0)
                continue;
            // Asked about by the point inside the cell that is requested, not by its corner: a corner
            // worked out in floating point can fall a hair short of its cell (47.3 - 0.1 is 47.1999...),
            // which judged the cell below or to the west instead.
            const double lat = baseLat + 0.1 * i + 0.02, lon = baseLon + 0.1 * j + 0.02;
            const bool present = fAvailability.isTileAvailable(lat, lon);
            // Asking about a tile can itself raise the need for a new file, after which the
            // answers mean nothing. The entries gathered so far stay in the list.
            if (fAvailability.needsDownload()) {
                TILE_DEFAULT(
                    "#Warning,DEM,Unexpected need for availability file, not adding to the request list");
                return;
            }
            if (!present)
                continue;
            std::string path;
            bool accessible = false;
            if (!fEnvironment->tileFilePath(lat, lon, path, accessible))
                list.push_back(TileNeededInfo{true, lat, lon});
        }
    }
}

// Maps the tile for a position into fTile. On failure needsDownload tells the two cases apart:
// true when the file is missing, out of reach or unreadable, false when its format is not
// supported, where nothing is deleted or requested.
bool QJDigitalElevationModel::loadTile(double latitude, double longitude, bool& needsDownload) {
    needsDownload = false;
    std::string path;
    bool accessible = false;
    const double began = fEnvironment->continuousTime();
    const bool held = fEnvironment->tileFilePath(latitude, longitude, path, accessible);
    TILE_DEBUG("DEM,loadTile,query,%.3lf", fEnvironment->continuousTime() - began);
    if (!held || path.empty() || !accessible || !fileExists(path)) {
        if (held && accessible && !path.empty())
            TILE_DEFAULT("#Warning,Unexpected, this tile should be on disk,%{public}s", path.c_str());
        needsDownload = true;
        return false;
    }
    bool supported = false;
    if (!readQJDEMTileFromFile(fTile, path, supported)) {
        // A file of a supported kind that still cannot be read is taken as damaged. It is deleted
        // first, so that the next query does not find it again.
        if (supported) {
            fEnvironment->deleteTileFile(path);
            needsDownload = true;
        }
        return false;
    }
    return true;
}

void QJDigitalElevationModel::downloadAvailabilityFile(double now) {
    const std::string url = fServerUrl + "/" + kAvlGzFileName;
    const std::string destination = fCacheDirectory + kAvlGzFileName;
    TILE_DEBUG("DEM,download request,url,%{public}s,storeTo,%{public}s,retryInterval,%{public}.1lf",
               url.c_str(), destination.c_str(), kAvlRetryInterval);
    // Noted before the request is scheduled, so an attempt that cannot be scheduled also waits out
    // the retry interval.
    fLastAvlRequestTime = now;
    if (!fEnvironment->scheduleAvailabilityDownload(url, destination, now + 20.5))
        TILE_DEFAULT("#Warning,DEM,could not setUpdateRate AVl file updater");
}

// Follows the availability download through its states. Each of them but COMPLETED leaves the
// unpacked file alone, so the old one stays in use until a new one has been fetched.
void QJDigitalElevationModel::onAvlFileUpdated(int32_t status) {
    MutexLock lock(*fMutex);
    const std::string gz = fCacheDirectory + kAvlGzFileName, plain = fCacheDirectory + kAvlFileName;
    switch (status) {
    case 0:
        TILE_DEBUG("DEM,avl download status,NONE");
        break;
    case 1:
        TILE_DEBUG("DEM,avl download status,STARTED");
        fLastAvlRequestTime = fEnvironment->now();
        break;
    case 2:
        TILE_DEBUG("DEM,avl download status,COMPLETED");
        fAvlRetryMultiplier = 1;
        if (!QJTileFile::setProtectionClass(gz.c_str(), QJTileFile::kClassD))
            TILE_DEFAULT("#Warning,DEM,Cannot set protection class for DEM avl file,%{public}s", gz.c_str());
        fLastAvlRequestTime = fEnvironment->now();
        // The need for a new file was judged of the old one and is asked again only off the mapped tile:
        // left raised, it fetched the new file again every 21 s while the fix stayed on its tile.
        if (QJCommonGzipDecompressFile(gz.c_str(), plain.c_str()))
            fAvailability.fileReplaced();
        else
            TILE_DEFAULT("#Warning,DEM,could not decompress the availability file,%{public}s", gz.c_str());
        if (!QJTileFile::setProtectionClass(plain.c_str(), QJTileFile::kClassD))
            TILE_DEFAULT("#Warning,DEM,Cannot set protection class for DEM decompressed avl file,%{public}s",
                         plain.c_str());
        break;
    case 3:
        TILE_DEFAULT("#Warning,DEM,avl download status,FAILED");
        // Grows slowly and then fast: from 1, failures give 2, 3, 4, 5, 15, 25, which is a wait of
        // 42 s after the first and 315 s after the fifth. A completed download puts it back to 1.
        fAvlRetryMultiplier += fAvlRetryMultiplier < 5 ? 1 : 10;
        TILE_DEFAULT("#Warning,DEM,avl download request failed,%{public}s,retryMultiplier,%{public}d",
                     gz.c_str(), fAvlRetryMultiplier);
        break;
    default:
        TILE_DEFAULT("#Warning,DEM,avl download status,%{public}d", status);
        break;
    }
}

// Acts on notification 4 alone. Status 1 requests the availability file once, guarded by the flag;
// status 0 deletes both copies and lowers the flag, so the next status 1 fetches afresh.
void QJDigitalElevationModel::onManagerNotification(int32_t notification, int32_t status) {
    MutexLock lock(*fMutex);
    TILE_DEBUG("Notification,%{public}d", notification);
    if (notification != 4)
        return;
    if (status == 1 && !fAvlRequestedOnEnable) {
        downloadAvailabilityFile(fEnvironment->now());
        fAvlRequestedOnEnable = true;
    } else if (status == 0) {
        QJCommonDeleteFileIfExists((fCacheDirectory + kAvlFileName).c_str());
        QJCommonDeleteFileIfExists((fCacheDirectory + kAvlGzFileName).c_str());
        fAvlRequestedOnEnable = false;
    }
}

// Gives up the mapped tile and the pending need as well as the scheduled download. The filter
// stays off until feedMotion brings a type that asks for it.
void QJDigitalElevationModel::stop() {
    MutexLock lock(*fMutex);
    fTile.reset();
    fFilter->reset();
    fUseAltitudeFilter = false;
    fTileNeeded = TileNeededInfo{};
    fEnvironment->cancelAvailabilityDownload();
}
