// The facade operations of the baseband-integrated controller against the simulated modem: what each
// assistance injection sends (or refuses), the time transfer with its pulse, and switching location
// services off. The requests are read back from the modem's journal.
#include "Daemon/Positioning/GPS/Zephyr/Tests/QJZephyrControllerFixture.h"

#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsMessages.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrMachines.h"
#include "Platform/Testing/PVDeviceProfileFile.h"

#include <cmath>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_zephyr_controller_facade_tests {

namespace {

using namespace zephyrtest;

constexpr double kNow = 700000000.0; // the virtual clock's start, seconds since 2001
// The wire carries Unix milliseconds while the clock counts seconds from 2001, and 978307200 is
// the number of seconds between the two epochs. So kNowMs is (700000000 + 978307200) * 1000 =
// 1678307200000.
constexpr uint64_t kNowMs = uint64_t((kNow + 978307200.0) * 1000.0);

// The tests share one pattern: write a device profile if the case needs one, connect, call the
// controller inside onQueue, then decode the journalled requests with record or only. The profile
// has to be in place before makeConnected, so a test that changes it destroys the controller and
// connects a new one.
class ZephyrFacadeTest : public ZephyrControllerTest {
protected:
    // A device with the baseband controller library's registry entry, with or without time transfer.
    void writeProfile(bool timeTransfer) {
        PVMutableDictionaryRef profile = PVMutableDictionary::create();
        profile->setValue(
            "Registry",
            PVArray::create({PVDictionary::create(
                {{"Name", PVString::create("baseband")}, {"Class", PVString::create("VeltrixBaseband")}})}));
        // The answer is left out rather than set to false, so the "without" case is a device that
        // has no such key at all.
        if (timeTransfer)
            profile->setValue("Answers",
                              PVDictionary::create({{"gps-time-transfer", PVBoolean::trueValue()}}));
        pvtest::writeDeviceProfile(root, profile);
        // Dropping the cached answers comes after the write. Values cached from an earlier profile
        // would otherwise outlive it, and a loop that switches time transfer on and off would keep
        // testing its first setting.
        QJPlatformInfo::resetCachesForTesting(hardware());
    }

    // The one TLV record of type T::kType of a request.
    template <class T> static T record(const QMIServiceMsgRef& message) {
        // Value-initialised, so a missing or wrongly sized TLV gives zeros after the failed check
        // instead of indeterminate fields. The check is an EXPECT because the fatal ASSERT macros
        // cannot be used in a function that returns a value. An absent TLV arrives here as an
        // empty byte vector.
        T value{};
        std::vector<uint8_t> bytes = tlvValue(message, T::kType);
        EXPECT_EQ(bytes.size(), qmi::TlvTraits<T>::kPackedSize) << "TLV " << int(T::kType);
        if (bytes.size() == qmi::TlvTraits<T>::kPackedSize)
            qmi::TlvTraits<T>::read(value, bytes.data());
        return value;
    }
    // Demands exactly one request with this id in the journal, so a test that sends the same
    // message repeatedly on one connection must clear the journal in between. With none it returns
    // a zeroed T, and with several it records the failure and decodes the last.
    template <class T> T only(uint16_t messageId) {
        auto sentOfId = requests(messageId);
        EXPECT_EQ(sentOfId.size(), 1u) << "requests of 0x" << std::hex << messageId;
        return sentOfId.empty() ? T{} : record<T>(sentOfId.back());
    }

