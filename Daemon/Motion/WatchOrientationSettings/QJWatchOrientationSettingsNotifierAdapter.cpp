/*
 * Ties the service's start, end and block calls to a notifier shared per vendor. beginService
 * obtains it, keeps a reference in fNotifier and gives the base class a raw pointer. adaptee casts
 * that pointer back for endService and for the block methods, which run their block inline before
 * returning.
 */
#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifierAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifier.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJVendorInstances.h"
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
    // Repeated or concurrent calls register the class once.
    static std::once_flag once;
    std::call_once(once, [] {
        QJRegisterServiceClass<QJWatchOrientationSettingsNotifierAdapter>(
            "QJWatchOrientationSettingsNotifierAdapter");
    });
}

QJWatchOrientationSettingsNotifierAdapter::~QJWatchOrientationSettingsNotifierAdapter() {
    // The notifier belongs to the service's silo: it is let go there.
    if (fNotifier)
        getSilo()->async([notifier = std::move(fNotifier)] {});
}

void QJWatchOrientationSettingsNotifierAdapter::beginService() {
    // One notifier per vendor, on the service's silo; the table is never destroyed, so the daemon's one
    // is kept for the process's life.
    static auto* instances =
        new QJVendorInstances<QJWatchOrientationSettingsNotifier>(QJVendorInstancesBase::Key::kVendor);
    // The factory builds the notifier on the universe it is handed, not on the adapter's own.
    fNotifier = instances->instance(universe(), [](const std::shared_ptr<QJIntersiloUniverse>& own) {
        return std::make_shared<QJWatchOrientationSettingsNotifier>(own);
    });
    // The base gets a plain pointer, so fNotifier must hold its reference for as long as that
    // pointer is in use.
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJWatchOrientationSettingsNotifierAdapter::endService() {
    if (QJWatchOrientationSettingsNotifier* n = adaptee())
        n->shutdown();
}

// Gives null when no notifier is set or when it is of another type, so blocks must be ready for a
// null argument.
QJWatchOrientationSettingsNotifier* QJWatchOrientationSettingsNotifierAdapter::adaptee() const {
    return dynamic_cast<QJWatchOrientationSettingsNotifier*>(notifier());
}

void QJWatchOrientationSettingsNotifierAdapter::doAsyncOnWatchOrientationSettings(
    QJWatchOrientationSettingsNotifierBlock block) {
    // Calling an empty std::function would throw, hence the check.
    if (block)
        block(adaptee());
}

void QJWatchOrientationSettingsNotifierAdapter::doAsyncOnWatchOrientationSettingsWithReply(
    QJWatchOrientationSettingsNotifierBlock block, QJReply<void()> reply) {
    if (block)
        block(adaptee());
    // Sent after the block has returned, and also when the block is empty, so a waiting caller
    // still gets its answer.
    reply();
}

bool QJWatchOrientationSettingsNotifierAdapter::syncgetDoSyncOnWatchOrientationSettings(
    QJWatchOrientationSettingsNotifierBlock block) {
    if (block)
        block(adaptee());
    // The result is false whether or not a block ran, so it says nothing about the work done.
    return false;
}
