/*
 * Turns located access points into one position by filtering, pruning and averaging them.
 * calculateWifiCentroidRssiMaxreach copies the given locations into Entry records, which it can
 * drop, sort and rewrite without touching the caller's list. The copies pass the hint filter, are
 * sorted by signal and cut to kMaxAccessPoints, then lose outliers until the rest fit the allowed
 * extent. What remains is averaged with weight(), and the spread around that average feeds the
 * accuracy. Longitudes must be unwrapped before an extent or mean is taken, and are brought back
 * to at most 180 only at the end.
 */
#include "Daemon/Positioning/XPlatform/QJLocationCalculator.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

PVLogRef positionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "WifiPosition");
    return log;
}

// The calculator caches radii per reference latitude, so each thread keeps its own: the Wi-Fi logic's
// silo and any other caller never share one.
QJDistanceCalc& distanceCalc() {
    thread_local QJDistanceCalc calc;
    return calc;
}

// A working copy of one access point. Its longitude may be moved above 180 by unwrapLongitudes,
// and the two weights stay 0 until the averaging step fills them.
struct Entry {
    double latitude;
    double longitude;
    double altitude;
    int32_t score;
    double horizontalAccuracy;
    double verticalAccuracy;
    int32_t channel;
    int32_t reach;
    int32_t rssi;
    double scanTime;
    float weightH = 0;
    float weightV = 0;
};

// The values are matched to the fields by position, so their order must follow Entry. rawScore()
// is used because score() asserts that a score is set; a missing one is -1 and sorts behind real
// scores at equal signal.
Entry entryFrom(const QJWifiAPLocation& ap) {
    return Entry{ap.latitude(),         ap.longitude(), ap.altitude(), ap.rawScore(), ap.horizontalAccuracy(),
                 ap.verticalAccuracy(), ap.channel(),   ap.reach(),    ap.rssi(),     ap.scanTime()};
}

// Sets the "no position" answer. Paths that find no position return it as it is, so the -1
// accuracies are what a caller tests.
void resetResult(QJDaemonLocation& location) {
    location = QJDaemonLocation{};
    location.suitability = kQJLocationSuitabilityAny;
    location.coordinate = {0, 0};
    location.horizontalAccuracy = -1;
    location.verticalAccuracy = -1;
    location.altitude = -500;
    location.timestamp = -1;
    location.lifespan = -1;
    location.type = 0;
    location.rawCoordinate = {0, 0};
    location.rawCourse = -1;
    location.floor = kQJLocationFloorUnknown;
    location.integrity = 0;
    location.referenceFrame = 0;
    location.rawReferenceFrame = 0;
}

std::string hintText(const QJDaemonLocation& hint) {
    std::string text;
    QJDaemonLocationToString(text, hint);
    return text;
}

// Rewrites the longitudes in the representation with the smallest span: the cut goes into the widest
// gap between them, so a cluster that straddles the 180th meridian is contiguous (its eastern half then
// lies above 180) and extents, means and distances come out as they would anywhere else. The
// representation leaves the longitudes as they are unless another one is strictly narrower. True when
// a longitude was moved.
bool unwrapLongitudes(std::vector<Entry>& entries) {
    auto eastOf = [](double from, double to) { // degrees from `from` eastwards to `to`, in [0, 360)
        // fmod keeps the sign of its argument, hence the correction below. From 179.9 to -179.9
        // the difference is -359.8, which becomes 0.2.
        double d = std::fmod(to - from, 360.0);
        if (d < 0)
            d += 360;
        return d < 360 ? d : 0; // a hair west of `from` rounds to 360: it is at `from`
    };
    // entries must not be empty.
    double minLon = entries[0].longitude, maxLon = minLon;
    for (const Entry& e : entries) {
        minLon = std::min(minLon, e.longitude);
        maxLon = std::max(maxLon, e.longitude);
    }
    double bestSpan = maxLon - minLon;
    const Entry* west = nullptr;
    // Tries each longitude as the western edge. For 179.9 and -179.9 the plain span is 359.8, but
    // from 179.9 eastwards it is 0.2, so the pair becomes 179.9 and 180.1.
    for (const Entry& candidate : entries) {
        double span = 0;
        for (const Entry& e : entries)
            span = std::max(span, eastOf(candidate.longitude, e.longitude));
        // The margin keeps rounding noise from counting as a narrower span and causing a pointless
        // rewrite.
        if (span < bestSpan - 1e-9) {
            bestSpan = span;
            west = &candidate;
        }
    }
    if (!west)
        return false;
    PVLOG_DEBUG(positionLog(), "WIFI_LOC: apply b360repr, min, %.1lf, max, %.1lf", minLon, maxLon);
    // The westernmost longitude is kept in (-180, 180], so every longitude stays below 540 whatever
    // earlier passes did.
    double westLon = west->longitude;
    double turn = westLon > 180 ? -360 : 0;
    // Uses the copy westLon, since west points into entries and this loop rewrites that element
    // too.
    for (Entry& e : entries)
        e.longitude = westLon + eastOf(westLon, e.longitude) + turn;
    return true;
}

} // namespace

