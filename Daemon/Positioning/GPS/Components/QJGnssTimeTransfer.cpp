/*
 * Runs series of time pulses with the GNSS device, hands accepted pulses to the time service and
 * uses the last one to re-time fixes. Three state objects (not allowed, idle, active) take the
 * events and return the next state, and the owner makes the switch. start() leads to idle, which
 * asks the device to enable time transfer; once it is enabled, a repeat is due and six fixes have
 * come, active requests the pulses one at a time. Idle and active share one timer. Posted commands
 * and callbacks hold a weak reference to the owner, so they do nothing after its destruction.
 */
#include "Daemon/Positioning/GPS/Components/QJGnssTimeTransfer.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceFacade.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochRecords.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Platform/TimeService/PVTimeService.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"

#include <cmath>
#include <map>

namespace {
constexpr uint64_t kWeekNs = 604800ull * 1000000000ull;
// Seconds from 6 January 1980 to 1 January 2001 (7666 days), in nanoseconds; subtracting it moves
// GPS time to the 2001 epoch.
constexpr int64_t kGpsEpochTo2001Ns = 662342400ll * 1000000000ll;
constexpr double kRetryDelay = 30.0;

double now() {
    return QJCommonGetMachContinuousTimeSeconds();
}

// A number without an entry gets the same name as 0.
const char* timeSourceName(int32_t source) {
    static const std::map<int32_t, const char*> kNames = {{0, "TimeSourceUnknown"},
                                                          {1, "TimeSourceGnss"},
                                                          {2, "TimeSourceGnssValidPos"},
                                                          {3, "TimeSourceBBTimeTransfer"},
                                                          {4, "TimeSourceBBTimeTagging"}};
    auto it = kNames.find(source);
    return it == kNames.end() ? "TimeSourceUnknown" : it->second;
}

// A non-negative float of nanoseconds as an integer, saturating instead of leaving the range.
uint64_t saturatingNs(float value) {
    const double v = double(value);
    // Written as "not greater" so that a value that is not a number gives 0 as well.
    if (!(v > 0))
        return 0;
    // The bound is 2^64 - 2048, the largest double below 2^64. Converting a double of 2^64 or more
    // to uint64_t would be undefined.
    if (v >= 18446744073709549568.0)
        return UINT64_MAX;
    return uint64_t(v);
}

#define TT_EVENT(text, state)                                                                                \
    SATD_LOG("{\"msg%{public}.0s\":\"" text "\", \"state\":\"%{public}s\"}", "", (state))
} // namespace

// ---- states ----

class QJGnssTimeTransfer::State {
public:
    // Keeps a plain reference: the owner holds the state and destroys it first, so the reference
    // stays good.
    explicit State(QJGnssTimeTransfer& owner) : fOwner(owner) {}
    virtual ~State() = default;
    virtual Kind kind() const = 0;
    virtual const char* name() const = 0;
    // Run once the state is current (what the state does on becoming current, and on leaving).
    virtual void enter() {}
    virtual void leave() {}
    virtual Kind start() = 0;
    virtual Kind timer() = 0;
    virtual Kind deviceTTState(bool enabled) = 0;
    // Default for states that expect no pulse: the data is dropped and the state stays.
    virtual Kind pulseTime(const GNSS::TimeTransferPulseTime& pulse) {
        TT_EVENT("#tt, dropped data", name());
        (void)pulse;
        return kind();
    }
    // Fixes are counted in every state, because the count lives in the owner and outlasts a state
    // change.
    virtual Kind onFix() {
        ++fOwner.fFixCount;
        return kind();
    }

protected:
    QJGnssTimeTransfer& fOwner;
};

