// The routine monitor over the simulated routine framework: one framework operation per kind while it
// has clients, visits to the clients of their own kind, framework errors kept from the clients, the
// awareness parameters, the fetches, and every call its clients make answered through the vendor.
#include "Daemon/Shared/RoutineMonitor/QJRoutineMonitor.h"

#include "Daemon/Shared/RoutineMonitor/QJRoutineLocationFeed.h"
#include "Daemon/Shared/RoutineMonitor/Tests/QJRoutineVisitFixtures.h"
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionManagerProtocol.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Routine/YKRoutineManager.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVString.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/IPC/QJConnectionMessage.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <cmath>

namespace {

// Records what the monitor delivers, one list per callback and without a lock. The fixture tests
// therefore read the lists only after settle(), when the deliveries on the silo are over.
class Client : public QJIntersiloProxyDelegateProtocol, public virtual QJRoutineMonitorClientProtocol {
public:
    bool valid() const override { return true; }
    void setValid(bool) override {}
    void onVisit(QJSignificantVisit v) override { visits.push_back(v); }
    void onLowConfidenceVisit(QJSignificantVisit v) override { lowConfidence.push_back(v); }
    void onScenarioTrigger(std::string triggerClass) override { triggers.push_back(triggerClass); }
    std::vector<QJSignificantVisit> visits, lowConfidence;
    std::vector<std::string> triggers;
};

using routinetest::visitAt;

// Matches the recorded call as a whole, so an operation that is recorded with an argument must be
// given with it, as in "stopMonitoringScenarioTriggerOfType:128". The count runs from the last
// resetCalls().
size_t countOf(const std::string& call) {
    const auto calls = YKRoutineSimulation::calls();
    return size_t(std::count(calls.begin(), calls.end(), call));
}

// A monitor of its own, driven on its silo with plain clients (their calls arrive at once).
class RoutineMonitorTest : public ::testing::Test {
protected:
    // The script and the empty call record come first, so that what beginService itself asks of
    // the framework is answered and counted from zero. The silo and the vendor are set before the
    // service begins, and it begins on that silo.
    void SetUp() override {
        YKRoutineSimulation::setScript(YKRoutineScript{});
        YKRoutineSimulation::resetCalls();
        monitor = std::make_shared<QJRoutineMonitor>();
        monitor->setSilo(QJRoutineMonitor::getSilo());
        monitor->setVendor(QJServiceVendor::create());
        onSilo([&] { monitor->beginService(); });
    }
    // The service ends while the script is still installed. A test may have ended it already, as
    // WithoutARoutineManagerEveryFetchAnswersAtOnce does, so endService must bear a second call.
    void TearDown() override {
        onSilo([&] { monitor->endService(); });
        YKRoutineSimulation::setScript(std::nullopt);
    }
    // Waits for the work to finish, which is why the tests can capture their locals by reference
    // and read what the block wrote on the next line.
    void onSilo(PVBlock work) { QJRoutineMonitor::getSilo()->sync(std::move(work)); }
    pvtest::TemporaryRoot root; // the routine service's socket
    // Lets the framework's handlers run, then their re-posts onto the silo.
    void settle() {
        // The order matters: the handlers run first and post onto the silo, then the empty block
        // waits behind those posts. The other way round, the test could read a client's lists
        // before the delivery.
        YKRoutineSimulation::drain();
        onSilo([] {});
    }
    // Declared after root, so it is destroyed before the temporary directory goes away.
    std::shared_ptr<QJRoutineMonitor> monitor;
};

} // namespace

// Follows the clients from the first start to the last stop: three start requests from two clients
// make one framework start, and only the departure of the last client makes the stop.
TEST_F(RoutineMonitorTest, TwoVisitClientsAskOnceAndTheSecondStopEndsItWithTheRegistrations) {
    auto a = std::make_shared<Client>(), b = std::make_shared<Client>();
    onSilo([&] {
        monitor->startMonitoringVisitsForClient(a);
        monitor->startMonitoringVisitsForClient(b);
        monitor->startMonitoringVisitsForClient(b);
    });
    EXPECT_EQ(countOf("startMonitoringVisits"), 1u);
    // The registrations belong to the silo, so they are read there. The scan cache hold must be in
    // place as soon as the first visit client is.
    onSilo([&] { EXPECT_TRUE(monitor->registrationsForTesting().scanCache); });
    YKRoutineSimulation::postVisit(visitAt(46.5), std::nullopt);
    settle();
    ASSERT_EQ(a->visits.size(), 1u);
    ASSERT_EQ(b->visits.size(), 1u) << "a client that asked twice hears a visit once";
    // visitAt is given only the latitude here, so the dates and the accuracy are those the fixture
    // fills in. They must come through the change from YKVisit to QJSignificantVisit unaltered.
    EXPECT_EQ(a->visits[0].arrivalDate, 1000);
    EXPECT_EQ(a->visits[0].departureDate, 1600);
    EXPECT_EQ(a->visits[0].horizontalAccuracy, 30);

    // b still listens, so this stop must reach neither the framework nor the registrations: the
    // stop count stays 0 and awareness stays held.
    onSilo([&] { monitor->stopMonitoringVisitsForClient(a); });
    EXPECT_EQ(countOf("stopMonitoringVisits"), 0u);
    onSilo([&] {
        EXPECT_TRUE(monitor->registrationsForTesting().awareness);
        // b asked twice but one stop is enough, because clients are kept once each and not counted
        // per request. Both holds are released within this call, as the checks in the same block
        // show.
        monitor->stopMonitoringVisitsForClient(b);
        EXPECT_FALSE(monitor->registrationsForTesting().scanCache);
        EXPECT_FALSE(monitor->registrationsForTesting().awareness);
    });
    EXPECT_EQ(countOf("stopMonitoringVisits"), 1u);
}

