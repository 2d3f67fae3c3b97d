/*
 * Binds the process's home-accessory provider to a service object when the service begins and
 * shuts it down when it ends. In between, calls either hand the provider to a block or start a
 * scan on it. The block methods share one path that runs the block directly on the calling thread,
 * so they rely on being called on the provider's silo.
 */
#include "Daemon/Positioning/DomiraProvider/QJDomiraProviderAdapter.h"

#include "Daemon/Positioning/DomiraProvider/QJDomiraProvider.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

QJDomiraProviderAdapter::QJDomiraProviderAdapter()
    : QJNotifierServiceAdapter(&QJDomiraProviderProtocol::protocolDescriptor(),
                               &QJDomiraProviderClientProtocol::protocolDescriptor()) {}

QJSiloRef QJDomiraProviderAdapter::getSilo() {
    // A function-local static is built once even when several threads arrive together, so all
    // callers share one silo.
    static QJSiloRef sSilo = QJDispatchSilo::create("QJDomiraProviderSilo");
    return sSilo;
}

void QJDomiraProviderAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJDomiraProviderAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJDomiraProviderAdapter>("QJDomiraProviderAdapter"); });
}

void QJDomiraProviderAdapter::beginService() {
    setAdaptedNotifier(QJDomiraProvider::createInUniverse(universe()));
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJDomiraProviderAdapter::endService() {
    if (QJDomiraProvider* provider = adaptee())
        provider->shutdown();
}

QJDomiraProvider* QJDomiraProviderAdapter::adaptee() const {
    return static_cast<QJDomiraProvider*>(notifier());
}

void QJDomiraProviderAdapter::doAsyncOnDomiraProvider(QJDomiraProviderBlock block) {
    if (block)
        block(adaptee());
}

void QJDomiraProviderAdapter::doAsyncOnDomiraProviderWithReply(QJDomiraProviderBlock block,
                                                               QJReply<void()> reply) {
    // The block has finished before the reply goes out, so a reply means the work is done.
    doAsyncOnDomiraProvider(std::move(block));
    if (reply)
        reply();
}

bool QJDomiraProviderAdapter::syncgetDoSyncOnDomiraProvider(QJDomiraProviderBlock block) {
    doAsyncOnDomiraProvider(std::move(block));
    return true;
}

void QJDomiraProviderAdapter::startDomiraScanWithPolicy(int32_t policy) {
    // Policy 0x1FF reaches the provider as 255. The second accessory type can be started only
    // through a block.
    if (QJDomiraProvider* provider = adaptee())
        provider->startScan(QJDomiraProvider::ScanningPolicy(policy & 0xFF),
                            QJDomiraProvider_Type::kDomiraTypeFirst);
}
