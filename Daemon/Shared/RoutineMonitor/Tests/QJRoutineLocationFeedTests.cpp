// The routine daemon's location feed: duplicates, the bounded buffer, streaming, authorization and
// diminished mode with the wake timer, connections replaced and ended, predicted applications.
#include "Daemon/Shared/RoutineMonitor/QJRoutineLocationFeed.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_routine_location_feed_tests {

namespace {

class Peer : public QJRoutineLocationFeed::Peer {
public:
    void didUpdateLocations(const std::vector<QJDaemonLocation>& l) override { sends.push_back(l); }
    void didUpdatePredictedApplications(const QJRoutinePredictedApplications& a) override { apps.push_back(a); }
    void invalidate() override { invalidated = true; }
    std::vector<std::vector<QJDaemonLocation>> sends;
    std::vector<QJRoutinePredictedApplications> apps;
    bool invalidated = false;
};

QJDaemonLocation fix(double timestamp, double latitude = 46.5) {
    QJDaemonLocation l;
    l.coordinate.latitude = latitude;
    l.coordinate.longitude = 6.6;
    l.horizontalAccuracy = 10;
    l.timestamp = timestamp;
    return l;
}

struct Feed {
    bool timer = false, filtered = false, subscribed = false;
    int wakes = 0, timerChanges = 0;
    QJRoutineLocationFeed feed{{[this](bool on) { timer = on, ++timerChanges; }, [this](bool on) { filtered = on; },
                                [this] { ++wakes; }, [this](bool on) { subscribed = on; }}};
};

} // namespace

TEST(RoutineLocationFeed, IdenticalFixesHalfASecondApartAreDroppedAndASecondApartKept) {
    Feed f;
    struct Case {
        double after;
        size_t buffered;
    };
    for (const Case& c : {Case{0.5, 1}, Case{1.0, 2}}) {
        Feed g;
        g.feed.addLocation(fix(100));
        g.feed.addLocation(fix(100 + c.after));
        EXPECT_EQ(g.feed.bufferedCount(), c.buffered) << c.after;
    }
    // Any field that differs makes it a new fix.
    f.feed.addLocation(fix(100));
    f.feed.addLocation(fix(100.2, 46.6));
    EXPECT_EQ(f.feed.bufferedCount(), 2u);
}

// The warning is said once while the buffer stays full (a debug line at each further fix), and again
// once it has emptied and filled.
TEST(RoutineLocationFeed, SevenHundredFixesAwayKeepTheNewest625WithOneWarning) {
    pvtest::LogCapture log({.category = "Routine"}, kPVLogTypeDebug);
    const char* warning = "#warning in-memory cache has exceeded threshold of 625, removing oldest fix";
    Feed f;
    for (int i = 0; i < 700; ++i)
        f.feed.addLocation(fix(1000 + 2 * i));
    EXPECT_EQ(f.feed.bufferedCount(), 625u);
    EXPECT_EQ(log.count(warning, {.minimumType = kPVLogTypeDefault}), 1u);
    EXPECT_EQ(log.count(warning), 75u);
    auto peer = std::make_shared<Peer>();
    f.feed.accept(peer);
    f.feed.startUpdatingLocation();
    ASSERT_EQ(peer->sends.size(), 1u);
    ASSERT_EQ(peer->sends[0].size(), 625u);
    const double oldest = peer->sends[0].front().timestamp; // packed: copied before it is compared
    EXPECT_EQ(oldest, 1000 + 2 * 75) << "the oldest went first";

    f.feed.stopUpdatingLocation();
    for (int i = 0; i < 630; ++i)
        f.feed.addLocation(fix(3000 + 2 * i));
    EXPECT_EQ(log.count(warning, {.minimumType = kPVLogTypeDefault}), 2u);
}

TEST(RoutineLocationFeed, StartingToUpdateSendsEvenAnEmptyBufferThenStreamsWithTheTimerOff) {
    Feed f;
    f.feed.setAuthorized(true);
    auto peer = std::make_shared<Peer>();
    f.feed.accept(peer);
    f.feed.startUpdatingLocation();
    ASSERT_EQ(peer->sends.size(), 1u);
    EXPECT_TRUE(peer->sends[0].empty());
    f.feed.addLocation(fix(10));
    f.feed.addLocation(fix(20));
    ASSERT_EQ(peer->sends.size(), 3u);
    EXPECT_EQ(peer->sends[1].size(), 1u) << "each fix alone";
    EXPECT_EQ(f.feed.bufferedCount(), 0u);
    EXPECT_FALSE(f.feed.armed());
    EXPECT_EQ(f.timerChanges, 0);
}

TEST(RoutineLocationFeed, UnauthorizedBuffersWithoutTimerUntilAVisitClientEntersDiminishedMode) {
    Feed f;
    f.feed.addLocation(fix(10));
    EXPECT_EQ(f.feed.bufferedCount(), 1u);
    EXPECT_FALSE(f.timer);
    f.feed.setHasVisitClients(true);
    EXPECT_TRUE(f.feed.diminishedMode());
    EXPECT_TRUE(f.filtered);
    EXPECT_TRUE(f.timer) << "diminished mode arms the timer while fixes wait";
    // Authorization coming back ends diminished mode, and leaving it disarms.
    f.feed.setAuthorized(true);
    EXPECT_FALSE(f.feed.diminishedMode());
    EXPECT_FALSE(f.filtered);
    EXPECT_FALSE(f.timer);
    f.feed.addLocation(fix(20));
    EXPECT_TRUE(f.timer) << "the next fix re-arms";
}

