/*
 * Forwards service calls to a single notifier held in a process-wide slot rather than in the
 * adapter, so separate adapter instances reach the same object. beginService fills the slot and
 * hooks the notifier into the base class; the request and block methods then look it up through
 * adaptee(). Until that first beginService the lookup yields null, which requests and endService
 * skip but blocks receive as their argument.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationNotifierAdapter.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationNotifier.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

namespace {
// One notifier per process, made by the first beginService and reused by later ones.
std::shared_ptr<QJMicroLocationNotifier>& processNotifier() {
    // Only the pointer is static, so no destructor runs for the notifier during static teardown at
    // exit.
    static auto* notifier = new std::shared_ptr<QJMicroLocationNotifier>; // lives with the process
    return *notifier;
}
} // namespace

QJMicroLocationNotifierAdapter::QJMicroLocationNotifierAdapter()
    : QJNotifierServiceAdapter(&QJMicroLocationNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJMicroLocationNotifierAdapter::~QJMicroLocationNotifierAdapter() = default;

QJSiloRef QJMicroLocationNotifierAdapter::getSilo() {
    // Initialized once even under concurrent first calls; every caller gets the same silo.
    static QJSiloRef silo = QJDispatchSilo::create("QJMicroLocationNotifierSilo");
    return silo;
}

void QJMicroLocationNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJMicroLocationNotifierAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        QJRegisterServiceClass<QJMicroLocationNotifierAdapter>("QJMicroLocationNotifierAdapter");
    });
}

void QJMicroLocationNotifierAdapter::beginService() {
    std::shared_ptr<QJMicroLocationNotifier>& notifier = processNotifier();
    if (!notifier)
        notifier = std::make_shared<QJMicroLocationNotifier>(universe());
    // The flag is per adapter while the notifier is per process: a second adapter finds the
    // notifier already made but still has to install it in its own base.
    if (!fInstalled) {
        setAdaptedNotifier(notifier.get());
        fInstalled = true;
    }
    PV_ASSERT_MSG(nullptr != adaptee(), "Daemon/Positioning/MicroLocation/QJMicroLocationNotifier");
}

void QJMicroLocationNotifierAdapter::endService() {
    // Shutdown leaves the slot filled, so adaptee() stays non-null afterwards.
    if (QJMicroLocationNotifier* notifier = adaptee())
        notifier->shutdown();
}

QJMicroLocationNotifier* QJMicroLocationNotifierAdapter::adaptee() const {
    return processNotifier().get();
}

void QJMicroLocationNotifierAdapter::requestCurrentMicroLocationForClient(std::string clientName) {
    if (QJMicroLocationNotifier* notifier = adaptee())
        notifier->requestCurrentMicroLocation(clientName);
}

void QJMicroLocationNotifierAdapter::doAsyncOnMicroLocationNotifier(QJMicroLocationNotifier_Type::Block block) {
    // The block runs inline on the calling thread, before this method returns; nothing is queued
    // here. An empty block is ignored.
    if (block)
        block(adaptee());
}

void QJMicroLocationNotifierAdapter::doAsyncOnMicroLocationNotifierWithReply(QJMicroLocationNotifier_Type::Block block,
                                                                             QJReply<void()> reply) {
    // Because the block runs inline, the reply follows its completion, and is sent even when the
    // block was empty.
    doAsyncOnMicroLocationNotifier(std::move(block));
    if (reply)
        reply();
}

bool QJMicroLocationNotifierAdapter::syncgetDoSyncOnMicroLocationNotifier(QJMicroLocationNotifier_Type::Block block) {
    doAsyncOnMicroLocationNotifier(std::move(block));
    // The result is constant and says nothing about whether a block ran.
    return false;
}
