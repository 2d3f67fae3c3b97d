#pragma once
// QJRemoteMotionAlarm ("QJRemoteMotionAlarm", on "QJRemoteMotionAlarmSilo", watches only): tells its
// clients whether the paired phone is moving. While it has clients it asks the phone over the
// location-streaming channel to arm a motion alarm (again every 30 s); the phone's updates set the state
// (1 moving, 2 not), and it falls back to 0 (unknown) after 60 s without one, when the phone is no longer
// nearby, or when the last client leaves. Everything runs on its silo.
#include "Daemon/Shared/Streaming/QJLocationStreamingConnectionManagerProtocol.h"
#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProviderProtocol.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <cstdint>
#include <memory>
#include <vector>

class QJTimer;

class QJRemoteMotionAlarm : public QJIntersiloService,
                            public virtual QJRemoteMotionAlarmProtocol,
                            public virtual QJLocationStreamingConnectionManagerClientProtocol {
public:
    static constexpr double kResendInterval = 30.0;
    static constexpr double kRevertInterval = 60.0;

    QJRemoteMotionAlarm();
    ~QJRemoteMotionAlarm() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static bool isSupported();
    static void registerServiceClass();

    void beginService() override;
    void endService() override;

    void
    registerClientForRemoteMotionAlarm(std::shared_ptr<QJRemoteMotionAlarmClientProtocol> client) override;
    void
    unregisterClientForRemoteMotionAlarm(std::shared_ptr<QJRemoteMotionAlarmClientProtocol> client) override;

    void receivedMessageOfTypeWithPayload(std::string type, PVDictionaryRef payload) override;
    void failedToSendMessageWithErrorIsFatal(QJLocationStreamingMessage, PVError, bool) override {}
    void successfullySentMessage(QJLocationStreamingMessage) override {}
    void pairedDeviceIsNearby(bool nearby) override;

    int32_t lastKnownMotionState() const { return fLastKnownMotionState; }

private:
    void setLastKnownMotionState(int32_t state);
    void evaluateMotionAlarmState();
    void sendMotionAlarmRequest();
    void delayRevertToUnknownTimer();

    std::shared_ptr<QJLocationStreamingConnectionManagerServiceProtocol> fStreamingConnection;
    std::vector<std::shared_ptr<QJRemoteMotionAlarmClientProtocol>> fClients;
    int32_t fLastKnownMotionState = 0;
    std::shared_ptr<QJTimer> fResendTimer;
    std::shared_ptr<QJTimer> fRevertToUnknownTimer;
};
