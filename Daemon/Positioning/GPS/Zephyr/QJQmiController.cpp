/*
 * Follows the connection of one QMI service through five states and lets the current state decide
 * what a message, a task or an event does. Client events, the caller's calls and released sleep
 * delays all end in a method of fState that returns the type of the next state, and changeState
 * carries out the move. Callbacks per state and handlers per event tell the owner about it. For
 * low power, a SleepDelay holds the library's group until the owner has finished, and its release,
 * by way of fQueue, is what leads to SleepingState. The states reach into the controller's fields
 * without a lock, so the work belongs on fQueue.
 */
#include "Daemon/Positioning/GPS/Zephyr/QJQmiController.h"

#include "Daemon/Positioning/GPS/Zephyr/QJQmiDiag.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"

#include <utility>

namespace {
// Half a second, in nanoseconds.
constexpr uint64_t kTimerLeewayNs = 500000000;
} // namespace

// ---- the five states ----

class QJQmiController::DisconnectedState final : public State {
public:
    explicit DisconnectedState(QJQmiController* c) : State(c) { logEvent(name()); }
    // The exit callback runs from the destructor. changeState has installed the next state by
    // then, so a message sent from the callback is handled by the new state and is not refused as
    // disconnected.
    ~DisconnectedState() override {
        logEvent("~DisconnectedState");
        fController->runCallback(disconnectedType(), false);
    }
    const char* name() const override { return "DisconnectedState"; }
    // With no connection there is nothing to put to sleep, so a late release of a delay does not
    // move this state to SleepingState.
    std::type_index okToSleep() override {
        logEvent("okToSleep");
        return self();
    }
};

// Messages may be sent here, as the setup of the service needs them, but run is inherited from the
// base and refuses tasks until setup has ended.
class QJQmiController::InitializingState final : public State {
public:
    explicit InitializingState(QJQmiController* c) : State(c) { logEvent(name()); }
    ~InitializingState() override {
        logEvent("~InitializingState");
        // The delay is released once this state has been left, so the okToSleep it may cause is the new
        // state's to handle.
        if (fController->fSleepDelay && !fController->fDestroying) {
            // Moved out of the controller first, so the field is empty for the next sleep while
            // the queued task holds the delay.
            std::shared_ptr<SleepDelay> delay = std::move(fController->fSleepDelay);
            fController->fQueue->async([delay]() mutable { delay.reset(); });
        }
        fController->runCallback(initializingType(), false);
    }
    const char* name() const override { return "InitializingState"; }
    void send(const QMIServiceMsgRef& message, qmi::Client::ResponseHandler block) const override {
        QJ_QMI_DEBUG("#bb.e,smEvent,service,%{public}s,state,%{public}s,event,send",
                     fController->fService.c_str(), name());
        doSend(message, std::move(block));
    }
    std::type_index initializationComplete() override {
        logEvent("initializationComplete");
        return runningType();
    }
    std::type_index sleep(const qmi::LowPowerGroup& group) override {
        // The delay is kept in the controller and not handed to fSleepHandler, so the baseband
        // waits until initialization has succeeded, failed or been broken off.
        fController->fSleepDelay = fController->delaySleep(group);
        logEvent("sleep");
        return self();
    }
    std::type_index initializationError() override {
        logEvent("initializationError");
        return initErrorType();
    }
};

class QJQmiController::RunningState final : public State {
public:
    explicit RunningState(QJQmiController* c) : State(c) { logEvent(name()); }
    const char* name() const override { return "RunningState"; }
    void send(const QMIServiceMsgRef& message, qmi::Client::ResponseHandler block) const override {
        QJ_QMI_DEBUG("#bb.e,smEvent,service,%{public}s,state,%{public}s,event,send",
                     fController->fService.c_str(), name());
        doSend(message, std::move(block));
    }
    bool run(const std::function<void()>& task) const override {
        QJ_QMI_DEBUG("#bb.e,smEvent,service,%{public}s,state,%{public}s,event,run",
                     fController->fService.c_str(), name());
        task();
        return true;
    }
    std::type_index enter() override {
        logEvent("enter");
        // The state callback comes before the kRunning event, so what the callback sets up is
        // there when the event handler runs. Both run again after a wake, because waking builds a
        // new RunningState.
        fController->runCallback(self(), true);
        fController->fireEvent(kRunning);
        return self();
    }
    std::type_index sleep(const qmi::LowPowerGroup& group) override {
        std::shared_ptr<SleepDelay> holder = fController->delaySleep(group);
        logEvent("sleep");
        // The handler can keep a copy of the holder for as long as it has work to finish; sleep
        // goes ahead when the last copy is gone.
        if (fController->fSleepHandler)
            fController->fSleepHandler(holder);
        // Keeps the holder until a later task of the queue, so the delay is released after sleep
        // has returned even when there is no handler or it keeps nothing.
        fController->fQueue->async([holder]() mutable { holder.reset(); });
        return self();
    }
};

