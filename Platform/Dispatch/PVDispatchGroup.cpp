/*
 * Counts work in flight under one mutex; the leave that brings the count to zero wakes the waiters
 * and queues the stored notifications. An async item is an enter at once and a leave after its
 * block has run. Queued items share ownership of the state with the group object.
 */
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Dispatch/PVDispatchInline.h"
#include "Platform/Log/PVAssert.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

struct PVDispatchGroup::Impl {
    std::mutex mutex;
    std::condition_variable empty;
    int64_t count = 0;
    // Grows only while count is above zero; each block is moved out once and not kept for a later
    // round.
    std::vector<std::pair<PVDispatchQueueRef, PVBlock>> notifications;
};

namespace {

void leaveGroup(PVDispatchGroup::Impl& g) {
    std::vector<std::pair<PVDispatchQueueRef, PVBlock>> due;
    {
        std::lock_guard lock(g.mutex);
        PV_ASSERT_MSG(g.count > 0, "PVDispatchGroup::leave without a matching enter");
        // After two enters, the first leave stops here at 1 and the second goes on at 0.
        if (--g.count > 0)
            return;
        // Taken under the lock but queued after it, so no queue is called with the group's mutex
        // held.
        due.swap(g.notifications);
    }
    g.empty.notify_all();
    for (auto& [queue, block] : due)
        queue->async(std::move(block));
}

} // namespace

PVDispatchGroup::PVDispatchGroup() : fImpl(std::make_shared<Impl>()) {}

PVDispatchGroup::~PVDispatchGroup() = default;

void PVDispatchGroup::enter() {
    std::lock_guard lock(fImpl->mutex);
    ++fImpl->count;
}

void PVDispatchGroup::leave() {
    leaveGroup(*fImpl);
}

void PVDispatchGroup::async(const PVDispatchQueueRef& queue, PVBlock block) {
    // Counted before it is queued, so a wait or notify right after this call already sees the
    // item.
    enter();
    // The item keeps the group's state: the group object itself may be gone when it runs.
    queue->async([group = fImpl, block = std::move(block)] {
        if (block)
            block();
        leaveGroup(*group);
    });
}

void PVDispatchGroup::notify(const PVDispatchQueueRef& queue, PVBlock block) {
    {
        std::lock_guard lock(fImpl->mutex);
        if (fImpl->count > 0) {
            fImpl->notifications.emplace_back(queue, std::move(block));
            return;
        }
    }
    queue->async(std::move(block));
}

bool PVDispatchGroup::wait(double timeoutSeconds) {
    if (!(timeoutSeconds <= 0)) // NaN too: it only looks
        PVDispatchBeforeBlocking();
    std::unique_lock lock(fImpl->mutex);
    auto isEmpty = [&] { return fImpl->count == 0; };
    // Beyond a century is forever; it also keeps the deadline arithmetic in range.
    if (timeoutSeconds >= 3.15e9) { // infinity too
        fImpl->empty.wait(lock, isEmpty);
        return true;
    }
    if (std::isnan(timeoutSeconds) || timeoutSeconds <= 0)
        return isEmpty();
    // On time-out this gives the predicate's last value, so a group found empty at the deadline
    // still returns true.
    return fImpl->empty.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), isEmpty);
}
