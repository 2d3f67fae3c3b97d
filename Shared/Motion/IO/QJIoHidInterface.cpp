/*
 * Connects devices, each named by a usage page and usage, to the services of one HID event-system
 * client and routes events to their callbacks. The client is created when a device first needs it,
 * and its matching list is built from the devices that have an event callback. Each new matching
 * drops the service references, marks the remembered properties dirty and looks the services up
 * again. Dirty properties are sent until the service accepts them, with a timer for a limited
 * number of retries. The interface holds its devices weakly, and its state belongs to the motion
 * thread, to which most device setters forward themselves.
 */
#include "Shared/Motion/IO/QJIoHidInterface.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Motion/IO/QJSensorsLog.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <cmath>
#include <limits>

namespace {

// Parks the retry timer: it stays on the run loop and only its fire date moves, so no timer is
// created per retry.
constexpr double kTimerNever = std::numeric_limits<double>::max();
constexpr uint32_t kProximityUsagePage = 0xFF00;
constexpr uint32_t kProximityUsage = 8;
constexpr uint32_t kOrientationUsage = 0x8A;
constexpr unsigned kPerDeviceProximityMatchingBit = 37;

#define QJ_ASSERT_MOTION_THREAD(message) PV_ASSERT_MSG(QJMotionCore::isMotionThread(), message)

// When the property does not cast to a number, value keeps what the caller put there.
// refreshDeviceServiceRefs relies on this and starts from 0.
bool integerProperty(const HIDServiceClientRef& service, const char* key, int64_t& value) {
    auto number = PVCast<PVNumber>(HIDServiceClientCopyProperty(service, key));
    return number && number->getSInt64(value);
}

int64_t microseconds(double seconds) {
    // Written as a negated comparison so that NaN also gives 0.
    if (!(seconds >= 0))
        return 0;
    const double rounded = std::round(seconds * 1000000.0);
    // INT64_MAX is about 9.22e18, and converting a larger double to int64_t is undefined, so
    // larger values, infinity included, are capped first. An ordinary 0.01 s gives 10000.
    return rounded >= 9.2e18 ? INT64_MAX : int64_t(rounded);
}

} // namespace

// Passed as the refcon of the matching callback and recognised there by its address, not by its
// text.
const char* const QJIoHidInterface::kServiceAddedReference = "ADDED";

// ---- interface ----

QJIoHidInterface* QJIoHidInterface::instance() {
    // Never deleted, so the interface pointer kept by devices and by the client's callbacks stays
    // valid until the process ends.
    static QJIoHidInterface* sInstance = new QJIoHidInterface(3);
    return sInstance;
}

QJIoHidInterface::QJIoHidInterface(int32_t clientType) : fClientType(clientType) {
    // The timer's block holds a bare this, which is why the destructor invalidates the timer
    // before anything else.
    fRetryTimer = PVRunLoopTimer::create(kTimerNever, kTimerNever, 0,
                                         [this](PVRunLoopTimer&) { applyAllDirtyDeviceProperties(); });
    // Without a timer the interface still works, and each use checks for null. A refused property
    // is then sent again only when another call applies the dirty properties.
    if (fRetryTimer && !QJMotionCore::getRunLoop()->addTimer(fRetryTimer, kPVRunLoopCommonModes))
        fRetryTimer.reset();
}

// The timer and the client's callbacks both point at this object, so both are stopped before the
// members go. Devices may outlive the list, which is weak, but must not call their owner after
// this.
QJIoHidInterface::~QJIoHidInterface() {
    if (fRetryTimer)
        fRetryTimer->invalidate();
    fRetryTimer.reset();
    closeHid();
    fDevices.clear();
}

PVAbsoluteTime QJIoHidInterface::retryFireDate() const {
    // Having no timer looks the same to the caller as a parked one.
    return fRetryTimer ? fRetryTimer->nextFireDate() : kTimerNever;
}