// Ties the feed's diminished mode to the visit clients: the first one turns it on and arms the
// feed although there is no authorization, and the stop of the last one undoes both.
TEST_F(RoutineMonitorTest, AVisitClientWithoutAuthorizationEntersDiminishedMode) {
    auto a = std::make_shared<Client>();
    onSilo([&] {
        // The feed gets a location before any visit client exists, so the first armed() check
        // speaks for the missing authorization and not for a feed without a location.
        QJDaemonLocation fix;
        fix.coordinate.latitude = 46.5;
        fix.coordinate.longitude = 6.6;
        fix.horizontalAccuracy = 10;
        fix.timestamp = 100;
        monitor->feed().addLocation(fix);
        EXPECT_FALSE(monitor->feed().armed()) << "not authorized: no wake-ups";
        monitor->startMonitoringVisitsForClient(a);
        // Start, checks and stop share one silo block, so the feed has to change state within the
        // calls themselves and not in a later post.
        EXPECT_TRUE(monitor->feed().diminishedMode());
        EXPECT_TRUE(monitor->feed().armed());
        monitor->stopMonitoringVisitsForClient(a);
        EXPECT_FALSE(monitor->feed().diminishedMode());
        EXPECT_FALSE(monitor->feed().armed());
    });
}

// Each case posts a good visit together with an error. The error wins: the visit is dropped, and
// the log alone tells which kind of error it was.
TEST_F(RoutineMonitorTest, FrameworkErrorsNeverReachTheClientsAndOnlyUnexpectedOnesAreFaults) {
    auto a = std::make_shared<Client>();
    onSilo([&] { monitor->startMonitoringVisitsForClient(a); });
    struct Case {
        const char* name;
        YKRoutineError error;
        bool fault;
    };
    // Both the domain and the code decide. Code 1 of the routine domain is ordinary, code 2 of the
    // same domain is a fault, and the same code 2 under another domain is not.
    const Case cases[] = {
        {"code 1: nothing to report", {kYKRoutineErrorDomain, 1, "none"}, false},
        {"code 2", {kYKRoutineErrorDomain, 2, "broken"}, true},
        {"another domain", {"PVPOSIXErrorDomain", 2, "other"}, false},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case; with a shared one, the fault line of the second case
        // would still be found in the third, which expects none.
        pvtest::LogCapture log({.category = "Routine"});
        YKRoutineSimulation::postVisit(visitAt(46.5), c.error);
        settle();
        // The client is the same through the loop, so an empty list here also covers the cases
        // before this one.
        EXPECT_TRUE(a->visits.empty()) << c.name;
        EXPECT_EQ(log.contains("#slv received unexpected error from habitrad", {.type = kPVLogTypeFault}), c.fault)
            << c.name;
        // The arrival line is written whether or not an error came along, so a dropped visit still
        // leaves a trace in the log.
        EXPECT_TRUE(log.contains("#slv received visit from habitrad")) << c.name;
    }
}

// Three clients, one for each kind of visit. The monitored client must stay empty although two
// visits arrive, since neither of them was posted as a monitored one.
TEST_F(RoutineMonitorTest, LeechedAndLowConfidenceVisitsReachOnlyTheirOwnClients) {
    auto monitored = std::make_shared<Client>(), leech = std::make_shared<Client>(),
         low = std::make_shared<Client>();
    onSilo([&] {
        monitor->startMonitoringVisitsForClient(monitored);
        monitor->startLeechingVisitsForClient(leech);
        monitor->startLeechingLowConfidenceVisitsForClient(low);
    });
    // The latitudes 1 and 2 serve as tags: a visit that took the wrong path would show up in a
    // list with the other number.
    YKRoutineSimulation::postLeechedVisit(visitAt(1), std::nullopt);
    YKRoutineSimulation::postLowConfidenceVisit(visitAt(2), std::nullopt);
    settle();
    EXPECT_TRUE(monitored->visits.empty());
    ASSERT_EQ(leech->visits.size(), 1u);
    EXPECT_EQ(leech->visits[0].latitude, 1);
    EXPECT_TRUE(leech->lowConfidence.empty());
    EXPECT_TRUE(low->visits.empty());
    ASSERT_EQ(low->lowConfidence.size(), 1u);
    EXPECT_EQ(low->lowConfidence[0].latitude, 2);
    // Low-confidence leeching stops with its own last client, whatever the other leech clients do.
    onSilo([&] { monitor->stopLeechingLowConfidenceVisitsForClient(low); });
    // The leeching client is still registered, so ordinary leeching must go on while the
    // low-confidence operation stops.
    EXPECT_EQ(countOf("stopLeechingLowConfidenceVisits"), 1u);
    EXPECT_EQ(countOf("stopLeechingVisits"), 0u);
    // No Wi-Fi or awareness hold for leeching.
    onSilo([&] {
        // leech is still a client at this point, so a scan cache hold taken on behalf of leeching
        // would remain and fail the check below.
        monitor->stopMonitoringVisitsForClient(monitored);
        EXPECT_FALSE(monitor->registrationsForTesting().scanCache);
    });
}

