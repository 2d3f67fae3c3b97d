/*
 * Sums up how a workout's calibration attempts went and submits metrics for accepted tracks. A
 * session start clears the sums and opens the phase, mtxLogDistance adds distances to them, and
 * endSessionMetrics works out the remainder and passes the summary on; setReadyForSubmission has
 * to follow that end. Separately, each accepted track gives one short metric, and a drawn,
 * rate-limited few give a detailed one, whose last two send times are kept in the daemon cache so
 * that the limit outlasts a restart.
 */
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationStats.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationLog.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Daemon/Shared/StepCount/QJStepCountRecorderDb.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALStepCount.h"
#include "External/ActivityLogger/QJActivityLoggerClient.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Time/PVTime.h"

#include <cfloat>
#include <cmath>
#include <random>

namespace {
constexpr const char* kMTX0 = "StrideCalMTX0";
constexpr const char* kMTX1 = "StrideCalMTX1";
constexpr const char* kIdentifier = "com.veltrix.vantaged";

// The names stand in the order of the Status enum, and a status outside 0 to 7 reads "Other", just
// as mtxLogDistance credits it.
const char* statusName(int32_t status) {
    static const char* const names[] = {"NoFailReason", "Other", "Gps",   "Pedometer",
                                        "Gradient",     "Gain",  "Speed", "Length"};
    return status >= 0 && status <= 7 ? names[status] : "Other";
}
} // namespace

QJStrideCalibrationSessionMetrics::QJStrideCalibrationSessionMetrics(double start, int32_t sessionType)
    : session(sessionType), startTime(start) {
    PVLOG_DEFAULT(strideCalibrationLog(), "SessionMetrics,Start");
}

JXStrideCalibrationStats::JXStrideCalibrationStats(DistanceQuery query, Draw draw,
                                                   std::shared_ptr<QJIntersiloUniverse> universe)
    : fSessionMetrics(0, 0), fQuery(std::move(query)), fDraw(std::move(draw)), fUniverse(std::move(universe)) {
    if (!fQuery) {
        fQuery = [](double start, double end) {
            QJStepCountRecorderDb history(false);
            return history.queryStepCount(start, end, QJStepCountRecorderDb::StartTime);
        };
    }
    if (!fDraw) {
        // The generator is static, so it is seeded once and shared by every instance that uses the
        // default draw.
        fDraw = [] {
            static std::mt19937 generator{std::random_device{}()};
            return uint32_t(std::uniform_int_distribution<int>(0, 9)(generator));
        };
    }
    loadLastMTXTimestamps();
}

void JXStrideCalibrationStats::startSessionMetricsWithTime(double startTime, int32_t session) {
    // The whole struct is replaced, so no sum of an earlier session carries over, even one that
    // was never ended.
    fSessionMetrics = QJStrideCalibrationSessionMetrics(startTime, session);
    fPhase = Phase::Open;
}

// The comparison is strict, so a tie goes to the lower index: success 400, other 100 and gps 400
// give 0, and so do five zeros.
int32_t JXStrideCalibrationStats::dominantIndex(const QJStrideCalibrationSessionMetrics& m) {
    const double values[5] = {m.success, m.other, m.gps, m.pedometer, m.gradient};
    int32_t best = 0;
    for (int32_t i = 1; i < 5; ++i)
        if (values[i] > values[best])
            best = i;
    return best;
}