class QJQmiController::SleepingState final : public State {
public:
    explicit SleepingState(QJQmiController* c) : State(c) { logEvent(name()); }
    const char* name() const override { return "SleepingState"; }
    // changeState noted the state that was left for sleep, and this goes back to it: Running,
    // Sleeping, then Running again. The state is built anew, so its enter callback runs once more.
    std::type_index wake() override {
        logEvent("wake");
        return fController->fPreviousState;
    }
};

class QJQmiController::InitErrorState final : public State {
public:
    explicit InitErrorState(QJQmiController* c) : State(c) { logEvent(name()); }
    ~InitErrorState() override {
        logEvent("~InitErrorState");
        fController->runCallback(initErrorType(), false);
    }
    const char* name() const override { return "InitErrorState"; }
    void send(const QMIServiceMsgRef& message, qmi::Client::ResponseHandler block) const override {
        // A null message gets id 0, which is not among the exceptions, and is dropped like other
        // refused messages without its block being called.
        const uint16_t id = message ? message->getMessageId() : 0;
        switch (id) {
        case 0x002D: // force XTRA download
        case 0x0037: // inject XTRA data
        case 0x0038: // inject position data
        case 0x003C: // send NI response
        case 0x003D: // inject absolute time reference
            QJ_QMI_DEFAULT("#bb.e,Allowing message in InitErrorState as exception,msgId,%u", id);
            doSend(message, std::move(block));
            return;
        default:
            QJ_QMI_DEBUG("#bb.e,Not allowing message in InitErrorState,msgId,%u", id);
        }
    }
    // Tasks do run after a failed initialization, but the messages they send still pass through
    // the filter in send.
    bool run(const std::function<void()>& task) const override {
        QJ_QMI_DEBUG("#bb.e,smEvent,service,%{public}s,state,%{public}s,event,run",
                     fController->fService.c_str(), name());
        task();
        return true;
    }
};

// ---- base behaviour ----

std::type_index QJQmiController::disconnectedType() {
    return typeid(DisconnectedState);
}
std::type_index QJQmiController::initializingType() {
    return typeid(InitializingState);
}
std::type_index QJQmiController::runningType() {
    return typeid(RunningState);
}
std::type_index QJQmiController::sleepingType() {
    return typeid(SleepingState);
}
std::type_index QJQmiController::initErrorType() {
    return typeid(InitErrorState);
}

void QJQmiController::State::logEvent(const char* event) const {
    QJ_QMI_DEFAULT("#bb.e,smEvent,service,%{public}s,state,%{public}s,event,%{public}s",
                   fController->fService.c_str(), name(), event);
}

// Both arguments may be empty: a null message is not sent, and an empty block is checked when the
// response arrives, since calling an empty std::function would throw.
void QJQmiController::State::doSend(const QMIServiceMsgRef& message,
                                    qmi::Client::ResponseHandler block) const {
    if (!message)
        return;
    qmi::Client::send({fController->fClient, message, kSendTimeoutMs, nullptr,
                       [block = std::move(block)](const QMIServiceMsgRef& response) {
                           if (block)
                               block(response);
                       }});
}

// The default for states that do not send. The message is dropped and its block is not called, so
// a caller must not wait for an answer.
void QJQmiController::State::send(const QMIServiceMsgRef& message, qmi::Client::ResponseHandler) const {
    QJ_QMI_DEBUG("#bb.e,%s tried to send 0x%04X while in state %s", fController->fService.c_str(),
                 message ? message->getMessageId() : 0, name());
}

// The false tells the caller that the task was not run; it is not kept for later.
bool QJQmiController::State::run(const std::function<void()>&) const {
    QJ_QMI_DEBUG("#bb.e,#warning,%s tried to send message block while in state %s",
                 fController->fService.c_str(), name());
    return false;
}

std::type_index QJQmiController::State::enter() {
    logEvent("enter");
    fController->runCallback(self(), true);
    return self();
}

