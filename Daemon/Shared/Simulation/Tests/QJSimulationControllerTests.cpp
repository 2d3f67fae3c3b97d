/*
 * Drives a simulation controller under a virtual clock and checks what it tells the outside. The
 * controller's links are bound to a World that records each call, so a test gives commands,
 * advances the clock and then reads the World. Commands and state reads run on the controller's
 * silo through onSilo or call, and advancing the clock fires the playback timer. Settings and
 * scenario files must be in place before the step that reads them: the settings before make(), a
 * file before setSimulationScenario.
 */
#include "Daemon/Shared/Simulation/QJSimulationController.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Shared/LocationProvider/QJLocationObject.h"
#include "Daemon/Shared/Simulation/QJSimulationScenario.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Intersilo/Runtime/Tests/QJProfiledNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

// One call of the send link. at is the virtual time of the call and fix.timestamp the time the
// controller wrote into the fix, so the two can be checked apart: when a fix went out, and what
// date it carried.
struct Delivered {
    std::string provider;
    QJDaemonLocation fix;
    double at;
};

// What the controller told the outside, in order.
struct World {
    // Each switch in order, repeats included, so a test can tell a restart that passes through
    // false from one that only says true again.
    std::vector<bool> simulation;
    std::vector<Delivered> delivered;
    int unavailable = 0;
    std::optional<QJDaemonLocation> current;
    // The names hasProvider answers yes to. Delivery by type reaches the GNSS and Wi-Fi ones for
    // fixes of those types and otherwise ends at the simulated one.
    std::set<std::string> providers = {"QJSimulatedLocationProvider", "QJGnssProvider",
                                       "QJWifiLocationProvider"};
};

// The links hold w by reference, so the World must outlive the controller. The fixture declares w
// ahead of fController for that, and a test that assigns World{} to w resets the same object,
// which leaves the links valid.
QJSimulationController::Links linksTo(World& w) {
    QJSimulationController::Links links;
    links.setSimulationEnabled = [&w](bool on) { w.simulation.push_back(on); };
    links.currentLocation = [&w] { return w.current; };
    links.hasProvider = [&w](std::string_view name) { return w.providers.count(std::string(name)) > 0; };
    links.sendSimulatedLocation = [&w](std::string_view name, const QJDaemonLocation& fix) {
        w.delivered.push_back({std::string(name), fix, PVAbsoluteTimeGetCurrent()});
    };
    links.sendSimulatedLocationUnavailable = [&w] { ++w.unavailable; };
    return links;
}

// A fix with fixed accuracy and a confidence of 30, a value that tells delivery modes apart: it
// stays 30 when a fix passes unchanged and becomes 100 under fresh delivery. A timestamp of 0
// stands for a fix without one.
QJClientLocation at(double lat, double lon, double timestamp, int32_t type = kQJLocationTypeGPS) {
    QJClientLocation l;
    l.coordinate = {lat, lon};
    l.horizontalAccuracy = 5;
    l.timestamp = timestamp;
    l.type = type;
    l.confidence = 30;
    return l;
}

// The settings a default fix is built from. They are cleared before and after each test, because
// coordinates left behind would make the next controller start simulating as soon as it is made.
const char* const kSettings[] = {"SimulatedLocationLatitude", "SimulatedLocationLongitude",
                                 "SimulatedLocationAccuracy", "SimulatedLocationType",
                                 "SimulatedLocationAltitude", "SimulatedLocationAltitudeAccuracy"};

