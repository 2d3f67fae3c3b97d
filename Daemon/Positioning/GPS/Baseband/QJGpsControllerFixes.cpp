// The fix record's operations of the baseband GPS controller: the per-fix log, the GPS-time regression
// warning, the sample time-stamp repair, the gyroscope spike filter, accuracy rounding, the confidence and
// integrity grading and the emergency metric.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsController.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Positioning/GPS/Utilities/QJGpsApnUtilities.h"
#include "Daemon/Positioning/Heron/QJPGnssAssistance.pb.h"
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Platform/Alerts/PVAlerts.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cmath>
#include <cstdio>

namespace {

// Processes what surrounds a GPS fix: it logs the fix against the previous one, watches GPS time,
// cleans motion sensor samples, grades accuracy and reports the emergency session. The logging and
// time checks compare with state kept from the fix before, so they depend on running once per fix
// and, for the log, before the new fix replaces fLastLocation. The sensor helpers change the
// caller's sample arrays in place, and the spike filter carries the last sample of one block into
// the next. The emergency metric takes its network codes from the serving cell, when one is found.
PVLogRef fixLog() {
    static PVLogRef handle = PVLogCreate("com.veltrix.vantaged.Legacy", "Location_deprecated");
    return handle;
}

PVLogRef emergencyLog() {
    // The function-local static creates the handle on first use, once, even with several threads.
    static PVLogRef handle = PVLogCreate("com.veltrix.vantaged.Position", "Emergency");
    return handle;
}

// The fix lines go to the legacy location category, and to the legacy log's "LOCATION" when it is on.
#define GPS_FIX_LOG(format, ...)                                                                             \
    do {                                                                                                     \
        PVLOG_WITH_TYPE(fixLog(), kPVLogTypeDebug, format __VA_OPT__(, ) __VA_ARGS__);                       \
        if (QJCommonLogIsEnabled(kQJCommonLogCategoryLocation, 2))                                           \
            QJCommonLogWrite("LOCATION", 1, 1, 2, __PRETTY_FUNCTION__,                                       \
                             format "\n" __VA_OPT__(, ) __VA_ARGS__);                                        \
    } while (0)

// The fields every fix line ends with, from "Week" on.
#define GPS_FIX_TAIL                                                                                         \
    ",Week,%u,TowMs,%u,Undulation,%.3f,SpeedAccuracy,%.3lf,CourseAccuracy,%.4lf,A,%.3f,B,%.3f,AZ,%.4f,"      \
    "HDOP,%.1f,VDOP,%.1f,ODOM,%.3f,LP,%d,SA,%d,R,%d,VTOW,%d,CTOW,%d,TUNC,%.3f,NS,%d,MS,%d,"                  \
    "AgeOfPowerMode,%.1lf,SQI,%d,integrity,%d,VerticalSpeed,%.3lf,VerticalSpeedAccuracy,%.3lf,imag,%d"
// The arguments must keep the order and types of GPS_FIX_TAIL, as they are matched to it by
// position only. Both parameters are expanded many times, so pass plain variables and no
// expressions with side effects.
#define GPS_FIX_TAIL_ARGS(fix, loc)                                                                          \
    (fix).week, (fix).towMs, double((fix).undulation), double((loc).speedAccuracy),                          \
        double((loc).courseAccuracy), double((fix).ellipseA), double((fix).ellipseB),                        \
        double((fix).ellipseAzimuth), double((fix).hdop), double((fix).vdop), (fix).odometer, (fix).lp,      \
        int((fix).sa), (fix).reliability, int((fix).vtow), int((fix).ctow), (fix).timeUncertainty, (fix).ns, \
        (fix).ms, (fix).ageOfPowerMode, (fix).sqi, int((loc).integrity), double((fix).verticalSpeed),        \
        double((fix).verticalSpeedAccuracy), int((fix).imag)

// Compares each sample with its predecessor as already repaired, and accepts a step above 0 and
// below 1 s. With 10.00, 9.99, 10.01 the second stamp becomes 10.00, the third then passes with a
// step of 0.01, and repaired is 1. Repaired stamps are equal to their predecessor, so the result
// does not decrease but is not strictly increasing; removeGyroSpikes skips such pairs.
template <class Sample>
void repairTimestamps(Sample* samples, size_t count, int& repaired, const char* sensor) {
    // Set before the early return, so the caller reads 0 for an empty or single-sample block.
    repaired = 0;
    if (!samples || count < 2)
        return;
    for (size_t i = 1; i < count; ++i) {
        const double previous = samples[i - 1].timestamp, current = samples[i].timestamp;
        const double step = current - previous;
        // NaN stamps count as not increasing.
        if (!(step > 0)) {
            GPS_LOG("#Warning %{public}s samples are not monotonically increasing,timestamp "
                    "i-1,%.4f,timestamp i,%.4f",
                    sensor, previous, current);
        } else if (step >= 1) {
            GPS_LOG("#Warning %{public}s sample block has a large time change,timestamp i-1,%.4f,timestamp "
                    "i,%.4f",
                    sensor, previous, current);
        } else {
            continue;
        }
        samples[i].timestamp = previous;
        ++repaired;
    }
}

constexpr double kSpikeRate = 90; // per second

// Returns a reference, which lets despike write the corrected value straight into the sample.
// Anything other than 0 or 1 selects z.
float& axis(QJGyro::Sample& sample, int a) {
    return a == 0 ? sample.rotationRate.x : a == 1 ? sample.rotationRate.y : sample.rotationRate.z;
}

// Replaces value when it is a spike between its neighbours; true when it was.
bool despike(double tPrevious, float vPrevious, double t, float& value, double tNext, float vNext) {
    // The times must be strictly increasing, as both differences are divisors; the callers check
    // this. A spike needs steep slopes of opposite sign: 0, 2, 0 at 0.01 s spacing gives +200 and
    // -200 and is replaced, while 0, 2, 4 gives +200 twice and stays as a real turn.
    const double in = (double(value) - vPrevious) / (t - tPrevious);
    const double out = (double(vNext) - value) / (tNext - t);
    if (!((in > kSpikeRate && out < -kSpikeRate) || (in < -kSpikeRate && out > kSpikeRate)))
        return false;
    // Interpolates linearly in time between the neighbours, so uneven spacing is respected.
    value = float(vPrevious + (double(vNext) - vPrevious) * (t - tPrevious) / (tNext - tPrevious));
    return true;
}

} // namespace

