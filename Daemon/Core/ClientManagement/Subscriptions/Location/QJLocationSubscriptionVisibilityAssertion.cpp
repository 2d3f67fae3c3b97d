/*
 * Holds a background client's visibility through one of two resources, an app session or a
 * status-bar override, and reports each change to the power log. The super-sticky class starts its
 * session in the constructor and ends it in invalidate, with the bundle identifier doubling as the
 * "held" mark. The status-bar class takes and drops its override on request, while a metric
 * interval opened in its constructor runs on regardless. That interval is closed once, by
 * checkAssertion at the cap or else by invalidate, and a start time of 0 means closed.
 */
#include "Daemon/Core/ClientManagement/Subscriptions/Location/QJLocationSubscriptionVisibilityAssertion.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Analytics/QJWattlog.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/ShellAssertions/PVShellAssertions.h"
#include "Platform/Time/PVTime.h"
#include "Shared/IPC/QJConnectionLog.h"

#include <algorithm>

namespace {

constexpr int32_t kAppSessionType = 5;
// In seconds, so 8 hours: checkAssertion closes an interval that reaches it, and submit clips the
// reported duration to it.
constexpr double kMetricCap = 28800;

void sendPowerLogEvent(bool status, int32_t pid) {
    QJWattlogLogEventDictionary(
        PVDictionary::create({{"Status", PVBoolean::create(status)}, {"Pid", PVNumber::createSInt32(pid)}}),
        "StatusBarOverride");
}

// The static is created on the first call and shared by all super-sticky assertions. As the queue
// is serial, the completions of starts and ends run one at a time.
PVDispatchQueueRef completionQueue() {
    static PVDispatchQueueRef queue = PVDispatchQueue::createSerial("com.veltrix.vantaged.visibility");
    return queue;
}

} // namespace

// ---- super-sticky ----

std::shared_ptr<QJLocationSubscriptionSuperStickyAssertion>
QJLocationSubscriptionSuperStickyAssertion::initWithBundleId(const std::string& bundleId, int32_t pid) {
    // An empty identifier would read as already invalidated: invalidate would return early and the
    // started session would never be ended.
    PV_ASSERT_MSG(!bundleId.empty(), "bundleId argument is required");
    return std::make_shared<QJLocationSubscriptionSuperStickyAssertion>(bundleId, pid);
}

QJLocationSubscriptionSuperStickyAssertion::QJLocationSubscriptionSuperStickyAssertion(
    const std::string& bundleId, int32_t pid)
    : fBundleId(bundleId), fSession(std::make_shared<PVAppSession>(bundleId, kAppSessionType)), fPid(pid) {
    // The completion captures copies of the identifier and pid, not this, because it may run after
    // the object is gone.
    PVAppSessionService::startSession(fSession, completionQueue(), [bundleId, pid](const std::string& error) {
        if (!error.empty()) {
            PVLOG_ERROR(QJConnectionLogHandle(),
                        "{\"msg%{public}.0s\":\"#visibility Failed to start app session\", "
                        "\"bundleId\":%{public, location:escape_only}s, \"error\":%{private, "
                        "location:escape_only}s}",
                        "", bundleId.c_str(), error.c_str());
            return;
        }
        // Sent only once the session has really started; a failed start leaves just the error
        // line.
        sendPowerLogEvent(true, pid);
    });
}

QJLocationSubscriptionSuperStickyAssertion::~QJLocationSubscriptionSuperStickyAssertion() {
    PV_ASSERT_MSG(fBundleId.empty(), "failed to invalidate before dealloc");
}

void QJLocationSubscriptionSuperStickyAssertion::invalidate(int) {
    // A repeated call ends here, so the session is ended once. The reason is not used, since this
    // class records no metric.
    if (fBundleId.empty())
        return;
    const std::string bundleId = fBundleId;
    const int32_t pid = fPid;
    PVAppSessionService::endSession(fSession, completionQueue(), [bundleId, pid](const std::string& error) {
        if (!error.empty()) {
            PVLOG_ERROR(QJConnectionLogHandle(),
                        "{\"msg%{public}.0s\":\"#visibility Failed to end app session\", "
                        "\"bundleId\":%{public, location:escape_only}s, \"error\":%{private, "
                        "location:escape_only}s}",
                        "", bundleId.c_str(), error.c_str());
            return;
        }
        sendPowerLogEvent(false, pid);
    });
    // Clearing the identifier is what makes isEnabled false and satisfies the destructor's check.
    // It must come after the copies for the completion are taken.
    fBundleId.clear();
    fSession.reset();
}