class QJGnssTimeTransfer::NotAllowedState final : public State {
public:
    using State::State;
    Kind kind() const override { return Kind::NotAllowed; }
    const char* name() const override { return "NotAllowedState"; }
    Kind start() override {
        TT_EVENT("#tt, start event", name());
        // Not a number means that no series has run yet, which makes idle treat a repeat as due at
        // once.
        fOwner.fLastSeriesTime = std::numeric_limits<double>::quiet_NaN();
        fOwner.fFixCount = 0;
        return Kind::Idle;
    }
    Kind timer() override {
        TT_EVENT("#tt, spurious timer event", name());
        fOwner.disarmTimer();
        SATD_LOG("#tt, diable timer");
        return kind();
    }
    // A device that reports enabled here is told to stop, for example when the answer to an
    // earlier start command comes after stop().
    Kind deviceTTState(bool enabled) override {
        SATD_LOG(
            "{\"msg%{public}.0s\":\"#tt, device state\", \"state\":\"%{public}s\", \"enabled\":%{public}d}",
            "", name(), enabled);
        if (enabled)
            fOwner.stopTimeTransfer();
        return kind();
    }
};

// Waits for three things: the repeat time, six fixes and the device's report that time transfer is
// enabled. Both flags begin as false on each entry, since every state change builds a new object.
class QJGnssTimeTransfer::IdleState final : public State {
public:
    using State::State;
    Kind kind() const override { return Kind::Idle; }
    const char* name() const override { return "IdleState"; }
    void enter() override {
        const double last = fOwner.fLastSeriesTime;
        if (std::isfinite(last)) {
            // The interval runs from the start of one series to the start of the next. With 420 s
            // and a series begun 20 s ago the timer is set to 400 s; with less than 1 s left the
            // repeat counts as due now.
            const double remaining = fOwner.fRepeatInterval - (now() - last);
            if (remaining >= 1) {
                fOwner.armTimer(remaining);
                SATD_LOG("#tt, timer setNextFireAfterDelay, %f", remaining);
                return;
            }
        }
        fRepeatDue = true;
        fOwner.enableTT();
    }
    void leave() override {
        SATD_LOG("#tt, disable timer");
        fOwner.disarmTimer();
    }
    Kind start() override {
        TT_EVENT("#tt, spurious start event", name());
        return kind();
    }
    // Fires when the repeat is due, and again every 30 s while the device has not led to the
    // active state. It restarts the fix count, so the sixth fix can be reached again after an
    // earlier series.
    Kind timer() override {
        TT_EVENT("#tt, timer event", name());
        fRepeatDue = true;
        fOwner.fFixCount = 0;
        fOwner.enableTT();
        return kind();
    }
    Kind deviceTTState(bool enabled) override {
        SATD_LOG(
            "{\"msg%{public}.0s\":\"#tt, state event\", \"state\":\"%{public}s\", \"enabled\":%{public}d}",
            "", name(), enabled);
        // An enabled report that comes too early changes nothing. The sixth fix and the retry
        // timer send the start command again, which gives the device another occasion to report.
        return enabled && fRepeatDue && fFixesReached ? Kind::Active : kind();
    }
    Kind onFix() override {
        const uint32_t count = ++fOwner.fFixCount;
        if (count < 7 || count % 100 == 0)
            SATD_LOG("{\"msg%{public}.0s\":\"#tt, onFix\", \"state\":\"%{public}s\", "
                     "\"NumFixesFromStart\":%{public}u}",
                     "", name(), count);
        // Tests for equality so that the command goes out once per count, not with every later
        // fix.
        if (count == 6) {
            SATD_LOG("#tt, onFix, enabling");
            fFixesReached = true;
            fOwner.enableTT();
        }
        return kind();
    }

private:
    bool fRepeatDue = false;
    bool fFixesReached = false;
};

