/*
 * Exercises the passing of GNSS time to the system: fixes are counted until a series may start,
 * the device is asked for pulses one by one, and an accepted answer goes to the time service and
 * leaves a record with which later fixes are restamped. The object moves between NotAllowedState,
 * IdleState and ActiveState, driven by start and stop, fixes, device answers and timers. A fake
 * device records the commands and holds the callbacks, a virtual clock fires the timers, and work
 * runs on the silo and is drained before results are read. The last tests feed pulse values
 * straight to the static functions that check a pulse and turn it into a record.
 */
#include "Daemon/Positioning/GPS/Components/QJGnssTimeTransfer.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceFacade.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochRecords.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/TimeService/PVTimeService.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include <string>
#include <vector>

namespace {

// Hardware 80 supports time transfer; with 52, create() returns null even when the setting does
// not forbid it.
constexpr QJPlatformInfo::Hardware kTimeTransferHardware = 80;
constexpr QJPlatformInfo::Hardware kNoTimeTransferHardware = 52;
constexpr uint64_t kNs = 1000000000ull;
constexpr uint64_t kWeekNs = 604800ull * kNs;

// The device side of time transfer: records the commands and answers as the daemon device does (the
// state callback at once on start; pulses when the test says so).
class FakeDevice final : public QJGnssUnknownDevice {
public:
    std::vector<std::string> calls;
    // Both callbacks are kept after stopTimeTransfer, so a test can deliver an answer late, or to
    // an object that is already gone.
    TimeTransferStateCallback state;
    TimeTransferCallback pulse;
    void startTimeTransfer(TimeTransferStateCallback s, TimeTransferCallback p) override {
        calls.push_back("start");
        state = std::move(s);
        pulse = std::move(p);
        // Called from inside the start command, so the time transfer has to cope with this
        // callback before the command returns. Both callbacks are stored first, as the reaction to
        // this one may lead to further commands.
        state(true);
    }
    void stopTimeTransfer() override { calls.push_back("stop"); }
    void timeTransferPulse() override { calls.push_back("pulse"); }
    size_t count(const std::string& what) const {
        return size_t(std::count(calls.begin(), calls.end(), what));
    }
};

class TimeTransferTests : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    // One day after the build time, because pulses dated too long before the build are refused.
    // goodPulse is made from the current time and so passes that test.
    pvtest::VirtualClockScope clock{QJCommonGetBuildTime() + 86400};
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("TimeTransferTestsSilo");
    std::shared_ptr<QJIntersiloUniverse> universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    FakeDevice device;
    std::unique_ptr<QJGnssTimeTransfer> tt;