    // Builds a fix whose numbers are all different, so that a field taken from the wrong source
    // shows up: ground altitude uncertainty 6, horizontal accuracy 12, and a vertical accuracy
    // chosen by the caller. The timestamp lies one second before the clock's start to tell the
    // fix's own time from the current time.
    static GNSS::DaemonLocation demLocation(int32_t type, double verticalAccuracy) {
        GNSS::DaemonLocation location;
        location.location.type = type;
        location.location.coordinate.latitude = 37.5;
        location.location.coordinate.longitude = -122.25;
        location.location.horizontalAccuracy = 12;
        location.location.verticalAccuracy = verticalAccuracy;
        location.location.timestamp = kNow - 1;
        location.locationPrivate.groundAltitude = 40;
        location.locationPrivate.groundAltitudeUncertainty = 6;
        return location;
    }
};

TEST_F(ZephyrFacadeTest, TimeAssistanceUncertaintyIsFlooredByTheTimeTransferSupport) {
    struct Case {
        bool timeTransfer;
        double uncertainty;
        uint32_t sentMs;
    };
    // The floor is 100 ms with time transfer and 1000 ms without. 0.05 s is 50 ms and is raised to
    // 100, while 0.5 s passes as 500 with support but becomes 1000 without it. 1.5 s is above both
    // floors and goes out as 1500.
    const Case cases[] = {{true, 0.05, 100}, {true, 0.5, 500}, {false, 0.5, 1000}, {false, 1.5, 1500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.timeTransfer << " " << c.uncertainty);
        writeProfile(c.timeTransfer);
        makeConnected();
        // The extra 0.9 ms makes truncation visible: the time becomes 1678307200000.9 ms, which
        // must go out as ...000, where rounding would give ...001.
        onQueue([&](QJZephyrController& z) { z.injectTimeAssistance(kNow + 0.0009, c.uncertainty); });
        auto sent = only<pds::tlv::absoluteRefTime>(pds::injectAbsTimeRef::kMessageId);
        EXPECT_EQ(sent.uncertaintyMs, c.sentMs);
        EXPECT_EQ(sent.utcTimeMs, kNowMs); // truncated, not rounded
        EXPECT_EQ(sent.timeBase, 1);
        EXPECT_FALSE(sent.force);
        destroy();
    }
}

TEST_F(ZephyrFacadeTest, TimeAssistanceWithoutTimeOrUncertaintySendsNothing) {
    makeConnected();
    onQueue([](QJZephyrController& z) {
        z.injectTimeAssistance(0, 1);
        z.injectTimeAssistance(kNow, 0);
        // NaN needs its own case because every ordered comparison with it is false, so a plain
        // "uncertainty <= 0" test would let it through.
        z.injectTimeAssistance(kNow, std::nan(""));
    });
    EXPECT_TRUE(requests(pds::injectAbsTimeRef::kMessageId).empty());
    EXPECT_EQ(log.count("#gnss Invalid time assistance"), 3u);
}

TEST_F(ZephyrFacadeTest, DirectionOfTravelNeedsCourseAndAnUncertaintyAboveOneHundredth) {
    makeConnected();
    QJGpsAssistant_Type::DirectionOfTravelAssistance dot;
    dot.machContinuousTime = QJCommonGetMachContinuousTimeSeconds() - 2; // two seconds ago
    // Course 0 is a valid direction, so this first refusal rests on the uncertainty alone: 0.01 is
    // the excluded bound. The second attempt turns this round, with a good uncertainty of 3 and a
    // negative course.
    dot.azimuth = 0;
    dot.azimuthUncertainty = 0.01;
    onQueue([&](QJZephyrController& z) { z.injectAssistanceMapVector(dot); });
    dot.azimuth = -1;
    dot.azimuthUncertainty = 3;
    onQueue([&](QJZephyrController& z) { z.injectAssistanceMapVector(dot); });
    EXPECT_TRUE(requests(pds::setInjectDirectionOfTravel::kMessageId).empty());
    EXPECT_EQ(log.count("DOT,invalid assistance"), 2u);

    dot.azimuth = 0;
    dot.azimuthUncertainty = 0.02;
    onQueue([&](QJZephyrController& z) { z.injectAssistanceMapVector(dot); });
    auto sent = only<pds::tlv::directionOfTravelData>(pds::setInjectDirectionOfTravel::kMessageId);
    EXPECT_EQ(sent.timeType, 0u);
    // The input is a continuous-clock reading, and the request needs wall time, so the age of the
    // reading is subtracted from the current time. Here that is 6 s after the start less 2 s of
    // age, or kNowMs + 4000.
    EXPECT_EQ(sent.timestampMs, kNowMs + 6000 - 2000); // the connection took 6 s of the clock
    EXPECT_EQ(sent.course, 0.0f);
    EXPECT_EQ(sent.courseUncertainty, 0.02f);
    EXPECT_EQ(sent.reliability, 3);
}

TEST_F(ZephyrFacadeTest, MapMatchedEllipseBecomesItsCircularOneSigmaUncertainty) {
    makeConnected();
    QJGpsAssistant_Type::MapMatchedPositionAssistance mmp;
    mmp.machContinuousTime = QJCommonGetMachContinuousTimeSeconds();
    mmp.latitude = 37.5;
    mmp.longitude = -122.25;
    mmp.semiMajorAxis = 4;
    mmp.semiMinorAxis = 3;
    mmp.azimuth = 30;
    onQueue([&](QJZephyrController& z) { z.injectMapMatchedPosition(mmp); });
    auto sent = requests(pds::injectPositionData::kMessageId);
    ASSERT_EQ(sent.size(), 1u);
    // The expected value equals sqrt(4 * 4 + 3 * 3) / 2.45 = 5 / 2.45 = 2.0408. The ellipse record
    // further down still carries the axes 4 and 3 unscaled, so the division applies to the
    // circular figure alone.
    EXPECT_NEAR(record<pds::tlv::injectedPositionHorizUnc>(sent[0]).uncertainty, 2.0408, 1e-4);
    // The test sets no altitude, yet the vertical fields are sent all the same: an uncertainty of
    // 3000 together with a vertical reliability of 0, against 3 for the horizontal part.
    EXPECT_EQ(record<pds::tlv::injectedPositionVertUnc>(sent[0]).uncertainty, 3000.0f);
    EXPECT_EQ(record<pds::tlv::injectedPositionHorizConf>(sent[0]).confidence, 95);
    EXPECT_EQ(record<pds::tlv::injectedPositionVertConf>(sent[0]).confidence, 68);
    EXPECT_EQ(record<pds::tlv::injectedPositionSource>(sent[0]).source, 7);
    auto reliability = record<pds::tlv::injectedPositionReliability>(sent[0]);
    EXPECT_EQ(reliability.horizontal, 3);
    EXPECT_EQ(reliability.vertical, 0);
    auto ellipse = record<pds::tlv::injectedPositionHorzUncerEllipse>(sent[0]);
    EXPECT_EQ(ellipse.semiMajor, 4.0f);
    EXPECT_EQ(ellipse.semiMinor, 3.0f);
    EXPECT_EQ(ellipse.azimuth, 30.0f);
    EXPECT_TRUE(log.contains("#mmp injectMapMatchedPosition"));
}

TEST_F(ZephyrFacadeTest, MotionActivitiesMapToTheEngineMotionStates) {
    struct Case {
        int32_t type;
        QJMotionActivity::Confidence confidence;
        QJMotionActivity::MountedState mount;
        uint32_t state, mode, subMode;
        float probability;
    };
    using A = QJMotionActivity;
    // Neither the type nor the confidence decides a row alone. Type 4 changes mode, sub-mode and
    // probability between low and medium confidence, while low confidence gives 90 for type 4 but
    // 99.99 for type 1. The value 18240 does not fit in one byte, so a narrowed type would miss
    // its row.
    const Case cases[] = {
        {4, A::kConfidenceLow, A::kNotMounted, 2, 0, 0, 90.0f},
        {4, A::kConfidenceMedium, A::kNotMounted, 2, 1, 1, 99.0f},
        {12, A::kConfidenceHigh, A::kNotMounted, 0, 0, 0, 0.0f},
        {5, A::kConfidenceHigh, A::kMounted, 2, 2, 0, 99.9f},
        {56, A::kConfidenceMedium, A::kNotMounted, 2, 2, 0, 99.0f},
        {2, A::kConfidenceMedium, A::kNotMounted, 1, 0, 0, 95.0f},
        {1, A::kConfidenceLow, A::kNotMounted, 1, 0, 0, 99.99f},
        {18240, A::kConfidenceLow, A::kNotMounted, 2, 3, 0, 99.9f},
    };
    makeConnected();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // All rows share one connection, and only() accepts a single request, so the previous
        // row's request has to go first.
        pvsim::modem().clearJournal();
        QJMotionActivity activity;
        activity.type = A::Type(c.type);
        activity.confidence = c.confidence;
        activity.mountedState = c.mount;
        onQueue([&](QJZephyrController& z) { z.injectAssistanceMotion(activity); });
        auto sent = only<pds::tlv::motionData>(pds::setInjectMotionData::kMessageId);
        EXPECT_EQ(sent.motionState, c.state);
        EXPECT_EQ(sent.motionMode, c.mode);
        EXPECT_EQ(sent.motionSubMode, c.subMode);
        // An exact comparison of floats: the controller has to send the very same float value, not
        // one that a calculation brings close to it.
        EXPECT_EQ(sent.probability, c.probability);
        EXPECT_EQ(sent.age, 0);
        EXPECT_EQ(sent.timeout, 65535);
    }
}

