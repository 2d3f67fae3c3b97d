// The micro-location logic with a fake notifier for its delegate: enabling and spectating, the
// decision per trigger, blackouts, queued recordings, extensions of a localization and the LOI type.
// The fake runs the scan timer on the virtual clock.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLogic.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/Tests/QJMicroLocationDatabaseTest.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_micro_location_logic_tests {

namespace ml = QJMicroLocationProto;
namespace helper = QJMicroLocationProtobufHelper;
using ScanningState = QJMicroLocationLogicState::ScanningState;
using Delegate = QJMicroLocationLogic::ILogicDelegate;

namespace {

// Records every call; the scan timer fires on the virtual clock through fire().
struct FakeNotifier : Delegate {
    void onMicroLocationsLocalized(const QJMicroLocationMeasurementInternal& m) override {
        results.push_back(m);
    }
    void startSpectating() override { calls.push_back("startSpectating"); }
    void stopSpectating() override { calls.push_back("stopSpectating"); }
    // The activity goes into the text as its number, so tests can tell the two kinds of scan
    // apart: 0 is a localization and 1 a recording.
    void startScanning(ScanActivity a) override {
        calls.push_back("startScanning " + std::to_string(int(a)));
    }
    void stopScanning(ScanActivity a) override { calls.push_back("stopScanning " + std::to_string(int(a))); }
    // Asks the logic for the length at the moment of arming, which works only while a scan is
    // running; with none the logic ends the process. Started at 1000 with 1200 ms, the timer is
    // due at 1001.2.
    void startRecordingTimer() override {
        const uint64_t ms = logic->recordingDuration();
        durations.push_back(ms);
        timerDue = PVAbsoluteTimeGetCurrent() + double(ms) / 1000.0;
        calls.push_back("startRecordingTimer");
    }
    // With the due time cleared, the fixture's run() has nothing to fire, so a cancelled scan
    // never reaches the logic as an expiry.
    void cancelRecordingTimer() override {
        timerDue.reset();
        calls.push_back("cancelRecordingTimer");
    }
    // Counts exact matches of the whole text, so a scan call has to be named with its activity
    // number.
    size_t count(const std::string& call) const {
        return size_t(std::count(calls.begin(), calls.end(), call));
    }

    QJMicroLocationLogic* logic = nullptr;
    // Empty while no timer is armed. The fixture's run() reads and clears it, which makes this
    // field the whole of the simulated timer.
    std::optional<double> timerDue;
    std::vector<std::string> calls;
    // One entry in milliseconds for every arming of the timer, extensions included, so the list
    // shows how often and by how much a scan was prolonged.
    std::vector<uint64_t> durations;
    std::vector<QJMicroLocationMeasurementInternal> results;
};

ml::RecordingEvent backlight(double t) {
    return helper::createRecordingEvent(ml::BacklightOn(), t);
}
ml::RecordingEvent forced(double t) {
    return helper::createRecordingEvent(ml::ForcedRecording(), t);
}
// Builds an app launch whose reason and long-form flag can be varied separately. Both matter:
// another reason leads to no scan at all, while a homescreen launch is considered for recording
// even without the flag.
ml::RecordingEvent launch(double t, const std::string& reason, bool longFormVideo) {
    ml::AppLaunch a;
    a.set_bundleid("com.example.video");
    a.set_launchreason(reason);
    a.mutable_bundleidfeatures()->set_islongformvideo(longFormVideo);
    return helper::createRecordingEvent(a, t);
}
constexpr const char* kHomescreen = "com.veltrix.Homeshell.transitionReason.homescreen";

class MicroLocationLogicTest : public MicroLocationDatabaseTest {
protected:
    // Builds the logic on first use, so a test can change settings before it exists. The notifier
    // gets its pointer only after construction, and arming the timer needs that pointer.
    QJMicroLocationLogic& logic() {
        if (!fLogic) {
            fLogic = std::make_unique<QJMicroLocationLogic>(notifier, db());
            notifier.logic = fLogic.get();
        }
        return *fLogic;
    }
    // The logic works on the base fixture's database, so it has to go before the base fixture is
    // taken down.
    void TearDown() override {
        fLogic.reset();
        MicroLocationDatabaseTest::TearDown();
    }
    // Can be called again later in a test to bring a switched-off logic back; repeating it with
    // the same type does not start a second spectating.
    void enable(const std::string& type = "home") {
        logic().setLocationServicesEnabled(true);
        logic().setSignificantLocationsEnabled(true);
        logic().setCurrentYKLOIType(type);
    }
    // Moves the clock by seconds, firing the scan timer whenever it is due.
    void run(double seconds) {
        // The end is fixed before anything fires, because each expiry moves the clock. A
        // localization begun at 1000 that hears nothing expires at 1001.2, 1001.7, 1002.2, 1002.7
        // and 1003.2, and run(10) still finishes at 1010.
        const double end = clock.absoluteTime() + seconds;
        while (notifier.timerDue && *notifier.timerDue <= end) {
            clock.setAbsoluteTime(*notifier.timerDue);
            // Cleared before the logic is told, since the logic may arm the timer again from
            // inside that call. Clearing it afterwards would wipe out the extension and leave the
            // scan without an end.
            notifier.timerDue.reset();
            logic().onRecordingTimerStopped();
        }
        clock.setAbsoluteTime(end);
    }
    ScanningState scanning() { return logic().state().scanningState; }
    std::vector<QJMicroLocationRecordingEventsTable::Entry> storedEvents() {
        // The upper bound lies one second past the current time, so that events stamped at this
        // very moment are included.
        return db().selectRecordingEventsBetweenTimes("0", std::to_string(clock.absoluteTime() + 1));
    }
    // One Wi-Fi reading for the current localization.
    void hearOneAccessPoint() {
        // One reading is deliberately too little: a localization needs two before its first expiry
        // ends it. Tests that want a quick end add a second reading with another address.
        ml::Measurement m;
        m.set_datatype(ml::WIFI_RSSI);
        m.mutable_wifirssi()->set_macaddress(7);
        m.mutable_wifirssi()->set_rssi(-60);
        logic().localizer().addMeasurements({m});
    }

