/*
 * Chooses the stored access points that best cover a region, and merges nearby regions so that one
 * calculation can serve several. A calculation lays a square grid of tiles over the region's box,
 * then fills the tiles in passes from a weighted candidate list, under quotas that favour the
 * centre and grow from pass to pass. Passes append a coverage score for the access points chosen
 * so far, so a score's count names a leading part of the chosen list. Merged regions must be
 * finalized before they are calculated, since finalizing sets their centre and radius. Tuning
 * values come from one process-wide settings object, loaded on first use under a mutex.
 */
#include "Daemon/Core/Fence/QJWifiFenceCalculator.h"

#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Log/PVStringFormat.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

using QJFenceManager_Type::CombinedFence;
using QJFenceManager_Type::Fence;

namespace {
constexpr double kDegreesToRadians = 0.017453292519943295;
// The WGS 84 ellipsoid's first eccentricity squared; radiiAt uses it with that ellipsoid's
// equatorial radius of 6378137 m.
constexpr double kEccentricitySquared = 0.00669437999014132;
// Inclusive: a region exactly this far from a combined one still counts as near.
constexpr double kNearDistance = 35;
// About 1.1 m of latitude.
constexpr double kFallbackTileDegrees = 0.00001;

// Guards both the stored settings and the flag that says they were read. Like those two, the mutex
// is a function-local static, so it is built on first use and does not depend on the
// initialization order of other files.
std::mutex& settingsMutex() {
    static std::mutex mutex;
    return mutex;
}
QJWifiFenceCalculator::Settings& storedSettings() {
    static QJWifiFenceCalculator::Settings settings;
    return settings;
}
bool& settingsRead() {
    static bool read = false;
    return read;
}

// The format must hold exactly one conversion that fits T (%d for an int, %lf for a double),
// because it arrives as a parameter and is not checked against the value at compile time.
template <class T> void readSetting(const char* key, T& value, const char* format) {
    if (QJDaemonSettings::instance()->getExact(key, value))
        QJ_FENCE_DEFAULT("%{public}s", PVStringWithFormat(format, value).c_str());
}

// Starts from a fresh Settings, so a reread also drops an override that has since been removed. It
// runs with the settings mutex held and must not call settings(): the mutex is not recursive and
// would deadlock.
QJWifiFenceCalculator::Settings loadSettings() {
    QJ_FENCE_DEBUG("FenceCal: init globals");
    QJWifiFenceCalculator::Settings s;
    if (QJDaemonSettings::instance()->getExact("WifiFenceCalculatorDebug", s.debug))
        QJ_FENCE_DEFAULT("FenceCal: Overriding WifiFenceCalculatorDebug =%d", s.debug);
    if (QJDaemonSettings::instance()->getExact("WifiFenceCalculatorDebugVerbose", s.debugVerbose))
        QJ_FENCE_DEFAULT("FenceCal: Overriding WifiFenceCalculatorDebugVerbose =%d", s.debugVerbose);
    readSetting("WifiFenceCalculatorMinNumVUv", s.minNumVUv,
                "FenceCal: Overriding WifiFenceCalculatorMinNumVUv =%d");
    readSetting("WifiFenceCalculatorSTDFactorMeters", s.stdFactorMeters,
                "FenceCal: Overriding WifiFenceCalculatorSTDFactorMeters = %5.1lf");
    readSetting("WifiFenceCalculatorRadiusFactor", s.radiusFactor,
                "FenceCal: Overriding WifiFenceCalculatorRadiusFactor = %5.1lf");
    readSetting("WifiFenceCalculatorMaxFenceRadius", s.maxFenceRadius,
                "FenceCal: Overriding WifiFenceCalculatorMaxFenceRadius = %5.1lf");
    readSetting("WifiFenceCalculatorMaxChosenVUv", s.maxChosenVUv,
                "FenceCal: Overriding WifiFenceCalculatorMaxChosenVUv = %d");
    readSetting("WifiFenceCalculatorMaxVuvPerTileFactor", s.maxVuvPerTileFactor,
                "FenceCal: Overriding WifiFenceCalculatorMaxVuvPerTileFactor = %lf");
    readSetting("WifiFenceCalculatorSignificantScoreUpdateThresh", s.significantScoreUpdateThresh,
                "FenceCal: Overriding WifiFenceCalculatorSignificantScoreUpdateThresh = %lf");
    readSetting("WifiFenceCalculatorGroupWeightForExit", s.groupWeightForExit,
                "FenceCal: Overriding WifiFenceCalculatorGroupWeightForExit = %d");
    readSetting("WifiFenceCalculatorMinVuvPerFence", s.minVuvPerFence,
                "FenceCal: Overriding WifiFenceCalculatorMinVuvPerFence = %d");
    readSetting("WifiFenceCalculatorDefaultMaxChannelSetSize", s.defaultMaxChannelSetSize,
                "FenceCal: Overriding WifiFenceCalculatorDefaultMaxChannelSetSize = %d");
    readSetting("WifiFenceCalculatorDefaultChannelFilter", s.defaultChannelFilter,
                "FenceCal: Overriding WifiFenceCalculatorDefaultChannelFilter = %d");
    readSetting("WifiFenceCalculatorVUvScoreFilter", s.vuvScoreFilter,
                "FenceCal: Overriding WifiFenceCalculatorVUvScoreFilter = %d");
    std::string blackListed;
    if (QJDaemonSettings::instance()->getExact("WifiBlackListedAp", blackListed)) {
        QJ_FENCE_DEFAULT("FenceCal: Overriding gBlackListedAP = %{private}s", blackListed.c_str());
        if (!blackListed.empty()) {
            // A malformed address must not stop the loading: the exception ends here and the field
            // keeps its default.
            try {
                s.blackListedAp = QJMacAddress::parse(blackListed);
            } catch (const std::exception&) {
                QJ_FENCE_DEFAULT("#Warning FenceCal: WifiBlackListedAp is not a MAC address, ignored");
            }
        }
    }
    return s;
}

// The radii of curvature of the local distance at latitude (degrees).
void radiiAt(double latitude, double& meridional, double& transverse) {
    // At the equator s is 0 and w is 1, giving 6335439.33 m north-south and 6378137 m east-west.
    // At a pole both radii come to about 6399594 m.
    const double s = std::sin(latitude * kDegreesToRadians);
    const double w = std::sqrt(1 - kEccentricitySquared * s * s);
    // The constant is 6378137 * (1 - kEccentricitySquared), multiplied out.
    meridional = 6335439.3272928195 / (w * w * w);
    transverse = 6378137 / w;
}
} // namespace