// Each wake is asked for, and said once while the routine daemon stays away (a device without one wakes it
// every interval for as long as it runs).
TEST(RoutineLocationFeed, TheTimerWakesTheRoutineDaemonOnlyWhileItIsAway) {
    pvtest::LogCapture log({.category = "Routine", .minimumType = kPVLogTypeDefault});
    Feed f;
    f.feed.setAuthorized(true);
    f.feed.addLocation(fix(10));
    ASSERT_TRUE(f.timer);
    f.feed.onWakeTimer();
    f.feed.onWakeTimer();
    EXPECT_EQ(f.wakes, 2);
    EXPECT_EQ(log.count("wake habitrad"), 1u);
    const uint64_t c = f.feed.accept(std::make_shared<Peer>());
    f.feed.onWakeTimer();
    EXPECT_EQ(f.wakes, 2) << "connected but not updating: no launch";
    f.feed.connectionEnded(c, false);
    f.feed.onWakeTimer();
    EXPECT_EQ(f.wakes, 3);
    EXPECT_EQ(log.count("wake habitrad"), 2u) << "away again: said again";
}

TEST(RoutineLocationFeed, AnInterruptionResetsUpdatingSoLaterFixesAreBufferedAgain) {
    Feed f;
    auto peer = std::make_shared<Peer>();
    const uint64_t c = f.feed.accept(peer);
    f.feed.startUpdatingLocation();
    f.feed.connectionEnded(c, true);
    EXPECT_FALSE(f.feed.updating());
    EXPECT_FALSE(f.feed.connected());
    f.feed.addLocation(fix(10));
    EXPECT_EQ(f.feed.bufferedCount(), 1u);
    EXPECT_EQ(peer->sends.size(), 1u);
}

TEST(RoutineLocationFeed, AReplacedConnectionIsInvalidatedAndItsEndLeavesTheNewOneAlone) {
    Feed f;
    auto first = std::make_shared<Peer>(), second = std::make_shared<Peer>();
    const uint64_t a = f.feed.accept(first);
    f.feed.accept(second);
    EXPECT_TRUE(first->invalidated);
    f.feed.startUpdatingLocation();
    f.feed.connectionEnded(a, false);
    EXPECT_TRUE(f.feed.connected());
    EXPECT_TRUE(f.feed.updating());
    f.feed.addLocation(fix(10));
    EXPECT_TRUE(first->sends.empty());
    EXPECT_EQ(second->sends.size(), 2u);
}

// The replaced peer's updating ends with it: the new one is sent fixes only once it asks, and until then
// they wait for it in the buffer.
TEST(RoutineLocationFeed, AReplacingConnectionStreamsOnlyOnceItAsks) {
    Feed f;
    auto first = std::make_shared<Peer>(), second = std::make_shared<Peer>();
    f.feed.accept(first);
    f.feed.startUpdatingLocation();
    f.feed.accept(second);
    EXPECT_FALSE(f.feed.updating());
    f.feed.addLocation(fix(10));
    EXPECT_TRUE(second->sends.empty());
    EXPECT_EQ(f.feed.bufferedCount(), 1u);
    f.feed.startUpdatingLocation();
    ASSERT_EQ(second->sends.size(), 1u);
    EXPECT_EQ(second->sends[0].size(), 1u);
}

QJPredictedApplication app(const std::string& bundle) {
    QJPredictedApplication a;
    a.bundleIdentifier = bundle;
    return a;
}

TEST(RoutineLocationFeed, PredictedApplicationsWithoutAConnectionAreDropped) {
    Feed f;
    f.feed.onPredictedApplications(QJPredictedApplications{app("com.example.maps")});
    auto peer = std::make_shared<Peer>();
    f.feed.accept(peer);
    f.feed.startUpdatingPredictedApplications();
    EXPECT_TRUE(f.subscribed);
    ASSERT_EQ(peer->apps.size(), 1u);
    EXPECT_FALSE(peer->apps[0]) << "the earlier ones were not kept";
    f.feed.onPredictedApplications(QJPredictedApplications{app("com.example.run")});
    ASSERT_EQ(peer->apps.size(), 2u);
    ASSERT_TRUE(peer->apps[1]);
    ASSERT_EQ(peer->apps[1]->size(), 1u);
    EXPECT_EQ(peer->apps[1]->front().bundleIdentifier, "com.example.run");
    f.feed.stopUpdatingPredictedApplications();
    EXPECT_FALSE(f.subscribed);
}

TEST(RoutineLocationFeed, AResetEmptiesTheBufferButTheLastFixStillCountsForDuplicates) {
    Feed f;
    f.feed.setAuthorized(true);
    f.feed.addLocation(fix(10));
    f.feed.flush();
    EXPECT_EQ(f.feed.bufferedCount(), 0u);
    EXPECT_FALSE(f.timer);
    f.feed.addLocation(fix(10.5));
    EXPECT_EQ(f.feed.bufferedCount(), 0u);
}

}  // namespace qj_routine_location_feed_tests