std::type_index QJQmiController::State::initializationComplete() {
    logEvent("initializationComplete");
    return self();
}

std::type_index QJQmiController::State::serverError() {
    logEvent("serverError");
    return disconnectedType();
}

// Holds for states that do not override it, so a start seen while running goes back through
// InitializingState. In InitializingState itself it changes nothing.
std::type_index QJQmiController::State::start() {
    logEvent("start");
    return initializingType();
}

std::type_index QJQmiController::State::stopped() {
    logEvent("stopped");
    return disconnectedType();
}

// The group is not entered here, so this state does not hold the baseband awake, and no okToSleep
// follows from this event.
std::type_index QJQmiController::State::sleep(const qmi::LowPowerGroup&) {
    QJ_QMI_DEFAULT("#bb.e,%{public}s allowing sleep.  Nothing to do", name());
    logEvent("sleep");
    return self();
}

std::type_index QJQmiController::State::okToSleep() {
    logEvent("okToSleep");
    if (fController->fLowPower)
        return sleepingType();
    QJ_QMI_DEBUG("#bb.e,%{private}s no longer going to sleep.  Stay in state %s",
                 fController->fService.c_str(), name());
    return self();
}

std::type_index QJQmiController::State::wake() {
    logEvent("wake");
    return self();
}

std::type_index QJQmiController::State::reset() {
    logEvent("reset");
    return disconnectedType();
}

// A failure is expected just in InitializingState, which overrides this. Elsewhere it is logged as
// a fault and the state stays.
std::type_index QJQmiController::State::initializationError() {
    QJ_QMI_FAULT(
        "#bb.e,UnexpectedControllerEvent,service,%{public}s,state,%{public}s,event,initializationError",
        fController->fService.c_str(), name());
    return self();
}

// ---- the client proxy ----

class QJQmiController::QJQmiControllerClientProxy final : public QJQmiClientProxy {
public:
    explicit QJQmiControllerClientProxy(
        std::function<void(const QMIServiceMsgRef&, qmi::Client::ResponseHandler)> f)
        : fSend(std::move(f)) {}
    void send(const QMIServiceMsgRef& message, qmi::Client::ResponseHandler block) const override {
        if (!fSend) {
            QJ_QMI_FAULT("#bb.e,Send function not set appropriately");
            return;
        }
        fSend(message, std::move(block));
    }

private:
    std::function<void(const QMIServiceMsgRef&, qmi::Client::ResponseHandler)> fSend;
};

// ---- sleep delay ----

QJQmiController::SleepDelay::SleepDelay(qmi::LowPowerGroup group, QJQmiController* controller,
                                        std::weak_ptr<bool> alive)
    : fGroup(std::move(group)), fController(controller), fAlive(std::move(alive)), fDiag(controller->fDiag),
      fQueue(controller->fQueue) {}

// Works on its own copies of the diag object and the queue, taken when the delay was made, so it
// does not touch a controller that may be gone. The diag told to stop is therefore the one that
// was told to start.
QJQmiController::SleepDelay::~SleepDelay() {
    // The group is the library's: leaving it is right even when the controller is gone, so the baseband
    // is never held awake by a holder that outlived its owner.
    if (fGroup) {
        fGroup->leave();
        if (fDiag)
            fDiag->stopPrepareToSleep();
    } else {
        QJ_QMI_FAULT("stored nullptr");
    }
    // okToSleep is handled on the controller's queue after whatever released the holder has returned
    // (the release may happen inside a state's own sleep operation).
    QJQmiController* controller = fController;
    // Copied into locals because the task runs after this object has been destroyed and must not
    // capture it.
    std::weak_ptr<bool> alive = fAlive;
    fQueue->async([controller, alive] {
        if (alive.lock())
            controller->handleOkToSleepRelease();
    });
}

// The baseband may have left low power between the release and this task. fLowPower is then false
// and the state stays as it is.
void QJQmiController::handleOkToSleepRelease() {
    if (fLowPower)
        changeState(fState->okToSleep());
}

// ---- the controller ----

