#pragma once
// pvtest::QueueHold: holds a serial queue (a block that waits on it) until released or destroyed, so that
// a test lets another thread finish its part before the queue's work runs. While it holds, a drain would
// wait for the queue: wait with pvtest::pollUntil (PVWaitUntil.h) meanwhile.
#include "Platform/Dispatch/PVDispatch.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace pvtest {

class QueueHold {
public:
    explicit QueueHold(const PVDispatchQueueRef& queue) : fState(std::make_shared<State>()) {
        queue->async([state = fState] {
            std::unique_lock lock(state->mutex);
            state->condition.wait(lock, [&] { return state->released; });
        });
    }
    ~QueueHold() { release(); }
    QueueHold(const QueueHold&) = delete;
    QueueHold& operator=(const QueueHold&) = delete;

    void release() {
        std::lock_guard lock(fState->mutex);
        fState->released = true;
        fState->condition.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable condition;
        bool released = false;
    };
    std::shared_ptr<State> fState; // shared with the held block, which may still wake after the hold ends
};

} // namespace pvtest
