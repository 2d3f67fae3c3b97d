#include "Daemon/Core/ClientManagement/Subscriptions/QJSLCSubscription.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/ClientManagement/QJClientKey.h"
#include "Daemon/Core/ClientManagement/QJClientServiceType.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Positioning/GPS/Baseband/QJSLCPowerBudget.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Time/PVTime.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/IPC/QJRepeatedMessageEncoder.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>

namespace {

constexpr const char* kMessageName = "kQJConnectionMessageSignificantLocationChange";
constexpr const char* kWhenInUseEntitlement = "com.veltrix.vantaged.slc_when_in_use";
constexpr const char* kConfigurerEntitlement = "com.veltrix.vantaged.slc_configurer";

void onSLCNotificationTrampoline(int, const QJLocationProvider_Type::Notification& notification,
                                 const QJLocationProvider_Type::NotificationData& data, void* context) {
    static_cast<QJSLCSubscription*>(context)->onSLCNotification(notification, data);
}

// Both metric replies of one trigger; the trigger goes out once both are in.
// The replies may arrive on different contexts, hence the lock.
struct PendingTrigger {
    std::mutex mutex;
    QJDaemonStats_Type::LocationMonitorTrigger trigger;
    bool haveDistance = false;
    bool haveSystemState = false;
    bool completed = false;
};

} // namespace

QJSLCSubscription::QJSLCSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                                     QJClientManagerAuthorizationContextRef context,
                                     QJClientManager_Type::Name name)
    : QJTransientSubscription(delegate, std::move(universe), std::move(context), std::move(name)),
      fAlive(std::make_shared<QJSLCSubscription*>(this)) {}

QJSLCSubscription::~QJSLCSubscription() {
    if (fMetricSession.valid) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "{\"msg%{public}.0s\":\"#SLC ending metric session\", \"name\":%{public, "
                      "location:escape_only}s}",
                      "", clientName().displayName().c_str());
        if (metricsEnabled())
            QJDaemonStats::instance().submitMetric(fMetricSession);
    }
    fAlive.reset();
    // The persistent registration belongs to the service and outlives the session.
    fSLCClient.reset();
}

QJTransientSubscriptionBase::HandlerMap QJSLCSubscription::handlerMap() {
    return {{kMessageName, subscriptionHandler(&QJSLCSubscription::handleRequestSignificantLocationChange)},
            {"kQJConnectionMessagePersistentMonitoringEnabled",
             messageHandler(&QJSLCSubscription::handleMessagePersistentMonitoringEnabled)}};
}

QJSignificantChangeManager_Type::Client* QJSLCSubscription::significantChangeClient() {
    if (!fSLCClient)
        fSLCClient =
            QJSignificantChangeManager_Type::Client::create(onSLCNotificationTrampoline, this, universe());
    return fSLCClient.get();
}

std::shared_ptr<QJSignificantChangeManagerProtocol> QJSLCSubscription::managerProxy() {
    return significantChangeClient()->managerProxy();
}

int32_t QJSLCSubscription::relevantServiceType() {
    return isEntitled(kWhenInUseEntitlement) ? kQJClientServiceTypeNonPersistentSignificantLocationChange
                                             : kQJClientServiceTypeSignificantLocationChange;
}

