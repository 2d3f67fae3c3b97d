#pragma once
// QJDavezadaZerivedSpeedEstimator: the speed of the device from two successive Wi-Fi fixes, so that a
// vehicle is noticed without GNSS. A fix qualifies when it is a Wi-Fi fix, at most 150 m accurate and at
// most 180 s old; the estimate is the distance from the previous qualifying fix over the time between
// them (more than 60 s, at most 240 s). A vehicular speed (the distance less both accuracies, over the
// time, above 6.7 m/s) is confirmed by a second one at least 15 s later, with an extra Wi-Fi scan asked
// for 15 s after the first. It also measures, for each vehicular episode of the motion state, how long
// after its start each kind of vehicular hint first appeared, and reports latencies and false detections
// as analytics events.
//
// Only on phones whose motion capabilities have the vehicular-state bit: create() answers null
// elsewhere (the watch). Runs on the location controller's silo, which feeds it every fix.
//
// The analytics and metrics services, the Wi-Fi location provider's update requests and the motion
// state's false-positive query are the External's; the default one sends the events to the platform's
// analytics-event service and the simple metric to its metrics service, asks "QJWifiLocationProvider"
// for the extra scan and the motion state proxy for the false-positive status.
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QJIntersiloUniverse;
class QJMotionStateProtocol;
class QJTimer;
class QJWifiLocationProviderProtocol;
class QJWifiLocationUpdateRequest;

class QJDavezadaZerivedSpeedEstimator {
public:
    using Estimate = QJLocationProvider_Type::DavezadaZerivedSpeed;

    class External {
    public:
        virtual ~External() = default;
        virtual void sendAnalyticsEvent(const std::string& name, const PVDictionaryRef& payload);
        virtual void postSimpleMetric(uint32_t metric);
        // To "QJWifiLocationProvider" when the vendor has it (else logged).
        virtual void requestWifiLocationUpdate(const QJWifiLocationUpdateRequest& request);
        // Through the motion state proxy the estimator took at registration; the reply runs on the
        // estimator's silo while its motion state client lives. False when there is no proxy.
        virtual bool fetchVehicularFalsePositiveSuppressionStatus(const QJMotionActivity& activity,
                                                                  std::function<void(bool)> reply);

    private:
        friend class QJDavezadaZerivedSpeedEstimator;
        std::shared_ptr<QJIntersiloUniverse> fUniverse;
        std::shared_ptr<QJMotionStateProtocol> fMotionStateProxy;
        std::shared_ptr<QJWifiLocationProviderProtocol> fWifiLocationProvider;
    };

    // The system notification of the vehicular state, and the motion framework's change notification:
    // the motion-state service's own names, which it sets and posts.
    static constexpr const char* kVehicularStateNotification = QJMotionState_Type::kVehicularStateName;
    static constexpr const char* kVehicularStateChangedNotification =
        QJMotionState_Type::kVehicularStateChangedNotification;
    static constexpr double kMaximumAccuracy = 150; // m
    static constexpr double kMaximumAge = 180;      // s
    static constexpr double kRenewAge = 240;        // s
    static constexpr double kMinimumElapsed = 60;   // s
    static constexpr double kOutlierSpeed = 45;     // m/s
    static constexpr double kVehicularSpeed = 6.7;  // m/s
    static constexpr double kConfirmDelay = 15;     // s
    static constexpr uint32_t kAllHintsAlways = 1 | 4 | 16;

    static bool isSupported();
    // Null when unsupported (or without a universe).
    static std::unique_ptr<QJDavezadaZerivedSpeedEstimator>
    create(std::shared_ptr<QJIntersiloUniverse> universe, std::unique_ptr<External> external = nullptr);
    QJDavezadaZerivedSpeedEstimator(std::shared_ptr<QJIntersiloUniverse> universe,
                                    std::unique_ptr<External> external);
    ~QJDavezadaZerivedSpeedEstimator();

    // Whether the fix gave a new estimate (currentEstimate).
    bool feedLocation(const QJDaemonLocation& location);
    void invalidate();
    const Estimate& currentEstimate() const { return fCurrentEstimate; }
    bool valid() const { return fValid; }
    const std::optional<QJDaemonLocation>& prevLoc() const { return fPrevLoc; }
    double scanTimerFireTime() const;

    // The Wi-Fi service's and the motion state's notifications.
    void onWifiServiceNotification(QJWifiService_Type::Notification n,
                                   const QJWifiService_Type::NotificationData& data);
    void onMotionStateNotification(int32_t n, const QJMotionActivity& activity);
    void handleMotionStateNotification(const QJMotionActivity& activity);
    void handleVehicularStateChanged();
    // 1 or 2 from the system notification's state, else 0.
    static int vehicularState();

    void startWsbClient();
    void stopWsbClient();
    void updateWsbClient(bool associated);
    bool wsbClientActive() const { return fWsbClientStartTime.has_value(); }

    void submitLatencyMetrics();
    void submitFalseDetectionMetricsWithType(uint32_t hint);

    // What tests look at.
    uint32_t hintsAvailable() const { return fHintsAvailable; }
    uint32_t vehicularHints() const { return fVehicularHints; }
    double vehicularStartTime() const { return fVehicularStartTime; }
    int32_t sequentialVehicularIndex() const { return fSequentialVehicularIndex; }
    bool motionVehicular() const { return fMotionVehicular; }
    static void setSupportedForTesting(std::function<bool()> supported);

private:
    void registerForNotifications();
    void unregisterForNotifications();
    void invalidateSpeedEstimate() { fCurrentEstimate = Estimate{}; }
    void onScanTimer();
    void logLatencyMetricsInternal();
    void resetEpisode();

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<External> fExternal;
    bool fShowActivityVehicular = false;
    bool fShowActivityVehicularMounted = false;
    bool fVisualIndicatorActive = false;
    bool fSeenNonVehicularState = false;
    bool fMotionVehicular = false;
    std::optional<double> fWsbClientStartTime;
    std::unique_ptr<QJWifiService_Type::Client> fWifiServiceClient;
    std::unique_ptr<QJNotifier<int32_t, QJMotionActivity>::Client> fMotionStateClient;
    uint64_t fVehicularToken = 0;
    uint32_t fVehicularHints = 0;
    uint32_t fPrevVehicularHints = 0;
    uint32_t fHintsAvailable = 21;
    double fVehicularStartTime = 0;
    double fVehicularLastNoHintsTime = 0;
    double fVehicularLastBTHintTime = 0;
    double fVehicularLastMotionHintTime = 0;
    int32_t fNumMotionExitsWithBT = 0;
    int32_t fLastSeenVehicularTime = 0;
    int32_t fSequentialVehicularIndex = 0;
    double fAccelDetectionLatency = -1;
    double fGpsDetectionLatency = -1;
    double fBasebandDetectionLatency = -1;
    double fWifiDetectionLatency = -1;
    double fBtDetectionLatency = -1;
    double fVehicularDuration = -1;
    double fVehicularDurationExitFromNoHints = -1;
    double fVehicularDurationExitFromLastBTHint = -1;
    double fVehicularDurationLastBTHintFromLastMotionHint = -1;
    int32_t fNumConsecutiveVehicularSpeedObservations = 0;
    double fLastElapsedTime = 0;
    double fLastDistanceMoved = 0;
    bool fValid = true;
    std::optional<QJDaemonLocation> fPrevLoc;
    std::shared_ptr<QJTimer> fScanTimer;
    Estimate fCurrentEstimate;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
