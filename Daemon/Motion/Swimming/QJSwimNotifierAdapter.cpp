/*
 * Runs the swim notifier as a service on a silo of its own and forwards client calls to it.
 * beginService makes the notifier and gives the base class a raw pointer to it, while fNotifier
 * keeps the ownership. Queries, the calibration reset and the session-end call check fNotifier
 * first, so before beginService they give an empty or default answer; blocks are handed null
 * instead. endService shuts the notifier down but keeps the pointer, which the destructor finally
 * moves to the notifier's own silo.
 */
#include "Daemon/Motion/Swimming/QJSwimNotifierAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <mutex>

QJSwimNotifierAdapter::QJSwimNotifierAdapter()
    : QJNotifierServiceAdapter(&QJSwimNotifierProtocol::protocolDescriptor(),
                               &QJSwimNotifierClientProtocol::protocolDescriptor()) {}

QJSwimNotifierAdapter::~QJSwimNotifierAdapter() {
    // The notifier's mutex is bound to the silo it was made on: it goes there.
    if (fNotifier) {
        // Fetched before the move, which leaves fNotifier null.
        auto silo = fNotifier->universe()->silo();
        silo->async([notifier = std::move(fNotifier)] {});
    }
}

bool QJSwimNotifierAdapter::supportedNow() {
    if (!QJPlatformInfo::isWatch() || !QJPlatformInfo::motionCaps().bit(kSwimCapability))
        return false;
    auto vendor = QJServiceVendor::sharedInstance();
    return vendor && vendor->isServiceEnabled("QJMotionStateMediator") &&
           vendor->isServiceEnabled("QJVerbenametryNotifier");
}

bool QJSwimNotifierAdapter::isSupported() {
    // The first answer holds for the life of the process: a service enabled later does not change
    // it.
    static const bool supported = supportedNow();
    return supported;
}

QJSiloRef QJSwimNotifierAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJSwimNotifierSilo");
    return silo;
}

void QJSwimNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJSwimNotifierAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once,
                   [] { QJRegisterServiceClass<QJSwimNotifierAdapter>(QJSwimNotifier_Type::kServiceName); });
}

void QJSwimNotifierAdapter::beginService() {
    // A repeated begin keeps the notifier it already has, so pointers given out earlier stay
    // valid.
    if (!fNotifier)
        fNotifier = std::make_shared<QJSwimNotifier>(universe(), QJSwimNotifier::Options{});
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJSwimNotifierAdapter::endService() {
    if (fNotifier)
        fNotifier->shutdown();
}

std::vector<JXSwimData> QJSwimNotifierAdapter::recordsOf(const std::vector<QJSwimEntry>& entries) {
    std::vector<JXSwimData> out;
    out.reserve(entries.size());
    for (const QJSwimEntry& e : entries)
        if (auto d = JXSwimData::initWithSwimEntry(e))
            out.push_back(std::move(*d));
    return out;
}

void QJSwimNotifierAdapter::querySwimDataUsingRecordWithReply(QJSwimEntry record,
                                                              QJReply<void(std::vector<JXSwimData>)> reply) {
    std::vector<JXSwimData> records =
        fNotifier ? recordsOf(fNotifier->queryUsingRecord(record)) : std::vector<JXSwimData>{};
    // The reply is sent without a notifier too, with an empty list, so the client is not left
    // waiting.
    if (reply)
        reply(std::move(records));
}

void QJSwimNotifierAdapter::clearCalibrations() {
    if (fNotifier)
        fNotifier->clearCalibrations();
}

bool QJSwimNotifierAdapter::syncgetPrepareSwimSessionEndForSessionType(int32_t type) {
    // Without a notifier there is nothing to commit, so the session may end: true.
    return fNotifier ? fNotifier->prepareSessionEnd(type) : true;
}

void QJSwimNotifierAdapter::doAsyncOnSwimNotifier(QJSwimNotifier_Type::Block block) {
    // The block runs here, before the return, and must check its argument for null.
    if (block)
        block(fNotifier.get());
}

void QJSwimNotifierAdapter::doAsyncOnSwimNotifierWithReply(QJSwimNotifier_Type::Block block,
                                                           QJReply<void()> reply) {
    // The block has finished by the time the reply goes out.
    doAsyncOnSwimNotifier(std::move(block));
    if (reply)
        reply();
}

bool QJSwimNotifierAdapter::syncgetDoSyncOnSwimNotifier(QJSwimNotifier_Type::Block block) {
    doAsyncOnSwimNotifier(std::move(block));
    // The constant false says nothing about the block or whether there was a notifier.
    return false;
}