// Runs one series: request a pulse, wait for its answer, and request the next when the timer
// fires.
class QJGnssTimeTransfer::ActiveState final : public State {
public:
    using State::State;
    Kind kind() const override { return Kind::Active; }
    const char* name() const override { return "ActiveState"; }
    void enter() override {
        // Taken at the start of the series, so the repeat interval includes the time the series
        // itself takes.
        fOwner.fLastSeriesTime = now();
        fAwaitingPulse = false;
        fPulsesRequested = 0;
        requestPulse();
    }
    void leave() override {
        fOwner.disarmTimer();
        SATD_LOG("#tt, disable timer");
    }
    Kind start() override {
        TT_EVENT("#tt, spurious start event", name());
        return kind();
    }
    // The same timer paces the pulses and serves as their timeout. An answered pulse leads to the
    // next request; one still unanswered after a full interval ends the series.
    Kind timer() override {
        TT_EVENT("#tt, timer event", name());
        if (!fAwaitingPulse) {
            requestPulse();
            return kind();
        }
        SATD_LOG("#tt, did not receive a response to the previous pulse.  Stopping.");
        fOwner.stopTimeTransfer();
        return Kind::Idle;
    }
    Kind deviceTTState(bool enabled) override {
        SATD_LOG(
            "{\"msg%{public}.0s\":\"#tt, state event\", \"state\":\"%{public}s\", \"enabled\":%{public}d}",
            "", name(), enabled);
        if (!enabled) {
            SATD_LOG("#tt disabled");
            return Kind::Idle;
        }
        return kind();
    }
    Kind pulseTime(const GNSS::TimeTransferPulseTime& pulse) override;

private:
    void requestPulse() {
        // Marked as awaited before the command goes out, so the answer is matched to it however
        // soon it arrives.
        fAwaitingPulse = true;
        ++fPulsesRequested;
        fOwner.pulse();
    }
    bool fAwaitingPulse = false;
    int32_t fPulsesRequested = 0;
};

// Checks an answer in several steps and, if it passes, stores it for re-timing and gives it to the
// time service. A rejected pulse still counts towards the series, so bad answers cannot prolong
// it.
QJGnssTimeTransfer::Kind
QJGnssTimeTransfer::ActiveState::pulseTime(const GNSS::TimeTransferPulseTime& pulse) {
    if (!fAwaitingPulse) {
        SATD_LOG("#tt, received data when not expecting.  Stopping");
        // The state stays active here; the device's disabled report then leads to idle.
        fOwner.stopTimeTransfer();
        return kind();
    }
    fAwaitingPulse = false;
    bool sent = false;
    bool rejected = !isPulseValid(pulse);
    if (!rejected) {
        // Splits the time into week and milliseconds of the week. A 64-bit count of nanoseconds
        // holds at most 30500 weeks, so both parts fit an int.
        const int week = int(pulse.gpsTimeNs / kWeekNs);
        const int towMs = int((pulse.gpsTimeNs % kWeekNs) / 1000000);
        if (QJCommonIsGpsTimeBeforeBuild(week, towMs)) {
            SATD_LOG("#Warning,#tt,imag,1,NotSettingTime,Gpsweek,%{public}d,GpsTowMs,%{public}d,BuildDate,%{"
                     "public}.0lf",
                     week, towMs, double(QJCommonGetBuildTime()));
            rejected = true;
        }
    }
    // Zero means that there is no extended ephemeris time to compare with, and the check is
    // skipped.
    if (!rejected && pulse.extendedEphemerisGpsTimeNs != 0) {
        const uint64_t gps = pulse.gpsTimeNs, ee = pulse.extendedEphemerisGpsTimeNs;
        const int week = int(gps / kWeekNs), eeWeek = int(ee / kWeekNs);
        // The pulse may lie from zero to exactly one week after the ephemeris time. The first
        // comparison also keeps the unsigned subtraction from wrapping.
        if (gps < ee || gps - ee > kWeekNs) {
            SATD_LOG("#Warning,#tt,NotSettingTime,GpsWeek,%{public}d,ExtEphGpsWeek,%{public}d", week, eeWeek);
            rejected = true;
        } else {
            SATD_LOG("#tt,GpsWeek,%{public}d,ExtEphGpsWeek,%{public}d", week, eeWeek);
        }
    }
    // Set from the last fix: any verdict other than authentic, undetermined included, blocks the
    // pulse.
    if (!rejected && fOwner.fSpoofing)
        rejected = true;
    if (rejected) {
        if (fOwner.fSpoofing)
            SATD_LOG("#tt,#warning,#imag,ignoring TT pulse");
        else
            SATD_LOG("#tt,#warning,invalid TT pulse received; ignoring.");
    } else {
        const PulseRecord record = makePulseRecord(pulse);
        // An unset record (no valid leap seconds, or a time out of range) leaves the earlier
        // record in use and sends nothing.
        if (record.isSet()) {
            fOwner.fPulseRecord = record;
            // Added to the pulse's own uncertainty: 0.1 ms on this hardware, 1 ms elsewhere. An
            // uncertainty of 500 ns is thus passed on as 100500 or 1000500; the sum saturates
            // instead of wrapping.
            const uint64_t margin = QJPlatformInfo::isHardware96Or97() ? 100000 : 1000000;
            const uint64_t unc = saturatingNs(record.uncertaintyNs);
            PVTimeServiceHandleGnssPulse(pulse.ticksBefore, pulse.ticksAfter, record.utcNs,
                                         unc > UINT64_MAX - margin ? UINT64_MAX : unc + margin,
                                         timeSourceName(pulse.timeSource));
            sent = true;
        }
    }
    SATD_LOG(
        "{\"msg%{public}.0s\":\"#tt,bbPulseTime\", \"gps time ns\":%{public}llu, \"bias ns\":%{public}lld, "
        "\"uncertainty\":%{public}f, \"leap seconds valid\":%{public}d, \"leap seconds\":%{public}d, "
        "\"receiver clock\":%{public}llu, \"time before pulse\":%{public}llu, \"time after "
        "pulse\":%{public}llu, "
        "\"sent to timed\":%{public}d}",
        "", (unsigned long long)pulse.gpsTimeNs, (long long)pulse.biasNs, double(pulse.uncertaintyNs),
        pulse.leapSecondsValid, pulse.leapSeconds, (unsigned long long)pulse.receiverClock,
        (unsigned long long)pulse.ticksBefore, (unsigned long long)pulse.ticksAfter, sent);
    // The last answer ends the series at once, without waiting for the timer.
    if (fPulsesRequested >= fOwner.fNumPulses) {
        fOwner.stopTimeTransfer();
        return Kind::Idle;
    }
    return kind();
}

