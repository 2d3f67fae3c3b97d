#pragma once
// QJStateMachine<Owner>: a small table of state handlers of one owner, run on the owner's serial queue.
// A handler takes an event and returns the next state; for Enter (0) and Exit (1) it returns its own
// state. When a handler names another state the machine runs the old state's Exit and the new one's
// Enter. Timeout events are one-shot Platform/Time deadlines that raise their event on the queue; arming
// one again restarts it, and the destructor cancels them all. Log lines begin with the machine's name
// and a comma. Not thread-safe: everything runs on the owner's queue.
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTimerService.h"

#include <map>
#include <memory>
#include <string>

template <class Owner> class QJStateMachine {
public:
    using Handler = int (Owner::*)(int event);
    using Namer = const char* (*)(int value);
    static constexpr int kEnter = 0;
    static constexpr int kExit = 1;

    QJStateMachine(const std::string& name, Owner& owner, PVLogRef log, Namer stateName, Namer eventName)
        : fName(name + ","), fOwner(owner), fLog(log), fStateName(stateName), fEventName(eventName),
          fAlive(std::make_shared<int>(0)) {
        PV_ASSERT_MSG(!name.empty(), "!name.empty()");
    }
    ~QJStateMachine() {
        for (auto& [event, timer] : fTimers)
            PVTimerService::cancel(timer.token);
    }
    QJStateMachine(const QJStateMachine&) = delete;
    QJStateMachine& operator=(const QJStateMachine&) = delete;

    void setStateHandler(int state, Handler handler) {
        PV_ASSERT_MSG(handler != nullptr, "h && \"invalid handler\"");
        fHandlers[state] = handler;
        PVLogWithFormat(fLog, kPVLogTypeDebug, "%sstate,%d,%s", fName.c_str(), state, fStateName(state));
    }
    void initialize(int state, PVDispatchQueueRef queue) {
        fState = state;
        fQueue = std::move(queue);
        fInitialized = true;
    }
    int state() const { return fState; }

    int handleEvent(int event) {
        PV_ASSERT_MSG(fInitialized, "state machine not initialized");
        if (fDepth > 0)
            PVLogWithFormat(fLog, kPVLogTypeDefault, "%sNested invocation of state machine", fName.c_str());
        ++fDepth;
        PVLogWithFormat(fLog, kPVLogTypeDebug, "%scurrent_state,%s,event,%s", fName.c_str(),
                        fStateName(fState), fEventName(event));
        int next = call(fState, event);
        PVLogWithFormat(fLog, kPVLogTypeDebug, "%snewState,%s", fName.c_str(), fStateName(next));
        if (next != fState && event != kEnter && event != kExit) {
            int old = fState;
            PVLogWithFormat(fLog, kPVLogTypeDebug, "%soldState,%s,event,%s", fName.c_str(), fStateName(old),
                            fEventName(kExit));
            PV_ASSERT_MSG(call(old, kExit) == old, "Exit must not change state");
            fState = next;
            PVLogWithFormat(fLog, kPVLogTypeDebug, "%snewState,%s,event,%s", fName.c_str(), fStateName(next),
                            fEventName(kEnter));
            PV_ASSERT_MSG(call(next, kEnter) == next, "Enter must not change state");
        }
        --fDepth;
        return fState;
    }

    void setTimeoutEvent(int event, double seconds) {
        if (!(seconds >= 0)) {
            PVLogWithFormat(fLog, kPVLogTypeError,
                            "%sCannot start timer, event, %{public}s, timeOutSec, %{public}.2f",
                            fName.c_str(), fEventName(event), seconds);
            return;
        }
        disarm(event);
        PVLogWithFormat(fLog, kPVLogTypeDebug, "%sevent,%s,timeout,%.2f", fName.c_str(), fEventName(event),
                        seconds);
        Timer& timer = fTimers[event];
        uint64_t generation = ++timer.generation;
        std::weak_ptr<int> alive = fAlive;
        PVDispatchQueueRef queue = fQueue;
        timer.token = PVTimerService::schedule(
            PVClockKind::Monotonic, PVDispatchTimeAfter(PVSecondsToNanoseconds(seconds)),
            [this, alive, queue, event, generation] {
                queue->async([this, alive, event, generation] {
                    if (alive.expired())
                        return;
                    auto it = fTimers.find(event);
                    if (it == fTimers.end() || it->second.generation != generation ||
                        it->second.token == kPVTimerTokenNone)
                        return;
                    it->second.token = kPVTimerTokenNone;
                    handleEvent(event);
                });
            });
    }

    void cancelTimeoutEvent(int event) {
        auto it = fTimers.find(event);
        if (it == fTimers.end() || it->second.token == kPVTimerTokenNone) {
            PVLogWithFormat(fLog, kPVLogTypeDebug, "#Warning,%s,cancel timer,notFound, event,%s",
                            fName.c_str(), fEventName(event));
            return;
        }
        PVLogWithFormat(fLog, kPVLogTypeDebug, "%scancel timer,event,%s", fName.c_str(), fEventName(event));
        disarm(event);
    }

private:
    struct Timer {
        PVTimerToken token = kPVTimerTokenNone;
        uint64_t generation = 0;
    };

    int call(int state, int event) {
        auto it = fHandlers.find(state);
        PV_ASSERT_MSG(it != fHandlers.end(), "state without a handler");
        return (fOwner.*(it->second))(event);
    }
    void disarm(int event) {
        auto it = fTimers.find(event);
        if (it == fTimers.end())
            return;
        if (it->second.token != kPVTimerTokenNone)
            PVTimerService::cancel(it->second.token);
        it->second.token = kPVTimerTokenNone;
        ++it->second.generation;
    }

    std::string fName;
    Owner& fOwner;
    PVLogRef fLog;
    Namer fStateName;
    Namer fEventName;
    std::map<int, Handler> fHandlers;
    std::map<int, Timer> fTimers;
    PVDispatchQueueRef fQueue;
    std::shared_ptr<int> fAlive;
    int fState = 0;
    int fDepth = 0;
    bool fInitialized = false;
};