TEST_F(ZephyrFacadeTest, PedometerSpeedErrorIsFlooredAndAZeroErrorRefused) {
    makeConnected();
    QJGNSSPedometerAssistanceCommand command;
    command.validityTime = kNow + 0.0006; // rounds up to the next millisecond
    command.speed = 1.5;
    command.uncertainty = 0.0001;
    onQueue([&](QJZephyrController& z) { z.injectAssistancePedometerSpeed(command); });
    auto sent = requests(pds::injectSpeedData::kMessageId);
    ASSERT_EQ(sent.size(), 1u);
    auto time = record<pds::tlv::speedDataTimestamp>(sent[0]);
    EXPECT_EQ(time.timeType, 0u);
    // Unlike the time assistance, which truncates, this timestamp is rounded: 0.6 ms past the
    // whole millisecond becomes 1 ms.
    EXPECT_EQ(time.timestamp, kNowMs + 1);
    auto speed = record<pds::tlv::speedData>(sent[0]);
    EXPECT_EQ(speed.speed, 1.5f);
    // The given error of 0.0001 is raised to 0.001 and the speed is still sent. An error of
    // exactly zero is not raised but refused, as the first of the changes below shows.
    EXPECT_EQ(speed.speedUncertainty, 0.001f);

    pvsim::modem().clearJournal();
    // Each change spoils one field of a copy of the command that was just accepted, so the refusal
    // can have no other cause. The element type is std::function because every lambda has a type
    // of its own.
    for (auto change : std::vector<std::function<void(QJGNSSPedometerAssistanceCommand&)>>{
             [](auto& c) { c.uncertainty = 0; }, [](auto& c) { c.speed = -0.1; },
             [](auto& c) { c.speed = INFINITY; }, [](auto& c) { c.validityTime = std::nan(""); }}) {
        QJGNSSPedometerAssistanceCommand refused = command;
        change(refused);
        onQueue([&](QJZephyrController& z) { z.injectAssistancePedometerSpeed(refused); });
    }
    EXPECT_TRUE(requests(pds::injectSpeedData::kMessageId).empty());
    EXPECT_EQ(log.count("ignored due to invalid estimated speed error"), 1u);
    // The negative and the infinite speed make up these two lines. The fourth change, a NaN time,
    // belongs to neither count and is covered by the empty journal alone.
    EXPECT_EQ(log.count("ignored due to invalid speed"), 2u);
}