// ---- the owner ----

std::unique_ptr<QJGnssTimeTransfer> QJGnssTimeTransfer::create(std::shared_ptr<QJIntersiloUniverse> universe,
                                                               QJSetCommandToExecute command) {
    if (!QJPlatformInfo::supportsGpsTimeTransfer()) {
        SATD_LOG("#warning,#tt,NotSupportByPlatform");
        return nullptr;
    }
    int allowedValue = 1;
    QJDaemonSettings::instance()->getExact("GPSTTAllowed", allowedValue);
    const bool allowed = allowedValue == 1;
    SATD_LOG("#tt,create,isGpsTTAllowed,%d", allowed);
    if (!allowed)
        return nullptr;
    return std::make_unique<QJGnssTimeTransfer>(std::move(universe), std::move(command));
}

QJGnssTimeTransfer::QJGnssTimeTransfer(std::shared_ptr<QJIntersiloUniverse> universe,
                                       QJSetCommandToExecute command)
    : fUniverse(std::move(universe)), fCommand(std::move(command)),
      fSelf(std::make_shared<QJGnssTimeTransfer*>(this)) {
    auto settings = QJDaemonSettings::instance();
    int pulses = 10;
    settings->getExact("GPSTTNumPulses", pulses);
    // Fewer than five pulses are raised to five.
    fNumPulses = pulses <= 5 ? 5 : pulses;
    int repeat = 420;
    // A repeat interval of zero or less is ignored and the member keeps its initial value.
    if (settings->getExact("GPSTTRepeatInterval", repeat) && repeat > 0)
        fRepeatInterval = repeat;
    double interval = 2.0;
    settings->getExact("GPSTTInterval", interval);
    // At least 2 s, since the interval is also the time a pulse has to be answered in. A value
    // that is not a number becomes 2 s too.
    fPulseInterval = interval < 2.0 || std::isnan(interval) ? 2.0 : interval;
    SATD_LOG("#tt, GPSTTNumPulses,%d", fNumPulses);
    SATD_LOG("#tt, GPSTTRepeatInterval,%.1lf", fRepeatInterval);
    SATD_LOG("#tt, GPSTTInterval,%.3lf", fPulseInterval);
    // Set directly, without enter(): nothing runs until start().
    fState = std::make_unique<NotAllowedState>(*this);
    fTimer = fUniverse->silo()->newTimer();
    // The handler holds a weak reference, so a timer call that comes after the owner is gone finds
    // nothing to call.
    std::weak_ptr<QJGnssTimeTransfer*> weak = fSelf;
    fTimer->setHandler([weak] {
        if (auto self = weak.lock())
            (*self)->timerFired();
    });
}

