#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifierAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifier.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

QJWatchOrientationSettingsNotifierAdapter::QJWatchOrientationSettingsNotifierAdapter()
    : QJNotifierServiceAdapter(&QJWatchOrientationSettingsNotifierProtocol::protocolDescriptor(),
                               &QJWatchOrientationSettingsNotifierClientProtocol::protocolDescriptor()) {}

bool QJWatchOrientationSettingsNotifierAdapter::isSupported() {
    static const bool supported = QJPlatformInfo::isWatch();
    return supported;
}

QJSiloRef QJWatchOrientationSettingsNotifierAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJWatchOrientationSettingsNotifierSilo");
    return silo;
}

void QJWatchOrientationSettingsNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJWatchOrientationSettingsNotifierAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        QJRegisterServiceClass<QJWatchOrientationSettingsNotifierAdapter>(
            "QJWatchOrientationSettingsNotifierAdapter");
    });
}

void QJWatchOrientationSettingsNotifierAdapter::beginService() {
    // One notifier per process, on the service's silo; kept (never destroyed) for the process's life.
    static std::once_flag once;
    static std::shared_ptr<QJWatchOrientationSettingsNotifier>* sNotifier = nullptr;
    std::call_once(once, [this] {
        sNotifier = new std::shared_ptr<QJWatchOrientationSettingsNotifier>(
            std::make_shared<QJWatchOrientationSettingsNotifier>(universe()));
    });
    setAdaptedNotifier(sNotifier->get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJWatchOrientationSettingsNotifierAdapter::endService() {
    if (QJWatchOrientationSettingsNotifier* n = adaptee())
        n->shutdown();
}

QJWatchOrientationSettingsNotifier* QJWatchOrientationSettingsNotifierAdapter::adaptee() const {
    return dynamic_cast<QJWatchOrientationSettingsNotifier*>(notifier());
}

void QJWatchOrientationSettingsNotifierAdapter::doAsyncOnWatchOrientationSettings(
    QJWatchOrientationSettingsNotifierBlock block) {
    if (block)
        block(adaptee());
}

void QJWatchOrientationSettingsNotifierAdapter::doAsyncOnWatchOrientationSettingsWithReply(
    QJWatchOrientationSettingsNotifierBlock block, QJReply<void()> reply) {
    if (block)
        block(adaptee());
    reply();
}

bool QJWatchOrientationSettingsNotifierAdapter::syncgetDoSyncOnWatchOrientationSettings(
    QJWatchOrientationSettingsNotifierBlock block) {
    if (block)
        block(adaptee());
    return false;
}