// Scales a raw score s by the horizontal accuracy u: full weight up to 30, then a straight fall to
// a tenth at 570, and a tenth beyond. For u = 300 and s = 80 the factor is 1 - 270 / 600 = 0.55,
// so the result is 44.
float calculateWeightedScore(float u, float s) {
    // The negated comparisons also catch NaN, which fails any comparison, so an unusable accuracy
    // or score weighs 0.
    if (!(u > 0.0f) || !(s > -1.0f))
        return 0.0f;
    // Scores between -1 and 0 give -1; the sort in calculate raises that to 0.
    if (s < 0)
        return -1;
    if (u <= 30)
        return s;
    if (u <= 570)
        return s * ((u - 30) * -0.0016666667f + 1);
    // The slope above reaches 1 - 540 / 600 = 0.1 at 570, so the weight does not jump here.
    return s * 0.1f;
}

// The first call loads the settings and later calls reuse them. Checking the flag and loading
// happen under one lock, so two first callers cannot both load.
const QJWifiFenceCalculator::Settings& QJWifiFenceCalculator::settings() {
    std::lock_guard<std::mutex> lock(settingsMutex());
    if (!settingsRead()) {
        storedSettings() = loadSettings();
        settingsRead() = true;
    }
    return storedSettings();
}

void QJWifiFenceCalculator::rereadSettings() {
    std::lock_guard<std::mutex> lock(settingsMutex());
    storedSettings() = loadSettings();
    // Without this, a reread made before the first settings() call would be followed by a second
    // load.
    settingsRead() = true;
}