QJGnssTimeTransfer::~QJGnssTimeTransfer() {
    SATD_LOG("#tt, invalidating timer");
    // Goes first, so that the timer handler, posted commands and device callbacks see the object
    // as gone before the rest is torn down.
    fSelf.reset();
    fTimer->invalidate();
    fTimer.reset();
    fCommand = nullptr;
    // Destroyed without leave(), which would use the timer that has already been released.
    fState.reset();
}

const char* QJGnssTimeTransfer::stateName() const {
    return fState->name();
}

// Passes an event to the current state and follows the kind it returns. Events go through here so
// that a state does not replace itself while its own method is still running.
template <class F> void QJGnssTimeTransfer::handleEvent(F&& event) {
    State* before = fState.get();
    const Kind next = event(*before);
    // An event that already led somewhere else (through a nested event) has been handled there.
    if (fState.get() == before)
        changeState(next);
}

// Returning the current kind keeps the object with its flags and timer; a different kind builds a
// fresh one.
void QJGnssTimeTransfer::changeState(Kind kind) {
    if (kind == fState->kind())
        return;
    const std::string oldName = fState->name();
    // The old state disarms the timer before the new one may arm it; the other way round, the new
    // state's timer would be lost.
    fState->leave();
    fState.reset();
    switch (kind) {
    case Kind::NotAllowed:
        fState = std::make_unique<NotAllowedState>(*this);
        break;
    case Kind::Idle:
        fState = std::make_unique<IdleState>(*this);
        break;
    case Kind::Active:
        fState = std::make_unique<ActiveState>(*this);
        break;
    }
    SATD_LOG("#tt,currentState,%{public}s,newState,%{public}s", oldName.c_str(), fState->name());
    // Runs after the new state is in place, so that an event raised from enter() reaches the new
    // state.
    fState->enter();
}

void QJGnssTimeTransfer::start() {
    handleEvent([](State& s) { return s.start(); });
}

// Goes straight to the not allowed state from wherever it is; leaving idle or active disarms the
// timer.
void QJGnssTimeTransfer::stop() {
    TT_EVENT("#tt, stop event", fState->name());
    changeState(Kind::NotAllowed);
}

void QJGnssTimeTransfer::timerFired() {
    handleEvent([](State& s) { return s.timer(); });
}

void QJGnssTimeTransfer::deviceTTState(bool enabled) {
    handleEvent([enabled](State& s) { return s.deviceTTState(enabled); });
}

void QJGnssTimeTransfer::pulseTime(const GNSS::TimeTransferPulseTime& pulse) {
    handleEvent([&pulse](State& s) { return s.pulseTime(pulse); });
}

// The device keeps both callbacks beyond this call, so they reach the owner through the weak
// reference.
void QJGnssTimeTransfer::startTimeTransfer() {
    std::weak_ptr<QJGnssTimeTransfer*> weak = fSelf;
    postCommand(
        [weak](QJGnssDeviceFacade& device) {
            device.startTimeTransfer(
                [weak](bool enabled) {
                    if (auto s = weak.lock())
                        (*s)->deviceTTState(enabled);
                },
                [weak](GNSS::TimeTransferPulseTime pulse) {
                    if (auto s = weak.lock())
                        (*s)->pulseTime(pulse);
                });
        },
        "#tt, failed to send command to start time transfer");
}