// a drops below 1 once accuracy exceeds K; r falls with reach, which counts as at least 300, so r
// is at most about 0.58; s runs from 1 at an RSSI of -50 to about 0.05 at -95. The base equals a *
// (r + s * (1 - r)): a strong signal earns a in full, a weak one falls towards a * r. With
// accuracy 20 and reach 300, -50 gives 1 and -95 about 0.60.
double QJLocationCalculator::weight(int32_t rssi, double reach, double accuracy, double age) {
    constexpr double K = 28.284271247461902; // 20·√2 m
    // Written as a negation so that a NaN age also becomes 0, like that of a scan time later than
    // now.
    if (!(age > 0))
        age = 0;
    if (age >= 5)
        return 0;
    double a = std::exp(-(std::max(accuracy, K) - K) / 100);
    double r = std::exp(-(std::max(reach, 300.0) - K) / 500);
    double clamped = std::clamp<double>(rssi, -95, -50);
    double s = std::exp((clamped + 50) / 15);
    double base = a * r + s * (a - a * r);
    // Full weight during the first second, then a decay: a factor of about 0.82 at 2 s and 0.55 at
    // 4 s.
    return age < 1 ? base : base * std::exp(-(age - 1) / 5);
}

void QJLocationCalculator::calculateWifiCentroidRssiMaxreach(const std::vector<QJWifiAPLocation>& apLocations,
                                                             uint32_t& numberOfVuvUsed,
                                                             const QJDaemonLocation& hint,
                                                             QJDaemonLocation& location, double now,
                                                             double maxClusterExtent) {
    // Comes before hint is read, so hint and location must not be the same object.
    resetResult(location);
    numberOfVuvUsed = 0;
    if (apLocations.empty())
        return;
    QJDistanceCalc& calc = distanceCalc();

    double hintRadius = hint.horizontalAccuracy;
    // A precise hint is widened to 35000; a negative radius is left alone and turns the filter off
    // below.
    if (hintRadius >= 0 && hintRadius < 35000)
        hintRadius = 35000;
    double hintAge = now - hint.timestamp;
    // The hint is consulted only when few access points could outvote a misplaced one, and only
    // while it is at most 900 s old. A Wi-Fi hint also needs a confidence above 65.
    bool hintFilter = hintRadius >= 0 && apLocations.size() <= 4 && hintAge <= 900 &&
                      (hint.type != kQJLocationTypeWifi || hint.confidence > 65);

    std::vector<Entry> entries;
    entries.reserve(apLocations.size());
    if (hintFilter) {
        double hintLat = hint.coordinate.latitude, hintLon = hint.coordinate.longitude;
        for (const QJWifiAPLocation& ap : apLocations) {
            double d =
                calc.calculateDistanceBetweenCoordinates(hintLat, hintLon, ap.latitude(), ap.longitude(), 0);
            // Kept if the hint's circle and the access point's own circle can touch. With a hint
            // accuracy of 50 and a reach of 300 above the accuracy, the limit is 35000 + 300.
            if (d - std::max<double>(ap.horizontalAccuracy(), ap.reach()) - hintRadius <= 0) {
                entries.push_back(entryFrom(ap));
            } else {
                QJ_COMMON_LOG(
                    positionLog(), kPVLogTypeDefault, 2,
                    "#Warning WIFI_LOC: filtered by location hint, ap, %{private}s, hint, %{private}s",
                    ap.toString(now).c_str(), hintText(hint).c_str());
            }
        }
        // If the hint rules out all of several access points, the hint is the one disbelieved and
        // they all come back.
        if (apLocations.size() > 1 && entries.empty()) {
            QJ_COMMON_LOG(positionLog(), kPVLogTypeDefault, 2, "#Warning WIFI_LOC: revert hint, %lu, %lu",
                          (unsigned long)apLocations.size(), (unsigned long)entries.size());
            for (const QJWifiAPLocation& ap : apLocations)
                entries.push_back(entryFrom(ap));
        }
    } else {
        for (const QJWifiAPLocation& ap : apLocations)
            entries.push_back(entryFrom(ap));
    }

    // Strongest first, so the cut to kMaxAccessPoints below drops the weakest. Full ties keep the
    // caller's order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.rssi != b.rssi)
            return a.rssi > b.rssi;
        return a.score > b.score;
    });
    if (entries.size() > kMaxAccessPoints)
        entries.resize(kMaxAccessPoints);

    // Stays set once a pass has moved a longitude, because values above 180 can outlast the
    // removal of the entry that caused the move.
    bool b360 = false;
    bool estimate = false;
    if (entries.size() >= 2) {
        for (int pass = 0;; ++pass) {
            // Again on every pass: removing an outlier can open a wider gap elsewhere.
            if (unwrapLongitudes(entries))
                b360 = true;
            double minLat = entries[0].latitude, maxLat = minLat;
            double minLon = entries[0].longitude, maxLon = minLon;
            double sumLat = 0, sumLon = 0, sumAlt = 0;
            for (const Entry& e : entries) {
                minLat = std::min(minLat, e.latitude);
                maxLat = std::max(maxLat, e.latitude);
                minLon = std::min(minLon, e.longitude);
                maxLon = std::max(maxLon, e.longitude);
                sumLat += e.latitude;
                sumLon += e.longitude;
                sumAlt += e.altitude;
            }
            double n = double(entries.size());
            double meanLat = sumLat / n, meanLon = sumLon / n, meanAlt = sumAlt / n;
            // The diagonal of the bounding box, corner to corner, not the largest distance between
            // two access points.
            double extent = calc.calculateDistanceBetweenCoordinates(minLat, minLon, maxLat, maxLon, meanAlt);
            if (extent <= maxClusterExtent) {
                estimate = true;
                break;
            }
            size_t farthest = 0;
            // Below any real distance, so the first entry is taken even when it lies exactly on
            // the mean.
            double farthestDistance = -1;
            for (size_t i = 0; i < entries.size(); ++i) {
                double d = calc.calculateDistanceBetweenCoordinates(meanLat, meanLon, entries[i].latitude,
                                                                    entries[i].longitude, meanAlt);
                if (d > farthestDistance) {
                    farthestDistance = d;
                    farthest = i;
                }
            }
            entries.erase(entries.begin() + long(farthest));
            // After the last permitted removal, or with one entry left, the loop ends without
            // measuring again and estimate stays false. Two access points too far apart therefore
            // give no position rather than an arbitrary one of the two.
            if (pass == kMaxOutlierPasses - 1 || entries.size() <= 1)
                break;
        }
    }

    if (estimate) {
        double sumWH = 0, sumWHLat = 0, sumWHLon = 0, sumHaccWH = 0, sumWV = 0, sumAltWV = 0, sumVaccWV = 0;
        for (Entry& e : entries) {
            double age = now - e.scanTime;
            double wH = weight(e.rssi, e.reach, e.horizontalAccuracy, age);
            // Entries without a vertical accuracy take no part in the altitude.
            double wV = e.verticalAccuracy > 0 ? weight(e.rssi, e.reach, e.verticalAccuracy, age) : 0;
            e.weightH = float(wH);
            e.weightV = float(wV);
            sumWH += wH;
            sumWHLat += wH * e.latitude;
            sumWHLon += wH * e.longitude;
            if (e.verticalAccuracy > 0) {
                sumHaccWH += e.horizontalAccuracy * e.weightH;
                sumWV += e.weightV;
                sumAltWV += e.altitude * e.weightV;
                sumVaccWV += e.verticalAccuracy * e.weightV;
            }
        }
        // The sums are 0 when all entries are at least 5 s old; the guards avoid a division by
        // zero, and the accuracy below then becomes -1.
        double lat = sumWH > 0 ? sumWHLat / sumWH : 0;
        double lon = sumWH > 0 ? sumWHLon / sumWH : 0;
        double alt = sumWV > 0 ? sumAltWV / sumWV : 0;
        double sumDistWH = 0, sumAltDiffWV = 0;
        for (const Entry& e : entries) {
            sumDistWH +=
                calc.calculateDistanceBetweenCoordinates(lat, lon, e.latitude, e.longitude, alt) * e.weightH;
            sumAltDiffWV += std::fabs(alt - e.altitude) * e.weightV;
        }
        location.coordinate = {lat, lon};
        location.altitude = alt;
        // Averages two terms and scales by 0.75: with sumHaccWH / sumWH at 40 and a weighted mean
        // distance of 20, the result is (20 + 10) * 0.75 = 22.5.
        location.horizontalAccuracy =
            sumWH > 0 ? ((sumHaccWH / sumWH) * 0.5 + (sumDistWH / sumWH) * 0.5) * 0.75 : -1;
        location.verticalAccuracy =
            sumWV > 0 ? ((sumAltDiffWV / sumWV) * 0.5 + (sumVaccWV / sumWV) * 0.5) * 0.75 : -1;
        location.referenceFrame = kQJLocationReferenceFrameWGS84;
        numberOfVuvUsed = uint32_t(entries.size());
    } else if (apLocations.size() == 1) {
        // A lone access point is read from the input, not from entries, so it is reported whatever
        // the hint filter decided.
        const QJWifiAPLocation& ap = apLocations.front();
        location.coordinate = {ap.latitude(), ap.longitude()};
        location.altitude = ap.altitude();
        location.verticalAccuracy = ap.verticalAccuracy();
        location.horizontalAccuracy = std::max(ap.horizontalAccuracy(), kSingleApMinimumAccuracy);
        location.referenceFrame = kQJLocationReferenceFrameWGS84;
        numberOfVuvUsed = 1;
    }

    if (b360) {
        // Undoes the unwrapping: a centroid at 180.05 is reported as -179.95.
        while (location.coordinate.longitude > 180)
            location.coordinate.longitude -= 360;
        PVLOG_DEBUG(positionLog(), "WIFI_LOC: apply b360repr, %{private}14.8lf, %{private}14.8lf",
                    +location.coordinate.latitude, +location.coordinate.longitude);
    }
}
