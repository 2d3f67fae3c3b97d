// The micro-location notifier on the main silo and the virtual clock: start-up with and without a Wi-Fi
// provider, delivery of results to subscribed clients (never cached), the recording timer, the forced
// actions and the service object's one notifier.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationNotifier.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationNotifierAdapter.h"

#include "Daemon/Core/ClientManagement/QJClientAuthorizationCache.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/SignificantChange/QJSignificantVisit.h"
#include "Daemon/Positioning/DomiraProvider/QJDomiraProviderAdapter.h"
#include "Daemon/Shared/Context/QJConsortMonitorProtocol.h"
#include "Daemon/Shared/Context/QJConsortMonitorTypes.h"
#include "Daemon/Shared/Context/QJSTBCastwaveMonitorProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/LocationProvider/Tests/QJRecordingProvider.h"
#include "Daemon/Shared/RoutineMonitor/QJRoutineMonitor.h"
#include "Platform/Routine/YKRoutineManager.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationTimeUtils.h"
#include "Daemon/Positioning/MicroLocation/Tests/QJMicroLocationDatabaseTest.h"
#include "Daemon/Shared/WifiService/Tests/QJWifiServiceTestSupport.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Bluetooth/PVCentralManager.h"
#include "Platform/Bluetooth/PVDomiraScanner.h"
#include "Platform/Bluetooth/PVProximitySim.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Env/PVContextStore.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <mutex>
#include <optional>
#include <utility>

namespace {

// Watches the notifier's own clients through a fake of the logic's delegate calls.
class MicroLocationNotifierTest : public MicroLocationDatabaseTest {
protected:
    // The order matters at the end: the device profile is written before any notifier exists,
    // because support is judged while the notifier is being built. The universe comes last and
    // gets a fresh vendor, so services started by an earlier test are not picked up from it.
    void SetUp() override {
        MicroLocationDatabaseTest::SetUp();
        PVContextStore::resetForTesting();
        supported(true);
        PVBackgroundActivityScheduler::reset();
        fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    }
    // Teardown runs from the user of the services to the services themselves: the notifier goes
    // first, then the vendor retires what the notifier started, then the process-wide state is
    // reset. Each drain lets work queued by the step before it finish while the objects it refers
    // to still exist.
    void TearDown() override {
        fNotifier.reset();
        pvtest::drain();
        // The services the notifier started (the Wi-Fi service's working object is the process's) end
        // with the test, so the next test's vendor starts its own.
        fUniverse->vendor()->retireAllServices();
        pvtest::drain();
        QJWifiServiceAdapter::forgetWorkingObjectForTesting();
        pvtest::drain();
        PVBackgroundActivityScheduler::reset();
        QJPlatformInfo::resetCachesForTesting();
        PVContextStore::resetForTesting();
        MicroLocationDatabaseTest::TearDown();
    }
    // Writes a device profile whose two provider masks differ in a single bit: 0x10A is 0x108 plus
    // 0x2, so that bit alone decides whether the platform counts as having Wi-Fi. Call it before
    // make(); a notifier that already exists has made its start-up decision.
    void supported(bool wifi, bool internal = false) {
        pvtest::writeDeviceProfile(
            root, PVDictionary::create({{"Answers", PVDictionary::create({{"LocationProviders",
                                                                           PVNumber::createSInt64(wifi ? 0x10A : 0x108)},
                                                                          {"InternalBuild", PVBoolean::create(internal)}})}}));
        // The platform answers are cached, so without this reset a profile written in the middle
        // of a test would go unnoticed and the values of SetUp() would stay in force.
        QJPlatformInfo::resetCachesForTesting();
    }
    // Builds the notifier on whatever fUniverse holds at this moment, so a test that wants its own
    // services replaces fUniverse first. The reference stays valid until fNotifier is reset or
    // make() runs again. On a second call the new notifier is built before the old one is
    // destroyed, which is why a looping test resets fNotifier itself.
    QJMicroLocationNotifier& make() {
        fNotifier = std::make_unique<QJMicroLocationNotifier>(fUniverse);
        return *fNotifier;
    }
    // A registered client of the notifier, counting its deliveries.
    struct Listener {
        int client = -1;
        std::vector<QJMicroLocationMeasurementInternal> heard;
    };

    // Declared ahead of the universe and the notifier, and so destroyed after both: members go in
    // reverse order, and timers they still own at that point find the virtual clock in place.
    pvtest::VirtualClockScope clock;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<QJMicroLocationNotifier> fNotifier;
};

// One domain with a single result is enough for a delivery. The timestamp is what the delivery
// test tells the results apart by, so each call passes a different one.
QJMicroLocationMeasurementInternal measurement(double time) {
    QJMicroLocationMeasurementInternal m;
    m.timestamp = time;
    m.resultsByDomain["com.veltrix.pivella"] = {{boost::uuids::uuid{}, 0.75}};
    return m;
}

} // namespace

TEST_F(MicroLocationNotifierTest, WithoutAWifiProviderNothingStarts) {
    supported(false);
    // The capture has to be in place before make(), since the line about the unsupported platform
    // is logged during construction.
    pvtest::LogCapture log({.category = "Microlocation"});
    QJMicroLocationNotifier& notifier = make();
    EXPECT_EQ(log.count("MicroLocations not supported on this platform"), 1u);
    EXPECT_FALSE(notifier.isStarted());
    for (const std::string& name : QJMicroLocationBackgroundActivities::activityNames())
        EXPECT_FALSE(PVBackgroundActivityScheduler::activity("com.veltrix.vantaged." + name));
    // Shutting down a notifier that did not start is allowed, and so is doing it twice: both calls
    // must get through without any services to undo.
    notifier.shutdown();
    EXPECT_TRUE(log.contains("MicroLocation: shutdown"));
    notifier.shutdown(); // twice: only the line
}

TEST_F(MicroLocationNotifierTest, AResultReachesTheClientsOfThatMomentAndIsNotKept) {
    QJMicroLocationNotifier& notifier = make();
    ASSERT_TRUE(notifier.isStarted());
    for (const std::string& name : QJMicroLocationBackgroundActivities::activityNames())
        EXPECT_TRUE(PVBackgroundActivityScheduler::activity("com.veltrix.vantaged." + name)) << name;

    using Type = QJMicroLocationNotifier_Type;
    std::vector<std::unique_ptr<Type::Notifier::Client>> clients;
    // Sized up front because the address of each element is handed to a client as its context; a
    // vector that grew later would move the elements and leave those pointers dangling.
    std::vector<std::vector<double>> heard(2);
    auto listen = [&](std::vector<double>& into) {
        auto client = std::make_unique<Type::Notifier::Client>(
            notifier,
            [](int, const Type::Notification&, const Type::NotificationData& d, void* context) {
                // The callback is a lambda without captures, so the context pointer is its one way
                // back to the test: it is the address of the vector passed to listen().
                static_cast<std::vector<double>*>(context)->push_back(d.measurement.timestamp);
            },
            &into, fUniverse);
        client->registerForNotification(Type::kNotificationMicroLocation);
        clients.push_back(std::move(client));
        // Lets the registration take effect before listen() returns, so a result published
        // afterwards finds this client subscribed.
        pvtest::drain();
    };
    listen(heard[0]);
    notifier.onMicroLocationsLocalized(measurement(10));
    // No drain stands between result 10 and this registration. If the delivery were still queued,
    // or the notifier kept its last result for newcomers, the second client would hear 10; the
    // test demands that it hears nothing.
    listen(heard[1]);
    pvtest::drain();
    EXPECT_EQ(heard[0], std::vector<double>{10});
    EXPECT_TRUE(heard[1].empty()) << "a later client hears nothing until the next result";
    notifier.onMicroLocationsLocalized(measurement(20));
    pvtest::drain();
    EXPECT_EQ(heard[0], (std::vector<double>{10, 20}));
    EXPECT_EQ(heard[1], std::vector<double>{20});
    // The clients hold raw pointers into heard, which is declared after them and would therefore
    // be destroyed first. Clearing them here, and draining what they had queued, ends their use of
    // the vectors while these still exist.
    clients.clear();
    pvtest::drain();
}

