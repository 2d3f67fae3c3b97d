#pragma once
// An operation queue: blocks that run one at a time, in the order added, on an underlying serial queue,
// so that they never overlap with other work of that queue and may assert being on it. Each operation is
// a turn of its own on the underlying queue. While suspended, operations not yet started wait; resuming
// lets them run. Any thread.
#include "Platform/Dispatch/PVDispatch.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

class PVOperationQueue : public std::enable_shared_from_this<PVOperationQueue> {
    struct Passkey {};

public:
    // Null without an underlying queue or when it is not serial.
    static std::shared_ptr<PVOperationQueue> create(std::string name, PVDispatchQueueRef underlyingQueue);
    PVOperationQueue(Passkey, std::string name, PVDispatchQueueRef underlyingQueue);
    PVOperationQueue(const PVOperationQueue&) = delete;
    PVOperationQueue& operator=(const PVOperationQueue&) = delete;

    const std::string& name() const { return fName; }
    const PVDispatchQueueRef& underlyingQueue() const { return fQueue; }
    void addOperation(PVBlock operation);
    // Operations added and not yet finished.
    size_t operationCount() const;
    void setSuspended(bool suspended);
    bool isSuspended() const;

private:
    void schedule(std::unique_lock<std::mutex>& lock);
    void runNext();

    const std::string fName;
    const PVDispatchQueueRef fQueue;
    mutable std::mutex fMutex;
    std::deque<PVBlock> fPending;
    size_t fCount = 0;
    bool fSuspended = false;
    bool fScheduled = false;
};
