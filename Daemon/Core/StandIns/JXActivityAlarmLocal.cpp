/*
 * Keeps a process-wide list of alarms and, when a test fires a trigger number, queues the handler
 * of each matching alarm on that alarm's own queue. The list holds weak references, so the creator
 * has to keep an alarm alive for it to fire. One lock guards the list and the handlers, and an
 * alarm fires at most once, because firing takes it off the list and empties its handler.
 */
#include "Daemon/Core/StandIns/JXActivityAlarmLocal.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {
std::atomic<bool> gAvailable{false};
std::mutex gLock;
std::vector<std::weak_ptr<JXActivityAlarmLocal>>& primed() {
    // Allocated once and not freed, so the list stays usable during static destruction.
    static auto* alarms = new std::vector<std::weak_ptr<JXActivityAlarmLocal>>;
    return *alarms;
}
// The caller must hold gLock. Expired entries go as well, so a null alarm removes just those.
void forget(const JXActivityAlarmLocal* alarm) {
    auto& alarms = primed();
    alarms.erase(std::remove_if(alarms.begin(), alarms.end(),
                                [alarm](const std::weak_ptr<JXActivityAlarmLocal>& w) {
                                    auto locked = w.lock();
                                    return !locked || locked.get() == alarm;
                                }),
                 alarms.end());
}
} // namespace

bool JXActivityAlarmLocal::activityAlarmAvailable() {
    return gAvailable;
}

void JXActivityAlarmLocal::setAvailableForTesting(bool available) {
    gAvailable = available;
}

JXActivityAlarmLocal::JXActivityAlarmLocal(int32_t trigger, double duration, QJSiloRef queue,
                                           std::string client, Handler handler)
    : fTrigger(trigger), fDuration(duration), fQueue(std::move(queue)), fClient(std::move(client)),
      fHandler(std::move(handler)) {}

JXActivityAlarmLocal::~JXActivityAlarmLocal() = default;

std::shared_ptr<JXActivityAlarmLocal> JXActivityAlarmLocal::initWithTrigger(int32_t trigger, double duration,
                                                                            QJSiloRef queue,
                                                                            std::string client,
                                                                            Handler handler) {
    // Triggers 0 to 16 are accepted; -1, 17 or a null queue gives nullptr and lists nothing.
    if (trigger < 0 || trigger > 16 || !queue)
        return nullptr;
    auto alarm = std::make_shared<JXActivityAlarmLocal>(trigger, duration, std::move(queue),
                                                        std::move(client), std::move(handler));
    std::lock_guard<std::mutex> lock(gLock);
    primed().push_back(alarm);
    return alarm;
}

void JXActivityAlarmLocal::invalidate() {
    std::lock_guard<std::mutex> lock(gLock);
    fHandler = nullptr;
    forget(this);
}

int JXActivityAlarmLocal::fireForTesting(int32_t trigger) {
    // Strong references keep the alarms alive once they are off the list.
    std::vector<std::shared_ptr<JXActivityAlarmLocal>> due;
    {
        std::lock_guard<std::mutex> lock(gLock);
        for (const auto& weak : primed())
            if (auto alarm = weak.lock(); alarm && alarm->fTrigger == trigger && alarm->fHandler)
                due.push_back(alarm);
        for (const auto& alarm : due)
            forget(alarm.get());
    }
    for (const auto& alarm : due) {
        Handler handler;
        {
            // The lock was released in between, so invalidate() may have emptied the handler; then
            // nothing is queued, though the alarm still counts in the result.
            std::lock_guard<std::mutex> lock(gLock);
            handler = std::move(alarm->fHandler);
            alarm->fHandler = nullptr;
        }
        if (handler)
            alarm->fQueue->async([alarm, handler] { handler(alarm, 0); });
    }
    return int(due.size());
}

int JXActivityAlarmLocal::primedCountForTesting() {
    std::lock_guard<std::mutex> lock(gLock);
    // Drops expired entries first, so only living alarms are counted.
    forget(nullptr);
    return int(primed().size());
}