void JXStrideCalibrationStats::endSessionMetrics(double endTime) {
    QJStrideCalibrationSessionMetrics& m = fSessionMetrics;
    if (fPhase != Phase::Open) {
        PVLOG_DEFAULT(strideCalibrationLog(), "SessionMetrics,End,AlreadyEnded,startTime,%0.6f,endTime,%0.6f",
                      m.startTime, endTime);
        return;
    }
    // The phase moves on even for session 0, which hands nothing to the collector, so a second end
    // is refused there too.
    fPhase = Phase::Ended;
    m.endTime = endTime;
    if (m.session != 0) {
        m.total = fQuery(m.startTime, endTime).distance;
        // Speed and length failures count as pedometer ones and must be folded in before the
        // remainder is taken. Gain is left out of the subtraction because checkValidTrack credits
        // the same distance to gps or pedometer as well. With total 1000, success 400, gps 100,
        // pedometer 50, speed 30, length 20 and gradient 100, pedometer becomes 100 and other 300.
        m.pedometer += m.speed + m.length;
        m.other = m.total - m.success - m.gps - m.pedometer - m.gradient;
        const int32_t index = dominantIndex(m);
        QJFitnessTrackingMTX& collector = QJFitnessTrackingMTX::instance();
        // Sessions 15 and 24 share the first status slot and 17 has the second; other sessions set
        // no status but still hand over their summary.
        if (m.session == 15 || m.session == 24)
            collector.setStrideCalStatus(0, index);
        else if (m.session == 17)
            collector.setStrideCalStatus(1, index);
        collector.setDistanceFusionSummary(m);
    }
    PVLOG_DEFAULT(
        strideCalibrationLog(),
        "SessionMetrics,End,Summary,DistanceFusionSuccess,%0.6f,DistanceFusionOther,%0.6f,"
        "DistanceFusionGPS,%0.6f,DistanceFusionPedometer,%0.6f,DistanceFusionGradient,%0.6f,"
        "DistanceFusionGain,%0.6f,DistanceFusionSpeed,%0.6f,DistanceFusionLength,%0.6f,startTime,%0.6f,"
        "endTime,%0.6f",
        m.success, m.other, m.gps, m.pedometer, m.gradient, m.gain, m.speed, m.length, m.startTime,
        m.endTime);
}

void JXStrideCalibrationStats::setReadyForSubmission() {
    if (fPhase == Phase::Reported)
        return; // this session's metrics were marked ready at their end
    // A call while the metrics are still open marks the collector but keeps the phase, so the
    // session's own end can mark it again.
    if (fPhase == Phase::Ended)
        fPhase = Phase::Reported;
    QJFitnessTrackingMTX::instance().setStrideStatsReady();
}

void JXStrideCalibrationStats::mtxLogDistance(double distance, int32_t status,
                                              const std::string& description) {
    QJStrideCalibrationSessionMetrics& m = fSessionMetrics;
    // The pointers follow the order of the Status enum, since the status is used as the index; a
    // status out of range is credited to other.
    double* fields[] = {&m.success,  &m.other, &m.gps,   &m.pedometer,
                        &m.gradient, &m.gain,  &m.speed, &m.length};
    *fields[status >= 0 && status <= 7 ? status : kOther] += distance;
    PVLOG_DEFAULT(strideCalibrationLog(),
                  "SessionMetrics,%{public}s,%{public}s,%{public}s,DistanceFusion,%0.4f",
                  status == kSuccess ? "Success" : "Fail", statusName(status), description.c_str(), distance);
}