class SimulationControllerTest : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        QJCommonSetRunLoop(PVRunLoop::main());
        QJDaemonSettings::instance()->synchronize();
        for (const char* key : kSettings)
            QJDaemonSettings::instance()->clear(key, -1);
    }
    // The controller is destroyed on its silo, where it was created and used, and the drain then
    // runs what is still queued while the World and the silo exist. Only after that do the
    // fixture's members go.
    void TearDown() override {
        onSilo([&] { fController.reset(); });
        pvtest::drain();
        for (const char* key : kSettings)
            QJDaemonSettings::instance()->clear(key, -1);
    }
    // Builds the controller on the silo, then drains so that work queued by its construction is
    // done before the test looks. Settings for a default fix must be set by then. Tests that call
    // this in a loop reset the old controller first, so that it cannot write into the next round's
    // World.
    QJSimulationController& make() {
        onSilo([&] { fController = std::make_unique<QJSimulationController>(fUniverse, linksTo(w)); });
        pvtest::drain();
        return *fController;
    }
    // Returns only once the block has run, so the test may read what the block wrote straight
    // afterwards.
    void onSilo(PVBlock block) { fSilo->sync(std::move(block)); }
    // All commands in f run as one silo item, so no tick comes between them: an append followed by
    // a start is seen by the playback as one step. The drain then lets the work they queued
    // finish.
    template <class F> void call(F f) {
        onSilo([&] { f(*fController); });
        pvtest::drain();
    }
    double now() const { return clock.absoluteTime(); }
    // A scenario file below the simulation directory.
    std::string writeScenario(const std::string& name, const std::vector<QJClientLocation>& fixes,
                              PVDictionary::Map options = {}) {
        std::vector<PVTypeRef> items;
        for (const auto& fix : fixes)
            items.push_back(QJLocationObjectArchive(fix));
        PVDictionary::Map top{{"Locations", PVArray::create(std::move(items))}};
        // An empty map leaves the Options key out altogether, which is the optional case of the
        // format, instead of writing an empty dictionary.
        if (!options.empty())
            top.emplace("Options", PVDictionary::create(std::move(options)));
        PVDataRef data =
            PVPropertyListCreateData(PVDictionary::create(std::move(top)), kPVPropertyListBinaryFormat_v1_0);
        // The length is passed because a binary property list can hold zero bytes, at which a
        // plain C string would end.
        const std::string text(reinterpret_cast<const char*>(data->bytes()), data->length());
        return fRoot.writeFile("var/mobile/Library/Simulation/" + name, text);
    }

    pvtest::TemporaryRoot fRoot;
    World w;
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("TestSimulationControllerSilo");
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    // Built from fSilo and fVendor, so it has to be declared after both: members are initialised
    // in the order of their declaration.
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::unique_ptr<QJSimulationController> fController;
};

TEST_F(SimulationControllerTest, AppendedFixesPlayFromNowAtTheirRecordedSpacing) {
    make();
    EXPECT_TRUE(w.simulation.empty()) << "no default fix: nothing runs";
    call([&](auto& c) {
        c.setDeliveryBehavior(2); // unchanged, through the simulated provider
        // Recorded times 1000, 1003 and 1010 play at 0, 3 and 10 s after the start. The last fix
        // has no time stamp, so it has no spacing to keep and follows at 11 s.
        c.appendSimulatedLocations({at(1, 1, 1000), at(1.001, 1, 1003), at(1.002, 1, 1010), at(2, 2, 0)});
        c.startSimulation();
    });
    ASSERT_EQ(w.simulation.back(), true);
    clock.advance(0);
    ASSERT_EQ(w.delivered.size(), 1u) << "the first fix plays at once";
    EXPECT_NEAR(w.delivered[0].fix.timestamp, now(), 1e-6);
    EXPECT_EQ(w.delivered[0].provider, "QJSimulatedLocationProvider");
    clock.advance(2.9);
    EXPECT_EQ(w.delivered.size(), 1u);
    // The clock is now at 3.1 s, yet the fix's at is 3 s after the first to within a microsecond:
    // a timer inside an advance sees its own due time, not the end of the advance.
    clock.advance(0.2);
    ASSERT_EQ(w.delivered.size(), 2u);
    EXPECT_NEAR(w.delivered[1].at - w.delivered[0].at, 3, 1e-6);
    EXPECT_NEAR(w.delivered[1].fix.timestamp - w.delivered[0].fix.timestamp, 3, 1e-6);
    clock.advance(7);
    ASSERT_EQ(w.delivered.size(), 3u);
    EXPECT_NEAR(w.delivered[2].at - w.delivered[1].at, 7, 1e-6);
    clock.advance(1);
    ASSERT_EQ(w.delivered.size(), 4u) << "a fix without a time stamp comes a second later";
    EXPECT_NEAR(w.delivered[3].fix.timestamp, w.delivered[3].at, 1e-6) << "and carries the present";
    EXPECT_EQ(w.delivered[3].fix.confidence, 30) << "delivered unchanged";
}

