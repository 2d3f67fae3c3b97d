/*
 * Asks the Wi-Fi location provider for a position and relays the Wi-Fi fixes it announces to a
 * receiver. A request registers for the provider's bystander notification, sends the update
 * request and arms a timer. It ends on a sufficiently accurate fix, on Wi-Fi power-off or when the
 * timer fires. All three go through cancelLocationRequest, which parks the timer and drops the
 * registration so that the next request can start afresh.
 */
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationClient.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProviderProtocol.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

using namespace QJLocationProvider_Type;

namespace {

PVLogRef clientLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Position");
    return log;
}

// The context is the raw client pointer handed to Client::create in the constructor, so the
// provider client must not deliver anything after the object is gone.
void onProvider(int client, const Notification& n, const NotificationData& data, void* context) {
    static_cast<QJWifiLocationClient*>(context)->onWifiProviderNotification(client, n, data);
}

} // namespace

QJWifiLocationClient::QJWifiLocationClient(std::shared_ptr<QJIntersiloUniverse> universe,
                                           ReceiverFunc receiver)
    : fReceiver(std::move(receiver)), fUniverse(std::move(universe)) {
    fWifi = std::make_unique<QJWifiServiceClient>(fUniverse, this);
    fTimer = fUniverse->silo()->newTimer();
    fTimer->setHandler([this] {
        QJNotificationEntry entry("QJWifiLocationClient::onRequestTimer", *fUniverse->silo(), this);
        PVLOG_DEFAULT(clientLog(), "WLC: WifiLocationClient request timed out");
        cancelLocationRequest();
    });
    fProviderClient = QJWifiLocationProvider_Type::Client::create(&onProvider, this, fUniverse);
}

// The timer handler and both service clients hold a raw pointer to this object. They are shut down
// here explicitly, while the receiver and the universe they use still exist.
QJWifiLocationClient::~QJWifiLocationClient() {
    fTimer->invalidate();
    fTimer.reset();
    fProviderClient.reset();
    fWifi.reset();
}

// Returns false only when Wi-Fi is off, with nothing changed. True does not promise a fix: without
// a provider proxy the request is still marked active and the timer ends it.
bool QJWifiLocationClient::requestLocation(const RequestConfiguration& configuration) {
    if (!fWifi->isPowerOn()) {
        PVLOG_DEFAULT(clientLog(), "WLC: requestLocation, but wifi off");
        return false;
    }
    PVLOG_DEFAULT(clientLog(),
                  "WLC: requestLocation, w2,%{private}s, acc,%{private}.01f, tout,%{private}.01f",
                  configuration.w2 ? "Yes" : "No", configuration.desiredAccuracy, configuration.timeout);
    // A request made while another is active keeps the existing registration, but still sends a
    // new update request and restarts the timeout.
    if (!fHasActiveRequest && fProviderClient)
        fProviderClient->registerForNotification(kNotificationLocationBystander);
    QJWifiLocationUpdateRequest request(QJWifiLocationUpdateRequest::kTypeCpi, fWifi->isAssociated(),
                                        PVAbsoluteTimeGetCurrent());
    auto& vendor = fUniverse->vendor();
    if (auto provider =
            vendor ? vendor->proxyForService<QJWifiLocationProviderProtocol>("QJWifiLocationProvider")
                   : nullptr)
        provider->requestLocationUpdateWithParameters(request);
    fHasActiveRequest = true;
    fTimer->setNextFireAfterDelay(fTimeout);
    return true;
}

void QJWifiLocationClient::onWifiNotification(int, const QJWifiService_Type::Notification& n,
                                              const QJWifiService_Type::NotificationData&) {
    // The power notification does not itself say which way the power went, so the current state is
    // read as well.
    if (n == QJWifiService_Type::kNotificationPower && !fWifi->isPowerOn()) {
        PVLOG_DEFAULT(clientLog(), "WLC: Cancel request on WiFi power off");
        cancelLocationRequest();
    }
}

void QJWifiLocationClient::onWifiProviderNotification(int, const Notification& n,
                                                      const NotificationData& data) {
    QJNotificationEntry entry("QJWifiLocationClient::onWifiProviderNotification", *fUniverse->silo(), this);
    if (n == kNotificationLocationBystander) {
        PVLOG_DEFAULT(clientLog(), "WLC: Handle wifi location");
        handleWifiLocation(data.location);
    } else {
        PVLOG_DEFAULT(clientLog(),
                      "#Warning WLC: Only expecting kNotificationLocationBystander from wifi provider, "
                      "notification,%{public}d",
                      int(n));
    }
}

void QJWifiLocationClient::handleWifiLocation(const QJDaemonLocation& location) {
    if (location.type != 4 && location.type != 11) {
        PVLOG_DEFAULT(clientLog(), "WLC: Non-WiFi location in QJWifiLocationClient, type,%{public}d",
                      int(location.type));
        return;
    }
    // Only a valid fix with an accuracy above zero and strictly below fDesiredAccuracy ends the
    // request: if that were 100, a fix of 99 would end it and one of 100 would not. Coarser fixes
    // still reach the receiver while the request waits for a better one. Cancelling comes before
    // the receiver runs, so a new request made from inside it is not cancelled here.
    if (location.horizontalAccuracy > 0 &&
        QJCommonIsValidLatLon(location.coordinate.latitude, location.coordinate.longitude) &&
        location.horizontalAccuracy < fDesiredAccuracy)
        cancelLocationRequest();
    // A client may have no receiver (the coarse-position injection hears its fixes through its owner).
    if (fReceiver)
        fReceiver(location);
}

void QJWifiLocationClient::cancelLocationRequest() {
    if (!fHasActiveRequest) {
        PVLOG_DEFAULT(clientLog(), "WLC: Cancel location request, but no active request");
        return;
    }
    PVLOG_DEFAULT(clientLog(), "WLC: Cancel location request");
    // The timer is set to never fire rather than invalidated, so the next request can arm it
    // again.
    fTimer->setNextFireTime(kQJTimerNever);
    if (fProviderClient)
        fProviderClient->unregisterForNotification(kNotificationLocationBystander);
    fHasActiveRequest = false;
}