// The signed way from a to b, in (-180, 180]. From 179 to -179 the plain difference is -358, which
// becomes 2, a short step east; exactly -180 becomes 180.
double QJWifiFenceCalculator::deltaLongitude(double a, double b) {
    // fmod keeps the sign of its first operand and stays within 360 either way, so a single
    // correction below is enough.
    double d = std::fmod(b - a, 360.0);
    if (d > 180)
        d -= 360;
    else if (d <= -180)
        d += 360;
    return d;
}

// Treats the surface as flat around the first point, which suits the short distances of a region.
// The radii are taken at lat1, so swapping the points can change the result slightly. The result
// is in metres.
double QJWifiFenceCalculator::localDistance(double lat1, double lon1, double lat2, double lon2) {
    double m = 0, n = 0;
    radiiAt(lat1, m, n);
    const double north = (lat2 - lat1) * kDegreesToRadians * m;
    const double east =
        std::cos(lat1 * kDegreesToRadians) * n * deltaLongitude(lon1, lon2) * kDegreesToRadians;
    return std::sqrt(north * north + east * east);
}

// The settings can add bits to the caller's channel filter but not clear them. A set size below 1
// takes the setting, and a value still outside 1 to kMaxChannel becomes kMaxChannel.
QJWifiFenceCalculator::QJWifiFenceCalculator(uint32_t channelFilter, int maxChannelSetSize)
    : fMaxChannelSetSize(maxChannelSetSize), fChannelFilter(channelFilter) {
    const Settings& s = settings();
    if (fMaxChannelSetSize < 1)
        fMaxChannelSetSize = s.defaultMaxChannelSetSize;
    if (fMaxChannelSetSize < 1 || fMaxChannelSetSize > kMaxChannel)
        fMaxChannelSetSize = kMaxChannel;
    fChannelFilter |= static_cast<uint32_t>(s.defaultChannelFilter);
    QJ_FENCE_DEBUG("FenceCal: fMaxChannelSetSize, %{private}d, kMaxChannel, %{private}d, fChannelFilter, "
                   "0x%{private}X, fDefaultChannelFilter, 0x%{private}X",
                   fMaxChannelSetSize, kMaxChannel, fChannelFilter, unsigned(s.defaultChannelFilter));
}

// A longitude taken next to the centre (differences in (-180, 180]), so that a box across either meridian
// holds its access points; for a box that crosses none it is the longitude itself.
double QJWifiFenceCalculator::unwrappedLongitude(double longitude) const {
    // With the centre at 179.9, an access point at -179.95 becomes 179.9 + 0.15 = 180.05, which
    // can be compared directly with an east edge beyond 180.
    return fCenterLongitude + deltaLongitude(fCenterLongitude, longitude);
}

// The edges count as inside, which is why tileIndexOf has to clamp the far ones.
bool QJWifiFenceCalculator::inBox(const QJWifiAPLocation& ap) const {
    const double lat = ap.latitude();
    const double lon = unwrappedLongitude(ap.longitude());
    return lat >= fSouth && lat <= fNorth && lon >= fWest && lon <= fEast;
}

size_t QJWifiFenceCalculator::tileIndexOf(const QJWifiAPLocation& ap) const {
    // A candidate on the south or east edge (or rounding just beyond) belongs to the last row or column.
    const double x = std::fabs(unwrappedLongitude(ap.longitude()) - fWest) / fTileWidth;
    // Rows count down from the north edge and columns east from the west edge. fabs would fold a
    // point beyond those edges back into the grid, so the candidates must have passed inBox first.
    const double y = std::fabs(ap.latitude() - fNorth) / fTileHeight;
    const int last = fGridSize - 1;
    // In a grid of 4, a point on the east edge has x = 4.0 and goes to column 3. In row 1 its
    // index is 1 * 4 + 3 = 7, matching the order in which calculate fills fTiles.
    const int column = x >= last ? last : static_cast<int>(x);
    const int row = y >= last ? last : static_cast<int>(y);
    return static_cast<size_t>(row) * size_t(fGridSize) + size_t(column);
}

