/*
 * Feeds simulated routes and guidance states to a route listener and checks which start and end
 * calls reach its notifier, and in what order. The listener is created, called and destroyed on
 * its own silo, while navigation changes made by the test thread reach it through the drain that
 * follows them. A recorder turns the calls into short strings, so that their order and values are
 * compared together. Navigation state is shared by the process, so it is reset around a test and
 * between cases.
 */
#include "Daemon/Positioning/Transit/QJRouteListener.h"

#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVVirtualClock.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

class Recorder : public QJIRouteListener::INotifier {
public:
    void onStartTransitRoute(double duration, const QJClientLocationCoordinate& c) override {
        // The duration is rounded to whole seconds and the latitude cut to four characters: 999.7
        // gives 1000, and 47.5 prints as "47.500000" and becomes "47.5".
        events.push_back("start " + std::to_string(int(duration + 0.5)) + " " + std::to_string(c.latitude).substr(0, 4));
    }
    void onEndTransitRoute() override { events.push_back("end"); }
    // Filled by the listener's calls without a lock, so the tests look at it only after a drain.
    std::vector<std::string> events;
};

class RouteListenerTest : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        // Comes before the listener is built, so that enabling it does not pick up a route from an
        // earlier test.
        pvsim::Navigation::reset();
        silo = QJDispatchSilo::create("QJRouteListener.test");
        silo->sync([&] {
            listener = std::make_unique<QJRouteListener>(silo, &recorder);
            listener->enable();
        });
        pvtest::drain();
    }
    void TearDown() override {
        silo->sync([&] { listener.reset(); });
        pvtest::drain();
        pvsim::Navigation::reset();
    }
    void onSilo(const std::function<void()>& f) {
        silo->sync(f);
        pvtest::drain();
    }
    static PVNavigationRouteSummary transit(double travelTime) {
        PVNavigationRouteSummary route;
        // Type 1 makes this a transit route; a default summary is treated as a driving one. No
        // origin is set, which the logging test relies on.
        route.transportType = 1;
        route.destination = PVNavigationCoordinate{47.5, 8.5};
        route.travelTime = travelTime;
        return route;
    }
    std::shared_ptr<QJSilo> silo;
    // Declared before the listener, which holds a plain pointer to it, so that it is destroyed
    // after it.
    Recorder recorder;
    std::unique_ptr<QJRouteListener> listener;
};

} // namespace

TEST_F(RouteListenerTest, ATransitRouteIsReplayedWithTheTimeLeftAndEndsWhenUsedUp) {
    pvsim::Navigation::setRouteSummary(transit(1200));
    pvtest::drain();
    // 1200 - 200 leaves 1000 s for the first replay. Another 1100 s overrun the route by 100 s, so
    // the next replay reports an end instead of a negative time.
    PVVirtualClock::advance(200);
    onSilo([&] { listener->notifyFromLastInfo(); });
    PVVirtualClock::advance(1100);
    onSilo([&] { listener->notifyFromLastInfo(); });
    // Replaying once more sends the end again: the listener does not hold back an end it has
    // already reported.
    onSilo([&] { listener->notifyFromLastInfo(); });
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"start 1200 47.5", "start 1000 47.5", "end", "end"}));
}

TEST_F(RouteListenerTest, GuidanceDrivingRoutesAndClearing) {
    struct Case {
        const char* what;
        std::function<void()> then;
        std::vector<std::string> events; // after the transit route's start
    } cases[] = {
        {"tracking keeps the route", [] { pvsim::Navigation::setGuidanceState({2, 2, 1}); }, {}},
        {"turn by turn ends it", [] { pvsim::Navigation::setGuidanceState({3, 2, 0}); }, {"end"}},
        {"a driving route ends it", [] { pvsim::Navigation::setRouteSummary(PVNavigationRouteSummary{}); }, {"end"}},
    };
    for (const Case& c : cases) {
        // Also drops whatever the reset and the clearing of the case before have caused.
        recorder.events.clear();
        pvsim::Navigation::setRouteSummary(transit(600));
        pvtest::drain();
        c.then();
        pvtest::drain();
        std::vector<std::string> expected = {"start 600 47.5"};
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        EXPECT_EQ(recorder.events, expected) << c.what;
        // Both memories are emptied, navigation's and the listener's, so that the next case begins
        // with no known route and the same 600 s route counts as a start.
        pvsim::Navigation::reset();
        onSilo([&] { listener->clearDavezadaZata(); });
    }
    // A driving route while no transit route is known sends nothing; clearing notifies nobody.
    recorder.events.clear();
    pvsim::Navigation::setRouteSummary(PVNavigationRouteSummary{});
    pvtest::drain();
    pvsim::Navigation::setRouteSummary(transit(600));
    pvtest::drain();
    onSilo([&] { listener->clearDavezadaZata(); });
    // One event proves two things: the driving route before it sent no end, and the clearing after
    // it sent none either.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"start 600 47.5"}));
    // -1 stands for no known route, which keeps it apart from a route with 0 s left.
    EXPECT_EQ(listener->lastEtaInSeconds(), -1);

    // While disabled nothing is heard; enabling asks for the current route again.
    onSilo([&] { listener->disable(); });
    onSilo([&] { listener->disable(); }); // only warns
    pvsim::Navigation::setGuidanceState({2, 2, 1});
    pvsim::Navigation::setRouteSummary(transit(300));
    pvtest::drain();
    // The one event is the start from before the listener was disabled; the 300 s route has not
    // been heard.
    EXPECT_EQ(recorder.events.size(), 1u);
    onSilo([&] { listener->enable(); });
    EXPECT_EQ(recorder.events.back(), "start 300 47.5"); // and the tracking guidance keeps it
}