// ---- status bar ----

QJLocationSubscriptionStatusBarAssertion::QJLocationSubscriptionStatusBarAssertion(
    int32_t pid, const std::string& name, PVDispatchQueueRef queue, bool backgrounded, int32_t registration)
    : fPid(pid), fName(name), fQueue(std::move(queue)), fTimeStarted(PVMachContinuousTime()),
      fStartedInBackground(backgrounded), fEverBackgrounded(backgrounded), fBackgrounded(backgrounded),
      fRegistration(registration) {
    // 0 is reserved for a closed interval, so a clock reading of 0 is moved to 1 ns to keep the
    // new interval open.
    if (fTimeStarted == 0)
        fTimeStarted = 1;
}

QJLocationSubscriptionStatusBarAssertion::~QJLocationSubscriptionStatusBarAssertion() {
    PV_ASSERT_MSG(!fAssertion, "failed to invalidate before dealloc");
}

void QJLocationSubscriptionStatusBarAssertion::setDesiredEnablementState(bool enabled) {
    // Only a change of state acts; asking again for the present state neither takes a second
    // override nor logs another event.
    if (enabled && !fAssertion) {
        // Set before the asynchronous acquire finishes, so isEnabled tells that the override was
        // requested, not that it was granted.
        fAssertion = std::make_shared<PVStatusBarOverrideAssertion>(fPid);
        PV_ASSERT_MSG(fAssertion, "failed to get assertion");
        const std::string name = fName;
        const int32_t pid = fPid;
        fAssertion->acquireAsync(fQueue, [name, pid](bool acquired) {
            if (acquired) {
                PVLOG_DEFAULT(
                    QJConnectionLogHandle(),
                    "Completed async acquire of status bar assertion for %{public}s (PID:%{public}d)",
                    name.c_str(), pid);
                sendPowerLogEvent(true, pid);
            } else {
                PVLOG_FAULT(QJConnectionLogHandle(),
                            "Failed async acquire of status bar assertion for %{public}s (PID:%{public}d)",
                            name.c_str(), pid);
            }
        });
    } else if (!enabled && fAssertion) {
        sendPowerLogEvent(false, fPid);
        fAssertion->invalidate();
        fAssertion.reset();
    }
}

void QJLocationSubscriptionStatusBarAssertion::setBackgrounded(bool backgrounded) {
    if (backgrounded)
        fEverBackgrounded = true;
    fBackgrounded = backgrounded;
}

void QJLocationSubscriptionStatusBarAssertion::checkAssertion() {
    // The clock counts nanoseconds: opened at 100 s and checked at 28900 s, the interval is 28800
    // s long and is submitted with reason 1. Later checks then find it closed, while the override
    // itself stays held.
    if (fTimeStarted != 0 && double(PVMachContinuousTime() - fTimeStarted) / 1e9 >= kMetricCap)
        submit(1);
}

void QJLocationSubscriptionStatusBarAssertion::invalidate(int reason) {
    sendPowerLogEvent(false, fPid);
    if (fAssertion) {
        fAssertion->invalidate();
        fAssertion.reset();
    }
    // Skipped when checkAssertion has already submitted at the cap, as submit asserts that the
    // interval is open.
    if (fTimeStarted != 0)
        submit(reason);
}

void QJLocationSubscriptionStatusBarAssertion::submit(int reason) {
    PV_ASSERT_MSG(fTimeStarted != 0, "attempted to double submit metric");
    QJDaemonStats_Type::LocationVisibilityAssertion record;
    record.displayName = fName;
    // A check that comes late does not stretch the record: 30000 s elapsed is reported as 28800.
    record.duration = std::min(kMetricCap, double(PVMachContinuousTime() - fTimeStarted) / 1e9);
    record.startedInBackground = fStartedInBackground;
    record.backgrounded = fBackgrounded;
    record.everBackgrounded = fEverBackgrounded;
    record.invalidationReason = reason;
    record.registration = fRegistration;
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "submitting metric LocationVisibilityAssertion for %s: duration %.0f reason %d",
                  fName.c_str(), record.duration, reason);
    QJDaemonStats::instance().submitMetric(record);
    fLastSubmitted = record;
    // Closes the interval. Only the constructor opens one, so an object submits at most one
    // record.
    fTimeStarted = 0;
}