void QJSLCSubscription::handleRequestSignificantLocationChange(bool subscribe,
                                                               const QJNameValuePair& payload) {
    if (!QJSignificantChangeManager_Type::isSupported(universe()->vendor()))
        return;
    const std::string key = QJClientKey::keyString(clientName());
    if (!subscribe) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "{\"msg%{public}.0s\":\"Client unsubscribing #SLC\", \"key\":%{public, "
                      "location:escape_only}s, \"persistent\":%{public}hhd}",
                      "", key.c_str(), fPersistentMonitoringEnabled);
        if (auto proxy = managerProxy())
            proxy->removeSignificantLocationChangeClient(key);
    } else {
        const bool configurer = isEntitled(kConfigurerEntitlement);
        auto refuse = [&key](const char* why, long long raw) {
            if (why)
                PVLOG_FAULT(QJConnectionLogHandle(),
                            "{\"msg%{public}.0s\":\"Client provided invalid #SLC configuration\", "
                            "\"key\":%{public, location:escape_only}s, \"%{public}s\":%{public}lld}",
                            "", key.c_str(), why, raw);
            else
                PVLOG_FAULT(QJConnectionLogHandle(),
                            "{\"msg%{public}.0s\":\"Client is not entitled to provide #SLC configuration\", "
                            "\"key\":%{public, location:escape_only}s}",
                            "", key.c_str());
        };
        double distance = kDefaultDistanceThreshold;
        if (payload.contains("kQJConnectionMessageSLCDistanceKey")) {
            if (!configurer)
                return refuse(nullptr, 0);
            // A distance that is no number, or no usable one, is refused like a bad budget.
            if (!payload.get("kQJConnectionMessageSLCDistanceKey", distance) || !std::isfinite(distance) ||
                distance < 0)
                return refuse("desiredDistanceRaw",
                              static_cast<long long>(std::isfinite(distance) ? distance : -1));
        }
        int32_t budget = 0;
        if (payload.contains("kQJConnectionMessageSLCPowerBudgetKey")) {
            if (!configurer)
                return refuse(nullptr, 0);
            // The key holds a signed 32-bit value; one outside that range never reaches the check, so a
            // large number cannot wrap into a valid budget.
            long long budgetRaw = -1;
            uint32_t checked = 0;
            if (!payload.get("kQJConnectionMessageSLCPowerBudgetKey", budgetRaw) || budgetRaw < INT32_MIN ||
                budgetRaw > INT32_MAX ||
                !QJSLCPowerBudgetFromInt(static_cast<uint32_t>(static_cast<int32_t>(budgetRaw)), checked))
                return refuse("desiredPowerBudgetRaw", budgetRaw);
            budget = static_cast<int32_t>(checked);
        }
        fDistanceThreshold = distance;
        fPowerBudget = budget;
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "{\"msg%{public}.0s\":\"client subscribing to #SLC\", \"client\":%{public, "
                      "location:escape_only}s, \"persistent\":%{public}hhd, \"distance\":%{public}.1f, "
                      "\"powerBudget\":%{public}d}",
                      "", key.c_str(), fPersistentMonitoringEnabled, fDistanceThreshold, fPowerBudget);
        // The persistent registration is made before any authorization check (the service's store keeps
        // it that way); what reaches the client is gated below and at delivery.
        if (fPersistentMonitoringEnabled)
            if (auto proxy = managerProxy())
                proxy->addSignificantLocationChangeClient(key, fDistanceThreshold, fPowerBudget);
        if (!fMetricSession.valid) {
            PVLOG_DEFAULT(QJConnectionLogHandle(),
                          "{\"msg%{public}.0s\":\"#SLC starting metric session\", \"name\":%{public, "
                          "location:escape_only}s}",
                          "", clientName().displayName().c_str());
            fMetricSession.valid = true;
            fMetricSession.timestamp = PVAbsoluteTimeGetCurrent();
            fMetricSession.bundleId = getClientIdentifier();
        }
        fMetricSession.slc = true;
    }
    fSubscribed = subscribe;
    updateNonPersistentRegistration();
}

void QJSLCSubscription::onAuthorizationContextChanged() {
    updateNonPersistentRegistration();
}

void QJSLCSubscription::updateNonPersistentRegistration() {
    const int32_t relevant = relevantServiceType();
    const bool shouldBeRegistered = fSubscribed && isServiceAllowed(relevant);
    if (shouldBeRegistered == fRegistered) {
        // A withdrawn authorization ended the registration but left the client subscribed; its unsubscribe
        // finds nothing to unregister and still ends the subscription.
        if (!fSubscribed && isSubscribed(kMessageName))
            modifySubscription(kMessageName, false);
        return;
    }
    PVLOG_DEFAULT(
        QJConnectionLogHandle(),
        "{\"msg%{public}.0s\":\"#SLC Change in non-persistent session state\", \"clientKey\":%{public, "
        "location:escape_only}s, \"shouldBeRegistered\":%{public}hhd, \"relevantService\":%{public}d}",
        "", QJClientKey::keyString(clientName()).c_str(), shouldBeRegistered, relevant);
    if (shouldBeRegistered) {
        QJLocationProvider_Type::RegInfo info;
        info.distanceFilter = fDistanceThreshold;
        significantChangeClient()->registerWithInfo(QJLocationProvider_Type::kNotificationLocation, info);
    } else {
        significantChangeClient()->unregisterForNotification(QJLocationProvider_Type::kNotificationLocation);
    }
    fRegistered = shouldBeRegistered;
    modifySubscription(kMessageName, fSubscribed);
}