// Drops the former result but keeps fExpectedVUv, so a repeated call works on the candidates
// already fetched. To use the same calculator for another region, set forceFetchingExpectedVuv.
// Returns false only when the adjusted radius is not positive; finding no access points still
// counts as success.
bool QJWifiFenceCalculator::calculate(QJIFenceAccessPoints& service, const Fence& fence,
                                      bool isMonitorForExit, bool forceFetchingExpectedVuv) {
    const Settings& s = settings();
    QJ_FENCE_DEBUG(
        "FenceCal: start calculate fence, %{private}-24s, C, center, %{private}.8lf, %{private}.8lf, "
        "radius, %{private}.8lf, isMonitorForExit, %{private}d",
        fence.description().c_str(), fence.latitude, fence.longitude, fence.effectiveDistance,
        isMonitorForExit);
    fFence = Fence();
    fChosenVUv.clear();
    fChosenVUvScores.clear();
    fChosenScoreIndex = -1;
    fIsMonitorForExit = isMonitorForExit;
    fTiles.clear();
    // A weight of 0 or less would leave exit regions out of every group pass; it counts as 1.
    fGroupWeight = isMonitorForExit ? std::max(1, s.groupWeightForExit) : 1;
    fFence = fence;

    // The side is the whole part of the square root: a setting of 10 gives a 3 by 3 grid, and 0 or
    // less gives a single tile.
    fGridSize = std::max(1, static_cast<int>(std::sqrt(double(std::max(0, s.minNumVUv)))));
    const int D = fGridSize;
    fCenterLatitude = fence.latitude;
    fCenterLongitude = fence.longitude;

    // An exit region is widened by radiusFactor and an entry region is narrowed by it, but only
    // from 100 up: an entry radius of 99 stays 99. Narrowing can use up the whole radius, which
    // the next check rejects.
    double r = fence.effectiveDistance;
    if (isMonitorForExit)
        r += s.radiusFactor;
    else if (r >= 100)
        r -= s.radiusFactor;
    // Written as a negation so that a NaN radius is rejected as well.
    if (!(r > 0)) {
        QJ_FENCE_ERROR("FenceCal: really bad fence, %{private}s", fence.description().c_str());
        return false;
    }
    // The cap comes after the adjustment, so a widened exit region stays within it too.
    if (r >= s.maxFenceRadius) {
        QJ_FENCE_DEBUG("FenceCal: limit ePNO fence size, fence, %{private}s, fMaxRadius, %{private}.1lf",
                       fence.description().c_str(), s.maxFenceRadius);
        r = s.maxFenceRadius;
    }

    double m = 0, n = 0;
    radiiAt(fCenterLatitude, m, n);
    // The inverse of localDistance: metres to radians through the local radius, then to degrees.
    // At the equator, 1000 m gives about 0.00904 degrees of latitude and 0.00898 of longitude.
    const double dLat = r / m / kDegreesToRadians;
    const double dLon = r / (std::cos(fCenterLatitude * kDegreesToRadians) * n) / kDegreesToRadians;
    fNorth = fCenterLatitude + dLat;
    fSouth = fCenterLatitude - dLat;
    // The edges are not wrapped and may lie beyond 180 either way; unwrappedLongitude brings the
    // candidates to the same scale.
    fWest = fCenterLongitude - dLon;
    fEast = fCenterLongitude + dLon;
    fTileWidth = std::fabs(fWest - fEast) / D;
    fTileHeight = std::fabs(fNorth - fSouth) / D;
    // The centre is stored data: tiles that come out without a size (a pole, a centre that is not a number)
    // get the smallest tile rather than a division by zero.
    if (!(fTileHeight > 0) || !(fTileWidth > 0) || !std::isfinite(fTileWidth)) {
        QJ_FENCE_FAULT(
            "Invalid fence name, %{private}s, latitude, %{private}lf, longitude, %{private}lf, radius, "
            "%{private}lf",
            fence.identifier.c_str(), fence.latitude, fence.longitude, r);
        fTileWidth = fTileHeight = kFallbackTileDegrees;
    }

    // Tiles are stored row by row from the north-west corner, at index j * D + k. tileIndexOf
    // computes the same index, so the two must change together.
    for (int j = 0; j < D; ++j)
        for (int k = 0; k < D; ++k) {
            Tile t;
            t.north = fNorth - fTileHeight * j;
            t.south = t.north - fTileHeight;
            t.west = fWest + fTileWidth * k;
            t.east = t.west + fTileWidth;
            t.centerLatitude = (t.north + t.south) / 2;
            t.centerLongitude = (t.west + t.east) / 2;
            t.distanceFromCenter =
                localDistance(t.centerLatitude, t.centerLongitude, fCenterLatitude, fCenterLongitude);
            // The starting quota shrinks with distance from the centre: with a factor of 4, a tile
            // at half the radius gets 4 * (1 - 0.5) = 2. In a 4 by 4 grid the corner tiles lie
            // about 1.06 radii out, so their ratio is held at 1 and they start at 0.
            double ratio = t.distanceFromCenter / r;
            // The negation also turns a NaN ratio into 1, the lowest quota.
            if (!(ratio < 1))
                ratio = 1;
            // The factor is a setting: a count past int is clamped (NaN: 0).
            t.maxVuvPerTile = PVSaturateToInteger<int>(s.maxVuvPerTileFactor * (1 - ratio));
            if (s.debug && s.debugVerbose)
                QJ_FENCE_DEBUG(
                    "FenceCal: tile, y, %d, x, %d, index, %d, distanceFromCenter, %5.5lf, maxVuvPerTile, "
                    "%d, VuvFactor, %.5lf",
                    j, k, j * D + k, t.distanceFromCenter, t.maxVuvPerTile, 1 - ratio);
            fTiles.push_back(t);
        }

    // Fetched with the adjusted radius, reduced to 2 GHz channels and sorted by falling weight,
    // since the passes below take candidates in list order. A kept list is already filtered and
    // sorted.
    if (fExpectedVUv.empty() || forceFetchingExpectedVuv) {
        fExpectedVUv = service.getNearbyWifisForFence(fence.fenceKey, s.vuvScoreFilter, fCenterLatitude,
                                                      fCenterLongitude, r, -1.0, false);
        std::erase_if(fExpectedVUv, [](const QJWifiAPLocation& ap) {
            return !QJWifiService_Type::is2GhzChannel(ap.channel());
        });
        auto weight = [](const QJWifiAPLocation& ap) {
            return std::max(0.0f,
                            calculateWeightedScore(float(ap.horizontalAccuracy()), float(ap.rawScore())));
        };
        // Stable, so candidates of equal weight keep the order in which the service returned them.
        std::stable_sort(
            fExpectedVUv.begin(), fExpectedVUv.end(),
            [&](const QJWifiAPLocation& a, const QJWifiAPLocation& b) { return weight(a) > weight(b); });
    }
    // Applies to kept candidates too, because the box may have changed since they were fetched.
    // Those removed come back only with a new fetch.
    std::erase_if(fExpectedVUv, [this](const QJWifiAPLocation& ap) { return !inBox(ap); });
    QJ_FENCE_DEBUG("FenceCal: fetched, %{public}ld, VUv, forceFetchingExpectedVuv, %{public}d",
                   long(fExpectedVUv.size()), forceFetchingExpectedVuv);
    if (s.debug && s.debugVerbose)
        for (const QJWifiAPLocation& ap : fExpectedVUv)
            QJ_FENCE_DEBUG("FenceCal: expectedAp, %{private}s", ap.toString(0).c_str());

    std::set<QJMacAddress> chosen;
    const size_t cap = size_t(std::max(0, s.maxChosenVUv));
    // The passes end when every candidate is chosen; an address listed twice (a damaged access-point file)
    // is chosen once, so they are counted by address, or the passes would never end.
    std::set<QJMacAddress> distinct;
    for (const QJWifiAPLocation& ap : fExpectedVUv)
        distinct.insert(ap.macAddress());
    for (int pass = 0;; ++pass) {
        // With no candidates, or a cap of 0, this ends the loop before the first pass: nothing is
        // chosen and no score exists, the state for which calculateVUvForFences requests a
        // download.
        if (fChosenVUv.size() >= cap || fChosenVUv.size() >= distinct.size())
            break;
        for (const QJWifiAPLocation& ap : fExpectedVUv) {
            const size_t tileIndex = tileIndexOf(ap);
            Tile& tile = fTiles[tileIndex];
            // Tile counts carry over between passes while the quotas rise, so a tile refused in
            // one pass can take more in the next. A tile that starts at quota 0 gets its first
            // access point in the second pass at the earliest.
            if (!chosen.count(ap.macAddress()) && int64_t(tile.count) < tile.maxVuvPerTile) {
                ++tile.count;
                chosen.insert(ap.macAddress());
                fChosenVUv.push_back(ap);
                if (s.debug && s.debugVerbose)
                    QJ_FENCE_DEBUG(
                        "FenceCal: ap2Tile, %s, maxVuvPerTile, %2d, left, %4d, top, %4d, tile, %4d, "
                        "mac, %-24s, numVUv %4zu",
                        fence.identifier.c_str(), tile.maxVuvPerTile, int(tileIndex % size_t(fGridSize)),
                        int(tileIndex / size_t(fGridSize)), int(tileIndex),
                        ap.macAddress().toString().c_str(), fChosenVUv.size());
                if (fChosenVUv.size() == cap) {
                    addScore();
                    break;
                }
            }
        }
        // Scores the list as it stands after this pass. A pass that added nothing repeats the
        // previous count, and an empty list adds no score.
        addScore();
        // A quota from a huge factor setting starts at the largest int: it stays there.
        const int64_t step = pass < 9 ? 1 : int64_t(pass) + 1;
        // The first nine passes raise the quotas by 1, the tenth by 10, the eleventh by 11. A
        // quota of 0 thus reaches 9, then 19, then 30, so crowded tiles do not need one pass per
        // access point. Since the step is at least 1, every tile opens in the end and the loop
        // finishes.
        for (Tile& tile : fTiles)
            tile.maxVuvPerTile =
                int(std::min<int64_t>(int64_t(tile.maxVuvPerTile) + step, std::numeric_limits<int>::max()));
    }
    fChosenVUv.shrink_to_fit();
    fChosenVUvScores.shrink_to_fit();
    QJ_FENCE_DEBUG("FenceCal: chosen, %{private}lu, expected, %{private}lu, fence, %{private}s",
                   (unsigned long)fChosenVUv.size(), (unsigned long)fExpectedVUv.size(),
                   fence.description().c_str());
    if (s.debug && s.debugVerbose)
        for (size_t i = 0; i < fTiles.size(); ++i)
            QJ_FENCE_DEBUG("FenceCal: calTile, %2zu : %3d / %3zu, %.8lf, %.8lf, FF0000FF", i,
                           int(fTiles[i].count), fExpectedVUv.size(), fTiles[i].centerLatitude,
                           fTiles[i].centerLongitude);
    return true;
}

