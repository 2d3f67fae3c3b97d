#pragma once
// Arrival and removal notifications of driver services in the device registry (the keyboard driver's,
// for one): a notification port with a run-loop source, matching notifications for a driver class on it,
// each with an iterator of the services that arrived (first match) or left (terminated). A first-match
// iterator starts with every service of the class already present; draining an iterator arms it, and
// later changes are queued on it and the port's source is signalled, so the callback runs on the loop
// the source was added to. Nothing real is reached: pvsim::HID adds and removes the driver services.
// Any thread; callbacks run on the port's loop.
#include "Platform/RunLoop/PVRunLoop.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class HWNotificationPort;
class HWIterator;
using HWNotificationPortRef = std::shared_ptr<HWNotificationPort>;
using HWIteratorRef = std::shared_ptr<HWIterator>;

enum HWNotificationType : int32_t { kHWFirstMatchNotification = 1, kHWTerminatedNotification = 2 };
using HWServiceMatchingCallback = void (*)(void* refcon, const HWIteratorRef& iterator);

// Null when the port cannot be made.
HWNotificationPortRef HWNotificationPortCreate();
// Null when the port has no source.
PVRunLoopSourceRef HWNotificationPortGetRunLoopSource(const HWNotificationPortRef& port);
void HWNotificationPortDestroy(const HWNotificationPortRef& port);
// 0 on success, with the iterator; an error code and no iterator otherwise.
int32_t HWServiceAddMatchingNotification(const HWNotificationPortRef& port, HWNotificationType type,
                                         const std::string& className, HWServiceMatchingCallback callback,
                                         void* refcon, HWIteratorRef& iterator);
// The next queued service's registry identifier; 0 when drained.
uint64_t HWIteratorNext(const HWIteratorRef& iterator);
void HWIteratorRelease(const HWIteratorRef& iterator);

namespace pvsim::HID {
// A driver service of the class arrives; its identifier.
uint64_t addDriverService(const std::string& className);
void removeDriverService(uint64_t identifier);
void setNotificationPortCreateFails(bool fails);
void setNotificationPortSourceMissing(bool missing);
void setMatchingNotificationFails(bool fails);
// Ports and iterators not yet destroyed or released.
size_t liveNotificationPorts();
size_t liveIterators();
// No driver services, no failure switch.
void resetDriverServices();
} // namespace pvsim::HID