// One client takes all three kinds, so that each posting function reaches its handler and writes
// its line.
TEST_F(RoutineMonitorTest, EveryVisitLineKeepsTheVisitPrivate) {
    auto client = std::make_shared<Client>();
    onSilo([&] {
        monitor->startMonitoringVisitsForClient(client);
        monitor->startLeechingVisitsForClient(client);
        monitor->startLeechingLowConfidenceVisitsForClient(client);
    });
    struct Case {
        const char* line;
        bool (*post)(std::optional<YKVisit>, std::optional<YKRoutineError>);
    };
    // Each line is matched up to "error, " only; the text for an absent error that follows is left
    // open.
    const Case cases[] = {
        {"#slv received visit from habitrad, visit, <private>, error, ", &YKRoutineSimulation::postVisit},
        {"#slv Received leeched visit from habitrad, visit, <private>, error, ",
         &YKRoutineSimulation::postLeechedVisit},
        {"#slv Received leeched low confidence visit from habitrad, visit, <private>, error, ",
         &YKRoutineSimulation::postLowConfidenceVisit},
    };
    for (const Case& c : cases) {
        pvtest::LogCapture log({.category = "Routine"});
        c.post(visitAt(46.5), std::nullopt);
        settle();
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        // 46.5 is the latitude of the posted visit, so finding it in the captured log would mean
        // that the visit was written in the open.
        EXPECT_FALSE(log.contains("46.5")) << c.line;
    }
}

// Triggers are routed by their type number, and the framework stop is sent even for a type without
// a client. The second half looks at what endService stops.
TEST_F(RoutineMonitorTest, TriggersGoToTheClientsOfTheirTypeAndANeverStartedTypeStillStops) {
    auto settled = std::make_shared<Client>(), other = std::make_shared<Client>();
    onSilo([&] {
        monitor->startMonitoringScenarioTriggerOfTypeForClient(128, "a", settled);
        monitor->startMonitoringScenarioTriggerOfTypeForClient(129, "b", other);
    });
    YKRoutineSimulation::postTrigger(128, YKScenarioTrigger{128, "YKScenarioTriggerSettled", 5}, std::nullopt);
    // Posted to type 128, which has a client, but with an error and no trigger. The list must
    // therefore still hold just the one entry from the post before.
    YKRoutineSimulation::postTrigger(128, std::nullopt, YKRoutineError{kYKRoutineErrorDomain, 2, "x"});
    settle();
    EXPECT_EQ(settled->triggers, std::vector<std::string>{"YKScenarioTriggerSettled"});
    EXPECT_TRUE(other->triggers.empty());
    // Type 7 was not started by anyone, yet the stop goes through to the framework. It must not
    // enter the type among those that had a client, which the check after endService relies on.
    onSilo([&] { monitor->stopMonitoringScenarioTriggerOfTypeForClient(7, "c", other); });
    EXPECT_EQ(countOf("stopMonitoringScenarioTriggerOfType:7"), 1u);
    // Leaves type 128 without clients before the service ends, while 129 still has one. endService
    // is expected to stop both alike.
    onSilo([&] { monitor->stopMonitoringScenarioTriggerOfTypeForClient(128, "a", settled); });
    // The end of the service stops every type that ever had a client, and the rest, whatever runs.
    YKRoutineSimulation::resetCalls();
    // The record was cleared just before, so the counts below come from endService alone. Without
    // that, the earlier stops of types 128 and 7 would be counted too.
    onSilo([&] { monitor->endService(); });
    for (const char* call : {"stopMonitoringVisits", "stopLeechingVisits", "stopLeechingLowConfidenceVisits",
                             "stopMonitoringScenarioTriggerOfType:128", "stopMonitoringScenarioTriggerOfType:129"})
        EXPECT_EQ(countOf(call), 1u) << call;
    EXPECT_EQ(countOf("stopMonitoringScenarioTriggerOfType:7"), 0u) << "never had a client";
    // Starts the service again, so that TearDown ends a running one.
    onSilo([&] { monitor->beginService(); });
}

// A setting with a single key replaces that one value and leaves the other parameters at their
// defaults.
TEST_F(RoutineMonitorTest, AwarenessParametersTakeOnlyTheKeysTheSettingHolds) {
    onSilo([&] {
        const auto r = monitor->registrationsForTesting();
        EXPECT_EQ(r.settledRetryInterval, 3600);
        EXPECT_EQ(r.unsettledLatencyBudget, 900);
    });
    QJNameValuePair parameters;
    // The key says rate, but the value lands in settledRetryInterval: 600 replaces the default
    // 3600.
    parameters.set("SettledRetryRate", PVNumber::createDouble(600));
    QJDaemonSettings::instance()->set("SLVAwarenessParameters", parameters);
    // Opened before the restart, because the override line is written while the service begins.
    pvtest::LogCapture log({.category = "Routine"});
    onSilo([&] {
        // The parameters are read when the service begins, so a changed setting takes effect only
        // after an end and a new begin.
        monitor->endService();
        monitor->beginService();
        const auto r = monitor->registrationsForTesting();
        // Only the retry interval differs from the defaults: the settled latency budget stays at
        // 3600, both unsettled values stay at 900 and neither state queries the server.
        EXPECT_EQ(r.settledLatencyBudget, 3600);
        EXPECT_EQ(r.settledRetryInterval, 600);
        EXPECT_FALSE(r.settledServerQuery);
        EXPECT_EQ(r.unsettledLatencyBudget, 900);
        EXPECT_EQ(r.unsettledRetryInterval, 900);
        EXPECT_FALSE(r.unsettledServerQuery);
    });
    EXPECT_TRUE(log.contains("#slv Overriding awareness parameters"));
    // The settings are shared by the whole process, so the key is emptied again for the tests that
    // follow.
    QJDaemonSettings::instance()->set("SLVAwarenessParameters", PVTypeRef());
}

