/*
 * Remembers a private-mode switch and reports it back, on a silo of its own.
 */
#include "Daemon/Core/StandIns/QJNetworkLocationProviderAdapter.h"

#include "Daemon/Core/StandIns/QJStandInLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

QJNetworkLocationProviderAdapter::QJNetworkLocationProviderAdapter()
    : QJIntersiloService(&QJNetworkLocationProviderProtocol::protocolDescriptor(),
                         &QJNetworkLocationProviderClientProtocol::protocolDescriptor()) {}

QJSiloRef QJNetworkLocationProviderAdapter::getSilo() {
    // Created on the first call and shared by all later ones, so work sent through it meets on the
    // same silo.
    static QJSiloRef sSilo = QJDispatchSilo::create("QJNetworkLocationProviderSilo");
    return sSilo;
}

void QJNetworkLocationProviderAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJNetworkLocationProviderAdapter::setPrivateMode(bool privateMode) {
    // A plain bool without a lock: reads and writes must both run on the service's silo.
    fPrivateMode = privateMode;
    // The "%.0s" consumes its argument but prints nothing; the cast matches "%hhd", which shows
    // the switch as 0 or 1.
    PVLOG_DEFAULT(QJStandInLog(), "{\"msg%{public}.0s\":\"setPrivateMode\", \"privateMode\":%{public}hhd}",
                  "", static_cast<char>(privateMode));
}

bool QJNetworkLocationProviderAdapter::syncgetPrivateMode() {
    return fPrivateMode;
}

void QJNetworkLocationProviderAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJNetworkLocationProviderAdapter>("QJNetworkLocationProviderAdapter");
}