TEST_F(ZephyrFacadeTest, SpeedConstraintTakesEqualBoundsAndRefusesCrossedOnes) {
    makeConnected();
    QJGNSSPedometerConstraintAssistanceCommand command;
    command.validityTime = kNow;
    command.duration = 1.2345;
    command.minSpeed = 2;
    command.maxSpeed = 2;
    onQueue([&](QJZephyrController& z) { z.injectAssistancePedometerSpeedConstraint(command); });
    auto sent = requests(pds::injectSpeedInequalityConstraint::kMessageId);
    ASSERT_EQ(sent.size(), 1u);
    auto bounds = record<pds::tlv::speedInequalityConstraint>(sent[0]);
    // 1.2345 s is 1234.5 ms, which goes out as 1235; truncation would give 1234.
    EXPECT_EQ(bounds.validityDuration, 1235u); // rounded milliseconds
    EXPECT_EQ(bounds.speedMinimum, 2.0f);
    EXPECT_EQ(bounds.speedMaximum, 2.0f);

    pvsim::modem().clearJournal();
    command.maxSpeed = 1.99;
    onQueue([&](QJZephyrController& z) { z.injectAssistancePedometerSpeedConstraint(command); });
    // The upper bound is made valid again before the duration is set to zero, so that the second
    // refusal comes from the duration and not from the crossed bounds.
    command.maxSpeed = 3;
    command.duration = 0;
    onQueue([&](QJZephyrController& z) { z.injectAssistancePedometerSpeedConstraint(command); });
    EXPECT_TRUE(requests(pds::injectSpeedInequalityConstraint::kMessageId).empty());
    EXPECT_TRUE(log.contains("ignored due to invalid maximum speed bound"));
    EXPECT_TRUE(log.contains("ignored due to invalid duration"));
}