// Returns strong references, so each device stays alive while the caller loops, even if its owner
// releases it on another thread. As the result is a copy, a callback may add devices during that
// loop.
std::vector<std::shared_ptr<QJIoHidInterface::Device>> QJIoHidInterface::liveDevices() {
    // Expired entries go here: every build-and-release cycle would otherwise lengthen the list for the
    // life of the process.
    std::vector<std::shared_ptr<Device>> live;
    live.reserve(fDevices.size());
    for (auto it = fDevices.begin(); it != fDevices.end();) {
        if (auto device = it->lock()) {
            live.push_back(std::move(device));
            ++it;
        } else if (fEventWalks > 0) {
            // A report callback walking the list: erased now, an entry would move under the event's walk,
            // and the device after it would miss the event.
            ++it;
        } else {
            it = fDevices.erase(it);
        }
    }
    return live;
}

std::shared_ptr<QJIoHidInterface::Device> QJIoHidInterface::addDevice(std::shared_ptr<Device> device,
                                                                      const char* message) {
    fDevices.push_back(device);
    QJ_SENSORS_DEFAULT("%{public}s", message);
    return device;
}

std::shared_ptr<QJIoHidInterface::Device> QJIoHidInterface::buildDevice(const Description& description) {
    if (!QJMotionCore::isMotionThread()) {
        QJ_SENSORS_ERROR("[QJIoHidInterface] buildDevice should be called on motion thread, usage pair "
                         "{%{public}d, %{public}d}",
                         int(description.usagePage), int(description.usage));
        std::shared_ptr<Device> built;
        // Blocks until the motion thread has built the device, which makes capturing the local
        // variables by reference valid.
        QJMotionCore::runSync([&] { built = buildDevice(description); });
        return built;
    }
    auto device = std::make_shared<Device>(this, description);
    fDevices.push_back(device);
    QJ_SENSORS_DEFAULT("[QJIoHidInterface] Adding new Device with usage pair {%{public}d, %{public}d}",
                       int(description.usagePage), int(description.usage));
    return device;
}

// Devices keep their callbacks, properties and service references. If a client is created later,
// setMatchingForDevices replaces the references and marks the properties dirty.
void QJIoHidInterface::closeHid() {
    QJ_ASSERT_MOTION_THREAD("[QJIoHidInterface] closeHid should be running on motion thread");
    if (!fClient)
        return;
    HIDEventSystemClientUnscheduleFromRunLoop(fClient, QJMotionCore::getRunLoop(), kPVRunLoopDefaultMode);
    HIDEventSystemClientUnregisterEventCallback(fClient);
    HIDEventSystemClientUnregisterResetCallback(fClient);
    HIDEventSystemClientUnregisterDeviceMatchingCallback(fClient);
    fClient.reset();
    QJ_SENSORS_DEFAULT("[QJIoHidInterface] Hid interface closed");
}

void QJIoHidInterface::initializeHidIfNecessary() {
    QJ_ASSERT_MOTION_THREAD("[QJIoHidInterface] initializeHidIfNecessary should be running on motion thread");
    if (fClient)
        return;
    // On failure fClient stays null, so the next call that needs the client tries again.
    fClient = HIDEventSystemClientCreateWithType(nullptr, fClientType, nullptr);
    if (!fClient) {
        QJ_SENSORS_ERROR("[QJIoHidInterface] Could not create event system client. All bets are off");
        return;
    }
    HIDEventSystemClientScheduleWithRunLoop(fClient, QJMotionCore::getRunLoop(), kPVRunLoopDefaultMode);
    HIDEventSystemClientRegisterEventCallback(fClient, &QJIoHidInterface::onEvent, this, nullptr);
    HIDEventSystemClientRegisterResetCallback(fClient, &QJIoHidInterface::onEventSystemReset, this, nullptr);
    HIDEventSystemClientRegisterDeviceMatchingCallback(fClient, &QJIoHidInterface::onServiceRegistration,
                                                       this, const_cast<char*>(kServiceAddedReference));
    // Comes after the registrations, so that services announced because of the new matching find
    // the callback in place.
    setMatchingForDevices();
    HIDEventSystemClientSetProperty(fClient, "PreserveTimestamp", PVBoolean::trueValue());
    QJ_SENSORS_DEFAULT("[QJIoHidInterface] Event system client initialized successfully");
}

