/*
 * Passes compass samples on to one client. A subscribe request stores the client's filter,
 * registers the compass client for headings and failures and starts a statistics collector;
 * samples then come back through a plain function with this object as its context, are compared
 * with the last recorded heading and go out as raw bytes. An unsubscribe undoes the registrations
 * and submits the statistics, and the destructor submits those still being collected. The filter
 * and the last heading are shared by the request and notification paths without a lock, so both
 * have to run on the session's silo.
 */
#include "Daemon/Core/ClientManagement/Subscriptions/QJHeadingSubscription.h"

#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Compass/QJCompassDaemonClientNotifierProtocol.h"
#include "Daemon/Motion/Compass/QJCompassLog.h"
#include "Daemon/Motion/SensorCalibration/QJCompassSessionStatsCollector.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/IPC/QJConnectionMessageNames.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {

// The notifier takes a plain function, so the object travels as the context pointer that
// compassClient() gave to create(). Nothing here keeps the object alive: the client must be gone
// before the subscription is.
void onCompassNotificationTrampoline(int,
                                     const QJCompassDaemonClientNotifier_Type::Notification& notification,
                                     const QJCompassDaemonClientNotifier_Type::NotificationData& data,
                                     void* context) {
    static_cast<QJHeadingSubscription*>(context)->onCompassNotification(notification, data);
}

} // namespace

QJHeadingSubscription::QJHeadingSubscription(Delegate* delegate,
                                             std::shared_ptr<QJIntersiloUniverse> universe,
                                             QJClientManagerAuthorizationContextRef context,
                                             QJClientManager_Type::Name name)
    : QJTransientSubscription(delegate, std::move(universe), std::move(context), std::move(name)) {
    auto proxy = this->universe()->vendor()->proxyForService<QJCompassDaemonClientNotifierProtocol>(
        QJCompassDaemonClientNotifier_Type::kServiceName);
    // The callback writes to this local by reference, so it has to run before the call returns; an
    // asynchronous call here would write to a dead variable. Without a proxy the compass counts as
    // absent.
    bool available = false;
    if (proxy)
        proxy->syncgetDoSyncOnCompassClientNotifier([&available](QJNotifierBase* notifier) { available = notifier != nullptr; });
    fCompassAvailable = available;
}

QJHeadingSubscription::~QJHeadingSubscription() {
    // A collector still present means that the session ended without an unsubscribe, so its
    // statistics are closed and submitted here.
    if (fStatsCollector) {
        fStatsCollector->stop();
        fStatsCollector->submit();
    }
    // The compass client holds a raw pointer to this object, so it is released while the members
    // its callback uses still exist.
    fCompassClient.reset();
    fStatsCollector.reset();
}

QJTransientSubscriptionBase::HandlerMap QJHeadingSubscription::handlerMap() {
    return {{kQJConnectionMessageHeading, subscriptionHandler(&QJHeadingSubscription::handleRequestHeading)}};
}

// Creates the client on first use and then hands out the same one, so the registrations for
// headings and failures sit on one object.
QJCompassDaemonClientNotifier_Type::Client* QJHeadingSubscription::compassClient() {
    if (!fCompassClient)
        fCompassClient = QJCompassDaemonClientNotifier_Type::Client::create(onCompassNotificationTrampoline,
                                                                            this, universe());
    return fCompassClient.get();
}

