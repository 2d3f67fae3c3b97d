#pragma once
// The heading client notifier: while a client is registered for notification 0 it takes compass samples
// at 40 Hz on its silo ("QJCompassDaemonClientNotifierSilo") and republishes each as the 88-byte heading
// record, stamped with the time it was built. QJCompassDaemonClientNotifierAdapter is its service,
// supported where the platform reports the compass heading provider (motion providers bit 0).
#include "Daemon/Motion/Compass/QJCompassDaemonClientNotifierProtocol.h"
#include "Daemon/Motion/Compass/QJCompassDaemonClientNotifier_Type.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

namespace QJCompass_Type {
struct Sample;
}
template <class T> class SiloDispatcher;

class QJCompassDaemonClientNotifier : public QJCompassDaemonClientNotifier_Type::Notifier {
public:
    using Notification = QJCompassDaemonClientNotifier_Type::Notification;
    using NotificationData = QJCompassDaemonClientNotifier_Type::NotificationData;
    static constexpr double kCompassInterval = 0.025;

    QJCompassDaemonClientNotifier(const char* name, std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJCompassDaemonClientNotifier() override;

    void shutdown() override;
    std::string notificationName(Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    void onCompass(const QJCompass_Type::Sample& sample);
    bool isStreaming() const { return fDispatcher != nullptr; }

private:
    void stopCompass();

    std::unique_ptr<SiloDispatcher<QJCompass_Type::Sample>> fDispatcher;
};

class QJCompassDaemonClientNotifierAdapter : public QJNotifierServiceAdapter,
                                             public virtual QJCompassDaemonClientNotifierProtocol {
public:
    QJCompassDaemonClientNotifierAdapter();

    static QJSiloRef getSilo();
    static bool isSupported();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    // Registers the class under "QJCompassDaemonClientNotifierAdapter".
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJCompassDaemonClientNotifier* adaptee() const;

    void doAsyncOnCompassClientNotifier(QJCompassDaemonClientNotifierBlock block) override;
    void doAsyncOnCompassClientNotifierWithReply(QJCompassDaemonClientNotifierBlock block,
                                                 QJReply<void()> reply) override;
    bool syncgetDoSyncOnCompassClientNotifier(QJCompassDaemonClientNotifierBlock block) override;
};