void QJIoHidInterface::setMatchingForDevices() {
    QJ_ASSERT_MOTION_THREAD("[QJIoHidInterface] setMatchingForDevices should be running on motion thread");
    const bool perDeviceProximity = QJPlatformInfo::motionCaps().bit(kPerDeviceProximityMatchingBit);
    std::vector<PVTypeRef> entries;
    for (const auto& device : liveDevices()) {
        // Tested before the callback check, so such a proximity device opens the matching even
        // without an event callback. The return drops the entries collected so far, because the
        // open matching replaces the whole list.
        if (!perDeviceProximity && device->fUsagePage == kProximityUsagePage &&
            device->fUsage == kProximityUsage) {
            // This proximity sensor's service only shows up under an open matching.
            QJ_SENSORS_DEFAULT("[QJIoHidInterface] Prox: remove set matching multiple");
            HIDEventSystemClientSetMatchingMultiple(fClient, nullptr);
            invalidateDeviceServiceRefs();
            refreshDeviceServiceRefs();
            return;
        }
        // A device without an event callback adds nothing to the matching, but can still receive a
        // service reference from the refresh below.
        if (!device->fOnEvent)
            continue;
        PVDictionary::Map entry{{"PrimaryUsagePage", PVNumber::createSInt64(device->fUsagePage)},
                                {"PrimaryUsage", PVNumber::createSInt64(device->fUsage)}};
        // Asks for the built-in orientation service only. onServiceRegistration applies the same
        // condition to services as they arrive.
        if (device->fUsage == kOrientationUsage) {
            entry["Built-In"] = PVBoolean::trueValue();
            QJ_SENSORS_DEFAULT("[QJIoHidInterface] Adding match entry for orientation");
        } else {
            QJ_SENSORS_DEFAULT("[QJIoHidInterface] Adding match entry for usage pair {%{public}d,%{public}d}",
                               int(device->fUsagePage), int(device->fUsage));
        }
        entries.push_back(PVDictionary::create(std::move(entry)));
    }
    QJ_SENSORS_DEFAULT("[QJIoHidInterface] Setting matching multiple for %{public}lu events",
                       static_cast<unsigned long>(entries.size()));
    HIDEventSystemClientSetMatchingMultiple(fClient, PVArray::create(std::move(entries)));
    // The references must be cleared first, because the refresh does not replace one that is set.
    // The properties marked dirty here are not sent from here; they go out with the next
    // applyAllDirtyDeviceProperties.
    invalidateDeviceServiceRefs();
    refreshDeviceServiceRefs();
}

void QJIoHidInterface::refreshDeviceServiceRefs() {
    QJ_ASSERT_MOTION_THREAD("[QJIoHidInterface] refreshDeviceServiceRefs should be running on motion thread");
    QJ_SENSORS_DEFAULT("[QJIoHidInterface] Refreshing service refs");
    if (!fClient)
        return;
    const auto devices = liveDevices();
    for (const auto& service : HIDEventSystemClientCopyServices(fClient)) {
        int64_t page = 0, usage = 0;
        // The results can be ignored: a service without these properties keeps the pair {0, 0} and
        // is compared as such.
        integerProperty(service, "PrimaryUsagePage", page);
        integerProperty(service, "PrimaryUsage", usage);
        QJ_SENSORS_DEFAULT(
            "[QJIoHidInterface] Check service ref %{public}p with usage pair {%{public}d,%{public}d} "
            "as a potential match",
            static_cast<const void*>(service.get()), int(page), int(usage));
        for (const auto& device : devices) {
            if (int64_t(device->fUsagePage) != page || int64_t(device->fUsage) != usage)
                continue;
            if (device->fService)
                break;
            device->fService = service;
            QJ_SENSORS_DEFAULT(
                "[QJIoHidInterface] Service ref with usage pair {%{public}d,%{public}d} is %{public}p",
                int(page), int(usage), static_cast<const void*>(service.get()));
            // Called only if the service's registry ID differs from the one the device holds, so
            // finding the same service again after an invalidation is not reported as a change.
            // onServiceRegistration calls it without this comparison.
            if (device->fOnRegistryIDChanged && HIDServiceClientGetRegistryID(service) != device->fRegistryID)
                device->fOnRegistryIDChanged(device->fOnRegistryIDChangedContext);
        }
    }
}

