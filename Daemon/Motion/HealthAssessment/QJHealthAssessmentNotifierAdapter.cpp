/*
 * Runs the assessment as a service: it keeps the monitoring period in the daemon cache and uses
 * three timers to renew the recording, read it and aggregate the stored records. The query timer
 * gets a stretch from the notifier, reads both sensors and feeds the detectors, whose results
 * return through syncgetResultReady during the feed and go on to the notifier. The notifier calls
 * back here to set the period, start analyzers and advance the last processed time. setupService()
 * must run before anything else creates fSensorRecorder, because that pointer marks the detectors
 * and the notifier as set up.
 */
#include "Daemon/Motion/HealthAssessment/QJHealthAssessmentNotifierAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Juniper/Health/JXHealthLog.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/JXSensorRecorder.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

// Written when a new period starts and cleared at teardown; without it beginService loads none of
// the other keys.
constexpr const char* kHasData = "kMonitorKinesiasHasData";
constexpr const char* kStart = "kMonitorKinesiasStart";
constexpr const char* kExpirationKey = "kMonitorKinesiasExpiration";
constexpr const char* kLastProcessed = "kMonitorKinesiasLastProcessed";
constexpr double kWeek = 604800;
// The longest stretch read by one query, in seconds; a longer period takes several queries.
constexpr double kMaxStretch = 3600;
constexpr size_t kBatch = 700;

double now() {
    return PVAbsoluteTimeGetCurrent();
}

bool finite(const JXSensorRecorderSample& s) {
    return std::isfinite(s.startTime) && std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.z);
}

// One sensor's list walked item by item through its batches.
struct Cursor {
    explicit Cursor(std::unique_ptr<JXSensorRecorderList> l) : list(std::move(l)) {}
    std::unique_ptr<JXSensorRecorderList> list;
    std::vector<JXSensorRecorderSample> batch;
    size_t next = 0;
    // Returns the item at next without consuming it; the caller steps on by raising next. The loop
    // passes over empty batches, and null means the list is missing or finished. The pointer holds
    // only until a later call refills batch.
    const JXSensorRecorderSample* current() {
        while (next >= batch.size()) {
            if (!list || !list->nextBatch(batch, kBatch))
                return nullptr;
            next = 0;
        }
        return &batch[next];
    }
};

// Splits the same epochs in two ways. Likely, Unlikely and the unobserved share add up to 1; so do
// the five tremor classes and Unknown. Unknown includes the likely share because an epoch counted
// as dyskinesia has no tremor class. With likely 0.25 and no observation 0.25, Unlikely is 0.5 and
// Unknown is 0.5. The max keeps float rounding from giving a negative share.
PVDictionaryRef sessionRecord(const ParkinsonsResult& r) {
    auto n = [](double v) { return PVNumber::createDouble(v); };
    const double likely = r.percentDyskinesiaLikely;
    return PVDictionary::create({{"StartTime", n(r.startTime)},
                                 {"EndTime", n(r.endTime)},
                                 {"PercentLikely", n(likely)},
                                 {"PercentUnlikely", n(std::max(0.0, 1.0 - likely - r.percentNoObservation))},
                                 {"PercentNone", n(r.percentTremorAbsent)},
                                 {"PercentSlight", n(r.percentTremorSlight)},
                                 {"PercentMild", n(r.percentTremorMild)},
                                 {"PercentModerate", n(r.percentTremorModerate)},
                                 {"PercentStrong", n(r.percentTremorStrong)},
                                 {"PercentUnknown", n(double(r.percentNoObservation) + likely)}});
}

} // namespace

QJHealthAssessmentNotifierAdapter::QJHealthAssessmentNotifierAdapter()
    : QJIntersiloService(&QJHealthAssessmentNotifierProtocol::protocolDescriptor(),
                         &QJMotionSideClientProtocol::protocolDescriptor()) {}

QJHealthAssessmentNotifierAdapter::~QJHealthAssessmentNotifierAdapter() {
    for (auto* timer : {&fSubscribeTimer, &fQueryTimer, &fAggregateTimer})
        if (*timer)
            (*timer)->invalidate();
    // The notifier's mutex is bound to its silo, and the vendor lets its services go on another thread
    // (the main thread, at exit): the notifier is released on its silo.
    if (fNotifier) {
        // Taken before the move below, which leaves fNotifier null.
        QJSiloRef silo = fNotifier->universe()->silo();
        silo->async([notifier = std::move(fNotifier)] {});
    }
}