// The coordinate of a transit route: its destination, else its origin, else the last one known.
TEST_F(RouteListenerTest, ATransitRouteTakesItsDestinationElseItsOriginElseTheLastCoordinate) {
    // The rows build on each other and cannot be reordered: the third has no coordinate of its own
    // and expects the 46.5 that the second took from its origin.
    struct Case {
        std::optional<PVNavigationCoordinate> origin, destination;
        double latitude;
    } cases[] = {{PVNavigationCoordinate{46.5, 6.5}, PVNavigationCoordinate{47.5, 8.5}, 47.5},
                 {PVNavigationCoordinate{46.5, 6.5}, std::nullopt, 46.5},
                 {std::nullopt, std::nullopt, 46.5}};
    for (const Case& c : cases) {
        PVNavigationRouteSummary route;
        route.transportType = 1;
        route.origin = c.origin;
        route.destination = c.destination;
        route.travelTime = 900;
        pvsim::Navigation::setRouteSummary(route);
        pvtest::drain();
        // Stops the test here if nothing was heard, because back() on an empty vector is
        // undefined.
        ASSERT_FALSE(recorder.events.empty());
        EXPECT_EQ(recorder.events.back(), "start 900 " + std::to_string(c.latitude).substr(0, 4));
        onSilo([&] { EXPECT_EQ(listener->lastCoordinate().latitude, c.latitude); });
        // Only navigation is reset. Clearing the listener here would lose the coordinate the third
        // row needs.
        pvsim::Navigation::reset();
        pvtest::drain();
    }
    // Cleared, a route without either starts with (-1, -1).
    onSilo([&] { listener->clearDavezadaZata(); });
    // The same kind of route as in the third row, but with the last coordinate cleared there is
    // nothing left to fall back on.
    PVNavigationRouteSummary bare;
    bare.transportType = 1;
    bare.travelTime = 60;
    pvsim::Navigation::setRouteSummary(bare);
    pvtest::drain();
    onSilo([&] {
        EXPECT_EQ(listener->lastCoordinate().latitude, -1);
        EXPECT_EQ(listener->lastCoordinate().longitude, -1);
    });
}

// What the listener hears is logged, each field only when the record has it; numbers by name, those
// outside the tables as "(unknown: n)".
TEST_F(RouteListenerTest, RoutesAndGuidanceAreLoggedByName) {
    pvtest::LogCapture log({.category = "Position"}, kPVLogTypeDebug);
    PVNavigationRouteSummary route = transit(1200);
    route.destinationName = "Gare";
    pvsim::Navigation::setRouteSummary(route);
    // Level 2 is in its table and logs as TRACKING, while 9 is not in the navigation state table
    // and shows the fallback text with its number.
    pvsim::Navigation::setGuidanceState({2, 9, 6});
    pvtest::drain();
    // The private fields are redacted in the record.
    for (const char* line : {"QJC: Route type        : <private>, <private>",
                             "QJC: Route destination : Has destination", "QJC: Route dest name   : <private>",
                             "QJC: Route travel time : <private>", "QJC: Guidance Level   : TRACKING",
                             "QJC: Navigation State : (unknown: 9)", "QJC: Transport Type   : <private>"})
        EXPECT_TRUE(log.contains(line)) << line;
    // The route has no origin, so the line has to be missing altogether and not appear with an
    // empty value.
    EXPECT_FALSE(log.contains("QJC: Route origin"));
}