// The wall clock set back during playback holds nothing back: each fix still comes at its recorded spacing
// after the one before, dated at the present of the clock it was set to; set forward, likewise.
TEST_F(SimulationControllerTest, AWallClockStepLeavesTheRecordedSpacingAndDatesTheFixesNow) {
    make();
    call([&](auto& c) {
        c.appendSimulatedLocations(
            {at(1, 1, 1000), at(1.001, 1, 1003), at(1.002, 1, 1006), at(1.003, 1, 1009), at(1.004, 1, 1012)});
        c.startSimulation();
    });
    clock.advance(0);
    ASSERT_EQ(w.delivered.size(), 1u);
    // Each round lasts 1 + 1.9 + 0.1 = 3 s of elapsed time, so it starts and ends on a delivery.
    // The step comes with 2 s left to wait. A wait held as a wall date would grow to 122 s after
    // the step of -120 and would end at once after the step of 600.
    for (double step : {-120.0, -3600.0, 600.0}) {
        clock.advance(1);
        clock.setAbsoluteTime(now() + step);
        const size_t before = w.delivered.size();
        clock.advance(1.9);
        EXPECT_EQ(w.delivered.size(), before) << "step " << step;
        clock.advance(0.1);
        ASSERT_EQ(w.delivered.size(), before + 1)
            << "the next fix three seconds on, after a step of " << step;
        EXPECT_NEAR(w.delivered.back().fix.timestamp, now(), 1e-6) << "dated now, after a step of " << step;
    }
    clock.advance(3);
    EXPECT_EQ(w.delivered.size(), 5u);
    EXPECT_DOUBLE_EQ(w.delivered.back().fix.coordinate.latitude, 1.004);
}

// A recording that jumps far ahead is not waited out: the jump plays as a one-second step, the fixes after
// it keep their spacing from it, and the repeats go on. A gap of an hour is still played as recorded.
TEST_F(SimulationControllerTest, AFarForwardJumpPlaysAsAStepAndLaterFixesKeepTheirSpacing) {
    pvtest::LogCapture log;
    make();
    call([&](auto& c) {
        // The fixes are due at 0 s, 3600 s, 3601 s and 3606 s. The third is recorded 1e7 s after
        // the second but comes one second after it, and the fourth counts its 5 s from there. The
        // test places the limit somewhere between an hour and 1e7 s without fixing it.
        c.appendSimulatedLocations({at(1, 1, 1000), at(1.001, 1, 4600), at(1.002, 1, 4600 + 1e7),
                                    at(1.003, 1, 4605 + 1e7)});
        c.startSimulation();
    });
    clock.advance(0);
    ASSERT_EQ(w.delivered.size(), 1u);
    clock.advance(3599);
    EXPECT_EQ(w.delivered.size(), 1u) << "an hour's gap is waited out";
    // Checked before the jump is reached, so the line found further down can only come from the
    // jump and not from the hour's gap.
    EXPECT_FALSE(log.contains("ahead in its recording"));
    clock.advance(1);
    ASSERT_EQ(w.delivered.size(), 2u);
    clock.advance(1);
    ASSERT_EQ(w.delivered.size(), 3u) << "the jump is a step of a second";
    EXPECT_DOUBLE_EQ(w.delivered[2].fix.coordinate.latitude, 1.002);
    EXPECT_TRUE(log.contains("ahead in its recording"));
    clock.advance(4.9);
    EXPECT_EQ(w.delivered.size(), 3u);
    clock.advance(0.1);
    ASSERT_EQ(w.delivered.size(), 4u) << "the next fix keeps its recorded five seconds";
    EXPECT_DOUBLE_EQ(w.delivered[3].fix.coordinate.latitude, 1.003);
    clock.advance(1);
    EXPECT_EQ(w.delivered.size(), 5u) << "and the last one repeats";
}

// The path a tool's appended fix takes while the simulation runs: the playback idles between repeats, and
// the appended fix goes out at once (the timer set to now, its hop onto the silo), not at the next repeat.
TEST_F(SimulationControllerTest, AFixAppendedWhilePlaybackIdlesPlaysAtOnceNotAtTheNextRepeat) {
    make();
    call([&](auto& c) {
        c.appendSimulatedLocations({at(1, 1, 1000)});
        c.startSimulation();
    });
    clock.advance(0);
    ASSERT_EQ(w.delivered.size(), 1u);
    clock.advance(0.4);
    EXPECT_EQ(w.delivered.size(), 1u) << "the repeat comes a second after the fix";
    // Appended at 0.4 s, while the repeat is due at 1 s. Its recorded time is 1000 s after the
    // first fix, but with the queue empty that gap is not waited out.
    call([&](auto& c) { c.appendSimulatedLocations({at(1.001, 1, 2000)}); });
    clock.advance(0);
    ASSERT_EQ(w.delivered.size(), 2u) << "no wait for the repeat's tick";
    EXPECT_NEAR(w.delivered[1].at, now(), 1e-9);
    EXPECT_DOUBLE_EQ(w.delivered[1].fix.coordinate.latitude, 1.001);
    EXPECT_NEAR(w.delivered[1].fix.timestamp, now(), 1e-6) << "stamped fresh";
    // To 1.4 s, one second after the appended fix. Had the old repeat at 1 s stayed armed as well,
    // there would be four deliveries here instead of three.
    clock.advance(1);
    ASSERT_EQ(w.delivered.size(), 3u) << "then the repeats start from the appended fix";
    EXPECT_DOUBLE_EQ(w.delivered[2].fix.coordinate.latitude, 1.001);
}