    pvtest::VirtualClockScope clock{1000.0};
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    FakeNotifier notifier;
    // Declared last and therefore destroyed first, while the notifier, the log capture and the
    // clock it depends on are still there.
    std::unique_ptr<QJMicroLocationLogic> fLogic;
};

} // namespace

TEST_F(MicroLocationLogicTest, EnablingAtHomeSupportsPivellaAndSpectatesOnce) {
    logic();
    EXPECT_FALSE(logic().isEnabled());
    EXPECT_TRUE(logic().isCurrentLOITypeUnknown());
    enable("home");
    EXPECT_TRUE(logic().isEnabled());
    // Only the lowest bit is set: of the model types, home supports just the first one here.
    EXPECT_EQ(logic().state().supportedModelTypes.to_ulong(), 0b001u);
    EXPECT_EQ(logic().getSupportedRecordingEventTriggers().to_ulong(),
              (1u << 2) | (1u << 4) | (1u << 7) | (1u << 12));
    // Setting the same type again runs the whole decision once more, but the logic sees that it is
    // already spectating and does not call the delegate twice.
    logic().setCurrentYKLOIType("home");
    EXPECT_EQ(notifier.count("startSpectating"), 1u);
    EXPECT_TRUE(log.contains("Already spectating"));

    // A type without a supported model stops spectating; so does a fresh logic that never had a type.
    logic().setCurrentYKLOIType("gym");
    EXPECT_EQ(notifier.count("stopSpectating"), 1u);
    EXPECT_TRUE(log.contains("No model types are supported so no recording events are supported"));
    EXPECT_EQ(logic().getSupportedRecordingEventTriggers().to_ulong(), 0u);

    // "MicroLocationsEnabledModelTypes" shorter than the model types: the missing ones are disabled.
    set("MicroLocationsEnabledModelTypes", PVArray::create({PVBoolean::create(true)}));
    // The type is set again only to make the logic work out its supported models anew from the
    // changed setting. One entry in the array is enough for the first model type.
    logic().setCurrentYKLOIType("home");
    EXPECT_EQ(logic().state().supportedModelTypes.to_ulong(), 0b001u);
    set("MicroLocationsEnabledModelTypes",
        PVArray::create({PVBoolean::create(false), PVBoolean::create(true)}));
    logic().setCurrentYKLOIType("home");
    // The first entry now disables the only model that was supported, and enabling the second does
    // not help, so no bit remains.
    EXPECT_EQ(logic().state().supportedModelTypes.to_ulong(), 0u) << "DOMIRA needs an internal build";
}

