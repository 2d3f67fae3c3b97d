#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Utilities/QJSPU.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <atomic>

QJMotionCoprocessorInterface::~QJMotionCoprocessorInterface() = default;

bool QJMotionCoprocessorInterface::isAvailable() {
    const auto caps = QJPlatformInfo::motionCaps();
    return caps.juniperCoprocessor() || caps.spuCoprocessor();
}

QJMotionCoprocessorInterface* QJMotionCoprocessorInterface::create(bool flag) {
    const auto caps = QJPlatformInfo::motionCaps();
    if (caps.juniperCoprocessor()) {
        // The older coprocessor's link is not in the daemon yet: such a device runs without one.
        PVLOG_ERROR(QJMotionLogHandle(), "QJJuniper is not available");
        return nullptr;
    }
    if (caps.spuCoprocessor())
        return QJSPU::instance(flag);
    return nullptr;
}

namespace {
std::atomic<QJMotionCoprocessorInterface*> gTestingInstance{nullptr};
std::atomic<bool> gTestingActive{false};
} // namespace

void QJMotionCoprocessorInterface::setInstanceForTesting(QJMotionCoprocessorInterface* interface, bool active) {
    gTestingInstance.store(interface);
    gTestingActive.store(active);
}

QJMotionCoprocessorInterface* QJMotionCoprocessorInterface::instance() {
    if (gTestingActive.load())
        return gTestingInstance.load();
    static QJMotionCoprocessorInterface* sInstance = create(false);
    return sInstance;
}