TEST_F(MicroLocationNotifierTest, ANewModelKeepsTheDaemonUpUntilTheSiloHasTakenIt) {
    QJMicroLocationNotifier& notifier = make();
    ASSERT_TRUE(notifier.isStarted());
    // Start-up work is finished first, so that the transaction counted below belongs to
    // onModelGenerated() alone.
    pvtest::drain();
    const std::string name = "com.veltrix.vantaged.microlocation.reload-models";
    notifier.onModelGenerated(QJMicroLocationProto::Model_ModelType_PIVELLA);
    // The transaction must be open as soon as the call returns, before the silo has run anything.
    // It is what covers the gap until the queued reload: the count goes from 1 to 0 once the drain
    // has run that work.
    EXPECT_EQ(PVTransaction::count(name), 1u);
    pvtest::drain();
    EXPECT_EQ(PVTransaction::count(name), 0u);
}

TEST_F(MicroLocationNotifierTest, TheRecordingTimerFiresAfterItsDurationUnlessCancelled) {
    QJMicroLocationNotifier& notifier = make();
    set("MicroLocationsLocalizingDurationMinimum", PVNumber::createSInt64(1500));
    // Set by hand because no scan was started through the logic here; the timer's end is reported
    // to the logic, which has to be in a scanning state for it to mean anything.
    notifier.logic().state().scanningState = QJMicroLocationLogicState::ScanningState::Localizing;
    pvtest::LogCapture log({.category = "Microlocation"});
    notifier.startRecordingTimer();
    EXPECT_TRUE(log.contains("{\"msg\":\"RecordingStarted\", \"durationInMs\":1500}"));
    // The setting is in milliseconds and the clock in seconds: 1500 ms is 1.5 s. At 1.4 s the
    // timer must still be pending, and the further 0.1 s brings the clock exactly to its end.
    clock.advance(1.4);
    pvtest::drain();
    EXPECT_FALSE(log.contains("Recording timer stopped"));
    clock.advance(0.1);
    pvtest::drain();
    EXPECT_TRUE(log.contains("Recording timer stopped"));

    log.clear();
    // Both halves start from the same state, whatever the first timer's end made of it.
    notifier.logic().state().scanningState = QJMicroLocationLogicState::ScanningState::Localizing;
    notifier.startRecordingTimer();
    notifier.cancelRecordingTimer();
    // Ten seconds is well past the 1.5 s duration, so a timer that had survived the cancel would
    // have fired by now.
    clock.advance(10);
    pvtest::drain();
    EXPECT_TRUE(log.contains("Recording timer cancelled"));
    EXPECT_FALSE(log.contains("Recording timer stopped")) << "the logic is not told";
}

TEST_F(MicroLocationNotifierTest, TheServiceKeepsItsOneNotifierAcrossBeginAndEnd) {
    pvtest::LogCapture log({.category = "Microlocation"});
    // The adapter is set up by hand instead of through a vendor: silo, vendor and validity come
    // first, and beginService() is what makes the notifier, so adaptee() is read after it.
    auto service = std::make_shared<QJMicroLocationNotifierAdapter>();
    service->setSilo(QJSilo::main());
    service->setVendor(QJServiceVendor::create());
    service->setValid(true);
    service->beginService();
    QJMicroLocationNotifier* first = service->adaptee();
    ASSERT_NE(first, nullptr);
    service->endService();
    // Ending the service shuts the notifier down without destroying it. The same object is handed
    // out again by the next beginService(), so it has to be able to start again after a shutdown.
    EXPECT_TRUE(log.contains("MicroLocation: shutdown"));
    service->beginService();
    EXPECT_EQ(service->adaptee(), first) << "made once per process";
    service->endService();
    pvtest::drain();
}

TEST_F(MicroLocationNotifierTest, BlocksSentToTheServiceRunWithItsNotifier) {
    // On the main silo, as the test above: the process's one notifier stays bound to it.
    auto service = std::make_shared<QJMicroLocationNotifierAdapter>();
    service->setSilo(QJSilo::main());
    service->setVendor(QJServiceVendor::create());
    service->setValid(true);
    service->beginService();
    QJMicroLocationNotifier* const notifier = service->adaptee();
    ASSERT_NE(notifier, nullptr);
    std::vector<std::string> steps;
    std::vector<QJMicroLocationNotifier*> with;
    // Makes a block that records its name and the notifier it was given. The name is captured by
    // value, as the parameter is gone once step() returns; the two vectors are captured by
    // reference and outlive the blocks because they are locals of the test.
    auto step = [&](const char* name) {
        return [&steps, &with, name](QJMicroLocationNotifier* n) {
            steps.push_back(name);
            with.push_back(n);
        };
    };
    // The return value is false here even though the block ran, as the first entry of steps shows,
    // so it cannot be read as a sign of whether the block was run.
    EXPECT_FALSE(service->syncgetDoSyncOnMicroLocationNotifier(step("sync")));
    service->doAsyncOnMicroLocationNotifier(step("async"));
    service->doAsyncOnMicroLocationNotifierWithReply(step("block"), [&steps] { steps.push_back("reply"); });
    service->doAsyncOnMicroLocationNotifier(nullptr); // no block: nothing to run
    // Checked without a drain: called from the service's own silo, even the asynchronous variants
    // have run their blocks by the time they return. The reply follows its own block, and the null
    // block leaves no entry.
    EXPECT_EQ(steps, (std::vector<std::string>{"sync", "async", "block", "reply"}));
    // Three entries against four steps, because the reply takes no notifier.
    EXPECT_EQ(with, (std::vector<QJMicroLocationNotifier*>{notifier, notifier, notifier}));
    service->endService();
    pvtest::drain();
}

namespace {
// Places that differ in their last byte alone, so they are distinct and easy to read in a failure:
// place(2) prints as 00000000-0000-0000-0000-000000000002.
boost::uuids::uuid place(uint8_t n) {
    boost::uuids::uuid u{};
    u.data[15] = n;
    return u;
}
// Reads one place's probability back from the saved event, where the vector is keyed by the UUID's
// text form. Ask only for places that were in the measurement. The start value of -1 lies outside
// the range of a probability, so a failed read cannot pass for an expected number.
double probabilityIn(const PVContextStore::Event& e, const boost::uuids::uuid& u) {
    auto vector = e.metadata->valueForKeyAs<PVDictionary>(PVContextStore::kMicroLocationProbabilityVectorKey);
    double p = -1;
    EXPECT_TRUE(vector->valueForKeyAs<PVNumber>(boost::uuids::to_string(u))->getDouble(p));
    return p;
}
} // namespace

