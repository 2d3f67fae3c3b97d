/*
 * Arms and disarms three named deadlines around QMI work and turns a missed one into a log dump.
 * Each public start or stop goes through post(), which runs the matching method on one serial
 * queue, so the timers and flags need no lock. A timer that runs out builds a report line and
 * passes it to its handler, which leads to dumpLogs() and its throttle. The start of PDS
 * processing also pushes back an active silence deadline.
 */
#include "Daemon/Positioning/GPS/Zephyr/QJQmiDiag.h"

#include "Daemon/Core/Diagnostics/QJWriteStackshot.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <sstream>

QJQmiDiag::DiagTimer::DiagTimer(std::string name, int64_t timeoutMs, const PVDispatchQueueRef& queue,
                                std::function<void(const char*)> handler)
    : fTimer(PVDispatchTimerSource::create(queue)), fTimeout(double(timeoutMs) / 1000.0),
      fName(std::move(name)), fHandler(std::move(handler)) {
    if (!fTimer)
        PVAssertFail(__FILE__, __LINE__, "DiagTimer", "fTimer", "fTimer should not be null");
    if (fName.empty())
        PVAssertFail(__FILE__, __LINE__, "DiagTimer", "!fName.empty()", "fName should not be empty");
    if (!(fTimeout > 0))
        PVAssertFail(__FILE__, __LINE__, "DiagTimer", "fTimeout>0", "fTimeout should be > 0");
    // The handler runs on the watchdog's queue; the timer is cancelled before this object goes.
    fTimer->setEventHandler([this] { expired(); });
    // A deadline of forever leaves the timer disarmed though resumed, so start() and cancel() only
    // have to move the deadline.
    fTimer->setTimer(kPVDispatchTimeForever, kPVDispatchTimeForever, 500000000ull);
    fTimer->resume();
}

QJQmiDiag::DiagTimer::~DiagTimer() {
    fTimer->cancel();
}

// On a running timer this moves the deadline and drops the old start time unmeasured; update()
// measures first.
void QJQmiDiag::DiagTimer::start() {
    QJ_QMI_DEBUG("#qmidiag,start,%{public}s", fName.c_str());
    fActive = true;
    fStartTime = QJCommonGetMachContinuousTimeSeconds();
    fTimer->setTimer(PVDispatchTimeAfter(PVSecondsToNanoseconds(fTimeout)), kPVDispatchTimeForever,
                     500000000ull);
}

void QJQmiDiag::DiagTimer::update() {
    if (!fActive)
        return;
    QJ_QMI_DEBUG("#qmidiag,update,%{public}s", fName.c_str());
    // Must come before start(), which overwrites fStartTime. Started at 0 s and updated at 7 s, a
    // 10 s timer records a delay of 7 s and now ends at 17 s.
    updateDelay();
    start();
}

void QJQmiDiag::DiagTimer::cancel() {
    if (!fActive)
        return;
    QJ_QMI_DEBUG("#qmidiag,cancel,%{public}s", fName.c_str());
    fActive = false;
    updateDelay();
    fTimer->setTimer(kPVDispatchTimeForever, kPVDispatchTimeForever, 500000000ull);
}

void QJQmiDiag::DiagTimer::updateDelay() {
    double delay = QJCommonGetMachContinuousTimeSeconds() - fStartTime;
    if (delay > fMaxDelay) {
        fMaxDelay = delay;
        QJ_QMI_DEBUG("#qmidiag,maxDelay,reason,%{public}s,delay,%.2f seconds", fName.c_str(), delay);
    }
}

// fActive stays true here, so a later cancel() or update() still records the whole overrun: a 1 s
// timer cancelled after 4 s gives 4 s. The report text lives only for the handler's call.
void QJQmiDiag::DiagTimer::expired() {
    std::ostringstream report;
    report << "#qmidiag,error,reason," << fName << ",started," << fStartTime << ",delay,"
           << (QJCommonGetMachContinuousTimeSeconds() - fStartTime) << " seconds";
    if (fHandler)
        fHandler(report.str().c_str());
}

