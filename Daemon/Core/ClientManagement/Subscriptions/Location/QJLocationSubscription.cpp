// The location subscription's core: the request, its registration with the filtered location controller,
// the delivery of fixes and of unavailability, activity type and map correction, the metric session.
#include "Daemon/Core/ClientManagement/Subscriptions/Location/QJLocationSubscription.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Core/ClientManagement/Subscriptions/Location/QJLocationSubscriptionInternal.h"
#include "Daemon/Core/ClientManagement/Subscriptions/Location/QJLocationSubscriptionVisibilityAssertion.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Compass/QJCompass.h"
#include "Daemon/Motion/Odometer/QJOdometerAlarm.h"
#include "Daemon/Motion/Workout/QJAutopauseProviderTypes.h"
#include "Daemon/Positioning/GPS/QJGnssProviderProtocol.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProviderProtocol.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/ShellAssertions/PVShellAssertions.h"
#include "Platform/Time/PVTime.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/IPC/QJRepeatedMessageEncoder.h"
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace QJLocationProvider_Type;

// The Wi-Fi service's client, whose background-scan registration (12) follows the active Wi-Fi batch kind.
struct QJLocationSubscriptionWifiClient {
    std::unique_ptr<QJWifiService_Type::Client> client;
    void registerWithInfo(int32_t n, const QJWifiService_Type::RegInfo& info) {
        if (client)
            client->registerWithInfo(QJWifiService_Type::Notification(n), info);
    }
    void unregisterForNotification(int32_t n) {
        if (client)
            client->unregisterForNotification(QJWifiService_Type::Notification(n));
    }
};

namespace {

constexpr const char* kLocation = "kQJConnectionMessageLocation";
constexpr const char* kDesiredAccuracyKey = "kQJConnectionMessageDesiredAccuracyKey";
constexpr const char* kDistanceFilterKey = "kQJConnectionMessageDistanceFilterKey";
constexpr const char* kDynamicAccuracyReductionKey = "kQJConnectionMessageDynamicAccuracyReductionKey";
constexpr const char* kAlteredAccessoryLocationsKey = "kQJConnectionMessageAlteredAccessoryLocationsKey";
constexpr const char* kSpectatorEntitlement = "com.veltrix.vantaged.spectator";
constexpr double kEarthRadius = 6378135;
// The location framework's error codes the subscription sends under kQJConnectionMessageErrorKey.
constexpr int64_t kLocationUnknownError = 0;
constexpr int32_t kLocationServiceType = 4;
constexpr uint32_t kLocationServiceMask = 16;
// The client name of the platform's IP-telephony framework, whose fixes the GNSS provider keeps for its
// emergency statistics.
constexpr const char* kTelephonyFrameworkPath = "/System/Library/PrivateFrameworks/QJTelephonyCall.framework";

void onLocationTrampoline(int, const Notification& n, const NotificationData& data, void* context) {
    static_cast<QJLocationSubscription*>(context)->onLocationNotification(n, data);
}

void onWifiTrampoline(int, const QJWifiService_Type::Notification& n,
                      const QJWifiService_Type::NotificationData&, void* context) {
    static_cast<QJLocationSubscription*>(context)->onWifiServiceNotification(n);
}

const char* nameOf(int32_t notification) {
    const char* name = QJLocationProvider_Type::notificationName(notification);
    return name ? name : "None";
}

} // namespace

// ---- the class in the routes ----

std::unique_ptr<QJTransientSubscriptionBase>
QJLocationSubscription::createLocationSubscription(QJDaemonClient& session) {
    auto subscription = std::make_unique<QJLocationSubscription>(
        &session, session.universe(), session.authorizationContext(), session.getClientName(),
        session.hasBackgroundLocationMode(), int32_t(session.getPid()));
    subscription->setBackgroundIndicatorEnabled(session.backgroundIndicatorEnabled());
    return subscription;
}

void QJLocationSubscription::registerSubscriptionClass() {
    QJDaemonClient::SubscriptionClass c;
    c.type = typeid(QJLocationSubscription);
    c.make = &QJLocationSubscription::createLocationSubscription;
    c.handlers = handlerMap();
    c.allowBeforeRegistration = false;
    QJDaemonClient::addSubscriptionClass(kClassName, std::move(c));
}