void QJIoHidInterface::invalidateDeviceServiceRefs() {
    QJ_ASSERT_MOTION_THREAD(
        "[QJIoHidInterface] invalidateDeviceServiceRefs should be running on motion thread");
    QJ_SENSORS_DEFAULT("[QJIoHidInterface] invalidating hid service refs");
    for (const auto& device : liveDevices()) {
        device->fService.reset();
        // The next service found may be a new one that has never received these values, so all of
        // them have to be sent again.
        device->markAllPropertiesDirty();
        device->print();
        device->printProperties();
    }
}

// Makes one pass over the dirty properties of all live devices, whichever device caused the call,
// and then decides whether the timer fires again. One failure does not stop the pass.
void QJIoHidInterface::applyAllDirtyDeviceProperties() {
    QJ_ASSERT_MOTION_THREAD(
        "[QJIoHidInterface] applyAllDirtyDeviceProperties should be running on motion thread");
    QJ_SENSORS_DEFAULT("[QJIoHidInterface] apply all dirty device properties");
    const auto devices = liveDevices();
    if (devices.empty()) {
        fRetryCount = 0;
        if (fRetryTimer)
            fRetryTimer->setNextFireDate(kTimerNever);
        return;
    }
    bool success = true;
    for (const auto& device : devices) {
        for (auto& [key, property] : device->fProperties) {
            if (!property.dirty)
                continue;
            // A missing service is looked up again for each dirty property. If it is still
            // missing, the property stays dirty and counts as a failure, which schedules a retry.
            if (!device->fService)
                refreshDeviceServiceRefs();
            if (!device->fService) {
                QJ_SENSORS_DEFAULT("[QJIoHidInterface] Service with for device with usage pair "
                                   "{%{public}d,%{public}d} is not ready",
                                   int(device->fUsagePage), int(device->fUsage));
                success = false;
                continue;
            }
            const bool accepted = setPropertyIoHid(device->fService, key, property.value);
            // An accepted property is not sent again until setProperty stores it anew or its
            // service is dropped or replaced.
            property.dirty = !accepted;
            success = success && accepted;
            QJ_SENSORS_DEFAULT(
                "[QJIoHidInterface] Property for usage pair {%{public}d,%{public}d}: {%{public}s = "
                "%{public}@} was set %{public}s",
                int(device->fUsagePage), int(device->fUsage), key.c_str(),
                QJSensorsDescribeValue(property.value).c_str(), accepted ? "successfully" : "unsuccessfully");
        }
    }
    if (success) {
        fRetryCount = 0;
        if (fRetryTimer)
            fRetryTimer->setNextFireDate(kTimerNever);
        return;
    }
    // Counts failed passes in a row, including those started by setProperty or a new service and
    // not only those of the timer.
    ++fRetryCount;
    // The eleventh failure parks the timer, but the properties stay dirty and the count is kept.
    // Later passes then make one attempt each without a retry, until one succeeds fully or finds
    // no devices and resets the count.
    if (fRetryCount > 10) {
        QJ_SENSORS_ERROR(
            "[QJIoHidInterface] Could not set all properties after too many retries. Giving up.");
        if (fRetryTimer)
            fRetryTimer->setNextFireDate(kTimerNever);
        return;
    }
    // Failures 1 to 5 wait 0.25 s each and failures 6 to 10 wait 2.5 s each. If only the timer
    // starts passes, that is 1.25 + 12.5 = 13.75 s of waiting before the last attempt.
    const double delay = fRetryCount <= 5 ? 0.25 : 2.5;
    QJ_SENSORS_DEFAULT("[QJIoHidInterface] Could not set all properties. Setting timer to fire %{public}f "
                       "seconds from now",
                       delay);
    if (fRetryTimer)
        fRetryTimer->setNextFireDate(PVAbsoluteTimeGetCurrent() + delay);
}

