/*
 * Makes two decisions for a fence, both without state of their own. One turns a single fix into
 * Inside, Outside or the unchanged last status, by comparing an accuracy-corrected distance with
 * an entry and an exit radius. The other collects the technologies a fence needs, from the
 * coarsest up, and stops once one suffices. The record is read and not written, so the caller has
 * to store the result.
 */
#include "Daemon/Core/Fence/QJFenceMonitorLogic.h"

#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Logging/Legacy/QJLog.h"
#include "Shared/Logging/QJJsonLogging.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>

namespace QJFenceMonitorLogic {

namespace {
using namespace QJFenceManager_Type;

// Groups the location types that are judged by the same margins; None means that the fix must not
// change the status.
enum class FixClass { None, Gnss, Wifi, Cell, Lac, CoarseGnss, Pipelined };

FixClass classOf(int32_t type) {
    switch (type) {
    case kQJLocationTypeGPS:
    case kQJLocationTypeNMEA:
    case kQJLocationTypeAccessory:
        return FixClass::Gnss;
    case kQJLocationTypeWifi:
        return FixClass::Wifi;
    case kQJLocationTypeCell:
        return FixClass::Cell;
    case kQJLocationTypeLAC:
        return FixClass::Lac;
    case kQJLocationTypeGPSCoarse:
        return FixClass::CoarseGnss;
    case kQJLocationTypePipelined:
    case kQJLocationTypeWifi2:
        return FixClass::Pipelined; // pipelined and the second Wi-Fi type judge alike
    default:
        return FixClass::None;
    }
}

double notNegative(double value) {
    return value <= 0 ? 0 : value;
}
} // namespace

void writeUnsupportedLocationTypeRecord(std::ostream& out, double time, const char* function, const char* file,
                                        int line, uint32_t type) {
    {
        QJJsonObjectWriter writer(out);
        QJ::Log::writeJsonRecord(writer, 0, "QJFenceMonitorLogic", function, time, "unsupported location type");
        writer.add("file", file, "line", line, "type", type);
    }
    // The writer's scope has ended by now, so whatever its destructor writes still lands before
    // the newline.
    out << "\n";
}

// Works in four steps: adjust the accuracy (A), set entry and exit radius (E, X), correct the
// distance (D), then compare. Fixes that cannot be judged return the last status, apart from the
// legacy Wi-Fi type, which throws.
int32_t getStatusFromLocation(const QJDaemonLocation& location, const Fence& fence,
                              const FenceMonitoringStatus& record, double d, bool isWifiPowered) {
    const int32_t L = record.lastStatus;
    if (location.type == kQJLocationTypeUnknown) {
        std::string text;
        QJDaemonLocationToString(text, location);
        QJ_FENCE_ERROR("Fence: location, why are you unknown?, %{private}s", text.c_str());
        return L;
    }
    if (location.type == kQJLocationTypeWifiLegacy) {
        {
            // One whole record in the log file, whatever other threads log meanwhile.
            QJ::Log::logfile_streambuf buffer;
            std::ostream out(&buffer);
            // The source path from the tree's root, not the build machine's.
            writeUnsupportedLocationTypeRecord(out, PVAbsoluteTimeGetCurrent(), __PRETTY_FUNCTION__,
                                               "Daemon/Core/Fence/QJFenceMonitorLogic.cpp", __LINE__,
                                               uint32_t(location.type));
        }
        throw std::logic_error("unsupported location type");
    }
    const FixClass fix = classOf(location.type);
    if (fix == FixClass::None)
        return L;
    const double h = location.horizontalAccuracy;
    if (h < 0)
        return L;
    const double R = fence.effectiveDistance;
    const bool large = R >= kLargeFenceRadius;
    const bool inside = L == Inside, outside = L == Outside;

    double A = h;
    switch (fix) {
    case FixClass::Gnss:
    case FixClass::CoarseGnss:
        // An accuracy of 5 gives 30, raised to 65 if Wi-Fi is on and the last status is not
        // Outside; 20 gives 120 and stays.
        A = 6 * h;
        if (isWifiPowered && !outside && A <= 65)
            A = 65;
        break;
    case FixClass::Wifi:
        // Unless last Inside, accuracies up to 150 all count as 65: 20 is raised and 140 lowered.
        if (!inside && h <= 150)
            A = 65;
        break;
    case FixClass::Cell:
    case FixClass::Lac:
        // The accuracy that a cell or location-area fix reports is replaced by a fixed 3500.
        A = 3500;
        break;
    case FixClass::Pipelined:
        A = 3 * h;
        break;
    case FixClass::None:
        break;
    }

    double E = R, X = R;
    if (large) {
        // The gap moves against the last status, so that a fix near the edge does not flip it.
        // Taking R = 100000 as large and A = 300, entry needs less than 99200 and exit more than
        // 100800; with no known status 99700 divides the two.
        E = X = outside ? R - A - 500 : inside ? R + A + 500 : R - A;
    } else if (!inside && !outside) {
        if (isWifiPowered && (fix == FixClass::Cell || fix == FixClass::Lac || fix == FixClass::CoarseGnss)) {
            // No distance is below 0, so these coarse fixes cannot give a first Inside. A cell fix
            // at R = 200 gives Outside beyond 3500 + 7000 + 200 = 10700.
            E = 0;
            X = A + 7000 + R;
        }
    } else {
        E = fix == FixClass::CoarseGnss ? R * 0.5 : R;
        switch (fix) {
        case FixClass::Gnss:
        case FixClass::Pipelined:
            X = isWifiPowered ? R + 30 : R + 100;
            break;
        case FixClass::Wifi:
            X = R;
            break;
        case FixClass::Cell:
            // At R = 200 with Wi-Fi on, exit needs more than 13700. With it off the radius is
            // 1200, but D is then d - 3500, so d must pass 4700.
            X = isWifiPowered ? A + 10000 + R : R + 1000;
            break;
        case FixClass::Lac:
            X = isWifiPowered ? A + 10000 + R : A + 20000 + R;
            break;
        case FixClass::CoarseGnss:
            X = R + 1000;
            break;
        case FixClass::None:
            break;
        }
    }
    // An entry radius clamped to 0 cannot be entered: a large fence last Outside stays so when A +
    // 500 reaches R.
    E = notNegative(E);
    X = notNegative(X);

    double D = d;
    // Takes k times the accuracy off the distance, not going below 0; a negative k adds it
    // instead.
    auto corrected = [&](double k) { return A * k > d ? 0.0 : d - A * k; };
    if (!large) {
        switch (fix) {
        case FixClass::Gnss:
        case FixClass::Wifi:
        case FixClass::Pipelined: {
            double k = 1;
            // Last Outside, R = 100, Wi-Fi fix with A = 65 at d = 120: D = 87.5, so it enters.
            // With A = 250 the accuracy is added, and even d = 10 gives 260, so a vague fix cannot
            // enter.
            if (outside)
                k = A <= 200 ? 0.5 : -1;
            else if (inside && A <= 200)
                k = 1.2;
            D = corrected(k);
            break;
        }
        case FixClass::Cell:
        case FixClass::Lac:
            // With Wi-Fi on, the exit radius already contains A, so subtracting it here would
            // count it twice.
            D = isWifiPowered ? d : corrected(1);
            break;
        case FixClass::CoarseGnss:
            D = corrected(outside ? -1 : 1);
            break;
        case FixClass::None:
            break;
        }
    }

    const bool g = fix == FixClass::Gnss || fix == FixClass::CoarseGnss;
    const std::string name = fence.bundleId + "/" + fence.identifier;
    QJ_FENCE_DEBUG(
        "Fence: getStatusFromLocation, %{private}s, fix, %c%c%c%c%c, isWifiPowered, %{public}d,  "
        "effectiveDistance, %{public}.2lf, distance, %{public}.1f, entryRadius, %{private}.1f, "
        "exitRadius, %{private}.1f, adjDist, %{private}.1lf, adjHorAcc, %{private}.1lf, origHorAcc, "
        "%{public}.1lf",
        name.c_str(), g ? 'G' : '.', location.type == kQJLocationTypePipelined ? 'P' : '.',
        fix == FixClass::Wifi || location.type == kQJLocationTypeWifi2 ? 'W' : '.',
        fix == FixClass::Cell ? 'C' : '.', fix == FixClass::Lac ? 'L' : '.', isWifiPowered, R, d, E, X, D, A,
        h);

    int32_t C = L;
    if (D < E && !inside)
        C = Inside;
    else if (D > X && !outside)
        C = Outside;
    // A cell fix may confirm or end a stay but not begin one; a location-area fix, below, can do
    // no more than end the stay in a fence that is not large.
    if (fix == FixClass::Cell && C == Inside)
        C = L;
    if (fix == FixClass::Lac && (large || !inside))
        C = L;

    if (C == Inside && !inside) {
        QJ_FENCE_DEFAULT("Fence status changed to Inside, distToCenter, %{private}.1lf, %{private}s", d,
                         name.c_str());
        return Inside;
    }
    if (C == Outside && !outside) {
        QJ_FENCE_DEFAULT("Fence status changed to Outside, distToCenter, %{private}.1lf, %{private}s", d,
                         name.c_str());
        return Outside;
    }
    QJ_FENCE_DEBUG("Fence status remained unchanged, distToCenter, %{private}.1lf, %{private}s", d,
                   name.c_str());
    // C equals the last status here, as both kinds of change have returned above.
    return C;
}

MonitoringTechOptions chooseTechLevel(const Fence& fence, const FenceMonitoringStatus& record,
                                      const QJDaemonLocation& location, MonitoringTechOptions available,
                                      const FencePredicate& lacTest, const FencePredicate& cellTest,
                                      const FencePredicate& wifiAction) {
    using namespace QJFenceMonitor_Type;
    MonitoringTechOptions chosen = 0;
    // The settled bit does not depend on `available` and is kept by every return below. It is
    // wanted while a conservative entry is Inside but not yet confirmed as settled.
    if ((fence.monitorFlags & kFenceFlagEntry) && (fence.monitorFlags & kFenceFlagConservativeEntry) &&
        record.lastStatus == Inside && record.settledInsideStatus != kSettledStateYes)
        chosen |= kMonitoringTechSettled;
    if ((available & kMonitoringTechPipeline) && fence.isLarge())
        return chosen | kMonitoringTechPipeline;
    if (available & kMonitoringTechLac) {
        chosen |= kMonitoringTechLac;
        // Bits add up: a fence that fails this test keeps the location-area bit and gains the next
        // technology as well.
        if (lacTest(fence, location))
            return chosen;
    }
    if (available & kMonitoringTechCell) {
        chosen |= kMonitoringTechCell;
        if (cellTest(fence, location))
            return chosen;
    }
    // The action is called for its effect; its result is ignored and cannot keep the Wi-Fi bit
    // out.
    if (fence.isFine() && (available & kMonitoringTechWifi)) {
        (void)wifiAction(fence, location);
        chosen |= kMonitoringTechWifi;
    }
    // May be 0 when nothing suitable is available, so callers must accept an empty set.
    return chosen;
}

} // namespace QJFenceMonitorLogic