TEST_F(MicroLocationLogicTest, SignificantLocationsOffWhileRecordingStopsAndWritesTheRecording) {
    enable();
    logic().startRecordingOrLocalizingIfAppropriate(forced(1000));
    ASSERT_EQ(scanning(), ScanningState::Recording);
    EXPECT_EQ(notifier.durations.back(), 8600u);
    EXPECT_EQ(notifier.count("startScanning 1"), 1u);
    // The calls made while starting are dropped, so the comparison below covers just what
    // switching off does, in its exact order: timer, scan, spectating.
    notifier.calls.clear();
    logic().setSignificantLocationsEnabled(false);
    EXPECT_TRUE(
        log.contains("MicroLocations have been disabled. Clients will no longer get notifications until we "
                     "are enabled again."));
    EXPECT_EQ(notifier.calls,
              (std::vector<std::string>{"cancelRecordingTimer", "stopScanning 1", "stopSpectating"}));
    EXPECT_EQ(scanning(), ScanningState::NotScanning);
    // The forced event, the step counts at start and stop, the recording request.
    EXPECT_EQ(storedEvents().size(), 4u);
    // A client request gets past the blackouts but not past the switch: while disabled it is
    // refused and no scan starts.
    logic().requestCurrentMicroLocation("com.example.client");
    EXPECT_TRUE(log.contains("Not recording or localizing since we're not enabled"));
    EXPECT_EQ(scanning(), ScanningState::NotScanning);
}

TEST_F(MicroLocationLogicTest, ARecordingQueuedBeforeLocationServicesWentOffNeverStarts) {
    enable();
    // The backlight event starts a localization, and the two forced recordings after it can only
    // wait in the queue.
    logic().startRecordingOrLocalizingIfAppropriate(backlight(1000));
    logic().startRecordingOrLocalizingIfAppropriate(forced(1000.1));
    logic().startRecordingOrLocalizingIfAppropriate(forced(1000.2));
    ASSERT_EQ(logic().state().queuedRecordingTriggers.size(), 2u);
    hearOneAccessPoint();
    ml::Measurement second;
    second.set_datatype(ml::WIFI_RSSI);
    second.mutable_wifirssi()->set_macaddress(8);
    logic().localizer().addMeasurements({second});
    // Enough readings: switching off ends the localization at once, and with it the queue.
    logic().setLocationServicesEnabled(false);
    EXPECT_EQ(scanning(), ScanningState::NotScanning);
    EXPECT_TRUE(logic().state().queuedRecordingTriggers.empty());
    EXPECT_TRUE(log.contains("Dropping queued recording triggers since we're not enabled"));
    EXPECT_FALSE(log.contains("Popped a queued recording trigger"));
    // Twenty seconds are more than twice the 8.6 s a recording takes, so one that started after
    // all would have run to its end and been stored by now.
    run(20);
    EXPECT_EQ(notifier.count("startScanning 1"), 0u);
    for (const auto& e : storedEvents())
        EXPECT_NE(e.eventType, ml::FORCED_RECORDING) << "no recording was written after the switch";

    // Too few readings: the localization is extended as before, and when it ends the queue is dropped.
    enable();
    // The jump to 2000 also leaves the backlight blackout behind. At less than 300 s after the
    // event at 1000, the next one would start no localization and the forced recording would not
    // be queued.
    clock.setAbsoluteTime(2000);
    logic().startRecordingOrLocalizingIfAppropriate(backlight(2000));
    logic().startRecordingOrLocalizingIfAppropriate(forced(2000.1));
    // Nothing has been heard in this round, so switching off does not end the localization at
    // once. It runs on through its extensions, and the queue must be dropped at that later end.
    logic().setSignificantLocationsEnabled(false);
    EXPECT_EQ(scanning(), ScanningState::Localizing);
    run(5);
    EXPECT_EQ(scanning(), ScanningState::NotScanning);
    EXPECT_EQ(notifier.count("startScanning 1"), 0u);
}

