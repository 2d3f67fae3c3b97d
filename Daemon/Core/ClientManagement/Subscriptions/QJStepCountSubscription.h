#pragma once
// QJStepCountSubscription: one client's step counting. Live step-count records (notification 0 of
// "QJStepCountNotifier") and pedometer events (notification 2) go to the client as the motion
// framework's archived JXPedometerData and JXPedometerEvent; the client's queries (availability, a
// range, the records since its last one, the calibration tables and the stride-calibration dump) and the
// history reset are answered from the service, every refusal as {JXErrorMessage: code}. Runs on the
// session's silo; the service's replies come back there through the subscription's adapter.
#include "Daemon/Core/ClientManagement/QJTransientSubscription.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier_Type.h"

#include <memory>
#include <optional>

class QJMotionSyncStoreProtocol;
class QJStepCountNotifierProtocol;
class QJStepCountSubscriptionAdapter;
struct JXPedometerData;

class QJStepCountSubscription final : public QJTransientSubscription<QJStepCountSubscription> {
public:
    static constexpr const char* kClassName = "QJStepCountSubscription";
    static HandlerMap handlerMap();
    QJStepCountSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                            QJClientManagerAuthorizationContextRef context, QJClientManager_Type::Name name);
    ~QJStepCountSubscription() override;

    void handleRequestStepCountUpdate(bool on, const QJNameValuePair& payload);
    void handleRequestPedometerEvent(bool on, const QJNameValuePair& payload);
    void handleMessageStartStepCountAvailable(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageStepCountQuery(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageStepCountRecordQuery(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageStepCountReset(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageFloorCountAvailable(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessagePaceAndCadenceAPIAvailable(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageStrideCalibrationDump(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessagePedometerCalibrationQuery(const std::shared_ptr<QJConnectionMessage>& message);

    // The classes a record query's payload may hold besides the property-list ones.
    static QJConnectionMessageClassSet recordQueryClasses();
    // The "since" entry of a record query's decoded payload: the client's last record (steps, distance,
    // record identifier, source identifier; everything else 0); nothing without a valid record.
    static std::optional<QJStepCountEntry> sinceEntryFromPayload(const PVTypeRef& payload);
    // A stored entry as the client receives it (live: with the two odometer flags). Its counts are the
    // totals at the entry's time, and both its dates are that time, so a record reads the same in every
    // answer that holds it.
    JXPedometerData toPedometerData(const QJStepCountEntry& entry, bool live) const;

private:
    static void onPedometerNotification(int, const QJStepCountNotifier_Type::Notification& n,
                                        const QJStepCountNotifier_Type::NotificationData& data,
                                        void* context);
    // The service's proxy (replies on this silo); null when the service does not run.
    bool stepCountingAvailable();
    std::shared_ptr<QJStepCountNotifierProtocol> stepCountProxy();
    // The motion sync store's proxy (replies on this silo); null when the store does not run.
    std::shared_ptr<QJMotionSyncStoreProtocol> syncStoreProxy();
    void sendError(const char* name, uint32_t code);

    std::unique_ptr<QJStepCountNotifier_Type::Client> fClient;
    bool fFloorCountingAvailable = false;
    bool fPaceAndCadenceAvailable = false;
    bool fElevationAvailable = false;
    std::shared_ptr<QJStepCountSubscriptionAdapter> fAdapter;
    std::shared_ptr<QJStepCountNotifierProtocol> fProxy;
    std::shared_ptr<QJMotionSyncStoreProtocol> fSyncStore;
};