TEST_F(MicroLocationNotifierTest, EachDomainWithResultsBecomesOneContextEventOfItsBestPlace) {
    QJMicroLocationNotifier& notifier = make();
    pvtest::LogCapture log({.category = "Microlocation"});
    QJMicroLocationMeasurementInternal m;
    m.timestamp = 42;
    // Two places share the maximum of 0.6, so the case also settles the tie: the search must keep
    // the first one it met, place(2), and not let place(3) replace it.
    m.resultsByDomain["com.veltrix.pivella"] = {{place(1), 0.4}, {place(2), 0.6}, {place(3), 0.6}};
    m.resultsByDomain["com.veltrix.domira"] = {{place(4), 1.0}};
    m.resultsByDomain["com.veltrix.notes"] = {}; // every probability fell below the threshold
    notifier.onMicroLocationsLocalized(m);
    // Saved in the same turn as the delivery.
    const auto events = PVContextStore::events(PVContextStore::kMicroLocationVisitStream);
    ASSERT_EQ(events.size(), 2u) << "two domains in one save; the empty one is left out";
    // The two events may come in either order, so the one to check is found by its domain and not
    // by its position.
    const PVContextStore::Event& pivella =
        events[0].metadata->valueForKeyAs<PVString>(PVContextStore::kMicroLocationDomainKey)->str() ==
                "com.veltrix.pivella"
            ? events[0]
            : events[1];
    EXPECT_EQ(pivella.value, boost::uuids::to_string(place(2))) << "the first of equal maxima";
    EXPECT_EQ(pivella.confidence, 0.6);
    EXPECT_EQ(pivella.startDate, 42);
    // The probability vector holds the losing places too, not just the winner that became the
    // event's value.
    EXPECT_EQ(probabilityIn(pivella, place(1)), 0.4);
    EXPECT_EQ(probabilityIn(pivella, place(3)), 0.6);
    // The events could be read before this drain, but the line that reports the outcome is looked
    // for after it.
    pvtest::drain();
    EXPECT_TRUE(log.contains("Successfully logged to consort"));

    // The same measurement is saved again with the store refusing. The failure must end in a
    // warning and go no further, as the caller of onMicroLocationsLocalized() gets no result to
    // look at.
    PVContextStore::setFailsForTesting(true);
    notifier.onMicroLocationsLocalized(m);
    pvtest::drain();
    EXPECT_TRUE(log.contains("#Warning Unable to save localization results to consort."));
}

TEST_F(MicroLocationNotifierTest, ForcedActionsAreHeardOnInternalBuildsOnly) {
    for (bool internal : {false, true}) {
        // The build type has to be in the profile before make(), since it decides whether the new
        // notifier listens for the forced actions.
        supported(true, internal);
        QJMicroLocationNotifier& notifier = make();
        QJMicroLocationMeasurementInternal m(5, {{"com.veltrix.pivella", {{place(1), 1.0}}}});
        notifier.onMicroLocationsLocalized(m);
        // One event must be in the stream before the purge, or an empty stream afterwards would
        // prove nothing and the count in the log line would not be 1.
        ASSERT_EQ(PVContextStore::events(PVContextStore::kMicroLocationVisitStream).size(), 1u);
        pvtest::LogCapture log({.category = "Microlocation"});
        PVNotify::post(QJMicroLocationNotifier::kPurgeNotification);
        pvtest::drain();
        // Comparing with internal covers both passes: on an ordinary build the posted notification
        // leaves the event in place, on an internal build it empties the stream and logs the
        // deletion.
        EXPECT_EQ(PVContextStore::events(PVContextStore::kMicroLocationVisitStream).empty(), internal);
        EXPECT_EQ(log.contains("Deleted 1 events from MicroLocation Event Stream"), internal);
        // The notifier is released before the next pass changes the profile, and the store is
        // emptied so that the next pass again finds exactly one event.
        fNotifier.reset();
        pvtest::drain();
        PVContextStore::resetForTesting();
    }
}

TEST_F(MicroLocationNotifierTest, ANamedNotificationEntersItsHandlerAsANotifierActivity) {
    supported(true, true);
    make();
    const std::string entry = "\"msg\":\"QJMicroLocationNotifier::onNotificationCenterNotification\"";
    {
        // The scope ends this capture before the debug capture below begins. Its default level
        // leaves debug lines out, so the same post is invisible here and seen there.
        pvtest::LogCapture quiet({.category = "Notifier"});
        PVNotify::post(QJMicroLocationNotifier::kLocalizeNotification);
        pvtest::drain();
        EXPECT_FALSE(quiet.contains(entry)) << "debug lines only";
    }
    pvtest::LogCapture log({.category = "Notifier"}, kPVLogTypeDebug);
    PVNotify::post(QJMicroLocationNotifier::kLocalizeNotification);
    pvtest::drain();
    EXPECT_EQ(log.count(entry), 1u);
    // The match stops after 0x because the notifier's address differs from run to run.
    EXPECT_TRUE(log.contains(entry + ", \"event\":\"activity\", \"this\":\"0x"));
}

namespace {
// The coordinates match the fixes and visits the tests send, so each fixture is a location at the
// place being asked about; the type is the one thing the tests vary.
YKLocationOfInterest fixtureLocation(int32_t type) {
    YKLocationOfInterest l;
    l.type = type;
    l.latitude = 46.5;
    l.longitude = 6.6;
    return l;
}
} // namespace

TEST_F(MicroLocationNotifierTest, LocationsOfInterestSetTheLogicsType) {
    QJRoutineMonitor::registerServiceClass();
    // The notifier takes its services from the universe it was built with, so the new universe
    // with the routine monitor registered has to be there before make().
    fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    QJMicroLocationNotifier& notifier = make();
    pvtest::LogCapture log({.category = "Microlocation"});
    struct Case {
        std::vector<int32_t> types;
        const char* type;
        bool warns;
    };
    // Each row gives the types the routine framework answers with, the name the logic must end up
    // with, and whether the unknown-type warning is due. No locations at all is an answer of its
    // own, "none", and draws no warning.
    const Case cases[] = {
        {{0, 0, 3}, "home", false}, // the set {"gym", "home"}: home first
        {{3}, "gym", false},
        {{7}, "unrecognized", true},
        {{}, "none", false},
    };
    for (const Case& c : cases) {
        std::vector<YKLocationOfInterest> fixture;
        for (int32_t t : c.types)
            fixture.push_back(fixtureLocation(t));
        // In the first row 0, 0 and 3 become home, home and gym; the duplicate collapses and home
        // wins over gym.
        YKRoutineSimulation::setLocationsOfInterest(fixture);
        log.clear();
        // Put back before each case so that the value checked below can come from this case's
        // answer alone and not be left over from the one before.
        notifier.logic().setCurrentYKLOIType("unknown");
        // Requests that follow each other too closely are ignored; a second of virtual time
        // between the cases keeps each one from being dropped for that reason.
        clock.advance(1);
        notifier.onLeechedLocation(46.5, 6.6, 10);
        pvtest::drain();
        EXPECT_EQ(notifier.logic().state().currentLOIType, c.type);
        EXPECT_EQ(log.contains("#Warning Please update this switch statement."), c.warns);
    }
    // The simulation is set through static calls and would keep the last row's fixture for later
    // tests, so it is taken away here.
    YKRoutineSimulation::setLocationsOfInterest(std::nullopt);
}

// Visits as the routine monitor leeches them from the framework: an arrival asks for the locations of
// interest there, an exit sets "none", a low-confidence visit only logs.
TEST_F(MicroLocationNotifierTest, TheRoutineMonitorsLeechedVisitsSetTheLogicsType) {
    QJRoutineMonitor::registerServiceClass();
    fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    // Type 1 is the one the logic knows as "work", which the arrival below must lead to.
    YKRoutineSimulation::setLocationsOfInterest(std::vector<YKLocationOfInterest>{fixtureLocation(1)});
    QJMicroLocationNotifier& notifier = make();
    pvtest::drain();
    pvtest::LogCapture log({.category = "Microlocation"});
    // Sends one visit by the route given as a function pointer, leeched or low-confidence. The
    // entry lies ten minutes back; what makes the visit an exit is that its exit time is set.
    auto post = [](bool (*to)(std::optional<YKVisit>, std::optional<YKRoutineError>), bool exit) {
        YKVisit visit;
        visit.latitude = 46.5;
        visit.longitude = 6.6;
        visit.entry = PVAbsoluteTimeGetCurrent() - 600;
        if (exit)
            visit.exit = PVAbsoluteTimeGetCurrent();
        // A failed assertion here returns from the lambda and not from the test, so the checks
        // after the call still run.
        ASSERT_TRUE(to(visit, std::nullopt));
        // Two queues are involved, and in this order: the simulated framework hands the visit on
        // first, and the second drain then runs what that put on the silos.
        YKRoutineSimulation::drain();
        pvtest::drain();
    };
    post(YKRoutineSimulation::postLeechedVisit, false);
    EXPECT_TRUE(log.contains("Fetching the locations of interest associated with visit entry"));
    EXPECT_EQ(notifier.logic().state().currentLOIType, "work");
    post(YKRoutineSimulation::postLowConfidenceVisit, true);
    EXPECT_TRUE(log.contains("Received low-confidence visit exit"));
    // The low-confidence exit is logged and leaves "work" in place. The full exit that follows is
    // what changes the type to "none".
    EXPECT_EQ(notifier.logic().state().currentLOIType, "work");
    post(YKRoutineSimulation::postLeechedVisit, true);
    EXPECT_TRUE(log.contains("Received visit exit"));
    EXPECT_EQ(notifier.logic().state().currentLOIType, "none");

    YKRoutineSimulation::setLocationsOfInterest(std::nullopt);
    fNotifier.reset();
    pvtest::drain();
    fUniverse->vendor()->retireAllServices();
    pvtest::drain();
}