void QJGnssTimeTransfer::stopTimeTransfer() {
    postCommand([](QJGnssDeviceFacade& device) { device.stopTimeTransfer(); },
                "#tt, failed to send command to stop time transfer");
}

// Runs after the current event has finished, and not at all once this object is gone.
void QJGnssTimeTransfer::postCommand(QJGnssDeviceCommand command, const char* failure) {
    std::weak_ptr<QJGnssTimeTransfer*> weak = fSelf;
    fUniverse->silo()->async([weak, command = std::move(command), failure]() mutable {
        auto self = weak.lock();
        if (!self)
            return;
        QJGnssTimeTransfer& tt = **self;
        if (!tt.fCommand || !tt.fCommand(std::move(command)))
            SATD_LOG_ERROR("%{public}s", failure);
    });
}

// The timer doubles as a retry: without a switch to active, idle sends the command again after 30
// s.
void QJGnssTimeTransfer::enableTT() {
    startTimeTransfer();
    armTimer(kRetryDelay);
    SATD_LOG("#tt, timer setNextFireAfterDelay, 30.0");
}

// Sent directly rather than posted. The timer is armed even if the command fails; the pulse then
// stays unanswered and the next timer event ends the series.
void QJGnssTimeTransfer::pulse() {
    const bool ok = fCommand && fCommand([](QJGnssDeviceFacade& device) { device.timeTransferPulse(); });
    if (!ok)
        SATD_LOG_ERROR("#tt, failed to send command to pulse");
    armTimer(fPulseInterval);
    SATD_LOG("#tt, timer setNextFireAfterDelay, %f", fPulseInterval);
}

void QJGnssTimeTransfer::armTimer(double delay) {
    fTimer->setNextFireAfterDelay(delay);
}

// Moves the fire time to never instead of invalidating, so the same timer can be armed again.
void QJGnssTimeTransfer::disarmTimer() {
    fTimer->setNextFireTime(kQJTimerNever);
}

bool QJGnssTimeTransfer::isPulseValid(const GNSS::TimeTransferPulseTime& p) {
    return p.isValid(); // the record's own rule (GnssTimeTransferPulse.cpp)
}

// Pairs the UTC time of a pulse with the processor time at which it happened. An unset record is
// returned when leap seconds are unknown or a value does not fit.
QJGnssTimeTransfer::PulseRecord
QJGnssTimeTransfer::makePulseRecord(const GNSS::TimeTransferPulseTime& pulse) {
    PulseRecord record;
    if (!pulse.leapSecondsValid || pulse.gpsTimeNs > uint64_t(std::numeric_limits<int64_t>::max()))
        return record;
    int64_t utc = 0, leapNs = 0;
    // GPS time less the epoch offset, the bias and the leap seconds, with each step checked for
    // overflow. A GPS time of 662342418 s with no bias and 18 leap seconds gives 0, the start of
    // 2001.
    const bool overflow = __builtin_sub_overflow(int64_t(pulse.gpsTimeNs), kGpsEpochTo2001Ns, &utc) ||
                          __builtin_sub_overflow(utc, pulse.biasNs, &utc) ||
                          __builtin_mul_overflow(int64_t(pulse.leapSeconds), int64_t(1000000000), &leapNs) ||
                          __builtin_sub_overflow(utc, leapNs, &utc);
    const double before = QJCommonMachTicksToSeconds(pulse.ticksBefore);
    const double after = QJCommonMachTicksToSeconds(pulse.ticksAfter);
    // The pulse lies between the two tick readings, so their midpoint is taken: 100.000 s and
    // 100.002 s give 100.001 s.
    const double processor = before + (after - before) * 0.5;
    // The re-timing takes the offset UTC - processor time in nanoseconds: both must fit an int64.
    const double processorNs = processor * 1e9;
    int64_t offset = 0;
    // The limit lies just below 2^63 (about 9.22e18), so the conversion to int64 on the next line
    // is in range.
    if (overflow || !std::isfinite(processorNs) || std::fabs(processorNs) >= 9.2e18 ||
        __builtin_sub_overflow(utc, int64_t(processorNs), &offset)) {
        SATD_LOG("#Warning,#tt,pulse time out of range,gpsNs,%{public}llu,bias,%{public}lld,leap,%{public}d",
                 (unsigned long long)pulse.gpsTimeNs, (long long)pulse.biasNs, pulse.leapSeconds);
        return record;
    }
    record.utcNs = utc;
    record.processorTime = processor;
    record.uncertaintyNs = pulse.uncertaintyNs;
    return record;
}