// The due tick is the silo's next item: after the code that armed it, before anything queued later, and
// without the main run loop (nothing here pumps it); an arming replaced before it runs drops it.
TEST_F(SimulationControllerTest, ADueTickRunsOnTheSiloAfterTheArmingItemAndOnlyForTheLatestArming) {
    make();
    std::vector<std::string> order;
    // Everything in this block is one silo item, and onSilo is used instead of call because call
    // drains. The tick armed by the start can run only after the block returns, and the async item
    // is queued behind it.
    onSilo([&] {
        fController->appendSimulatedLocations({at(1, 1, 1000)});
        fController->startSimulation();
        EXPECT_LE(fController->nextFireDate(), now()) << "due at once";
        EXPECT_TRUE(w.delivered.empty()) << "the caller's code goes on before the tick";
        order.push_back("arming item");
        fSilo->async([&] { order.push_back(w.delivered.empty() ? "later item, nothing sent" : "later item"); });
    });
    // An empty item serves as a barrier: the silo runs its items in order, so when this returns,
    // the tick and the later item have both run, and nothing has pumped the main run loop.
    onSilo([] {});
    ASSERT_EQ(w.delivered.size(), 1u) << "the tick ran on the silo, the main run loop idle";
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[1], "later item") << "the tick came first";
    EXPECT_GT(fController->nextFireDate(), now()) << "the repeat is the run loop's again";

    // The append arms a tick that is due at once, and the stop replaces that arming within the
    // same item. The drain and the five seconds that follow give both routes, the silo and the
    // timer, their chance to send the fix by mistake.
    onSilo([&] {
        fController->appendSimulatedLocations({at(1.001, 1, 2000)});
        fController->stopSimulation();
    });
    pvtest::drain();
    clock.advance(5);
    EXPECT_EQ(w.delivered.size(), 1u) << "stopped before its tick: nothing more is sent";
    EXPECT_EQ(fController->nextFireDate(), kPVRunLoopTimerNever);
}

// A fix's text in the playback's lines is private: redacted it reads "<private>", shown it is the fix's text.
TEST_F(SimulationControllerTest, TheFixInThePlaybackLinesIsRedactedOrShownAsTheLogSays) {
    make();
    for (bool show : {false, true}) {
        SCOPED_TRACE(show);
        PVLogSetShowPrivate(show);
        w.delivered.clear();
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        call([&](auto& c) {
            c.appendSimulatedLocations({at(1.5, 2.5, 1000)});
            c.startSimulation();
        });
        clock.advance(0);
        // Put back ahead of the assertion, since a failed ASSERT leaves the test at once and would
        // keep private text shown for later tests. The captured lines keep the form they had when
        // they were logged, so the checks below still see this round's setting.
        PVLogSetShowPrivate(false);
        ASSERT_EQ(w.delivered.size(), 1u);
        EXPECT_EQ(log.contains("Notify location is, <private>"), !show);
        EXPECT_EQ(log.contains("Notify location is, QJTypeLocation"), show);
        EXPECT_EQ(log.contains("latitude,   1.50000000, longitude,   2.50000000"), show);
        // Ends the one-second repeats, so that the next round begins from a stopped playback and
        // again delivers a single fix.
        call([&](auto& c) { c.stopSimulation(); });
    }
}

// Also: the next-location timer names itself to the profiling hook, as notification callbacks do.
TEST_F(SimulationControllerTest, RepeatLastRedeliversEverySecondWithTimesNearNow) {
    make();
    // Set up before the first tick, because it can report only names given while it exists.
    QJProfiledNames profiled;
    // Recorded long ago: the time shift is large.
    call([&](auto& c) {
        c.setDeliveryBehavior(2);
        c.appendSimulatedLocations({at(1, 1, 100), at(1, 1.001, 101)});
        c.startSimulation();
    });
    clock.advance(0);
    clock.advance(1);
    ASSERT_EQ(w.delivered.size(), 2u);
    EXPECT_TRUE(profiled.contains("QJSimulationController::onNextLocationTimer"));
    for (int i = 0; i < 5; ++i)
        clock.advance(1);
    ASSERT_EQ(w.delivered.size(), 7u) << "once a second";
    // Both recorded times are moved by the same large shift to reach the present. A repeat that
    // added the shift again to a fix already moved would land far in the future; the bound of 1.01
    // s allows for one repeat period.
    for (const Delivered& d : w.delivered)
        EXPECT_NEAR(d.fix.timestamp, d.at, 1.01) << "repeated fixes are not stamped in the future";
    // The plus makes a temporary copy of the value, so the macro's reference binds to the copy and
    // not to the struct's field.
    EXPECT_EQ(+w.delivered.back().fix.coordinate.longitude, 1.001);
}

