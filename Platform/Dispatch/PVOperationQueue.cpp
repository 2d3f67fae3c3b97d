/*
 * Adding, resuming and finishing an operation all go through schedule(), which puts runNext() on
 * the underlying queue; that turn takes one operation, runs it and asks for the next.
 */
#include "Platform/Dispatch/PVOperationQueue.h"

std::shared_ptr<PVOperationQueue> PVOperationQueue::create(std::string name, PVDispatchQueueRef underlyingQueue) {
    if (!underlyingQueue || !underlyingQueue->isSerial())
        return nullptr;
    return std::make_shared<PVOperationQueue>(Passkey{}, std::move(name), std::move(underlyingQueue));
}

PVOperationQueue::PVOperationQueue(Passkey, std::string name, PVDispatchQueueRef underlyingQueue)
    : fName(std::move(name)), fQueue(std::move(underlyingQueue)) {}

void PVOperationQueue::addOperation(PVBlock operation) {
    std::unique_lock lock(fMutex);
    fPending.push_back(std::move(operation));
    ++fCount;
    schedule(lock);
}

size_t PVOperationQueue::operationCount() const {
    std::lock_guard lock(fMutex);
    return fCount;
}

void PVOperationQueue::setSuspended(bool suspended) {
    std::unique_lock lock(fMutex);
    fSuspended = suspended;
    schedule(lock);
}

bool PVOperationQueue::isSuspended() const {
    std::lock_guard lock(fMutex);
    return fSuspended;
}

// One turn of the underlying queue is in flight at most, so operations keep their order.
void PVOperationQueue::schedule(std::unique_lock<std::mutex>&) {
    if (fScheduled || fSuspended || fPending.empty())
        return;
    fScheduled = true;
    fQueue->async([self = shared_from_this()] { self->runNext(); });
}

void PVOperationQueue::runNext() {
    PVBlock operation;
    {
        std::unique_lock lock(fMutex);
        // Cleared before the operation runs, so one added meanwhile can queue the next turn; the
        // underlying queue being serial keeps that turn from overlapping this one.
        fScheduled = false;
        // Suspended after this turn was queued: the operation stays at the front until resuming
        // schedules again.
        if (fSuspended || fPending.empty())
            return;
        operation = std::move(fPending.front());
        fPending.pop_front();
    }
    // Runs unlocked, since the operation may itself call addOperation() or setSuspended().
    operation();
    std::unique_lock lock(fMutex);
    --fCount;
    // If two were added before the first turn, the second found fScheduled set, so its turn comes
    // from here.
    schedule(lock);
}
