#pragma once
// QJWifiServiceAdapter: the service object of the Wi-Fi service ("QJWifiService", on "QJWifiServiceSilo"),
// the runtime's face of the one QJWifiService working object of the process. Other components ask the
// vendor for the proxy of "QJWifiService" and send QJWifiServiceProtocol to it; notifications go through
// the notifier protocol (most components use QJWifiServiceClient).
//
// The working object is made by the first beginService of the process and lives until the process ends;
// a later beginService adapts the same object, endService shuts it down. Every value a client hands over
// is checked here or by the working object: a refused value is logged and answered false, never fatal.
#include "Daemon/Shared/WifiService/QJWifiService.h"
#include "Daemon/Shared/WifiService/QJWifiServiceProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

class QJWifiServiceAdapter : public QJNotifierServiceAdapter, public virtual QJWifiServiceProtocol {
public:
    QJWifiServiceAdapter();

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJWifiService* adaptee() const;
    // The power flag of getPower, false when getPower failed; status receives getPower's answer.
    bool syncgetIsWifiPoweredWithStatus(bool& status);

    void doAsync(QJWifiServiceBlock block) override;
    void doAsyncWithReply(QJWifiServiceBlock block, QJReply<void()> reply) override;
    bool syncgetDoSync(QJWifiServiceBlock block) override;
    void fetchIsAssociatedWithReply(QJReply<void(bool)> reply) override;
    bool syncgetIsAssociated() override;
    void fetchIsWifiAvailableWithReply(QJReply<void(bool)> reply) override;
    bool syncgetIsWifiTrackingAvailable() override;
    bool syncgetIsWifiPowered() override;
    bool syncgetIsAvailable() override;
    bool syncgetIsSimulationEnabled() override;
    void programEntryScanNetworksAndExitScanNetworks(QJWifiServiceAccessPointList entry,
                                                     QJWifiServiceAccessPointList exit) override;
    void setEntryScanNetworksAndExitScanNetworks(QJWifiServiceAccessPointList entry,
                                                 QJWifiServiceAccessPointList exit) override;
    void setScannerEntryScanNetworks(QJWifiServiceAccessPointList networks) override;
    void setScannerExitScanNetworks(QJWifiServiceAccessPointList networks) override;
    QJWifiService_Type::ScanStats syncgetScanStats() override;
    QJWifiService_Type::ScanResult syncgetScanResult() override;
    QJWifiService_Type::ScanResult syncgetBackgroundScanCacheResult() override;
    void fetchScanResultWithReply(QJReply<void(QJWifiService_Type::ScanResult)> reply) override;
    QJWifiService_Type::AssociationState syncgetAssociatedNetwork() override;
    QJWifiService_Type::OptionalHostedNetwork syncgetHostedNetwork() override;
    void clearExitAndEntryScanNetworks(bool reset) override;
    bool syncgetStartScanWithTypeLowPriorityPassive(QJWifiService_Type::ScanType type, bool lowPriority,
                                                    bool passive) override;
    bool syncgetStartScanWithParameters(QJWifiService_Type::ScanParameters parameters) override;
    bool syncgetStartRangingWithPeersAndTimeout(QJRangingPeerList peers, double timeout) override;
    bool syncgetSetAllowBeingRangedEnable(QJRangingPeerList peers, bool enable) override;
    void setWifiPower(bool on) override;
    void setBackgroundExitScanCount(int32_t count) override;
    bool syncgetSetAutoJoin(bool enable) override;
    void startScanWithTypeLowPriorityPassive(QJWifiService_Type::ScanType type, bool lowPriority,
                                             bool passive) override;
    void setQuiesceWifi(bool quiesce) override;
    QJWifiService_Type::ChannelList
    syncgetSupportedChannelsAdd2GhzChannelsAndAdd5GhzChannels(bool add2Ghz, bool add5Ghz) override;

    // Tests: the next beginService makes a new working object (the old one is shut down and dropped on
    // its silo).
    static void forgetWorkingObjectForTesting();
};