// The wake timer's interval is 300 s unless "RoutineWakeInterval" gives a second or more.
TEST_F(RoutineMonitorTest, TheWakeIntervalSettingTakesASecondOrMore) {
    onSilo([&] { EXPECT_EQ(monitor->wakeIntervalForTesting(), 300); });
    struct Case {
        PVTypeRef value;
        double interval;
        bool refused;
    };
    // 5 is taken as given and the whole number 1 is just at the limit, while 0.5 and -20 fall
    // below it and give 300. As 0.5 comes right after 5, the fallback is the default and not the
    // last good value.
    for (const Case& c : {Case{PVNumber::createDouble(5), 5, false}, Case{PVNumber::createDouble(0.5), 300, true},
                          Case{PVNumber::createDouble(-20), 300, true}, Case{PVNumber::createLong(1), 1, false}}) {
        QJDaemonSettings::instance()->set("RoutineWakeInterval", c.value);
        pvtest::LogCapture log({.category = "Routine"});
        onSilo([&] {
            // As with the awareness parameters, the interval is read at the beginning of the
            // service, so each case needs a restart.
            monitor->endService();
            monitor->beginService();
            EXPECT_EQ(monitor->wakeIntervalForTesting(), c.interval);
        });
        // A refused value leaves a log line that names the setting; an accepted one must leave
        // none.
        EXPECT_EQ(log.contains("RoutineWakeInterval"), c.refused) << c.interval;
    }
    QJDaemonSettings::instance()->set("RoutineWakeInterval", PVTypeRef());
}

// 49 days of 86400 s are 4233600 s. The start date handed to the framework has to lie that far
// before the moment of the call.
TEST_F(RoutineMonitorTest, RecentLocationsOfInterestReachBackExactly49Days) {
    // The clock is read before and after the call, since the monitor reads it somewhere in between
    // and the exact moment is not known here.
    const double before = PVAbsoluteTimeGetCurrent();
    bool answered = false;
    onSilo([&] {
        monitor->fetchRecentLocationsOfInterestWithReply(
            QJReply<void(QJRoutineLocationsOfInterest, std::string)>(
                [&](QJRoutineLocationsOfInterest, std::string) { answered = true; }));
    });
    const double after = PVAbsoluteTimeGetCurrent();
    settle();
    EXPECT_TRUE(answered);
    const auto calls = YKRoutineSimulation::calls();
    const std::string prefix = "fetchLocationsOfInterestVisitedSinceDate:";
    // The recorded call ends in a date that changes from run to run, so it is found by its prefix
    // and not with countOf.
    auto it = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    ASSERT_NE(it, calls.end());
    const double since = std::stod(it->substr(prefix.size()));
    // The floor, the ceiling and the extra second leave room for a date that was rounded when it
    // was written into the call record.
    EXPECT_GE(since, std::floor(before - 4233600) - 1);
    EXPECT_LE(since, std::ceil(after - 4233600) + 1);
}