QJTransientSubscriptionBase::HandlerMap QJLocationSubscription::handlerMap() {
    using S = QJLocationSubscription;
    return {
        {"kQJConnectionMessagePausesLocationUpdatesAutomatically",
         messageHandler(&S::handleMessagePausesLocationUpdatesAutomatically)},
        {kLocation, subscriptionHandler(&S::handleRequestLocation)},
        {"kQJConnectionMessageBatch", messageHandler(&S::handleMessageBatch)},
        {"kQJConnectionMessageAllowsBackgroundLocationUpdates",
         messageHandler(&S::handleMessageAllowsBackgroundLocationUpdates)},
        {"kQJConnectionMessageShowsBackgroundLocationIndicator",
         messageHandler(&S::handleMessageShowsBackgroundLocationIndicator)},
        {"kQJConnectionMessageAllowsMapCorrection", messageHandler(&S::handleMessageAllowsMapCorrection)},
        {"kQJConnectionMessageActivityType", messageHandler(&S::handleMessageActivityType)},
    };
}

// ---- construction ----

QJLocationSubscription::QJLocationSubscription(Delegate* delegate,
                                               std::shared_ptr<QJIntersiloUniverse> universe,
                                               QJClientManagerAuthorizationContextRef context,
                                               QJClientManager_Type::Name name,
                                               bool supportsBackgroundLocation, int32_t pid)
    : QJTransientSubscription(delegate, std::move(universe), std::move(context), std::move(name)), fPid(pid),
      fAdapter(std::make_shared<QJLocationSubscriptionAdapter>()),
      fSupportsBackgroundLocation(supportsBackgroundLocation) {
    static std::atomic<uint64_t> serial{0};
    fAccuracyAssertionClient = clientName().key() + "#" + std::to_string(++serial);
    // A client already below in-use level 4 when its subscription is made is backgrounded from now: only
    // a later change of its context would note it otherwise, and it could never be paused.
    const auto& initial = authorizationContext();
    if (!(initial && initial->inUseLevelIsAtLeast(4)))
        fBackgroundedTime = QJCommonGetKernelMonotonicClock();
    readSettings();
}

void QJLocationSubscription::readSettings() {
    auto settings = QJDaemonSettings::instance();
    settings->getExact("QJLocationSubscription.AutopauseThreshold", fAutopauseThreshold);
    settings->getExact("ForceMapMatching", fForceMapMatching);
    int override = 0;
    if (settings->getExact("AutoPauseOverride", override) && override >= 0 && override <= 3)
        fAutopauseOverride = override;
    static const char* const kOverrideLines[] = {
        "PAUSE: Override AutoPause to None", "PAUSE: Override AutoPause to Off for all clients",
        "PAUSE: Override AutoPause to On for all clients",
        "PAUSE: Override AutoPause to On for all clients linked with SDK that predates 6.0"};
    PVLOG_DEFAULT(QJConnectionLogHandle(), "%s", kOverrideLines[fAutopauseOverride]);
    settings->getExact("AutoPauseLogUI", fAutopauseLogUI);
    if (fAutopauseLogUI)
        PVLOG_DEFAULT(QJConnectionLogHandle(), "PAUSE: AutoPause log UI Enabled");
    int activityType = 0;
    if (settings->getExact("AutoPauseActivityType", activityType) && activityType >= 0 && activityType <= 3)
        setActivityType(activityType);
    PVLOG_DEFAULT(QJConnectionLogHandle(), "PAUSE: activity type defaulted to %d", fActivityType);

    // The compass is there when its client notifier service is.
    fCompassAvailable = universe() && universe()->vendor()->isServiceEnabled("QJCompassDaemonClientNotifier");
    bool enabled = true;
    if (settings->getExact("EnableProactiveCompass", enabled)) {
        fProactiveCompassEnabled = enabled;
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Proactive compass is %{public}s.",
                      enabled ? "enabled" : "disabled");
    } else {
        fProactiveCompassEnabled = (QJPlatformInfo::motionCaps().word & 8u) == 0;
    }
    if (QJPlatformInfo::isHardware2To6Or10())
        fProactiveCompassStartDelay = 15;
    double delay = 0;
    if (settings->getExact("ProactiveCompassStartDelay", delay)) {
        fProactiveCompassStartDelay = delay;
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Overriding ProactiveCompassStartDelay,%{public}.2f.", delay);
    }
}

