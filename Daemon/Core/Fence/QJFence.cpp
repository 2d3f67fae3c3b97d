/*
 * Implements the region values and the arithmetic on groups of them. A Fence fixes its effective
 * radius at construction, and that radius, not the requested one, decides whether it is fine and
 * how large its group becomes. CombinedFence keeps members in a set ordered by identity and takes
 * its own position, key and radius from them as they come and go. The tail probability at the end
 * is a plain table lookup.
 */
#include "Daemon/Core/Fence/QJFence.h"

#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Daemon/Core/Fence/QJStandardNormalTable.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"

#include <cstdio>
#include <mutex>
#include <utility>

PVLogRef QJFenceLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "GeoFencing");
    return log;
}

PVLogRef QJBeaconFenceLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Proximity");
    return log;
}

namespace QJFenceManager_Type {

namespace {
// Sums of longitudes are kept in [0, 360), as the group's centre is computed from them.
double positiveLongitude(double longitude) {
    // Keeps neighbours across the 180 degree line together: 179 and -179 add up as 179 + 181 =
    // 360, whose mean is 180, not 0.
    return longitude < 0 ? longitude + 360 : longitude;
}
} // namespace

const char* fenceStatusToString(int32_t status) {
    switch (status) {
    case Unknown:
        return "(Unknown)";
    case Inside:
        return "(Inside)";
    case Outside:
        return "(Outside)";
    case Invalid:
        return "(Invalid)";
    default:
        return "---";
    }
}

Fence::Fence() : timestamp(PVAbsoluteTimeGetCurrent()) {}

Fence::Fence(std::string bundle, std::string name, std::string onBehalf)
    : bundleId(std::move(bundle)), identifier(std::move(name)), onBehalfBundleId(std::move(onBehalf)),
      timestamp(PVAbsoluteTimeGetCurrent()) {}

Fence::Fence(std::string bundle, std::string name, std::string onBehalf, double lat, double lon,
             double radius, double accuracy, int32_t key)
    : bundleId(std::move(bundle)), identifier(std::move(name)), onBehalfBundleId(std::move(onBehalf)),
      latitude(lat), longitude(lon), distance(radius), effectiveDistance(radius), desiredAccuracy(accuracy),
      timestamp(PVAbsoluteTimeGetCurrent()), fenceKey(key) {
    // A requested 30 m keeps distance 30 but gets effectiveDistance 100. A negative radius is not
    // raised, so it stays recognisable as unset.
    if (distance >= 0 && distance < 100 && bundleId != kUnraisedRadiusBundle)
        effectiveDistance = 100;
}

bool Fence::isFine() const {
    // Exactly 400 m still counts as fine, but a throttled region does not, however small.
    return effectiveDistance <= kFineFenceRadius && !throttled && referenceFrame != 2;
}

bool operator<(const Fence& a, const Fence& b) {
    // Later names matter only when the earlier ones are equal: on-behalf "a" with bundle "z" sorts
    // before on-behalf "b" with bundle "c". Coordinates and radius take no part, so a set treats
    // fences with equal names as one member.
    if (int c = a.onBehalfBundleId.compare(b.onBehalfBundleId))
        return c < 0;
    if (int c = a.bundleId.compare(b.bundleId))
        return c < 0;
    return a.identifier.compare(b.identifier) < 0;
}

std::string Fence::description() const {
    // Only the numeric part is bounded by the buffer; the names are joined outside it and are not
    // cut. Flags 3 print as "EX", flags 2 as "-X".
    char numbers[512];
    std::snprintf(numbers, sizeof numbers,
                  ", latitude, %13.8f, longitude, %.8f, refFrame, %d, distance, %.1f, eFistance, %.1f, "
                  "lStatus, %s, lDown, %.1f, time, %.1f, ctime, %.1f, flags, %c%c, key, %d, throttled, %c",
                  latitude, longitude, referenceFrame, distance, effectiveDistance,
                  fenceStatusToString(lastStatus), lastDownloadTime, timestamp, changeTime,
                  (monitorFlags & 1) ? 'E' : '-', (monitorFlags & 2) ? 'X' : '-', fenceKey,
                  throttled ? 'Y' : 'N');
    return "Fence, [" + onBehalfBundleId + "]/" + bundleId + "/" + identifier + numbers;
}

CombinedFence::CombinedFence() : Fence("CombinedFence", "", "") {}

void CombinedFence::addFence(const Fence& fence) {
    PV_ASSERT_MSG(fence.hasFenceKey(), "CombinedFence addFence without key");
    fences.insert(fence);
    latitudeSum += fence.latitude;
    longitudeSum += positiveLongitude(fence.longitude);
    maxRadius = std::max(maxRadius, fence.effectiveDistance);
    // The first member lends the group its position and key, and later ones leave these alone. One
    // throttled member is enough to throttle the group.
    if (fences.size() == 1) {
        identifier = fence.identifier;
        latitude = fence.latitude;
        longitude = fence.longitude;
        referenceFrame = fence.referenceFrame;
        desiredAccuracy = fence.desiredAccuracy;
        lastDownloadTime = fence.lastDownloadTime;
        fenceKey = fence.fenceKey;
        throttled = fence.throttled;
    } else if (fence.throttled) {
        throttled = true;
    }
    distance = maxRadius;
    effectiveDistance = maxRadius;
    lastDownloadTime = std::max(lastDownloadTime, fence.lastDownloadTime);
}

bool CombinedFence::removeFence(const std::string& bundle, const std::string& name,
                                const std::string& onBehalf) {
    // A maximum cannot be undone by subtraction, so it is rebuilt from the remaining members:
    // without the 250 m one, 100 and 250 fall back to 100.
    maxRadius = 0;
    // The temporary carries only names, which is enough because the set compares nothing else.
    const bool removed = fences.erase(Fence(bundle, name, onBehalf)) != 0;
    bool anyThrottled = false;
    for (const Fence& member : fences) {
        maxRadius = std::max(maxRadius, member.effectiveDistance);
        anyThrottled = anyThrottled || member.throttled;
    }
    if (removed) {
        // DBL_MAX marks the sums as no longer valid. Adding an ordinary coordinate to it rounds
        // back to DBL_MAX, so a later addFence does not clear the mark.
        latitudeSum = DBL_MAX;
        longitudeSum = DBL_MAX;
        if (!fences.empty()) {
            // This is the first member in identity order, not the earliest one added.
            const Fence& first = *fences.begin();
            identifier = first.identifier;
            latitude = first.latitude;
            longitude = first.longitude;
            desiredAccuracy = first.desiredAccuracy;
            fenceKey = first.fenceKey;
        } else {
            QJ_FENCE_DEFAULT("Fence: fence, %{private}s, became empty", identifier.c_str());
        }
    }
    throttled = anyThrottled;
    distance = maxRadius;
    effectiveDistance = maxRadius;
    return removed;
}

namespace {
// One geodesy object for every combined fence of the process; its cache is guarded here.
double sharedDistance(double lat1, double lon1, double lat2, double lon2) {
    static std::mutex mutex;
    static QJDistanceCalc calc;
    std::lock_guard<std::mutex> lock(mutex);
    return calc.calculateDistanceBetweenCoordinates(lat1, lon1, lat2, lon2, 0);
}
} // namespace

double CombinedFence::distanceTo(double lat, double lon) const {
    // Measures to the same member that removeFence promotes, not to a mean of the group.
    if (!fences.empty()) {
        const Fence& first = *fences.begin();
        return sharedDistance(lat, lon, first.latitude, first.longitude);
    }
    const double d = sharedDistance(lat, lon, latitude, longitude);
    QJ_FENCE_DEFAULT("#Warning Fence: why is this used?, %{private}s, %{private}lf", description().c_str(),
                     d);
    return d;
}

bool getFenceKeysForCombinedFence(const CombinedFence& combined, std::vector<int32_t>& keys) {
    keys.clear();
    for (const Fence& fence : combined.fences) {
        PV_ASSERT_MSG(fence.hasFenceKey(), "getFenceKeysForCombinedFence fence without key");
        keys.push_back(fence.fenceKey);
    }
    keys.shrink_to_fit();
    return !keys.empty();
}

} // namespace QJFenceManager_Type

double QJStandardNormalDistribution(double x) {
    if (x < 0)
        return -1;
    if (x == 0)
        return 1;
    if (x > 5)
        return 0;
    if (!(x <= 5))
        return -1; // not a number: no probability, as for a negative argument
    // Truncation picks the lower entry: 1.03 / 0.02 is 51.5 and reads entry 51. The checks above
    // must come first, since converting a negative number or NaN to size_t is undefined.
    const auto index = static_cast<size_t>(x / 0.02);
    return index < kQJStandardNormalTableSize ? kQJStandardNormalTable[index] : 0;
}