// Logs the fix relative to fLastLocation, which must therefore still hold the previous fix. The
// first fix of a session takes a branch of its own and returns early, as there is no position yet
// to measure a distance from.
void QJGpsController::logGPS(const GpsLocation& fix, const char* type) {
    const QJDaemonLocation& loc = fix.location;
    if (!fDistanceCalc)
        fDistanceCalc = std::make_unique<QJDistanceCalc>();
    // A negative accuracy marks that there is no fix yet; the time stamp of fLastLocation then
    // serves as the start for the time to first fix.
    if (fLastLocation.horizontalAccuracy < 0) {
        const double ttff = loc.timestamp - fLastLocation.timestamp;
        // Converting a NaN or out-of-range double to int is undefined, so such values become -1.
        // Others lose their fraction: 12.7 is stored as 12.
        fSessionMetrics.fTtff = std::isfinite(ttff) && std::fabs(ttff) < 2147483647.0 ? int(ttff) : -1;
        if (fShowTTFF && QJCommonLogShowUIEnabled()) {
            char text[256];
            std::snprintf(text, sizeof(text),
                          "%.3fs with assistance %d/%d/%d and %lu satellite(s) at %.3f.\n", ttff,
                          fAssistanceStateTime, fAssistanceStateLocation, fAssistanceStateEphemeris,
                          static_cast<unsigned long>(fSatellitesInFix.size()), double(loc.timestamp));
            PVAlerts::postNotice("GPS TTFF", text);
        }
        GPS_FIX_LOG(
            "Type,%{public}s,Pos,%d,%{private}+.10f,%{private}+.10f,Accuracy,%.3f,TTFF,%.2lf,Speed,%.3lf,"
            "Course,%.4lf,Altitude,%.3lf,VerticalAccuracy,%.3lf,Assistance,%d:%d:%d" GPS_FIX_TAIL,
            type, 1, double(loc.coordinate.latitude), double(loc.coordinate.longitude),
            double(loc.horizontalAccuracy), ttff, double(loc.speed), double(loc.course), double(loc.altitude),
            double(loc.verticalAccuracy), fAssistanceStateTime, fAssistanceStateLocation,
            fAssistanceStateEphemeris, GPS_FIX_TAIL_ARGS(fix, loc));
        return;
    }
    const double ttf = loc.timestamp - fLastLocation.timestamp;
    const double distance = fDistanceCalc->calculateDistance(loc, fLastLocation);
    GPS_FIX_LOG("Type,%{public}s,Pos,%d,%{private}+.10f,%{private}+.10f,Accuracy,%.3f,TTF,%.2lf,Speed,%.3lf,"
                "Course,%.4lf,Altitude,%.3lf,VerticalAccuracy,%.3lf,Distance,%.3lf" GPS_FIX_TAIL,
                type, 1, double(loc.coordinate.latitude), double(loc.coordinate.longitude),
                double(loc.horizontalAccuracy), ttf, double(loc.speed), double(loc.course),
                double(loc.altitude), double(loc.verticalAccuracy), distance, GPS_FIX_TAIL_ARGS(fix, loc));
    if (auto& log = QJGnssAssistanceSerializer::instance(); log.isEnabled()) {
        QJP::LogEntry::PublicData::GPSsa record;
        QJGnssAssistanceConvertGpsLocationToProtobuf(fix, distance, &record);
        log.logGPSsa(record);
    }

    // Where the last fix would be by now at its own speed and course, against the new fix.
    double latitude = 0, longitude = 0;
    // Fills latitude and longitude, its first two arguments, with the prediction. An altitude
    // without a positive vertical accuracy is replaced by 0.
    fDistanceCalc->offsetLocation(
        latitude, longitude, fLastLocation.coordinate.latitude, fLastLocation.coordinate.longitude,
        loc.verticalAccuracy > 0 ? loc.altitude : 0, ttf, fLastLocation.speed, fLastLocation.course);
    const double gap = fDistanceCalc->distanceFromLocation(loc, latitude, longitude);
    // This line mixes two sources: the position is the predicted one and Distance is its gap to
    // the new fix, while accuracy, speed, course and altitude are those of the new fix.
    GPS_FIX_LOG(
        "Type,%{public}s,Pos,%d,%{private}+.10f,%{private}+.10f,Accuracy,%.3f,TTF,%.2f,Speed,%.3f,"
        "Course,%.4f,Altitude,%.3f,VerticalAccuracy,%.3f,Distance,%.3f,Week,%u,TowMs,%u,Undulation,%.3f,"
        "SpeedAccuracy,%.3f,CourseAccuracy,%.4f",
        "QJ-GPSprop", 1, latitude, longitude, double(loc.horizontalAccuracy), ttf, double(loc.speed),
        double(loc.course), double(loc.altitude), double(loc.verticalAccuracy), gap, fix.week, fix.towMs,
        double(fix.undulation), double(loc.speedAccuracy), double(loc.courseAccuracy));
}

