/*
 * Serves peer-ranging requests through one notifier that belongs to the process, while adapters
 * come and go around it. beginService makes the notifier if there is none and installs it in the
 * adapter; newRequest and cancelRequest then hand requests to its manager. endService shuts the
 * notifier down but keeps the pointer, so a later beginService finds the same object. Requests
 * that come before the first beginService are logged and dropped.
 */
#include "Daemon/Positioning/PeerRanging/QJPeerRangingNotifierAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/PeerRanging/QJPeerRangingNotifier.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <memory>
#include <mutex>

namespace {

// One notifier per process, made by the first beginService and never destroyed.
QJPeerRangingNotifier*& processNotifier() {
    // Returned by reference so that beginService can store the pointer and
    // forgetNotifierForTesting can clear it.
    static QJPeerRangingNotifier* notifier = nullptr;
    return notifier;
}

} // namespace

QJPeerRangingNotifierAdapter::QJPeerRangingNotifierAdapter()
    : QJNotifierServiceAdapter(&QJPeerRangingNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJPeerRangingNotifierAdapter::~QJPeerRangingNotifierAdapter() = default;

bool QJPeerRangingNotifierAdapter::isSupported() {
    // The platform description computes its provider set once per process.
    return (QJPlatformInfo::getProviders() & QJPlatformInfo::kProviderPeerRanging) != 0;
}

QJSiloRef QJPeerRangingNotifierAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJPeerRangingNotifierSilo");
    return silo;
}

void QJPeerRangingNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJPeerRangingNotifierAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        QJRegisterServiceClass<QJPeerRangingNotifierAdapter>("QJPeerRangingNotifierAdapter");
    });
}

void QJPeerRangingNotifierAdapter::forgetNotifierForTesting() {
    QJPeerRangingNotifier*& notifier = processNotifier();
    if (!notifier)
        return;
    // sync waits for the delete, so the pointer is cleared only after the destructor has run on
    // the silo.
    getSilo()->sync([&notifier] { delete notifier; });
    notifier = nullptr;
}

void QJPeerRangingNotifierAdapter::beginService() {
    QJPeerRangingNotifier*& notifier = processNotifier();
    if (!notifier)
        notifier = new QJPeerRangingNotifier(universe()); // lives with the process
    // The flag belongs to the adapter, the pointer to the process: a second adapter finds the
    // notifier made but must still install it, and a repeated beginService on one adapter installs
    // nothing again.
    if (!fInstalled) {
        setAdaptedNotifier(notifier);
        fInstalled = true;
    }
    PV_ASSERT_MSG(nullptr != peerRangeNotifier(), "__null != self.notifier");
}

void QJPeerRangingNotifierAdapter::endService() {
    if (QJPeerRangingNotifier* notifier = peerRangeNotifier())
        notifier->shutdown();
}

QJPeerRangingNotifier* QJPeerRangingNotifierAdapter::peerRangeNotifier() const {
    return processNotifier();
}

void QJPeerRangingNotifierAdapter::newRequest(QJPeerRangeRequest request) {
    if (QJPeerRangingNotifier* notifier = peerRangeNotifier())
        notifier->manager().requestRanging(request);
    else
        PVLOG_FAULT(QJPeerRangingLog(), "WRTT: No peer range notifier.");
}

void QJPeerRangingNotifierAdapter::cancelRequest(QJPeerRangeRequest request) {
    if (QJPeerRangingNotifier* notifier = peerRangeNotifier())
        notifier->manager().cancelRanging(request);
    else
        PVLOG_FAULT(QJPeerRangingLog(), "WRTT: No peer range notifier.");
}
