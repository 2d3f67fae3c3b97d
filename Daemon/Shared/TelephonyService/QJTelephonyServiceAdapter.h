/*
 * Declares the adapter that puts the telephony service behind its silo protocol. The static
 * methods serve the class as a whole, giving its silo, hardware support and registration, and need
 * no instance. An instance becomes useful once beginService has attached the shared service; the
 * protocol overrides then reach it through adaptee(). Methods named fetch answer through a reply
 * block, while those named syncget return their answer directly.
 */
#pragma once
// The service "QJTelephonyService" on "QJTelephonyServiceSilo", in front of the process-wide telephony
// service made by the first beginService (and never destroyed). Supported when the hardware's provider
// bit 0 (a cellular radio) is set.
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

// A forward declaration is enough for the pointer returned by adaptee(); source files that call
// the service or cast to it need its full header.
class QJTelephonyService;

class QJTelephonyServiceAdapter : public QJNotifierServiceAdapter, public virtual QJTelephonyServiceProtocol {
public:
    QJTelephonyServiceAdapter();

    static QJSiloRef getSilo();
    // Runs work through the silo's sync call; work is moved into it.
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static bool isSupported();
    // Registers the class under "QJTelephonyServiceAdapter" (the vendor finds it for "QJTelephonyService").
    static void registerServiceClass();

    // Must come before the requests that need the service; may be called again after endService,
    // which then attaches a new object.
    void beginService() override;
    void endService() override;
    // Null until beginService has run, so callers test it. The pointer is borrowed: the adapter
    // does not own the service.
    QJTelephonyService* adaptee() const;

    void fetchIsCellAvailableWithReply(QJReply<void(bool)> reply) override;
    void fetchActiveOrHeldWithReply(QJReply<void(bool)> reply) override;
    void requestCamping(bool campOnly) override;
    bool syncgetCampOnlyState() override;
    void enableCellTracking() override;
    void disableCellTracking() override;
    void assertRadiohostWith(int32_t client, int32_t level) override;
    bool syncgetIsCellTrackingEnabled() override;
    // Depends on the hardware alone, whereas syncgetIsCellTrackingEnabled asks the service for the
    // current state.
    bool syncgetIsCellTrackingSupported() override;
    QJTelephonyCellsResult syncgetTrackedCells() override;
    bool syncgetStartTrackingCells(QJCellVector cells) override;
    bool syncgetStopTrackingCells(QJCellVector cells) override;
    QJTelephonyCountResult syncgetCellTrackingLimit() override;
    QJTelephonyCountResult syncgetTrackedCellsCount() override;
    void enableWakeOnCellChange() override;
    void disableWakeOnCellChange() override;
    // Null when there is no service.
    PVDictionaryRef syncgetRegistrationInfoDictionary() override;
    void queryForYvqjNotification(std::string name) override;
    QJTelephonyCellsResult syncgetDetectedCells() override;
    bool syncgetIsRegisteredOnCell() override;
    QJTelephonyService_Type::RadioAccessTechnology syncgetRadioAccessTechnology() override;
    QJTelephonyService_Type::RegistrationState syncgetRegistrationStatus() override;
    int32_t syncgetCellTransmitStatus() override;
    QJTelephonyIntResult syncgetLastKnownServingMCC() override;
    // Returns true in each case; it is no sign of a completed refresh.
    bool syncgetRefreshCellMonitor() override;
    QJTelephonyStringResult syncgetCopyServingOperator() override;
    QJTelephonyStringResult syncgetCopyIMSI() override;
    QJTelephonyStringResult syncgetCopyIMEI() override;
    QJTelephonyIntResult syncgetSignalStrength() override;
    void resetModemWithReason(std::string reason) override;
    void dumpLogWithReason(std::string reason) override;
    QJTelephonyCellsResult syncgetServingCellsAddNeighborCells(bool addNeighbors) override;
    void sendNotificationToClientsNotificationData(std::string name, PVDictionaryRef info) override;
    // This method and those after it are defined in QJTelephonyServiceAdapterQueries.cpp, the ones
    // before it in QJTelephonyServiceAdapter.cpp.
    QJTelephonyCdmaCellResult syncgetServingCdmaCell() override;
    QJTelephonyGsmCellResult syncgetServingGsmCell() override;
    QJTelephonyStringResult syncgetCopyPhoneNumber() override;
    QJTelephonyStringResult syncgetCopyServingProviderFromCarrierBundle() override;
    QJTelephonyStringResult syncgetCopyServingOperatorAbbreviated() override;
    QJTelephonyStringResult syncgetCopyServingProvider() override;
    QJTelephonyIntResult syncgetLastKnownSubscriberMCC() override;
    QJTelephonyBoolResult syncgetActiveCall() override;
    QJTelephonyBoolResult syncgetActiveEmergencyCall() override;
    QJTelephonyBoolResult syncgetCellTrackingStatus() override;
    QJTelephonyUplinkResult syncgetUplinkFrequencyAndBandwidth() override;
};