TEST_F(ZephyrFacadeTest, ElevationModelAltitudeGoesOnlyForGoodFixesOfTheRightTypes) {
    makeConnected();
    // The second fix must be refused for its type, since its vertical accuracy of 10 is better
    // than the 99.9 accepted below. The first has an accuracy of 100, just past that accepted
    // value.
    const GNSS::DaemonLocation refused[] = {demLocation(1, 100), demLocation(2, 10)};
    for (const auto& location : refused)
        onQueue([&](QJZephyrController& z) { z.injectAssistanceDem(GNSS::kMedium, location, -30); });
    EXPECT_TRUE(requests(pds::injectPositionData::kMessageId).empty());

    const GNSS::DaemonLocation location = demLocation(9, 99.9);
    onQueue([&](QJZephyrController& z) { z.injectAssistanceDem(GNSS::kMedium, location, -30); });
    auto sent = requests(pds::injectPositionData::kMessageId);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(record<pds::tlv::injectedPositionAltEllipse>(sent[0]).altitude, 10.0f); // 40 m above sea, -30
    // This is the ground altitude's own uncertainty, not the fix's vertical accuracy of 99.9,
    // which plays its part in the acceptance but is not what the engine is told.
    EXPECT_EQ(record<pds::tlv::injectedPositionVertUnc>(sent[0]).uncertainty, 6.0f);
    EXPECT_EQ(record<pds::tlv::injectedPositionHorizUnc>(sent[0]).uncertainty, 12.0f);
    EXPECT_EQ(record<pds::tlv::injectedPositionSource>(sent[0]).source, 1);
    // The time sent is that of the fix, one second before the clock's start, and not the moment of
    // the injection, which is later because connecting takes time.
    EXPECT_EQ(record<pds::tlv::injectedPositionTimestamp>(sent[0]).timestamp, kNowMs - 1000);
    // The mirror image of the map-matched position: here the altitude is what the engine should
    // use, so the medium reliability goes to the vertical part as 3 and the horizontal part gets
    // 0.
    auto reliability = record<pds::tlv::injectedPositionReliability>(sent[0]);
    EXPECT_EQ(reliability.horizontal, 0);
    EXPECT_EQ(reliability.vertical, 3);
    auto aiding = record<pds::tlv::injectedPositionAltAiding>(sent[0]);
    EXPECT_EQ(aiding.source, 9);
    EXPECT_EQ(aiding.linkage, 2);
    EXPECT_EQ(aiding.uncertaintyCoverage, 2);
    EXPECT_TRUE(tlvValue(sent[0], pds::tlv::injectedPositionHorzUncerEllipse::kType).empty());
    EXPECT_TRUE(log.contains("\"ellipsoidal altitide\":10"));
}