    void SetUp() override {
        QJPlatformInfo::resetCachesForTesting(kTimeTransferHardware);
        pvsim::TimeService::reset();
    }
    void TearDown() override {
        onSilo([&] { tt.reset(); });
        for (const char* key : {"GPSTTAllowed", "GPSTTNumPulses", "GPSTTInterval", "GPSTTRepeatInterval"})
            QJDaemonSettings::instance()->remove(key);
        QJPlatformInfo::resetCachesForTesting();
        pvsim::TimeService::reset();
    }
    template <class F> void onSilo(F&& f) {
        silo->sync(std::forward<F>(f));
        pvtest::drain();
    }
    void make() {
        onSilo([&] {
            // The command runs at once on the fake device, and true reports that it was taken.
            // After a drain, device.calls therefore holds what was asked for, in order.
            tt = QJGnssTimeTransfer::create(universe, [this](QJGnssDeviceCommand command) {
                command(device);
                return true;
            });
        });
    }
    std::string state() {
        std::string name;
        onSilo([&] { name = tt->stateName(); });
        return name;
    }
    // An authentic fix (imag 0), counted by the time transfer.
    void fix(int n = 1) {
        for (int i = 0; i < n; ++i)
            onSilo([&] {
                // Each fix has its own onSilo call, so device commands posted by one fix have run
                // before the next is counted.
                GNSS::PerEpochData epoch;
                epoch.imag = 0;
                tt->adjustLocationTimestamps(epoch);
            });
    }
    // A pulse the device would send for now: GPS time of the current absolute time, ticks around now.
    static GNSS::TimeTransferPulseTime goodPulse(float uncertaintyNs = 1000) {
        GNSS::TimeTransferPulseTime p;
        // Absolute time plus the epoch distance of 662342400 s plus 18 leap seconds is GPS time.
        // makePulseRecord takes the same amounts off again, so the record's UTC is the moment of
        // this call.
        p.gpsTimeNs = uint64_t((PVAbsoluteTimeGetCurrent() + 662342400.0 + 18) * 1e9);
        p.uncertaintyNs = uncertaintyNs;
        p.leapSecondsValid = true;
        p.leapSeconds = 18;
        p.receiverClock = 5;
        p.biasNs = 0;
        // The processor time of a pulse is the midpoint of its two ticks, here 500 ticks before
        // now. Their order matters, as reversed ticks make a pulse invalid.
        p.ticksAfter = PVMachAbsoluteTime();
        p.ticksBefore = p.ticksAfter - 1000;
        p.timeSource = GNSS::TimeSourceGnssValidPos;
        return p;
    }
    void answer(const GNSS::TimeTransferPulseTime& p) {
        // Uses the callback stored by the last start command, so the object must have started the
        // device before a test answers.
        onSilo([&] { device.pulse(p); });
    }
    // From start to the first pulse request of a series.
    void toActive() {
        make();
        // Six authentic fixes are enough to start a series, even with no time between them. The
        // assertion below leaves just this helper: if it fails, the calling test still goes on.
        onSilo([&] { tt->start(); });
        fix(6);
        ASSERT_EQ(state(), "ActiveState");
    }
};

TEST_F(TimeTransferTests, SettingsAndWhereTimeTransferExists) {
    struct Case {
        const char* key;
        double value;
        int32_t pulses;
        double interval, repeat;
    };
    // A pulse count of 3 is raised to 5 and an interval of 1.0 to 2.0, while 7 and 3.5 are kept. A
    // repeat interval of 0 gives 420, the same as with no setting.
    const Case cases[] = {
        {nullptr, 0, 10, 2.0, 420},
        {"GPSTTNumPulses", 3, 5, 2.0, 420},
        {"GPSTTNumPulses", 7, 7, 2.0, 420},
        {"GPSTTInterval", 1.0, 10, 2.0, 420},
        {"GPSTTInterval", 3.5, 10, 3.5, 420},
        {"GPSTTRepeatInterval", 0, 10, 2.0, 420},
        {"GPSTTRepeatInterval", 100, 10, 2.0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key ? c.key : "defaults");
        if (c.key && std::string(c.key) == "GPSTTInterval")
            QJDaemonSettings::instance()->set(c.key, c.value);
        else if (c.key)
            QJDaemonSettings::instance()->set(c.key, int(c.value));
        make();
        ASSERT_NE(tt, nullptr);
        EXPECT_EQ(tt->pulsesPerSeries(), c.pulses);
        EXPECT_DOUBLE_EQ(tt->pulseInterval(), c.interval);
        EXPECT_DOUBLE_EQ(tt->repeatInterval(), c.repeat);
        EXPECT_STREQ(tt->stateName(), "NotAllowedState");
        onSilo([&] { tt.reset(); });
        if (c.key)
            QJDaemonSettings::instance()->remove(c.key);
    }
    pvtest::LogCapture log;
    QJDaemonSettings::instance()->set("GPSTTAllowed", 0);
    make();
    EXPECT_EQ(tt, nullptr);
    EXPECT_TRUE(log.contains("#tt,create,isGpsTTAllowed,0"));
    // The setting is removed before the hardware changes, so that the second null can come from
    // the platform alone.
    QJDaemonSettings::instance()->remove("GPSTTAllowed");
    QJPlatformInfo::resetCachesForTesting(kNoTimeTransferHardware);
    make();
    EXPECT_EQ(tt, nullptr);
    EXPECT_TRUE(log.contains("#warning,#tt,NotSupportByPlatform"));
}

