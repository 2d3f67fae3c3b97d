/*
 * Ties the heart-rate notifier's lifetime to the service runtime and passes it provider samples.
 * beginService fills fNotifier and hands the base class a pointer to it, and endService shuts the
 * notifier down but keeps the object, whose reference the destructor gives up on the silo.
 */
#include "Daemon/Motion/Marigold/QJMarigoldNotifierAdapter.h"

#include "Daemon/Motion/Marigold/QJMarigoldLog.h"
#include "Daemon/Motion/Marigold/QJMarigoldNotifier.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/MotionFramework/JXMarigoldData.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>
#include <string>

QJMarigoldNotifierAdapter::QJMarigoldNotifierAdapter()
    : QJNotifierServiceAdapter(&QJMarigoldNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJMarigoldNotifierAdapter::~QJMarigoldNotifierAdapter() {
    // The notifier is torn down on its own silo.
    if (fNotifier)
        getSilo()->async([notifier = std::move(fNotifier)] {});
}

QJSiloRef QJMarigoldNotifierAdapter::getSilo() {
    // Created on the first call and shared by later callers, so the service's work and the
    // notifier's destruction meet on the same silo.
    static QJSiloRef silo = QJDispatchSilo::create("QJMarigoldNotifierSilo");
    return silo;
}

void QJMarigoldNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJMarigoldNotifierAdapter::registerServiceClass() {
    static std::once_flag once;
    // Repeated calls register the class once.
    std::call_once(once,
                   [] { QJRegisterServiceClass<QJMarigoldNotifierAdapter>("QJMarigoldNotifierAdapter"); });
}

void QJMarigoldNotifierAdapter::beginService() {
    if (!fNotifier)
        fNotifier = std::make_shared<QJMarigoldNotifier>(universe());
    // The base receives a raw pointer, while fNotifier stays the owner.
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJMarigoldNotifierAdapter::endService() {
    if (fNotifier)
        fNotifier->shutdown();
}

bool QJMarigoldNotifierAdapter::syncgetFeedMarigoldData(PVTypeRef data) {
    std::string why;
    const auto sample = JXMarigoldData::fromArchiveObject(data, &why);
    if (!sample) {
        QJ_HR_DEFAULT("#Warning Provider marigold data refused: %{public}s", why.c_str());
        return false;
    }
    // A sample that decodes well is still answered false while no notifier exists, as before the
    // first beginService.
    if (!fNotifier)
        return false;
    fNotifier->onProviderMarigoldData(sample->heartRate, sample->confidence, sample->timestamp);
    return true;
}
