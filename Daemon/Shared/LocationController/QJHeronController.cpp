/*
 * Makes the positioning-engine controller through one process-wide factory slot, guarded by a
 * lock.
 */
#include "Daemon/Shared/LocationController/QJHeronController.h"
#include "Daemon/Positioning/Heron/QJHeronDataCollector.h"

#include <mutex>

namespace {
std::mutex gFactoryLock;
QJHeronController::Factory gFactory;
} // namespace

void QJHeronController::CreateHeronController(std::unique_ptr<QJHeronController>& out,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // The lock is held while the factory runs, so a factory must not call setFactory or
    // CreateHeronController itself: std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(gFactoryLock);
    out = gFactory ? gFactory(universe) : QJHeronDataCollector::Create(universe);
}

void QJHeronController::setFactory(Factory factory) {
    std::lock_guard<std::mutex> lock(gFactoryLock);
    gFactory = std::move(factory);
}
