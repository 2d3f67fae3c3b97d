/*
 * Guards the coprocessor's sedentary alarm and carries the alarms it reports on to clients. A
 * start request has to pass the fitness-tracking check, the armed check and the option checks
 * before it reaches the coprocessor. In the other direction an alarm hops from the coprocessor's
 * handler to the silo, may be retyped as a vehicle alarm and goes into the history. Delivery waits
 * until the history calls back that the insert has finished. fLastDeliveredTime links that
 * delivery to the catch-up made when a client registers, so the catch-up skips what was already
 * sent.
 */
#include "Daemon/Motion/SedentaryTimer/QJSedentaryTimerNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingNotifier.h"
#include "Daemon/Motion/SedentaryTimer/QJSedentaryTimerLog.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALSedentaryAlarm.h"
#include "External/ActivityLogger/QJActivityLoggerClient.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/DeviceState/PVSystemSound.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {
using Type = QJSedentaryTimerNotifier_Type;

// A number option (a missing or non-number entry reads as 0).
double option(const std::shared_ptr<const PVDictionary>& options, const char* key) {
    PVTypeRef value = options ? options->valueForKey(key) : nullptr;
    // Booleans are tried first, so a flag such as auto-reschedule may come as true or as a nonzero
    // number.
    if (auto b = PVCast<PVBoolean>(value))
        return b->value() ? 1 : 0;
    double out = 0;
    auto n = PVCast<PVNumber>(value);
    return n && n->getDouble(out) ? out : 0;
}

// NaN fails both comparisons and so does not fit; 65535 fits, 65536 does not.
bool fitsUnsigned16(double v) {
    return v >= 0 && v <= 65535;
}

// The low 16 bits of a whole number of seconds (0 for what is no such number), as the start line shows
// a request also when it is refused.
uint16_t low16(double v) {
    // The bound keeps the conversion to int64_t defined. Negative values wrap: -5 gives 65531,
    // which int16_t reads back as -5, and 65,636 gives 100.
    return std::isfinite(v) && std::fabs(v) < 9.0e18 ? uint16_t(uint64_t(int64_t(v))) : 0;
}
} // namespace

// Either pointer may be null: fitnessTracking when tracking counts as on without a service,
// observer when the vendor has no motion-state service.
struct QJSedentaryTimerNotifier::Clients {
    std::unique_ptr<QJFitnessTrackingNotifier_Type::Client> fitnessTracking;
    std::unique_ptr<QJMotionStateObserver_Type::Client> observer;
};

std::unique_ptr<QJSedentaryTimerNotifier_Type::Client>
QJSedentaryTimerNotifier_Type::Client::create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return std::make_unique<Client>(kServiceName, nullptr, callback, context, universe);
}