TEST_F(SimulationControllerTest, RepeatUnavailableSendsOneNoticeOnlyForFreshDelivery) {
    for (uint8_t delivery : {uint8_t(0), uint8_t(2)}) {
        SCOPED_TRACE(int(delivery));
        w = World{};
        make();
        // The fix plays at 0 s and the queue is found empty at 1 s, which puts the notice at 11 s.
        // The checks fall at 10.5 s, with none yet, at 11.5 s, with one for fresh delivery (0) and
        // none for unchanged (2), and 30 s later, with the same count and no repeated fix.
        call([&](auto& c) {
            c.appendSimulatedLocations({at(1, 1, 100)});
            c.setDeliveryBehavior(delivery);
            c.setRepeatBehavior(QJSimulationController::kRepeatUnavailable);
            c.startSimulation();
        });
        clock.advance(0);
        ASSERT_EQ(w.delivered.size(), 1u);
        clock.advance(1); // no more fixes: the 10-second notice is scheduled, the timer stays off
        clock.advance(9.5);
        EXPECT_EQ(w.unavailable, 0);
        clock.advance(1);
        EXPECT_EQ(w.unavailable, delivery == 0 ? 1 : 0);
        clock.advance(30);
        EXPECT_EQ(w.unavailable, delivery == 0 ? 1 : 0);
        EXPECT_EQ(w.delivered.size(), 1u);
        onSilo([&] { fController.reset(); });
    }
}

// A fix appended after the queue ran out plays, and the notice comes 10 s after the queue ran out again,
// not 10 s after the first time: the clients heard a fix meanwhile.
TEST_F(SimulationControllerTest, TheUnavailableNoticeCountsFromTheLastTimeTheQueueRanOut) {
    make();
    call([&](auto& c) {
        c.appendSimulatedLocations({at(1, 1, 100)});
        c.setRepeatBehavior(QJSimulationController::kRepeatUnavailable);
        c.startSimulation();
    });
    clock.advance(0);
    ASSERT_EQ(w.delivered.size(), 1u);
    clock.advance(1); // ran out: the notice is due at 11 s
    clock.advance(3);
    call([&](auto& c) { c.appendSimulatedLocations({at(2, 2, 200)}); });
    clock.advance(0);
    ASSERT_EQ(w.delivered.size(), 2u) << "the appended fix plays at once";
    clock.advance(1); // ran out again at 5 s: the notice is due at 15 s
    // To 11.5 s, past the 11 s of the first notice, so a notice that the appended fix had not put
    // off would already be counted here. The second one is due at 15 s and is seen at 15.5 s.
    clock.advance(6.5);
    EXPECT_EQ(w.unavailable, 0) << "7 s after the last fix";
    clock.advance(4);
    EXPECT_EQ(w.unavailable, 1);
    clock.advance(30);
    EXPECT_EQ(w.unavailable, 1);
}

