#include "Daemon/Positioning/GPS/Zephyr/QJZephyrMachines.h"

#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Platform/Core/PVCore.h"

#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include <iterator>

namespace {

// A vote of the radio-host assertion: the telephony service's inter-RAT manager weighs it against the other
// radio users' (client 1 the GNSS session, 2 the oscillator calibration) and tells the coexistence manager.
void assertTelephony(const std::shared_ptr<QJIntersiloUniverse>& universe, int32_t client, int32_t level) {
    if (!universe || universe->isIsolated())
        return;
    if (auto telephony =
            universe->vendor()->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService"))
        telephony->assertRadiohostWith(client, level);
}

PVDispatchQueueRef queueOf(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    auto silo = universe ? std::dynamic_pointer_cast<QJDispatchSilo>(universe->silo()) : nullptr;
    return silo ? silo->queue() : nullptr;
}

} // namespace

// ---- reset ----

QJZephyrResetGnss::QJZephyrResetGnss(PVDispatchQueueRef queue, std::function<void()> resetCb)
    : fResetCb(std::move(resetCb)), fMachine(QJStateMachine<QJZephyrResetGnss>::noDelete(this)) {
    fResetCount = 0;
    PV_ASSERT_MSG(fResetCb, "assert because of empty reset gnss callback");
    fMachine.setStateHandler(kDisconnected, &QJZephyrResetGnss::disconnected);
    fMachine.setStateHandler(kConnected, &QJZephyrResetGnss::connected);
    fMachine.setStateHandler(kResetPending, &QJZephyrResetGnss::resetPending);
    fMachine.callbackQueue = std::move(queue);
    fMachine.initialize(kDisconnected);
    QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#bb.e,resetGnss,initialized\\n\"}", "");
}

void QJZephyrResetGnss::setConnected(bool isConnected) {
    QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"#bb.e,resetGnss,connected\", \"isConnected\":%{public}hhd}", "",
                 (signed char)isConnected);
    fMachine.handleEvent(isConnected ? kBasebandConnected : kBasebandDisconnected);
}

void QJZephyrResetGnss::setLocationServicesEnabled(bool isEnabled) {
    QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"#bb.e,resetGnss,ls\", \"isEnabled\":%{public}hhd}", "",
                 (signed char)isEnabled);
    fMachine.handleEvent(isEnabled ? kLocationServiceEnabled : kLocationServiceDisabled);
}

void QJZephyrResetGnss::handleResetResponse(int error) {
    QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"#bb.e,resetGnss,response\", \"error\":%{public}d}", "", error);
    fMachine.handleEvent(error == 3 || error == 23 ? kResetRetry : kResetComplete);
}

void QJZephyrResetGnss::spurious(int event) {
    QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#warning,#bb.e,resetGnss,spurious event\", \"event\":%{public, "
                   "location:escape_only}s}",
                   "", eventToString(event));
}

int QJZephyrResetGnss::disconnected(int event) {
    switch (event) {
    case kBasebandConnected:
        return kConnected;
    case kBasebandDisconnected:
    case kResetRetry:
    case kResetComplete:
    case kRetryTimer:
        spurious(event);
        break;
    default:
        break;
    }
    return kDisconnected;
}

int QJZephyrResetGnss::connected(int event) {
    switch (event) {
    case kBasebandDisconnected:
        return kDisconnected;
    case kLocationServiceDisabled:
        return kResetPending;
    case kBasebandConnected:
    case kResetRetry:
    case kResetComplete:
    case kRetryTimer:
        spurious(event);
        break;
    default:
        break;
    }
    return kConnected;
}

int QJZephyrResetGnss::resetPending(int event) {
    switch (event) {
    case kEnter:
        QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"#bb.e,resetGnss,request\"}", "");
        fResetCount = 0;
        fResetCb();
        break;
    case kExit:
        fResetCount = 0;
        fMachine.cancelTimeoutEvent(kRetryTimer);
        break;
    case kResetRetry:
        ++fResetCount;
        QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"#warning,#bb.e,resetGnss,retry\", \"resetCount\":%{public}d}",
                     "", int(fResetCount));
        if (fResetCount <= kMaxRetries) {
            QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"#bb.e,resetGnss,startTimer\", \"timeout\":\"%{public}f\"}",
                         "", kRetryInterval);
            fMachine.setTimeoutEvent(kRetryTimer, kRetryInterval);
            break;
        }
        fResetCount = 0;
        return kConnected;
    case kRetryTimer:
        fResetCb();
        break;
    case kResetComplete:
    case kLocationServiceEnabled:
        return kConnected;
    case kBasebandDisconnected:
        return kDisconnected;
    case kBasebandConnected:
    case kLocationServiceDisabled:
        spurious(event);
        break;
    default:
        break;
    }
    return kResetPending;
}