QJSedentaryTimerNotifier::QJSedentaryTimerNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                   bool inMemoryHistory, const QJMotionSettings* given)
    : QJSedentaryTimerNotifier_Type::Notifier(Type::kServiceName, universe) {
    fHistory = std::make_shared<QJSedentaryAlarmRecorderDb>(inMemoryHistory);
    // Starting at now means that alarms fired before this launch are not flushed to a client that
    // registers later.
    fLastDeliveredTime = PVAbsoluteTimeGetCurrent();
    // The shared pointer keeps the motion thread's settings alive while the raw pointer is read
    // below.
    const std::shared_ptr<const QJMotionSettings> motionSettings = given ? nullptr : QJMotionCore::getSettings();
    const QJMotionSettings* settings = given ? given : motionSettings.get();
    fActiveWindow = QJMotionDefaultsWrite<long long>(settings, "SedentaryTimerActiveWindow", 90).value;
    fActiveThreshold = QJMotionDefaultsWrite<long long>(settings, "SedentaryTimerActiveThreshold", 60).value;
    fStepCountThreshold = QJMotionDefaultsWrite<long long>(settings, "SedentaryTimerStepCountThreshold", 50).value;
    fPushCountThreshold = QJMotionDefaultsWrite<long long>(settings, "SedentaryTimerPushCountThreshold", 20).value;
    fHapticFeedback = QJMotionDefaultsWrite<bool>(settings, "SedentaryTimerHapticFeedback", false).value;
    fAggregateInterval = QJMotionDefaultsWrite<long long>(settings, "SedentaryTimerAggregateInterval", 86400).value;

    fClients = std::make_unique<Clients>();
    auto vendor = universe->vendor();
    // Without the fitness-tracking service nothing would ever switch tracking on: it counts as on.
    fFitnessTrackingEnabled =
        !(vendor && vendor->isServiceEnabled(QJFitnessTrackingNotifier_Type::kServiceName));
    // Known from the start in the case without a service, so fitnessTrackingEnabledUL does not go
    // and ask one the vendor lacks.
    fFitnessTrackingKnown = fFitnessTrackingEnabled;
    if (!fFitnessTrackingEnabled)
        fClients->fitnessTracking = QJFitnessTrackingNotifier_Type::Client::create(
            [](int, const int32_t& n, const QJFitnessTrackingNotifier_Type::NotificationData& data,
               void* context) {
                static_cast<QJSedentaryTimerNotifier*>(context)->onFitnessTrackingNotification(
                    n, data.fitnessTrackingEnabled);
            },
            this, universe);
    if (fClients->fitnessTracking) {
        // Both directions are registered, since the handler takes the new state from the
        // notification's data.
        fClients->fitnessTracking->registerForNotification(
            QJFitnessTrackingNotifier_Type::kNotificationFitnessTrackingEnabled);
        fClients->fitnessTracking->registerForNotification(
            QJFitnessTrackingNotifier_Type::kNotificationFitnessTrackingDisabled);
    }
    // The motion-state observer is the mediator's; where the vendor has none, no client is made.
    if (vendor && vendor->isServiceEnabled(Type::kObserverServiceName)) {
        fClients->observer = QJMotionStateObserver_Type::Client::create(
            [](int, const QJMotionStateObserver_Type::Notification& n,
               const QJMotionStateObserver_Type::NotificationData& data, void* context) {
                if (n == QJMotionStateObserver_Type::kNotificationVehicularState)
                    static_cast<QJSedentaryTimerNotifier*>(context)->onMotionStateObservation(
                        data.motionStateUpdate);
            },
            this, universe);
        fClients->observer->registerForNotification(QJMotionStateObserver_Type::kNotificationVehicularState);
    }

    if (auto* coprocessor = QJMotionCoprocessorInterface::instance()) {
        // The handler can run while the notifier is going away. The weak token lets a block
        // already queued on the silo find that out before it touches this, which works because the
        // notifier is also destroyed on the silo.
        std::weak_ptr<int> alive = fLifetime;
        auto silo = universe->silo();
        coprocessor->setSedentaryAlarmHandler(
            [this, alive, silo](uint32_t type, bool didWake, double start, double fired) {
                // Start and fired times move to the front for onSedentaryAlarm. A type too large
                // for int32_t turns negative there and is dropped by its range check.
                silo->async([this, alive, type, didWake, start, fired] {
                    if (alive.lock())
                        onSedentaryAlarm(start, fired, int32_t(type), didWake);
                });
            });
    }

    std::weak_ptr<int> alive = fLifetime;
    fAggregationTimer = universe->silo()->newTimer();
    fAggregationTimer->setHandler([this, alive] {
        if (alive.lock())
            aggregateRecords();
    });
    // An interval of zero or less falls back to one day, so the timer does not get a useless
    // repeat time.
    fAggregationTimer->setNextFireTime(0, double(fAggregateInterval > 0 ? fAggregateInterval : 86400)); // at once
    // Clients hear of new alarms through this handler; onSedentaryAlarm itself only stores them.
    fHistory->setFinishedInsertHandler(universe->silo(), [this, alive](const QJSedentaryAlarmData& record) {
        if (alive.lock())
            onAlarmRecordInserted(record);
    });
}

