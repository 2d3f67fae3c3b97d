#include "Daemon/Shared/StreamedLocationProvider/QJStreamedLocationProviderAdapter.h"

#include "Daemon/Shared/StreamedLocationProvider/QJStreamedLocationProviderDisablementAssertion.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {
PVLogRef streamLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Stream");
    return log;
}
} // namespace

QJStreamedLocationProviderAdapter::QJStreamedLocationProviderAdapter()
    : QJIntersiloService(&QJStreamedLocationProviderProtocol::protocolDescriptor(),
                         &QJStreamedLocationProviderClientProtocol::protocolDescriptor()) {}

QJSiloRef QJStreamedLocationProviderAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJStreamedLocationProviderSilo");
    return sSilo;
}

void QJStreamedLocationProviderAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJStreamedLocationProviderAdapter::takeDisablementAssertion() {
    if (++fDisablementCount == 1)
        PVLOG_DEFAULT(streamLog(), "#Stream streamed locations disabled");
}

void QJStreamedLocationProviderAdapter::releaseDisablementAssertion() {
    if (fDisablementCount == 0) {
        PVLOG_FAULT(streamLog(), "#Stream disablement assertion released more often than taken");
        return;
    }
    if (--fDisablementCount == 0)
        PVLOG_DEFAULT(streamLog(), "#Stream streamed locations enabled");
}

int32_t QJStreamedLocationProviderAdapter::syncgetDisablementAssertionCount() {
    return fDisablementCount;
}

void QJStreamedLocationProviderAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJStreamedLocationProviderAdapter>("QJStreamedLocationProviderAdapter");
}

QJStreamedLocationProviderDisablementAssertion::QJStreamedLocationProviderDisablementAssertion(
    const std::shared_ptr<QJIntersiloUniverse>& universe) {
    fProvider =
        universe->vendor()->proxyForService<QJStreamedLocationProviderProtocol>("QJStreamedLocationProvider");
    if (fProvider)
        fProvider->takeDisablementAssertion();
    else
        PVLOG_FAULT(streamLog(), "#Stream no streamed location provider to disable");
}

QJStreamedLocationProviderDisablementAssertion::~QJStreamedLocationProviderDisablementAssertion() {
    invalidate();
}

void QJStreamedLocationProviderDisablementAssertion::invalidate() {
    if (!fProvider)
        return;
    fProvider->releaseDisablementAssertion();
    fProvider.reset();
}
