#pragma once
// QJHeadingSubscription: one session's heading stream from the compass's client notifier, thinned out by
// the client's heading filter (the least change of magnetic heading, in degrees, compared with the last
// heading actually sent), with a compass session statistics collector running while the client is
// subscribed. Whether the compass exists is decided once, when the subscription is made: without it
// requests are accepted and nothing is ever sent.
//
// Everything runs on the session's silo.
#include "Daemon/Core/ClientManagement/QJTransientSubscription.h"
#include "Daemon/Motion/Compass/QJCompassDaemonClientNotifier_Type.h"

#include <memory>

class QJCompassSessionStatsCollector;

class QJHeadingSubscription : public QJTransientSubscription<QJHeadingSubscription> {
public:
    using HeadingRecord = QJCompassDaemonClientNotifier_Type::NotificationData;
    static constexpr const char* kClassName = "QJHeadingSubscription";

    QJHeadingSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                          QJClientManagerAuthorizationContextRef context, QJClientManager_Type::Name name);
    ~QJHeadingSubscription() override;

    static HandlerMap handlerMap();
    void handleRequestHeading(bool subscribe, const QJNameValuePair& payload);
    void onCompassNotification(QJCompassDaemonClientNotifier_Type::Notification notification,
                               const HeadingRecord& data);

    bool compassAvailable() const { return fCompassAvailable; }
    double headingFilter() const { return fHeadingFilter; }
    bool hasStatsCollector() const { return fStatsCollector != nullptr; }

private:
    QJCompassDaemonClientNotifier_Type::Client* compassClient();

    std::unique_ptr<QJCompassSessionStatsCollector> fStatsCollector;
    bool fCompassAvailable = false;
    double fHeadingFilter = -1;
    HeadingRecord fLastSentHeading;
    std::unique_ptr<QJCompassDaemonClientNotifier_Type::Client> fCompassClient;
};