QJSedentaryTimerNotifier::~QJSedentaryTimerNotifier() {
    // The token goes first, so blocks already queued do nothing. Then the timer and the two
    // handlers are cut off, and the clients, whose callbacks hold a raw this, are dropped before
    // the base shuts down.
    fLifetime.reset();
    if (fAggregationTimer)
        fAggregationTimer->invalidate();
    if (auto* coprocessor = QJMotionCoprocessorInterface::instance())
        coprocessor->setSedentaryAlarmHandler(nullptr);
    // Silo and handler are cleared together; a silo with a null handler trips the history's
    // assertion.
    fHistory->setFinishedInsertHandler(nullptr, nullptr);
    fClients.reset();
    shutdown();
}

bool QJSedentaryTimerNotifier::isAvailable(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // A null universe or vendor is no error: the answer then rests on the watch check alone.
    auto vendor = universe ? universe->vendor() : nullptr;
    return (vendor && vendor->isServiceEnabled(Type::kServiceName)) || QJPlatformInfo::isWatch();
}

std::string QJSedentaryTimerNotifier::notificationName(Notification n) {
    return std::to_string(n);
}

// Registering for alarms first sends what fired while nobody was listening. Notification 1 is the
// one number answered with false.
bool QJSedentaryTimerNotifier::registerForNotificationInternal(Notification n) {
    if (n == Type::kNotificationAlarms) {
        flushPendingAlarms();
        return true;
    }
    return n != Type::kNotificationUnused;
}

bool QJSedentaryTimerNotifier::isTimerArmed() {
    MutexLock lock(mutex());
    // This is the notifier's own note of the last start or stop, not a question to the
    // coprocessor, and it is false after each launch.
    return fArmed;
}

uint32_t QJSedentaryTimerNotifier::startTimer(const std::string& client,
                                              const std::shared_ptr<const PVDictionary>& options) {
    MutexLock lock(mutex());
    // The order of the checks decides the answer: with tracking off, an armed timer still gives
    // 109 and not 108, and bad options are reported only when both checks pass.
    if (!fitnessTrackingEnabledUL()) {
        PVLOG_FAULT(QJSedentaryTimerLog(),
                    "SedentaryAlarm,Error starting,client,%{public}s,fitness tracking,%{public}d",
                    client.c_str(), int(fFitnessTrackingEnabled));
        return Type::kUnavailable;
    }
    // A second start does not replace the running alarm; it has to be stopped first, whoever
    // started it.
    if (fArmed) {
        PVLOG_FAULT(QJSedentaryTimerLog(), "SedentaryAlarm,Error starting,client,%{public}s,armed,%{public}d",
                    client.c_str(), int(fArmed));
        return Type::kArmed;
    }
    QJSedentaryAlarmParametersOut parsed;
    bool autoReschedule = false;
    // The verdict is held back until the START line is written, so refused requests are logged
    // with their values too.
    const bool valid = parseStartOptions(options, PVAbsoluteTimeGetCurrent(), parsed, autoReschedule);
    QJMotionCoprocessorInterface::SedentaryAlarmParameters p;
    p.startOffset = parsed.startOffset;
    p.period = parsed.period;
    p.reminderInterval = parsed.reminderInterval;
    p.autoReschedule = autoReschedule ? 1 : 0;
    // The window and active threshold travel as 16 bits, the step and push counts as 8, so a count
    // setting has to lie within 0 to 255 to arrive unchanged.
    p.activeWindow = uint16_t(fActiveWindow);
    p.activeThreshold = uint16_t(fActiveThreshold);
    p.stepCountThreshold = uint8_t(fStepCountThreshold);
    p.pushCountThreshold = uint8_t(fPushCountThreshold);
    PVLOG_DEFAULT(QJSedentaryTimerLog(),
                  "SedentaryAlarm,START,client,%s,offset,%d,period,%d,reminder,%d,autoReschedule,%d",
                  client.c_str(), int(p.startOffset), int(p.period), int(p.reminderInterval),
                  int(autoReschedule));
    if (!valid)
        return Type::kInvalid;
    if (auto* coprocessor = QJMotionCoprocessorInterface::instance())
        coprocessor->startSedentaryAlarm(p);
    fArmed = true;
    return Type::kSuccess;
}

