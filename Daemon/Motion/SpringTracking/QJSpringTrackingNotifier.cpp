/*
 * Turns the first sign of waking into one stored event, taken from either the activity alarm or an
 * unlock. A non-null fAlarm means that tracking is on; both sources check it under the mutex and
 * release it after recording, so whichever comes second finds nothing to do. The event goes
 * through the aggregator to the recorder, whose finished-insert handler later logs it and posts
 * the change notification. An hourly timer separately expires old events.
 */
#include "Daemon/Motion/SpringTracking/QJSpringTrackingNotifier.h"

#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Core/Sqlite/QJActivityAggregator.h"
#include "Daemon/Motion/ActivityAlarm/JXActivityAlarmLocal.h"
#include "Daemon/Motion/SpringTracking/QJSpringTrackerRecorderDb.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {
using Type = QJSpringTrackingNotifier_Type;
using DataProtection = QJDataProtectionManager_Type;

const PVLogRef& springLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "SpringTracking");
    return log;
}
} // namespace

// Defined here so that the header needs only a forward declaration and not the aggregator
// template. It shares ownership of the recorder with fHistory.
struct QJSpringTrackingNotifier::Aggregation {
    explicit Aggregation(std::shared_ptr<QJSpringTrackerRecorderDb> recorder)
        : aggregator(std::move(recorder)) {}
    QJActivityAggregator<QJSpringTrackerEntry, QJActivityDB::ClassCDataProtectionPolicy> aggregator;
};

struct QJSpringTrackingNotifier::Clients {
    // Stays null when the data protection service is not enabled; the alarm is then the only
    // source of wake events.
    std::unique_ptr<DataProtection::Client> dataProtection;
    // The alarm's and the finished insert's handlers are queued on the silo and may run after the
    // notifier went (tests make several): they check this first.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
};

QJSpringTrackingNotifier::QJSpringTrackingNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                   bool inMemoryHistory)
    : Type::Notifier(Type::kServiceName, universe), fClients(std::make_unique<Clients>()) {
    fAggregationTimer = universe->silo()->newTimer();
    fHistory = std::make_shared<QJSpringTrackerRecorderDb>(inMemoryHistory);
    fAggregation = std::make_unique<Aggregation>(fHistory);
    // 604800 seconds are 7 × 24 × 3600, one week.
    fAggregation->aggregator.setExpirationRule(kExpirationInterval);
    fWakeHysteresis = QJMotionDefaultsWrite<double>("SpringTrackerWakeHysteresis", 5.0).value;
    // Captures a bare this without the alive check, so the destructor has to invalidate the timer
    // before the members go.
    fAggregationTimer->setHandler([this] { aggregate(); });
    fAggregationTimer->setNextFireAfterDelay(kAggregationInterval, kAggregationInterval);
    // The handlers hold the token weakly. A strong reference would keep it alive inside them, and
    // the check could never fail.
    std::weak_ptr<int> alive = fClients->alive;
    fHistory->setFinishedInsertHandler(universe->silo(), [this, alive](const QJSpringTrackerEntry& e) {
        if (!alive.lock())
            return;
        // This runs from the silo's queue, not from within the insert, so it takes the mutex
        // itself.
        MutexLock lock(mutex());
        PVLOG_DEFAULT(springLog(), "id,%llu,startTime,%lf,eventType,%ld", (unsigned long long)e.id,
                      e.startTime, long(e.eventType));
        PVNotify::post(Type::kSleepHistoryChangedNotification);
    });
    if (universe->vendor() && universe->vendor()->isServiceEnabled("QJDataProtectionManager")) {
        fClients->dataProtection = DataProtection::Client::create(
            [](int, const DataProtection::Notification& n, const DataProtection::NotificationData& data,
               void* context) {
                static_cast<QJSpringTrackingNotifier*>(context)->onDataAvailability(n, data.availability);
            },
            this, universe);
        fClients->dataProtection->registerForNotification(
            DataProtection::kNotificationEncryptedDataAvailability);
    }
}

