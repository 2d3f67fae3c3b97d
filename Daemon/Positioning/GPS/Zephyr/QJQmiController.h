#pragma once
// QJQmiController: the state-machine stack's connection to one QMI service. It owns the qmi::Client and
// puts a small state pattern in front of it (Disconnected, Initializing, Running, Sleeping, InitError):
// each state is an object whose operations return the type of the state to be in next. The state decides
// whether a send or a task goes through, whether the baseband's low-power entry is held back, and when
// the owner hears that the service became usable (kRunning) or was lost (kDisconnected).
//
// Everything runs on the one serial queue given at construction, which is also the client's callback
// queue. Sleep-delay holders may be released anywhere: the release leaves the wait group at once and
// posts the resulting okToSleep to the queue. Destroying the controller stops and releases the client;
// no exit callback, event handler, timer or posted task acts on it afterwards.
#include "Platform/Baseband/QMIClient.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>

class QJQmiDiag;

// What message builders send through.
class QJQmiClientProxy {
public:
    virtual ~QJQmiClientProxy() = default;
    virtual void send(const QMIServiceMsgRef& message, qmi::Client::ResponseHandler block) const = 0;
};

class QJQmiController {
public:
    enum ControllerEvent : int { kDisconnected = 0, kRunning = 1, kInitError = 4 };

    struct StateCallbacks {
        std::function<void()> enter;
        std::function<void()> exit;
    };

    // Holds one entry of the low-power wait group; the last copy's release leaves it.
    class SleepDelay {
    public:
        SleepDelay(qmi::LowPowerGroup group, QJQmiController* controller, std::weak_ptr<bool> alive);
        ~SleepDelay();
        SleepDelay(const SleepDelay&) = delete;
        SleepDelay& operator=(const SleepDelay&) = delete;

    private:
        qmi::LowPowerGroup fGroup;
        QJQmiController* fController;
        std::weak_ptr<bool> fAlive;
        std::shared_ptr<QJQmiDiag> fDiag;
        PVDispatchQueueRef fQueue;
    };

    class State {
    public:
        explicit State(QJQmiController* controller) : fController(controller) {}
        virtual ~State() = default;
        virtual const char* name() const = 0;
        virtual void send(const QMIServiceMsgRef& message, qmi::Client::ResponseHandler block) const;
        virtual bool run(const std::function<void()>& task) const;
        virtual std::type_index enter();
        virtual std::type_index initializationComplete();
        virtual std::type_index serverError();
        virtual std::type_index start();
        virtual std::type_index stopped();
        virtual std::type_index sleep(const qmi::LowPowerGroup& group);
        virtual std::type_index okToSleep();
        virtual std::type_index wake();
        virtual std::type_index reset();
        virtual std::type_index initializationError();

    protected:
        std::type_index self() const { return typeid(*this); }
        void logEvent(const char* event) const;
        void doSend(const QMIServiceMsgRef& message, qmi::Client::ResponseHandler block) const;
        QJQmiController* fController;
    };
    class DisconnectedState;
    class InitializingState;
    class RunningState;
    class SleepingState;
    class InitErrorState;

    static constexpr uint32_t kSendTimeoutMs = 25000;

    QJQmiController(std::string service, qmi::Client&& client, PVDispatchQueueRef queue);
    virtual ~QJQmiController();
    QJQmiController(const QJQmiController&) = delete;
    QJQmiController& operator=(const QJQmiController&) = delete;

    void setEventHandler(int event, std::function<void()> handler);
    void setSleepHandler(std::function<void(std::shared_ptr<SleepDelay>)> handler);
    void setDiag(std::shared_ptr<QJQmiDiag> diag);
    void setBasebandResetInProgress();
    void restart();
    std::shared_ptr<SleepDelay> delaySleep(const qmi::LowPowerGroup& group);
    // A disarmed, resumed timer source on the controller's queue.
    std::shared_ptr<PVDispatchTimerSource> createTimer(std::function<void()> handler);
    const std::shared_ptr<QJQmiClientProxy>& clientProxy() const { return fClientProxy; }

    // Sends or runs through the current state (refused sends never call the block).
    void send(const QMIServiceMsgRef& message, qmi::Client::ResponseHandler block) const;
    bool run(const std::function<void()>& task) const;
    // Service-specific initialization reports its end through these.
    void initializationComplete();
    void initializationError();

    const char* stateName() const { return fState->name(); }
    std::type_index stateType() const { return typeid(*fState); }
    const std::string& service() const { return fService; }
    qmi::Client& client() { return fClient; }
    const PVDispatchQueueRef& queue() const { return fQueue; }

    static const char* typeName(std::type_index type);
    static std::type_index disconnectedType();
    static std::type_index initializingType();
    static std::type_index runningType();
    static std::type_index sleepingType();
    static std::type_index initErrorType();

protected:
    void setStateCallbacks(std::type_index state, StateCallbacks callbacks);
    void changeState(std::type_index type);
    State& currentState() { return *fState; }
    bool hasEventHandler(int event) const { return fEventHandlers.count(event) != 0; }
    void fireEvent(int event);
    // The validity flag posted work and callbacks check; cleared first when the controller goes.
    std::weak_ptr<bool> aliveFlag() const { return fAlive; }

private:
    class QJQmiControllerClientProxy;
    void runCallback(std::type_index state, bool enter);
    std::unique_ptr<State> makeState(std::type_index type);
    void handleOkToSleepRelease();

    std::string fService;
    qmi::Client fClient;
    std::map<int, std::function<void()>> fEventHandlers;
    std::function<void(std::shared_ptr<SleepDelay>)> fSleepHandler;
    std::unique_ptr<State> fState;
    std::type_index fPreviousState;
    std::shared_ptr<QJQmiClientProxy> fClientProxy;
    PVDispatchQueueRef fQueue;
    std::shared_ptr<SleepDelay> fSleepDelay;
    bool fLowPower = false;
    std::map<std::type_index, StateCallbacks> fStateCallbacks;
    std::shared_ptr<QJQmiDiag> fDiag;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
    bool fDestroying = false;
};