const char* QJZephyrResetGnss::stateToString(int state) {
    switch (state) {
    case kDisconnected:
        return "Disconnected";
    case kConnected:
        return "Connected";
    case kResetPending:
        return "ResetPending";
    default:
        return "StateUnknown";
    }
}

const char* QJZephyrResetGnss::eventToString(int event) {
    static const char* names[] = {"Enter",
                                  "Exit",
                                  "BasebandConnected",
                                  "BasebandDisconnected",
                                  "LocationServiceEnabled",
                                  "LocationServiceDisabled",
                                  "ResetRetry",
                                  "ResetComplete",
                                  "RetryTimer"};
    return event >= 0 && event < int(std::size(names)) ? names[event] : "EventUnknown";
}

// ---- inter-RAT assertion ----

QJZephyrGnssIratState::QJZephyrGnssIratState(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJStateMachine<QJZephyrGnssIratState>(noDelete(this)), fUniverse(std::move(universe)) {
    PV_ASSERT_MSG(fUniverse != nullptr, "fUniverse should not be null");
    setStateHandler(kOff, &QJZephyrGnssIratState::off);
    setStateHandler(kWaitFirstFix, &QJZephyrGnssIratState::waitFirstFix);
    setStateHandler(kFirstFix, &QJZephyrGnssIratState::firstFix);
    setStateHandler(kRunning, &QJZephyrGnssIratState::running);
    setStateHandler(kRetainAssertion, &QJZephyrGnssIratState::retainAssertion);
    callbackQueue = queueOf(fUniverse);
    initialize(kOff);
}

void QJZephyrGnssIratState::gnssAssert(int32_t level) {
    QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"#irat,gnssAssert\", \"assertion\":%{public}d}", "", int(level));
    assertTelephony(fUniverse, kClient, level);
}

void QJZephyrGnssIratState::invalid(int event) {
    QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#Warning,#irat,GnssIratAssertion,invalid event\", "
                   "\"event\":%{public, location:escape_only}s}",
                   "", eventToString(event));
}

int QJZephyrGnssIratState::off(int event) {
    switch (event) {
    case kEnter:
        gnssAssert(1);
        break;
    case kEngage:
        return kWaitFirstFix;
    case kDisengage:
    case kFix:
    case kLpmTrigger:
    case kNoFix:
    case kRelease:
        invalid(event);
        break;
    default:
        break;
    }
    return kOff;
}

int QJZephyrGnssIratState::waitFirstFix(int event) {
    switch (event) {
    case kEnter:
        gnssAssert(3);
        setTimeoutEvent(kNoFix, kNoFixTimeout);
        break;
    case kExit:
        cancelTimeoutEvent(kNoFix);
        break;
    case kDisengage:
        return kOff;
    case kFix:
        return kFirstFix;
    case kNoFix:
        return kRunning;
    case kDisconnected:
        return kRetainAssertion;
    case kEngage:
    case kLpmTrigger:
    case kConnected:
    case kRelease:
        invalid(event);
        break;
    default:
        break;
    }
    return kWaitFirstFix;
}

int QJZephyrGnssIratState::firstFix(int event) {
    switch (event) {
    case kEnter:
        setTimeoutEvent(kLpmTrigger, kLpmTimeout);
        break;
    case kExit:
        cancelTimeoutEvent(kLpmTrigger);
        break;
    case kDisengage:
        return kOff;
    case kLpmTrigger:
        return kRunning;
    case kDisconnected:
        return kRetainAssertion;
    case kEngage:
    case kNoFix:
    case kConnected:
    case kRelease:
        invalid(event);
        break;
    default:
        break;
    }
    return kFirstFix;
}

int QJZephyrGnssIratState::running(int event) {
    switch (event) {
    case kEnter:
        gnssAssert(2);
        break;
    case kDisengage:
        return kOff;
    case kDisconnected:
        return kRetainAssertion;
    case kEngage:
    case kLpmTrigger:
    case kNoFix:
    case kConnected:
    case kRelease:
        invalid(event);
        break;
    default:
        break;
    }
    return kRunning;
}

