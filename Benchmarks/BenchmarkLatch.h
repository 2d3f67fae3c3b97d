#pragma once
// The benchmark programs' latch: the measuring thread arms it with the number of items in a batch, the
// threads doing the work count it down, and wait() returns once the whole batch is through. Any thread.
#include <condition_variable>
#include <mutex>

class BenchmarkLatch {
public:
    void reset(long count) {
        std::lock_guard<std::mutex> guard(fLock);
        fCount = count;
    }
    void countDown() {
        std::lock_guard<std::mutex> guard(fLock);
        if (--fCount == 0)
            fDone.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> guard(fLock);
        fDone.wait(guard, [this] { return fCount <= 0; });
    }

private:
    std::mutex fLock;
    std::condition_variable fDone;
    long fCount = 0;
};
