/*
 * Shares one coprocessor alarm per trigger among many local alarms. Each trigger has a set ordered
 * by duration, and the coprocessor is kept armed at the duration of the set's first element;
 * adding, removing, reports and re-arming all work to hold that rule. Owners come in through
 * addAlarm() and removeAlarm(), the coprocessor through the two callbacks installed by the
 * constructor. All of them take fMutex, and alarmHandler() calls fire() while holding it, so an
 * alarm's own lock comes second.
 */
#include "Daemon/Motion/ActivityAlarm/QJActivityAlarmConcentrator.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Motion/ActivityAlarm/JXActivityAlarmLocal.h"
#include "Daemon/Motion/ActivityAlarm/QJActivityAlarmLog.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessor.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"

#include <atomic>

namespace {
std::atomic<bool> gTestingActive{false};
std::atomic<QJActivityAlarmConcentrator*> gTestingInstance{nullptr};

QJActivityAlarmConcentrator* create() {
    QJMotionCoprocessorInterface* coprocessor = QJMotionCoprocessorInterface::instance();
    return coprocessor ? new QJActivityAlarmConcentrator(coprocessor) : nullptr;
}
} // namespace

QJActivityAlarmConcentrator* QJActivityAlarmConcentrator::instance() {
    // Tested before the static below, so a test that activates its own instance first does not
    // cause the real one to be built.
    if (gTestingActive.load())
        return gTestingInstance.load();
    // Lives until the process ends: the coprocessor holds its handler.
    static QJActivityAlarmConcentrator* sInstance = create();
    return sInstance;
}

void QJActivityAlarmConcentrator::setInstanceForTesting(QJActivityAlarmConcentrator* concentrator,
                                                        bool active) {
    // The pointer goes first: a thread that sees the flag turned on then also sees the new
    // instance.
    gTestingInstance.store(concentrator);
    gTestingActive.store(active);
}

// Equal durations are ordered by address. Without that, two alarms of 10 s on one trigger would
// count as the same element and the set would refuse the second. Durations are const, so an
// alarm's place cannot change while it is in the set.
bool QJActivityAlarmConcentrator::AlarmCompare::operator()(
    const std::shared_ptr<JXActivityAlarmLocal>& a, const std::shared_ptr<JXActivityAlarmLocal>& b) const {
    if (a->duration() != b->duration())
        return a->duration() < b->duration();
    return a.get() < b.get();
}

QJActivityAlarmConcentrator::QJActivityAlarmConcentrator(QJMotionCoprocessorInterface* coprocessor)
    : fCoprocessor(coprocessor) {
    // The coprocessor passes the wake flag before the duration and alarmHandler() takes them the
    // other way round; bool and double convert silently, so a mix-up would still compile.
    fCoprocessor->setActivityAlarmHandler([this](uint32_t trigger, bool wakeFlag, double duration) {
        return alarmHandler(trigger, duration, wakeFlag);
    });
    // The hub re-arms through us whenever it sends its initial configuration (the coprocessor forgets
    // its alarms then).
    if (auto* hub = dynamic_cast<QJMotionCoprocessor*>(coprocessor))
        hub->setResendAlarmsHook([this] { rearmAlarms(); });
}

QJActivityAlarmConcentrator::~QJActivityAlarmConcentrator() {
    // Both callbacks capture this, so they are taken back before the object goes.
    fCoprocessor->setActivityAlarmHandler(nullptr);
    if (auto* hub = dynamic_cast<QJMotionCoprocessor*>(fCoprocessor))
        hub->setResendAlarmsHook(nullptr);
}

void QJActivityAlarmConcentrator::addAlarm(const std::shared_ptr<JXActivityAlarmLocal>& alarm) {
    if (!alarm)
        return;
    MutexLock lock(fMutex);
    const uint32_t t = alarm->trigger();
    if (t >= kTriggerCount)
        return; // the alarm refuses such triggers itself
    auto& set = fAlarms[t];
    // Worked out before the insert, after which the new alarm might itself be first. With 30
    // waiting, adding 10 arms 10, while adding 30 or 60 leaves the coprocessor alone.
    const bool rearm = set.empty() || alarm->duration() < (*set.begin())->duration();
    logAlarmAction(*alarm, "Add");
    set.insert(alarm);
    if (rearm)
        fCoprocessor->setActivityAlarm(t, alarm->duration());
}

