#pragma once
// QJQmiPdsManagerAdapter: the service object of "QJQmiPdsManager" on "QJQmiPdsManagerSilo". beginService
// creates the one manager of the process and binds it as the adapted notifier; every method forwards to it
// on the silo, in the order the messages arrive.
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>
#include <string>

class QJQmiPdsManager;

class QJQmiPdsManagerAdapter : public QJNotifierServiceAdapter, public virtual QJQmiPdsManagerProtocol {
public:
    QJQmiPdsManagerAdapter();
    ~QJQmiPdsManagerAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJQmiPdsManager* adaptee() const;

    void start() override;
    void stop() override;
    void releaseClient() override;
    void setOkToSleep(bool okToSleep) override;
    void enablePingTimer(bool enable) override;
    void sendSetEventReport(uint32_t mask) override;
    void sendSetGpsServiceState(bool enable) override;
    void sendCancelOngoingSession() override;
    void sendGetGpsServiceVersion() override;
    void setGnssDeleteMask(uint32_t data, uint32_t cell) override;
    void clearGnssData() override;
    void startTrackingSessionWithTimeout(int32_t timeout, int32_t period, int32_t accuracy,
                                         uint8_t operatingMode) override;
    void setLowPowerMode(bool enable) override;
    void setDpoStatusReport(bool enable) override;
    void allowApBbTimeSync(bool allow) override;
    void enableCellDbControl(bool enable) override;
    void sendSetForceReceiverOff(bool off) override;
    void sendSetTimeTransferConfig(uint8_t config) override;
    void sendSetSpoofingReportConfig(uint8_t config) override;
    void sendSetGnssEngineMonitorConfig(bool enable) override;
    void setUseEnhancedNavConfig(bool enable) override;
    void sendInjectSignalEnvironment(int32_t type) override;
    void sendInjectAbsoluteTimeRef(uint64_t utcMs, uint32_t uncertaintyMs, int32_t timeBase,
                                   bool force) override;
    void pushDownloadedXtra(std::string path, bool isForceInjection) override;
    void initializeSupl() override;
    void sendGetSuplHslpAddress() override;
    void sendSetSuplUdpConfig(uint32_t config) override;
    bool syncgetIsClientRunning() override;
    uint8_t syncgetAutoTrackingSessionState() override;

private:
    std::shared_ptr<QJQmiPdsManager> fManager;
};