TEST_F(MicroLocationLogicTest, ARecordingRunningWhenTheDataIsResetIsNotWrittenBack) {
    enable();
    logic().startRecordingOrLocalizingIfAppropriate(forced(1000));
    ASSERT_EQ(scanning(), ScanningState::Recording);
    // The reset throws away what was gathered but leaves scan and timer alone, so the normal
    // expiry still comes and has to find nothing to write.
    logic().onResetDavezadaZata();
    EXPECT_EQ(scanning(), ScanningState::Recording) << "the scan goes on";
    EXPECT_TRUE(log.contains("The current recording is discarded with the location data"));
    // Goes past the 8.6 s of the recording, so the empty table is checked after the moment at
    // which it would have been stored.
    run(10);
    EXPECT_EQ(scanning(), ScanningState::NotScanning);
    EXPECT_TRUE(storedEvents().empty()) << "nothing of the recording came back after the erase";
    // A localization with a recording queued behind it: neither is written, and the queue is gone.
    clock.setAbsoluteTime(3000);
    logic().startRecordingOrLocalizingIfAppropriate(backlight(3000));
    logic().startRecordingOrLocalizingIfAppropriate(forced(3000.1));
    // Here the queue is emptied by the reset itself, before the localization ends. Otherwise the
    // waiting trigger, which dates from before the erase, would start a recording and be stored
    // with it.
    logic().onResetDavezadaZata();
    EXPECT_TRUE(logic().state().queuedRecordingTriggers.empty());
    run(10);
    EXPECT_EQ(scanning(), ScanningState::NotScanning);
    EXPECT_TRUE(storedEvents().empty());
    // The next recording is stored as usual.
    clock.setAbsoluteTime(5000);
    // Shows that discarding applies to the interrupted recording alone: a later one again stores
    // its four events.
    logic().startRecordingOrLocalizingIfAppropriate(forced(5000));
    run(10);
    EXPECT_EQ(storedEvents().size(), 4u);
}

TEST_F(MicroLocationLogicTest, AClientRequestLocalizesAndIsExtendedWhileItHearsTooLittle) {
    enable();
    logic().requestCurrentMicroLocation("com.example.client");
    ASSERT_EQ(scanning(), ScanningState::Localizing);
    EXPECT_EQ(notifier.count("startScanning 0"), 1u);
    hearOneAccessPoint(); // one reading: below the minimum of 2
    run(10);
    // 1200 ms, then four extensions of 500 ms; the fifth expiry stops whatever it holds.
    EXPECT_EQ(notifier.durations, (std::vector<uint64_t>{1200, 500, 500, 500, 500}));
    EXPECT_EQ(scanning(), ScanningState::NotScanning);
    EXPECT_EQ(logic().state().localizingExtensions, 0);
    // A localization that ends without any model still reports, with no places in it, so the
    // client gets one answer for its request.
    ASSERT_EQ(notifier.results.size(), 1u);
    EXPECT_TRUE(notifier.results[0].resultsByDomain.empty()) << "no model yet";
    EXPECT_TRUE(log.contains("Localizer results,"));
    const auto events = storedEvents();
    // A localization stores a single step count, where a recording stores one at its start and one
    // at its stop.
    ASSERT_EQ(events.size(), 2u) << "the request and one step count, no self request";
    size_t requests = 0;
    for (const auto& e : events) {
        if (e.eventType == ml::LOCALIZATION_REQUEST) {
            ++requests;
            EXPECT_EQ(e.event->localizationrequest().localizationrequesttype(), ml::CLIENT_REQUEST);
            EXPECT_EQ(e.event->localizationrequest().client(), "com.example.client");
        } else {
            EXPECT_EQ(e.eventType, ml::STEP_COUNT);
        }
    }
    EXPECT_EQ(requests, 1u);

    // Enough readings: the first expiry stops it.
    notifier.durations.clear();
    logic().requestCurrentMicroLocation(std::nullopt);
    hearOneAccessPoint();
    ml::Measurement second;
    second.set_datatype(ml::WIFI_RSSI);
    second.mutable_wifirssi()->set_macaddress(8);
    logic().localizer().addMeasurements({second});
    run(10);
    EXPECT_EQ(notifier.durations, (std::vector<uint64_t>{1200}));
}

TEST_F(MicroLocationLogicTest, BacklightBlackoutsAndRequestsThatIgnoreThem) {
    enable();
    struct Step {
        double t;
        bool request; // a client request instead of a backlight event
        bool starts;
    };
    // The first localization starts at 1000. At 1299, 299 s later, a backlight event is still
    // refused; at 1300 the 300 s are over. The step at 1310 comes only 10 s after that one, yet
    // starts because it is a client request.
    const Step steps[] = {{1000, false, true}, {1299, false, false}, {1300, false, true}, {1310, true, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.t);
        clock.setAbsoluteTime(s.t);
        // Counting anew at each step separates the scan this step starts from those of earlier
        // steps, which stay in the call list.
        const size_t before = notifier.count("startScanning 0");
        if (s.request)
            logic().requestCurrentMicroLocation("com.example.client");
        else
            logic().startRecordingOrLocalizingIfAppropriate(backlight(s.t));
        EXPECT_EQ(notifier.count("startScanning 0"), before + (s.starts ? 1 : 0));
        // Without this a later step could arrive while the logic is still localizing, and a
        // refusal would say nothing about the blackout.
        run(5); // every localization ends before the next step
    }
    EXPECT_TRUE(log.contains("Localizing is blacked out"));
}