void QJSLCSubscription::handleMessagePersistentMonitoringEnabled(
    const std::shared_ptr<QJConnectionMessage>& message) {
    QJNameValuePair payload(PVCast<PVDictionary>(message->getObject()));
    PVTypeRef value;
    payload.get("kQJConnectionMessageEnabledKey", value);
    std::optional<bool> enabled;
    if (auto b = PVCast<PVBoolean>(value))
        enabled = b->value();
    else if (double d = 0; PVCast<PVNumber>(value) && PVCast<PVNumber>(value)->getDouble(d))
        enabled = d != 0;
    if (!enabled) {
        PVLOG_FAULT(QJConnectionLogHandle(), "Couldn't get value for kQJConnectionMessageEnabledKey");
        return;
    }
    fPersistentMonitoringEnabled = *enabled;
    if (!fSubscribed)
        return;
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "{\"msg%{public}.0s\":\"#SLC Setting persistent monitoring\", \"enabled\":%{public}hhd}",
                  "", fPersistentMonitoringEnabled);
    const std::string key = QJClientKey::keyString(clientName());
    auto proxy = managerProxy();
    if (!proxy)
        return;
    if (fPersistentMonitoringEnabled)
        proxy->addSignificantLocationChangeClient(key, fDistanceThreshold, fPowerBudget);
    else
        proxy->removeSignificantLocationChangeClient(key);
}

void QJSLCSubscription::onSLCNotification(QJLocationProvider_Type::Notification notification,
                                          const QJLocationProvider_Type::NotificationData& data) {
    QJNotificationEntry entry("QJSLCSubscription::onSLCNotification", *universe()->silo(), this);
    if (notification == QJLocationProvider_Type::kNotificationLocation ||
        notification == QJLocationProvider_Type::kNotificationLocationSpectator)
        sendSignificantLocationChange(data);
}

void QJSLCSubscription::sendSignificantLocationChange(const QJLocationProvider_Type::NotificationData& data) {
    const std::string display = clientName().displayName();
    if (isSubscribed("kQJConnectionMessageLocation")) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "Not notifying client %{public}s of significant location change because regular "
                      "location updates are enabled",
                      display.c_str());
        return;
    }
    // A change queued before the authorization was withdrawn must not reach the client either.
    if (!isServiceAllowed(relevantServiceType())) {
        PVLOG_DEFAULT(
            QJConnectionLogHandle(),
            "#Warning Not notifying client %{public}s of significant location change: not authorized",
            display.c_str());
        return;
    }
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                  "Sending significant location change <%{private}+.8f,%{private}+.8f> acc %{private}.2f for "
                  "%{public}s",
                  data.location.coordinate.latitude, data.location.coordinate.longitude,
                  data.location.horizontalAccuracy, display.c_str());
    QJNameValuePair payload;
    if (davezadaZataToNvp(data, payload) >= 1)
        sendMessage(QJRepeatedMessageEncoder::shared().message(kMessageName, payload.getDictionary()), true);
    if (!metricsEnabled())
        return;

    auto pending = std::make_shared<PendingTrigger>();
    pending->trigger.valid = true;
    pending->trigger.timestamp = PVAbsoluteTimeGetCurrent();
    pending->trigger.bundleId = getClientIdentifier();
    pending->trigger.eventType = 2;
    std::weak_ptr<QJSLCSubscription*> alive = fAlive;
    QJSiloRef silo = universe()->silo();
    // Runs where each reply lands; the submission itself goes to the subscription's silo.
    auto completeIfReady = [pending, alive, silo] {
        {
            std::lock_guard<std::mutex> lock(pending->mutex);
            if (!pending->haveDistance || !pending->haveSystemState || pending->completed)
                return;
            pending->completed = true;
        }
        silo->async([pending, alive] {
            auto live = alive.lock();
            if (live && (*live)->metricsEnabled())
                QJDaemonStats::instance().submitMetric(pending->trigger);
        });
    };
    auto proxy = managerProxy();
    if (proxy)
        proxy->fetchLastSignificantDavezadaZistanceAndLatencyWithReply(
            [pending, completeIfReady](double distance, double latency) {
                {
                    std::lock_guard<std::mutex> lock(pending->mutex);
                    pending->trigger.eventDistance = distance;
                    pending->trigger.eventLatency = latency;
                    pending->haveDistance = true;
                }
                completeIfReady();
            });
    fetchLocationSystemStateWithReply(
        [pending, completeIfReady](const QJDaemonStats_Type::LocationSystemState& state) {
            {
                std::lock_guard<std::mutex> lock(pending->mutex);
                pending->trigger.locationSystemState = state;
                pending->haveSystemState = true;
            }
            completeIfReady();
        });
    if (fMetricSession.valid) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "{\"msg%{public}.0s\":\"#SLC ending metric session\", \"name\":%{public, "
                      "location:escape_only}s}",
                      "", display.c_str());
        QJDaemonStats::instance().submitMetric(fMetricSession);
        fMetricSession = QJDaemonStats_Type::LocationMonitorSession{};
    }
}