TEST_F(SimulationControllerTest, FreshDeliveryStampsConfidenceAndNowAndByTypeFallsBack) {
    make();
    // No delivery behavior is set, so this checks the default: confidence goes from 30 to 100, and
    // the time stamp is exactly the present, not a shifted recorded one.
    call([&](auto& c) {
        c.appendSimulatedLocations({at(1, 1, 100, kQJLocationTypeGPS)});
        c.startSimulation();
    });
    clock.advance(0);
    ASSERT_EQ(w.delivered.size(), 1u);
    EXPECT_EQ(w.delivered[0].fix.confidence, 100);
    EXPECT_EQ(+w.delivered[0].fix.timestamp, now());
    EXPECT_EQ(w.delivered[0].provider, "QJSimulatedLocationProvider");

    struct Case {
        int32_t type;
        const char* provider;
    };
    for (const Case& c :
         {Case{kQJLocationTypeGPS, "QJGnssProvider"}, Case{kQJLocationTypeWifi, "QJWifiLocationProvider"},
          Case{kQJLocationTypeNMEA, "QJSimulatedLocationProvider"},
          Case{kQJLocationTypeCell, "QJSimulatedLocationProvider"},
          Case{kQJLocationTypeUnknown, "QJSimulatedLocationProvider"}}) {
        SCOPED_TRACE(c.type);
        w.delivered.clear();
        pvtest::LogCapture log;
        call([&](auto& s) {
            // The same controller is still running from the part above. Clearing has to come
            // first, because it resets the settings along with the pending fixes and would undo
            // the delivery behavior if it came after.
            s.clearSimulatedLocations();
            s.setDeliveryBehavior(QJSimulationController::kDeliverByType);
            s.appendSimulatedLocations({at(1, 1, 100, c.type)});
        });
        // A second is enough for the fix and also for its first repeat, so the number of
        // deliveries is left open and only the first one is examined.
        clock.advance(1);
        ASSERT_FALSE(w.delivered.empty());
        EXPECT_EQ(w.delivered[0].provider, c.provider);
        EXPECT_EQ(w.delivered[0].fix.confidence, 30) << "unchanged";
        EXPECT_EQ(log.contains("No location provider found. Defaulting to SimulatedLocationProvider"),
                  std::string(c.provider) == "QJSimulatedLocationProvider");
    }
}

TEST_F(SimulationControllerTest, TravellingMovesAlongThePlanarBearingPerTick) {
    make();
    const QJClientLocation from = at(10, 20, 100), to = at(10.01, 20.01, 200);
    call([&](auto& c) {
        c.setDeliveryBehavior(2);
        c.setTravellingSpeed(10);
        c.setIntermediateDistance(50);
        c.appendSimulatedLocations({from, to});
        c.startSimulation();
    });
    clock.advance(0);
    ASSERT_EQ(w.delivered.size(), 1u);
    // The arguments are the fix being travelled to, then the one being left. The expected course
    // comes from the same helper and stays the same for the points along the leg.
    const double bearing = QJCommonGetBearing(10.01, 20.01, 10, 20);
    EXPECT_EQ(+w.delivered[0].fix.coordinate.latitude, 10) << "the first fix itself";
    EXPECT_NEAR(w.delivered[0].fix.course, bearing, 1e-9) << "pointing at the next one";
    EXPECT_EQ(+w.delivered[0].fix.speed, 10);
    clock.advance(4.9);
    EXPECT_EQ(w.delivered.size(), 1u);
    clock.advance(0.1);
    ASSERT_EQ(w.delivered.size(), 2u) << "50 m at 10 m/s: a tick every 5 s";
    const QJDaemonLocation& moved = w.delivered[1].fix;
    EXPECT_NEAR(QJDistanceCalc::distanceBetween(from.coordinate, moved.coordinate), 50, 0.5);
    EXPECT_NEAR(moved.course, bearing, 1e-9);
    EXPECT_EQ(+moved.speed, 10);
    // On to the end: about 1.56 km at 50 m a tick, then the last fix with no course.
    for (int i = 0; i < 40; ++i)
        clock.advance(5);
    bool reachedLast = false;
    // The coordinates are compared exactly, so the track has to end on the last fix itself and not
    // on a computed point near it or past it. Only the first match is checked, and its course is
    // -1 because no further fix gives a direction.
    for (const Delivered& d : w.delivered)
        if (d.fix.coordinate.latitude == 10.01 && d.fix.coordinate.longitude == 20.01) {
            reachedLast = true;
            EXPECT_EQ(+d.fix.course, -1);
            break;
        }
    EXPECT_TRUE(reachedLast);
}

