#pragma once
// QJLocationSubscription: what a client session talks to when its client asks for location updates. It
// keeps the client's request (desired accuracy, distance filter, the two request flags), registers with
// the filtered location controller at the notification of the request's accuracy class once the client
// is authorized, and passes every fix the controller delivers to the client as
// "kQJConnectionMessageLocation" ("kQJConnectionMessageLocationUnavailable" when none can be had).
//
// Around that core, each in a file of its own:
//   - QJLocationSubscriptionAssertions.cpp: the visibility (super-sticky), in-use, process and
//     accuracy-enablement assertions of a client in the background;
//   - QJLocationSubscriptionBatching.cpp: deferred updates (refused at once where the platform has none);
//   - QJLocationSubscriptionAutopause.cpp: automatic pausing of a backgrounded client that stopped moving;
//   - QJLocationSubscriptionCompass.cpp: the compass started ahead of need for the maps client.
//
// Everything runs on the session's silo (the client manager's); notification callbacks check that.
// registerSubscriptionClass enters the class into the sessions' routes (the daemon calls it at start).
#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Core/CallbackDrop/QJCallbackDropManager.h"
#include "Daemon/Core/ClientManagement/QJTransientSubscription.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Platform/Log/PVLogOnChange.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Shared/Intersilo/Runtime/QJIntersiloInterface.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

class PVTransaction;
class QJDaemonClient;
class QJIntersiloUniverse;
class QJLocationSubscriptionVisibilityAssertion;
class QJOdometerAlarm;
class QJPersistentTimer;
class PVShellProcessAssertion;
class QJSilo;
class QJTimer;
class QJClientManagerProtocol;
class QJStreamingAwareLocationProviderProtocol;
namespace QJLocationProvider_Type {
class Client;
}
struct QJLocationSubscriptionWifiClient;
namespace QJAutopauseProvider_Type {
class Client;
struct NotificationData;
} // namespace QJAutopauseProvider_Type
namespace QJCompass_Type {
struct Sample;
}
template <class T> class SiloDispatcher;

// The reasons of the background process assertion.
enum QJClientProcessAssertionReasons : uint32_t {
    kQJClientProcessAssertionReasonLocation = 1,
    kQJClientProcessAssertionReasonBatch = 2,
};

// The subscription's delegate object for the service proxies it uses: replies of those services come
// back on the session's silo while it is valid.
class QJLocationSubscriptionAdapter final : public QJIntersiloProxyDelegateProtocol {
public:
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }

private:
    std::atomic<bool> fValid{true};
};

class QJLocationSubscription : public QJTransientSubscription<QJLocationSubscription> {
public:
    static constexpr const char* kClassName = "QJLocationSubscription";
    static constexpr double kNotStarted = std::numeric_limits<double>::max();
    static constexpr int32_t kNoNotification = 31;

    // Enters the class into the sessions' routes (after registration only), made by
    // createLocationSubscription.
    static void registerSubscriptionClass();
    static HandlerMap handlerMap();
    // The session's factory: the subscription with the session's background-location mode and process
    // id, then its background-indicator setting.
    static std::unique_ptr<QJTransientSubscriptionBase> createLocationSubscription(QJDaemonClient& session);

    QJLocationSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                           QJClientManagerAuthorizationContextRef context, QJClientManager_Type::Name name,
                           bool supportsBackgroundLocation, int32_t pid);
    ~QJLocationSubscription() override;

    // ---- handlers ----
    void handleRequestLocation(bool subscribe, const QJNameValuePair& payload);
    void handleMessagePausesLocationUpdatesAutomatically(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageBatch(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageAllowsBackgroundLocationUpdates(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageShowsBackgroundLocationIndicator(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageAllowsMapCorrection(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageActivityType(const std::shared_ptr<QJConnectionMessage>& message);

    // ---- what the session and the client manager call ----
    void onAuthorizationContextChanged() override;
    void checkPauseState() override;
    void setBackgroundIndicatorEnabled(bool enabled) override;
    void checkVisibilityAssertion() override;
    bool fillLocationPayloadOptions(QJClientLocationPayloadOptions& options) override;
    bool hasProcessAssertion() const override { return fProcessAssertion != nullptr; }
    bool isBatching() const override { return fBatchEnabled; }
    bool getDesiredAccuracyAndDistanceFilter(double& accuracy, double& distanceFilter);
    bool getLocationRequestParameters(double& desiredAccuracy, double& distanceFilter) override {
        return getDesiredAccuracyAndDistanceFilter(desiredAccuracy, distanceFilter);
    }
    bool allowsAlteredAccessoryLocations() const;

    // ---- across the subscription's parts ----
    void startLocation_nl();
    void stopLocation_nl();
    void setActivityType(int32_t type);
    void updateVisibilityAssertion();
    void updateVisibilityAssertionState();
    std::shared_ptr<QJLocationSubscriptionVisibilityAssertion>
    swapVisibilityAssertion(std::shared_ptr<QJLocationSubscriptionVisibilityAssertion> assertion);
    void performProcessAssertion(uint32_t reasons);
    void releaseProcessAssertion(uint32_t reasons);
    void updateAccuracyEnablementAssertion();
    void setBatching_nl(bool enabled);
    void sendBatchDidFinish(int error);
    void startBatching(double exitDistance, double exitTime);
    void stopBatching();
    bool isAutopauseEnabled() const;
    bool autopauseForcedByOverride() const;
    void registerForAutopause();
    void unregisterForAutopause();
    void sendAutopauseStatusMessage(bool paused);
    bool shouldStartProactiveCompass();
    void startProactiveCompass();
    void startProactiveCompassForReal();
    void stopProactiveCompass();

    // ---- notification callbacks (entered on the session's silo) ----
    void onLocationNotification(int32_t notification, const QJLocationProvider_Type::NotificationData& data);
    // The Wi-Fi service's notifications are only entered and logged.
    void onWifiServiceNotification(int32_t notification);
    void onPauseNotification(int32_t notification, const QJAutopauseProvider_Type::NotificationData& data);
    void onProactiveCompass(const QJCompass_Type::Sample& sample);
    void onBatchTimer(QJPersistentTimer* timer);
    void onOdometerAlarm(QJOdometerAlarm* alarm, int error, double distance);

    // ---- state (tests and the session) ----
    int32_t registeredNotification() const { return fRegisteredNotification; }
    bool isLocationStarted() const { return fLocationStartTime != kNotStarted; }
    double locationStartTime() const { return fLocationStartTime; }
    bool isPaused() const override { return fPaused; }
    bool hasTransaction() const { return fTransaction != nullptr; }
    const std::string& transactionName() const;
    uint32_t processAssertionReasons() const { return fProcessAssertionReasons; }
    const PVShellProcessAssertion* processAssertion() const { return fProcessAssertion.get(); }
    const QJLocationSubscriptionVisibilityAssertion* visibilityAssertion() const {
        return fVisibilityAssertion.get();
    }
    bool hasInUseAssertion() const { return fInUseAssertion != nullptr; }
    bool hasAccuracyAssertion() const { return fHasAccuracyAssertion; }
    double accuracyAssertionAccuracy() const { return fAccuracyAssertionAccuracy; }
    const std::string& accuracyAssertionClient() const { return fAccuracyAssertionClient; }
    double backgroundedTime() const { return fBackgroundedTime; }
    int32_t activityType() const { return fActivityType; }
    bool proactiveCompassScheduled() const { return fProactiveCompassScheduled; }
    bool proactiveCompassRunning() const { return fProactiveCompassDispatcher != nullptr; }
    bool proactiveCompassTimerPending() const { return fProactiveCompassTimer != nullptr; }
    bool compassAvailable() const { return fCompassAvailable; }
    const QJDaemonStats_Type::LocationUpdateSession& metricSession() const { return fSession; }
    double autopauseThreshold() const { return fAutopauseThreshold; }
    int32_t autopauseOverride() const { return fAutopauseOverride; }

private:
    // Names the callback, checks the silo and opens its activity with debug logging on.
    void enterCallback(const char* name, std::optional<PVTraceActivity>& activity) const;
    QJSilo& silo() const;

    QJLocationProvider_Type::Client& filteredLocationControllerClient();
    QJLocationProvider_Type::Client& locationControllerClient();
    QJLocationSubscriptionWifiClient& wifiServiceClient();
    const std::shared_ptr<QJStreamingAwareLocationProviderProtocol>& streamingAwareLocationProvider();
    const std::shared_ptr<QJClientManagerProtocol>& clientManager();

    void readSettings();
    double requestDouble(const char* key, double missing) const;
    bool requestBool(const char* key) const;
    void registerFiltered(int32_t notification);
    void registerFiltered(int32_t notification, const QJLocationProvider_Type::RegInfo& info);
    void unregisterFiltered(int32_t notification);
    void logMapMatching(double accuracy, bool registered);
    void endMetricSession(bool autoStopped);
    void noteMetricLocation(const QJLocationProvider_Type::NotificationData& data);
    // Delivers data, or its fix reduced by the client manager when the request asks for that.
    void reduceAccuracyIfNeeded(const QJLocationProvider_Type::NotificationData& data);
    void deliverLocationToClient(const QJLocationProvider_Type::NotificationData& data);
    void endBatchWithFailure(int code);
    void sendMessageNamed(const char* name, PVDictionary::Map payload, bool isLocationInformation);
    int32_t registrationResult() const;

    int32_t fPid;
    std::shared_ptr<QJLocationSubscriptionAdapter> fAdapter;
    bool fBackgroundIndicatorEnabled = true;
    std::shared_ptr<QJStreamingAwareLocationProviderProtocol> fStreamingAwareLocationProvider;
    // The name this subscription's accuracy-enablement assertion is held under: its own, not its app's, so
    // that one connection ending leaves another connection of the app holding its assertion.
    std::string fAccuracyAssertionClient;
    double fAccuracyAssertionAccuracy = std::numeric_limits<double>::infinity();
    bool fHasAccuracyAssertion = false;
    bool fSupportsBackgroundLocation;
    bool fAllowsBackgroundLocationUpdates = false;
    bool fShowsBackgroundLocationIndicator = false;
    std::shared_ptr<QJLocationSubscriptionVisibilityAssertion> fVisibilityAssertion;
    std::unique_ptr<QJInUseAssertionLogic::Assertion> fInUseAssertion;
    std::shared_ptr<PVShellProcessAssertion> fProcessAssertion;
    uint32_t fProcessAssertionReasons = 0;
    std::unique_ptr<QJLocationProvider_Type::Client> fLocationControllerClient;
    std::unique_ptr<QJLocationProvider_Type::Client> fFilteredLocationControllerClient;
    std::unique_ptr<QJLocationSubscriptionWifiClient> fWifiServiceClient;
    std::unique_ptr<QJAutopauseProvider_Type::Client> fAutopauseClient;
    std::shared_ptr<QJClientManagerProtocol> fClientManager;
    QJNameValuePair fLocationRequest;
    // The request's two flags that every fix asks for, read once from the request when it comes.
    bool fRequestDynamicAccuracyReduction = false;
    bool fRequestAllowsAlteredLocations = false;
    int32_t fClientAutopauseSetting = 0;
    int32_t fAutopauseOverride = 0;
    bool fAutopauseLogUI = false;
    bool fAllowsMapCorrection = true;
    bool fForceMapMatching = false;
    int32_t fRegisteredNotification = -1;
    double fLocationStartTime = kNotStarted;
    std::unique_ptr<PVTransaction> fTransaction;
    double fBackgroundedTime = -1;
    int32_t fActivityType = 0;
    bool fPaused = false;
    bool fPauseStateOther = false;
    bool fPauseStateVehicle = false;
    bool fPauseStateFitness = false;
    bool fPauseStateValid = false;
    bool fBatchEnabled = false;
    double fOdometerDistance = -1;
    double fOdometerTimestamp = -1;
    double fBatchExitDistance = -1;
    double fBatchExitTime = -1;
    std::shared_ptr<QJOdometerAlarm> fOdometerAlarm;
    std::shared_ptr<QJPersistentTimer> fBatchTimer;
    QJDaemonStats_Type::LocationUpdateSession fSession;
    QJCallbackDropManager fCallbackDropManager;
    PVLogOnChange fSendingLog;
    // The location message's payload, filled again at every fix: its entries stay, and only their values
    // change (the encoder reads it during the call; a message holds its own encoded bytes).
    QJNameValuePair fLocationPayload;
    double fAutopauseThreshold = 900;
    bool fCompassAvailable = false;
    bool fProactiveCompassEnabled = true;
    double fProactiveCompassStartDelay = 1.5;
    bool fProactiveCompassScheduled = false;
    std::unique_ptr<SiloDispatcher<QJCompass_Type::Sample>> fProactiveCompassDispatcher;
    std::shared_ptr<QJTimer> fProactiveCompassTimer;
};