TEST_F(MicroLocationLogicTest, RecordingsQueuedWhileLocalizingStartWhenItStops) {
    enable();
    logic().startRecordingOrLocalizingIfAppropriate(backlight(1000));
    logic().startRecordingOrLocalizingIfAppropriate(forced(1000.1));
    logic().startRecordingOrLocalizingIfAppropriate(forced(1000.2));
    EXPECT_EQ(logic().state().queuedRecordingTriggers.size(), 2u);
    EXPECT_TRUE(log.contains("Queueing recording since we are localizing"));
    logic().setCurrentYKLOIType("gym"); // spectating stops: the queue still starts its recording
    ASSERT_FALSE(logic().state().spectating);
    // With nothing heard, the localization lasts 3.2 s, so at 1003.3 the recording has been
    // running for 0.1 s. Both queued triggers went into this one recording, which leaves the queue
    // empty.
    run(3.3); // the localization ends (four extensions)
    EXPECT_EQ(scanning(), ScanningState::Recording);
    EXPECT_TRUE(log.contains("Popped a queued recording trigger"));
    EXPECT_TRUE(logic().state().queuedRecordingTriggers.empty());
    // The recording began at 1003.2 and lasts 8.6 s, so it is due to end at about 1011.8. The
    // joined trigger at 1003.3 must leave that time as it is.
    const double recordingEnds = *notifier.timerDue;
    // Another forced recording joins the recording and does not extend it... once spectating again.
    logic().setCurrentYKLOIType("home");
    logic().startRecordingOrLocalizingIfAppropriate(forced(clock.absoluteTime()));
    EXPECT_EQ(*notifier.timerDue, recordingEnds);
    // Runs to 1013.3, beyond the end of the recording, because its events are counted in the
    // database only after it has stopped.
    run(10);
    EXPECT_EQ(scanning(), ScanningState::NotScanning);
    size_t forcedEvents = 0;
    for (const auto& e : storedEvents())
        forcedEvents += e.eventType == ml::FORCED_RECORDING ? 1 : 0;
    EXPECT_EQ(forcedEvents, 3u) << "both queued triggers and the joined one";
}

TEST_F(MicroLocationLogicTest, TriggersThatChangeNothing) {
    enable();
    const ml::RecordingEvent events[] = {
        helper::createRecordingEvent(ml::VoxaInvocation(), 1000),
        helper::createRecordingEvent(ml::BatteryChargerConnected(), 1000),
        helper::createRecordingEvent(ml::StepCount(), 1000),
        helper::createRecordingEvent(ml::FirstWakeOfDay(), 1000),
        helper::createRecordingEvent(ml::DomiraAccessory(), 1000),
        helper::createRecordingEvent(ml::DomiraScene(), 1000),
        helper::createRecordingEvent(ml::NotesLaunch(), 1000),
        launch(1000, "com.example.other-reason", false),
    };
    for (const auto& e : events)
        logic().startRecordingOrLocalizingIfAppropriate(e);
    // One such line per event proves that each trigger reached the decision and was turned down
    // there, and was not dropped earlier.
    EXPECT_EQ(log.count("Recording parameters: localize: 0, record: 0"), std::size(events));
    EXPECT_EQ(scanning(), ScanningState::NotScanning);
    // The state alone would not show a scan that started and stopped again, so the recorded calls
    // are checked as well.
    EXPECT_EQ(notifier.count("startScanning 0") + notifier.count("startScanning 1"), 0u);
}

