// The recorder over the real tables: a recording is written whole under its own UUID when it ends, is
// begun again or the recorder goes; and the logic's state record.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationRecorder.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationLogicState.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationWifiScanStrategy.h"
#include "Daemon/Positioning/MicroLocation/Tests/QJMicroLocationDatabaseTest.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <optional>

namespace ml = QJMicroLocationProto;
using State = QJMicroLocationLogicState;

namespace {

// Only the received time differs between these events. The event type follows from the kind of
// message given to createRecordingEvent, so each one reads back as APP_LAUNCH.
ml::RecordingEvent launchAt(double t) {
    ml::AppLaunch launch;
    launch.set_bundleid("com.example.app");
    return QJMicroLocationProtobufHelper::createRecordingEvent(launch, t);
}

// Builds the signals of one scan: they share the time t and differ in address and strength.
// batch(4, t) gives addresses 1 to 4 with strengths -50, -51, -52 and -53; a count of 0 gives an
// empty vector.
std::vector<ml::Measurement> batch(size_t count, double t) {
    std::vector<ml::Measurement> out;
    for (size_t i = 0; i < count; ++i) {
        ml::Measurement m;
        m.set_datatype(ml::WIFI_RSSI);
        m.set_timestamp(t);
        m.mutable_wifirssi()->set_macaddress(i + 1);
        m.mutable_wifirssi()->set_rssi(-50 - float(i));
        out.push_back(m);
    }
    return out;
}

class MicroLocationRecorderTest : public MicroLocationDatabaseTest {
protected:
    // Both counts are asked of the database, not of the recorder, so they show what has been
    // stored and nothing that an open recording still holds.
    uint32_t eventRows() { return db().numEntriesFromTriggerTable<QJMicroLocationRecordingEventsTable>(); }
    uint32_t measurementRows() { return db().numEntriesFromTriggerTable<QJMicroLocationMeasurementTable>(); }

    // Time moves here only when a test advances it, which is why timestamps can be compared for
    // exact equality.
    pvtest::VirtualClockScope clock;
    // The empty filter lets in lines of any subsystem, down to debug level. gtest builds a new
    // fixture for each test, so counts of log lines start from zero every time.
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
};

} // namespace

TEST_F(MicroLocationRecorderTest, ARecordingIsWrittenWholeUnderItsUUIDWhenItEnds) {
    QJMicroLocationRecorder recorder(db());
    // A recording that ends with neither events nor measurements leaves no row behind.
    recorder.beginRecording("home");
    recorder.endRecording();
    EXPECT_EQ(eventRows(), 0u);
    EXPECT_EQ(measurementRows(), 0u);
    EXPECT_FALSE(recorder.isRecording());

    // start is taken before beginRecording and the clock moves on afterwards, so the check of
    // recordingTimestamp below can tell the time of beginning from the time of writing, which is
    // start + 1.
    const double start = clock.absoluteTime();
    recorder.beginRecording("home");
    const auto uuid = recorder.currentRecordingUUID();
    ASSERT_TRUE(uuid);
    clock.advance(1);
    for (int i = 0; i < 3; ++i)
        recorder.recordEvent(launchAt(start + i));
    // The first two values of the header come back as scanPVTimestamp and scanMCTimestamp of each
    // row in the batch. The three batches hold 4, 0 and 6 measurements, hence 10 rows; the empty
    // one must leave no trace, so 12 may not turn up as a scan time.
    recorder.recordMeasurementBatch({start + 1, 11, 0}, batch(4, start + 1));
    recorder.recordMeasurementBatch({start + 2, 12, 0}, {});
    recorder.recordMeasurementBatch({start + 3, 13, 0}, batch(6, start + 3));
    EXPECT_EQ(eventRows(), 0u) << "nothing of an open recording is visible";
    recorder.endRecording();

    const auto events = db().selectRecordingEventsFromRecordingUUIDs({*uuid});
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events) {
        EXPECT_EQ(e.recordingTimestamp, start);
        EXPECT_EQ(e.loiType, "home");
        EXPECT_EQ(e.eventType, ml::APP_LAUNCH);
    }
    const auto measurements = db().selectMeasurementsFromRecordingUUIDs({*uuid});
    ASSERT_EQ(measurements.size(), 10u);
    // Counts the rows of the first scan. The loop admits only the times start + 1 and start + 3,
    // so 4 rows at the first time leave 6 of the 10 for the other.
    size_t atFirst = 0;
    for (const auto& m : measurements) {
        EXPECT_EQ(m.recordingUUID, *uuid);
        EXPECT_TRUE(m.scanPVTimestamp == start + 1 || m.scanPVTimestamp == start + 3);
        atFirst += m.scanPVTimestamp == start + 1 ? 1 : 0;
        EXPECT_EQ(m.scanMCTimestamp, m.scanPVTimestamp == start + 1 ? 11u : 13u);
    }
    EXPECT_EQ(atFirst, 4u);
}

