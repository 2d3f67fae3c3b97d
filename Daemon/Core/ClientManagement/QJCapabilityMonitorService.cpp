/*
 * Puts the process-wide capability monitor behind a service: named notifications are fed into it
 * and queries are passed on to it. beginService subscribes to four kinds and then feeds the
 * monitor a first round itself, even when no notifier client could be made. endService drops the
 * subscription before it resets the monitor. The flags, answers and change clients live in the
 * monitor, not in the service object.
 */
#include "Daemon/Core/ClientManagement/QJCapabilityMonitorService.h"

#include "Daemon/Core/ClientManagement/QJCapabilityMonitor.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

namespace {
void onBasalt(int, const QJBasaltNotifier_Type::Notification& kind,
              const QJBasaltNotifier_Type::NotificationData&, void*) {
    // The context pointer goes unused because the monitor is reached through instance(); the kind
    // is passed on as its number, which the monitor's switch matches.
    QJCapabilityMonitor::instance().onBasaltNotification(kind);
}
} // namespace

QJCapabilityMonitorService::QJCapabilityMonitorService()
    : QJIntersiloService(&QJCapabilityMonitorServiceProtocol::protocolDescriptor(),
                         &QJCapabilityMonitorClientProtocol::protocolDescriptor()) {}

QJCapabilityMonitorService::~QJCapabilityMonitorService() = default;

QJSiloRef QJCapabilityMonitorService::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJCapabilityMonitorSilo");
    return sSilo;
}

void QJCapabilityMonitorService::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJCapabilityMonitorService::beginService() {
    auto client = QJBasaltNotifier_Type::Client::create(&onBasalt, this, universe());
    if (client) {
        for (auto kind :
             {QJBasaltNotifier_Type::kCloudConfigurationChanged,
              QJBasaltNotifier_Type::kVeltrixAccountChanged, QJBasaltNotifier_Type::kProfileListChanged,
              QJBasaltNotifier_Type::kAccountStoreChanged})
            client->registerForNotification(kind);
        // The field is a shared_ptr<void>, which keeps the deleter of the real client type, so the
        // header needs no notifier type.
        fBasaltClient = std::shared_ptr<QJBasaltNotifier_Type::Client>(std::move(client));
    }
    // The first reading of each managed state.
    for (int32_t kind : {3, 4, 6, 5})
        QJCapabilityMonitor::instance().onBasaltNotification(kind);
}

void QJCapabilityMonitorService::endService() {
    fBasaltClient.reset();
    QJCapabilityMonitor::instance().endService();
}

bool QJCapabilityMonitorService::syncgetHasCapabilitiesOfBundle(std::string bundlePath) {
    return QJCapabilityMonitor::instance().hasCapabilitiesOfBundle(bundlePath);
}

bool QJCapabilityMonitorService::syncgetHasCapability(std::string name) {
    return QJCapabilityMonitor::instance().hasCapability(name.c_str());
}

void QJCapabilityMonitorService::registerServiceClass() {
    QJRegisterServiceClass<QJCapabilityMonitorService>("QJCapabilityMonitor");
}