bool QJIoHidInterface::setPropertyIoHid(const HIDServiceClientRef& service, const std::string& key,
                                        const PVTypeRef& value) {
    QJ_ASSERT_MOTION_THREAD("[QJIoHidInterface] setPropertyIoHid should be running on motion thread");
    if (!service) {
        QJ_SENSORS_ERROR("[QJIoHidInterface] property can not be set for null hidServiceRef");
        return false;
    }
    if (!HIDServiceClientSetProperty(service, key, value)) {
        QJ_SENSORS_ERROR("[QJIoHidInterface] service %{public}p refused property %{public}s",
                         static_cast<const void*>(service.get()), key.c_str());
        return false;
    }
    return true;
}

void QJIoHidInterface::onEvent(void* target, void* refcon, const HIDServiceClientRef& sender,
                               const HIDEventRef& event) {
    auto* self = static_cast<QJIoHidInterface*>(target);
    if (!sender) [[unlikely]] {
        QJ_SENSORS_DEFAULT("[QJIoHidInterface] Received null sender");
        return;
    }
    const HIDEventType type = HIDEventGetType(event);
    // While this is above zero, liveDevices erases nothing, so the indices below stay valid. It is
    // a count and not a flag so that the end of a nested walk does not permit erasing under the
    // outer one.
    ++self->fEventWalks;
    if (type == kHIDEventTypeNULL) [[unlikely]]
        self->onNullEvent(sender);
    // This runs for every sample. Walked by index without copying the list: a callback may build
    // devices. Each device is held while its callback runs, as its owner may release it on another
    // thread; an expired entry is pruned after the walk (one the null-event walk met is still here).
    bool expired = false;
    // The size is read again on each turn, so a device added by a callback is also offered this
    // event.
    for (size_t i = 0; i < self->fDevices.size(); ++i) {
        const std::shared_ptr<Device> device = self->fDevices[i].lock();
        if (!device) [[unlikely]] {
            expired = true;
            continue;
        }
        // Either match is enough: the device's own service, or its event type from whatever
        // service sent it. Type 0 means unset and matches nothing, so a device with neither a type
        // nor a service gets no events.
        if (device->fOnEvent &&
            (device->fService == sender || (device->fEventType != 0 && device->fEventType == int64_t(type))))
            device->fOnEvent(device->fOnEventContext, refcon, sender, event);
    }
    --self->fEventWalks;
    // Must follow the decrement, as liveDevices keeps expired entries while a walk is counted.
    if (expired) [[unlikely]]
        self->liveDevices();
}

// A null event marks a historical transition of its service: the devices of that service with a
// historical-transition callback fetch their history (before the event itself is routed).
void QJIoHidInterface::onNullEvent(const HIDServiceClientRef& sender) {
    const uint64_t registryID = HIDServiceClientGetRegistryID(sender);
    QJ_SENSORS_DEFAULT("[QJIoHidInterface] Got null event,sender %{public}p,registryID %{public}llx",
                       static_cast<const void*>(sender.get()), static_cast<unsigned long long>(registryID));
    for (size_t i = 0; i < fDevices.size(); ++i) {
        const std::shared_ptr<Device> device = fDevices[i].lock();
        if (!device)
            continue;
        // Matched by the stored registry ID and not by fService, so a device qualifies even while
        // its service reference is empty.
        if (device->fRegistryID == registryID && device->fOnHistoricalTransition) {
            QJ_SENSORS_DEFAULT("[QJIoHidInterface] Fetching historical events");
            device->fOnHistoricalTransition(device->fOnHistoricalTransitionContext);
        } else {
            QJ_SENSORS_DEFAULT("[QJIoHidInterface] Did not fetch historical events");
        }
    }
}

void QJIoHidInterface::onEventSystemReset(void* target, void*) {
    auto* self = static_cast<QJIoHidInterface*>(target);
    QJ_SENSORS_DEFAULT("[QJIoHidInterface] It looks like our HID event system just become available (again)");
    // The block may run after the interface is gone, so it checks the lifetime token before
    // touching self. A momentary check is enough because the interface is also torn down on the
    // motion thread.
    QJMotionCore::runAsync([self, alive = std::weak_ptr<int>(self->fLifetime)] {
        if (!alive.lock())
            return;
        // Services are looked up first, so that a reset callback can already use those that are
        // available again.
        self->refreshDeviceServiceRefs();
        for (const auto& device : self->liveDevices())
            if (device->fOnReset)
                device->fOnReset(device->fOnResetContext);
    });
}