// The range tests are phrased so that NaN, for which such comparisons are false, ends in a
// refusal.
bool QJSedentaryTimerNotifier::parseStartOptions(const std::shared_ptr<const PVDictionary>& options,
                                                 double now, QJSedentaryAlarmParametersOut& out,
                                                 bool& autoReschedule) {
    // The client sends an absolute time, the coprocessor wants seconds from now. Truncation goes
    // toward zero, so 0.7 s ahead or behind both give 0. A missing start time reads as 0 and gives
    // minus now, which on a set clock is far below -32768 and is refused.
    const double offset = std::trunc(option(options, "JXSedentaryTimerStartTimeKey") - now);
    const double period = std::trunc(option(options, "JXSedentaryTimerPeriodIntervalKey"));
    const double reminder = std::trunc(option(options, "JXSedentaryTimerReminderIntervalKey"));
    autoReschedule = option(options, "JXSedentaryTimerAutoRescheduleKey") != 0;
    // Filled also for a refused request, so that its line shows what was asked.
    out.startOffset = int16_t(low16(offset));
    out.period = low16(period);
    out.reminderInterval = low16(reminder);
    // The values the client sent are checked before they are cut to the command's 16-bit fields, so that
    // a period of 65,636 s cannot become a 100 s one.
    if (!(period > 0) || !fitsUnsigned16(period) || !fitsUnsigned16(reminder) || !(offset >= -32768) ||
        !(offset <= 32767))
        return false;
    // The cut values equal the sent ones here, as the range tests passed. Period 3600 with
    // reminder 600 and offset -1800 is accepted; a reminder of 3600, or an offset of 3600 or
    // -3600, is refused because both limits are strict.
    return out.reminderInterval < out.period && std::abs(int(out.startOffset)) < int(out.period);
}

// The client name is not used: one client can stop a timer another started, and stopping an
// unarmed timer also answers 100.
uint32_t QJSedentaryTimerNotifier::stopTimer(const std::string&) {
    MutexLock lock(mutex());
    PVLOG_DEFAULT(QJSedentaryTimerLog(), "SedentaryAlarm,STOP");
    if (auto* coprocessor = QJMotionCoprocessorInterface::instance())
        coprocessor->stopSedentaryAlarm();
    fArmed = false;
    return Type::kSuccess;
}

uint32_t QJSedentaryTimerNotifier::getSedentaryAlarmData(std::vector<QJSedentaryAlarmData>& out,
                                                         double since) {
    MutexLock lock(mutex());
    // The history's own code is passed through, such as 109 when its database cannot be read
    // before the first unlock.
    return fHistory->getSedentaryAlarmDataSince(out, since);
}

void QJSedentaryTimerNotifier::onFitnessTrackingNotification(int32_t notification, bool enabled) {
    if (notification != QJFitnessTrackingNotifier_Type::kNotificationFitnessTrackingEnabled &&
        notification != QJFitnessTrackingNotifier_Type::kNotificationFitnessTrackingDisabled)
        return;
    MutexLock lock(mutex());
    // Switching tracking off does not stop an armed timer here. That happens in onSedentaryAlarm,
    // when the next alarm arrives.
    fFitnessTrackingEnabled = enabled;
    fFitnessTrackingKnown = true;
}

