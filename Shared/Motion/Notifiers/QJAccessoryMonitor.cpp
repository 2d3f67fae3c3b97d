#include "Shared/Motion/Notifiers/QJAccessoryMonitor.h"

#include <mutex>

namespace {
std::once_flag gOnce;
QJAccessoryMonitor* gShared = nullptr;
} // namespace

QJAccessoryMonitor* QJAccessoryMonitor::instance() {
    // The once-only set-up has nothing to make on this device; the shared reference stays empty.
    std::call_once(gOnce, [] {});
    return gShared;
}