TEST_F(ZephyrFacadeTest, PositionAssistanceKeepsKnownReliabilitiesAndIsLoggedOncePerStart) {
    makeConnected();
    QJGnssPositionAssistanceData assistance;
    assistance.location.coordinate.latitude = 37.5;
    assistance.location.coordinate.longitude = -122.25;
    assistance.location.horizontalAccuracy = 30;
    assistance.location.verticalAccuracy = 15;
    assistance.location.altitude = 20;
    assistance.location.timestamp = kNow;
    assistance.horizontalReliability = GNSS::kHigh;
    // A value outside the known reliabilities, made by a cast. It must reach the engine as 0 and
    // not as a raw 5, while kHigh is sent as 4.
    assistance.verticalReliability = GNSS::ReliabilityIndication(5);
    onQueue([&](QJZephyrController& z) {
        z.injectPositionAssistance(assistance);
        z.injectPositionAssistance(assistance);
    });
    auto sent = requests(pds::injectPositionData::kMessageId);
    ASSERT_EQ(sent.size(), 2u);
    auto reliability = record<pds::tlv::injectedPositionReliability>(sent[0]);
    EXPECT_EQ(reliability.horizontal, 4);
    EXPECT_EQ(reliability.vertical, 0);
    auto aiding = record<pds::tlv::injectedPositionAltAiding>(sent[0]);
    EXPECT_EQ(aiding.linkage, 1);
    EXPECT_EQ(aiding.uncertaintyCoverage, 1);
    EXPECT_EQ(record<pds::tlv::injectedPositionHorizConf>(sent[0]).confidence, 68);
    // Both injections were sent, as the two requests above show, but the second wrote no line: the
    // log is limited, not the sending.
    EXPECT_EQ(log.count("#injectPositionAssistance"), 1u);
    // The facade's one line for every device: quoted fields, eight decimals, the accuracy in full.
    EXPECT_TRUE(log.contains("\"horAcc\":\"30.000000\"}"));

    // The same assistance again, now with the modem answering an error. The warning has to appear
    // although the line for the injection itself has already been used up.
    answerError(pds::injectPositionData::kMessageId, 3);
    onQueue([&](QJZephyrController& z) { z.injectPositionAssistance(assistance); });
    EXPECT_TRUE(log.contains("#Warning,injectPositionDataError"));
}

TEST_F(ZephyrFacadeTest, PulseTickIsTheMiddleOfItsMarks) {
    // The midpoint is rounded down: 1000 + 3 / 2 = 1001 in integers.
    EXPECT_EQ(QJZephyrController::pulseMidTick(1000, 1003), std::optional<uint64_t>(1001));
    EXPECT_EQ(QJZephyrController::pulseMidTick(1000, 1000), std::optional<uint64_t>(1000));
    // A mark of zero counts as not taken, and marks in the wrong order have no middle; their
    // unsigned difference would wrap to a huge number. Both give no value instead of a wrong time.
    EXPECT_EQ(QJZephyrController::pulseMidTick(0, 1003), std::nullopt);
    EXPECT_EQ(QJZephyrController::pulseMidTick(1003, 1000), std::nullopt);
    // Adding the marks first would overflow, as 1 + UINT64_MAX wraps to 0. Adding half the
    // difference to the first mark stays in range and gives 2^63.
    EXPECT_EQ(QJZephyrController::pulseMidTick(1, UINT64_MAX),
              std::optional<uint64_t>(1 + (UINT64_MAX - 1) / 2));
}