TEST_F(SimulationControllerTest, DefaultFixFromSettingsStartsTheSimulation) {
    struct Case {
        const char* name;
        std::optional<double> latitude, longitude, accuracy;
        bool runs;
    };
    // A default fix needs both coordinates. A missing accuracy counts as 5 m and still runs, while
    // an accuracy set to 0 keeps the simulation from starting.
    const std::vector<Case> cases = {
        {"both coordinates", 46.5, 6.6, std::nullopt, true},
        {"latitude only", 46.5, std::nullopt, std::nullopt, false},
        {"accuracy 0", 46.5, 6.6, 0.0, false},
        {"accuracy 12", 46.5, 6.6, 12.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = QJDaemonSettings::instance();
        // Each case starts from no settings at all. Without this, the longitude of the first case
        // would still be there in the second, and "latitude only" would run.
        for (const char* key : kSettings)
            settings->clear(key, -1);
        if (c.latitude)
            settings->set("SimulatedLocationLatitude", *c.latitude);
        if (c.longitude)
            settings->set("SimulatedLocationLongitude", *c.longitude);
        if (c.accuracy)
            settings->set("SimulatedLocationAccuracy", *c.accuracy);
        w = World{};
        make();
        clock.advance(0);
        onSilo([&] { EXPECT_EQ(fController->isRunning(), c.runs); });
        ASSERT_EQ(w.delivered.size(), c.runs ? 1u : 0u);
        if (c.runs) {
            const QJDaemonLocation& fix = w.delivered[0].fix;
            EXPECT_EQ(+fix.coordinate.latitude, 46.5);
            EXPECT_EQ(+fix.horizontalAccuracy, c.accuracy.value_or(5.0));
            EXPECT_EQ(fix.type, kQJLocationTypeGPS);
            EXPECT_EQ(fix.integrity, 50u);
            EXPECT_EQ(fix.referenceFrame, kQJLocationReferenceFrameWGS84);
            EXPECT_EQ(fix.confidence, 100);
            EXPECT_EQ(+fix.verticalAccuracy, -1);
            // Exactly one switch: the controller turned the simulation on by itself, with no start
            // command from the test, and did so once.
            EXPECT_EQ(w.simulation, (std::vector<bool>{true}));
        }
        onSilo([&] { fController.reset(); });
    }
}

TEST_F(SimulationControllerTest, ScenariosLoadReplayAndAreDiscardedByAppends) {
    make();
    // The fixes play at 0 and 2 s. With repeat behavior 2, the empty queue found at 3 s loads the
    // scenario again, and the advance by 0 lets the first fix of the new round out.
    const std::string path = writeScenario("walk.plist", {at(1, 1, 100), at(1, 1.001, 102)},
                                           {{"DavezadaZeliveryBehavior", PVNumber::createLong(2)},
                                            {"LocationRepeatBehavior", PVNumber::createLong(2)}});
    call([&](auto& c) {
        c.setSimulationScenario(std::string("file://") + path);
        c.startSimulation();
    });
    onSilo([&] {
        EXPECT_EQ(fController->deliveryBehavior(), 2);
        EXPECT_EQ(fController->repeatBehavior(), 2);
    });
    clock.advance(0);
    clock.advance(2);
    ASSERT_EQ(w.delivered.size(), 2u);
    clock.advance(1); // no more fixes: the scenario restarts from its first fix
    clock.advance(0);
    ASSERT_GE(w.delivered.size(), 3u);
    EXPECT_EQ(+w.delivered[2].fix.coordinate.longitude, 1);

    // Appending while a scenario is loaded discards it with every pending fix and setting.
    call([&](auto& c) { c.appendSimulatedLocations({at(3, 3, 100)}); });
    // Back at the defaults, 0 for delivery and 1 for repeat, although the scenario had set both to
    // 2. A caller that appends to a loaded scenario has to set its options again.
    onSilo([&] {
        EXPECT_EQ(fController->deliveryBehavior(), 0);
        EXPECT_EQ(fController->repeatBehavior(), 1);
    });
}

// A scenario loaded while the simulation runs, and each loop of a repeating one, leave the location
// controller in simulation: switched off and on, it told its clients that location was unavailable.
TEST_F(SimulationControllerTest, ARunningScenarioLoadLeavesTheLocationControllerInSimulation) {
    make();
    const std::string path = writeScenario("loop.plist", {at(1, 1, 100), at(1, 1.001, 101)},
                                           {{"LocationRepeatBehavior", PVNumber::createLong(2)},
                                            {"DavezadaZeliveryBehavior", PVNumber::createLong(2)}});
    // The simulation is already on, with nothing queued, when the scenario arrives. The load stops
    // and restarts the playback inside the controller, yet the link may not see a false from that.
    call([&](auto& c) {
        c.startSimulation();
        c.setSimulationScenario(path);
    });
    for (int second = 0; second < 6; ++second)
        clock.advance(1);
    EXPECT_GE(w.delivered.size(), 5u) << "the scenario loops";
    // Counted over the first load and the loops after it, before the explicit stop below adds the
    // one false that is expected.
    EXPECT_EQ(std::count(w.simulation.begin(), w.simulation.end(), false), 0);
    EXPECT_GE(std::count(w.simulation.begin(), w.simulation.end(), true), 2)
        << "the location controller starts afresh at each load";
    call([&](auto& c) { c.stopSimulation(); });
    ASSERT_FALSE(w.simulation.empty());
    EXPECT_FALSE(w.simulation.back()) << "a stop still ends the simulation";
}

TEST_F(SimulationControllerTest, ARunningScenarioLoadStopsAndClearsBeforeItsFixesAndLogsItsOptions) {
    make();
    call([&](auto& c) {
        c.appendSimulatedLocations({at(1, 1, 100)});
        c.startSimulation();
    });
    const std::string path = writeScenario("options.plist", {at(2, 2, 100)},
                                           {{"LocationSpeed", PVNumber::createDouble(4)},
                                            {"LocationInterval", PVNumber::createDouble(2)}});
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    call([&](auto& c) { c.setSimulationScenario(path); });
    // The lines of a load in the order of its steps; each is the first line that contains it, after the
    // one before.
    const std::vector<std::string> steps = {
        "Applying new simulation scenario",
        "Simulation stop request received",
        "Clearing all pending locations and settings",
        "Appending location",
        "Setting SimulationController property, locationInterval_s",
        "Setting SimulationController property, travellingSpeed",
        "Simulation start request received",
    };
    const std::vector<std::string> lines = log.lines();
    size_t from = 0;
    for (const std::string& step : steps) {
        SCOPED_TRACE(step);
        size_t i = from;
        while (i < lines.size() && lines[i].find(step) == std::string::npos)
            ++i;
        ASSERT_LT(i, lines.size()) << "missing, or before the step ahead of it";
        from = i + 1;
    }
    EXPECT_FALSE(log.contains("Travelling speed changed")) << "a tool's change, not a scenario's option";
    // The old fix at 1, 1 has been cleared, and the scenario's only fix has already left the queue
    // to be played next, so nothing is pending even though a fix is on its way.
    onSilo([&] { EXPECT_EQ(fController->pendingCount(), 0u) << "the scenario's one fix is the next"; });
}

TEST_F(SimulationControllerTest, ScenarioFilesOutsideTheDirectoryOrThroughLinksAreRefused) {
    make();
    const std::string good = writeScenario("good.plist", {at(1, 1, 100)});
    // The file exists but is no property list. If it were read, the log would name a parse
    // failure, so the expected "Failed to read" line shows that it was turned down before its
    // contents were looked at.
    const std::string outside = fRoot.writeFile("var/mobile/elsewhere.plist", "x");
    // The link lies inside the directory and leads to a valid scenario in the same place, so the
    // refusal can only be due to its being a link.
    const std::string link = QJSimulationScenarioDirectory() + "link.plist";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    const std::string notDictionary =
        fRoot.writeFile("var/mobile/Library/Simulation/array.plist", "<plist><array/></plist>");
    PVDataRef optionsArray = PVPropertyListCreateData(
        PVDictionary::create({{"Locations", PVArray::create({})}, {"Options", PVArray::create({})}}),
        kPVPropertyListXMLFormat_v1_0);
    const std::string badOptions = fRoot.writeFile(
        "var/mobile/Library/Simulation/options.plist",
        std::string(reinterpret_cast<const char*>(optionsArray->bytes()), optionsArray->length()));
    struct Case {
        std::string url;
        const char* logged;
    };
    // The lines tell how far a load came: the file was not read, its top level is not a
    // dictionary, or its Options is not one. The last is logged under the locations message even
    // though Locations is a proper, empty array.
    const std::vector<Case> cases = {
        {outside, "Failed to read simulation from url"},
        {link, "Failed to read simulation from url"},
        {QJSimulationScenarioDirectory() + "../elsewhere.plist", "Failed to read simulation from url"},
        {QJSimulationScenarioDirectory(), "Failed to read simulation from url"},
        {"/etc/passwd", "Failed to read simulation from url"},
        {notDictionary, "Couldn't parse simulation scenario data"},
        {badOptions, "Couldn't get locations array for simulation scenario"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        pvtest::LogCapture log;
        call([&](auto& s) { s.setSimulationScenario(c.url); });
        EXPECT_TRUE(log.contains(c.logged));
        onSilo([&] { EXPECT_EQ(fController->pendingCount(), 0u); });
    }
    // This is the file the link led to, now taken by its own name. The playback is not running, so
    // its fix stays in the queue and counts as pending, unlike after a load into a running
    // simulation.
    call([&](auto& s) { s.setSimulationScenario(std::string("good.plist")); });
    onSilo([&] { EXPECT_EQ(fController->pendingCount(), 1u) << "a name relative to the directory"; });
}

} // namespace