std::shared_ptr<QJQmiDiag> QJQmiDiag::create(std::shared_ptr<QJIntersiloUniverse> universe) {
    // The private constructor rules out std::make_shared; shared ownership is what lets
    // weak_from_this() work in post().
    return std::shared_ptr<QJQmiDiag>(new QJQmiDiag(std::move(universe)));
}

QJQmiDiag::QJQmiDiag(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)), fQueue(PVDispatchQueue::createSerial("com.veltrix.vantaged.qmidiag")) {
    fQmiSilence =
        std::make_unique<DiagTimer>("com.veltrix.vantaged.qmiSilence", 10000, fQueue, [this](const char* r) {
            // update() re-arms the timer but leaves this flag set, so one silence watch leads to
            // one dump attempt until it is started or stopped anew.
            if (!fSilenceReported) {
                fSilenceReported = true;
                dumpLogs(r);
            }
        });
    fProcessPds = std::make_unique<DiagTimer>("com.veltrix.vantaged.processPds", 1000, fQueue,
                                              [this](const char* r) { dumpLogs(r); });
    fPrepareToSleep = std::make_unique<DiagTimer>("com.veltrix.vantaged.prepareToSleep", 10000, fQueue,
                                                  [this](const char* r) { dumpLogs(r); });
    QJ_QMI_DEBUG("#qmidiag,created");
}

QJQmiDiag::~QJQmiDiag() {
    // The timers cancel themselves first, so no handler runs on what follows them out.
    fQmiSilence.reset();
    fProcessPds.reset();
    fPrepareToSleep.reset();
}

void QJQmiDiag::post(void (QJQmiDiag::*work)()) {
    std::weak_ptr<QJQmiDiag> weak = weak_from_this();
    fQueue->async([weak, work] {
        if (auto self = weak.lock())
            ((*self).*work)();
    });
}

void QJQmiDiag::doStartQmiSilence() {
    fSilenceReported = false;
    fQmiSilence->start();
}
void QJQmiDiag::doStopQmiSilence() {
    fSilenceReported = false;
    fQmiSilence->cancel();
}
void QJQmiDiag::doStartProcessPds() {
    fQmiSilence->update();
    fProcessPds->start();
}

void QJQmiDiag::doStopProcessPds() {
    fProcessPds->cancel();
}
void QJQmiDiag::doStartPrepareToSleep() {
    fPrepareToSleep->start();
}
void QJQmiDiag::doStopPrepareToSleep() {
    fPrepareToSleep->cancel();
}

void QJQmiDiag::startQmiSilence() {
    post(&QJQmiDiag::doStartQmiSilence);
}
void QJQmiDiag::stopQmiSilence() {
    post(&QJQmiDiag::doStopQmiSilence);
}
void QJQmiDiag::startProcessPds() {
    post(&QJQmiDiag::doStartProcessPds);
}
void QJQmiDiag::stopProcessPds() {
    post(&QJQmiDiag::doStopProcessPds);
}
void QJQmiDiag::startPrepareToSleep() {
    post(&QJQmiDiag::doStartPrepareToSleep);
}
void QJQmiDiag::stopPrepareToSleep() {
    post(&QJQmiDiag::doStopPrepareToSleep);
}

void QJQmiDiag::dumpLogs(const char* reason) {
    QJ_QMI_ERROR("#qmidiag,error,dumping logs with reason,%{public}s", reason);
    double now = PVAbsoluteTimeGetCurrent();
    // All three timers share this limit, and the gap must exceed it: after a dump at 1000 s, one
    // at 1600 s is refused and one at 1601 s goes through.
    if (now - fLastDump > kDumpInterval) {
        fLastDump = now;
        // With no universe, an isolated one or no proxy, the telephony request is skipped, but the
        // snapshot is still written and the interval still starts.
        if (fUniverse && !fUniverse->isIsolated()) {
            if (auto telephony =
                    fUniverse->vendor()->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService"))
                telephony->dumpLogWithReason(reason);
        }
        QJWriteStackshot(reason, false);
    } else {
        QJ_QMI_DEFAULT("#qmidiag,error,dumpingToFrequent,last,%.2f", fLastDump);
    }
}
