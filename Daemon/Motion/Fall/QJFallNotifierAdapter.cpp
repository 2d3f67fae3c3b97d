/*
 * Ties the service object to a single notifier that the whole process shares. A start makes or
 * reuses that notifier and adapts it; client calls then reach it through adaptee(), which reads
 * the process-wide pointer and is null until the first start. The simulation and subscription
 * calls take the notifier's mutex themselves, while the block-passing calls run the block directly
 * and leave locking to it.
 */
#include "Daemon/Motion/Fall/QJFallNotifierAdapter.h"

#include "Daemon/Motion/Fall/QJFallLog.h"
#include "Daemon/Motion/Fall/QJFallNotifier.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/MotionFramework/JXAnomalyEvent.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <mutex>

namespace {
// The one notifier of the process: made by the first start and never destroyed before the process ends.
struct Process {
    std::shared_ptr<QJFallNotifier> notifier;
    const QJMotionSettings* settings = nullptr;
};
Process& process() {
    // Allocated once and never deleted, so no static destructor tears the notifier down while the
    // process exits.
    static auto* p = new Process();
    return *p;
}
} // namespace

QJFallNotifierAdapter::QJFallNotifierAdapter()
    : QJNotifierServiceAdapter(&QJFallNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJFallNotifierAdapter::~QJFallNotifierAdapter() = default;

bool QJFallNotifierAdapter::isSupported() {
    // The capability is asked for once; later calls return the same answer for the life of the
    // process.
    static const bool supported = QJFallNotifier::isFallCapable();
    return supported;
}

QJSiloRef QJFallNotifierAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJFallNotifierSilo");
    return silo;
}

void QJFallNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJFallNotifierAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJFallNotifierAdapter>("QJFallNotifierAdapter"); });
}

void QJFallNotifierAdapter::resetForTesting(const QJMotionSettings* settings) {
    auto& p = process();
    if (p.notifier) {
        // The notifier is shut down and let go on its silo, where its mutex lives.
        QJSiloRef silo = p.notifier->universe()->silo();
        // The capture empties p.notifier at once, so the next start makes a new notifier even if
        // this block has not run yet. The silo has to be fetched before the move.
        silo->async([notifier = std::move(p.notifier)] { notifier->shutdown(); });
    }
    p.settings = settings;
}

void QJFallNotifierAdapter::beginService() {
    auto& p = process();
    if (!p.notifier) {
        p.notifier = std::make_shared<QJFallNotifier>(universe(), p.settings);
        // Configuration and model choice happen under one lock, before the notifier is adapted
        // below. A later start skips this whole branch.
        MutexLock lock(p.notifier->mutex());
        p.notifier->applyConfig(0);
        p.notifier->selectFallModels();
    }
    setAdaptedNotifier(p.notifier.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJFallNotifierAdapter::endService() {
    if (auto* n = adaptee())
        n->shutdown();
}

QJFallNotifier* QJFallNotifierAdapter::adaptee() const {
    return process().notifier.get();
}

// Runs the block before returning, on the caller's thread and without the mutex. The block
// receives null before the first start and must check for it.
void QJFallNotifierAdapter::doAsyncOnFallNotifier(QJFallNotifier_Type::Block block) {
    if (block)
        block(adaptee());
}

void QJFallNotifierAdapter::doAsyncOnFallNotifierWithReply(QJFallNotifier_Type::Block block,
                                                           QJReply<void()> reply) {
    doAsyncOnFallNotifier(std::move(block));
    // The reply is sent only after the block has returned.
    if (reply)
        reply();
}

bool QJFallNotifierAdapter::syncgetDoSyncOnFallNotifier(QJFallNotifier_Type::Block block) {
    doAsyncOnFallNotifier(std::move(block));
    return false;
}

void QJFallNotifierAdapter::simulateEvent(uint32_t type) {
    if (auto* n = adaptee()) {
        MutexLock lock(n->mutex());
        // Only the low byte is kept, as the configuration holds the simulated type in eight bits:
        // 0x101 becomes 1.
        n->simulateEvent(type & 0xFF);
    }
}

void QJFallNotifierAdapter::onClientAnomalyEventSubscriptionRequest(PVTypeRef object) {
    if (!object)
        return;
    auto event = JXAnomalyEvent::fromArchiveObject(object);
    if (!event) {
        QJ_FALL_DEFAULT("#Warning Client anomaly event refused");
        return;
    }
    auto* n = adaptee();
    if (!n)
        return;
    QJFall_Types::ImpactEvent impact = QJFall_Types::ImpactEvent::fresh();
    impact.aopTsSensor = event->identifier;
    // The time the client was told: what an empty slot (after a restart) adopts with the identifier.
    impact.absoluteTime = event->timestamp;
    impact.state = event->state;
    impact.response = event->response;
    impact.resolution = event->resolution;
    // Locked only now, so decoding and the early returns never hold up other users of the
    // notifier.
    MutexLock lock(n->mutex());
    n->onClientFallEventSubscriptionRequest(impact);
}
