#pragma once
// QJStateMachine<T>: the event-driven state machine of the daemon's protocol controllers and positioning
// machines. The owner T supplies one handler per state (a member function taking an event and returning
// the next state) and two name functions, T::stateToString and T::eventToString. Events 0 (Enter) and
// 1 (Exit) are the machine's own: when a handler names another state, the old state's handler gets Exit
// and the new one's Enter, and neither may change the state. One-shot timers turn into events on
// `callbackQueue`, which the owner sets to its own serial queue; setting a timer again moves its
// deadline. Every line goes to the structured log and to the legacy log (priority 2 for debug, default
// and warning lines, 0 for errors and faults), prefixed with the machine's
// name and a comma (or nothing for the unnamed form).
//
// Not thread-safe: every call, and every timer, runs on the owner's serial queue. A handler may raise
// another event on the same machine; that is logged as an error and carried out.
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"

#include <map>
#include <memory>
#include <string>

template <class T> class QJStateMachine {
public:
    using State = int;
    using Event = int;
    using StateHandler = State (T::*)(Event);
    static constexpr Event kEnter = 0;
    static constexpr Event kExit = 1;
    static constexpr uint64_t kLeewayNs = 500000000ull;

    // An owner that holds its machine as a member passes a shared pointer to itself with a deleter that
    // does nothing (noDelete), so the machine never frees its owner. log: the owner's category (the
    // positioning "Gnss" category when none is given).
    explicit QJStateMachine(std::shared_ptr<T> handler, PVLogRef log = nullptr)
        : fHandler(std::move(handler)), fLog(log ? log : defaultLog()) {}
    QJStateMachine(const std::string& name, std::shared_ptr<T> handler, PVLogRef log = nullptr)
        : fHandler(std::move(handler)), fLog(log ? log : defaultLog()), fPrefix(name + ",") {
        PV_ASSERT_MSG(!name.empty(), "!name.empty()");
    }
    ~QJStateMachine() {
        for (auto& entry : fTimers)
            cancelTimeoutEvent(entry.first);
        for (auto& entry : fTimers)
            entry.second->cancel();
    }
    QJStateMachine(const QJStateMachine&) = delete;
    QJStateMachine& operator=(const QJStateMachine&) = delete;

    static std::shared_ptr<T> noDelete(T* owner) {
        return std::shared_ptr<T>(owner, [](T*) {});
    }

    // The serial queue on which timers fire; the owner sets it before its first timeout.
    PVDispatchQueueRef callbackQueue;

    void setStateHandler(State state, StateHandler handler) {
        PV_ASSERT_MSG(handler != nullptr, "h && \"invalid handler\"");
        QJ_COMMON_LOG(fLog, kPVLogTypeDebug, 2, "%sstate,%d,%s", fPrefix.c_str(), state,
                      T::stateToString(state));
        fStateHandlers[state] = handler;
    }

    // Makes state current and delivers Enter to it; the owner calls it once, after every handler.
    void initialize(State state) {
        fIniitalized = true;
        fState = state;
        handleEvent(kEnter);
    }

    State state() const { return fState; }

    State handleEvent(Event event) {
        ++fDepth;
        const State oldState = fState;
        PV_ASSERT_MSG(fHandler != nullptr, "handler");
        PV_ASSERT_MSG(fIniitalized, "must call initialize(state) first");
        QJ_COMMON_LOG(fLog, kPVLogTypeDebug, 2, "%scurrent_state,%s,event,%s", fPrefix.c_str(),
                      T::stateToString(fState), T::eventToString(event));
        const State newState = call(oldState, event);
        if (event == kEnter || event == kExit)
            PV_ASSERT_MSG(newState == oldState, "newState == oldState");
        if (fDepth >= 2)
            QJ_COMMON_LOG(fLog, kPVLogTypeError, 0, "%sNested invocation of state machine", fPrefix.c_str());
        QJ_COMMON_LOG(fLog, kPVLogTypeDebug, 2, "%snewState,%s", fPrefix.c_str(), T::stateToString(newState));
        if (newState == oldState) {
            --fDepth;
            return newState;
        }
        QJ_COMMON_LOG(fLog, kPVLogTypeDebug, 2, "%soldState,%s,event,%s", fPrefix.c_str(),
                      T::stateToString(oldState), T::eventToString(kExit));
        State retState = call(oldState, kExit);
        PV_ASSERT_MSG(retState == oldState, "retState == oldState");
        fState = newState;
        QJ_COMMON_LOG(fLog, kPVLogTypeDebug, 2, "%snewState,%s,event,%s", fPrefix.c_str(),
                      T::stateToString(newState), T::eventToString(kEnter));
        retState = call(newState, kEnter);
        PV_ASSERT_MSG(retState == newState, "retState == newState");
        --fDepth;
        return newState;
    }

    // Arms the one-shot timer of event; an armed one moves to the new deadline.
    void setTimeoutEvent(Event event, double seconds) {
        if (callbackQueue == nullptr) {
            QJ_COMMON_LOG(fLog, kPVLogTypeError, 0, "%sInvoking timers without callback queue set",
                          fPrefix.c_str());
            PV_ASSERT_MSG(false, "false");
        }
        if (seconds < 0) {
            QJ_COMMON_LOG(fLog, kPVLogTypeFault, 0,
                          "%sCannot start timer, event, %{public}s, timeOutSec, %{public}.2f",
                          fPrefix.c_str(), T::eventToString(event), seconds);
            return;
        }
        auto it = fTimers.find(event);
        if (it == fTimers.end()) {
            std::shared_ptr<PVDispatchTimerSource> timer = PVDispatchTimerSource::create(callbackQueue);
            if (!timer) {
                QJ_COMMON_LOG(fLog, kPVLogTypeFault, 0, "%scannot create timer, event, %{public}s",
                              fPrefix.c_str(), T::eventToString(event));
                return;
            }
            it = fTimers.emplace(event, timer).first;
            timer->setTimer(kPVDispatchTimeForever, 0, kLeewayNs);
            timer->setEventHandler([this, event] { handleEvent(event); });
            timer->resume();
        }
        it->second->setTimer(PVDispatchTimeAfter(int64_t(seconds * 1000000000.0)), 0, kLeewayNs);
        QJ_COMMON_LOG(fLog, kPVLogTypeDebug, 2, "%sevent,%s,timeout,%.2f", fPrefix.c_str(),
                      T::eventToString(event), seconds);
    }

    // Disarms the timer of event (also one that fired or was cancelled already).
    void cancelTimeoutEvent(Event event) {
        auto it = fTimers.find(event);
        if (it == fTimers.end()) {
            QJ_COMMON_LOG(fLog, kPVLogTypeDefault, 2, "#Warning,%s,cancel timer,notFound, event,%s",
                          fPrefix.c_str(), T::eventToString(event));
            return;
        }
        it->second->setTimer(kPVDispatchTimeForever, 0, kLeewayNs);
        QJ_COMMON_LOG(fLog, kPVLogTypeDebug, 2, "%scancel timer,event,%s", fPrefix.c_str(),
                      T::eventToString(event));
    }

private:
    static PVLogRef defaultLog() {
        static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
        return log;
    }
    State call(State state, Event event) {
        auto handlerFn = fStateHandlers.find(state);
        PV_ASSERT_MSG(handlerFn != std::end(fStateHandlers), "handlerFn != std::end(state_handlers)");
        return ((*fHandler).*(handlerFn->second))(event);
    }

    State fState = 0;
    std::map<State, StateHandler> fStateHandlers;
    std::shared_ptr<T> fHandler;
    bool fIniitalized = false;
    std::map<Event, std::shared_ptr<PVDispatchTimerSource>> fTimers;
    unsigned fDepth = 0;
    PVLogRef fLog;
    std::string fPrefix;
};