TEST_F(TimeTransferTests, ASeriesStartsAtTheSixthFixAndPulsesGoToTheTimeService) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    make();
    onSilo([&] { tt->start(); });
    EXPECT_EQ(state(), "IdleState");
    EXPECT_EQ(device.count("start"), 1u) << "no series ran yet: due at once";
    // Five fixes change nothing; the sixth starts the device a second time, reaches ActiveState
    // and asks for the first pulse, all without the clock moving.
    fix(5);
    EXPECT_EQ(device.count("start"), 1u);
    EXPECT_EQ(state(), "IdleState");
    fix();
    EXPECT_TRUE(log.contains("#tt, onFix, enabling"));
    EXPECT_EQ(device.count("start"), 2u);
    EXPECT_EQ(state(), "ActiveState");
    EXPECT_EQ(device.count("pulse"), 1u);
    for (int n : {1, 2, 3, 4, 5, 6})
        EXPECT_TRUE(log.contains("\"NumFixesFromStart\":" + std::to_string(n) + "}"));

    // Ten pulses need nine waits of 2 s: after each answer but the last, the next request comes
    // once the interval has passed. The tenth answer ends the series at once and stops the device.
    for (int i = 1; i <= 10; ++i) {
        answer(goodPulse());
        if (i < 10) {
            clock.advance(2.0);
            EXPECT_EQ(device.count("pulse"), size_t(i + 1));
        }
    }
    EXPECT_EQ(state(), "IdleState");
    EXPECT_EQ(device.count("stop"), 1u);
    auto pulses = pvsim::TimeService::journal();
    ASSERT_EQ(pulses.size(), 10u);
    EXPECT_EQ(pulses[0].uncertaintyNs, 1000u + 1000000u); // the margin of this hardware
    EXPECT_EQ(pulses[0].source, "TimeSourceGnssValidPos");
    EXPECT_NEAR(double(pulses[0].utcNs), (QJCommonGetBuildTime() + 86400) * 1e9, 1e4);
    EXPECT_TRUE(log.contains("\"sent to timed\":1}"));
    // The next series is due 420 s after this one began; fix counts from 7 to 99 are not logged.
    EXPECT_TRUE(log.contains("#tt, timer setNextFireAfterDelay, 402.000000"));
    // The nine waits used up 18 of the 420 s, which gives the 402 in the line above.
    fix(100);
    EXPECT_FALSE(log.contains("\"NumFixesFromStart\":50}"));
    EXPECT_TRUE(log.contains("\"NumFixesFromStart\":100}"));
}

// Each 30-second retry starts the count of fixes again: fixes slower than six in 30 s never start a series.
TEST_F(TimeTransferTests, FixesSlowerThanSixInThirtySecondsNeverStartASeries) {
    make();
    onSilo([&] { tt->start(); });
    // The retries come at 30, 60, 90 and 120 s. The fixes after the first retry fall at 30, 36,
    // 42, 48 and 54 s, so the count gets to five and is then reset before it can reach six.
    for (int i = 0; i < 20; ++i) {
        clock.advance(6.0);
        fix();
    }
    EXPECT_EQ(state(), "IdleState");
    EXPECT_EQ(device.count("pulse"), 0u);
    EXPECT_EQ(device.count("start"), 5u) << "once at start and once at each of the four retries";
    // The fix at 120 s came just after the fourth retry and counts as the first, so the sixth
    // comes at 125 s. The loop ends one second later, before the missing answer would end the
    // series after 2 s.
    for (int i = 0; i < 6; ++i) {
        clock.advance(1.0);
        fix();
    }
    EXPECT_EQ(state(), "ActiveState") << "six fixes within one retry period";
}

