#pragma once
// QJMotionState7: the motion-state service's variant on devices with a motion coprocessor. The
// coprocessor's motion states (notification 0 of the coprocessor interface) become the current activity
// when they differ from it (the first three of a run of static states with confidence 0); every one is
// published as a report (4) and stored in the motion-state history, through the motion-state filter
// where the platform does not store them directly (capability 0x40000000); older states (notification 1)
// are stored and reported only. It also publishes the screen-touch state (6, cleared 1 s after the last
// touch of the digitizer {13, 4}) and the vibrator state (5, from "com.veltrix.sonari.VibratorState",
// cleared after 5 s), and answers history queries. While authorized for location the "MotionCalibration"
// service provider's Wi-Fi batches (active while a client's history query is recent) and the filtered
// location controller's passive fixes feed the DNDLOI. Each changed state goes to the activity logger;
// with "LogMotionStateReplay" the inputs are written as replay records.
//
// On the service silo; the coprocessor and HID deliveries are posted there.
#include "Daemon/Shared/Context/QJMotionState.h"

#include "Daemon/Core/Sqlite/QJActivityRecorderDb.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"

#include <memory>
#include <vector>

class QJMotionStateFilter;
class QJMotionStateRecorderDb;
class QJServiceLocationProvider;
class ALActivityLog;
namespace QJLocationProvider_Type {
struct NotificationData;
}
class QJIoHidInterfaceDevice;
template <class T> class SiloDispatcher;

class QJMotionState7 : public QJMotionState {
public:
    using MotionState = QJMotionCoprocessorInterface::MotionState;
    static constexpr const char* kVibratorStateNotification = "com.veltrix.sonari.VibratorState";

    // inMemoryHistory: the history in an in-memory database (tests).
    QJMotionState7(const std::shared_ptr<QJIntersiloUniverse>& universe,
                   const QJMotionSettings* settings = nullptr, bool inMemoryHistory = false);
    ~QJMotionState7() override;

    void shutdown() override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;
    size_t queryMotionStates(bool isFromInternalClient, std::vector<QJMotionActivity>& out, double startTime,
                             double endTime) override;

    void onMotionCoprocessorData(const MotionState& report);
    void onOldActivityData(const MotionState& report);
    void updateTouchState(bool touched, double time);
    void updateVibrationState(bool vibrating);
    void onFilterTimer();
    // Location services on and the motion-calibration bundle authorized (the authorization cache).
    bool checkAuthorization();
    // A query of queryTime counts for the active-scan window; a new time is stored
    // ("LastMotionStateQuery" of the daemon cache).
    bool isActiveScanValid(double queryTime, double now);
    void updateStateOnAuthorization(bool authorized, bool activeScanRequested);
    // Location-controller notifications of the passive client: 0 and 5 feed the DNDLOI.
    void onLocationNotification(int notification, const QJDaemonLocation& location);
    // Notifications of the calibration provider: 14 re-evaluates the authorization, 22 (a Wi-Fi batch)
    // feeds the DNDLOI and logs every location of the batch.
    void onCalibrationNotification(int notification, const QJLocationProvider_Type::NotificationData& data);
    void logToActivityLogger(const MotionState& report);
    // The activity-log entry of a changed state: its start time, and the coprocessor's own type bits and
    // confidence.
    static ALActivityLog activityLogEntry(const MotionState& report);
    // One aggregation pass over the history with the expiration rules.
    void aggregateRecords();

    // Tests.
    const QJAggregationRules& expirationRules() const { return fRules; }
    bool hasAggregateTimer() const { return fAggregateTimer != nullptr; }
    QJMotionStateRecorderDb& history() { return *fHistory; }
    int touchState() const { return fTouchState; }
    int vibrationState() const { return fVibrationState; }
    int consecutiveStaticReports() const { return fConsecutiveStatic; }
    std::shared_ptr<QJTimer> filterTimer() const { return fFilterTimer; }
    bool authorizedForLocation() const { return fAuthorizedForLocation; }
    bool activeScanning() const { return fActiveScanning; }
    double lastMotionStateQuery() const { return fLastQuery; }
    QJServiceLocationProvider* calibrationProvider() const;

private:
    void logLocation(int notification, const QJDaemonLocation& location);
    void dropCalibrationProvider();
    void recordMotionState(const MotionState& report);
    void addToAggregator(const MotionState& report);
    void rescheduleFilterTimer();
    void openTouchDevice();
    void readVibratorState();

    std::unique_ptr<SiloDispatcher<MotionState>> fCoprocessorDispatcher;
    std::unique_ptr<SiloDispatcher<MotionState>> fOldActivityDispatcher;
    std::shared_ptr<QJMotionStateRecorderDb> fHistory;
    QJAggregationRules fRules{{0, 0}};
    bool fAggregatedOnce = false;
    bool fAggregationDisabled = false;
    bool fDetailedLogging = true;
    bool fLogLatLong = false;
    double fSpeedUpRate = 1.0;
    double fAggregateInterval = 86400;
    std::shared_ptr<QJTimer> fAggregateTimer;
    std::shared_ptr<QJTimer> fFilterTimer;
    std::unique_ptr<QJMotionStateFilter> fFilter;
    bool fStoreDirectly = false;
    struct TouchLink;
    std::shared_ptr<TouchLink> fTouch;
    int fTouchState = 0;
    std::shared_ptr<QJTimer> fTouchTimer;
    int fConsecutiveStatic = 0;
    int fVibrationState = 0;
    std::shared_ptr<QJTimer> fVibrationTimer;
    uint64_t fVibratorToken = 0;
    bool fAuthorizedForLocation = false;
    bool fActiveScanning = false;
    bool fForceActiveWsb = false;
    bool fForceWifiFilter = false;
    double fLastQuery = 0;
    double fActiveScanValidRange = 604800;
    struct LocationLink;
    std::unique_ptr<LocationLink> fPassive;
    struct CalibrationLink;
    std::unique_ptr<CalibrationLink> fCalibration;
    std::shared_ptr<int> fAlive = std::make_shared<int>(0);
};