QJLocationSubscription::~QJLocationSubscription() {
    fTransaction.reset();
    if (fSession.valid) {
        fSession.timestampEnd = PVAbsoluteTimeGetCurrent();
        fSession.autoStopped = fPaused;
        endMetricSession(fPaused);
    }
    if (fHasAccuracyAssertion && fStreamingAwareLocationProvider)
        fStreamingAwareLocationProvider->releaseAccuracyEnablementAssertionForClient(
            fAccuracyAssertionClient);
    fStreamingAwareLocationProvider.reset();
    fClientManager.reset();
    if (auto assertion = swapVisibilityAssertion(nullptr))
        assertion->invalidate(1);
    if (fProcessAssertion) {
        fProcessAssertion->invalidate();
        fProcessAssertion.reset();
    }
    if (fOdometerAlarm) {
        fOdometerAlarm->invalidate();
        fOdometerAlarm.reset();
    }
    fFilteredLocationControllerClient.reset();
    fAutopauseClient.reset();
    stopProactiveCompass();
    fAdapter->setValid(false);
    if (fBatchTimer) {
        fBatchTimer->invalidate();
        fBatchTimer.reset();
    }
}

// ---- helpers ----

QJSilo& QJLocationSubscription::silo() const {
    return *universe()->silo();
}

void QJLocationSubscription::enterCallback(const char* name, std::optional<PVTraceActivity>& activity) const {
    QJEnterConnectionCallback(name, silo(), this, activity);
}

QJLocationProvider_Type::Client& QJLocationSubscription::filteredLocationControllerClient() {
    if (!fFilteredLocationControllerClient)
        fFilteredLocationControllerClient = QJLocationProvider_Type::Client::create(
            "QJFilteredLocationController", universe(), &onLocationTrampoline, this);
    return *fFilteredLocationControllerClient;
}

QJLocationProvider_Type::Client& QJLocationSubscription::locationControllerClient() {
    if (!fLocationControllerClient)
        fLocationControllerClient = QJLocationProvider_Type::Client::create(
            "QJLocationController", universe(), &onLocationTrampoline, this);
    return *fLocationControllerClient;
}

QJLocationSubscriptionWifiClient& QJLocationSubscription::wifiServiceClient() {
    if (!fWifiServiceClient) {
        fWifiServiceClient = std::make_unique<QJLocationSubscriptionWifiClient>();
        fWifiServiceClient->client = QJWifiService_Type::Client::create(&onWifiTrampoline, this, universe());
    }
    return *fWifiServiceClient;
}

const std::shared_ptr<QJStreamingAwareLocationProviderProtocol>&
QJLocationSubscription::streamingAwareLocationProvider() {
    if (!fStreamingAwareLocationProvider) {
        fStreamingAwareLocationProvider =
            universe()->vendor()->proxyForService<QJStreamingAwareLocationProviderProtocol>(
                "QJStreamingAwareLocationProvider");
        if (fStreamingAwareLocationProvider)
            fStreamingAwareLocationProvider->registerDelegate(fAdapter, universe()->silo());
    }
    return fStreamingAwareLocationProvider;
}

const std::shared_ptr<QJClientManagerProtocol>& QJLocationSubscription::clientManager() {
    if (!fClientManager) {
        fClientManager = universe()->vendor()->proxyForService<QJClientManagerProtocol>("QJClientManager");
        if (fClientManager)
            fClientManager->registerDelegate(fAdapter, universe()->silo());
    }
    return fClientManager;
}

double QJLocationSubscription::requestDouble(const char* key, double missing) const {
    double value = missing;
    if (!fLocationRequest.get(key, value))
        return missing;
    return value;
}

bool QJLocationSubscription::requestBool(const char* key) const {
    bool value = false;
    if (!fLocationRequest.get(key, value))
        return false;
    return value;
}

int32_t QJLocationSubscription::registrationResult() const {
    return authorizationContext() ? authorizationContext()->registrationResult() : 4;
}

void QJLocationSubscription::sendMessageNamed(const char* name, PVDictionary::Map payload,
                                              bool isLocationInformation) {
    sendMessage(std::make_shared<QJConnectionMessage>(name, PVDictionary::create(std::move(payload))),
                isLocationInformation);
}

void QJLocationSubscription::registerFiltered(int32_t notification) {
    filteredLocationControllerClient().registerForNotification(Notification(notification));
}

void QJLocationSubscription::registerFiltered(int32_t notification, const RegInfo& info) {
    filteredLocationControllerClient().registerWithInfo(Notification(notification), info);
}

void QJLocationSubscription::unregisterFiltered(int32_t notification) {
    filteredLocationControllerClient().unregisterForNotification(Notification(notification));
}

const std::string& QJLocationSubscription::transactionName() const {
    static const std::string none;
    return fTransaction ? fTransaction->name() : none;
}

