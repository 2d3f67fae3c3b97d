#pragma once
// QJQmiPdsController: the QMI controller of the baseband's position determination service. Each time its
// client starts it resets the service and sends the fixed start-up configuration (ten requests, eleven
// with LPP); the last good answer makes it Running, any failure InitError. Its owner sends PDS requests
// as tasks through executeMessageSend, which runs them only while Running or InitError.
//
// Runs on the universe silo's queue, which is also the client's callback queue. Destroying it cancels
// its timers; answers still in flight find it gone.
#include "Daemon/Positioning/GPS/Zephyr/QJQmiController.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsMessenger.h"

#include <functional>
#include <memory>
#include <string>

class QJIntersiloUniverse;
namespace qmi {
class MessageBase;
}

class QJQmiPdsController : public QJQmiController {
public:
    QJQmiPdsController(std::shared_ptr<QJIntersiloUniverse> universe,
                       std::function<void(const qmi::Client&)> registration);
    ~QJQmiPdsController() override;

    // Replaces the registration run on every new client (an owner being torn down hands an empty one).
    void setRegistration(std::function<void(const qmi::Client&)> registration) {
        fRegistration = registration ? std::move(registration) : [](const qmi::Client&) {};
    }
    bool executeMessageSend(const std::function<void(QJQmiPdsMessenger&)>& task);
    void setEventReportMask(uint32_t mask);
    static qmi::pds::NavigationConfig startupNavigationConfig();

private:
    QJQmiPdsController(std::shared_ptr<QJIntersiloUniverse> universe, PVDispatchQueueRef queue,
                       std::function<void(const qmi::Client&)> registration);
    void registrationAction();
    void assertIrat(int level);
    void sendInitMessages();
    void initError(const char* name, uint16_t messageId, qmi::Error error);
    // Whether an answer is only the library's for a client that stopped (logged, then to be ignored).
    bool answeredByAStop(const char* msgName, const qmi::MessageBase& response);
    // The response handler of one request of the sequence; onSuccess runs for a result of 0 or 26.
    QJQmiPdsMessenger::Callback
    initResponse(const char* msgName, const char* failure,
                 std::function<void(const qmi::MessageBase&)> onSuccess = nullptr);
    void arm(const std::shared_ptr<PVDispatchTimerSource>& timer, double seconds);
    static void disarm(const std::shared_ptr<PVDispatchTimerSource>& timer);

    QJQmiPdsMessenger fMessenger;
    bool fResetPending = false;
    std::shared_ptr<PVDispatchTimerSource> fResetTimer;
    std::shared_ptr<PVDispatchTimerSource> fInitTimer;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::function<void(const qmi::Client&)> fRegistration;
};
