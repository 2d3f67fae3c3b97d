#pragma once
// QJAccessoryMonitor: the motion notifier whose notification 0 would deliver an earbud accessory's
// monitor log events (192 bytes each). This device has no such accessory: the shared instance is never
// made, instance() answers null on every call, and the motion logger subscribes to nothing for it.
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <cstdint>

class QJAccessoryMonitor : public QJMotionNotifier {
public:
    struct LogEvent {
        uint8_t bytes[192] = {};
    };
    static_assert(sizeof(LogEvent) == 192);

    // For a platform with the accessory, and for tests.
    QJAccessoryMonitor() : QJMotionNotifier("QJAccessoryMonitor", 1) {}

    // Always null here.
    static QJAccessoryMonitor* instance();
};