void JXStrideCalibrationStats::mtxMotionFitnessStrideCalibration(const QJStrideCalEntry& r) {
    const double now = PVAbsoluteTimeGetCurrent();
    const double d = r.endTime - r.startTime;
    QJDaemonStats_Type::MotionPedometerCalibration track;
    track.valid = true;
    track.timestamp = now;
    track.identifier = kIdentifier;
    track.step = r.steps;
    track.distance = -FLT_MAX;
    track.timeLength = float(d);
    track.score = float(r.score);
    track.trackdistance = float(r.distance);
    track.kfactor = float(r.kvalueTrack);
    track.kfactorupdated = float(r.kvalue);
    QJDaemonStats::instance().submitMetric(track);

    // Of the 100 equally likely pairs of digits ten are equal, which gives the one in ten. Both
    // draws are made before they are compared, so the log line can show them.
    const uint32_t a = fDraw(), b = fDraw();
    PVLOG_DEFAULT(strideCalibrationLog(), "Trying to send track with startTime %f. a %u b %u a == b %d",
                  r.startTime, a, b, int(a == b));
    if (a != b)
        return;
    PVLOG_DEFAULT(strideCalibrationLog(), "Trying to send track with startTime %f. now %f 2 %f 1 %f",
                  r.startTime, now, fLastMTXTimestamps[1], fLastMTXTimestamps[0]);
    // Comparing with the older of the two times allows two sends a day. With 1000 and 50000
    // stored, a track at 87000 is refused, as only 86000 seconds have passed; one at 87401 goes
    // out and leaves 50000 and 87401, so the next must come after 136400.
    if (!(now - fLastMTXTimestamps[0] > 86400))
        return;
    fLastMTXTimestamps[0] = fLastMTXTimestamps[1];
    fLastMTXTimestamps[1] = now;
    // The speed was computed as raw distance over duration, so multiplying by the duration gives
    // the raw distance back: 120 seconds at 1.25 is 150, sent as 15000. The factors of 100 and
    // 1000 keep decimals in integer fields.
    QJDaemonStats_Type::MotionFitnessStrideCalibration detailed;
    detailed.valid = true;
    detailed.timestamp = r.endTime;
    detailed.identifier = kIdentifier;
    // The track's figures come from GNSS fixes: past 64 bits they are clamped (llround's result there is
    // unspecified), NaN is 0.
    detailed.rawPedTrackDistance = PVSaturateRoundToInteger<int64_t>(d * r.speed * 100);
    detailed.gpsTrackDistance = PVSaturateRoundToInteger<int64_t>(r.distance * 100);
    detailed.calibrationStatus = 0;
    detailed.timeSpanTrack = PVSaturateRoundToInteger<int64_t>(d * 1000);
    detailed.numStepsTrack = r.steps;
    detailed.trackGradient = PVSaturateRoundToInteger<int64_t>(r.percentGrade * 1000);
    detailed.height = fHeightCM;
    QJDaemonStats::instance().submitMetric(detailed);
    storeLastMTXTimestamps();
}

ALActivityLog JXStrideCalibrationStats::activityLogEntry(const QJStrideCalEntry& r) {
    ALActivityLog log;
    // The log entry is stamped with the track's start, not with the time of writing.
    log.setTimestamp(r.startTime);
    ALQJStrideCalEntry& e = log.mutableStrideCalData();
    e.setRecordId(r.recordId);
    e.setStartTime(r.startTime);
    e.setPacebin(r.pacebin);
    e.setKvalue(float(r.kvalue));
    e.setKvalueTrack(float(r.kvalueTrack));
    e.setScore(float(r.score));
    e.setEndTime(r.endTime);
    e.setDistance(float(r.distance));
    e.setSteps(r.steps);
    e.setSession(r.session);
    e.setSpeed(float(r.speed));
    e.setRegularEntry(true);
    return log;
}

void JXStrideCalibrationStats::activityLoggerLogStrideCalEntry(const QJStrideCalEntry& r) {
    QJActivityLoggerLogData(fUniverse, activityLogEntry(r));
}

void JXStrideCalibrationStats::loadLastMTXTimestamps() {
    // Without a cache both times stay 0, and the day limit then holds nothing back at first.
    double older = 0, newer = 0;
    QJDaemonCache* cache = QJDaemonCache::instance();
    if (cache) {
        cache->get(kMTX0, older);
        cache->get(kMTX1, newer);
    }
    fLastMTXTimestamps[0] = older;
    fLastMTXTimestamps[1] = newer;
}

void JXStrideCalibrationStats::storeLastMTXTimestamps() {
    if (QJDaemonCache* cache = QJDaemonCache::instance()) {
        cache->set(kMTX0, fLastMTXTimestamps[0]);
        cache->set(kMTX1, fLastMTXTimestamps[1]);
    }
}