void QJIoHidInterface::onServiceRegistration(void* target, void* refcon, const HIDServiceClientRef& service) {
    auto* self = static_cast<QJIoHidInterface*>(target);
    if (refcon != kServiceAddedReference)
        return;
    int64_t page = 0, usage = 0;
    // Unlike the refresh, a service that does not give both numbers is skipped here and not
    // compared as {0, 0}.
    if (!integerProperty(service, "PrimaryUsagePage", page)) {
        QJ_SENSORS_DEFAULT("[QJIoHidInterface] failed to get service usage page; skipping");
        return;
    }
    if (!integerProperty(service, "PrimaryUsage", usage)) {
        QJ_SENSORS_DEFAULT("[QJIoHidInterface] failed to get service usage; skipping");
        return;
    }
    bool builtIn = true;
    // Decided by the usage alone, whatever the page. An orientation service that does not state
    // whether it is built in is skipped, as is one that says it is not.
    if (usage == kOrientationUsage) {
        auto flag = PVCast<PVBoolean>(HIDServiceClientCopyProperty(service, "Built-In"));
        if (!flag) {
            QJ_SENSORS_ERROR("[QJIoHidInterface] failed to get service 'builtin' property");
            return;
        }
        builtIn = flag->value();
    }
    QJ_SENSORS_DEFAULT(
        "[QJIoHidInterface] New service with usage pair {%{public}d,%{public}d},builtin,%{public}d",
        int(page), int(usage), builtIn);
    if (!builtIn)
        return;
    for (const auto& device : self->liveDevices()) {
        if (int64_t(device->fUsagePage) != page || int64_t(device->fUsage) != usage)
            continue;
        QJ_SENSORS_DEFAULT(
            "[QJIoHidInterface] Device,usagePage,%{public}d,usage,%{public}d,hidserviceref,old,"
            "%{public}p,new,%{public}p",
            int(page), int(usage), static_cast<const void*>(device->fService.get()),
            static_cast<const void*>(service.get()));
        // The new service replaces the old one even if that is still set. The values are marked
        // dirty because this service has not received them yet.
        device->fService.reset();
        device->markAllPropertiesDirty();
        device->fService = service;
        // Sent before the two callbacks, so that they find the service with its remembered
        // properties already offered to it.
        self->applyAllDirtyDeviceProperties();
        if (device->fOnRegistryIDChanged)
            device->fOnRegistryIDChanged(device->fOnRegistryIDChangedContext);
        if (device->fOnNewService)
            device->fOnNewService(device->fOnNewServiceContext);
    }
}

// ---- device ----

QJIoHidInterface::Device::Device(QJIoHidInterface* owner, const Description& description)
    : fOwner(owner), fUsage(description.usage), fUsagePage(description.usagePage) {}

// The owner is not told: its weak entry expires with the device and is erased by a later
// liveDevices.
QJIoHidInterface::Device::~Device() {
    for (const auto& [key, property] : fProperties)
        QJ_SENSORS_DEBUG("[QJIoHidInterface] Releasing value for property %{public}s, address = %{public}p",
                         key.c_str(), static_cast<const void*>(property.value.get()));
    fProperties.clear();
    fService.reset();
}

// Reports a wrong thread without asserting, since the callers then forward themselves to the
// motion thread.
bool QJIoHidInterface::Device::onMotionThread(const char* operation) const {
    if (QJMotionCore::isMotionThread())
        return true;
    QJ_SENSORS_ERROR(
        "[QJIoHidInterface] %{public}s for {%{public}d, %{public}d} should be called from motion thread",
        operation, int(fUsagePage), int(fUsage));
    return false;
}

void QJIoHidInterface::Device::markAllPropertiesDirty() {
    for (auto& entry : fProperties)
        entry.second.dirty = true;
}

