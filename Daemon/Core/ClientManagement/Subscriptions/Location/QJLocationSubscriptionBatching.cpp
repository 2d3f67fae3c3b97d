// Deferred location updates: a client names a distance and a timeout, and hears "kQJConnectionMessageBatch"
// with an error code when the deferral ends. Where the platform has no deferred updates (the watch) every
// request that allows them ends at once with 11.
#include "Daemon/Core/ClientManagement/Subscriptions/Location/QJLocationSubscription.h"

#include "Daemon/Core/ClientManagement/Subscriptions/Location/QJLocationSubscriptionInternal.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Odometer/QJOdometerAlarm.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Time/PVTime.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"

#include <limits>
#include <memory>
#include <string>

namespace {
// Stands for an unlimited distance or timeout and is recognised by exact comparison, so it must be
// passed along unchanged: any arithmetic on it could break the match.
constexpr double kNoLimit = std::numeric_limits<double>::max();

// The timer is passed on as well, so that onBatchTimer can tell the current timer from a replaced
// one.
void onBatchTimerTrampoline(QJPersistentTimer* timer, void* context) {
    static_cast<QJLocationSubscription*>(context)->onBatchTimer(timer);
}
} // namespace

// Changes only the flag and refreshes the client state. The alarm, the timer, the process
// assertion and the provider registration belong to startBatching and stopBatching.
void QJLocationSubscription::setBatching_nl(bool enabled) {
    if (enabled == fBatchEnabled)
        return;
    fBatchEnabled = enabled;
    PVLOG_DEFAULT(QJConnectionLogHandle(), "BATCH: client, '%s', batchEnabled, %d",
                  clientName().displayName().c_str(), enabled);
    refreshClientState();
}

// Needs the flag to be on, and turns it off before sending, so each deferral gets at most one
// finish message.
void QJLocationSubscription::sendBatchDidFinish(int error) {
    if (!fBatchEnabled) {
        PVLOG_FAULT(QJConnectionLogHandle(), "BATCH: Not batching but tried to finish with error %{public}d",
                    error);
        return;
    }
    setBatching_nl(false);
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "BATCH: Sending didFinishDeferredUpdatesWithError:%d message to client '%s'", error,
                  clientName().displayName().c_str());
    sendMessageNamed("kQJConnectionMessageBatch",
                     {{"kQJConnectionMessageErrorKey", PVNumber::createSInt64(error)}}, false);
}

// Reports a failure for a deferral that never started. sendBatchDidFinish refuses to send while
// the flag is off, so the flag is switched on just for that call.
void QJLocationSubscription::endBatchWithFailure(int code) {
    setBatching_nl(true);
    sendBatchDidFinish(code);
}

