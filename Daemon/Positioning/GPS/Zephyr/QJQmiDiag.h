#pragma once
// QJQmiDiag: the optional watchdog of the QMI stack (created only when the setting "GpsZephyrQmiDiag" is
// true). It times three things that should never take long: the silence between QMI messages while the
// engine should report (10 s), the processing of one PDS message (1 s) and the holding back of the
// baseband's low-power entry (10 s). When one runs out it asks the telephony service to dump the
// baseband's logs and writes a stack snapshot, at most once every 600 s. It only observes.
//
// The operations may be called from any queue: each posts its work to the watchdog's own serial queue
// "com.veltrix.vantaged.qmidiag", where every timer, flag and the dump throttle live. Destroying the
// watchdog cancels its timers; work already posted finds it gone and does nothing.
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QJIntersiloUniverse;

class QJQmiDiag : public std::enable_shared_from_this<QJQmiDiag> {
public:
    // One named one-shot timer on the watchdog's queue; touched only there.
    class DiagTimer {
    public:
        DiagTimer(std::string name, int64_t timeoutMs, const PVDispatchQueueRef& queue,
                  std::function<void(const char*)> handler);
        ~DiagTimer();
        DiagTimer(const DiagTimer&) = delete;
        DiagTimer& operator=(const DiagTimer&) = delete;

        void start();
        // Restarts the timer only while it is active.
        void update();
        void cancel();
        void updateDelay();

        bool active() const { return fActive; }
        double maxDelay() const { return fMaxDelay; }
        const std::string& name() const { return fName; }

    private:
        void expired();

        bool fActive = false;
        std::shared_ptr<PVDispatchTimerSource> fTimer;
        double fTimeout;
        std::string fName;
        double fStartTime = 0;
        double fMaxDelay = 0;
        std::function<void(const char*)> fHandler;
    };

    static constexpr double kDumpInterval = 600; // seconds of absolute time between two dumps

    static std::shared_ptr<QJQmiDiag> create(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJQmiDiag();

    void startQmiSilence();
    void stopQmiSilence();
    void startProcessPds();
    void stopProcessPds();
    void startPrepareToSleep();
    void stopPrepareToSleep();

    // On the watchdog's queue.
    void dumpLogs(const char* reason);
    const PVDispatchQueueRef& queue() const { return fQueue; }

private:
    explicit QJQmiDiag(std::shared_ptr<QJIntersiloUniverse> universe);
    void post(void (QJQmiDiag::*work)());
    void doStartQmiSilence();
    void doStopQmiSilence();
    void doStartProcessPds();
    void doStopProcessPds();
    void doStartPrepareToSleep();
    void doStopPrepareToSleep();

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    PVDispatchQueueRef fQueue;
    std::unique_ptr<DiagTimer> fQmiSilence;
    std::unique_ptr<DiagTimer> fProcessPds;
    std::unique_ptr<DiagTimer> fPrepareToSleep;
    bool fSilenceReported = false;
    double fLastDump = 0;
};