bool QJWifiFenceCalculator::addScore() {
    if (fChosenVUv.empty()) {
        QJ_FENCE_DEFAULT("#Warning fChosenVUv is empty");
        return false;
    }
    Score score;
    // Must be set before calculateScore, which reads it to know how many chosen access points to
    // count.
    score.numOfVuv = static_cast<uint32_t>(fChosenVUv.size());
    calculateScore(score);
    const Settings& s = settings();
    if (s.debug && s.debugVerbose)
        QJ_FENCE_DEBUG(
            "FenceCal: Adding score, fence, %{private}20s, score, %{private}.8lf, min, %{private}.8lf, "
            "avg, %{private}.8lf, max, %{private}.8lf, scores, %{private}lu, vuv, %{private}zu",
            fFence.identifier.c_str(), score.score, score.min, score.avg, score.max,
            (unsigned long)fChosenVUvScores.size(), fChosenVUv.size());
    fChosenVUvScores.push_back(score);
    return true;
}

// For each tile, combines the access points as independent chances: coverage is 1 minus the
// product of the misses. Two that give 0.3 and 0.2 leave 0.7 * 0.8 = 0.56 missed, so the coverage
// is 0.44. Only the first numOfVuv chosen access points count.
bool QJWifiFenceCalculator::calculateScore(Score& s) const {
    const double spread = settings().stdFactorMeters;
    double minimum = 1, maximum = 0, sum = 0;
    const size_t count = std::min<size_t>(s.numOfVuv, fChosenVUv.size());
    for (const Tile& tile : fTiles) {
        double miss = 1;
        for (size_t i = 0; i < count; ++i) {
            const QJWifiAPLocation& ap = fChosenVUv[i];
            const double d =
                localDistance(tile.centerLatitude, tile.centerLongitude, ap.latitude(), ap.longitude());
            const double g = QJStandardNormalDistribution(d / spread);
            // A value that is negative or not a number is left out of the product, as NaN would
            // spread to the sum and the score.
            if (g < 0 || std::isnan(g)) {
                QJ_FENCE_FAULT("bad QJStandardNormalDistribution(%{public}lf) = %{public}lf", d / spread, g);
                continue;
            }
            miss *= 1 - g;
        }
        const double coverage = 1 - miss;
        minimum = std::min(minimum, coverage);
        maximum = std::max(maximum, coverage);
        sum += coverage;
    }
    s.min = minimum;
    s.max = maximum;
    s.avg = fTiles.empty() ? 0 : sum / double(fTiles.size());
    // Averaging the worst tile with the mean penalizes gaps: coverages of 0.2, 0.5 and 0.8 give
    // (0.2 + 0.5) / 2 = 0.35, not 0.5.
    s.score = (s.min + s.avg) / 2;
    return true;
}

