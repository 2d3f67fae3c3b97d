/*
 * Creates two log handles on first use and keeps them, and queues closures that are dropped when
 * their owner's token has expired by the time they run.
 */
#include "Daemon/Positioning/GPS/NILR/QJNilrSupport.h"

namespace QJNilr {

PVLogRef gnssLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}

PVLogRef emergencyLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Emergency");
    return log;
}

void postWhileAlive(const PVDispatchQueueRef& queue, std::weak_ptr<int> alive, std::function<void()> fn) {
    queue->async([alive = std::move(alive), fn = std::move(fn)] {
        // Tested when the block runs, not when it is posted, so work already queued is dropped
        // too.
        if (alive.lock())
            fn();
    });
}

} // namespace QJNilr
