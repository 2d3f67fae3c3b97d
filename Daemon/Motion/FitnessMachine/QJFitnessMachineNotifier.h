#pragma once
// QJFitnessMachineNotifier: merges the readings a client forwards from a connected fitness machine into
// one running datum per workout and republishes it (notification 0) for the calorimetry input. A
// workout start (the mediator's workout event 0) zeroes the datum. The service object is
// QJFitnessMachineNotifierAdapter on "QJFitnessMachineNotifierSilo", watches only; everything runs there.
#include "Daemon/Core/ClientManagement/QJMotionSideServicesProtocol.h"
#include "Daemon/Motion/FitnessMachine/QJFitnessMachineNotifier_Type.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>
#include <string>

class QJFitnessMachineNotifier : public QJFitnessMachineNotifier_Type::Notifier {
public:
    using Notification = QJFitnessMachineNotifier_Type::Notification;

    explicit QJFitnessMachineNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJFitnessMachineNotifier() override;

    std::string notificationName(Notification n) override { return std::to_string(n); }
    bool registerForNotificationInternal(Notification) override { return true; }
    bool unregisterForNotificationInternal(Notification) override { return true; }

    // Merge, publish, keep (under the mutex, so clients see the data in feed order).
    void feedFitnessMachineData(const _QJFitnessMachineData& datum);
    void onMotionStateMediatorNotification(int32_t notification,
                                           const QJMotionStateMediator_Type::NotificationData& data);
    const _QJFitnessMachineData& lastData() const { return fLastData; }

    // Whether the vendor has the service enabled; asked once per process.
    static bool isServiceEnabled(const std::shared_ptr<QJIntersiloUniverse>& universe);

private:
    _QJFitnessMachineData fLastData{};
    std::unique_ptr<QJMotionStateMediator_Type::Client> fMediatorClient;
    // Until the mediator holds the workout-event registration, what it hands over is its kept event.
    bool fAwaitingMediator = false;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};

class QJFitnessMachineNotifierAdapter : public QJNotifierServiceAdapter,
                                        public virtual QJFitnessMachineNotifierProtocol {
public:
    QJFitnessMachineNotifierAdapter();
    ~QJFitnessMachineNotifierAdapter() override;

    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJFitnessMachineNotifier* adaptee() const { return fNotifier.get(); }

    // A client's record (the archived JXFitnessMachineData); anything else is dropped with a fault line.
    void feedFitnessMachineData(PVTypeRef record) override;

private:
    std::shared_ptr<QJFitnessMachineNotifier> fNotifier;
};