TEST_F(MicroLocationLogicTest, ALongFormVideoLaunchLocalizesThenQueuesARecording) {
    enable();
    // One trigger asks for both activities. They cannot run together, so the localization goes
    // first and the same launch waits in the queue as a recording.
    logic().startRecordingOrLocalizingIfAppropriate(launch(1000, kHomescreen, true));
    EXPECT_TRUE(log.contains("Recording parameters: localize: 1, record: 2"));
    EXPECT_EQ(scanning(), ScanningState::Localizing);
    EXPECT_EQ(logic().state().queuedRecordingTriggers.size(), 1u);
    // Just past the 3.2 s of a localization that hears nothing, so the queued recording has taken
    // over but is far from done.
    run(3.3);
    EXPECT_EQ(scanning(), ScanningState::Recording);
    run(10);
    // A second launch within the recording blackout records nothing.
    logic().startRecordingOrLocalizingIfAppropriate(launch(clock.absoluteTime(), kHomescreen, false));
    EXPECT_TRUE(log.contains("Recording is blacked out"));
    EXPECT_EQ(scanning(), ScanningState::NotScanning);
}

TEST_F(MicroLocationLogicTest, TheRoutineBundleIsDroppedItsLongerTwinIsNot) {
    enable();
    logic().requestCurrentMicroLocation("/System/Library/LocationBundles/Routine.bundle");
    EXPECT_TRUE(log.contains("Dropping Routine MicroLocation request"));
    EXPECT_EQ(scanning(), ScanningState::NotScanning);
    // One extra character is enough to get through, which shows that the whole name is compared
    // and not just its beginning.
    logic().requestCurrentMicroLocation("/System/Library/LocationBundles/Routine.bundleX");
    EXPECT_EQ(scanning(), ScanningState::Localizing);
}

TEST_F(MicroLocationLogicTest, TheLOITypeFromASetAndTheOverride) {
    logic();
    struct Case {
        std::set<std::string> types;
        const char* override; // nullptr: absent
        std::string expected;
    };
    // Home wins over work and work over other types, whatever their order in the set. With neither
    // present, gym is taken before school, which is also their sorted order.
    const Case cases[] = {
        {{"gym", "home", "work"}, nullptr, "home"},
        {{"gym", "work"}, nullptr, "work"},
        {{"school", "gym"}, nullptr, "gym"},
        {{"gym"}, "home", "home"},
        {{"gym"}, "", "gym"},
    };
    for (const Case& c : cases) {
        // A null entry leaves the setting untouched and nothing resets it between cases. The cases
        // without an override therefore have to come first, or they would run under an earlier
        // one.
        if (c.override)
            set("MicroLocationsOverrideCurrentYKLOIType", PVString::create(c.override));
        logic().setCurrentYKLOITypeFromSet(c.types);
        EXPECT_EQ(logic().state().currentLOIType, c.expected);
    }
    // An empty set is logged and otherwise ignored, so the type from the last case stays in place.
    logic().setCurrentYKLOITypeFromSet({});
    EXPECT_TRUE(log.contains("LOI types set is empty"));
    EXPECT_EQ(logic().state().currentLOIType, "gym");
}

// Asked for a scan length, a home-accessory scan policy or a timer expiry while it scans nothing, the
// logic names its state in its fault line and ends the process.
class MicroLocationLogicDeathTest : public MicroLocationDatabaseTest {};

// Each step is called on a logic that has just been built and so scans nothing. All three rely on
// a running scan, and the logic stops the process instead of inventing an answer.
TEST_F(MicroLocationLogicDeathTest, AStepThatNeedsAScanEndsTheProcessWhenNoneRuns) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas in the table capture nothing and
        // take the logic as their argument.
        void (*step)(QJMicroLocationLogic&);
        const char* expected;
    };
    const Case cases[] = {
        {"recording duration", [](QJMicroLocationLogic& l) { l.recordingDuration(); },
         "Should not be starting a recording in this state\", \"state\":\"NotScanning\", \"event\":\"assert\""
         ".*assertion failure in recordingDuration"},
        {"timer expiry", [](QJMicroLocationLogic& l) { l.onRecordingTimerStopped(); },
         "Should not be stopping recording in this state\", \"state\":\"NotScanning\""
         ".*assertion failure in onRecordingTimerStopped"},
        {"home-accessory policy", [](QJMicroLocationLogic& l) { l.domiraScanPolicy(); },
         "Asking for Domira scan type in incorrect state\", \"state\":\"NotScanning\""
         ".*assertion failure in domiraScanPolicy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The block runs in a child process that is expected to die, so notifier and logic are
        // built inside it and the next case starts afresh. The expected text is a regular
        // expression matched against the child's error output.
        EXPECT_DEATH(
            {
                FakeNotifier notifier;
                QJMicroLocationLogic logic(notifier, db());
                c.step(logic);
            },
            c.expected);
    }
}

}  // namespace qj_micro_location_logic_tests