TEST_F(TimeTransferTests, MissingLateAndDoubleAnswers) {
    toActive();
    pvtest::LogCapture log;
    clock.advance(2.0); // no answer to the first pulse
    EXPECT_TRUE(log.contains("#tt, did not receive a response to the previous pulse.  Stopping."));
    EXPECT_EQ(device.count("stop"), 1u);
    EXPECT_EQ(state(), "IdleState");
    // The fake device still holds the callback after its stop. With no series active the answer is
    // dropped, and the time service gets nothing.
    answer(goodPulse()); // arrives after the series ended
    EXPECT_TRUE(log.contains("#tt, dropped data"));
    EXPECT_TRUE(pvsim::TimeService::journal().empty());

    // stop() leads to NotAllowedState, whereas the end of a series returns to IdleState. After it,
    // start() and six more fixes are needed for the next series.
    onSilo([&] { tt->stop(); });
    EXPECT_EQ(state(), "NotAllowedState");
    device.calls.clear();
    onSilo([&] { tt->start(); });
    fix(6);
    ASSERT_EQ(state(), "ActiveState");
    answer(goodPulse());
    log.clear();
    answer(goodPulse()); // a second answer to the same request
    EXPECT_TRUE(log.contains("#tt, received data when not expecting.  Stopping"));
    EXPECT_EQ(device.count("stop"), 1u);
    // An unexpected answer asks the device to stop but does not change the state by itself.
    // IdleState follows when the device reports through the state callback that it is disabled.
    EXPECT_EQ(state(), "ActiveState");
    onSilo([&] { device.state(false); });
    EXPECT_TRUE(log.contains("#tt disabled"));
    EXPECT_EQ(state(), "IdleState");
}

TEST_F(TimeTransferTests, ImplausiblePulsesAreNotSent) {
    struct Case {
        const char* name;
        GNSS::TimeTransferPulseTime pulse;
        const char* logged;
    };
    auto eightDays = goodPulse();
    // Eight days past the extended ephemeris time is refused, while the six days used further down
    // are accepted, so the limit lies between the two.
    eightDays.extendedEphemerisGpsTimeNs = eightDays.gpsTimeNs - 8 * 86400 * kNs;
    auto invalid = goodPulse();
    invalid.timeSource = 0;
    // Before the build's margin but inside the build's GPS week, which every valid pulse is: a fixed offset
    // from now falls before that week on some weekdays of the build and is then merely invalid.
    auto beforeBuild = goodPulse();
    const double weekStart = double(QJCommonGetBuildGpsWeek()) * 604800.0;
    const double marginStart = QJCommonGetBuildTime() - 259200.0 + 662342400.0 + 18;
    ASSERT_LT(weekStart, marginStart);
    // The midpoint lies after the start of the week, so the pulse is valid, but earlier than three
    // days (259200 s) before the build, so it is refused for its date.
    beforeBuild.gpsTimeNs = uint64_t((weekStart + marginStart) / 2 * 1e9);
    const Case cases[] = {
        {"eight days after the extended ephemeris", eightDays, "#Warning,#tt,NotSettingTime,GpsWeek,"},
        {"invalid", invalid, "#tt,#warning,invalid TT pulse received; ignoring."},
        {"before the build", beforeBuild, "#Warning,#tt,imag,1,NotSettingTime,Gpsweek,"},
    };
    toActive();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pvtest::LogCapture log;
        answer(c.pulse);
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_TRUE(log.contains("\"sent to timed\":0}"));
        // A refused pulse does not end the series: after 2 s the next one is requested, so the
        // following answer is again an expected one.
        clock.advance(2.0);
    }
    auto withinWeek = goodPulse();
    withinWeek.extendedEphemerisGpsTimeNs = withinWeek.gpsTimeNs - 6 * 86400 * kNs;
    answer(withinWeek);
    EXPECT_EQ(pvsim::TimeService::journal().size(), 1u);
    clock.advance(2.0);
    // A fix judged not authentic makes the next pulses suspect.
    onSilo([&] {
        GNSS::PerEpochData epoch;
        // This fix comes between a request and its answer. An otherwise good pulse is then
        // ignored, and the journal stays at one entry.
        epoch.imag = 2;
        tt->adjustLocationTimestamps(epoch);
    });
    pvtest::LogCapture log;
    answer(goodPulse());
    EXPECT_TRUE(log.contains("#tt,#warning,#imag,ignoring TT pulse"));
    EXPECT_EQ(pvsim::TimeService::journal().size(), 1u);
}