bool QJHealthAssessmentNotifierAdapter::isSupported() {
    // Worked out at the first call and kept for the life of the process.
    static const bool supported =
        QJPlatformInfo::isWatch() && QJPlatformInfo::motionCaps().healthAssessment();
    return supported;
}

QJSiloRef QJHealthAssessmentNotifierAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJHealthAssessmentNotifierSilo");
    return silo;
}

void QJHealthAssessmentNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

// Can be called repeatedly; the once_flag lets a single registration through.
void QJHealthAssessmentNotifierAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        QJRegisterServiceClass<QJHealthAssessmentNotifierAdapter>(
            QJHealthAssessmentNotifier_Type::kServiceName);
    });
}

// Sets one value only. Callers follow it with the cache's own store() after their last key.
void QJHealthAssessmentNotifierAdapter::store(const char* key, double value) {
    QJDaemonCache::instance()->set(key, value);
}

// Creates the notifier in any case, but without stored monitoring data stops there: setup then
// waits for the first record request.
void QJHealthAssessmentNotifierAdapter::beginService() {
    JX_HEALTH_DEFAULT("QJHealthAssessmentNotifier starting up");
    if (!fNotifier)
        fNotifier = std::make_shared<QJHealthAssessmentNotifier>(universe(), this, fInMemoryHistory);
    PV_ASSERT_MSG(nullptr != fNotifier, "__null != self.notifier");
    QJDaemonCache* cache = QJDaemonCache::instance();
    if (!cache->contains(kHasData))
        return;
    const double t = now();
    double value = 0;
    if (cache->get(kStart, value))
        fMonitorStart = value;
    // A stored start later than the present is pulled back to now, and the last processed time
    // gets the same treatment below. Left in the future, that time would make new recordings look
    // already analysed.
    fMonitorStart = std::min(t, fMonitorStart);
    if (cache->get(kExpirationKey, value))
        fMonitorExpiration = value;
    // A period never lasts more than a week after its start.
    fMonitorExpiration = std::min(fMonitorStart + kWeek, fMonitorExpiration);
    JX_HEALTH_DEFAULT("Loaded monitoring period start: %{public}f expiration date: %{public}f", fMonitorStart,
                      fMonitorExpiration);
    if (cache->get(kLastProcessed, value))
        fLastProcessed = value;
    fLastProcessed = std::min(t, fLastProcessed);
    // Comes after the period is loaded and bounded, since the notifier's setup() copies it, and
    // before the subscription, which would otherwise create fSensorRecorder and make this call
    // return early.
    setupService();
    if (t < fMonitorExpiration) {
        JX_HEALTH_DEFAULT("Resume sensor recording on service start");
        updateSensorRecorderSubscription();
        // The cache does not hold which analyzer was requested, so both count as subscribed.
        fTremorSubscribed = fDyskinesiaSubscribed = true;
    }
}

void QJHealthAssessmentNotifierAdapter::endService() {
    // The silo runs on after the service ends (the daemon's shutdown retires it before the process
    // exits): no timer may fire into the detectors released here.
    dropTimers();
    if (fNotifier)
        fNotifier->shutdown();
    fSensorRecorder.reset();
    fTremorService.reset();
    fChoreaService.reset();
}

void QJHealthAssessmentNotifierAdapter::setupService() {
    // After a teardown the service is set up again: its timers went with it.
    if (fSensorRecorder && !fTornDown)
        return;
    // Detectors and notifier setup survive a teardown, so a second pass only makes new timers.
    const bool first = !fSensorRecorder;
    fTornDown = false;
    if (first) {
        fSensorRecorder = std::make_unique<JXSensorRecorder>();
        fNotifier->setup();
        fChoreaService = std::make_unique<QJHealthAssessmentChoreaDetectionService>(this);
        fTremorService = std::make_unique<QJHealthAssessmentTremorDetectionService>(this);
    }
    fQueryTimer = universe()->silo()->newTimer();
    fQueryTimer->setHandler([this] { updateSensorRecorderQuery(); });
    fQueryTimer->setNextFireAfterDelay(15);
    JX_HEALTH_DEFAULT("fSensorRecorderQueryTimer.nextFireTime, %{public}f", fQueryTimer->nextFireTime());
    fAggregateTimer = universe()->silo()->newTimer();
    fAggregateTimer->setHandler([this] { aggregateRecords(); });
    // Arms the aggregate timer, or tears the service down at once if monitoring ended more than a
    // week ago. The period must therefore be up to date before setupService() is called.
    aggregateRecords();
}

