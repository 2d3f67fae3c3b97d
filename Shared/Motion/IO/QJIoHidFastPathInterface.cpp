/*
 * Opens a fast-path channel on top of the service that the base device finds, and sends event
 * reads, property reads and property writes through it. initializeFastPath must succeed first;
 * until then, and after closeFastPath, reads give null and writes are dropped with an error. The
 * flag and the channel handle change together under the device's lock, and only in those two
 * motion-thread methods. Properties set here bypass the base's remembered values and its retry
 * timer.
 */
#include "Shared/Motion/IO/QJIoHidFastPathInterface.h"

#include "Platform/Log/PVAssert.h"
#include "Shared/Motion/IO/QJSensorsLog.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

QJIoHidFastPathInterface::~QJIoHidFastPathInterface() = default;

std::shared_ptr<QJIoHidInterface::Device>
QJIoHidFastPathInterface::buildDevice(const Description& description) {
    PV_ASSERT_MSG(QJMotionCore::isMotionThread(),
                  "[QJIoHidFastPathInterface] buildDevice should be running on motion thread");
    return addDevice(std::make_shared<FastPathDevice>(this, description),
                     "[QJIoHidInterface] Adding new FastPathDevice");
}

QJIoHidFastPathInterface::FastPathDevice::FastPathDevice(QJIoHidInterface* owner,
                                                         const Description& description)
    : Device(owner, description) {}

QJIoHidFastPathInterface::FastPathDevice::~FastPathDevice() {
    closeFastPath();
}

bool QJIoHidFastPathInterface::FastPathDevice::isInitialized() const {
    std::lock_guard<std::mutex> lock(fFastPathLock);
    return fInitialized;
}

bool QJIoHidFastPathInterface::FastPathDevice::initializeFastPath(const PVDictionaryRef& properties) {
    PV_ASSERT_MSG(QJMotionCore::isMotionThread(), "[FastPath] should be running on motion thread");
    // isInitialized takes the lock itself, and the mutex is not recursive, so it has to be called
    // before the lock below. The answer stays valid in between because only motion-thread code
    // changes the flag.
    if (isInitialized()) {
        QJ_SENSORS_ERROR("[FastPath] Already initialized");
        return false;
    }
    // Done without the lock, since the service lookup can run a registry-ID callback, and one that
    // called copyEvent on this device would deadlock.
    if (!initializeServiceRef()) {
        QJ_SENSORS_ERROR("[FastPath] Cannot initialize fast path when service ref is null");
        return false;
    }
    bool initialized = false;
    {
        std::lock_guard<std::mutex> lock(fFastPathLock);
        HIDServiceClientRef channel = HIDServiceClientFastPathInit(fService, properties);
        fInitialized = channel != nullptr;
        initialized = fInitialized;
        if (initialized)
            fChannelService = std::move(channel);
    }
    // Logged after the lock is released, so that describing the properties does not hold up
    // copyEvent on another thread.
    if (!initialized)
        QJ_SENSORS_ERROR("[FastPath] Initialization failed,serviceRef,%{public}p,properties,%{public}@",
                         static_cast<const void*>(fService.get()),
                         QJSensorsDescribeValue(properties).c_str());
    return initialized;
}

void QJIoHidFastPathInterface::FastPathDevice::closeFastPath() {
    PV_ASSERT_MSG(QJMotionCore::isMotionThread(), "[FastPath] should be running on motion thread");
    std::unique_lock<std::mutex> lock(fFastPathLock);
    if (!fInitialized) {
        lock.unlock();
        QJ_SENSORS_ERROR("[FastPath] Not initialized, nothing to close");
        return;
    }
    // Invalidated under the lock: a copyEvent on another thread either finishes first or finds the
    // flag cleared and returns null.
    HIDServiceClientFastPathInvalidate(fChannelService);
    fChannelService.reset();
    fInitialized = false;
}

HIDEventRef QJIoHidFastPathInterface::FastPathDevice::copyEvent() {
    std::lock_guard<std::mutex> lock(fFastPathLock);
    // Needs neither an event type nor a running client, unlike the base's version. The lock stays
    // held through the copy so that the channel cannot be closed halfway.
    if (!fInitialized)
        return nullptr;
    return HIDServiceClientFastPathCopyEvent(fChannelService, nullptr, 0);
}

PVTypeRef QJIoHidFastPathInterface::FastPathDevice::copyProperty(const std::string& key) {
    PV_ASSERT_MSG(QJMotionCore::isMotionThread(), "[FastPath] should be running on motion thread");
    if (!isInitialized()) {
        QJ_SENSORS_ERROR("[FastPath] Fast path not initialized! Can't copy property");
        return nullptr;
    }
    if (!initializeServiceRef()) {
        QJ_SENSORS_ERROR("[FastPath] Cannot copy property when service ref is null");
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(fFastPathLock);
    return HIDServiceClientFastPathCopyProperty(fChannelService, key);
}

void QJIoHidFastPathInterface::FastPathDevice::setProperty(const std::string& key, const PVTypeRef& value) {
    PV_ASSERT_MSG(QJMotionCore::isMotionThread(), "[FastPath] should be running on motion thread");
    if (!isInitialized()) {
        QJ_SENSORS_ERROR("[FastPath] Fast path not initialized! Can't set property %{public}@ to %{public}@",
                         key.c_str(), QJSensorsDescribeValue(value).c_str());
        return;
    }
    const PVTypeRef held = value;
    HIDServiceClientRef channel;
    {
        // Only the handle is copied under the lock. The set runs outside it, so a slow one does
        // not block readers on other threads.
        std::lock_guard<std::mutex> lock(fFastPathLock);
        channel = fChannelService;
    }
    if (!HIDServiceClientFastPathSetProperty(channel, key, held))
        QJ_SENSORS_ERROR("[FastPath] Set property failed! %{public}@, %{public}@", key.c_str(),
                         QJSensorsDescribeValue(held).c_str());
}