bool QJLocationSubscription::getDesiredAccuracyAndDistanceFilter(double& accuracy, double& distanceFilter) {
    if (!isSubscribed(kLocation))
        return false;
    fLocationRequest.get(kDesiredAccuracyKey, accuracy);
    fLocationRequest.get(kDistanceFilterKey, distanceFilter);
    return true;
}

bool QJLocationSubscription::allowsAlteredAccessoryLocations() const {
    return fRequestAllowsAlteredLocations;
}

bool QJLocationSubscription::fillLocationPayloadOptions(QJClientLocationPayloadOptions& options) {
    options.forceMapMatching = fForceMapMatching;
    options.startTime = fLocationStartTime;
    options.wantsAlteredLocations = allowsAlteredAccessoryLocations();
    return true;
}

// ---- the request ----

void QJLocationSubscription::handleRequestLocation(bool subscribe, const QJNameValuePair& payload) {
    const bool oldReduction = fRequestDynamicAccuracyReduction;
    fLocationRequest = QJNameValuePair(payload);
    fRequestDynamicAccuracyReduction = requestBool(kDynamicAccuracyReductionKey);
    fRequestAllowsAlteredLocations = requestBool(kAlteredAccessoryLocationsKey);
    if (!modifySubscription(kLocation, subscribe))
        return;
    modifySubscription("kQJConnectionMessageLocationUnavailable", subscribe);
    const std::string client = clientName().displayName();
    if (subscribe) {
        const double accuracy = requestDouble(kDesiredAccuracyKey, -1);
        const double filter = requestDouble(kDistanceFilterKey, -1);
        const bool reduction = fRequestDynamicAccuracyReduction;
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "client '%s' subscribing to location desiredAccuracy %.2f distanceFilter %.2f "
                      "dynamicAccuracyReductionEnabled %d allowsAlteredAccessoryLocations %d",
                      client.c_str(), accuracy, filter, reduction, allowsAlteredAccessoryLocations());
        if (fBackgroundedTime != -1)
            fBackgroundedTime = QJCommonGetKernelMonotonicClock();
        if (reduction != oldReduction)
            fCallbackDropManager.dropCallbacks();
        startLocation_nl();
        ensureTechnologyEnabled(0);
        return;
    }
    PVLOG_DEFAULT(QJConnectionLogHandle(), "client '%{public}s' unsubscribing from location", client.c_str());
    PVLOG_DEFAULT(QJConnectionLogHandle(), "@QjxClient, unsubscribe, %{public}s", client.c_str());
    const bool wasPaused = fPaused;
    fPaused = false;
    stopLocation_nl();
    if (fSession.valid) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "ending metric session (LocationUpdateSession) for %s",
                      client.c_str());
        fSession.timestampEnd = PVAbsoluteTimeGetCurrent();
        endMetricSession(wasPaused);
    }
}

void QJLocationSubscription::endMetricSession(bool autoStopped) {
    fSession.autoStopped = autoStopped;
    PVLOG_DEFAULT(
        QJConnectionLogHandle(),
        "submitting metric LocationUpdateSession for %s: desiredAccuracy %.1f achievedAccuracy %.1f "
        "ttff %.1f ttffGps %.1f achievedSpeed %.1f autoStopped %d deferredLocations %d",
        fSession.bundleId.c_str(), fSession.desiredAccuracy, fSession.achievedAccuracy, fSession.ttff,
        fSession.ttffGps, fSession.achievedSpeed, fSession.autoStopped, fSession.deferredLocations);
    QJDaemonStats::instance().submitMetric(fSession);
    fSession = QJDaemonStats_Type::LocationUpdateSession{};
}