// Forgets the stored period but keeps the recorder and detectors. fTornDown lets the next
// setupService() through, and the cleared flags let the next request subscribe again.
void QJHealthAssessmentNotifierAdapter::teardownService() {
    JX_HEALTH_DEFAULT("Tearing down service");
    QJDaemonCache* cache = QJDaemonCache::instance();
    for (const char* key : {kHasData, kStart, kExpirationKey, kLastProcessed})
        cache->clear(key, -1);
    cache->store();
    dropTimers();
    fTornDown = true;
    fTremorSubscribed = fDyskinesiaSubscribed = false;
}

void QJHealthAssessmentNotifierAdapter::dropTimers() {
    for (auto* timer : {&fSubscribeTimer, &fQueryTimer, &fAggregateTimer})
        if (*timer) {
            (*timer)->invalidate();
            timer->reset();
        }
}

// Sets the sample rates and arms its own timer to do so again. Once the period is over it returns
// without arming, which ends the renewals.
void QJHealthAssessmentNotifierAdapter::updateSensorRecorderSubscription() {
    if (!(now() < fMonitorExpiration)) {
        JX_HEALTH_DEFAULT("Stop renewing sensorRecorder subscription");
        return;
    }
    if (!fSubscribeTimer) {
        fSubscribeTimer = universe()->silo()->newTimer();
        fSubscribeTimer->setHandler([this] { updateSensorRecorderSubscription(); });
    }
    if (!fSensorRecorder)
        fSensorRecorder = std::make_unique<JXSensorRecorder>();
    JX_HEALTH_DEFAULT("Subscribing to Sensor Recorder: Accel Rate %{public}d Gyro Rate %{public}d",
                      kSampleRate, kSampleRate);
    // A refused rate is only logged; the timer is armed all the same, so the next firing tries
    // again.
    if (!fSensorRecorder->setAccelSampleRate(kSampleRate))
        JX_HEALTH_DEFAULT("Unable to set sample rate for accel to %{public}d.", kSampleRate);
    if (!fSensorRecorder->setGyroSampleRate(kSampleRate))
        JX_HEALTH_DEFAULT("Unable to set sample rate for gyro to %{public}d.", kSampleRate);
    fSubscribeTimer->setNextFireAfterDelay(kSubscribeInterval);
    JX_HEALTH_DEFAULT("fSensorRecorderSubscribeTimer.nextFireTime, %{public}f",
                      fSubscribeTimer->nextFireTime());
}

// One round of analysis. Each path through here arms the query timer again, the successful one
// inside readAndFeed, unless the service has ended.
void QJHealthAssessmentNotifierAdapter::updateSensorRecorderQuery() {
    QJParkinsonsResultRecorderDb* history = fNotifier ? fNotifier->history() : nullptr;
    if (!history || !history->isDatabaseAccessible()) {
        JX_HEALTH_DEFAULT("DB not accessible, delaying update from sensorRecorder");
    } else {
        // Zero means nothing has been read since the process started. Reading resumes after the
        // last stored minute, so samples of a minute that was still open are read again.
        if (fUpdateStartTime == 0 && fLastProcessed > 0) {
            JX_HEALTH_DEFAULT("Updating start time to %{public}f based on last processed time",
                              fLastProcessed);
            fUpdateStartTime = fLastProcessed;
        }
        const double queryTime = now();
        double start = fUpdateStartTime, end = queryTime;
        if (fNotifier->getNextValidPeriod(start, end, kMaxStretch)) {
            readAndFeed(start, end, queryTime);
            return;
        }
        // Also raises fUpdateStartTime, so the next query starts behind the stretch that held
        // nothing to analyse.
        setLastProcessedTime(end);
        JX_HEALTH_DEFAULT("No valid period, marking up to %{public}f as processed", end);
    }
    if (fQueryTimer)
        fQueryTimer->setNextFireAfterDelay(kQueryInterval);
}