int QJZephyrGnssIratState::retainAssertion(int event) {
    switch (event) {
    case kExit:
        cancelTimeoutEvent(kRelease);
        break;
    case kConnected:
        setTimeoutEvent(kRelease, kReleaseTimeout);
        break;
    case kRelease:
        return kOff;
    case kEngage:
        return kWaitFirstFix;
    case kFix:
    case kLpmTrigger:
    case kNoFix:
    case kDisconnected:
        invalid(event);
        break;
    default:
        break; // Enter keeps the last level; a disengage waits for the reconnection
    }
    return kRetainAssertion;
}

const char* QJZephyrGnssIratState::stateToString(int state) {
    static const char* names[] = {"Off", "WaitFirstFix", "FirstFix", "Running", "RetainAssertion"};
    return state >= 0 && state < int(std::size(names)) ? names[state] : "StateUnknown";
}

const char* QJZephyrGnssIratState::eventToString(int event) {
    static const char* names[] = {"Enter",      "Exit",  "Engage",       "Disengage", "Fix",
                                  "LpmTrigger", "NoFix", "Disconnected", "Connected", "Release"};
    return event >= 0 && event < int(std::size(names)) ? names[event] : "EventUnknown";
}

// ---- oscillator calibration ----

QJZephyrXoCalib::QJZephyrXoCalib(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)) {
    QJ_QMI_DEFAULT(
        "{\"msg%{public}.0s\":\"#xo XoCalib instantiated\", \"intervalBetweenCalibration\":%{public}d, "
        "\"durationOfCalibration\":%{public}d}",
        "", kIntervalBetweenCalibration, kDurationOfCalibration);
    PV_ASSERT_MSG(fUniverse != nullptr, "fUniverse should not be null");
    QJ_QMI_DEFAULT("fCallbackqueue created");
    using namespace PVBackgroundActivityCriteria;
    PVDictionaryRef criteria = PVDictionary::create({
        {kInterval, PVNumber::createDouble(double(kIntervalBetweenCalibration))},
        {kRepeating, PVBoolean::trueValue()},
        {kPriority, PVString::create(kPriorityMaintenance)},
        {kAllowBattery, PVBoolean::falseValue()},
    });
    PVBackgroundActivityScheduler::registerActivity(
        kActivityName, criteria,
        [universe = fUniverse](const PVBackgroundActivityRef& activity) { processActivity(universe, activity); });
}

QJZephyrXoCalib::~QJZephyrXoCalib() {
    PVBackgroundActivityScheduler::unregisterActivity(kActivityName);
}

void QJZephyrXoCalib::processActivity(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                      const PVBackgroundActivityRef& activity) {
    if (!activity) {
        QJ_QMI_ERROR("{\"msg%{public}.0s\":\"#xo,activity is nil\"}", "");
        return;
    }
    const int state = activity->state();
    QJ_QMI_DEBUG(
        "{\"msg%{public}.0s\":\"#xo process_Activity\", \"activity\":%{public, location:escape_only}s, "
        "\"state\":%{public}d}",
        "", kActivityName, state);
    if (state == kPVBackgroundActivityStateCheckIn)
        return;
    if (state != kPVBackgroundActivityStateRun) {
        QJ_QMI_ERROR("{\"msg%{public}.0s\":\"#xo,unexpectedActivityState\", \"activity\":%{public, "
                     "location:escape_only}s, \"state\":%{public}d}",
                     "", kActivityName, state);
        return;
    }
    scheduleCalibration(universe);
    if (!activity->setState(kPVBackgroundActivityStateDone))
        QJ_QMI_ERROR("{\"msg%{public}.0s\":\"#xo,failedToSetState\", \"activity\":%{public, "
                     "location:escape_only}s, \"state\":%{public}d}",
                     "", kActivityName, int(kPVBackgroundActivityStateRun));
}

void QJZephyrXoCalib::scheduleCalibration(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    PVDispatchQueueRef queue = queueOf(universe);
    if (!queue) {
        QJ_QMI_ERROR("{\"msg%{public}.0s\":\"callbackQueue is null, cannot schedule XO calibration\"}", "");
        return;
    }
    queue->async([universe] { assertModemhub(universe, 3); });
    queue->after(PVDispatchTimeAfter(int64_t(kDurationOfCalibration) * 1000000000ll),
                 [universe] { assertModemhub(universe, 1); });
}

void QJZephyrXoCalib::assertModemhub(const std::shared_ptr<QJIntersiloUniverse>& universe, int32_t level) {
    QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#xo,assertModemhub\", \"level\":%{public}d}", "", int(level));
    assertTelephony(universe, kClient, level);
}