TEST_F(MicroLocationNotifierTest, LocationRequestsAreSpacedAndInaccurateFixesIgnored) {
    QJMicroLocationNotifier& notifier = make();
    pvtest::LogCapture log({.category = "Microlocation"});
    notifier.logic().setCurrentYKLOIType("unknown");
    // A visit without a departure date set counts as an arrival; setting the date on a copy
    // further down turns the same visit into an exit.
    QJSignificantVisit arrival;
    arrival.latitude = 46.5;
    arrival.longitude = 6.6;
    notifier.onVisitNotification(arrival);
    EXPECT_TRUE(log.contains("Fetching the locations of interest associated with visit entry"));
    // Only 0.05 s after the arrival's request, so the next one is too early. The cases below wait
    // a full second each and get through.
    clock.advance(0.05);
    notifier.logic().setCurrentYKLOIType("unknown"); // whatever an answer said meanwhile
    notifier.onLeechedLocation(46.5, 6.6, 10);
    EXPECT_TRUE(log.contains("Ignoring fetchLocationsOfInterestAtLocation request since last request was too recent"));
    // The refused request must stop before the line that announces a fetch, which shows that the
    // spacing is checked ahead of the asking.
    EXPECT_FALSE(log.contains("associated with leeched location"));

    // The accuracy limit is inclusive: 65.0 is still used and 65.1 is not. The clock is moved and
    // the type reset before each value, so neither the spacing nor an earlier answer can decide
    // the outcome.
    for (auto [accuracy, used] : {std::pair{65.0, true}, std::pair{65.1, false}}) {
        log.clear();
        clock.advance(1);
        notifier.logic().setCurrentYKLOIType("unknown");
        notifier.onLeechedLocation(46.5, 6.6, accuracy);
        EXPECT_EQ(log.contains("Fetching the locations of interest associated with leeched location"), used) << accuracy;
        EXPECT_EQ(log.contains("exceeds threshold"), !used) << accuracy;
    }

    QJSignificantVisit exit = arrival;
    exit.departureDate = PVAbsoluteTimeGetCurrent();
    notifier.onVisitNotification(exit);
    // Checked without a drain, because an exit sets the type within the call and has no answer to
    // wait for.
    EXPECT_EQ(notifier.logic().state().currentLOIType, "none") << "an exit asks nobody";
}

// Leeched fixes come from the location controller's own publication of notification 5; the routine
// monitor's first answer ends them for good.
TEST_F(MicroLocationNotifierTest, LeechedFixesOfTheControllerAskUntilTheFirstAnswer) {
    using Controller = pvtest::RecordingProviderAdapter<0>;
    QJRegisterServiceClass<Controller>("QJLocationControllerAdapter");
    QJRoutineMonitor::registerServiceClass();
    // The provider's log is static, so entries left by an earlier test are thrown away before the
    // notifier is built.
    pvtest::RecordingProviderLog<0>::take();
    fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    YKRoutineSimulation::setLocationsOfInterest(std::vector<YKLocationOfInterest>{fixtureLocation(1)});
    QJMicroLocationNotifier& notifier = make();
    pvtest::drain();
    // The log writes a registration as a plus sign and the notification number, and its end as a
    // minus sign. At start-up the notifier subscribes to notification 5 and nothing else.
    EXPECT_EQ(pvtest::RecordingProviderLog<0>::take(), std::vector<std::string>{"+5"});
    // The concrete type is needed for publish(), through which the test plays the controller's
    // part.
    auto controller =
        std::dynamic_pointer_cast<Controller>(fUniverse->vendor()->getServiceWithName("QJLocationController"));
    ASSERT_TRUE(controller);
    pvtest::LogCapture log({.category = "Microlocation"});
    auto publish = [&](double accuracy) {
        QJLocationProvider_Type::NotificationData data;
        data.location.coordinate = {46.5, 6.6};
        data.location.horizontalAccuracy = accuracy;
        controller->publish(QJLocationProvider_Type::kNotificationLocationLeech, data);
        pvtest::drain();
    };
    // An accuracy of 80 is above the limit of 65, so this fix is turned down and the subscription
    // stays. The fix of 10 that follows is used, brings the answer "work" and with it the "-5".
    publish(80);
    EXPECT_TRUE(log.contains("exceeds threshold"));
    EXPECT_EQ(notifier.logic().state().currentLOIType, "unknown");
    publish(10);
    EXPECT_TRUE(log.contains("Fetching the locations of interest associated with leeched location"));
    EXPECT_EQ(notifier.logic().state().currentLOIType, "work");
    EXPECT_EQ(pvtest::RecordingProviderLog<0>::take(), std::vector<std::string>{"-5"});

    log.clear();
    // With the type unknown again and a second gone by, neither an existing answer nor the spacing
    // could explain the silence. What remains is that the notifier no longer subscribes.
    notifier.logic().setCurrentYKLOIType("unknown");
    clock.advance(1);
    publish(10);
    EXPECT_FALSE(log.contains("leeched location")) << "no fix reaches the notifier after an answer";
    EXPECT_EQ(notifier.logic().state().currentLOIType, "unknown");

    YKRoutineSimulation::setLocationsOfInterest(std::nullopt);
    fNotifier.reset();
    // The test's own reference is dropped before the vendor retires its services, so it does not
    // keep the controller alive beyond them.
    controller.reset();
    pvtest::drain();
    fUniverse->vendor()->retireAllServices();
    pvtest::drain();
}

TEST_F(MicroLocationNotifierTest, OnlyAnAlwaysAuthorizationOfTheRoutineBundleEnablesSignificantLocations) {
    QJMicroLocationNotifier& notifier = make();
    // Of the three results only 0 enables significant locations. The second 0 shows that the flag
    // can come back after it was cleared, and it makes the final 2 start from an enabled state.
    for (auto [result, enabled] : {std::pair{0, true}, std::pair{1, false}, std::pair{0, true}, std::pair{2, false}}) {
        notifier.onRoutineAuthorization(result);
        EXPECT_EQ(notifier.logic().state().significantLocationsEnabled, enabled) << result;
    }
}

TEST_F(MicroLocationNotifierTest, TheRoutineBundlesAuthorizationIsFoundUnderItsKeyBelowTheRoot) {
    QJClientAuthorizationCache::registerServiceClass();
    auto cache = fUniverse->vendor()->proxyForService<QJClientAuthorizationCacheProtocol>(
        "QJClientAuthorizationCache");
    ASSERT_TRUE(cache);
    auto map = std::make_shared<QJClientAuthorizationContextMap>();
    // Authorized Always under the key the client manager registers the bundle by.
    (*map)[QJClientKeyForPlatformBundle("/System/Library/LocationBundles/Routine.bundle")] =
        QJClientManagerAuthorizationContext::initWithInUseLevel(0, 0, 0xFFFFFFFF);
    // Filled before the notifier is built, so the authorization is already there to be found at
    // start-up. The drain makes sure the map has arrived in the cache.
    cache->setAllClients(map);
    pvtest::drain();
    QJMicroLocationNotifier& notifier = make();
    pvtest::drain();
    EXPECT_TRUE(notifier.logic().state().significantLocationsEnabled);
    fNotifier.reset();
    // Dropped ahead of retireAllServices() so that the test does not hold on to a service the
    // vendor is ending.
    cache.reset();
    pvtest::drain();
    fUniverse->vendor()->retireAllServices();
    pvtest::drain();
}