TEST_F(MicroLocationRecorderTest, ANewRecordingOrTheRecordersEndWritesTheOpenOne) {
    // Declared outside the block because the recorder must be destroyed before the checks, while
    // its UUIDs are still needed after it.
    std::optional<boost::uuids::uuid> first, second;
    {
        QJMicroLocationRecorder recorder(db());
        recorder.beginRecording("home");
        first = recorder.currentRecordingUUID();
        recorder.recordEvent(launchAt(clock.absoluteTime()));
        // No endRecording comes before this call: beginning again has to store the open recording
        // first. The second one is stored by the recorder's destructor at the end of the block,
        // which brings the totals to two events and two measurements.
        recorder.beginRecording("work");
        second = recorder.currentRecordingUUID();
        EXPECT_EQ(eventRows(), 1u) << "the first recording was written when the second began";
        recorder.recordEvent(launchAt(clock.absoluteTime()));
        recorder.recordMeasurementBatch({clock.absoluteTime(), 1, 0}, batch(2, clock.absoluteTime()));
    }
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(eventRows(), 2u);
    EXPECT_EQ(measurementRows(), 2u);
    const auto events = db().selectRecordingEventsFromRecordingUUIDs({*second});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].loiType, "work");
}

TEST_F(MicroLocationRecorderTest, AnEmptyRecordingStillTrimsEachTableToItsCap) {
    // Both tables get their insert, empty or not, and after it the size cap: a cap lowered since the
    // last recording takes effect at the next one.
    {
        QJMicroLocationRecorder recorder(db());
        recorder.beginRecording("home");
        for (int i = 0; i < 10; ++i)
            recorder.recordEvent(launchAt(clock.absoluteTime() + i));
        recorder.recordMeasurementBatch({clock.absoluteTime(), 1, 0}, batch(10, clock.absoluteTime()));
        recorder.endRecording();
        // Shows that the caps in force so far leave all ten rows alone, so the later drop can only
        // come from the lowered caps.
        ASSERT_EQ(eventRows(), 10u);
        ASSERT_EQ(measurementRows(), 10u);

        set("MicroLocationsRecordingEventsTableMaxRows", PVNumber::createLong(5));
        set("MicroLocationsMeasurementTableMaxRows", PVNumber::createLong(5));
        recorder.beginRecording("home");
        recorder.endRecording();
    }
    // Only a drop below ten is asked for, not exactly five. The ten measurements share one scan
    // time and the oldest scan is deleted whole, so that table can fall under its cap in one step.
    EXPECT_LT(eventRows(), 10u);
    EXPECT_LT(measurementRows(), 10u);
    // The settings instance is shared by the process, so both overrides are taken out again and
    // later reads get the default caps.
    QJDaemonSettings::instance()->remove("MicroLocationsRecordingEventsTableMaxRows");
    QJDaemonSettings::instance()->remove("MicroLocationsMeasurementTableMaxRows");
}