TEST_F(TimeTransferTests, FixesAreRetimedFromAFreshPreciseRecord) {
    struct Case {
        const char* name;
        float uncertaintyNs;
        double age;      // of the pulse when the fix comes
        double measured; // seconds before now that the fix was measured (negative: in the future)
        bool retimed;
        bool recordKept;
        const char* logged;
    };
    // The first three rows show the limits: an age of 1199 s passes and 1200 s does not, an
    // uncertainty of 1 ms passes and 2 ms does not. A fix that seems to be measured in the future
    // is the one row that also clears the record.
    const Case cases[] = {
        {"1199 s old, 1 ms", 1e6f, 1199, 0.8, true, true, "locationTimestampGps"},
        {"1200 s old", 1e6f, 1200, 0.8, false, true, "delay,0.000000000"},
        {"2 ms uncertain", 2e6f, 10, 0.8, false, true, "delay,0.000000000"},
        {"measured 12 s ago", 1e6f, 10, 12, false, true, "#Warning,#tt,excessive mach time delay,12.0000"},
        {"measured in the future", 1e6f, 10, -1, false, false, "out of bounds estimatedMachTimeOfFix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        toActive();
        const auto pulse = goodPulse(c.uncertaintyNs);
        answer(pulse);
        ASSERT_TRUE(tt->pulseRecord().isSet());
        const auto record = tt->pulseRecord();
        // While the clock runs on, later pulse requests go unanswered and the series ends, but the
        // record stays available for fixes.
        clock.advance(c.age);
        const double machNow = double(PVMachAbsoluteTime()) * 1e-9;
        // The distance between UTC and processor time at the pulse. Adding it to a processor time
        // gives the absolute time of the same moment, so from pvTimeGps the time transfer has to
        // get back to machNow - measured.
        const double offset = double(record.utcNs - int64_t(record.processorTime * 1e9)) * 1e-9;
        GNSS::PerEpochData epoch;
        epoch.imag = 0;
        epoch.pvTimeGps = machNow - c.measured + offset;
        // 1, 2 and 3 are marks: finding them unchanged proves that none of the three times was
        // touched when the fix is not to be restamped.
        epoch.time.pvTime = 1;
        epoch.time.machTime = 2;
        epoch.time.machContinuousTime = 3;
        pvtest::LogCapture log({}, kPVLogTypeDebug); // the fix's line is a debug line
        onSilo([&] { tt->adjustLocationTimestamps(epoch); });
        EXPECT_TRUE(log.contains("#tt,TimestampAdjust,"));
        EXPECT_TRUE(log.contains(c.logged));
        if (c.retimed) {
            EXPECT_NEAR(epoch.time.machTime, machNow - c.measured, 1e-5);
            EXPECT_NEAR(epoch.time.pvTime, PVAbsoluteTimeGetCurrent() - c.measured, 1e-5);
            EXPECT_NEAR(epoch.time.machContinuousTime, QJCommonGetMachContinuousTimeSeconds() - c.measured,
                        1e-5);
        } else {
            EXPECT_EQ(epoch.time.pvTime, 1);
            EXPECT_EQ(epoch.time.machTime, 2);
            EXPECT_EQ(epoch.time.machContinuousTime, 3);
        }
        EXPECT_EQ(tt->pulseRecord().isSet(), c.recordKept);
        // Each row works with a new object, since a record or a running series left over from the
        // last row would change the result.
        onSilo([&] { tt.reset(); });
        device.calls.clear();
    }
}

TEST_F(TimeTransferTests, NothingReachesADestroyedTimeTransfer) {
    toActive();
    // This answer meets the pending request, so the one inside the sync below is not asked for.
    answer(goodPulse());
    // Both steps share one sync, so the posted stop command cannot run in between. In two separate
    // calls it would reach the device while the object still exists.
    silo->sync([&] {
        device.pulse(goodPulse()); // an answer not asked for posts the stop command...
        tt.reset();                // ... which dies with its object
    });
    pvtest::drain();
    EXPECT_EQ(device.count("stop"), 0u);
    // The device still holds the callbacks: they reach nothing.
    onSilo([&] {
        device.state(false);
        device.pulse(goodPulse());
    });
    // 60 s covers both the pulse interval and the 30-second retry, so a timer that outlived the
    // object would have fired by now. The single journal entry is from the first answer.
    clock.advance(60);
    EXPECT_EQ(pvsim::TimeService::journal().size(), 1u);
}

TEST(TimeTransferPulses, RandomPulseValuesNeitherWrapNorCrash) {
    pvtest::VirtualClockScope clock;
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 random(120);
    auto pick = [&](std::initializer_list<uint64_t> special) {
        std::vector<uint64_t> values(special);
        // About one value in three comes from the listed limits and the others from the whole
        // 64-bit range, as random numbers alone would hardly hit 0 or INT64_MAX.
        return random() % 3 == 0 ? values[random() % values.size()] : random();
    };
    for (int i = 0; i < 20000; ++i) {
        GNSS::TimeTransferPulseTime p;
        p.gpsTimeNs = pick({0, 1, uint64_t(INT64_MAX), uint64_t(INT64_MAX) + 1, UINT64_MAX});
        p.biasNs = int64_t(pick({0, uint64_t(INT64_MIN), uint64_t(INT64_MAX)}));
        p.leapSeconds = int32_t(pick({0, uint64_t(uint32_t(INT32_MIN)), uint64_t(INT32_MAX)}));
        p.leapSecondsValid = random() % 4 != 0;
        p.ticksBefore = pick({0, 1, UINT64_MAX});
        p.ticksAfter = pick({0, 1, UINT64_MAX});
        // Random bits rather than a random number, so that infinities, NaN and negative values can
        // turn up as the uncertainty too.
        uint32_t bits = uint32_t(random());
        std::memcpy(&p.uncertaintyNs, &bits, sizeof bits);
        p.timeSource = int32_t(random() % 7) - 1;
        // The result is ignored, as the call merely has to return whatever the input. A record is
        // then made from invalid pulses as well, so makePulseRecord cannot rely on this check
        // having passed.
        QJGnssTimeTransfer::isPulseValid(p);
        const auto record = QJGnssTimeTransfer::makePulseRecord(p);
        if (!record.isSet())
            continue;
        // A record keeps what the arithmetic gave, exactly: UTC = GPS - epoch distance - bias - leap.
        __int128 utc = __int128(int64_t(p.gpsTimeNs)) - __int128(662342400ll) * 1000000000 - p.biasNs -
                       __int128(p.leapSeconds) * 1000000000;
        // The expected value is computed in 128 bits, where it cannot wrap, so equality also
        // proves that it fits the record. Pulses whose record came out unset were skipped above.
        ASSERT_EQ(__int128(record.utcNs), utc);
        ASSERT_TRUE(std::isfinite(record.processorTime));
    }
}

TEST(TimeTransferPulses, ValidityAndRecordsThatDoNotFit) {
    GNSS::TimeTransferPulseTime base;
    // Two weeks past the build week keeps the base clear of the lower limit on the date, so a case
    // that becomes invalid does so because of the field it changes.
    base.gpsTimeNs = uint64_t(QJCommonGetBuildGpsWeek() + 2) * kWeekNs;
    base.uncertaintyNs = 1000;
    base.leapSecondsValid = true;
    base.leapSeconds = 18;
    base.ticksBefore = 100;
    base.ticksAfter = 200;
    base.timeSource = 1;
    // A pulse record starts with no receiver clock (all ones) and no bias (the most negative value).
    base.receiverClock = 5;
    base.biasNs = 0;
    EXPECT_TRUE(QJGnssTimeTransfer::isPulseValid(base));
    struct Case {
        const char* name;
        void (*change)(GNSS::TimeTransferPulseTime&);
        // valid and recordSet are independent: reversed ticks are invalid but still make a record,
        // while an overflowing bias counts as valid but makes none. A caller that needs both has
        // to check both.
        bool valid;
        bool recordSet;
    };
    const Case cases[] = {
        {"no uncertainty", [](auto& p) { p.uncertaintyNs = 0; }, false, false},
        {"receiver clock all ones", [](auto& p) { p.receiverClock = UINT64_MAX; }, false, true},
        {"ticks reversed", [](auto& p) { std::swap(p.ticksBefore, p.ticksAfter); }, false, true},
        {"ticks too far apart", [](auto& p) { p.ticksAfter = p.ticksBefore + 1000001; }, false, true},
        {"no tick before", [](auto& p) { p.ticksBefore = 0; }, false, true},
        {"smallest bias", [](auto& p) { p.biasNs = INT64_MIN; }, false, false},
        {"leap seconds not valid", [](auto& p) { p.leapSecondsValid = false; }, false, false},
        {"unknown source", [](auto& p) { p.timeSource = 0; }, false, true},
        {"before the build week", [](auto& p) { p.gpsTimeNs = kWeekNs; }, false, true},
        // Values the GNSS daemon sent that would overflow the UTC time or the processor time.
        {"GPS time negative as int64", [](auto& p) { p.gpsTimeNs = uint64_t(INT64_MAX) + 1; }, true, false},
        {"bias overflowing", [](auto& p) { p.biasNs = INT64_MIN + 1; }, true, false},
        {"leap seconds overflowing",
         [](auto& p) {
             // The bias, about 8.22e18 ns, still leaves a difference that fits int64. INT32_MAX
             // leap seconds are about 2.15e18 ns more, and taking them off as well goes below
             // INT64_MIN, so this case tests the last subtraction.
             p.leapSeconds = INT32_MAX;
             p.biasNs = INT64_MAX - 1000000000000000000ll;
         },
         true, false},
        {"ticks beyond int64 nanoseconds",
         [](auto& p) {
             // The ticks are in order and 1000 apart, so the pulse is valid, yet both are far
             // beyond INT64_MAX and cannot become signed nanoseconds.
             p.ticksBefore = UINT64_MAX - 1000;
             p.ticksAfter = UINT64_MAX;
         },
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = base;
        c.change(p);
        EXPECT_EQ(QJGnssTimeTransfer::isPulseValid(p), c.valid);
        EXPECT_EQ(QJGnssTimeTransfer::makePulseRecord(p).isSet(), c.recordSet);
    }
    const auto record = QJGnssTimeTransfer::makePulseRecord(base);
    EXPECT_EQ(record.utcNs, int64_t(base.gpsTimeNs) - 662342400ll * 1000000000ll - 18ll * 1000000000ll);
    // The midpoint of ticks 100 and 200 is 150, at one nanosecond a tick.
    EXPECT_DOUBLE_EQ(record.processorTime, 150e-9);
}

} // namespace
