#pragma once
// QJLocationStreamer ("QJLocationStreamer", silo "QJLocationStreamerSilo"): the phone's end of location
// streaming. When the paired watch asks for locations it registers with the local location controller at
// the asked granularity (1 "LocationCoarse", 2 "LocationFine", 3 "Location"; 0 stops) and forwards every
// fix to the watch; when the watch asks for a motion alarm it follows the motion state and tells the
// watch whether the user is moving (and again every 30 s). Each request keeps its part running for 60 s
// under a rolling power assertion: unless the watch repeats it, the streamer stops by itself. Each start
// announces the streamer with an alive-again message, at most about once per 15 s across restarts.
//
// Supported only in the daemon of a watch companion (the phone), never on the watch.
//
// Where it differs from the older rules: a request with an unexpected granularity leaves no location
// registration and resets the current granularity to 0, so a later request for the granularity that was
// current registers again (before, the old value was kept, and that request was taken as a repeat).
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/Streaming/QJLocationStreamerProtocol.h"
#include "Daemon/Shared/Streaming/QJLocationStreamingConnectionManagerProtocol.h"
#include "Daemon/Shared/Streaming/QJLocationStreamingMessage.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QJPowerAssertion;

// A location request of the watch as its payload carries it (the peer's input): nullopt when the
// granularity is absent or not a whole number; a flag that is absent or not a boolean reads as false.
struct QJLocationStreamerLocationRequest {
    int64_t granularity = 0;
    bool includeMotion = false;
    bool inFitnessSession = false;
    bool inAirborneSession = false;
    bool emergencyEnablementAssertionActive = false;

    static std::optional<QJLocationStreamerLocationRequest> decode(const PVDictionaryRef& payload);
};
// The motion-alarm state of a set-motion-alarm payload (false unless a boolean true).
bool QJLocationStreamerMotionAlarmState(const PVDictionaryRef& payload);
class QJTimer;
class QJClientManagerProtocol;

// Keeps the device awake while requests keep coming: each refresh re-arms the timer for the duration and
// takes a new assertion (time-out duration + 5 s) before letting the previous one go, so there is never
// a gap between two requests.
class QJLocationStreamerRollingPowerAssertion {
public:
    QJLocationStreamerRollingPowerAssertion(std::string reason, const std::shared_ptr<QJSilo>& silo,
                                            std::function<void()> onFire, double duration);
    ~QJLocationStreamerRollingPowerAssertion();

    void refresh();
    void release();
    bool isHeld() const;
    double fireTime() const;

private:
    std::string fReason;
    std::shared_ptr<QJTimer> fTimer;
    double fDuration;
    std::unique_ptr<QJPowerAssertion> fAssertion;
};

class QJLocationStreamer : public QJIntersiloService,
                           public virtual QJLocationStreamerProtocol,
                           public virtual QJLocationStreamingConnectionManagerClientProtocol {
public:
    static constexpr double kRequestLifetime = 60;         // s
    static constexpr double kAliveAgainThrottle = 15;      // s
    static constexpr double kResendMotionInterval = 30;    // s
    static constexpr double kDefaultLocationLifetime = 15; // s
    static constexpr const char* kLastAliveAgainKey = "kQJLocationStreamerLastAliveAgainMessageTimestamp";

    QJLocationStreamer();
    ~QJLocationStreamer() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    // Only in the daemon process of a watch companion.
    static bool isSupported();
    static void setSupportedForTesting(std::function<bool()> supported);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;

    // From the streaming connection.
    void receivedMessageOfTypeWithPayload(std::string type, PVDictionaryRef payload) override;
    void failedToSendMessageWithErrorIsFatal(QJLocationStreamingMessage message, PVError error,
                                             bool isFatal) override;
    void successfullySentMessage(QJLocationStreamingMessage message) override;
    void pairedDeviceIsNearby(bool nearby) override;

    void startUpdatingLocation(int64_t granularity, bool includeMotion, bool inFitnessSession,
                               bool inAirborneSession, bool emergencyEnablementAssertionActive);
    void stopLocation();
    void startMotionAlarm();
    void stopMotionAlarm();
    void onLocationNotification(QJLocationProvider_Type::Notification n,
                                const QJLocationProvider_Type::NotificationData& data);
    void onMotionStateNotification(int32_t n, const QJMotionActivity& activity);

    // What tests look at (on the silo).
    int32_t currentGranularity() const { return fCurrentGranularity; }
    bool motionAlarmActive() const { return fMotionAlarmActive; }
    bool isSubscribedForMotion() const { return fIsSubscribedForMotion; }
    bool hasMotionActivity() const { return fLastMotionActivity.has_value(); }
    bool locationUpdatesIncludeMotionState() const { return fLocationUpdatesIncludeMotionState; }
    bool fitnessActive() const { return fClientActivityTypeFitnessActive; }
    bool airborneActive() const { return fClientActivityTypeAirborneActive; }
    bool emergencyActive() const { return fEmergencyEnablementAssertionActive; }
    const QJLocationStreamerRollingPowerAssertion* locationAssertion() const {
        return fLocationAssertion.get();
    }
    const QJLocationStreamerRollingPowerAssertion* motionAlarmAssertion() const {
        return fMotionAlarmAssertion.get();
    }
    bool aliveAgainPending() const { return fAliveAgainThrottleTimer != nullptr; }
    double resendMotionFireTime() const;

private:
    void sendMessage(const char* type, PVDictionaryRef payload, double timeout, bool queueOne);
    void sendAliveAgainMessage();
    void sendMotionState();
    void reevaluateMotionSubscription();
    void setEmergencyEnablementAssertionActive(bool active);
    void setClientActivityTypeFitnessActive(bool active);
    void setClientActivityTypeAirborneActive(bool active);
    void unregisterLocationNotifications();

    std::unique_ptr<QJLocationProvider_Type::Client> fLocationClient;
    std::unique_ptr<QJLocationStreamerRollingPowerAssertion> fLocationAssertion;
    std::unique_ptr<QJNotifier<int32_t, QJMotionActivity>::Client> fMotionStateClient;
    std::unique_ptr<QJLocationStreamerRollingPowerAssertion> fMotionAlarmAssertion;
    std::optional<QJMotionActivity> fLastMotionActivity;
    bool fLocationUpdatesIncludeMotionState = false;
    bool fClientActivityTypeFitnessActive = false;
    bool fClientActivityTypeAirborneActive = false;
    bool fMotionAlarmActive = false;
    bool fIsSubscribedForMotion = false;
    bool fEmergencyEnablementAssertionActive = false;
    int32_t fCurrentGranularity = 0;
    std::shared_ptr<QJTimer> fResendMotionStateTimer;
    std::shared_ptr<QJLocationStreamingConnectionManagerServiceProtocol> fStreamingConnection;
    std::shared_ptr<QJClientManagerProtocol> fClientManager;
    std::shared_ptr<QJTimer> fAliveAgainThrottleTimer;
};
