#pragma once
// QJGpsControllerMerlin: the GPS controller of the newer baseband GNSS engine reached over QMI. It keeps
// everything of QJGpsControllerKestrel and adds its own settings, the operating mode of the tracking
// session chosen from the location clients' registrations (0 ordinary, 10 with the processor's time
// synchronised by time transfer), the wake and sleep event-report masks, the extra notifications of the
// position-service manager, and time transfer: baseband time pulses handed to the platform time service
// and the offset they give used to re-stamp fixes (QJGpsControllerMerlinTimeTransfer.cpp).
//
// Everything runs on the universe's silo under the provider lock, as in QJGpsControllerKestrel.
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerKestrel.h"

#include <cstdint>
#include <memory>
#include <string>

class QJGpsAltitudeFilter;
class QJScheduledDwellController;
struct QJScheduledDwellCommand;

class QJGpsControllerMerlin : public QJGpsControllerKestrel {
public:
    static constexpr uint32_t kWakeEventReportMask = 0x73F76B;
    static constexpr uint32_t kSuplEventReportBits = 0x80280;
    static constexpr double kLteNetworkRequestInterval = 10.0; // s between network-request progress checks
    // Time transfer.
    static constexpr int kDefaultTimeTransferNumPulses = 10;
    static constexpr double kDefaultTimeTransferRepeatInterval = 420.0; // s
    static constexpr double kMaxPulseLatency = 0.001;                   // s between the two tick readings
    static constexpr double kMaxGnssTimeUncertaintyMs = 10.0;
    static constexpr double kRestampWindow = 1200.0;          // s after a pulse that fixes are re-stamped
    static constexpr double kMaxRestampDelay = 10.0;          // s a fix may lie behind the present
    static constexpr int64_t kRestampDisabledUncNs = 1000001; // an uncertainty that stops re-stamping

    static constexpr uint64_t kDegradingDpoReasons = 0x303; // disengagement reasons of a poor signal
    static constexpr double kDemMaxAge = 5400;              // s a terrain altitude is used

    enum class OdometryType { kSubSample, kSmoother, kGpsChip };
    // The signal-quality indicator of an extended DPO status: 2 good, 1 degraded, 0 unknown; the
    // strongest signal class makes any indicator good.
    static int extendedDpoIndicator(bool engaged, uint64_t reasons, bool strongestSignal);
    // The name the time service is given for a pulse's source, or null when the pulse is discarded.
    static const char* timeSourceName(int source, bool priorFixUsable, int priorSourceBits, double timeUncMs);

