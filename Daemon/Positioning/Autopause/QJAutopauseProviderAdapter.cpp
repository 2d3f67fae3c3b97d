/*
 * Exposes the autopause provider as an intersilo service: it picks the concrete or dummy provider
 * by platform when the service begins, installs it as the adapted notifier, and runs callers'
 * blocks against it. The provider's work and its final release belong to one shared silo.
 */
#include "Daemon/Positioning/Autopause/QJAutopauseProviderAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/Autopause/QJAutopauseProvider.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

QJAutopauseProviderAdapter::QJAutopauseProviderAdapter()
    : QJNotifierServiceAdapter(&QJAutopauseProviderProtocol::protocolDescriptor(),
                               &QJAutopauseProviderClientProtocol::protocolDescriptor()) {}

QJAutopauseProviderAdapter::~QJAutopauseProviderAdapter() {
    // The working object's mutex, timer and clients belong to its silo: it is released there.
    if (fProvider)
        getSilo()->async([provider = std::move(fProvider)] {});
}

QJSiloRef QJAutopauseProviderAdapter::getSilo() {
    // A function-local static, so every adapter gets the same silo, created once on the first
    // call.
    static QJSiloRef silo = QJDispatchSilo::create("QJAutopauseProviderSilo");
    return silo;
}

void QJAutopauseProviderAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJAutopauseProviderAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once,
                   [] { QJRegisterServiceClass<QJAutopauseProviderAdapter>("QJAutopauseProviderAdapter"); });
}

void QJAutopauseProviderAdapter::beginService() {
    // A new working object for every start of the service, so that a restarted service keeps nothing of
    // the last one's clients or timer.
    if (!fProvider) {
        if (QJPlatformInfo::supportsAutopause())
            fProvider = std::make_shared<QJAutopauseProviderConcrete>(universe());
        else
            fProvider = std::make_shared<QJAutopauseProviderDummy>(universe());
    }
    // Only a raw pointer is handed over; fProvider keeps the object alive.
    setAdaptedNotifier(fProvider.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJAutopauseProviderAdapter::endService() {
    if (fProvider)
        fProvider->shutdown();
}

// Null when no notifier is set or it is of another type, so blocks must be ready for a null
// provider.
QJAutopauseProvider* QJAutopauseProviderAdapter::adaptee() const {
    return dynamic_cast<QJAutopauseProvider*>(notifier());
}

// The block runs inline, before this method returns; an empty one is skipped.
void QJAutopauseProviderAdapter::doAsyncOnAutopauseProvider(QJAutopauseProviderBlock block) {
    if (block)
        block(adaptee());
}

void QJAutopauseProviderAdapter::doAsyncOnAutopauseProviderWithReply(QJAutopauseProviderBlock block,
                                                                     QJReply<void()> reply) {
    if (block)
        block(adaptee());
    // Sent after the block has finished, and also when the block was empty, so the caller is not
    // left waiting.
    reply();
}

bool QJAutopauseProviderAdapter::syncgetDoSyncOnAutopauseProvider(QJAutopauseProviderBlock block) {
    if (block)
        block(adaptee());
    // True means the call completed, even with an empty block; it carries no result from the
    // block.
    return true;
}