TEST_F(MicroLocationNotifierTest, SpectatingRegistersTheSourcesOfTheMask) {
    QJMicroLocationNotifier& notifier = make();
    pvtest::LogCapture log({.category = "Microlocation"});
    std::bitset<13> mask;
    // Two of the thirteen triggers are allowed. The mask goes straight into the logic's state,
    // where startSpectating() reads it.
    mask.set(4).set(12);
    notifier.logic().state().supportedRecordingTriggers = mask;
    notifier.startSpectating();
    // All bits from 0 to 12 are checked, so a trigger that started without its bit would be
    // noticed by its missing "not enabled" line.
    for (int type = 0; type <= 12; ++type)
        EXPECT_EQ(log.contains("Recording event " + std::to_string(type) + " not enabled"), type != 4 && type != 12)
            << type;
    EXPECT_TRUE(log.contains("Registering for notifications of screen wake"));
    EXPECT_TRUE(log.contains("Registering for Now Playing notifications"));
    EXPECT_FALSE(log.contains("Registering for notifications of battery state"));

    // After an empty mask every source is still undone; the application monitor's and the step count's
    // only when their clients exist (they were never made).
    log.clear();
    notifier.logic().state().supportedRecordingTriggers.reset();
    // Nothing is registered on this round, which makes the lines below proof that stopSpectating()
    // undoes its sources without looking at the mask.
    notifier.startSpectating();
    notifier.stopSpectating();
    for (const char* line : {"Unregistering for app launch notifications", "Unregistering for notifications of screen wake",
                             "Unregistering for notifications of battery state", "Unregistering for first wake of day events",
                             "Unregistering for Now Playing notifications"})
        EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_FALSE(log.contains("Unregistering for Voxa invocations"));
    EXPECT_FALSE(log.contains("Unregistering for step count events"));
    EXPECT_FALSE(log.contains("Unregistering for forced recordings")) << "internal builds only";
}

TEST_F(MicroLocationNotifierTest, ScanningWithoutRadiosOrSwitchesStartsNothing) {
    QJMicroLocationNotifier& notifier = make();
    pvtest::LogCapture log({.category = "Microlocation"});
    notifier.startScanning(QJMicroLocationLogic::ILogicDelegate::kRecording);
    // Each radio is refused for its own reason and the three checks do not depend on each other:
    // Wi-Fi is off, while the other two scans are not switched on in the settings.
    EXPECT_TRUE(log.contains("Wifi is powered off - not scanning"));
    EXPECT_TRUE(log.contains("Not scanning Domira because it's not enabled"));
    EXPECT_TRUE(log.contains("Not scanning for Veltrix TVs because it's not enabled"));
    notifier.stopScanning(QJMicroLocationLogic::ILogicDelegate::kRecording);

    // Location services off: a scan notification never reaches the logic.
    log.clear();
    notifier.onWifiNotification(0, QJWifiService_Type::kNotificationScan, {});
    EXPECT_TRUE(log.contains("Location services are disabled, ignore WiFi scan result"));
    // The same notification is sent again with location services on, so the difference in the log
    // can come from that switch alone. The 3 in the expected line is how kNotificationScan is
    // printed.
    QJCommonSetLocationServicesForced(true);
    log.clear();
    notifier.onWifiNotification(0, QJWifiService_Type::kNotificationScan, {});
    EXPECT_TRUE(log.contains("Received wifi notification 3"));
    // The override is made through a free function and not through the fixture, so it is put back
    // here for the tests that follow.
    QJCommonSetLocationServicesForced(false);
}

TEST_F(MicroLocationNotifierTest, OnlyTheVoiceAssistantsOwnServiceIsAnInvocation) {
    QJMicroLocationNotifier& notifier = make();
    pvtest::LogCapture log({.category = "Microlocation"}, kPVLogTypeDebug);
    // The bundle identifier has to match in full: one with something added and one cut short must
    // both be refused, which rules out a prefix comparison in either direction.
    for (auto [bundle, invocation] : {std::pair{"com.veltrix.VoxaViewService", true},
                                      std::pair{"com.veltrix.VoxaViewService.extra", false},
                                      std::pair{"com.veltrix.VoxaView", false}}) {
        // The logic's own line, not a count of lines: other work of the notifier may log meanwhile.
        log.clear();
        notifier.onAppMonitorNotification(3, bundle);
        EXPECT_EQ(log.contains("Voxa invoked"), invocation) << bundle;
    }
    // The bundle would count as an invocation, but the notification number is one the notifier
    // does not handle. It must end in the warning, as the number is looked at before the bundle.
    notifier.onAppMonitorNotification(4, "com.veltrix.VoxaViewService");
    EXPECT_TRUE(log.contains("#Warning Received unhandled app monitor notification 4"));
}

namespace {
// The context monitor as a test double: the calls it got, in order.
struct ConsortCalls {
    // The fakes record calls on their own silos while the test reads from the main one, so the
    // list and the kept client are touched under this lock.
    std::mutex mutex;
    std::vector<std::string> calls;
    // Hands out the calls so far and empties the list in one locked step. A test thus sees each
    // call once, and calling take() without using the result clears what came before.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(calls, {});
    }
    void add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
    }
    // The allow-list launch registration last started: what the monitor lets through, and to whom.
    std::optional<QJConsortPredicate> allowed;
    std::shared_ptr<QJConsortMonitorClientProtocol> allowedClient;
    void allow(QJConsortPredicate p, std::shared_ptr<QJConsortMonitorClientProtocol> client) {
        std::lock_guard<std::mutex> lock(mutex);
        allowed = std::move(p);
        allowedClient = std::move(client);
    }
    // Moves the client out as well, so the recorder keeps no reference to it and its lifetime is
    // in the hands of the test that took it.
    std::pair<std::optional<QJConsortPredicate>, std::shared_ptr<QJConsortMonitorClientProtocol>> takeAllowed() {
        std::lock_guard<std::mutex> lock(mutex);
        return {std::exchange(allowed, std::nullopt), std::exchange(allowedClient, nullptr)};
    }
};
// One recorder for the whole process, shared by both fakes and by all tests that use them. Entries
// from an earlier test can still be in it, so tests empty it before the part they want to check.
ConsortCalls& consortCalls() {
    static ConsortCalls c;
    return c;
}

class FakeConsortMonitor : public QJIntersiloService, public virtual QJConsortMonitorProtocol {
public:
    FakeConsortMonitor()
        : QJIntersiloService(&QJConsortMonitorProtocol::protocolDescriptor(),
                             &QJConsortMonitorClientProtocol::protocolDescriptor()) {}
    // The fake lives on a silo of its own, so the notifier's calls cross over from the main silo.
    // A test has to drain before it reads the recorder.
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create("FakeConsortMonitorSilo");
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    using Client = std::shared_ptr<QJConsortMonitorClientProtocol>;
    void startMonitoringForegroundAppLaunchWithPredicateForClient(QJConsortPredicate p, Client client) override {
        // Both launch registrations come through this one method. A predicate with an allow-list
        // is the notes registration and any other is the general launch registration; stopping
        // tells them apart the same way.
        consortCalls().add(p.allowList ? "+notes" : "+launch");
        // Just the notes registration is kept for later use. The predicate is copied, and the
        // client is moved as its last use here.
        if (p.allowList)
            consortCalls().allow(p, std::move(client));
    }
    void stopMonitoringForegroundAppLaunchWithPredicateForClient(QJConsortPredicate p, Client) override {
        consortCalls().add(p.allowList ? "-notes" : "-launch");
    }
    void startMonitoringFirstWakeOfDayForClient(Client) override { consortCalls().add("+wake"); }
    void stopMonitoringFirstWakeOfDayForClient(Client) override { consortCalls().add("-wake"); }
    void startMonitoringDomiraAccessoryForClient(Client) override { consortCalls().add("+accessory"); }
    void stopMonitoringDomiraAccessoryForClient(Client) override { consortCalls().add("-accessory"); }
    void startMonitoringDomiraSceneForClient(Client) override { consortCalls().add("+scene"); }
    void stopMonitoringDomiraSceneForClient(Client) override { consortCalls().add("-scene"); }
    void startMonitoringNowPlayingForClient(Client) override { consortCalls().add("+playing"); }
    void stopMonitoringNowPlayingForClient(Client) override { consortCalls().add("-playing"); }
    void stopMonitoringForClient(Client) override { consortCalls().add("-all"); }
};