// Called with the mutex held, since it reads and may write the tracking state.
bool QJSedentaryTimerNotifier::fitnessTrackingEnabledUL() {
    if (fFitnessTrackingKnown || !fClients || !fClients->fitnessTracking)
        return fFitnessTrackingEnabled;
    // The registration's first notification is still on its way: the service answers now, after its own
    // start if that has not run yet.
    auto service = universe()->vendor()->proxyForService<QJFitnessTrackingNotifierProtocol>(
        QJFitnessTrackingNotifier_Type::kServiceName);
    bool enabled = false;
    if (service && service->syncgetDoSyncOnFitnessTrackingNotifier([&enabled](QJFitnessTrackingNotifier& n) {
            QJFitnessTrackingNotifier_Type::NotificationData data;
            n.currentState(data);
            enabled = data.fitnessTrackingEnabled;
        })) {
        // Stored only when the call went through. After a failure the state stays unknown, this
        // request sees tracking as off, and the next one asks again.
        fFitnessTrackingEnabled = enabled;
        fFitnessTrackingKnown = true;
    }
    return fFitnessTrackingEnabled;
}

void QJSedentaryTimerNotifier::onMotionStateObservation(const Type::MotionStateObservation& observation) {
    MutexLock lock(mutex());
    // Only the latest observation is kept; onSedentaryAlarm compares its start time and confidence
    // with the alarm's arrival.
    fLastObservation = observation;
}

void QJSedentaryTimerNotifier::onSedentaryAlarm(double startTime, double firedTime, int32_t type,
                                                bool didWake) {
    MutexLock lock(mutex());
    if (type > 4 || type < 0)
        return;
    if (!fitnessTrackingEnabledUL()) {
        // stopTimer locks the mutex again on this thread, so the mutex has to be recursive. The
        // alarm that led here is dropped without a record.
        stopTimer("com.veltrix.vantaged");
        PVLOG_FAULT(QJSedentaryTimerLog(), "SedentaryAlarm,STOP,fitness tracking,%d",
                    int(fFitnessTrackingEnabled));
        return;
    }
    const double now = PVAbsoluteTimeGetCurrent();
    // A type 0 or 3 alarm becomes type 4 when the vehicular state began less than 320 s ago: 100 s
    // qualifies, 320 s does not. An observation dated in the future, as after the clock was set
    // back, is ignored.
    if ((type == 0 || type == 3) && now > fLastObservation.startTime &&
        now - fLastObservation.startTime < 320 && fLastObservation.vehicularConfidence > 0) {
        PVLOG_DEFAULT(QJSedentaryTimerLog(), "SedentaryAlarm,InVehicleReminder,now,%.3f,motionStateTime,%.3f",
                      now, fLastObservation.startTime);
        type = 4;
    }
    // The record carries the type as changed above, so history, clients and activity log agree on
    // it.
    fHistory->addSuspectRecord({startTime, firedTime, type, didWake});
    aggregateIfFirst();
    if (QJPlatformInfo::isInternalBuild() && fHapticFeedback) {
        // Type 1 maps to 0 and stays silent.
        const int sound = type == 0 || type == 3 ? 1427 : type == 2 ? 1430 : type == 4 ? 1403 : 0;
        if (sound)
            PVDispatchQueue::main()->async([sound] { PVSystemSoundPlay(uint32_t(sound)); });
    }
}

// The constructor's first timer pass can come while the database is still closed, so the first
// alarm that finds it open runs a pass. The flag is set nowhere else, so this happens once per
// notifier even if a timer pass has already succeeded.
void QJSedentaryTimerNotifier::aggregateIfFirst() {
    if (fFirstAggregationDone || !fHistory->isDatabaseAccessible())
        return;
    fFirstAggregationDone = true;
    aggregateRecords();
}