TEST_F(ZephyrFacadeTest, TimeTransferPulseReportsTheApplicationProcessorTime) {
    writeProfile(true);
    makeConnected();
    std::vector<bool> states;
    onQueue([&](QJZephyrController& z) {
        // Without a session there is no baseband reference to pulse through, so this call must end
        // in a warning. The exact pulse list checked later proves that it sent no pulse.
        z.timeTransferPulse(); // before any time transfer
        z.startTimeTransfer([&](bool active) { states.push_back(active); },
                            [](GNSS::TimeTransferPulseTime) {});
    });
    EXPECT_TRUE(log.contains("#warning, #tt, tried to send pulse without telephony bb ref"));
    auto enter = requests(pds::setTimeTransferConfig::kMessageId);
    ASSERT_EQ(enter.size(), 1u);
    EXPECT_EQ(record<pds::tlv::timeTransferConfig>(enter[0]).config, 1);
    EXPECT_TRUE(states.empty()); // the engine's indication tells the state

    // The virtual clock stands still between this reading and the pulse, so the marks before and
    // after it both equal tick, and so does their middle.
    const uint64_t tick = PVMachAbsoluteTime();
    onQueue([](QJZephyrController& z) { z.timeTransferPulse(); });
    EXPECT_EQ(pvsim::modem().timeSyncPulses(), std::vector<uint64_t>{tick});
    auto pulse = requests(pds::sendClientPulseTime::kMessageId);
    ASSERT_EQ(pulse.size(), 1u);
    // Ticks are compared with nanoseconds directly, which relies on one tick being one nanosecond
    // here. The tolerance of 1 leaves room for the conversion to double.
    EXPECT_NEAR(double(record<pds::tlv::timeTransferApTime>(pulse[0]).pulseTimeNs), double(tick), 1.0);
    onQueue([&](QJZephyrController& z) {
        EXPECT_EQ(Access::fTimeMarkBefore(z), tick);
        EXPECT_EQ(Access::fTimeMarkAfter(z), tick);
    });

    pvsim::modem().setTimeSyncFails(true);
    onQueue([](QJZephyrController& z) { z.timeTransferPulse(); });
    pvsim::modem().setTimeSyncFails(false);
    EXPECT_TRUE(log.contains("#warning, #tt, pulse failed"));
    // Still the one request of the successful pulse: a failed pulse has no time worth reporting,
    // so none is sent.
    EXPECT_EQ(requests(pds::sendClientPulseTime::kMessageId).size(), 1u);

    onQueue([](QJZephyrController& z) { z.stopTimeTransfer(); });
    auto configs = requests(pds::setTimeTransferConfig::kMessageId);
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(record<pds::tlv::timeTransferConfig>(configs[1]).config, 0);
    // Exactly one false: the stop tells the client once, and nothing earlier in the session had
    // called it.
    EXPECT_EQ(states, std::vector<bool>{false});
    onQueue([](QJZephyrController& z) { EXPECT_EQ(Access::fBasebandTimeSync(z), nullptr); });
}

TEST_F(ZephyrFacadeTest, TimeTransferEndsWhenTheEngineRefusesItOrThereIsNoBaseband) {
    makeConnected(); // no baseband registry entry
    std::vector<bool> states;
    auto start = [&](QJZephyrController& z) {
        z.startTimeTransfer([&](bool active) { states.push_back(active); }, nullptr);
    };
    onQueue(start);
    EXPECT_TRUE(log.contains("#tt, Could not get reference to baseband!"));
    // Without a baseband reference the engine is never asked to enter time transfer, but the
    // client still hears false, so it is not left waiting.
    EXPECT_TRUE(requests(pds::setTimeTransferConfig::kMessageId).empty());
    EXPECT_EQ(states, std::vector<bool>{false});

    destroy();
    // This profile has the baseband entry but no time-transfer answer. The start therefore gets as
    // far as the enter request, and the refusal comes from the modem.
    writeProfile(false);
    makeConnected();
    states.clear();
    answerError(pds::setTimeTransferConfig::kMessageId, 3);
    onQueue(start);
    EXPECT_TRUE(log.contains("#warning, #tt failed to enter time transfer"));
    EXPECT_EQ(states, std::vector<bool>{false});
    onQueue([](QJZephyrController& z) { EXPECT_EQ(Access::fBasebandTimeSync(z), nullptr); });
}

// A refusal of an earlier session's enter request, answered only after the client has stopped and started
// again, must leave the new session alone.
TEST_F(ZephyrFacadeTest, ALateRefusalOfAnEarlierTimeTransferLeavesTheNewOneRunning) {
    writeProfile(true);
    makeConnected();
    int enters = 0;
    pvsim::modem().setResponder(
        kPds, pds::setTimeTransferConfig::kMessageId, [&](const QMIServiceMsg& request) {
            pvsim::Modem::Answer answer;
            TlvRef config = request.getTlv(pds::tlv::timeTransferConfig::kType);
            // The presence and length checks come before the index, as a request may lack the TLV.
            // The stop sends the same message with 0, so looking at the value keeps it out of the
            // count and out of the refusal.
            const bool enter = config && !config->value().empty() && config->value()[0] == 1; // little-endian
            if (enter && ++enters == 1)
                answer.error = 3;
            return answer;
        });
    std::vector<bool> firstStates, secondStates;
    // All three calls run in one block on the queue, so the answer to the first enter request is
    // handled when the second session already exists.
    onQueue([&](QJZephyrController& z) {
        z.startTimeTransfer([&](bool active) { firstStates.push_back(active); }, nullptr);
        z.stopTimeTransfer();
        z.startTimeTransfer([&](bool active) { secondStates.push_back(active); }, nullptr);
    });
    EXPECT_EQ(enters, 2);
    EXPECT_EQ(firstStates, std::vector<bool>{false}); // told off by the stop
    // A refusal normally reports false and drops the baseband reference, as the previous test
    // shows. Here it belongs to the ended session, so the second callback stays silent and the
    // reference below is kept.
    EXPECT_TRUE(secondStates.empty());
    onQueue([](QJZephyrController& z) { EXPECT_NE(Access::fBasebandTimeSync(z), nullptr); });
}