// Spectating notes launches alone (not APP_LAUNCH: only the notes decision can run), with the context
// monitor's fake: the predicate and the client the notifier gave it.
std::pair<std::optional<QJConsortPredicate>, std::shared_ptr<QJConsortMonitorClientProtocol>>
spectateNotesLaunches(QJMicroLocationNotifier& notifier) {
    QJMicroLocationLogic& logic = notifier.logic();
    // These three settings are what the notes decision is given to say yes to: location services
    // on, significant locations on and a known place. The drain then lets whatever they set off
    // finish before the recorder is emptied.
    logic.setLocationServicesEnabled(true);
    logic.setSignificantLocationsEnabled(true);
    logic.setCurrentYKLOIType("home");
    pvtest::drain();
    consortCalls().take();
    consortCalls().takeAllowed();
    std::bitset<13> mask;
    // With this single bit set, the allow-list registration is the one launch registration that
    // can reach the fake.
    mask.set(QJMicroLocationProto::NOTES_LAUNCH);
    logic.state().supportedRecordingTriggers = mask;
    notifier.startSpectating();
    pvtest::drain();
    // Both parts are empty if the notifier did not register, so callers check predicate and client
    // before using either.
    return consortCalls().takeAllowed();
}
} // namespace

TEST_F(MicroLocationNotifierTest, TheContextMonitorsSourcesFollowTheMask) {
    static std::once_flag once;
    // Registration goes into process-wide state, so the flag keeps a repeated run of this test in
    // the same process from registering the class twice. Each test has its own flag and does not
    // depend on which test ran first.
    std::call_once(once, [] { QJRegisterServiceClass<FakeConsortMonitor>("QJConsortMonitor"); });
    fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    QJMicroLocationNotifier& notifier = make();
    consortCalls().take();
    std::bitset<13> mask;
    mask.set(4).set(12);
    notifier.logic().state().supportedRecordingTriggers = mask;
    notifier.startSpectating();
    pvtest::drain();
    // Two bits are set but one call arrives: the other source is not one the context monitor
    // serves.
    EXPECT_EQ(consortCalls().take(), std::vector<std::string>{"+playing"});
    // Emptied before the stop, so the six stop calls below cannot have been derived from the mask.
    notifier.logic().state().supportedRecordingTriggers.reset();
    notifier.stopSpectating();
    pvtest::drain();
    EXPECT_EQ(consortCalls().take(),
              (std::vector<std::string>{"-launch", "-wake", "-accessory", "-scene", "-notes", "-playing"}))
        << "every stop call, whatever the mask";
    // The general launch predicate excludes applications by a default list. Once the setting is
    // present it replaces that list completely instead of adding to it, as the comparison with a
    // set of one shows.
    EXPECT_TRUE(notifier.appLaunchPredicate().bundleIds.count("com.veltrix.mobilephone"));
    set("MicroLocationsAppBlacklist", PVArray::create({PVString::create("com.example.only")}));
    EXPECT_EQ(notifier.appLaunchPredicate().bundleIds, std::set<std::string>{"com.example.only"});
    // Releasing the notifier ends its connection to the monitor with one call for everything, on
    // top of the separate stops made earlier.
    fNotifier.reset();
    pvtest::drain();
    EXPECT_EQ(consortCalls().take(), std::vector<std::string>{"-all"});
}

// A launch of the application the notes registration lets through reaches the logic as a notes launch.
TEST_F(MicroLocationNotifierTest, ALaunchTheNotesRegistrationLetsThroughIsANotesLaunch) {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<FakeConsortMonitor>("QJConsortMonitor"); });
    fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    auto [predicate, client] = spectateNotesLaunches(make());
    ASSERT_TRUE(predicate && client);
    ASSERT_EQ(predicate->bundleIds.size(), 1u);
    pvtest::LogCapture log({.category = "Microlocation"});
    // The test plays the monitor: it calls the client it was handed with the one bundle the
    // allow-list contains. The call is queued for the notifier's silo, so the effect is checked
    // after the drain.
    client->consortMonitorForegroundAppDidLaunch({*predicate->bundleIds.begin(), "tap"});
    pvtest::drain();
    EXPECT_EQ(log.count("Recording parameters:"), 1u) << "the launch the notes registration admits";
    // The client leads back to the notifier's delegate, so it is released before the notifier is.
    client.reset();
    fNotifier.reset();
    pvtest::drain();
    consortCalls().take();
}

// A monitor's call already queued on the notifier's silo when the notifier shuts down (or is released)
// holds the delegate: it must find it invalid, not reach the notifier and its logic.
TEST_F(MicroLocationNotifierTest, AContextMonitorCallQueuedAtShutdownIsDropped) {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<FakeConsortMonitor>("QJConsortMonitor"); });
    fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    QJMicroLocationNotifier& notifier = make();
    auto [predicate, client] = spectateNotesLaunches(notifier);
    ASSERT_TRUE(predicate && client);
    pvtest::LogCapture log({.category = "Microlocation"});
    client->consortMonitorForegroundAppDidLaunch({*predicate->bundleIds.begin(), "tap"});
    // The test above shows that the same launch gives one such line after a drain. Zero at this
    // point means the call is still waiting, and zero after the drain below can then be put down
    // to the shutdown in between.
    ASSERT_EQ(log.count("Recording parameters:"), 0u) << "the call is queued on the notifier's silo";
    notifier.shutdown();
    pvtest::drain();
    EXPECT_EQ(log.count("Recording parameters:"), 0u) << "a launch delivered after shutdown";
    client.reset();
    fNotifier.reset();
    pvtest::drain();
    consortCalls().take();
}

namespace {
class FakeSTBMonitor : public QJIntersiloService, public virtual QJSTBCastwaveMonitorProtocol {
public:
    FakeSTBMonitor()
        : QJIntersiloService(&QJSTBCastwaveMonitorProtocol::protocolDescriptor(),
                             &QJSTBCastwaveMonitorClientProtocol::protocolDescriptor()) {}
    // Like the context monitor's fake, this one has its own silo and writes to the same recorder.
    // Its entries have different names, and the tests count them by name because the other fake's
    // calls may stand between them.
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create("FakeSTBMonitorSilo");
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void startMonitoringDevicesForClient(std::shared_ptr<QJSTBCastwaveMonitorClientProtocol>) override {
        consortCalls().add("+stb");
    }
    void startSTBScan() override { consortCalls().add("scan"); }
    void stopMonitoringDevicesForClient(std::shared_ptr<QJSTBCastwaveMonitorClientProtocol>) override {
        consortCalls().add("-stb");
    }
};
} // namespace

TEST_F(MicroLocationNotifierTest, SetTopBoxScansOnlyWhenSwitchedOn) {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<FakeSTBMonitor>("QJSTBCastwaveMonitor"); });
    fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    QJMicroLocationNotifier& notifier = make();
    // The switch is off in the first pass and, once set, stays on, so the order of the two values
    // matters.
    for (bool on : {false, true}) {
        consortCalls().take();
        if (on)
            set("MicroLocationsScanSTBEnabled", PVBoolean::trueValue());
        notifier.startScanning(QJMicroLocationLogic::ILogicDelegate::kLocalizing);
        // Start and stop are given back to back and drained together. The stop must not cancel the
        // scan request queued before it, which is why one "scan" is still expected in the second
        // pass.
        notifier.stopScanning(QJMicroLocationLogic::ILogicDelegate::kLocalizing);
        pvtest::drain();
        const auto calls = consortCalls().take();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "scan"), on ? 1 : 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "-stb"), 1) << "the stop goes either way";
    }
}