void QJSedentaryTimerNotifier::aggregateRecords() {
    PVLOG_DEFAULT(QJSedentaryTimerLog(), "Aggregating records start %f, count ~%d",
                  double(PVMachAbsoluteTime()) / 1e9, int(fHistory->recordCount()));
    // Records are kept as they are from age 0 and expire from 604800 s, seven days: one that
    // started 700000 s ago goes, one from 600000 s ago stays. The history takes DBL_MAX as the
    // mark of an expiry rule and answers -1 for 3600 in its place.
    const QJAggregationRules rules = {{0, 0}, {604800, DBL_MAX}};
    fHistory->aggregateRecords(rules);
    const int32_t count = int32_t(fHistory->recordCount());
    PVLOG_DEFAULT(QJSedentaryTimerLog(), "Aggregating records stop %f, count ~%d",
                  double(PVMachAbsoluteTime()) / 1e9, int(count));
    const int32_t estimate = fHistory->estimateRecordsNeeded(rules);
    // This only logs and deletes nothing. With an estimate of 100, a count of 120 is quiet and 121
    // is reported.
    if (double(count) > 1.2 * double(estimate))
        PVLOG_DEFAULT(QJSedentaryTimerLog(),
                      "#Warning Number of records after aggregation is %d and it greatly exceeds the number of "
                      "records estimated to be needed %d",
                      int(count), int(estimate));
}

// With fLastDeliveredTime at 1000, an alarm that started at 400 and fired at 1010 is sent, while a
// query since 1000 would miss it.
void QJSedentaryTimerNotifier::flushPendingAlarms() {
    // An alarm starts long before it fires (its sedentary period), so the ones not yet delivered are
    // found by their fired time; asking by start time since the last fired time would skip them.
    std::vector<QJSedentaryAlarmData> all, records;
    // On failure fLastDeliveredTime stays as it was, so a later registration can still pick these
    // alarms up.
    if (fHistory->getSedentaryAlarmDataSince(all, 0) != Type::kSuccess)
        return;
    // One stored just now whose own delivery is still on its way is handed over by that delivery, to
    // the client registering now as well.
    for (const QJSedentaryAlarmData& r : all)
        if (r.firedTime > fLastDeliveredTime && !fHistory->isAwaitingFinishedInsert(r))
            records.push_back(r);
    if (records.empty())
        return;
    // Sorted by start, the last record need not be the one that fired last.
    for (const QJSedentaryAlarmData& r : records)
        fLastDeliveredTime = std::max(fLastDeliveredTime, r.firedTime);
    // The whole backlog goes out as one notification, whereas onAlarmRecordInserted sends one per
    // record.
    notifyClientsWithData(Type::kNotificationAlarms, Type::NotificationData{records}, false);
}

void QJSedentaryTimerNotifier::onAlarmRecordInserted(const QJSedentaryAlarmData& record) {
    {
        MutexLock lock(mutex());
        // With nobody registered fLastDeliveredTime is left alone, and that is what lets
        // flushPendingAlarms find this record for the next client. The wake notification is posted
        // only if the alarm woke the device.
        if (!copyRegistrationsFor(Type::kNotificationAlarms).empty()) {
            notifyClientsWithData(Type::kNotificationAlarms, Type::NotificationData{{record}}, false);
            // A record kept back while the database was closed can reach here after newer ones.
            fLastDeliveredTime = std::max(fLastDeliveredTime, record.firedTime);
        } else if (record.didWake) {
            PVNotify::post(Type::kWakeNotification);
        }
    }
    // The activity log gets the record whether or not a client did, and outside the mutex.
    ALActivityLog entry;
    entry.setTimestamp(record.startTime);
    ALQJSedentaryAlarmData& alarm = entry.mutableSedentaryAlarmData();
    alarm.setFiredTime(record.firedTime);
    alarm.setType(record.alarmType);
    alarm.setDidWake(record.didWake);
    alarm.setRegularEntry(true);
    QJActivityLoggerLogData(universe(), entry);
}