void QJLocationSubscription::startLocation_nl() {
    if (!isSubscribed(kLocation))
        return;
    const std::string client = clientName().displayName();
    if (!isServiceAllowed(kLocationServiceType)) {
        const int32_t result = registrationResult();
        if (result == 2 || result == 3) {
            PVLOG_DEFAULT(QJConnectionLogHandle(),
                          "client '%{public}s' is denied location (registration result %d); not starting",
                          client.c_str(), result);
            sendMessageNamed("kQJConnectionMessageError",
                             {{"kQJConnectionMessageErrorKey", PVNumber::createSInt64(1)}}, false);
        } else {
            PVLOG_DEFAULT(QJConnectionLogHandle(),
                          "client '%{public}s' is not authorized for location yet (registration result %d)",
                          client.c_str(), result);
        }
        stopLocation_nl();
        return;
    }
    if (fPaused) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Client '%{public}s' paused, not starting location",
                      client.c_str());
        return;
    }
    PVLOG_DEFAULT(QJConnectionLogHandle(), "client '%{public}s' authorized for location; starting now",
                  client.c_str());
    noteAuthorizationUse(kLocationServiceMask);

    double accuracy = requestDouble(kDesiredAccuracyKey, -1);
    double filter = requestDouble(kDistanceFilterKey, -1);
    // Negative is no filter; so is a value that is not a number, which no fix's distance would pass.
    if (!(filter >= 0))
        filter = -1;
    RegInfo info;
    info.distanceFilter = filter;
    info.operatingMode = 0;
    const bool reduction = fRequestDynamicAccuracyReduction;
    const bool altered = allowsAlteredAccessoryLocations();
    info.allowsAlteredAccessoryLocations = altered;
    info.dynamicAccuracyReductionEnabled = reduction;
    PVLOG_DEFAULT(
        QJConnectionLogHandle(),
        "client '%{public}s' authorized for location; starting now, desiredAccuracy, %{public}.1lf, "
        "distanceFilter, %{public}.1lf, operatingMode %{public}d, dynamicAccuracyReductionEnabled "
        "%{public}d, allowsAlteredAccessoryLocations %{public}d",
        client.c_str(), accuracy, filter, int(info.operatingMode), reduction, altered);
    PVLOG_DEFAULT(QJConnectionLogHandle(), "@QjxClient, register, %{public}s, accuracy, %{public}.1lf",
                  client.c_str(), accuracy);

    int32_t n = kNoNotification;
    bool wifiActive = false;
    if (accuracy < 100) {
        n = kNotificationLocation;
        if (fProactiveCompassEnabled && shouldStartProactiveCompass())
            startProactiveCompass();
    } else if (accuracy < 1000) {
        n = kNotificationLocationFine;
    } else if (accuracy < kEarthRadius) {
        n = kNotificationLocationCoarse;
    } else if (isEntitled(kSpectatorEntitlement)) {
        if (accuracy == 2147483646) {
            n = kNotificationLocationBystander;
        } else if (accuracy == 2147483647) {
            n = kNotificationLocationLeech;
        } else if (accuracy == 2147483645) {
            n = kNotificationWifiLocationBatched;
            PVLOG_DEFAULT(QJConnectionLogHandle(), "@WsbReg, DaemonOpportunistic, %{public}s",
                          client.c_str());
        } else if (accuracy == 2147483644) {
            n = kNotificationWifiLocationBatched;
            wifiActive = true;
            PVLOG_DEFAULT(QJConnectionLogHandle(), "@WsbReg, DaemonActive, %{public}s", client.c_str());
        } else {
            PVLOG_ERROR(QJConnectionLogHandle(),
                        "Not registering for location updates for %{public}s; the planets don't align",
                        client.c_str());
        }
    } else {
        PVLOG_ERROR(QJConnectionLogHandle(),
                    "Not registering for location updates for %{public}s; desiredAccuracy is too high",
                    client.c_str());
    }

    if (n != kNotificationLocation) {
        unregisterFiltered(kNotificationLocation);
        if (fBatchEnabled) {
            PVLOG_DEFAULT(QJConnectionLogHandle(), "BATCH: stop because accuracy changed %s", client.c_str());
            sendBatchDidFinish(13);
        }
    }
    for (int32_t other : {kNotificationLocationFine, kNotificationLocationCoarse,
                          kNotificationLocationBystander, kNotificationLocationLeech})
        if (other != n)
            unregisterFiltered(other);
    if (n != kNotificationWifiLocationBatched) {
        unregisterFiltered(kNotificationWifiLocationBatched);
        wifiServiceClient().unregisterForNotification(12);
    }
    if (n == kNoNotification) {
        // Nothing of this request is registered. A started subscription stays started (its time,
        // transaction, assertions and notification 9), but it is no longer registered for any location
        // notification: deferred updates must not take it for one still receiving Location.
        fRegisteredNotification = -1;
        // The app is told, or it would wait for fixes that never come: the location framework's
        // "location unknown" error (0), as no location will be given for this request.
        sendMessageNamed("kQJConnectionMessageError",
                         {{"kQJConnectionMessageErrorKey", PVNumber::createSInt64(kLocationUnknownError)}},
                         false);
        return;
    }
    if (wifiActive) {
        QJWifiService_Type::RegInfo wifiInfo;
        wifiInfo.rate = 3600;
        wifiInfo.active = true;
        wifiServiceClient().registerWithInfo(12, wifiInfo);
    }

    PVLOG_DEFAULT(QJConnectionLogHandle(), "register for notification, %d, %s, desiredAccuracy, %.1f", n,
                  nameOf(n), accuracy);
    fLocationStartTime = PVAbsoluteTimeGetCurrent();
    fRegisteredNotification = n;
    registerFiltered(n, info);

    updateVisibilityAssertion();
    updateAccuracyEnablementAssertion();
    if (fBatchEnabled && filter > 0) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "BATCH: stop because distance filtered %s", client.c_str());
        sendBatchDidFinish(14);
    }
    if (accuracy < -1)
        registerFiltered(kNotificationNavigation);
    else
        unregisterFiltered(kNotificationNavigation);
    registerFiltered(kNotificationLocationUnavailable);
    const bool mapMatching = (fAllowsMapCorrection || fForceMapMatching) && accuracy < 100;
    if (mapMatching)
        registerFiltered(kNotificationMapMatching);
    else
        unregisterFiltered(kNotificationMapMatching);
    logMapMatching(accuracy, mapMatching);

    fTransaction.reset();
    if (n == kNotificationLocationBystander || n == kNotificationLocationLeech ||
        n == kNotificationWifiLocationBatched) {
        releaseProcessAssertion(kQJClientProcessAssertionReasonLocation);
        if (isAutopauseEnabled())
            unregisterForAutopause();
        return;
    }
    char name[47];
    std::snprintf(name, sizeof name, "QJLS:%p.%s", static_cast<void*>(this), nameOf(n));
    fTransaction = std::make_unique<PVTransaction>(name);
    performProcessAssertion(kQJClientProcessAssertionReasonLocation);
    if (isAutopauseEnabled())
        registerForAutopause();

    if (!clientName().isSystemService) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "starting metric session (LocationUpdateSession) for %s",
                      client.c_str());
        const double start = PVAbsoluteTimeGetCurrent();
        fSession.valid = true;
        fSession.timestamp = start;
        fSession.desiredAccuracy = accuracy;
        fSession.bundleId = getClientIdentifier();
        fetchLocationSystemStateWithReply(fCallbackDropManager.droppable(
            [this, start](const QJDaemonStats_Type::LocationSystemState& state) {
                if (!fSession.valid || fSession.timestamp != start)
                    return;
                PVLOG_DEFAULT(QJConnectionLogHandle(),
                              "received location system state of LocationUpdateSession for %s",
                              clientName().displayName().c_str());
                fSession.locationSystemState = state;
            }));
    }
}