// calculate resets the index to -1, so a score is available only once the group selection has set
// it. Until then the caller gets an empty static score, which keeps the returned reference valid.
const QJWifiFenceCalculator::Score& QJWifiFenceCalculator::getChosenGroupScore() const {
    static const Score kEmpty;
    if (fChosenScoreIndex >= 0 && size_t(fChosenScoreIndex) < fChosenVUvScores.size())
        return fChosenVUvScores[size_t(fChosenScoreIndex)];
    QJ_FENCE_FAULT("dCOLLECT: no chosen score, was calculateGroup called?");
    return kEmpty;
}

// Adds the region to the first group that is near and of the same kind, or starts a new group. The
// search stops at the first match, so the order of the list and of the calls matters.
bool QJWifiFenceCalculator::addFenceToCombinedList(std::list<CombinedFence>& list, const Fence& fence,
                                                   bool isExit) {
    const bool fenceFine = fence.isFine();
    const bool fenceLarge = fence.isLarge();
    CombinedFence* joined = nullptr;
    for (CombinedFence& combined : list) {
        const double distance = combined.distanceTo(fence.latitude, fence.longitude);
        const bool near = distance <= kNearDistance;
        if (!near)
            continue;
        const bool combinedLarge = combined.isLarge();
        if (fenceFine && combined.isFine()) {
            QJ_FENCE_DEBUG("FenceCal: combine fine fence, distance, %{private}.1lf, %{private}s", distance,
                           fence.description().c_str());
            joined = &combined;
            break;
        }
        if (fenceLarge && combinedLarge) {
            QJ_FENCE_DEBUG("FenceCal: combine large fences, distance, %{private}.1lf, %{private}s", distance,
                           fence.description().c_str());
            joined = &combined;
            break;
        }
        // Two large regions have already joined above, so equality here means that neither is
        // large, and at least one of them is not fine.
        if (fenceLarge == combinedLarge) {
            const bool fineSizedUnthrottled =
                combined.effectiveDistance <= QJFenceManager_Type::kFineFenceRadius && !combined.throttled;
            // A fine-sized, unthrottled group with reference frame 2 accepts only a region that is
            // not fine, and with another frame only a fine one. Other groups accept no fine region
            // here. In both cases the frames must also be equal.
            if (fineSizedUnthrottled) {
                if (fenceFine != (combined.referenceFrame != 2))
                    continue;
            } else if (fenceFine) {
                continue;
            }
            if (fence.referenceFrame == combined.referenceFrame) {
                QJ_FENCE_DEBUG(
                    "FenceCal: combine non-fine non-large fence, distance, %{private}.1lf, %{private}s",
                    distance, fence.description().c_str());
                joined = &combined;
                break;
            }
        }
    }
    if (!joined) {
        QJ_FENCE_DEBUG("FenceCal: creating a new combined fence for, %{private}s",
                       fence.description().c_str());
        list.emplace_back();
        joined = &list.back();
    }
    joined->addFence(fence);
    // One exit member makes the whole group an exit group, and later entry members do not undo
    // that; calculate then widens the radius for all of them.
    joined->isExit = joined->isExit || isExit;
    QJ_FENCE_DEBUG("FenceCal: adding to, %{private}s, isExit, %{private}d", joined->description().c_str(),
                   joined->isExit);
    return true;
}