// Merges the two lists by time, so the detectors get samples in the order they were recorded; on
// equal times the gyro sample goes first. It stops as soon as either list runs out, and
// fUpdateStartTime then stays at the last sample fed, from where the next query goes on.
void QJHealthAssessmentNotifierAdapter::readAndFeed(double start, double end, double queryTime) {
    if (!fTremorService || !fChoreaService)
        return; // the service has ended
    JX_HEALTH_DEFAULT("Requesting sensorRecorder data from %{public}f to %{public}f", start, end);
    if (!fSensorRecorder)
        fSensorRecorder = std::make_unique<JXSensorRecorder>();
    Cursor accel(fSensorRecorder->accelerometerDataFromDate(start, end));
    JX_HEALTH_DEFAULT("Received accel data");
    Cursor gyro(fSensorRecorder->gyroDataFromDate(start, end));
    JX_HEALTH_DEFAULT("Received gyro data");
    int accelCount = 0, gyroCount = 0;
    while (true) {
        const JXSensorRecorderSample* a = accel.current();
        const JXSensorRecorderSample* g = gyro.current();
        if (!a || !g)
            break;
        // Both sensors are past the stretch, so it is complete and the next query can start at its
        // end.
        if (a->startTime > end && g->startTime > end) {
            fUpdateStartTime = end;
            break;
        }
        // start is excluded and end included: for 100 - 200 a sample at 100 is skipped, having
        // been fed by the query before, and one at 200 is fed.
        if (a->startTime < g->startTime) {
            // A sample that is not finite is skipped: it would poison every spectrum of its window.
            if (start < a->startTime && a->startTime <= end && finite(*a)) {
                const float x = float(a->x), y = float(a->y), z = float(a->z);
                // The tremor service goes first: a result completed by this sample is delivered
                // before the call returns, and so before the chorea service sees the same sample.
                fTremorService->feedAccelSample(x, y, z, a->startTime);
                fChoreaService->feedAccelSample(x, y, z, a->startTime);
                fUpdateStartTime = a->startTime;
                ++accelCount;
            }
            ++accel.next;
        } else {
            if (start < g->startTime && g->startTime <= end && finite(*g)) {
                fTremorService->feedGyroSample(float(g->x), float(g->y), float(g->z), g->startTime);
                fUpdateStartTime = g->startTime;
                ++gyroCount;
            }
            ++gyro.next;
        }
    }
    JX_HEALTH_DEFAULT("New records read, accel = %{public}d, gyro = %{public}d", accelCount, gyroCount);
    // Without this step an empty stretch would be queried forever. The last ten minutes are left
    // to be tried again: with a query at 10000, a stretch ending at 8600 moves the start to 8600,
    // one ending at 9940 only to 9400.
    if (accelCount == 0 && gyroCount == 0 && fUpdateStartTime < queryTime - 600) {
        const double advanced = std::min(end, queryTime - 600);
        JX_HEALTH_DEFAULT(
            "No new data from sensorRecorder, advancing startUpdateTime from %{public}f to %{public}f",
            fUpdateStartTime, advanced);
        fUpdateStartTime = advanced;
    }
    if (fQueryTimer)
        fQueryTimer->setNextFireAfterDelay(kQueryInterval);
}

// A request during a running period keeps the start and replaces the end: 1000 - 5000, asked at
// 3000 until 4000, becomes 1000 - 4000. Asked at 6000 until 9000, it becomes 6000 - 9000. The
// notifier treats its newest period the same way.
void QJHealthAssessmentNotifierAdapter::addMonitoringPeriod(double from, double until) {
    QJDaemonCache* cache = QJDaemonCache::instance();
    if (fMonitorStart == 0 || fMonitorExpiration < from) {
        fMonitorStart = from;
        store(kStart, fMonitorStart);
        cache->set(kHasData, true);
    }
    fMonitorExpiration = until;
    store(kExpirationKey, fMonitorExpiration);
    cache->store();
    JX_HEALTH_DEFAULT("Updated monitoring period to %{public}f - %{public}f", fMonitorStart,
                      fMonitorExpiration);
}