void QJActivityAlarmConcentrator::removeAlarm(const std::shared_ptr<JXActivityAlarmLocal>& alarm) {
    if (!alarm)
        return;
    MutexLock lock(fMutex);
    const uint32_t t = alarm->trigger();
    auto* set = t < kTriggerCount ? &fAlarms[t] : nullptr;
    // The empty iterator is a placeholder for a trigger out of range; the test of set comes first,
    // so it is not compared.
    auto it = set ? set->find(alarm) : decltype(fAlarms[0].end()){};
    if (!set || it == set->end()) {
        PVLOG_FAULT(QJActivityAlarmLog(), "Removing an alarm which has not been added.");
        return;
    }
    // Noted before erase() invalidates the iterator. From {10, 30}, removing 10 re-arms at 30, and
    // removing 30 changes nothing.
    const bool wasFirst = it == set->begin();
    logAlarmAction(*alarm, "Remove");
    set->erase(it);
    if (set->empty())
        fCoprocessor->clearActivityAlarm(t);
    else if (wasFirst)
        fCoprocessor->setActivityAlarm(t, (*set->begin())->duration());
}

// Re-arms through its return value, not through setActivityAlarm(). With {10, 30, 60} waiting, a
// report of 30 fires 10 and 30 and answers 60; a report of 60 would empty the set and answer -1.
double QJActivityAlarmConcentrator::alarmHandler(uint32_t trigger, double duration, bool wakeFlag) {
    MutexLock lock(fMutex);
    if (trigger >= kTriggerCount) {
        PVLOG_DEFAULT(QJActivityAlarmLog(), "#Warning Invalid trigger.trigger,%u", trigger);
        return -1;
    }
    auto& set = fAlarms[trigger];
    while (!set.empty() && (*set.begin())->duration() <= duration) {
        std::shared_ptr<JXActivityAlarmLocal> alarm = *set.begin();
        // Only queues the handler, so no client code runs under fMutex here.
        alarm->fire();
        logAlarmAction(*alarm, wakeFlag ? "Wake" : "Fire");
        set.erase(set.begin());
    }
    return set.empty() ? -1 : (*set.begin())->duration();
}

void QJActivityAlarmConcentrator::rearmAlarms() {
    MutexLock lock(fMutex);
    for (uint32_t t = 0; t < kTriggerCount; ++t)
        if (!fAlarms[t].empty())
            fCoprocessor->setActivityAlarm(t, (*fAlarms[t].begin())->duration());
}

std::vector<QJActivityAlarmInfo> QJActivityAlarmConcentrator::copyAlarmInfo() {
    MutexLock lock(fMutex);
    std::vector<QJActivityAlarmInfo> out;
    for (uint32_t t = 0; t < kTriggerCount; ++t)
        for (const auto& alarm : fAlarms[t])
            out.push_back({alarm->bundleId(), alarm->executable(), t, alarm->duration()});
    return out;
}

void QJActivityAlarmConcentrator::logAlarmAction(const JXActivityAlarmLocal& alarm, const char* action) {
    // The empty string argument belongs to the %.0s in the key, which prints nothing; dropping it
    // would shift every later argument.
    PVLOG_DEFAULT(QJActivityAlarmLog(),
                  "{\"msg%{public}.0s\":\"ActivityAlarm\", \"BundleID\":%{private, location:escape_only}s, "
                  "\"Executable\":%{private, location:escape_only}s, \"AlarmTrigger\":%{private}lu, "
                  "\"AlarmDuration\":%{private}d, \"Action\":%{private, location:escape_only}s}",
                  "", alarm.bundleId().c_str(), alarm.executable().c_str(),
                  static_cast<unsigned long>(alarm.trigger()),
                  // A client's duration: whole seconds, clamped to the line's integer.
                  PVSaturateToInteger<int>(alarm.duration()), action);
    // Tested first so the dictionary is not built for nothing. It carries the duration as a
    // double, unlike the whole number in the log line.
    if (QJWattlogIsEnabled())
        QJWattlogLogEventDictionary(
            PVDictionary::create({{"BundleID", PVString::create(alarm.bundleId())},
                                  {"Executable", PVString::create(alarm.executable())},
                                  {"AlarmTrigger", PVNumber::createUInt64(alarm.trigger())},
                                  {"AlarmDuration", PVNumber::createDouble(alarm.duration())},
                                  {"Action", PVString::create(action)}}),
            "MotionActivityAlarm");
}