// A scan period the notifier is shut down in ends at the set-top-box monitor too: the monitor stops its
// scan only at its last client's stop, so a client left there would hold the scan on for good.
TEST_F(MicroLocationNotifierTest, AShutdownInAScanPeriodStopsTheSetTopBoxMonitoring) {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<FakeSTBMonitor>("QJSTBCastwaveMonitor"); });
    fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    QJMicroLocationNotifier& notifier = make();
    set("MicroLocationsScanSTBEnabled", PVBoolean::trueValue());
    pvtest::drain();
    consortCalls().take();
    notifier.startScanning(QJMicroLocationLogic::ILogicDelegate::kRecording);
    pvtest::drain();
    auto calls = consortCalls().take();
    ASSERT_EQ(std::count(calls.begin(), calls.end(), "scan"), 1);
    // No stopScanning() comes first: the notifier is released in the middle of its scan period,
    // and the stop has to come from the notifier's own shutdown.
    fNotifier.reset();
    pvtest::drain();
    calls = consortCalls().take(); // the context monitor's own stop too, when an earlier test registered it
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "-stb"), 1);
}

TEST_F(MicroLocationNotifierTest, TheHomeAccessoryProvidersPowerGatesItsScans) {
    QJMicroLocationNotifier& notifier = make();
    pvtest::LogCapture log({.category = "Microlocation"});
    set("MicroLocationsScanDomiraEnabled", PVBoolean::trueValue());
    // The setting allows the scan but no power notification has come yet, so the refusal here is
    // for power and not for the switch.
    notifier.startScanning(QJMicroLocationLogic::ILogicDelegate::kLocalizing);
    EXPECT_TRUE(log.contains("Domira is powered off - not scanning"));
    QJDomiraProvider_Type::NotificationData data;
    data.powered = true;
    // The provider's notification is what tells the logic about power. An unknown number such as
    // 7, sent next with the same data, must be reported instead of being treated as a power
    // change.
    notifier.onDomiraNotification(QJDomiraProvider_Type::kNotificationPower, data);
    EXPECT_TRUE(notifier.logic().isDomiraPowered());
    notifier.onDomiraNotification(7, data);
    EXPECT_TRUE(log.contains("Received unhandled domira notification"));
    notifier.stopScanning(QJMicroLocationLogic::ILogicDelegate::kLocalizing);
}

// Through the real home-accessory provider: the notifier's registration for found accessories reaches the
// provider before its scan request does, so the scan starts instead of being ignored for want of interest.
TEST_F(MicroLocationNotifierTest, AScanWithAPoweredHomeAccessoryProviderStartsItsScan) {
    // The Bluetooth simulation is static and keeps its journals, so all its parts are cleared
    // before the radio is switched on. The check for exactly one scan relies on that.
    pvsim::Bluetooth::reset();
    pvsim::Bluetooth::resetDomiraScanners();
    pvsim::Bluetooth::resetCentralManagers();
    pvsim::Bluetooth::resetProximity();
    pvsim::Bluetooth::setPowered(true);
    QJDomiraProviderAdapter::registerServiceClass();
    fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    QJMicroLocationNotifier& notifier = make();
    ASSERT_TRUE(notifier.isStarted());
    pvtest::drain();
    // Captured without a category, because the warning looked for below belongs to the provider
    // and need not be logged under the notifier's category.
    pvtest::LogCapture log;
    set("MicroLocationsScanDomiraEnabled", PVBoolean::trueValue());
    // Power is told to the notifier directly and the logic is placed in its recording state, so
    // the start that follows meets none of the earlier refusals and goes on to the provider.
    QJDomiraProvider_Type::NotificationData power;
    power.powered = true;
    notifier.onDomiraNotification(QJDomiraProvider_Type::kNotificationPower, power);
    notifier.logic().state().scanningState = QJMicroLocationLogicState::ScanningState::Recording;
    notifier.startScanning(QJMicroLocationLogic::ILogicDelegate::kRecording);
    pvtest::drain();
    EXPECT_FALSE(log.contains("#Warning Got a request for a scan but no one is interested. Ignoring"));
    const auto scans = pvsim::Bluetooth::domiraScanJournal();
    // A single start is expected. An empty journal would mean that the provider turned the request
    // down, for example because the notifier's registration arrived after it.
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].what, "start");
    notifier.stopScanning(QJMicroLocationLogic::ILogicDelegate::kRecording);
    pvtest::drain();
    fNotifier.reset();
    pvtest::drain();
    fUniverse->vendor()->retireAllServices();
    pvtest::drain();
    pvsim::Bluetooth::reset();
}

// Through the real daemon status service, under a name only this test's vendor maps to: battery saver as
// the service publishes it (its last value at registration, then each change) sets the logic's low-power
// mode.
TEST_F(MicroLocationNotifierTest, TheDaemonStatusBatterySaverSetsTheLogicsLowPowerMode) {
    QJRegisterServiceClass<QJDaemonStatusAdapter>("QJDaemonStatusForMicroLocationTest");
    // Set before the notifier exists, so that the true checked first can come only from the value
    // delivered at registration, as no change has been posted yet.
    PVNotify::setState(QJDaemonStatus::kBatterySaverNotification, 1);
    fUniverse->vendor()->setServiceReplacementMap({{"QJDaemonStatus", "QJDaemonStatusForMicroLocationTest"}},
                                                  QJServiceVendor::kMissBehaviorSameName);
    QJMicroLocationNotifier& notifier = make();
    pvtest::drain();
    EXPECT_TRUE(notifier.logic().state().lowPowerMode);
    // The mode is on when the loop begins, so off, on, off is a real change each time and no step
    // can pass on an old value.
    for (bool saver : {false, true, false}) {
        SCOPED_TRACE(saver);
        // The state is written before the post, so the new value is already there when the service
        // hears of a change.
        PVNotify::setState(QJDaemonStatus::kBatterySaverNotification, saver ? 1 : 0);
        PVNotify::post(QJDaemonStatus::kBatterySaverNotification);
        pvtest::drain();
        EXPECT_EQ(notifier.logic().state().lowPowerMode, saver);
    }
}