void QJLocationSubscription::stopLocation_nl() {
    const std::string client = clientName().displayName();
    if (fBatchEnabled) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "BATCH: stop because stopping location for %s",
                      client.c_str());
        sendBatchDidFinish(12);
    }
    fRegisteredNotification = -1;
    fLocationStartTime = kNotStarted;
    for (int32_t n :
         {kNotificationLocationCoarse, kNotificationLocationFine, kNotificationLocationBystander,
          kNotificationLocationLeech, kNotificationLocation, kNotificationNavigation,
          kNotificationLocationUnavailable, kNotificationMapMatching, kNotificationWifiLocationBatched})
        unregisterFiltered(n);
    wifiServiceClient().unregisterForNotification(12);
    updateVisibilityAssertion();
    updateAccuracyEnablementAssertion();
    stopProactiveCompass();
    if (isAutopauseEnabled())
        unregisterForAutopause();
    fTransaction.reset();
    fCallbackDropManager.dropCallbacks();
    releaseProcessAssertion(kQJClientProcessAssertionReasonLocation);
}

void QJLocationSubscription::onAuthorizationContextChanged() {
    const auto& context = authorizationContext();
    const bool inUse = context && context->inUseLevelIsAtLeast(4);
    if (inUse)
        fBackgroundedTime = -1;
    else if (fBackgroundedTime == -1)
        fBackgroundedTime = QJCommonGetKernelMonotonicClock();
    updateAccuracyEnablementAssertion();
    updateVisibilityAssertion();
    const int32_t result = registrationResult();
    if (result == 2 || result == 3 || result == 4) {
        fPaused = false;
        stopLocation_nl();
    }
    // Only a backgrounded client stays paused: one that comes into use (an in-use assertion, not only the
    // session's foreground) resumes, is told and starts again here.
    if (inUse && fPaused)
        checkPauseState();
    else
        startLocation_nl();
    if (inUse) {
        performProcessAssertion(0);
        if (fVisibilityAssertion)
            fVisibilityAssertion->setBackgrounded(false);
    } else if (fVisibilityAssertion) {
        fVisibilityAssertion->setBackgrounded(true);
    }
}