    explicit QJGpsControllerMerlin(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJGpsControllerMerlin() override;

    void shutdown() override;
    // QJLocationProvider: the operating mode follows the registrations.
    bool registerForNotification(int client, Notification n) override;
    bool registerForNotification(int client, Notification n, const RegInfo& info) override;
    bool unregisterForNotification(int client, Notification n) override;
    bool updateRegistrationInfoForClient(int client, Notification n, const RegInfo& info) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    void handleDebounceTimer() override;
    void startLocationPeriodic() override;
    void stopLocation_nl() override;
    void stopLocationImmediately_nl() override;
    void handleEmergencyStateChange(QJEmergencyController::EmergencyState state) override;
    using QJGpsControllerKestrel::updateAirborneActivity;
    void updateAirborneActivity(bool airborne) override;
    bool isServiceLimited() override;
    bool isGpsControlledByNetwork() override;
    void handleQmiNotificationInternal(int client, QJQmiClientManager_Type::Notification n,
                                       const QJQmiPdsManager_Type::NotificationData& data) override;
    void processLocationResponse(const QJQmiClientManager_Type::FixInfo_t& fix) override;
    void locationProcessingLocationTimestamp(double& fixTime, double locationTimestampGps, double& machTime,
                                             double& continuousTime) override;
    void locationProcessingGpsTime(const QJQmiClientManager_Type::QJQmiFixResult& fix,
                                   const GpsLocation& location) override;
    void processDPOStatusResponse(const QJQmiClientManager_Type::DpoStatusInfo_t&) override {}
    virtual void processExtendedDPOStatusResponse(const QJQmiClientManager_Type::DpoStatusInfo_t& status);
    bool getDemAltitude(double& altitude) override;
    void processCellNetworkCommEvent(const QJQmiClientManager_Type::QJCommEvent& event) override;
    void onNewXtraFile() override;
    void onEmergencyEntry() override;
    void onEmergencyExit() override;
    // Locations of the Wi-Fi and cell providers, heard only during a cellular emergency: logged.
    void onWifiLocationProviderNotification(const QJDaemonLocation& location);
    void onCellLocationProviderNotification(const QJDaemonLocation& location);
    void onSleep() override;
    void onWake() override;

    void setupFixOperatingMode(QJLocationProvider_Type::OperatingMode mode);
    void sendSetTimeTransferConfig(bool enable);
    void handleQmiTimeTransfer(const QJQmiClientManager_Type::TimeTransfer& pulse);
    virtual void setUserPlaneRequestActive(bool active);

    // What the tests read.
    QJLocationProvider_Type::OperatingMode operatingMode() const { return fOperatingMode; }
    bool cpiHandlerWifiAllowed() const { return fCpiHandlerWifiAllowed; }
    uint32_t wakeEventReportMask() const { return fWakeEventReportMask; }
    uint32_t sleepEventReportMask() const { return fSleepEventReportMask; }
    int timeTransferNumPulses() const { return fTimeTransferNumPulses; }
    double timeTransferRepeatInterval() const { return fTimeTransferRepeatInterval; }
    int timeTransferCount() const { return fTimeTransferCount; }
    double bbTimeMinusMachTime() const { return fBbTimeMinusMachTime; }
    double meanMachTimeOfPulse() const { return fMeanMachTimeOfPulse; }
    int64_t bbTimeUncertaintyNs() const { return fBbTimeUncertaintyNs; }
    bool stepCountEnabled() const { return fStepCountEnable; }
    bool pedestrianXpiEnabled() const { return fUseXpi; }
    OdometryType odometryType() const { return fOdometryType; }
    bool userPlaneRequestActive() const { return fUserPlaneRequestActive; }
    bool wifiLocationClientRegistered() const { return fWifiLocationClientRegistered; }
    bool cellLocationClientRegistered() const { return fCellLocationClientRegistered; }
    int signalQualityIndicator() const { return fSignalQualityIndicator; }
    bool goodSignal() const { return fGoodSignal; }
    QJScheduledDwellController* scheduledDwellController() const { return fScheduledDwellController.get(); }
    QJGpsAltitudeFilter* altitudeFilter() const { return fAltitudeFilter.get(); }

protected:
    // Whether the platform supports GPS time transfer (read once at construction).
    bool fSupportsTimeTransfer = false;
    bool fSupportsSupl = false;

    QJLocationProvider_Type::OperatingMode fOperatingMode = 0;
    bool fCpiHandlerWifiAllowed = true;
    bool fSuplNiSessionActive = false;
    std::unique_ptr<QJLocationProvider_Type::Client> fWifiLocationClient;
    std::unique_ptr<QJLocationProvider_Type::Client> fCellLocationClient;
    bool fWifiLocationClientRegistered = false;
    bool fCellLocationClientRegistered = false;
    bool fUserPlaneRequestActive = false;
    uint32_t fWakeEventReportMask = kWakeEventReportMask;
    uint32_t fSleepEventReportMask = 0;
    // Settings.
    std::string fRtiUrl;
    bool fRtiDisabled = false;
    bool fUseHighRateInertialAiding = true;
    bool fDemEnable = true;
    bool fImdCoexEnable = true;
    bool fUseXpi = true;
    int fGlcdNumStepsRequired = 15;
    int fGlcdInterval = 30; // s
    bool fLogBarometer = false;
    bool fExternalAltitudeFeedbackEnable = true;
    bool fExternalAltitudeToClientEnable = true;
    bool fAltFeedbackInDriveEnable = false;
    bool fStepCountEnable = false;
    OdometryType fOdometryType = OdometryType::kSubSample;
    // Time transfer.
    int fTimeTransferNumPulses = kDefaultTimeTransferNumPulses;
    double fTimeTransferRepeatInterval = kDefaultTimeTransferRepeatInterval;
    int fTimeTransferCount = 0;
    double fLastTimeTransferPulseTime = 0;
    double fMeanMachTimeOfPulse = 0;
    double fBbTimeMinusMachTime = 0;
    int64_t fBbTimeUncertaintyNs = 0;
    // The GPS time of the current predicted-orbit file's header (ns); 0 while it is not read, and then
    // every pulse is consistent with it.
    uint64_t fXtraHeaderGpsNs = 0;
    // The terrain altitude under the last fix (the elevation model is not run yet: nothing records one).
    void recordDemAltitude(double altitude, double fixTime);
    bool fDemAltitudeValid = false;
    double fDemAltitude = 0;
    double fDemAltitudeTime = 0;
    bool fGoodSignal = false;
    int fSignalQualityIndicator = 0;
    double fSignalQualityChangeTime = 0;
    std::unique_ptr<QJGpsAltitudeFilter> fAltitudeFilter;
    std::unique_ptr<QJScheduledDwellController> fScheduledDwellController;
    // The receiver of scheduled-dwell commands: the baseband engine's dwell shim, which this daemon does
    // not run yet, so a command is only logged.
    virtual void injectAssistanceScheduledDwell(const QJScheduledDwellCommand& command);

private:
    void readMerlinSettings();
    void registerMerlinNotifications();
    // Restarts or resumes the session when the clients' operating mode changed.
    void reconfigureOperatingMode();
    void enableTimeTransferForMode(QJLocationProvider_Type::OperatingMode mode);
    void zeroTimeTransferOffset();
    void reenableTimeTransferAfterFix(int sessionStatus);
    bool isPriorFixUsable(const QJQmiClientManager_Type::BBPulseTime& pulse);

    std::shared_ptr<bool> fMerlinAlive = std::make_shared<bool>(true);
};