void QJGpsController::checkForTimeTravel(const GpsLocation& fix) {
    // Counting the week in keeps the weekly rollover from looking like a step back: week 2000 at
    // 604799 s gives 1210204799, and week 2001 at 0 s gives 1210204800.
    const double epoch = double(fix.towMs) / 1000 + double(fix.week) * 604800;
    if (fLastGpsEpoch > 0 && epoch < fLastGpsEpoch)
        GPS_LOG("#Warning GPS time travel detected,previous epoch,%.3lf,current epoch,%.3lf", fLastGpsEpoch,
                epoch);
    // Updated even after a step back, so one regression warns once and later fixes are compared
    // with the new time line.
    fLastGpsEpoch = epoch;
}

void QJGpsController::checkAccelerometerTimestamps(QJAccelerometer::Sample* samples, size_t count,
                                                   int& repaired) {
    repairTimestamps(samples, count, repaired, "Accel");
}

void QJGpsController::checkGyroTimestamps(QJGyro::Sample* samples, size_t count, int& repaired) {
    repairTimestamps(samples, count, repaired, "Gyro");
}

// Tests each axis on its own against the samples before and after it, and only while mounted. The
// positive period is needed to judge whether the previous block joins on to this one.
void QJGpsController::removeGyroSpikes(QJGyro::Sample* samples, size_t count, double period) {
    if (!samples || count < 2 || !(period > 0) || !fIsMounted)
        return;
    // Marks, per axis, whether the sample just handled was replaced.
    bool corrected[3] = {false, false, false};
    const double t0 = samples[0].timestamp, t1 = samples[1].timestamp;
    const double sinceLast = t0 - fLastGyroSampleTime;
    // The first sample has its left neighbour in the previous block. That one is used only if it
    // is close enough: with a period of 0.01 s the gap must be below 0.021 s. The t1 > t0 test
    // keeps the slope to the right from dividing by zero.
    if (fLastGyroSampleTime > 0 && sinceLast > 0 && sinceLast < 2.1 * period && t1 > t0)
        for (int a = 0; a < 3; ++a)
            corrected[a] = despike(fLastGyroSampleTime, fLastGyroSample[a], t0, axis(samples[0], a), t1,
                                   axis(samples[1], a));
    for (size_t i = 1; i + 1 < count; ++i) {
        const double tp = samples[i - 1].timestamp, t = samples[i].timestamp, tn = samples[i + 1].timestamp;
        // Equal or falling stamps allow no slope. The marks are cleared too, since the next sample
        // no longer follows a replaced one.
        if (!(t - tp > 0 && tn - t > 0)) {
            corrected[0] = corrected[1] = corrected[2] = false;
            continue;
        }
        for (int a = 0; a < 3; ++a) {
            // The sample after a replaced one is passed over once, so two neighbours on one axis
            // are never both replaced within a block.
            if (corrected[a]) {
                corrected[a] = false;
                continue;
            }
            corrected[a] =
                despike(tp, axis(samples[i - 1], a), t, axis(samples[i], a), tn, axis(samples[i + 1], a));
        }
    }
    // The last sample has no right neighbour yet; it is kept to act as the left neighbour of the
    // next block's first sample. A stamp of 0 or less is not stored, because a positive
    // fLastGyroSampleTime also says that a stored sample exists.
    QJGyro::Sample& last = samples[count - 1];
    if (last.timestamp > 0) {
        fLastGyroSampleTime = last.timestamp;
        for (int a = 0; a < 3; ++a)
            fLastGyroSample[a] = axis(last, a);
    }
}

