#pragma once
// The network location provider's service object ("QJNetworkLocationProvider", on
// "QJNetworkLocationProviderSilo"): creates the provider once per process at beginService, with the
// daemon's facilities (reachability, client manager, paired phone, data protection, data status, the
// location-services switch) and the access-point location service, and forwards the protocol to it on
// the silo.
#include "Daemon/Positioning/Network/QJNetworkLocationProviderProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

class QJNetworkLocationProvider;

class QJNetworkLocationProviderAdapter : public QJNotifierServiceAdapter,
                                         public virtual QJNetworkLocationProviderProtocol {
public:
    QJNetworkLocationProviderAdapter();
    ~QJNetworkLocationProviderAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    void beginService() override;
    void endService() override;

    void setPrivateMode(bool privateMode) override;
    bool syncgetPrivateMode() override;
    int32_t syncgetQueryLocations(QJNetworkLocationQuery query) override;
    // The cells sorted by family (other technologies dropped), without piggy-backing.
    int32_t syncgetQueryLocationsForCellsWifisUseCache(QJCellVector cells, QJMacAddressVector wifis,
                                                       bool useCache) override;
    int32_t syncgetQueryNearbysForFenceKeys(QJDaemonLocation location, QJFenceKeyVector fenceKeys) override;
    bool syncgetIsBroadConnection() override;
    QJNetworkLocationQueries syncgetMetric() override;
    void addResponseListener(QJNetworkLocationListenerRef listener) override;
    void removeResponseListener(QJNetworkLocationListenerRef listener) override;
    void resetRetryCounters(std::string reason) override;
    QJNetworkLocationMatch syncgetBestMatchLocationForCell(QJCell cell) override;
    QJNetworkLocationLookup syncgetLocationGSMForCell(QJTelephonyService_Type::Cell cell) override;
    QJNetworkLocationLookup syncgetLocationSCDMAForCell(QJTelephonyService_Type::ScdmaCell cell) override;
    QJNetworkLocationLookup syncgetLocationCDMAForCell(QJTelephonyService_Type::CdmaCell cell) override;
    QJNetworkLocationLookup syncgetLocationLTEForCell(QJTelephonyService_Type::LteCell cell) override;
    QJNetworkLocationLookup syncgetLocationCELLForCell(QJCell cell) override;
    void setLocationGSMForCell(QJDaemonLocation location, QJTelephonyService_Type::Cell cell) override;
    void setLocationSCDMAForCell(QJDaemonLocation location, QJTelephonyService_Type::ScdmaCell cell) override;
    void setLocationCDMAForCell(QJDaemonLocation location, QJTelephonyService_Type::CdmaCell cell) override;
    void setLocationLTEForCell(QJDaemonLocation location, QJTelephonyService_Type::LteCell cell) override;

    // The process's provider once a service began (null before); used on the silo only.
    static QJNetworkLocationProvider* provider();

    static void registerServiceClass();
};