QJQmiController::QJQmiController(std::string service, qmi::Client&& client, PVDispatchQueueRef queue)
    : fService(std::move(service)), fClient(std::move(client)), fPreviousState(disconnectedType()),
      fQueue(std::move(queue)) {
    QJ_QMI_DEFAULT("#bb.e,bbEvent,service,%{public}s,event,BB Controller created", fService.c_str());
    // The proxy sends through the current state, so a message from it is held to the same rules as
    // one given to send. It holds a plain pointer to the controller and must not be used after it.
    fClientProxy = std::make_shared<QJQmiControllerClientProxy>(
        [this](const QMIServiceMsgRef& message, qmi::Client::ResponseHandler block) {
            fState->send(message, std::move(block));
        });
    // The client's handlers run on fQueue; the flag keeps a handler already queued from reaching a
    // controller that is gone.
    std::weak_ptr<bool> alive = fAlive;
    // Wraps an action so that it first tests the alive flag and then logs the event. The flag is
    // tested and not held, so the destructor must not run at the same time as a handler.
    auto on = [this, alive](const char* word, auto action) {
        return [this, alive, word, action] {
            if (!alive.lock())
                return;
            QJ_QMI_DEFAULT("#bb.e,bbEvent,service,%{public}s,event,%{public}s", fService.c_str(), word);
            action();
        };
    };
    fClient.setHandler(qmi::kClientServerError, qmi::Client::EventHandler(on("kEventServerError", [this] {
                           changeState(fState->serverError());
                       })));
    fClient.setHandler(qmi::kClientStarted, qmi::Client::EventHandler(on(
                                                "kEventStarted", [this] { changeState(fState->start()); })));
    fClient.setHandler(qmi::kClientStopped, qmi::Client::EventHandler(on("kEventStopped", [this] {
                           changeState(fState->stopped());
                       })));
    fClient.setHandler(qmi::kClientLowPowerExit, qmi::Client::EventHandler(on("kEventLowPowerExit", [this] {
                           // Cleared before wake runs, so that an okToSleep still waiting in the
                           // queue finds the sleep called off.
                           fLowPower = false;
                           changeState(fState->wake());
                       })));
    fClient.setHandler(
        qmi::kClientLowPower, qmi::Client::LowPowerHandler([this, alive](const qmi::LowPowerGroup& group) {
            if (!alive.lock())
                return;
            QJ_QMI_DEFAULT("#bb.e,bbEvent,service,%{public}s,event,kEventLowPower", fService.c_str());
            // Set before the state sees the event, because the okToSleep that follows the release
            // of the delay goes on to SleepingState only while this is true.
            fLowPower = true;
            changeState(fState->sleep(group));
        }));
    // A stand-by for the owner's setup action: leaving DisconnectedState without one logs a fault.
    // setStateCallbacks for that state replaces it.
    fStateCallbacks[disconnectedType()].exit = [this] {
        QJ_QMI_FAULT("#bb.e,initEvent,service,%{public}s,error,InitActionNotSet", fService.c_str());
    };
    // Set directly and not through changeState, so neither the enter callback nor kDisconnected is
    // fired for the first state.
    fState = std::make_unique<DisconnectedState>(this);
}

QJQmiController::~QJQmiController() {
    // Comes first, so that handlers and tasks still in the queue find the flag expired.
    // fDestroying then keeps the destructor of the last state from calling back into an owner that
    // is being taken down.
    fAlive.reset();
    fDestroying = true;
    fClient.stop();
    fClient.release();
    // A held delay is let go without asking for okToSleep (its task finds the flag cleared).
    fSleepDelay.reset();
    fState.reset();
}

void QJQmiController::setEventHandler(int event, std::function<void()> handler) {
    if (handler)
        fEventHandlers[event] = std::move(handler);
    else
        fEventHandlers.erase(event);
}

void QJQmiController::setSleepHandler(std::function<void(std::shared_ptr<SleepDelay>)> handler) {
    fSleepHandler = std::move(handler);
}

void QJQmiController::setDiag(std::shared_ptr<QJQmiDiag> diag) {
    fDiag = std::move(diag);
}

void QJQmiController::setBasebandResetInProgress() {
    QJ_QMI_DEFAULT("#bb.e,bbEvent,service,%{public}s,event,setBasebandResetInProgress", fService.c_str());
    // Has the same effect as a lost server: the state becomes DisconnectedState, or stays so
    // without firing anything.
    changeState(fState->reset());
}

// Changes no state itself; the state moves when the handlers set in the constructor run.
void QJQmiController::restart() {
    fClient.stop();
    fClient.start();
}