void QJHealthAssessmentNotifierAdapter::startUpdatesForAnalyzer(int32_t analyzer) {
    if (analyzer != QJHealthAssessment_Types::kTremor && analyzer != QJHealthAssessment_Types::kDyskinesia)
        return;
    // A dyskinesia request calls this method twice; the flag set by the first call keeps the
    // second from subscribing again.
    if (!fTremorSubscribed && !fDyskinesiaSubscribed)
        updateSensorRecorderSubscription();
    (analyzer == QJHealthAssessment_Types::kTremor ? fTremorSubscribed : fDyskinesiaSubscribed) = true;
}

// Does nothing if the period is already over. Otherwise it ends now, and since the expiration is
// no longer ahead, the subscription call below only logs the stop and a pending timer will not
// renew.
void QJHealthAssessmentNotifierAdapter::stopMonitoring() {
    const double t = now();
    if (!(t < fMonitorExpiration))
        return;
    fMonitorExpiration = t;
    store(kExpirationKey, fMonitorExpiration);
    QJDaemonCache::instance()->store();
    JX_HEALTH_DEFAULT("Stop monitoring, set period to %{public}f - %{public}f", fMonitorStart,
                      fMonitorExpiration);
    fTremorSubscribed = fDyskinesiaSubscribed = false;
    updateSensorRecorderSubscription();
}

// Neither time ever moves back here, and the cache is written only on real progress.
// fLastProcessed survives a restart; fUpdateStartTime is kept in memory only.
void QJHealthAssessmentNotifierAdapter::setLastProcessedTime(double time) {
    if (time > fLastProcessed) {
        fLastProcessed = time;
        store(kLastProcessed, fLastProcessed);
        QJDaemonCache::instance()->store();
    }
    fUpdateStartTime = std::max(fUpdateStartTime, time);
}

// Runs from setupService() and then from its own timer, until the notifier reports that a week has
// passed since the expiration.
void QJHealthAssessmentNotifierAdapter::aggregateRecords() {
    if (fNotifier && fNotifier->aggregateRecords()) {
        if (fAggregateTimer) {
            fAggregateTimer->setNextFireAfterDelay(kAggregateInterval);
            JX_HEALTH_DEFAULT("fAggregateRecordsTimer.nextFireTime, %{public}f",
                              fAggregateTimer->nextFireTime());
        }
        return;
    }
    JX_HEALTH_DEFAULT("Closing down QJHealthAssessmentNotifier, past timeout period for stored data");
    teardownService();
}

// Both detection services deliver here, in the middle of a feed. A tremor result goes through the
// notifier to the chorea service as a notification, and dyskinesia results are counted into the
// current minute.
void QJHealthAssessmentNotifierAdapter::syncgetResultReady(const PVDictionaryRef& result, int32_t analyzer) {
    if (fNotifier)
        fNotifier->resultReady(result, analyzer);
}

void QJHealthAssessmentNotifierAdapter::recordHealthAssessmentData(int32_t dataType, double duration) {
    if (fNotifier)
        fNotifier->recordHealthAssessmentData(dataType, duration);
}

// Replies in every case: without a notifier or matching records the array is empty.
void QJHealthAssessmentNotifierAdapter::queryParkinsonsResultsWithReply(double from, double to,
                                                                        QJReply<void(PVArrayRef)> reply) {
    std::vector<PVTypeRef> records;
    if (fNotifier)
        for (const ParkinsonsResult& r : fNotifier->getParkinsonsResults(from, to))
            records.push_back(sessionRecord(r));
    reply(PVArray::create(std::move(records)));
}

// Gives the end of the last stored minute or of a skipped stretch, whichever is later, and not the
// time of the newest sample read.
void QJHealthAssessmentNotifierAdapter::fetchLastProcessedTimeWithReply(QJReply<void(double)> reply) {
    reply(fLastProcessed);
}

void QJHealthAssessmentNotifierAdapter::fetchKinesiasExpirationTimeWithReply(QJReply<void(double)> reply) {
    reply(fMonitorExpiration);
}