bool QJWifiFenceCalculator::removeFenceFromCombinedList(std::list<CombinedFence>& list,
                                                        const std::string& bundleId,
                                                        const std::string& identifier) {
    bool any = false;
    // The search goes on after a hit, so the region is removed from every group that holds it, and
    // a group left without members is dropped.
    for (auto it = list.begin(); it != list.end();) {
        if (it->removeFence(bundleId, identifier, "")) {
            any = true;
            QJ_FENCE_DEFAULT(
                "Fence: remove %{public}s/%{private}s from %{private}s, remaining fences, %{public}lu",
                bundleId.c_str(), identifier.c_str(), it->identifier.c_str(),
                (unsigned long)it->fences.size());
            if (it->fences.empty()) {
                QJ_FENCE_DEFAULT("Fence: kill combinedFence, %{private}s, remaining fences, %{public}lu",
                                 it->description().c_str(), (unsigned long)(list.size() - 1));
                // erase returns the next element, so the loop continues without the increment
                // below, which would skip a group.
                it = list.erase(it);
                continue;
            }
        }
        ++it;
    }
    return any;
}

// The centre is the members' mean, longitudes averaged as differences from the first member, so members
// on either side of the 0° or the 180° meridian give a centre between them.
bool QJWifiFenceCalculator::finalizeCombinedFencesList(std::list<CombinedFence>& list) {
    for (CombinedFence& combined : list) {
        if (combined.fences.empty()) {
            QJ_FENCE_FAULT("FenceCal: No fences");
            break;
        }
        const Fence& first = *combined.fences.begin();
        double latitude = 0, offset = 0;
        for (const Fence& member : combined.fences) {
            latitude += member.latitude;
            // Members at 179.9 and -179.8 give offsets of 0 and 0.3. Their mean, 0.15, puts the
            // centre at 180.05, which is brought back to -179.95 below.
            offset += deltaLongitude(first.longitude, member.longitude);
        }
        const double count = double(combined.fences.size());
        combined.latitude = latitude / count;
        combined.longitude = first.longitude + deltaLongitude(0, offset / count);
        if (combined.longitude > 180)
            combined.longitude -= 360;
        else if (combined.longitude <= -180)
            combined.longitude += 360;
        // Both distances take the largest member radius; calculate reads effectiveDistance as the
        // region's radius.
        combined.distance = combined.maxRadius;
        combined.effectiveDistance = combined.maxRadius;
    }
    return true;
}
