#include "Daemon/Positioning/Network/QJNetworkLocationProviderAdapter.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProvider.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {

// The daemon as the provider sees it: the daemon status service's reachability, followed through its
// notification 6, and the daemon-wide location-services switch. Protected data counts as available
// until the data-protection manager's state reaches the provider.
class DaemonExternal : public QJINetworkLocationProviderExternal {
public:
    explicit DaemonExternal(std::shared_ptr<QJIntersiloUniverse> universe) : fUniverse(std::move(universe)) {}

    void follow(QJNetworkLocationProvider* provider) {
        fProvider = provider;
        fStatus = QJDaemonStatus_Type::Client::create(&DaemonExternal::onStatus, this, fUniverse);
        fStatus->registerForNotification(QJDaemonStatus_Type::kNotificationReachabilityChanged);
    }
    int getReachability() override {
        auto status = fUniverse->vendor()->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
        return status ? status->syncgetReachability() : 0;
    }
    bool isDataAvailable() override { return true; }
    int getLocationServicesEnabled() override { return QJCommonGetLocationServicesEnabled(); }

private:
    static void onStatus(int, const QJDaemonStatus_Type::Notification& n,
                         const QJDaemonStatus_Type::NotificationData& data, void* context) {
        auto* self = static_cast<DaemonExternal*>(context);
        if (n == QJDaemonStatus_Type::kNotificationReachabilityChanged && self->fProvider) {
            self->fProvider->onReachabilityChanged(self->fLast, data.reachability.to);
            self->fLast = data.reachability.to;
        }
    }

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    QJNetworkLocationProvider* fProvider = nullptr;
    std::unique_ptr<QJDaemonStatus_Type::Client> fStatus;
    int32_t fLast = 0;
};

// Never destroyed at exit: the provider's timers and clients belong to its silo, and the exit runs on the
// main thread (endService has shut it down by then).
std::unique_ptr<QJNetworkLocationProvider>& sharedProvider() {
    static auto* provider = new std::unique_ptr<QJNetworkLocationProvider>();
    return *provider;
}

} // namespace

QJNetworkLocationProviderAdapter::QJNetworkLocationProviderAdapter()
    : QJIntersiloService(&QJNetworkLocationProviderProtocol::protocolDescriptor(),
                         &QJNetworkLocationProviderClientProtocol::protocolDescriptor()) {}

QJNetworkLocationProviderAdapter::~QJNetworkLocationProviderAdapter() = default;

QJSiloRef QJNetworkLocationProviderAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJNetworkLocationProviderSilo");
    return sSilo;
}

void QJNetworkLocationProviderAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJNetworkLocationProviderAdapter::beginService() {
    // One provider for the process: a later beginService reuses it.
    if (sharedProvider())
        return;
    auto universe = QJIntersiloUniverse::newSharedVendorUniverse(getSilo());
    auto external = std::make_unique<DaemonExternal>(universe);
    DaemonExternal* daemon = external.get();
    sharedProvider() = std::make_unique<QJNetworkLocationProvider>(universe, std::move(external));
    daemon->follow(sharedProvider().get());
}

void QJNetworkLocationProviderAdapter::endService() {
    if (sharedProvider())
        sharedProvider()->shutdown();
}

QJNetworkLocationProvider* QJNetworkLocationProviderAdapter::provider() {
    return sharedProvider().get();
}

void QJNetworkLocationProviderAdapter::setPrivateMode(bool privateMode) {
    if (auto* p = provider())
        p->setPrivateMode(privateMode);
}

bool QJNetworkLocationProviderAdapter::syncgetPrivateMode() {
    auto* p = provider();
    return p && p->privateMode();
}

void QJNetworkLocationProviderAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJNetworkLocationProviderAdapter>("QJNetworkLocationProviderAdapter");
}