void QJIoHidInterface::Device::setCallback(OnIoHidEvent callback, void* context) {
    if (!onMotionThread("setCallback")) {
        // Synchronous, so when the call returns the motion thread has already switched to the new
        // callback and context.
        QJMotionCore::runSync([&] { setCallback(callback, context); });
        return;
    }
    fOwner->initializeHidIfNecessary();
    // The matching depends only on whether a callback exists. Replacing one callback with another
    // therefore leaves the service references alone and does not mark the properties dirty.
    const bool presenceChanged = (fOnEvent == nullptr) != (callback == nullptr);
    fOnEventContext = context;
    fOnEvent = callback;
    if (presenceChanged && fOwner->fClient)
        fOwner->setMatchingForDevices();
}

void QJIoHidInterface::Device::setNewServiceCallback(OnIoHidNewService callback, void* context) {
    if (!onMotionThread("setNewServiceCallback")) {
        // Asynchronous, so the previous callback may still run after this returns. The weak
        // reference drops the request if the device is released before the block runs.
        QJMotionCore::runAsync([weak = weak_from_this(), callback, context] {
            if (auto self = weak.lock())
                self->setNewServiceCallback(callback, context);
        });
        return;
    }
    fOnNewService = callback;
    fOnNewServiceContext = context;
}

void QJIoHidInterface::Device::setIoHidResetCallback(OnIoHidReset callback, void* context) {
    if (!onMotionThread("setIoHidResetCallback")) {
        QJMotionCore::runAsync([weak = weak_from_this(), callback, context] {
            if (auto self = weak.lock())
                self->setIoHidResetCallback(callback, context);
        });
        return;
    }
    fOnReset = callback;
    fOnResetContext = context;
}

void QJIoHidInterface::Device::setRegistryIDChangedCallback(OnRegistryIDChanged callback, void* context) {
    if (!onMotionThread("setRegistryIDChangedCallback")) {
        QJMotionCore::runSync([&] { setRegistryIDChangedCallback(callback, context); });
        return;
    }
    // Setting the same pair again does nothing. A new callback is only stored; it is not called
    // for a service that is already known.
    if (callback == fOnRegistryIDChanged && context == fOnRegistryIDChangedContext)
        return;
    QJ_SENSORS_DEFAULT(
        "%{public}s hid driver interface for event {%{public}d, %{public}d}, hidServiceRef %{public}p",
        callback ? "Opening" : "Closing", int(fUsagePage), int(fUsage),
        static_cast<const void*>(fService.get()));
    fOnRegistryIDChanged = callback;
    fOnRegistryIDChangedContext = context;
}

void QJIoHidInterface::Device::setHistoricalTransitionCallback(OnHistoricalTransition callback,
                                                               void* context) {
    if (!onMotionThread("setHistoricalTransitionCallback")) {
        QJMotionCore::runAsync([weak = weak_from_this(), callback, context] {
            if (auto self = weak.lock())
                self->setHistoricalTransitionCallback(callback, context);
        });
        return;
    }
    // Both are required: a callback without a context, or a context without a callback, clears the
    // pair.
    if (callback && context) {
        fOnHistoricalTransition = callback;
        fOnHistoricalTransitionContext = context;
    } else {
        fOnHistoricalTransition = nullptr;
        fOnHistoricalTransitionContext = nullptr;
    }
}

void QJIoHidInterface::Device::setEventType(int32_t type) {
    if (!onMotionThread("setEventType")) {
        QJMotionCore::runAsync([weak = weak_from_this(), type] {
            if (auto self = weak.lock())
                self->setEventType(type);
        });
        return;
    }
    // Used in two places: onEvent also routes by it, and copyEvent requires it to be nonzero.
    fEventType = type;
}

void QJIoHidInterface::Device::setProperty(const std::string& key, const PVTypeRef& value) {
    if (!onMotionThread("setProperty")) {
        QJMotionCore::runSync([&] { setProperty(key, value); });
        return;
    }
    fOwner->initializeHidIfNecessary();
    // A null value does not remove the property: the value remembered earlier stays, and whatever
    // is still dirty is sent below.
    if (!value) {
        QJ_SENSORS_ERROR("[QJIoHidInterface] Could not set property value for %{public}@", key.c_str());
    } else {
        Property& property = fProperties[key];
        property.value = value;
        property.dirty = true;
    }
    // The outcome is not returned. A property that was refused, or has no service yet, stays dirty
    // and is reported by isPropertyDirty.
    fOwner->applyAllDirtyDeviceProperties();
}