// Every call the monitor's clients make (awareness provider and region monitor: triggers; the visit
// manager: visits and leeching; the motion-state service, micro-location, harvesting, swimming:
// leeching, low confidence and locations of interest), through the vendor's proxy.
TEST(RoutineMonitorService, EveryCallItsClientsMakeIsAnswered) {
    pvtest::TemporaryRoot root;
    YKLocationOfInterest home;
    home.type = 0;
    home.latitude = 46.5197;
    home.longitude = 6.6323;
    home.identifier = "8F0C2C2E-3A8B-4C1E-9C55-0A6D1E3F4B21";
    // One known place makes the expected answers definite: each list-type fetch below should
    // return exactly this one.
    YKRoutineSimulation::setLocationsOfInterest(std::vector<YKLocationOfInterest>{home});
    YKRoutineSimulation::resetCalls();
    QJRoutineMonitor::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    ASSERT_TRUE(vendor->isServiceEnabled("QJRoutineMonitor"));
    auto monitor = vendor->proxyForService<QJRoutineMonitorProtocol>("QJRoutineMonitor");
    ASSERT_TRUE(monitor);
    auto caller = QJDispatchSilo::create("RoutineMonitorTestCaller");
    auto delegate = std::make_shared<Client>();
    // The delegate and the caller's silo are registered before the first call; the calls in the
    // loop are then made on that same silo.
    monitor->registerDelegate(delegate, caller);
    QJRoutineLocation at;
    // 0.0001 degrees of latitude north of home, roughly 11 m, and so well inside the 250 asked for
    // in the distance fetch.
    at.latitude = 46.5198;
    at.longitude = 6.6323;
    size_t replies = 0;
    QJRoutineLocationsOfInterest near, recent, byIdentifier;
    QJRoutineLearnedLocationsOfInterest homes;
    // -2 is neither the 0 expected here nor the -1 that a monitor without a routine manager
    // answers, so a reply that did not arrive cannot pass for either.
    int32_t mode = -2;
    struct Call {
        const char* name;
        std::function<void()> make;
        const char* framework; // the framework operation it reaches, when it reaches one
    };
    // Each start stands before its stop, as the calls run in this order against one monitor and
    // the record is not cleared between them.
    const Call calls[] = {
        {"settled trigger", [&] { monitor->startMonitoringScenarioTriggerOfTypeForClient(128, "awareness", nullptr); },
         "startMonitoringScenarioTriggerOfType:128"},
        {"settled trigger stop", [&] { monitor->stopMonitoringScenarioTriggerOfTypeForClient(128, "awareness", nullptr); },
         "stopMonitoringScenarioTriggerOfType:128"},
        {"visits", [&] { monitor->startMonitoringVisitsForClient(nullptr); }, "startMonitoringVisits"},
        {"visits stop", [&] { monitor->stopMonitoringVisitsForClient(nullptr); }, "stopMonitoringVisits"},
        {"leeching", [&] { monitor->startLeechingVisitsForClient(nullptr); }, "startLeechingVisits"},
        {"leeching stop", [&] { monitor->stopLeechingVisitsForClient(nullptr); }, "stopLeechingVisits"},
        {"low confidence", [&] { monitor->startLeechingLowConfidenceVisitsForClient(nullptr); },
         "startLeechingLowConfidenceVisits"},
        {"low confidence stop", [&] { monitor->stopLeechingLowConfidenceVisitsForClient(nullptr); },
         "stopLeechingLowConfidenceVisits"},
        {"within distance",
         [&] {
             monitor->fetchLocationsOfInterestWithinDistanceOfLocationWithReply(
                 250, at, QJReply<void(QJRoutineLocationsOfInterest, std::string)>(
                              [&](QJRoutineLocationsOfInterest l, std::string) { near = l, ++replies; }));
         },
         "fetchLocationsOfInterestWithinDistanceOfLocation"},
        {"of type",
         [&] {
             monitor->fetchLocationsOfInterestOfTypeWithReply(
                 0, QJReply<void(QJRoutineLearnedLocationsOfInterest)>(
                        [&](QJRoutineLearnedLocationsOfInterest l) { homes = l, ++replies; }));
         },
         "fetchLocationsOfInterestOfType:0"},
        {"recent",
         [&] {
             // No framework name is given for this entry, because the recorded call carries a
             // changing date that countOf cannot match. The reply count and the size of the list
             // cover it instead.
             monitor->fetchRecentLocationsOfInterestWithReply(QJReply<void(QJRoutineLocationsOfInterest, std::string)>(
                 [&](QJRoutineLocationsOfInterest l, std::string) { recent = l, ++replies; }));
         },
         nullptr},
        {"by identifier",
         [&] {
             monitor->fetchLocationsOfInterestAssociatedToIdentifierWithReply(
                 home.identifier, QJReply<void(QJRoutineLocationsOfInterest, std::string)>(
                                      [&](QJRoutineLocationsOfInterest l, std::string) { byIdentifier = l, ++replies; }));
         },
         "fetchLocationsOfInterestAssociatedToIdentifier"},
        {"routine mode",
         [&] {
             monitor->fetchRoutineModeFromLocationWithReply(
                 at, QJReply<void(int32_t, std::string)>([&](int32_t m, std::string) { mode = m, ++replies; }));
         },
         "fetchRoutineModeFromLocation"},
    };
    for (const Call& c : calls) {
        caller->sync(c.make);
        // The drains follow the round trip: the request goes to the monitor, the framework's
        // handlers run, and then their answers travel back to the caller.
        pvtest::drain();
        YKRoutineSimulation::drain();
        pvtest::drain();
        if (c.framework) {
            // The record covers the whole run so far, so a count of 1 also shows that no earlier
            // call reached this operation.
            EXPECT_EQ(countOf(c.framework), 1u) << c.name;
        }
    }
    // Five entries of the table take a reply: within distance, of type, recent, by identifier and
    // routine mode. A sixth would mean that one of them was answered twice.
    EXPECT_EQ(replies, 5u);
    ASSERT_EQ(near.size(), 1u);
    EXPECT_EQ(near[0].type, 0);
    // The learned list may be absent as a whole, so its presence is asserted before it is
    // dereferenced.
    ASSERT_TRUE(homes);
    EXPECT_EQ(homes->size(), 1u);
    EXPECT_EQ(recent.size(), 1u);
    EXPECT_EQ(byIdentifier.size(), 1u);
    EXPECT_EQ(mode, 0);
    vendor->retireAllServices();
    pvtest::drain();
    // The simulation's places are shared by the process, so they are withdrawn again after the
    // services have been retired.
    YKRoutineSimulation::setLocationsOfInterest(std::nullopt);
}