TEST_F(MicroLocationRecorderTest, WithoutADatabaseTheRecordingIsDroppedWithAWarning) {
    // SQLite creates a missing file but not a missing folder, so this database cannot open. It is
    // declared before the block and so outlives the recorder, whose destructor still writes to it.
    QJMicroDavezadaZatabase missing(root.path() + "/no/such/folder/ml.db");
    ASSERT_FALSE(missing.isConnected());
    {
        QJMicroLocationRecorder recorder(missing);
        recorder.beginRecording("home");
        recorder.recordEvent(launchAt(clock.absoluteTime()));
        recorder.recordMeasurementBatch({clock.absoluteTime(), 1, 0}, batch(2, clock.absoluteTime()));
    }
    // One warning for each of the two table inserts, whatever the number of rows: one event and
    // two measurements were recorded here.
    EXPECT_EQ(log.count("#Warning Can't insert because the database is invalid"), 2u);
}

TEST_F(MicroLocationRecorderTest, AFailedWriteStoresNothingOfTheRecording) {
    // A measurement too large to store makes the measurement insert fail after the events were written.
    ml::Measurement huge;
    huge.set_datatype(ml::WIFI_RANGE);
    // 33u << 20 is 34,603,008 bytes, all in one field, so the encoded message is at least that
    // long.
    huge.mutable_wifirange()->set_identifier(std::string(33u << 20, 'x'));
    {
        QJMicroLocationRecorder recorder(db());
        recorder.beginRecording("home");
        recorder.recordEvent(launchAt(clock.absoluteTime()));
        recorder.recordMeasurementBatch({clock.absoluteTime(), 1, 0}, batch(2, clock.absoluteTime()));
        // The oversized measurement comes last, after two ordinary ones. The final counts of zero
        // therefore show that the rows which could be stored are undone as well, in both tables.
        recorder.recordMeasurementBatch({clock.absoluteTime(), 1, 0}, {huge});
    }
    EXPECT_EQ(eventRows(), 0u) << "no events without their measurements";
    EXPECT_EQ(measurementRows(), 0u);
    EXPECT_TRUE(log.contains("The recording could not be stored and is dropped."));
}

// ---- the logic's state ----

TEST_F(MicroLocationRecorderTest, AFreshStateAndItsMachine) {
    State state;
    EXPECT_EQ(state.scanningState, State::ScanningState::NotScanning);
    EXPECT_FALSE(state.enabled);
    EXPECT_FALSE(state.spectating);
    EXPECT_EQ(state.currentLOIType, "unknown");
    EXPECT_EQ(state.lastStepCount.startTime, clock.absoluteTime());
    ASSERT_EQ(state.wifiChannelHistogram.size(), 13u);
    const std::vector<int32_t> firstFive = {
        state.wifiChannelHistogram[0].channel, state.wifiChannelHistogram[1].channel,
        state.wifiChannelHistogram[2].channel, state.wifiChannelHistogram[3].channel,
        state.wifiChannelHistogram[4].channel};
    // The histogram does not start in numeric channel order, and this pins the first five places.
    // A change of the initial order shows up here even if the same 13 channels remain.
    EXPECT_EQ(firstFive, (std::vector<int32_t>{1, 6, 11, 9, 3}));

    // From NotScanning the machine may advance straight to Recording, without passing Localizing.
    // reverse takes no target: it leads back to NotScanning.
    state.advance(State::ScanningState::Recording);
    EXPECT_TRUE(log.contains("Advanced from NotScanning to Recording"));
    state.reverse();
    EXPECT_TRUE(log.contains("Reversed from Recording to NotScanning"));
    EXPECT_EQ(state.scanningState, State::ScanningState::NotScanning);
    // The cast makes a value that is none of the states used here; name still answers with
    // readable text, the name of the resting state.
    EXPECT_STREQ(State::name(State::ScanningState(7)), "NotScanning");
}

