/*
 * Builds one-shot alarms, hands them to the concentrator and delivers their handler. An alarm ends
 * through fire() or invalidate(); whichever takes fLock first clears fIsValid, and the other then
 * delivers and removes nothing. Both also let go of the handler and its queue or run loop, so
 * whatever the handler captured is not kept by a finished alarm. fire() arrives with the
 * concentrator's mutex held, while invalidate() calls into the concentrator, which is why the
 * latter gives up fLock first.
 */
#include "Daemon/Motion/ActivityAlarm/JXActivityAlarmLocal.h"

#include "Daemon/Motion/ActivityAlarm/QJActivityAlarmLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"

bool JXActivityAlarmLocal::activityAlarmAvailable() {
    return QJActivityAlarmConcentrator::instance() != nullptr;
}

std::vector<QJActivityAlarmInfo> JXActivityAlarmLocal::activityAlarmInfo() {
    auto* concentrator = QJActivityAlarmConcentrator::instance();
    return concentrator ? concentrator->copyAlarmInfo() : std::vector<QJActivityAlarmInfo>{};
}

// Leaves the alarm valid but unknown to the concentrator; create() does the adding, because
// shared_from_this() and the concentrator's set both need an owning shared_ptr first.
JXActivityAlarmLocal::JXActivityAlarmLocal(uint32_t trigger, double duration, QJSiloRef queue,
                                           std::weak_ptr<PVRunLoop> runLoop, std::string bundleId,
                                           std::string executable, Handler handler)
    : fRunLoop(std::move(runLoop)), fQueue(std::move(queue)), fHandler(std::move(handler)), fTrigger(trigger),
      fDuration(duration), fBundleId(std::move(bundleId)), fExecutable(std::move(executable)) {}

JXActivityAlarmLocal::~JXActivityAlarmLocal() {
    // Still valid here means still held by the concentrator, which cannot be: it holds a reference.
    std::lock_guard<std::mutex> lock(fLock);
    fIsValid = false;
}

std::shared_ptr<JXActivityAlarmLocal> JXActivityAlarmLocal::create(uint32_t trigger, double duration,
                                                                   QJSiloRef queue, std::weak_ptr<PVRunLoop> runLoop,
                                                                   std::string bundleId, std::string executable,
                                                                   Handler handler, const char* initialiser) {
    // Tested before the concentrator, so trigger 17 gives null even where there is no concentrator
    // to assert on.
    if (trigger > 16)
        return nullptr;
    QJActivityAlarmConcentrator* concentrator = QJActivityAlarmConcentrator::instance();
    PV_ASSERT_MSG(concentrator != nullptr, initialiser);
    // True when exactly one target exists: a queue with a live loop fails, and so does neither. An
    // expired loop counts as none. It has to precede the moves below, which empty both.
    PV_ASSERT((queue != nullptr) != !runLoop.expired());
    auto alarm = std::make_shared<JXActivityAlarmLocal>(trigger, duration, std::move(queue), std::move(runLoop),
                                                        std::move(bundleId), std::move(executable),
                                                        std::move(handler));
    // Set before the alarm is shared and not changed afterwards, so invalidate() can read it
    // without fLock. Once added, the alarm may fire before create() has returned.
    alarm->fConcentrator = concentrator;
    concentrator->addAlarm(alarm);
    return alarm;
}

std::shared_ptr<JXActivityAlarmLocal>
JXActivityAlarmLocal::initWithTrigger(uint32_t trigger, double duration, QJSiloRef queue, Handler handler) {
    if (trigger <= 16)
        PVLOG_INFO(QJActivityAlarmLog(), "trigger,%d,duration,%f", int(trigger), duration);
    return create(trigger, duration, std::move(queue), {}, kInternalIdentity, kInternalIdentity,
                  std::move(handler),
                  "initWithTrigger:duration:onQueue:withHandler: without an activity-alarm concentrator");
}

std::shared_ptr<JXActivityAlarmLocal>
JXActivityAlarmLocal::initWithTrigger(uint32_t trigger, double duration, QJSiloRef queue,
                                      std::string bundleId, std::string executable, Handler handler) {
    return create(trigger, duration, std::move(queue), {}, std::move(bundleId), std::move(executable),
                  std::move(handler),
                  "initWithTrigger:duration:onQueue:forClient:withHandler: without an activity-alarm "
                  "concentrator");
}

std::shared_ptr<JXActivityAlarmLocal> JXActivityAlarmLocal::initWithTrigger(uint32_t trigger, double duration,
                                                                            const PVRunLoopRef& runLoop,
                                                                            Handler handler) {
    return create(trigger, duration, nullptr, runLoop, kInternalIdentity, kInternalIdentity, std::move(handler),
                  "initWithTrigger:duration:onRunLoop:withHandler: without an activity-alarm concentrator");
}

void JXActivityAlarmLocal::fire() {
    std::lock_guard<std::mutex> lock(fLock);
    if (!fIsValid)
        return;
    fIsValid = false;
    // The handler never runs under the concentrator's lock or ours.
    if (PVRunLoopRef runLoop = fRunLoop.lock(); runLoop && fHandler) {
        // The block holds the alarm through self, because the concentrator erases its own
        // reference right after fire().
        runLoop->performBlock(kPVRunLoopDefaultMode,
                              [self = shared_from_this(), handler = std::move(fHandler)] { handler(self, 0); });
        runLoop->wakeUp();
    } else if (fQueue && fHandler) {
        fQueue->async([self = shared_from_this(), handler = std::move(fHandler)] { handler(self, 0); });
    }
    // A moved-from std::function has an unspecified value, so the handler is cleared explicitly.
    // This also drops it when the run loop is gone and nothing was delivered.
    fRunLoop.reset();
    fQueue = nullptr;
    fHandler = nullptr;
}

// Stops a handler that has not been handed over yet; one that fire() has already queued still
// runs.
void JXActivityAlarmLocal::invalidate() {
    bool wasValid = false;
    {
        std::lock_guard<std::mutex> lock(fLock);
        wasValid = fIsValid;
        fIsValid = false;
        fHandler = nullptr;
        fQueue = nullptr;
        fRunLoop.reset();
    }
    // Lock order is concentrator before alarm, so ours is released first.
    if (wasValid && fConcentrator)
        fConcentrator->removeAlarm(shared_from_this());
}

bool JXActivityAlarmLocal::isValid() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fIsValid;
}