// The place of interest at a location and the predicted places, asked through the vendor's proxy: each
// reaches the framework once and answers its caller once.
TEST(RoutineMonitorService, ThePlaceAtALocationAndThePredictedPlacesAreAskedOfTheFramework) {
    pvtest::TemporaryRoot root;
    YKLocationOfInterest home;
    home.type = 0;
    home.latitude = 46.5197;
    home.longitude = 6.6323;
    home.uncertainty = 100;
    home.identifier = "8F0C2C2E-3A8B-4C1E-9C55-0A6D1E3F4B21";
    YKRoutineSimulation::setLocationsOfInterest(std::vector<YKLocationOfInterest>{home});
    YKRoutineSimulation::resetCalls();
    QJRoutineMonitor::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    auto monitor = vendor->proxyForService<QJRoutineMonitorProtocol>("QJRoutineMonitor");
    ASSERT_TRUE(monitor);
    auto caller = QJDispatchSilo::create("RoutineMonitorTestCaller");
    auto delegate = std::make_shared<Client>();
    monitor->registerDelegate(delegate, caller);
    QJRoutineLocation near, far;
    near.latitude = 46.5198;
    near.longitude = 6.6323;
    // About one degree away from home in both directions, over 100 km, so this location must be
    // answered with no place at all.
    far.latitude = 47.5;
    far.longitude = 7.5;
    // Replies may run on another thread than the test's, so they add to the list under a lock.
    std::mutex lock;
    std::vector<std::string> answers;
    auto answered = [&](std::string what) {
        std::lock_guard<std::mutex> g(lock);
        answers.push_back(std::move(what));
    };
    // name is captured by value, because the parameter is gone by the time the reply runs; the
    // other captures refer to locals that outlive the drains.
    auto list = [&](const char* name) {
        return QJReply<void(QJRoutineLocationsOfInterest, std::string)>(
            [&, name](QJRoutineLocationsOfInterest l, std::string) { answered(name + std::to_string(l.size())); });
    };
    auto at = [&](const char* name) {
        return QJReply<void(QJRoutineLocationOfInterestAt, std::string)>(
            [&, name](QJRoutineLocationOfInterestAt l, std::string) {
                // An absent place becomes "none", which keeps an empty answer apart from an answer
                // that did not come.
                answered(std::string(name) + (l ? l->identifier : std::string("none")));
            });
    };
    caller->sync([&] {
        monitor->fetchLocationOfInterestAtLocationWithReply(near, at("near:"));
        monitor->fetchLocationOfInterestAtLocationWithReply(far, at("far:"));
        monitor->fetchNextPredictedLocationsOfInterestFromLocationStartDateTimeIntervalWithReply(
            near, PVAbsoluteTimeGetCurrent(), 3600, list("next:"));
        monitor->fetchPredictedLocationsOfInterestOnDateWithReply(PVAbsoluteTimeGetCurrent(), list("on:"));
        monitor->fetchPredictedLocationsOfInterestBetweenStartDateEndDateWithReply(
            PVAbsoluteTimeGetCurrent(), PVAbsoluteTimeGetCurrent() + 86400, list("between:"));
    });
    pvtest::drain();
    YKRoutineSimulation::drain();
    pvtest::drain();
    // The order in which the replies arrive is not part of the check, so both sides are compared
    // in alphabetical order.
    std::sort(answers.begin(), answers.end());
    // The three predictions come back empty although home is set: the simulation's places of
    // interest do not count as predictions.
    EXPECT_EQ(answers, (std::vector<std::string>{"between:0", "far:none", "near:" + home.identifier, "next:0", "on:0"}));
    // Two, because near and far both ask; the framework is consulted even where the answer turns
    // out to be none.
    EXPECT_EQ(countOf("fetchLocationOfInterestAtLocation"), 2u);
    EXPECT_EQ(countOf("fetchNextPredictedLocationsOfInterestFromLocation"), 1u);
    EXPECT_EQ(countOf("fetchPredictedLocationsOfInterestOnDate"), 1u);
    EXPECT_EQ(countOf("fetchPredictedLocationsOfInterestBetweenStartDate"), 1u);
    vendor->retireAllServices();
    pvtest::drain();
    YKRoutineSimulation::setLocationsOfInterest(std::nullopt);
}

// Without a routine manager (after the service ended) every fetch answers once, at once, with nothing.
TEST_F(RoutineMonitorTest, WithoutARoutineManagerEveryFetchAnswersAtOnce) {
    int answers = 0;
    bool anything = false;
    // Builds a new reply for each of its four uses; any list with something in it sets the flag,
    // and no later reply clears it.
    auto list = [&] {
        return QJReply<void(QJRoutineLocationsOfInterest, std::string)>(
            [&](QJRoutineLocationsOfInterest l, std::string) { ++answers, anything |= !l.empty(); });
    };
    // Starts at 0, a mode the framework can really answer, so the -1 expected below must have been
    // written by the reply.
    int32_t mode = 0;
    onSilo([&] {
        // Ending the service first leaves the monitor without its routine manager, the state under
        // test.
        monitor->endService();
        QJRoutineLocation here;
        monitor->fetchLocationOfInterestAtLocationWithReply(
            here, QJReply<void(QJRoutineLocationOfInterestAt, std::string)>(
                      [&](QJRoutineLocationOfInterestAt l, std::string) { ++answers, anything |= l.has_value(); }));
        monitor->fetchNextPredictedLocationsOfInterestFromLocationStartDateTimeIntervalWithReply(here, 0, 3600, list());
        monitor->fetchPredictedLocationsOfInterestOnDateWithReply(0, list());
        monitor->fetchPredictedLocationsOfInterestBetweenStartDateEndDateWithReply(0, 86400, list());
        monitor->fetchRecentLocationsOfInterestWithReply(list());
        monitor->fetchRoutineModeFromLocationWithReply(
            here, QJReply<void(int32_t, std::string)>([&](int32_t m, std::string) { ++answers, mode = m; }));
        // Answered within the call itself.
        EXPECT_EQ(answers, 6);
    });
    EXPECT_FALSE(anything);
    EXPECT_EQ(mode, -1);
    // No recorded call begins with "fetch", so the answers came from the monitor itself without
    // asking the framework.
    const auto calls = YKRoutineSimulation::calls();
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("fetch", 0) == 0; }));
}