PVTypeRef QJIoHidInterface::Device::copyProperty(const std::string& key) {
    if (!onMotionThread("copyProperty")) {
        PVTypeRef value;
        QJMotionCore::runSync([&] { value = copyProperty(key); });
        return value;
    }
    // Reads from the service and not from the remembered properties, so a value still waiting to
    // be accepted is not what comes back.
    if (!initializeServiceRef())
        return nullptr;
    return HIDServiceClientCopyProperty(fService, key);
}

bool QJIoHidInterface::Device::initializeServiceRef() {
    QJ_ASSERT_MOTION_THREAD("[QJIoHidInterface] initializeServiceRef should be running on motion thread");
    // The client has to exist first, because the refresh returns at once without one.
    fOwner->initializeHidIfNecessary();
    if (fService)
        return true;
    fOwner->refreshDeviceServiceRefs();
    if (fService)
        return true;
    QJ_SENSORS_DEFAULT("[QJIoHidInterface] Service for usage pair {%{public}d, %{public}d} is not ready",
                       int(fUsagePage), int(fUsage));
    return false;
}

HIDEventRef QJIoHidInterface::Device::copyEvent() {
    QJ_ASSERT_MOTION_THREAD("[FastPath] should be running on motion thread");
    fOwner->initializeHidIfNecessary();
    PV_ASSERT_MSG(fEventType != 0, "[QJIoHidInterface] must have event type set");
    // Does not search for a missing service as copyProperty does, so the result is null until some
    // other step has found one.
    if (!fService)
        return nullptr;
    return HIDServiceClientCopyEvent(fService, HIDEventType(fEventType), nullptr, 0);
}

HIDServiceClientRef QJIoHidInterface::Device::getServiceRef() {
    QJ_ASSERT_MOTION_THREAD("[QJIoHidInterface] getServiceRef should be running on motion thread");
    return fService;
}

// Returns the microseconds requested, for example 2500 for 0.0025 s, whether or not the service
// accepted them. Negative and NaN intervals become 0.
int64_t QJIoHidInterface::Device::setReportInterval(double seconds) {
    const int64_t value = microseconds(seconds);
    setProperty("ReportInterval", PVNumber::createSInt64(value));
    return value;
}

int64_t QJIoHidInterface::Device::setBatchInterval(double seconds) {
    int64_t value = microseconds(seconds);
    // Keeps the interval between 10 ms and 1 s: 0.005 s gives 5000 and is raised to 10000, while 2
    // s is lowered to 1000000. Negative and NaN input arrives here as 0 and also ends at 10000.
    if (value < 10000)
        value = 10000;
    if (value > 1000000)
        value = 1000000;
    setProperty("BatchInterval", PVNumber::createSInt64(value));
    return value;
}

void QJIoHidInterface::Device::print() const {
    QJ_SENSORS_DEFAULT(
        "[QJIoHidInterface] Device,hidUsagePage,%{public}d,hidUsage,%{public}d,hasCallback,%{public}d,"
        "serviceRef,%{public}p",
        int(fUsagePage), int(fUsage), fOnEvent != nullptr, static_cast<const void*>(fService.get()));
}

void QJIoHidInterface::Device::printProperties() const {
    for (const auto& [key, property] : fProperties)
        QJ_SENSORS_DEFAULT("[QJIoHidInterface] \t%{public}s = %{public}@,dirty,%{public}d", key.c_str(),
                           QJSensorsDescribeValue(property.value).c_str(), property.dirty);
}

// A key that was never set gives false, just like one that was accepted.
bool QJIoHidInterface::Device::isPropertyDirty(const std::string& key) const {
    auto found = fProperties.find(key);
    return found != fProperties.end() && found->second.dirty;
}

// ---- edge interface ----

QJIoHidEdgeInterface* QJIoHidEdgeInterface::instance() {
    static QJIoHidEdgeInterface* sInstance = new QJIoHidEdgeInterface();
    return sInstance;
}

QJIoHidEdgeInterface::~QJIoHidEdgeInterface() = default;
