#pragma once
// QJZepClientManager: the QMI client adapter over the baseband QMI client library. Its state (started,
// auto-start, the pending low-power group, the ping timer, the error-recovery flag) lives on its own
// queue "com.veltrix.vantaged.<name>.zepclient": other contexts read it synchronously there and change it
// by posting there. Never call isConnected, getAutoStart or isHandlingError from that queue.
#include "Daemon/Positioning/GPS/QMI/QJQmiClientAdapter.h"
#include "Platform/Baseband/QMIClient.h"
#include "Platform/Baseband/TelephonyBaseband.h"

class QJZepClientManager final : public QJQmiClientAdapter {
public:
    QJZepClientManager(std::shared_ptr<QJIntersiloUniverse> universe, Service_t service,
                       const std::string& name, bool autostart);
    // Registers the client's handlers and starts it when asked to; create() calls it once it holds the
    // manager.
    void init();
    ~QJZepClientManager() override;

    void setIndHandler(uint16_t messageId, MessageHandler handler) override;
    void setIndShouldWake(uint16_t messageId, bool wake) override;
    void setAutoStart(bool autostart) override;
    bool getAutoStart() override;
    Service_t getServiceType() override;
    std::string getName() override;
    void okToEnterLowPower() override;
    void connect() override;
    void disconnect() override;
    bool isConnected() override;
    void startPing(unsigned seconds) override;
    void stopPing() override;
    void handleError(const std::string& reason) override;
    bool isHandlingError() override;
    void reservedOperation() override {}
    void setDiag(std::shared_ptr<QJQmiDiag> diag) override;
    void sendInternal(QMIServiceMsgRef message, MessageHandler response, unsigned seconds) override;

    bool isBasebandInReset();
    TelephonyBasebandControllerRef getTelephonyBasebandControllerRef();

    const PVDispatchQueueRef& zepQueue() const { return fZepQueue; }

protected:
    bool readHandlingError() override;
    void clearHandlingErrorLater() override;

private:
    void onStarted();
    void onStopped();
    void onLowPowerExit();
    void onLowPower(const qmi::LowPowerGroup& group);
    // On the zep queue.
    void okToEnterLowPowerOnQueue();
    void stopPingOnQueue();
    std::weak_ptr<QJZepClientManager> weakSelf();

    PVDispatchQueueRef fZepQueue;
    qmi::Client fClient;
    bool fAutoStart;
    bool fStarted = false;
    qmi::LowPowerGroup fPendingLowPower;
    std::shared_ptr<PVDispatchTimerSource> fPingTimer;
    std::mutex fBasebandMutex;
    TelephonyBasebandControllerRef fBasebandController;
};