QJSpringTrackingNotifier::~QJSpringTrackingNotifier() {
    // The token goes first, so that handlers still queued on the silo return before touching
    // members. The alarm is released in a scope of its own, which drops the mutex before shutdown.
    // The data protection client goes ahead of the aggregator and the history, because its
    // callback can record an event through them.
    fClients->alive.reset();
    if (fAggregationTimer)
        fAggregationTimer->invalidate();
    {
        MutexLock lock(mutex());
        releaseAlarmUL();
    }
    shutdown();
    fClients.reset();
    fAggregation.reset();
    fHistory.reset();
}

// Does nothing without an alarm, so callers need not check. The mutex must be held, since a null
// fAlarm is what isTracking reports as off.
void QJSpringTrackingNotifier::releaseAlarmUL() {
    if (fAlarm) {
        fAlarm->invalidate();
        fAlarm.reset();
    }
}

int32_t QJSpringTrackingNotifier::startTracking() {
    MutexLock lock(mutex());
    // Checked before the release: if alarms are unavailable, the call changes nothing. Otherwise a
    // second start replaces the running alarm and its wait begins anew.
    if (!JXActivityAlarmLocal::activityAlarmAvailable())
        return kNotAvailable;
    releaseAlarmUL();
    std::weak_ptr<int> alive = fClients->alive;
    fAlarm = JXActivityAlarmLocal::initWithTrigger(
        kWakeTrigger, fWakeHysteresis, universe()->silo(),
        [this, alive](const std::shared_ptr<JXActivityAlarmLocal>& alarm, int32_t) {
            if (alive.lock())
                onWakeAlarm(alarm);
        });
    PVLOG_DEFAULT(springLog(), "Started tracking,duration,%.3f", fWakeHysteresis);
    return kSuccess;
}

// Succeeds even when nothing is being tracked, and records no event.
int32_t QJSpringTrackingNotifier::stopTracking() {
    MutexLock lock(mutex());
    releaseAlarmUL();
    PVLOG_DEFAULT(springLog(), "Stopped tracking");
    return kSuccess;
}

bool QJSpringTrackingNotifier::isTracking() {
    MutexLock lock(mutex());
    return fAlarm != nullptr;
}

std::vector<QJSpringTrackerEntry> QJSpringTrackingNotifier::querySince(const QJSpringTrackerEntry& entry) {
    MutexLock lock(mutex());
    std::vector<QJSpringTrackerEntry> out;
    // The recorder's result code is not passed on, so an empty list can mean no matching events or
    // a history that is not accessible.
    fHistory->querySince(entry, out);
    return out;
}

// Only the time is set here. The row id and the database identifier are filled in when the event
// is stored.
void QJSpringTrackingNotifier::recordWakeEventUL() {
    QJSpringTrackerEntry e;
    e.startTime = PVAbsoluteTimeGetCurrent();
    fAggregation->aggregator.addRecord(e);
}

void QJSpringTrackingNotifier::onWakeAlarm(const std::shared_ptr<JXActivityAlarmLocal>& alarm) {
    MutexLock lock(mutex());
    if (!alarm || alarm->trigger() != kWakeTrigger)
        return;
    // An alarm already replaced or stopped records nothing.
    if (alarm != fAlarm)
        return;
    recordWakeEventUL();
    releaseAlarmUL();
}

void QJSpringTrackingNotifier::onDataAvailability(int32_t notification, int32_t availability) {
    PVTraceActivity activity("QJSpringTrackingNotifier::onDataProtectionNotification");
    MutexLock lock(mutex());
    if (notification != DataProtection::kNotificationEncryptedDataAvailability)
        return;
    // Only an unlock counts: the manager also hands out the state as it stands (at registration, and
    // again later), and an "available" that follows no "unavailable" would record a wake event at the
    // moment tracking starts.
    const bool unlocked = fLastAvailability == DataProtection::kDataAvailabilityUnavailable &&
                          availability == DataProtection::kDataAvailabilityAvailable;
    // Updated before the tracking check, so changes are followed while tracking is off too.
    // Locked, then started, then unlocked therefore counts as a wake. From the initial -1, a first
    // report of "available" does not.
    fLastAvailability = availability;
    if (!unlocked || !fAlarm)
        return;
    recordWakeEventUL();
    releaseAlarmUL();
}

void QJSpringTrackingNotifier::aggregate() {
    // Called from the timer, so no caller holds the mutex yet.
    MutexLock lock(mutex());
    fAggregation->aggregator.aggregateRecords();
}