namespace {

// The suggested-action service of a phone: records who follows its lists and answers one application.
class SuggestionsDouble : public QJIntersiloService, public virtual QJSuggestedActionServiceProtocol {
public:
    SuggestionsDouble()
        : QJIntersiloService(&QJSuggestedActionServiceProtocol::protocolDescriptor(),
                             &QJSuggestedActionClientProtocol::protocolDescriptor()) {}
    // One silo for the class, so the tests can post to the same silo the service uses or wait
    // behind its work.
    static QJSiloRef getSilo() {
        static QJSiloRef silo = QJDispatchSilo::create("SuggestionsDoubleSilo");
        return silo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void beginService() override {}
    void endService() override {}
    // Ignores the location and answers at once with the same list that the tests push, so both
    // ways can be compared with the same values.
    void fetchPredictedApplicationsAtLocationWithReply(QJRoutineLocation,
                                                       QJReply<void(QJPredictedApplications)> reply) override {
        reply(applications());
    }
    // Keeps only the latest client, and counts each call so that a doubled subscription would show
    // as 2.
    void startMonitoringPredictedApplicationsForClient(std::shared_ptr<QJSuggestedActionClientProtocol> c) override {
        client = c;
        ++starts;
    }
    // The client is left in place on purpose of the count alone: the first test still sends it a
    // list after the service has ended.
    void stopMonitoringPredictedApplicationsForClient(std::shared_ptr<QJSuggestedActionClientProtocol>) override {
        ++stops;
    }
    // The four numbers 1002, 2, 40 and 150 all differ, so two fields that changed places on the
    // way would be noticed.
    static QJPredictedApplications applications() {
        QJPredictedApplication a;
        a.bundleIdentifier = "com.example.transit";
        a.title = "Transit";
        a.developer = "Example";
        a.storeItemIdentifier = 1002;
        a.installationState = 2;
        a.confidence = 40;
        a.distance = 150;
        return {a};
    }
    // Holds a strong reference that would outlive a test, hence the reset at the end of each test
    // that uses it.
    static inline std::shared_ptr<QJSuggestedActionClientProtocol> client;
    static inline int starts = 0;
    static inline int stops = 0;
};

// Takes the place of a connected daemon at the feed. Lists are recorded as they come, including an
// absent one, since the first send of a subscription is expected to be empty.
class RecordingPeer : public QJRoutineLocationFeed::Peer {
public:
    void didUpdateLocations(const std::vector<QJDaemonLocation>&) override {}
    void didUpdatePredictedApplications(const QJRoutinePredictedApplications& a) override { sent.push_back(a); }
    void invalidate() override {}
    std::vector<QJRoutinePredictedApplications> sent;
};

} // namespace

// Follows a list from the phone's service through the monitor to a peer of its feed, and checks
// that the subscription is made once, is withdrawn once and is dead after the end.
TEST(RoutineMonitorSuggestions, PredictedApplicationsOfThePhoneServiceReachTheRoutineDaemon) {
    // Registration holds for the whole process, so a repeated run of this test must not register
    // the class again.
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<SuggestionsDouble>("QJSuggestedActionManager"); });
    // The counters are static and keep their values from test to test, so they start over here.
    SuggestionsDouble::starts = SuggestionsDouble::stops = 0;
    pvtest::TemporaryRoot root;
    YKRoutineSimulation::setScript(YKRoutineScript{});
    // The monitor is built directly because the test needs its feed(). The vendor is handed to it
    // so that it can find the suggested-action service.
    auto monitor = std::make_shared<QJRoutineMonitor>();
    auto vendor = QJServiceVendor::create();
    ASSERT_TRUE(vendor->isServiceEnabled("QJSuggestedActionManager"));
    monitor->setSilo(QJRoutineMonitor::getSilo());
    monitor->setVendor(vendor);
    auto onSilo = [](PVBlock work) { QJRoutineMonitor::getSilo()->sync(std::move(work)); };
    // Waits along the path of a request and its answer: the general drain first, then the double's
    // silo, then the monitor's.
    auto settle = [&] {
        pvtest::drain();
        SuggestionsDouble::getSilo()->sync([] {});
        onSilo([] {});
    };
    onSilo([&] { monitor->beginService(); });
    auto peer = std::make_shared<RecordingPeer>();
    onSilo([&] {
        monitor->feed().accept(peer);
        // Asked twice in a row, but the phone's service must see a single start.
        monitor->feed().startUpdatingPredictedApplications();
        monitor->feed().startUpdatingPredictedApplications();
    });
    settle();
    EXPECT_EQ(SuggestionsDouble::starts, 1);
    // Asserted because the next step calls through this pointer.
    ASSERT_TRUE(SuggestionsDouble::client);
    SuggestionsDouble::getSilo()->sync([] { SuggestionsDouble::client->onPredictedApplications(SuggestionsDouble::applications()); });
    settle();
    // The feed writes to the peer on the monitor's silo, so its list is read there as well.
    onSilo([&] {
        // The empty send of the subscription, then the service's list.
        ASSERT_EQ(peer->sent.size(), 2u);
        EXPECT_FALSE(peer->sent[0]);
        ASSERT_TRUE(peer->sent[1]);
        ASSERT_EQ(peer->sent[1]->size(), 1u);
        EXPECT_EQ(peer->sent[1]->front().bundleIdentifier, "com.example.transit");
        monitor->feed().stopUpdatingPredictedApplications();
    });
    settle();
    EXPECT_EQ(SuggestionsDouble::stops, 1);
    onSilo([&] { monitor->endService(); });
    // A list after the end reaches nobody.
    SuggestionsDouble::getSilo()->sync([] { SuggestionsDouble::client->onPredictedApplications(SuggestionsDouble::applications()); });
    settle();
    // Still the two sends from before: the late list was given to the client the double kept, but
    // the ended monitor passed nothing on.
    EXPECT_EQ(peer->sent.size(), 2u);
    // The double's reference to its client is dropped before the vendor retires the services.
    SuggestionsDouble::client.reset();
    vendor->retireAllServices();
    pvtest::drain();
    YKRoutineSimulation::setScript(std::nullopt);
}

namespace {

// What a predicted application carries on the routine service, as the routine daemon reads it.
struct Received {
    std::string title, developer, bundleIdentifier;
    double storeItemIdentifier = 0, installationState = 0, confidence = 0, distance = 0;
};
// A payload that is missing or is not an array gives an empty result, and entries that are not
// dictionaries are skipped. An empty send therefore adds nothing to the lists in the test below.
std::vector<Received> receivedOf(const PVTypeRef& payload) {
    std::vector<Received> out;
    auto list = PVCast<PVArray>(payload);
    for (size_t i = 0; list && i < list->count(); ++i) {
        auto d = PVCast<PVDictionary>(list->valueAt(i));
        if (!d)
            continue;
        Received r;
        // A missing key, or a value that is not a string, reads as an empty string and so fails
        // the comparison with the expected text.
        auto text = [&](const char* key) {
            auto s = d->valueForKeyAs<PVString>(key);
            return s ? s->str() : std::string();
        };
        // -9 stands for a missing or non-numeric value. It differs from all the numbers the double
        // sends, so a field that was lost cannot pass.
        auto number = [&](const char* key) {
            double v = -9;
            if (auto n = d->valueForKeyAs<PVNumber>(key))
                n->getDouble(v);
            return v;
        };
        r.title = text("title");
        r.developer = text("developer");
        r.bundleIdentifier = text("bundleIdentifier");
        r.storeItemIdentifier = number("storeItemIdentifier");
        r.installationState = number("installationState");
        r.confidence = number("confidence");
        r.distance = number("distance");
        out.push_back(r);
    }
    return out;
}

} // namespace