std::shared_ptr<QJQmiController::SleepDelay> QJQmiController::delaySleep(const qmi::LowPowerGroup& group) {
    // Entering the group holds off the baseband's sleep. The matching leave is in the destructor
    // of the SleepDelay, so the two stay in balance however many copies of the pointer are made.
    if (group)
        group->enter();
    if (fDiag)
        fDiag->startPrepareToSleep();
    return std::make_shared<SleepDelay>(group, this, fAlive);
}

std::shared_ptr<PVDispatchTimerSource> QJQmiController::createTimer(std::function<void()> handler) {
    std::shared_ptr<PVDispatchTimerSource> timer = PVDispatchTimerSource::create(fQueue);
    PV_ASSERT_MSG(timer, "timer is null");
    timer->setEventHandler(std::move(handler));
    // The timer is resumed but has no time to fire at. It stays idle until the caller sets a time,
    // and its handler then runs on fQueue.
    timer->setTimer(kPVDispatchTimeForever, kPVDispatchTimeForever, kTimerLeewayNs);
    timer->resume();
    return timer;
}

void QJQmiController::send(const QMIServiceMsgRef& message, qmi::Client::ResponseHandler block) const {
    fState->send(message, std::move(block));
}

// The task runs before this returns, or not at all; the result tells which.
bool QJQmiController::run(const std::function<void()>& task) const {
    return fState->run(task);
}

void QJQmiController::initializationComplete() {
    changeState(fState->initializationComplete());
}

void QJQmiController::initializationError() {
    changeState(fState->initializationError());
}

void QJQmiController::setStateCallbacks(std::type_index state, StateCallbacks callbacks) {
    // Replaces both callbacks of the state, so a pair with one of them empty also removes the
    // earlier one.
    fStateCallbacks[state] = std::move(callbacks);
}

void QJQmiController::runCallback(std::type_index state, bool enter) {
    if (fDestroying)
        return;
    auto it = fStateCallbacks.find(state);
    if (it == fStateCallbacks.end())
        return;
    const std::function<void()>& callback = enter ? it->second.enter : it->second.exit;
    if (callback)
        callback();
}

void QJQmiController::fireEvent(int event) {
    auto it = fEventHandlers.find(event);
    if (it != fEventHandlers.end() && it->second)
        it->second();
}

const char* QJQmiController::typeName(std::type_index type) {
    if (type == disconnectedType())
        return "DisconnectedState";
    if (type == initializingType())
        return "InitializingState";
    if (type == runningType())
        return "RunningState";
    if (type == sleepingType())
        return "SleepingState";
    if (type == initErrorType())
        return "InitErrorState";
    return type.name();
}

std::unique_ptr<QJQmiController::State> QJQmiController::makeState(std::type_index type) {
    if (type == disconnectedType())
        return std::make_unique<DisconnectedState>(this);
    if (type == initializingType())
        return std::make_unique<InitializingState>(this);
    if (type == runningType())
        return std::make_unique<RunningState>(this);
    if (type == sleepingType())
        return std::make_unique<SleepingState>(this);
    if (type == initErrorType())
        return std::make_unique<InitErrorState>(this);
    return nullptr;
}

void QJQmiController::changeState(std::type_index type) {
    const char* oldName = fState->name();
    // Returning the current type is how a state says that it stays: no exit, no enter and no event
    // follow.
    if (type == std::type_index(typeid(*fState)))
        return;
    // Built before anything is changed, so an unknown type leaves the present state in place. The
    // constructor of the new state thus logs before the destructor of the old one.
    std::unique_ptr<State> next = makeState(type);
    if (!next) {
        QJ_QMI_DEFAULT(
            "#warning,#bb.e,unknownState,service,%{public}s,oldState,%{public}s,newState,%{public}s",
            fService.c_str(), oldName, typeName(type));
        return;
    }
    fPreviousState = typeid(*fState);
    // Fired while the old state is still installed, and so before its exit callback and the enter
    // callback of DisconnectedState.
    if (type == disconnectedType())
        fireEvent(kDisconnected);
    // The new state goes in before the old one is destroyed, because the old one's destructor runs
    // its exit callback, which may send through fState.
    std::unique_ptr<State> old = std::exchange(fState, std::move(next));
    old.reset();
    // oldName is still valid although its state is gone, because name returns a string literal.
    QJ_QMI_DEFAULT("#bb.e,stateChange,service,%{public}s,oldState,%{public}s,newState,%{public}s",
                   fService.c_str(), oldName, typeName(type));
    // A state can send the controller on at once by returning another type from enter. One that
    // returns self() ends the recursion at the type check above.
    changeState(fState->enter());
}