TEST(MicroLocationNowPlaying, EveryIdentifierBecomesOneOutputDeviceInKeyOrder) {
    using Devices = std::map<int64_t, std::map<int64_t, std::vector<std::string>>>;
    struct Case {
        const char* name;
        Devices devices;
        std::vector<std::string> expected; // "outer/inner/id"
    };
    // A missing outer key, an outer key without inner ones and an inner key without identifiers
    // all add no device. In the last row the input is out of order on purpose: the maps sort both
    // keys, giving 1/2, 1/5 and 3/1, while identifiers keep the order of their vector, a before b.
    const Case cases[] = {
        {"no output devices", {}, {}},
        {"an outer key without inner keys", {{1, {}}}, {}},
        {"an inner key without identifiers", {{1, {{2, {}}}}}, {}},
        {"keys in order, identifiers in theirs", {{3, {{1, {"c"}}}}, {1, {{5, {"a", "b"}}, {2, {"z"}}}}},
         {"1/2/z", "1/5/a", "1/5/b", "3/1/c"}},
    };
    for (const Case& c : cases) {
        QJConsortNowPlayingEvent event;
        event.bundleId = "com.example.player";
        event.status = 1;
        event.track = "track";
        event.outputDeviceIDs = c.devices;
        // The conversion is a static function of the event alone, which is why this test needs
        // neither the fixture nor a notifier.
        const QJMicroLocationProto::NowPlaying playing = QJMicroLocationNotifier::nowPlayingMessage(event);
        EXPECT_EQ(playing.bundleid(), "com.example.player") << c.name;
        EXPECT_EQ(playing.status(), 1u) << c.name;
        EXPECT_EQ(playing.track(), "track") << c.name;
        std::vector<std::string> got;
        for (const auto& d : playing.outputdeviceids())
            got.push_back(std::to_string(d.outerkey()) + "/" + std::to_string(d.innerkey()) + "/" + d.deviceid());
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST_F(MicroLocationNotifierTest, TheAnalyticsActivitysHistogramReachesTheLogicOfThatType) {
    QJMicroLocationNotifier& notifier = make();
    ASSERT_TRUE(notifier.isStarted());
    pvtest::drain();
    notifier.logic().state().enabled = true;
    notifier.logic().state().currentLOIType = "home";
    // Cleared so that finding it true after the run shows that the new histogram reached the logic
    // and asked for new strategies.
    notifier.logic().state().strategiesNeedUpdate = false;

    // A learning recording at home the day before yesterday, heard on channels 6, 6, 1.
    namespace ml = QJMicroLocationProto;
    // Two days back plus an hour, measured from the virtual clock. The recording is thus complete
    // and in the past when the analytics run looks for it.
    const double start = getTimeDeltaDaysAgo(*PVDate::create(clock.absoluteTime()), -2) + 3600.0;
    using Event = QJMicroLocationRecordingEventsTable::Entry;
    ml::LocalizationRequest request;
    request.set_localizationrequesttype(ml::RECORDING_REQUEST);
    // A recording is made of two events under the same place and start time: the request, which
    // marks it as a learning recording, and the application launch that triggered it. Both carry
    // "home", the type the logic is set to.
    ASSERT_TRUE(db().insertOrReplace(std::vector<Event>{
        Event(place(1), start, "home", QJMicroLocationProtobufHelper::createRecordingEvent(request, start)),
        Event(place(1), start, "home", QJMicroLocationProtobufHelper::createRecordingEvent(ml::AppLaunch(), start))}));
    std::vector<QJMicroLocationMeasurementTable::Entry> readings;
    uint64_t mac = 1;
    // Each reading gets its own address, so the two on channel 6 are two access points heard once
    // and not one heard twice.
    for (int32_t channel : {6, 6, 1}) {
        ml::WiFiRssi rssi;
        rssi.set_timestamp(start + 1);
        rssi.set_rssi(-60);
        rssi.set_macaddress(mac++);
        rssi.set_channel(channel);
        readings.emplace_back(place(1), start + 1, uint64_t(start),
                              *QJMicroLocationProtobufHelper::createMeasurement(rssi));
    }
    ASSERT_TRUE(db().insertOrReplace(readings));

    // Before the run the logic holds the default histogram: every channel, none heard.
    for (const auto& bin : notifier.logic().state().wifiChannelHistogram)
        ASSERT_EQ(bin.count, 0u) << bin.channel;
    ASSERT_TRUE(PVBackgroundActivityScheduler::runNow("com.veltrix.vantaged.MicroLocationAnalytics"));
    pvtest::drain();
    EXPECT_TRUE(notifier.logic().state().strategiesNeedUpdate);
    const auto& histogram = notifier.logic().state().wifiChannelHistogram;
    ASSERT_EQ(histogram.size(), 13u);
    // Ordered by how often a channel was heard: channel 6 with two readings comes before channel 1
    // with one. The size of 13 shows that channels nobody was heard on stay in the list.
    EXPECT_EQ(histogram[0], (QJMicroLocationWiFiChannelHistogram{6, 2}));
    EXPECT_EQ(histogram[1], (QJMicroLocationWiFiChannelHistogram{1, 1}));
}

namespace {
// The notifier over the Wi-Fi service on the simulated manager: its own scanners, driven by the logic's
// strategies, ask the service for scans.
class MicroLocationNotifierWifiTest : public MicroLocationNotifierTest {
protected:
    // Runs after the base setup, whose universe exists by then. The Wi-Fi service class is
    // registered last, when the simulation and the service's process-wide state are clean, and
    // well before a test calls make().
    void SetUp() override {
        MicroLocationNotifierTest::SetUp();
        pvsim::WiFi::reset();
        QJWifiService::resetProcessStateForTesting();
        QJWifiService::setScanBufferSupportForTesting(true);
        QJCommonSetRunLoop(PVRunLoop::main());
        QJWifiServiceAdapter::registerServiceClass();
    }
    // The notifier and its services end first, while the simulated radio they use is still there.
    // Passing no value then takes the scan buffer override away again.
    void TearDown() override {
        MicroLocationNotifierTest::TearDown();
        QJWifiService::setScanBufferSupportForTesting(std::nullopt);
        pvsim::WiFi::reset();
    }
    static std::vector<pvsim::WiFi::Call> scans() { return pvsim::WiFi::journalOf("WiFiDeviceClientScanAsync"); }
    // The Wi-Fi tests' reading of a scan's channels.
    struct WifiReading : wifitest::WifiServiceTest {
        using WifiServiceTest::channelsOf;
    };
};
} // namespace

TEST_F(MicroLocationNotifierWifiTest, EachActivityStartsItsOwnScannerWhileTheRadioIsOn) {
    using Activity = QJMicroLocationLogic::ILogicDelegate::ScanActivity;
    struct Case {
        Activity activity;
        std::vector<int> channels;
    };
    // Localizing asks for five channels. Recording asks for the same five first and then for the
    // other eight, which makes all thirteen, so the order within each list is part of what is
    // checked.
    const Case cases[] = {
        {QJMicroLocationLogic::ILogicDelegate::kLocalizing, {1, 6, 11, 9, 3}},
        {QJMicroLocationLogic::ILogicDelegate::kRecording, {1, 6, 11, 9, 3, 2, 4, 5, 7, 8, 10, 12, 13}},
    };
    pvsim::WiFi::setPowered(true);
    pvsim::WiFi::setAir({wifitest::ap("00:11:22:33:44:01", "home-net", -55, 6)});
    QJMicroLocationNotifier& notifier = make();
    ASSERT_TRUE(notifier.isStarted());
    pvtest::drain();
    for (const Case& c : cases) {
        // Emptied before the start, so that the front entry of the journal is the first scan of
        // this activity.
        pvsim::WiFi::clearJournal();
        pvtest::LogCapture log({.category = "Microlocation"});
        notifier.startScanning(c.activity);
        pvtest::drain();
        clock.advance(2); // past the recording period's initial delay
        // The request passes through the service before it reaches the simulated manager, so the
        // test waits for it to show up instead of checking once.
        ASSERT_TRUE(pvtest::waitUntil([&] { return !scans().empty(); })) << int(c.activity);
        EXPECT_FALSE(log.contains("Wifi is powered off - not scanning"));
        EXPECT_EQ(WifiReading::channelsOf(scans().front().argument), c.channels) << int(c.activity);
        notifier.stopScanning(c.activity);
        pvtest::drain();
        // Scans asked for before the stop are dropped from the journal. Thirty seconds then give a
        // scanner that was still running time to ask again.
        pvsim::WiFi::clearJournal();
        clock.advance(30);
        pvtest::drain();
        EXPECT_TRUE(scans().empty()) << "a stopped scanner asks for nothing";
    }

    // The radio off: the line, and no scan.
    pvsim::WiFi::setPowered(false);
    // Lets the news of the power change reach the notifier, which would otherwise still take the
    // radio to be on when the scan is started.
    pvtest::drain();
    pvsim::WiFi::clearJournal();
    pvtest::LogCapture log({.category = "Microlocation"});
    notifier.startScanning(QJMicroLocationLogic::ILogicDelegate::kRecording);
    EXPECT_TRUE(log.contains("Wifi is powered off - not scanning"));
    clock.advance(30);
    pvtest::drain();
    EXPECT_TRUE(scans().empty());
    notifier.stopScanning(QJMicroLocationLogic::ILogicDelegate::kRecording);
}
