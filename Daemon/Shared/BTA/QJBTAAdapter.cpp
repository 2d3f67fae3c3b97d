/*
 * Bridges proxy calls to the process's one notifier. beginService fetches that instance and gives
 * the runtime a raw pointer to it, while fBTA holds the shared ownership that keeps the pointer
 * valid. Each later call checks fBTA first, so before a start it runs no block and reports false.
 */
#include "Daemon/Shared/BTA/QJBTAAdapter.h"

#include "Daemon/Shared/BTA/QJBTA.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

QJBTAAdapter::QJBTAAdapter()
    : QJNotifierServiceAdapter(&QJBTAProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJBTAAdapter::~QJBTAAdapter() {
    // The notifier's mutex is bound to its silo: it is released there.
    if (fBTA)
        getSilo()->async([bta = std::move(fBTA)] {});
}

// The function-local static is made on the first call, so every caller gets the same silo.
QJSiloRef QJBTAAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJBTASilo");
    return silo;
}

void QJBTAAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJBTAAdapter::beginService() {
    fBTA = QJBTA::sharedInstance(universe());
    setAdaptedNotifier(fBTA.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJBTAAdapter::endService() {
    if (fBTA)
        fBTA->shutdown();
}

bool QJBTAAdapter::syncgetIsOkToDownloadSmall() {
    return fBTA && fBTA->isOkToDownloadSmall();
}

void QJBTAAdapter::doAsyncOnBTA(QJBTABlock block) {
    if (block && fBTA)
        block(*fBTA);
}

void QJBTAAdapter::doAsyncOnBTAWithReply(QJBTABlock block, QJReply<void()> reply) {
    if (block && fBTA)
        block(*fBTA);
    // The reply goes out even when no block ran, so a caller waiting for it is not left hanging.
    if (reply)
        reply();
}

// The block ran; the answer says nothing about it.
bool QJBTAAdapter::syncgetDoSyncOnBTA(QJBTABlock block) {
    if (block && fBTA)
        block(*fBTA);
    return false;
}

void QJBTARegisterService() {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJBTAAdapter>("QJBTAAdapter"); });
}