void QJLocationSubscription::handleMessageBatch(const std::shared_ptr<QJConnectionMessage>& message) {
    const double now = PVAbsoluteTimeGetCurrent();
    // Remembered because sendBatchDidFinish clears the flag, while the checks below still need to
    // know whether a deferral was running.
    const bool wasBatching = fBatchEnabled;
    if (wasBatching) {
        // The order matters: stopBatching expects the flag to be on, and sendBatchDidFinish turns
        // it off. The old deferral ends with 15 before the new request is even read, so any batch
        // message replaces it.
        stopBatching();
        sendBatchDidFinish(15);
    }
    bool allowed = false;
    if (!QJLocationSubscriptionReadKey(*message, "kQJConnectionMessageBatchAllowedKey", allowed))
        return;
    const std::string client = clientName().displayName();
    // Disallowing is a plain cancel. A client that was deferring has already received 15, and any
    // other client hears nothing.
    if (!allowed) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "BATCH: client %s disallowed Batch", client.c_str());
        return;
    }
    if (!QJPlatformInfo::supportsDeferredLocationUpdates()) {
        if (wasBatching)
            PVLOG_FAULT(QJConnectionLogHandle(), "BATCH: How were we batching if this wasn't supported?");
        endBatchWithFailure(11);
        return;
    }
    double distance = 0;
    double timeout = 0;
    if (!QJLocationSubscriptionReadKey(*message, "kQJConnectionMessageBatchDistanceKey", distance) ||
        !QJLocationSubscriptionReadKey(*message, "kQJConnectionMessageBatchTimeoutKey", timeout))
        return;
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "BATCH: request (%.1fm, %.1fs) will be based on %.1fm (%.1fs), %.1fs for client %s",
                  distance, timeout, fOdometerDistance, fOdometerTimestamp, now, client.c_str());
    // Refuses the request with a code. The fault text is logged only if a deferral had been
    // running, as the same condition should have kept that one from going on. Null means there is
    // no fault to log.
    auto refuse = [&](int code, const char* fault) {
        if (wasBatching && fault)
            PVLOG_FAULT(QJConnectionLogHandle(), "%s", fault);
        endBatchWithFailure(code);
    };
    // Only a registered notification of exactly 0 can be deferred: a negative value gives 12 and a
    // positive one 13.
    if (fRegisteredNotification < 0)
        return refuse(12, "BATCH: How were we not updating location?");
    if (fRegisteredNotification > 0)
        return refuse(13, "BATCH: How were we batching accuracy was too low?");
    // A request without the key reads as -1 and passes like one without a filter.
    if (requestDouble("kQJConnectionMessageDistanceFilterKey", -1) > 0)
        return refuse(14, "BATCH: How were we batching if a distance filter was on?");
    // Either value being zero or negative is enough: a distance of 500 with a timeout of 0 ends at
    // once with -1.
    if (distance <= 0 || timeout <= 0) {
        PVLOG_DEFAULT(
            QJConnectionLogHandle(),
            "BATCH: distance or timeout was <= 0 (techincally exit criteria has already been satisfied.)");
        return refuse(-1, nullptr);
    }
    // A limited distance is measured from the odometer, so its reading must exist and be at most 7
    // older than now: a timestamp of 100 is accepted at 107 and refused at 107.5. An unlimited
    // distance needs no starting point and skips the check.
    if (distance != kNoLimit && (fOdometerDistance < 0 || fOdometerTimestamp + 7 < now)) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "#Notice Location uncertainty too high to allow deferred updates now");
        PVLOG_DEFAULT(
            QJConnectionLogHandle(),
            "#Warning BATCH: odometer is not running, we have no way to know what distance is relative to");
        return refuse(11, nullptr);
    }
    // The largest double stays "no limit" after the offsets.
    fBatchExitDistance = distance == kNoLimit ? kNoLimit : distance + fOdometerDistance;
    // Both exits are absolute values, not remaining amounts. A request for 500 and 60, with the
    // odometer at 1200 and the time at 1000, ends at distance 1700 or time 1060.
    fBatchExitTime = timeout == kNoLimit ? kNoLimit : now + timeout;
    // A short deferral only sets the flag: no alarm, timer, process assertion or provider
    // registration is made. One small value is enough, so a distance of 80 takes this path even
    // with a timeout of 600.
    if (distance < 100 || timeout < 30) {
        setBatching_nl(true);
        PVLOG_DEFAULT(QJConnectionLogHandle(), "BATCH: scheduled batch exit but not off-boarding");
        return;
    }
    startBatching(fBatchExitDistance, fBatchExitTime);
}

