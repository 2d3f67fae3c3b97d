#include "Daemon/Motion/Utilities/QJMotionHintLoggerAdapter.h"

#include "Daemon/Motion/Utilities/QJMotionHintLogger.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJVendorInstances.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

QJMotionHintLoggerAdapter::QJMotionHintLoggerAdapter()
    : QJNotifierServiceAdapter(&QJMotionHintLoggerProtocol::protocolDescriptor(),
                               &QJMotionHintLoggerClientProtocol::protocolDescriptor()) {}

bool QJMotionHintLoggerAdapter::isSupported() {
    return true;
}

QJSiloRef QJMotionHintLoggerAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJMotionHintLoggerSilo");
    return silo;
}

void QJMotionHintLoggerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJMotionHintLoggerAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once,
                   [] { QJRegisterServiceClass<QJMotionHintLoggerAdapter>("QJMotionHintLoggerAdapter"); });
}

QJMotionHintLoggerAdapter::~QJMotionHintLoggerAdapter() {
    // The notifier belongs to the service's silo: it is let go there.
    if (fNotifier)
        getSilo()->async([notifier = std::move(fNotifier)] {});
}

void QJMotionHintLoggerAdapter::beginService() {
    // One notifier per vendor, on the service's silo; the table is never destroyed, so the daemon's one
    // is kept for the process's life.
    static auto* instances = new QJVendorInstances<QJMotionHintLogger>(QJVendorInstancesBase::Key::kVendor);
    fNotifier = instances->instance(universe(), [](const std::shared_ptr<QJIntersiloUniverse>& own) {
        return std::make_shared<QJMotionHintLogger>(own);
    });
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJMotionHintLoggerAdapter::endService() {
    if (QJMotionHintLogger* n = adaptee())
        n->shutdown();
}

QJMotionHintLogger* QJMotionHintLoggerAdapter::adaptee() const {
    return dynamic_cast<QJMotionHintLogger*>(notifier());
}

void QJMotionHintLoggerAdapter::doAsyncOnMotionHintLogger(QJMotionHintLoggerBlock block) {
    if (block)
        block(adaptee());
}

void QJMotionHintLoggerAdapter::doAsyncOnMotionHintLoggerWithReply(QJMotionHintLoggerBlock block,
                                                                   QJReply<void()> reply) {
    if (block)
        block(adaptee());
    reply();
}

bool QJMotionHintLoggerAdapter::syncgetDoSyncOnMotionHintLogger(QJMotionHintLoggerBlock block) {
    if (block)
        block(adaptee());
    return false;
}