void QJHeadingSubscription::handleRequestHeading(bool subscribe, const QJNameValuePair& payload) {
    // -1 means no filter: onCompassNotification() applies a filter only above zero, so a request
    // without the key gets its headings unthinned.
    double filter = -1;
    if (!payload.get("kQJConnectionMessageHeadingFilterKey", filter))
        filter = -1;
    const std::string display = clientName().displayName();
    // Without a compass nothing would ever come: the client hears so, as it does for steps.
    if (!fCompassAvailable && subscribe) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Cannot subscribe to heading updates, there is no compass");
        delegate()->sendMessageOnce(
            QJMotionPayload::message(kQJConnectionMessageHeading,
                                     QJMotionPayload::errorPayload(kJXErrorServiceUnavailable)),
            kQJConnectionMessageHeading, false);
        return;
    }
    if (fCompassAvailable) {
        if (subscribe) {
            fHeadingFilter = filter;
            QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                          "client '%s' subscribing to compass filter %.2f", display.c_str(), fHeadingFilter);
            compassClient()->registerForNotification(
                QJCompassDaemonClientNotifier_Type::kNotificationHeading);
            compassClient()->registerForNotification(
                QJCompassDaemonClientNotifier_Type::kNotificationFailure);
            // A second subscribe changes the filter but keeps the running collector, so filters 5
            // and then 10 with no unsubscribe between them make one statistics session.
            if (!fStatsCollector) {
                fStatsCollector = std::make_unique<QJCompassSessionStatsCollector>();
                fStatsCollector->start(getClientIdentifier());
            }
        } else {
            QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                          "client '%s' unsubscribing from compass", display.c_str());
            compassClient()->unregisterForNotification(
                QJCompassDaemonClientNotifier_Type::kNotificationHeading);
            compassClient()->unregisterForNotification(
                QJCompassDaemonClientNotifier_Type::kNotificationFailure);
            if (fStatsCollector) {
                fStatsCollector->stop();
                fStatsCollector->submit();
                fStatsCollector.reset();
            }
        }
    }
    // Cleared on subscribe and unsubscribe alike, so a new subscription is not filtered against a
    // heading from the one before.
    fLastSentHeading = HeadingRecord{};
    modifySubscription(kQJConnectionMessageHeading, subscribe);
}

void QJHeadingSubscription::onCompassNotification(
    QJCompassDaemonClientNotifier_Type::Notification notification, const HeadingRecord& sample) {
    universe()->silo()->assertInside();
    // Failures are handled ahead of the filter and leave the last heading as it was, so they are
    // neither thinned out nor a reference for later samples.
    if (notification == QJCompassDaemonClientNotifier_Type::kNotificationFailure) {
        QJNameValuePair payload;
        payload.set("kQJConnectionMessageErrorKey", 3);
        sendMessage(
            std::make_shared<QJConnectionMessage>("kQJConnectionMessageError", payload.getDictionary()),
            false);
        return;
    }
    if (notification != QJCompassDaemonClientNotifier_Type::kNotificationHeading)
        return;
    // The filter is skipped while the recorded heading is negative or the filter is zero or less.
    // With a filter of 5, a difference of 3 is dropped and one of exactly 5 goes out. A dropped
    // sample does not become the reference, so slow turns add up: of three steps of 2 degrees the
    // same way, the third is sent, at 6.
    if (fLastSentHeading.magneticHeading >= 0 && fHeadingFilter > 0 &&
        QJCommonHeadingDifference(sample.magneticHeading, fLastSentHeading.magneticHeading) < fHeadingFilter)
        return;
    // The record goes out as its bytes in memory, so a change to its fields, their order or their
    // padding changes what the client has to read.
    if (PVDataRef data = PVData::create(reinterpret_cast<const uint8_t*>(&sample), sizeof sample)) {
        QJNameValuePair payload;
        if (payload.set("kQJConnectionMessageHeadingDataKey", PVTypeRef(data))) {
            sendMessage(
                std::make_shared<QJConnectionMessage>(kQJConnectionMessageHeading, payload.getDictionary()),
                false);
            // The compass's own log, where its calibration levels are followed.
            QJ_COMMON_LOG(QJCompassLogHandle(), kPVLogTypeDebug, 2,
                          "sent kQJConnectionMessageHeading,data.heading.calibration,%d",
                          sample.calibrationLevel);
        }
    }
    fLastSentHeading = sample;
}
