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

    void startClient() override;
    void stop() override;
    void enablePingTimer(bool enable) override;
    void releaseClient() override;
    bool syncgetIsClientRunning() override;
    bool syncgetIsGpsServiceEnabled() override;
    int32_t syncgetAutoTrackingSessionState() override;
    bool syncgetIsDpoConfigEnabled() override;
    void setOkToSleep(bool ok) override;
    void setGnssDeleteMask(uint32_t gnssMask, uint32_t cellMask) override;
    void enableCellDbControl(bool enable) override;
    void clearGnssData() override;
    void sendSetEventReport(uint32_t mask) override;
    void sendSetGpsServiceState(bool enable) override;
    void sendSetGpsServiceStateWithMask(bool enable, uint64_t mask) override;
    void sendCancelOngoingSession() override;
    void startTrackingSessionWithTimeout(int32_t timeout, int32_t period, int32_t accuracy,
                                         uint8_t operatingMode) override;
    void sendGetGpsServiceVersion() override;
    void setLowPowerMode(bool enable) override;
    void setDpoStatusReport(bool enable) override;
    void allowApBbTimeSync(bool allow) override;
    void sendSetForceReceiverOff(bool off) override;
    void sendSetTimeTransferConfig(uint8_t config) override;
    void sendSetSpoofingReportConfig(uint8_t config) override;
    void sendSetGnssEngineMonitorConfig(bool enable) override;
    void setUseEnhancedNavConfig(bool enable) override;
    void sendInjectAbsoluteTimeRef(uint64_t utcMs, uint32_t uncertaintyMs, uint8_t timeBase,
                                   bool force) override;
    void sendInjectPositionData(uint64_t utcMs, double latitude, double longitude, double altEllipse,
                                double altSeaLevel, double horzUnc, double vertUnc, uint8_t horzRel,
                                uint8_t vertRel, int32_t source, int32_t altSource, int32_t altLinkage,
                                int32_t altUncCoverage) override;
    void sendInjectPositionDataWithEllipse(uint64_t utcMs, double latitude, double longitude,
                                           double altEllipse, double altSeaLevel, double huncSemiMajor,
                                           double huncSemiMinor, double huncSemiMajorAz, double vertUnc,
                                           uint8_t horzRel, uint8_t vertRel, int32_t source,
                                           int32_t altSource, int32_t altLinkage,
                                           int32_t altUncCoverage) override;
    void pushDownloadedXtra(std::string path, bool isForceInjection) override;
    void sendSetSpiStatus(uint8_t status, uint8_t confidence) override;
    void sendInjectSensorData(PVDataRef samples, int32_t type, int32_t reverseSign,
                              int32_t numSamples) override;
    void sendSensorCfgMountState(uint8_t state, uint8_t confidence) override;
    void sendInjectSignalEnvironment(int32_t type) override;
    void applyEmergencyState(int32_t state) override;
    void applyNilrLockoutStatus(bool locked) override;
    void applyNilrCoexStatus(bool allowed) override;
    void initializeSupl() override;
    void sendGetSuplHslpAddress() override;
    void sendSetSuplUdpConfig(uint32_t config) override;
    void sendSuplNiResponse(QJQmiClientManager_Type::SuplNiResponse response) override;
    void sendSetBlackList(qmi::pds::BlackListSv list) override;
    void applyCarrierBundleLocationSettings(QJEmergencyController::LocationSettings settings) override;
    void sendSetSuplApnProfiles(QJQmiClientManager_Type::SuplApnProfiles profiles) override;
    void sendInjectMotionData(QJQmiPdsManager_Type::MotionDataInfo info) override;
    void sendInjectDirectionOfTravel(QJQmiPdsManager_Type::DirectionOfTravelInfo info) override;
    void sendInjectVehicleData(QJQmiPdsManager_Type::VehicleSensorData data) override;
    void sendSetPLOSAssistance(QJQmiPdsManager_Type::PlosAssistance assistance, uint64_t timestamp) override;
    void sendWlanBlankingData(bool wlanBlankingEnable, bool btImdJamStatus, int32_t activeChannel,
                              bool simulateImdJam, bool simulationValue) override;
    void sendInjectSpeedData(uint32_t timeType, uint64_t timestamp, float speed, float speedUncertainty) override;
    void sendInjectSpeedInequalityConstraint(uint32_t timeType, uint64_t timestamp, uint32_t validityDuration,
                                             float speedMinBound, float speedMaxBound) override;
    void sendInjectGNSSMeasurementControl(bool scheduledDwellEnable, uint32_t scheduledDwellDuration) override;
    bool syncgetIsTimeTransferEnabled() override;
    void sendSetDpoConfig(bool enable) override;
    void doAsyncOnQmiPdsManager(QJQmiPdsManagerBlock block) override;
    void doAsyncOnQmiPdsManagerWithReply(QJQmiPdsManagerBlock block, QJReply<void()> reply) override;
    bool syncgetDoSyncOnQmiPdsManager(QJQmiPdsManagerBlock block) override;

private:
    std::shared_ptr<QJQmiPdsManager> fManager;
};
