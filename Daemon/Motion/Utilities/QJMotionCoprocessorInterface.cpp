/*
 * Chooses and hands out the process's one coprocessor object. instance() first honours a test
 * override, then settles on null where the platform has neither link, and otherwise lets
 * QJMotionFirstUse run create() on the motion thread and keep the result. Separately, the factory
 * for buffered-delivery scopes is kept behind its own mutex, so it can be installed and used on
 * different threads.
 */
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Utilities/QJJuniper.h"
#include "Daemon/Motion/Utilities/QJSPU.h"

#include <atomic>
#include <mutex>

QJMotionCoprocessorInterface::~QJMotionCoprocessorInterface() = default;

bool QJMotionCoprocessorInterface::isAvailable() {
    const auto caps = QJPlatformInfo::motionCaps();
    return caps.juniperCoprocessor() || caps.spuCoprocessor();
}

QJMotionCoprocessorInterface* QJMotionCoprocessorInterface::create(bool flag) {
    const auto caps = QJPlatformInfo::motionCaps();
    if (caps.juniperCoprocessor())
        return QJJuniper::instance(flag);
    if (caps.spuCoprocessor())
        return QJSPU::instance(flag);
    return nullptr;
}

namespace {
std::atomic<QJMotionCoprocessorInterface*> gTestingInstance{nullptr};
std::atomic<bool> gTestingActive{false};
} // namespace

void QJMotionCoprocessorInterface::setInstanceForTesting(QJMotionCoprocessorInterface* interface,
                                                         bool active) {
    // The object is stored before the switch, so a thread that sees the override turned on also
    // finds the object meant for it.
    gTestingInstance.store(interface);
    gTestingActive.store(active);
}

namespace {
std::mutex gDeliveryScopeLock;
QJMotionCoprocessorInterface::BufferedDeliveryScope& deliveryScope() {
    static auto* make = new QJMotionCoprocessorInterface::BufferedDeliveryScope; // never destroyed
    return *make;
}
} // namespace

void QJMotionCoprocessorInterface::setBufferedDeliveryScope(BufferedDeliveryScope make) {
    std::lock_guard<std::mutex> lock(gDeliveryScopeLock);
    deliveryScope() = std::move(make);
}

std::shared_ptr<void> QJMotionCoprocessorInterface::makeBufferedDeliveryScope(size_t records) {
    // The factory is copied under the lock and called after its release; a factory that installed
    // another one would otherwise block on this non-recursive mutex.
    BufferedDeliveryScope make;
    {
        std::lock_guard<std::mutex> lock(gDeliveryScopeLock);
        make = deliveryScope();
    }
    return make ? make(records) : nullptr;
}

QJMotionCoprocessorInterface* QJMotionCoprocessorInterface::instance() {
    if (gTestingActive.load())
        return gTestingInstance.load();
    static constinit QJMotionFirstUse<QJMotionCoprocessorInterface> sInstance;
    // Without a coprocessor there is nothing to make, and no reason to wait for the motion thread.
    if (!sInstance.made() && !isAvailable()) {
        // Later calls find made() true, skip the capability check and get null from get() at once.
        sInstance.settleNone();
        return nullptr;
    }
    return sInstance.get([] { return create(false); });
}