// ---- deliveries ----

void QJLocationSubscription::onWifiServiceNotification(int32_t) {
    std::optional<PVTraceActivity> activity;
    enterCallback("QJLocationSubscription::onWifiServiceNotification", activity);
}

void QJLocationSubscription::onLocationNotification(int32_t notification, const NotificationData& data) {
    std::optional<PVTraceActivity> activity;
    enterCallback("QJLocationSubscription::onLocationNotification", activity);
    switch (notification) {
    case kNotificationLocation:
    case kNotificationLocationFine:
    case kNotificationLocationCoarse:
    case kNotificationLocationSpectator:
    case kNotificationLocationBystander:
    case kNotificationLocationLeech:
    case kNotificationWifiLocationBatched:
        reduceAccuracyIfNeeded(data);
        noteMetricLocation(data);
        return;
    case kNotificationLocationUnavailable:
        sendMessageNamed("kQJConnectionMessageLocationUnavailable", {}, false);
        if (fBatchEnabled) {
            PVLOG_FAULT(QJConnectionLogHandle(), "BATCH: location unavailable caused batch failure");
            sendBatchDidFinish(11);
        }
        return;
    case kNotificationInFitnessSession:
        PVLOG_FAULT(QJConnectionLogHandle(), "%s:%d: assertion failure in %s", __FILE__, __LINE__,
                    "QJLocationSubscription::onLocationNotification");
        abort();
    default:
        return;
    }
}

void QJLocationSubscription::noteMetricLocation(const NotificationData& data) {
    if (!fSession.valid)
        return;
    const QJBatchedLocations* batch = data.batchedLocations.get();
    const int n = batch ? int(batch->count()) : 1;
    if (n > 1)
        fSession.deferredLocations += n;
    const QJDaemonLocation location = data.location;
    const double now = PVAbsoluteTimeGetCurrent();
    if (!(std::fabs(location.timestamp - now) < 3))
        return;
    const double t = std::max(0.0, location.timestamp - fSession.timestamp);
    if (fSession.ttff < 0)
        fSession.ttff = t;
    if (fSession.ttffGps < 0 && location.type == kQJLocationTypeGPS)
        fSession.ttffGps = t;
    const double accuracy = location.horizontalAccuracy;
    if (accuracy >= 0 && (fSession.achievedAccuracy < 0 || fSession.achievedAccuracy > accuracy))
        fSession.achievedAccuracy = accuracy;
    if (location.speed > fSession.achievedSpeed)
        fSession.achievedSpeed = location.speed;
}

void QJLocationSubscription::reduceAccuracyIfNeeded(const NotificationData& data) {
    if (!fRequestDynamicAccuracyReduction) {
        deliverLocationToClient(data);
        return;
    }
    const auto& manager = clientManager();
    if (!manager) {
        PVLOG_ERROR(QJConnectionLogHandle(), "DAR: no client manager to reduce the accuracy of %s",
                    clientName().displayName().c_str());
        return;
    }
    auto copy = std::make_shared<NotificationData>(data);
    // A batch carries each of its fixes at full precision: a client that asked for reduced accuracy gets
    // the reduced fix alone.
    copy->batchedLocations.reset();
    const QJClientLocation location = data.location;
    manager->reduceAccuracyWithReply(
        QJNotifierData::copyOf(location),
        fCallbackDropManager.droppable([this, copy](QJNotifierDataRef reduced) {
            const QJClientLocation* fix = reduced ? reduced->dataAs<QJClientLocation>() : nullptr;
            if (fix) {
                copy->location = *fix;
            } else {
                QJClientLocation zero;
                std::memset(static_cast<void*>(&zero), 0, sizeof zero);
                copy->location = zero;
            }
            deliverLocationToClient(*copy);
        }));
}