// Called for every fix: counts it, notes the spoofing verdict and, if a pulse record is set, works
// out when the fix happened on the processor's clocks.
void QJGnssTimeTransfer::adjustLocationTimestamps(GNSS::PerEpochData& epoch) {
    handleEvent([](State& s) { return s.onFix(); });
    fSpoofing = epoch.imag != 0;
    if (!fPulseRecord.isSet())
        return;
    const double machNow = QJCommonGetMachAbsoluteTimeSeconds();
    // Subtracts as integers first, so the difference is exact before it becomes a double. A pulse
    // at UTC 1000 s and processor time 400 s gives 600 s.
    const double offset = double(fPulseRecord.utcNs - int64_t(fPulseRecord.processorTime * 1e9)) *
                          1e-9; // fits: makePulseRecord
    double delay = 0;
    const double priorPvTime = epoch.time.pvTime;
    const double age = machNow - fPulseRecord.processorTime;
    // Copied because the record may be cleared below, before the log line uses the value.
    const float unc = fPulseRecord.uncertaintyNs;
    // The record is used for up to 20 minutes after its pulse and with an uncertainty below 2 ms;
    // otherwise the fix keeps its timestamps.
    if (age > 0 && age < 1200 && unc > 0 && unc < 2000000) {
        // With an offset of 600 s, a fix at 1050.0 s happened at processor time 450.0 s. If it is
        // now 450.3 s, the delay is 0.3 s.
        const double estimate = epoch.pvTimeGps - offset;
        if (estimate > 0 && machNow > estimate) {
            delay = machNow - estimate;
            if (delay < 10) {
                // All three clocks are set back by the same delay, so they describe the same
                // moment.
                epoch.time.machTime = estimate;
                epoch.time.pvTime = PVAbsoluteTimeGetCurrent() - delay;
                epoch.time.machContinuousTime = QJCommonGetMachContinuousTimeSeconds() - delay;
            } else {
                SATD_LOG("#Warning,#tt,excessive mach time delay,%{public}.4lf", delay);
            }
        } else {
            SATD_LOG("#Warning, #tt out of bounds estimatedMachTimeOfFix,%.4lf,machNow,%.4lf,possible bb "
                     "time adjusted",
                     estimate, machNow);
            // A fix that seems to lie in the future means the offset no longer holds. The record
            // is dropped, and later fixes stay unadjusted until a new pulse is accepted.
            fPulseRecord = PulseRecord{};
            delay = 0;
        }
    }
    // Every fix: a debug line.
    SATD_LOG_DEBUG(
        "#tt,TimestampAdjust,machTimeOfFix,%.4lf,machNow,%.4lf,delay,%.9lf,priorPvTime,%.4lf,"
        "adjustedPvTime,%.4lf,"
        "locationTimestampGps,%.4lf,bbTimeMinusMachtime,%.9lf,bbTimeUnc_ns,%lld,machContinuousTimeOfFix,"
        "%.4lf,"
        "imag,%d",
        epoch.time.machTime, machNow, delay, priorPvTime, epoch.time.pvTime, epoch.pvTimeGps, offset,
        (long long)saturatingNs(unc), epoch.time.machContinuousTime, fSpoofing);
}