TEST_F(MicroLocationRecorderTest, TheStrategiesAreRebuiltOnlyWhenAskedWithTheDurationsOfThatMoment) {
    State state;
    // Keeps a second pointer to the strategy object, so that the comparison further down can tell
    // an update in place from a replacement by a new object.
    const auto localizing = state.localizingScanStrategy;
    state.updateWifiScanStrategiesIfNecessary();
    EXPECT_EQ(log.count("Updating localizing scan strategy"), 0u);
    set("MicroLocationsLocalizingDurationMinimum", PVNumber::createLong(2000));
    set("MicroLocationsRecordingDuration", PVNumber::createLong(5000));
    // The flag is what lets an update through. The first call below uses it up and the second
    // finds nothing to do, so each message is logged once and not twice.
    state.strategiesNeedUpdate = true;
    state.updateWifiScanStrategiesIfNecessary();
    state.updateWifiScanStrategiesIfNecessary();
    EXPECT_EQ(log.count("Updating localizing scan strategy"), 1u);
    EXPECT_EQ(log.count("Updating recording scan strategy"), 1u);
    EXPECT_EQ(state.localizingScanStrategy, localizing) << "updated in place, so scanners sharing it see it";
    const double now = clock.absoluteTime();
    state.localizingScanStrategy->beginScanPeriod(now);
    state.recordingScanStrategy->beginScanPeriod(now);
    // The durations are stored in milliseconds: 2000 ends the localizing period 2.0 seconds after
    // now, and 5000 ends the recording period after 5.0.
    EXPECT_DOUBLE_EQ(state.localizingScanStrategy->scanPeriodEnd(), now + 2.0);
    EXPECT_DOUBLE_EQ(state.recordingScanStrategy->scanPeriodEnd(), now + 5.0);
}

TEST_F(MicroLocationRecorderTest, SpectatingOffForgetsTheNowPlayingState) {
    State state;
    state.lastNowPlaying.emplace(ml::NowPlaying());
    // Turning spectating on must keep a state that is already there; only turning it off clears
    // it.
    state.setSpectatingEnabled(true);
    EXPECT_TRUE(state.lastNowPlaying);
    EXPECT_TRUE(log.contains("Spectating set to enabled"));
    state.setSpectatingEnabled(false);
    EXPECT_FALSE(state.lastNowPlaying);
    EXPECT_FALSE(state.spectating);
}

// A move the logic never makes names both states in its fault line and ends the process.
TEST(MicroLocationLogicStateDeath, AMoveOutsideTheMachineIsABrokenInvariant) {
    struct Case {
        const char* name;
        State::ScanningState from;
        std::optional<State::ScanningState> to; // none: reverse
        const char* expected;
    };
    // Each pattern asks for both the logged state names and the function that gave up. The first
    // row shows that Localizing cannot go straight to Recording: the logic has to reverse to
    // NotScanning first.
    const Case cases[] = {
        {"advance while scanning", State::ScanningState::Localizing, State::ScanningState::Recording,
         "Can't advance to this state.*\"currentState\":\"Localizing\", \"providedNextState\":\"Recording\""
         ".*assertion failure in advance"},
        {"advance to not scanning", State::ScanningState::NotScanning, State::ScanningState::NotScanning,
         "\"currentState\":\"NotScanning\", \"providedNextState\":\"NotScanning\".*assertion failure in "
         "advance"},
        {"reverse when not scanning", State::ScanningState::NotScanning, std::nullopt,
         "already in a terminating state\", \"currentState\":\"NotScanning\".*assertion failure in reverse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process, so the abort does not end the test run. The
        // starting state is written directly into the field, since reaching it through advance
        // would already put the machine to work.
        EXPECT_DEATH(
            {
                State state;
                state.scanningState = c.from;
                if (c.to)
                    state.advance(*c.to);
                else
                    state.reverse();
            },
            c.expected);
    }
}