void QJLocationSubscription::deliverLocationToClient(const NotificationData& data) {
    QJNameValuePair& payload = fLocationPayload;
    if (davezadaZataToNvp(data, payload) <= 0)
        return;
    const std::string client = clientName().displayName();
    // At every fix: written once, and again only if the client's name changes (debug lines between).
    fSendingLog.log(QJConnectionLogHandle(), kPVLogTypeDefault, "Sending location to client <%{public}s>",
                    client.c_str());
    const QJDaemonLocation location = data.location;
    if (client == kTelephonyFrameworkPath) {
        const QJClientLocationCoordinate c = location.coordinate;
        PVLOG_DEFAULT(
            QJConnectionLogHandle(),
            "emergency statistics location %{private}.8f, %{private}.8f, %{private}.1f, %{private}.1f",
            c.latitude, c.longitude, double(location.altitude), double(location.horizontalAccuracy));
        if (auto gnss = universe()->vendor()->proxyForService<QJGnssProviderProtocol>("QJGnssProvider"))
            gnss->cacheEmergencyMTXStatistics(location);
    }
    // Every client of the fix with the same payload sends the same encoded message.
    sendMessage(QJRepeatedMessageEncoder::shared().message(kLocation, payload.getDictionary()), true);
    // Location kinds carry the fix's own odometer in its private part (the GNSS controller's odometry);
    // the notification's separate reading, when there is one, comes first, as for the odometer alarms.
    const double odometer = data.odometer >= 0 ? data.odometer : double(data.locationPrivate.odometer);
    if (odometer >= 0) {
        fOdometerDistance = odometer;
        fOdometerTimestamp = location.timestamp;
    }
    if (fBatchEnabled && (fBatchExitTime < location.timestamp || fOdometerDistance > fBatchExitDistance)) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "BATCH: successfully ended for %s", client.c_str());
        stopBatching();
        sendBatchDidFinish(-1);
    }
}

// ---- map correction and activity type ----

void QJLocationSubscription::logMapMatching(double accuracy, bool registered) {
    PVLOG_DEFAULT(
        QJConnectionLogHandle(),
        "QJMM,Client,'%s',pid,%u,allowsMapCorrection,%d,desiredAccuracy,%lf,kNotificationMapMatching,%d",
        clientName().displayName().c_str(), unsigned(fPid), fAllowsMapCorrection, accuracy, registered);
}

namespace {
template <class T> bool readKey(const QJConnectionMessage& message, const char* key, T& out) {
    QJNameValuePair payload(PVCast<PVDictionary>(message.getObject()));
    if (payload.get(key, out))
        return true;
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0, "Couldn't get value for key %{public}s", key);
    return false;
}
} // namespace

bool QJLocationSubscriptionReadKey(const QJConnectionMessage& message, const char* key, bool& out) {
    return readKey(message, key, out);
}
bool QJLocationSubscriptionReadKey(const QJConnectionMessage& message, const char* key, int& out) {
    return readKey(message, key, out);
}
bool QJLocationSubscriptionReadKey(const QJConnectionMessage& message, const char* key, double& out) {
    return readKey(message, key, out);
}

void QJLocationSubscription::handleMessageAllowsMapCorrection(
    const std::shared_ptr<QJConnectionMessage>& message) {
    const double accuracy = requestDouble(kDesiredAccuracyKey, -1);
    bool allows = false;
    if (!QJLocationSubscriptionReadKey(*message, "kQJConnectionMessageAllowsMapCorrectionKey", allows))
        return;
    if (allows == fAllowsMapCorrection)
        return;
    fAllowsMapCorrection = allows;
    const bool mapMatching =
        isSubscribed(kLocation) && accuracy < 100 && (fAllowsMapCorrection || fForceMapMatching);
    if (mapMatching)
        registerFiltered(kNotificationMapMatching);
    else
        unregisterFiltered(kNotificationMapMatching);
    logMapMatching(accuracy, mapMatching);
}

void QJLocationSubscription::handleMessageActivityType(const std::shared_ptr<QJConnectionMessage>& message) {
    int type = 0;
    if (!QJLocationSubscriptionReadKey(*message, "kQJConnectionMessageActivityTypeKey", type))
        return;
    if (type == fActivityType)
        return;
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Client '%s' changed activity type from %d to %d",
                  clientName().displayName().c_str(), fActivityType, type);
    setActivityType(type);
    checkPauseState();
}

void QJLocationSubscription::setActivityType(int32_t type) {
    auto notificationFor = [](int32_t t) -> int32_t {
        if (t == 3)
            return kNotificationInFitnessSession;
        if (t == 5)
            return kNotificationActivityTypeAirborne;
        if (t >= 0 && t <= 5)
            return -1;
        return kNotificationInFitnessSession;
    };
    const int32_t from = notificationFor(fActivityType);
    const int32_t to = notificationFor(type);
    if (from != to) {
        if (from != -1)
            unregisterFiltered(from);
        if (to != -1)
            registerFiltered(to);
    }
    fActivityType = type;
}
