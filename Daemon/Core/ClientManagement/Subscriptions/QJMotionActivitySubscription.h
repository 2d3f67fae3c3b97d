#pragma once
// QJMotionActivitySubscription: one session's motion activity. "kQJConnectionMessageMotionActivityUpdate"
// subscribes to the motion-state service's notification 1 (each activity as {JXMotionActivityData:
// activity}); "kQJConnectionMessageMotionActivityQuery" asks the service's history between two times
// ({JXMotionActivityDataArray: [...]}); "kQJConnectionMessageMotionActivityAvailable" answers whether the
// device has motion activity at all. Refusals carry JXErrorMessage: 104 (no motion activity here), 105
// (not authorized for motion activity), 103 (a query without its range).
//
// On the session's silo.
#include "Daemon/Core/ClientManagement/QJTransientSubscription.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"

#include <memory>

class QJMotionStateProtocol;

class QJMotionActivitySubscription final : public QJTransientSubscription<QJMotionActivitySubscription> {
public:
    static constexpr const char* kClassName = "QJMotionActivitySubscription";
    static HandlerMap handlerMap();
    QJMotionActivitySubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                                 QJClientManagerAuthorizationContextRef context,
                                 QJClientManager_Type::Name name);
    ~QJMotionActivitySubscription() override;

    void handleRequestMotionActivityUpdate(bool subscribe, const QJNameValuePair& payload);
    void handleMessageMotionActivityQuery(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageMotionActivityAvailable(const std::shared_ptr<QJConnectionMessage>& message);

private:
    static void onMotionActivityNotification(int, const QJMotionState_Type::Notification& notification,
                                             const QJMotionActivity& activity, void* context);
    void sendMotionActivity(QJMotionState_Type::Notification notification, const QJMotionActivity& activity);
    void sendUpdateError(uint32_t code);

    std::unique_ptr<QJMotionState_Type::Client> fMotionStateClient;
    std::shared_ptr<QJMotionStateProtocol> fService;
};