// Takes the absolute exits computed by handleMessageBatch. If both are unlimited, neither alarm
// nor timer is made, and the deferral lasts until something else ends it.
void QJLocationSubscription::startBatching(double exitDistance, double exitTime) {
    // The alarm and the timer are tested along with the flag, because either left over from an
    // earlier deferral would be overwritten below without being invalidated.
    if (fBatchEnabled || fOdometerAlarm || fBatchTimer) {
        PVLOG_FAULT(QJConnectionLogHandle(), "BATCH: startBatching called but we're already batching");
        stopBatching();
        sendBatchDidFinish(15);
    }
    const std::string client = clientName().displayName();
    PVLOG_DEFAULT(QJConnectionLogHandle(), "BATCH: starting client %s", client.c_str());
    if (exitDistance != kNoLimit) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "BATCH: scheduling odometer alarm for %.1f", exitDistance);
        auto silo = universe()->silo();
        // The firing lives as long as the subscription, not as long as its current request: an alarm
        // left running when location stops must still stop its deferral when it fires. The adapter goes
        // invalid when the subscription goes.
        std::weak_ptr<QJLocationSubscriptionAdapter> adapter = fAdapter;
        fOdometerAlarm = QJOdometerAlarm::initWithDistance(
            exitDistance, universe(),
            [this, silo, adapter](QJOdometerAlarm* alarm, int error, double distance) {
                // Known by its ownership, not its address: a stale alarm's address may be a new one's.
                std::weak_ptr<QJOdometerAlarm> fired = alarm->weak_from_this();
                // The adapter is checked inside the queued block, right before this is used, since
                // the subscription may go away between the firing and the block. If the alarm
                // itself is gone, the lock gives null, which onOdometerAlarm ignores.
                silo->async([this, adapter, fired, error, distance] {
                    auto live = adapter.lock();
                    if (live && live->valid())
                        onOdometerAlarm(fired.lock().get(), error, distance);
                });
            });
        // At this point there is no timer, process assertion or provider registration yet, so
        // reporting the failure is enough and nothing has to be undone.
        if (!fOdometerAlarm) {
            endBatchWithFailure(11);
            return;
        }
    }
    if (exitTime != kNoLimit) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "BATCH: scheduling timer for %.1f", exitTime);
        // The timer holds this as a raw pointer, so stopBatching invalidates it before letting it
        // go.
        fBatchTimer = std::make_shared<QJPersistentTimer>("BatchAlarm." + client, &onBatchTimerTrampoline,
                                                          this, exitTime, kQJPersistentTimerNever, 1.0,
                                                          universe()->silo(), true);
    }
    // Adds the batch reason to those already collected, which may change the flags of a process
    // assertion held for location.
    performProcessAssertion(kQJClientProcessAssertionReasonBatch);
    locationControllerClient().registerWithInfo(QJLocationProvider_Type::kNotificationLocationBatched,
                                                QJLocationProvider_Type::RegInfo{});
    // Comes last, so the client state is refreshed only after the alarm, the timer, the process
    // assertion and the registration are in place.
    setBatching_nl(true);
}

// Takes down what startBatching set up but leaves fBatchEnabled on, so that the finish message can
// still be sent, at once by the caller or later. It also works when alarm and timer are empty, as
// after a short deferral.
void QJLocationSubscription::stopBatching() {
    if (!fBatchEnabled)
        PVLOG_FAULT(QJConnectionLogHandle(), "BATCH: stopBatching called but we're not batching");
    PVLOG_DEFAULT(QJConnectionLogHandle(), "BATCH: stopping client %s", clientName().displayName().c_str());
    if (fOdometerAlarm) {
        fOdometerAlarm->invalidate();
        // Emptying the member also disarms a firing already queued on the silo, since
        // onOdometerAlarm then finds no match.
        fOdometerAlarm.reset();
    }
    if (fBatchTimer) {
        fBatchTimer->invalidate();
        fBatchTimer.reset();
    }
    releaseProcessAssertion(kQJClientProcessAssertionReasonBatch);
    locationControllerClient().unregisterForNotification(
        QJLocationProvider_Type::kNotificationLocationBatched);
}

void QJLocationSubscription::onOdometerAlarm(QJOdometerAlarm* alarm, int error, double distance) {
    // Null is tested separately because it would otherwise equal an empty fOdometerAlarm, and a
    // late firing would be taken for the current one.
    if (!alarm || alarm != fOdometerAlarm.get()) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "BATCH: Odometer fired (%.1f,%s) but no longer relevant to us",
                      distance, error ? std::to_string(error).c_str() : "none");
        return;
    }
    // Also cancels the timer, so whichever exit is met first removes the other.
    stopBatching();
    const std::string client = clientName().displayName();
    if (error) {
        PVLOG_FAULT(QJConnectionLogHandle(), "BATCH: Odometer errored (%{public}s) for client (%{public}s)",
                    std::to_string(error).c_str(), client.c_str());
        // stopBatching left the flag on, so this still goes out, with the odometer's own error
        // code.
        sendBatchDidFinish(error);
        return;
    }
    // The flag stays on and nothing is sent to the client here: the deferral is over only once a
    // location event leads to the finish message.
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "BATCH: Odometer criterion met, waiting for location event to notify client %s",
                  client.c_str());
}

void QJLocationSubscription::onBatchTimer(QJPersistentTimer* timer) {
    std::optional<PVTraceActivity> activity;
    enterCallback("QJLocationSubscription::onBatchTimer", activity);
    // A timer that has been stopped or replaced no longer matches the member, so its late firing
    // must not end a newer deferral.
    if (timer != fBatchTimer.get())
        return;
    // Drops the odometer alarm as well. As with the distance exit, fBatchEnabled stays true until
    // the finish message is sent.
    stopBatching();
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "BATCH: Time criterion met, waiting for location event to notify client %s",
                  clientName().displayName().c_str());
}