// The routine daemon, connected to the monitor's own service, follows the phone's suggested-action
// service: each predicted application reaches it whole (title, developer, store item, bundle, state,
// confidence, distance), and so does the answer to its query.
TEST(RoutineMonitorSuggestions, TheRoutineDaemonReceivesWholePredictedApplications) {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<SuggestionsDouble>("QJSuggestedActionManager"); });
    SuggestionsDouble::starts = SuggestionsDouble::stops = 0;
    pvtest::TemporaryRoot root;
    // The policy with the routine entitlement is in place before the service begins, so it is
    // there when the connection is made.
    pvtest::writeEntitlementPolicy(root, "<key>com.veltrix.vantaged.routine</key><true/>");
    YKRoutineSimulation::setScript(YKRoutineScript{});
    auto monitor = std::make_shared<QJRoutineMonitor>();
    auto vendor = QJServiceVendor::create();
    monitor->setSilo(QJRoutineMonitor::getSilo());
    monitor->setVendor(vendor);
    QJRoutineMonitor::getSilo()->sync([&] { monitor->beginService(); });
    // The connection is created, used and deleted on this serial queue, which keeps its handlers
    // from overlapping with those steps.
    auto queue = PVDispatchQueue::createSerial("routine.habitrad.whole");
    std::mutex lock;
    std::vector<Received> pushed, answered;
    bool gotAnswer = false;
    QJConnection* connection = nullptr;
    queue->sync([&] {
        connection = new QJConnection("com.veltrix.vantaged.routine", queue);
        // Set before start(), so that a message arriving right after the connection opens finds
        // its handler.
        connection->setDefaultMessageHandler([&](const QJConnectionMessageRef& m) {
            if (m->name() != "didUpdatePredictedApplications")
                return;
            std::lock_guard<std::mutex> g(lock);
            // The empty first send of the subscription yields no entries, so pushed grows only
            // when a real list arrives.
            for (auto& r : receivedOf(m->getObject()))
                pushed.push_back(r);
        });
        connection->start();
        connection->sendMessage(std::make_shared<QJConnectionMessage>("startUpdatingPredictedApplications"));
    });
    // The request crosses a real connection, which draining the silos would not wait for, so the
    // test polls until the double has both counted the start and stored the client.
    ASSERT_TRUE(pvtest::waitUntil([] { return SuggestionsDouble::starts == 1 && SuggestionsDouble::client; }));
    SuggestionsDouble::getSilo()->sync(
        [] { SuggestionsDouble::client->onPredictedApplications(SuggestionsDouble::applications()); });
    EXPECT_TRUE(pvtest::waitUntil([&] {
        // The condition is evaluated on the test's thread while the handler fills the list on the
        // queue, so both take the lock.
        std::lock_guard<std::mutex> g(lock);
        return !pushed.empty();
    }));
    queue->sync([&] {
        auto at = PVDictionary::create({{"latitude", PVNumber::createDouble(46.5)},
                                        {"longitude", PVNumber::createDouble(6.6)}});
        connection->sendMessage(std::make_shared<QJConnectionMessage>("fetchPredictedApplicationsAtLocation", at),
                                [&](const QJConnectionMessageRef& reply) {
                                    std::lock_guard<std::mutex> g(lock);
                                    // A null reply leaves answered empty but still sets the flag,
                                    // so the wait ends and the size check below reports the
                                    // failure.
                                    if (reply)
                                        answered = receivedOf(reply->getObject());
                                    gotAnswer = true;
                                });
    });
    EXPECT_TRUE(pvtest::waitUntil([&] {
        std::lock_guard<std::mutex> g(lock);
        return gotAnswer;
    }));
    // The connection goes first, on its own queue, since its handlers refer to locals of this
    // test; then the service ends, and the vendor's services are retired last.
    queue->sync([&] { connection->deferredDelete(); });
    QJRoutineMonitor::getSilo()->sync([&] { monitor->endService(); });
    pvtest::drain();
    SuggestionsDouble::client.reset();
    vendor->retireAllServices();
    pvtest::drain();
    YKRoutineSimulation::setScript(std::nullopt);
    std::lock_guard<std::mutex> g(lock);
    // The pushed list and the answer to the query are held to the same values, so neither way may
    // lose a field that the other carries.
    for (const auto* list : {&pushed, &answered}) {
        // Exactly one entry, asserted before front() is read; an empty list would make that call
        // undefined.
        ASSERT_EQ(list->size(), 1u);
        const Received& r = list->front();
        EXPECT_EQ(r.title, "Transit");
        EXPECT_EQ(r.developer, "Example");
        EXPECT_EQ(r.bundleIdentifier, "com.example.transit");
        EXPECT_EQ(r.storeItemIdentifier, 1002);
        EXPECT_EQ(r.installationState, 2);
        EXPECT_EQ(r.confidence, 40);
        EXPECT_EQ(r.distance, 150);
    }
}