TEST_F(ZephyrFacadeTest, DisablingLocationServicesClearsTheCellDatabaseMaskThenResetsTheEngine) {
    makeConnected();
    onQueue([](QJZephyrController& z) { z.disableLocationServices(); });
    EXPECT_EQ(sent(), (std::vector<uint16_t>{pds::setCellDbControlMask::kMessageId,
                                             pds::resetGpsServiceData::kMessageId}));
    EXPECT_EQ(only<pds::tlv::cellDbControlMask>(pds::setCellDbControlMask::kMessageId).mask, 0u);
    EXPECT_TRUE(log.contains("#bb.e,resetGnss,bbResponse"));
    // After the engine's answer the reset machine is back in its connected state instead of still
    // waiting for a response.
    onQueue([](QJZephyrController& z) {
        EXPECT_EQ(Access::fResetGnss(z)->state(), int(QJZephyrResetGnss::kConnected));
    });
}

// The engine's busy answers (23, then 3) come back from the modem as its result codes: the reset is sent
// again a quarter of a second after each, five requests in all; an answer that never comes ends the
// reset when the request times out.
TEST_F(ZephyrFacadeTest, TheEnginesBusyAnswersToAResetAreTriedAgainAndAMissingAnswerEndsIt) {
    struct Case {
        const char* name;
        std::vector<qmi::Error> answers; // in order; past the end the request is left unanswered
        double wait;                     // s after the first request
        size_t requests;
    };
    const std::vector<Case> cases = {
        {"busy five times", {23, 3, 3, 3, 3}, 0.25 * 4 + 0.1, 5},
        {"busy, then done", {23, 0}, 1.0, 2},
        {"no answer", {}, QJQmiController::kSendTimeoutMs / 1000.0 + 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        destroy();
        makeConnected();
        size_t answered = 0;
        // The responder takes this list by value but the counter by reference, so that the
        // position in the list carries over from one request to the next.
        const std::vector<qmi::Error> answers = c.answers;
        pvsim::modem().setResponder(kPds, pds::resetGpsServiceData::kMessageId,
                                    [&answered, answers](const QMIServiceMsg&) {
                                        pvsim::Modem::Answer answer;
                                        if (answered < answers.size())
                                            answer.error = answers[answered++];
                                        else
                                            answer.drop = true;
                                        return answer;
                                    });
        onQueue([](QJZephyrController& z) { z.disableLocationServices(); });
        EXPECT_EQ(requests(pds::resetGpsServiceData::kMessageId).size(), 1u);
        advance(0.2); // not yet the first retry
        EXPECT_EQ(requests(pds::resetGpsServiceData::kMessageId).size(), 1u);
        // The 0.2 s already spent is taken off, so that c.wait counts from the first request.
        advance(c.wait - 0.2);
        EXPECT_EQ(requests(pds::resetGpsServiceData::kMessageId).size(), c.requests);
        onQueue([](QJZephyrController& z) {
            // Success, the fifth busy answer and the timeout all have to end alike: connected,
            // with the count back at zero.
            EXPECT_EQ(Access::fResetGnss(z)->state(), int(QJZephyrResetGnss::kConnected));
            EXPECT_EQ(Access::fResetGnss(z)->resetCount(), 0u);
        });
        // Two more seconds are eight retry intervals, enough to expose a retry timer that was left
        // running after the reset had ended.
        advance(2);
        EXPECT_EQ(requests(pds::resetGpsServiceData::kMessageId).size(), c.requests);
    }
}

} // namespace

}  // namespace qj_zephyr_controller_facade_tests