// Maps an accuracy to one of a few fixed values, rounding up or down by band: 8 becomes 10, 39
// becomes 30, 249 becomes 200, and everything above 400 becomes 600.
double QJGpsController::quantizeHorizontalAccuracy(double metres) {
    if (metres > 0 && metres <= 7.5)
        return 5;
    // Zero, negative and NaN inputs end here with 10; the negated test is what catches NaN before
    // the bands below.
    if (!(metres > 0) || metres <= 20)
        return 10;
    if (metres <= 40)
        return 30;
    if (metres <= 75)
        return 50;
    if (metres <= 100)
        return 100;
    if (metres <= 150)
        return 150;
    if (metres <= 250)
        return 200;
    if (metres <= 400)
        return 400;
    return 600;
}

// Writes both grades into the location and returns the confidence. Reliability picks the table and
// horizontal accuracy the row, so the accuracy must be final before the call.
int QJGpsController::setConfidenceAndIntegrity(int reliability, QJDaemonLocation& location) {
    const double h = location.horizontalAccuracy;
    uint32_t integrity = 0;
    int confidence = 0;
    // These two levels get the lowest grades whatever the accuracy says.
    if (reliability == 1 || reliability == 2) {
        integrity = 25, confidence = 50;
    } else if (reliability == 3 || reliability == 4) {
        // The tables differ most at the coarse end: at 300 m, reliability 3 or 4 still gives
        // integrity 50, while the values handled by the last branch give 25, both with confidence
        // 50. At 200 m both tables give 50 and 72.
        if (h <= 149)
            integrity = 75, confidence = 90;
        else if (h < 250)
            integrity = 50, confidence = 72;
        else
            integrity = 50, confidence = 50;
    } else {
        if (h < 149)
            integrity = 75, confidence = 90;
        else if (h < 250)
            integrity = 50, confidence = 72;
        else
            integrity = 25, confidence = 50;
    }
    location.integrity = integrity;
    location.confidence = confidence;
    return confidence;
}

// An isolated universe, a missing service and a failed query all give an empty list, so callers
// cannot tell them from having no cells.
std::vector<QJCell> QJGpsController::syncgetServingCells() {
    if (universe()->isIsolated())
        return {};
    auto telephony = universe()->vendor()->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService");
    if (!telephony)
        return {};
    auto result = telephony->syncgetServingCellsAddNeighborCells(false);
    return result.ok ? result.cells : std::vector<QJCell>{};
}

// value1 is the time to first fix and value2 the achieved accuracy. Either may be null, which is
// reported as -1 and so stays distinct from a measured 0.
void QJGpsController::submitEmergencyMetric(const double* value1, const double* value2) {
    PVLOG_WITH_TYPE(emergencyLog(), kPVLogTypeDefault,
                    "{\"msg%{public}.0s\":\"#mtx Entering submitEmergencyMetric\n\"}", "");
    QJDaemonStats_Type::LocationEmergencySession metric;
    metric.metric.valid = true;
    metric.metric.timestamp = PVAbsoluteTimeGetCurrent();
    metric.metric.bundleId = "com.veltrix.vantaged";
    metric.mcc = 0, metric.mnc = 0; // no serving cell
    // The codes are read from the cell's own radio type. If no serving cell is found, or it is of
    // none of these four types, both stay 0.
    if (auto cell = QJGpsUtilities::findServingCell(syncgetServingCells())) {
        if (cell->isGsm()) {
            metric.mcc = cell->gsmCell().MCC, metric.mnc = cell->gsmCell().MNC;
        } else if (cell->isCdma()) {
            metric.mcc = cell->cdmaCell().MCC, metric.mnc = cell->cdmaCell().MNC;
        } else if (cell->isLte()) {
            metric.mcc = cell->lteCell().MCC, metric.mnc = cell->lteCell().MNC;
        } else if (cell->isScdma()) {
            metric.mcc = cell->scdmaCell().MCC, metric.mnc = cell->scdmaCell().MNC;
        }
    }
    metric.achievedAccuracy = value2 ? *value2 : -1;
    metric.ttff = value1 ? *value1 : -1;
    QJDaemonStats::instance().submitMetric(metric);
}
