/*
 * Checks how a notifier spreads samples over its registered dispatchers, and how each kind of
 * dispatcher hands them on. TestSource stands at the sending end and logs the interval and count
 * hooks; Recorder and the callback dispatchers stand at the receiving end. feed() pushes numbered
 * samples through on the motion thread, so an expected result is simply a list of sample indexes.
 * Dispatchers that post to a silo or queue deliver later, so those tests drain before they look.
 * Registrations hold plain pointers, so a dispatcher has to be removed before it is destroyed if
 * the source is still to deliver.
 */
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

// 4 + 4 + 8 = 16 bytes, the size named in the mismatch messages below. The explicit pad leaves no
// hidden gap, so the bytes after the index can be checked.
struct Sample {
    int32_t index;
    int32_t pad;
    double value;
};

// A source that answers the interval hooks as told and records every hook call.
class TestSource final : public QJMotionNotifier {
public:
    // Negative: answer with the requested interval; otherwise with this value. The base answers -1.
    explicit TestSource(double answer = -2) : QJMotionNotifier("TestSource", 2), fAnswer(answer) {}

    // Every hook call appends here, so the tests can check that a hook was not called as well as
    // the values it was given.
    std::vector<double> updateCalls, batchCalls;
    std::vector<size_t> spectatorCounts;
    std::vector<std::pair<size_t, size_t>> clientCounts;

protected:
    // The answer is the interval the source claims to run at, and client decimations are worked
    // out from it. Exactly -2 defers to the base class, other negative answers echo the request,
    // and zero or more is returned as a fixed interval.
    PVTimeInterval minimumUpdateIntervalChanged(int n, const PVTimeInterval& interval) override {
        updateCalls.push_back(interval);
        if (fAnswer == -2)
            return QJMotionNotifier::minimumUpdateIntervalChanged(n, interval);
        return fAnswer < 0 ? interval : fAnswer;
    }
    PVTimeInterval minimumBatchIntervalChanged(int, const PVTimeInterval& interval) override {
        batchCalls.push_back(interval);
        return interval;
    }
    void numberOfSpectatorsChanged(int, size_t count) override { spectatorCounts.push_back(count); }
    void numberOfClientsChanged(int, size_t from, size_t to) override { clientCounts.push_back({from, to}); }

private:
    double fAnswer;
};

// Passed as the answer, it makes the source run at whatever minimum interval its clients ask for.
constexpr double kAnswerRequested = -1;

// Records which samples reached it, into a log shared by several, as "name:index".
class Recorder final : public QJMotionNotifier::Dispatcher {
public:
    // The log is held by reference and must outlive the recorder. Sharing one between recorders
    // shows the order of delivery across them, while received shows what this one got.
    Recorder(std::string name, std::vector<std::string>& log) : fName(std::move(name)), fLog(log) {}
    void dispatchData(int, const void* data, size_t) override {
        fLog.push_back(fName + ":" + std::to_string(static_cast<const Sample*>(data)->index));
        received.push_back(static_cast<const Sample*>(data)->index);
    }
    std::vector<int> received;

private:
    std::string fName;
    std::vector<std::string>& fLog;
};

class MotionNotifierTest : public ::testing::Test {
protected:
    // Delivers samples first .. first + count - 1 of notification n on the motion thread.
    void feed(QJMotionNotifier& source, int first, int count, int n = 0, bool all = false) {
        // Delivery has to happen on the motion thread. One runSync covers the whole run of
        // samples, and each sample is a local of the loop, so a dispatcher that delivers later has
        // to copy it.
        QJMotionCore::runSync([&] {
            for (int i = first; i < first + count; ++i) {
                Sample sample{i, 0, i * 0.5};
                if (all)
                    source.notifyAllClients(n, &sample, sizeof sample);
                else
                    source.notifyClients(n, &sample, sizeof sample);
            }
        });
    }
    // The result is created first and assigned inside the block, so f must return a
    // default-constructible value, not void.
    template <class F> auto onMotionThread(F&& f) {
        decltype(f()) result{};
        QJMotionCore::runSync([&] { result = f(); });
        return result;
    }
    // Both ends are included: range(0, 14) holds 15 indexes.
    static std::vector<int> range(int first, int last, int step = 1) {
        std::vector<int> out;
        for (int i = first; i <= last; i += step)
            out.push_back(i);
        return out;
    }

    std::vector<std::string> fLog;
};

} // namespace

// The decimation is requested / update, rounded and kept within 1..INT32_MAX. A zero, negative or
// NaN interval on either side gives 1, meaning every sample, and 1e300 / 1e-300 overflows to
// infinity and is capped at the top.
TEST(MotionDecimationTest, RoundsHalfAwayFromZeroAndNeverGoesBelowOne) {
    struct Case {
        double requested, update;
        int32_t expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& c : std::vector<Case>{{0.01, 0.01, 1},
                                           {0.05, 0.01, 5},
                                           {0.1, 0.01, 10},
                                           {0.025, 0.01, 3}, // 2.5 rounds up
                                           {0.035, 0.01, 4},
                                           {0.02, 0.008, 3}, // 2.5
                                           {0.004, 0.01, 1},
                                           {0.0001, 0.01, 1},
                                           {1.0, 0.0, 1},
                                           {1.0, -1.0, 1},
                                           {-1.0, 0.01, 1},
                                           {nan, 0.01, 1},
                                           {1.0, nan, 1},
                                           {1e300, 1e-300, INT32_MAX}})
        EXPECT_EQ(QJMotionNotifier::decimationFor(c.requested, c.update), c.expected)
            << c.requested << " / " << c.update;
}

TEST_F(MotionNotifierTest, ASlowerClientIsDecimatedAndSpeedsUpWhenTheFastOneLeaves) {
    TestSource source(kAnswerRequested);
    Recorder fast("fast", fLog), slow("slow", fLog);
    ASSERT_TRUE(source.addDispatcher(0, &fast, 0.01));
    feed(source, 0, 3);
    ASSERT_TRUE(source.addDispatcher(0, &slow, 0.05));
    feed(source, 3, 12);
    EXPECT_EQ(fast.received, range(0, 14));
    EXPECT_EQ(slow.received, (std::vector<int>{3, 8, 13})); // the 1st, 6th, 11th after it joined
    // The 0.05 s client does not lower the minimum of 0.01 s, so the source is not asked again
    // when it joins.
    EXPECT_EQ(source.updateCalls, std::vector<double>{0.01});

    source.removeDispatcher(0, &fast);
    // The minimum is now the slow client's 0.05 s. The source follows it, and that client's
    // decimation falls from 5 to 1.
    EXPECT_EQ(source.updateCalls, (std::vector<double>{0.01, 0.05}));
    slow.received.clear();
    feed(source, 15, 3);
    // Its counter is not reset: at 2 of a decimation now 1, it skips one sample and then gets each.
    EXPECT_EQ(slow.received, range(16, 17));
    EXPECT_EQ(source.clientCounts, (std::vector<std::pair<size_t, size_t>>{{0, 1}, {1, 2}, {2, 1}}));
    EXPECT_DOUBLE_EQ(onMotionThread([&] { return source.minimumUpdateInterval(0); }), 0.05);

    source.removeDispatcher(0, &slow);
    EXPECT_EQ(source.updateCalls.back(), 0.0); // the last client leaving stops the source
    EXPECT_EQ(onMotionThread([&] { return source.numberOfClients(0); }), 0);
}

// This source runs at 0.01 s whatever is asked, so decimations must come from its answer and not
// from the 0.004 s minimum it was asked for. For a, 0.4 is raised to 1; for b, 2.5 gives 3 and
// later 0.05 / 0.01 gives 5.
TEST_F(MotionNotifierTest, ARoundedDecimationFollowsTheSourcesInterval) {
    TestSource source(0.01);
    Recorder a("a", fLog), b("b", fLog);
    ASSERT_TRUE(source.addDispatcher(0, &a, 0.004)); // faster than the source: every sample
    ASSERT_TRUE(source.addDispatcher(0, &b, 0.025)); // 2.5 rounds to 3
    feed(source, 0, 9);
    EXPECT_EQ(a.received, range(0, 8));
    EXPECT_EQ(b.received, (std::vector<int>{0, 3, 6}));

    source.setUpdateInterval(0, &b, 0.05); // the counter runs on: 9 is the 3rd after 6, then 5 apart
    b.received.clear();
    feed(source, 9, 10);
    EXPECT_EQ(b.received, (std::vector<int>{9, 14}));
}

// An answer of -1 is no usable interval, so the decimation is 1 for both clients: even the one
// asking for 0.5 s gets all five samples.
TEST_F(MotionNotifierTest, WithTheBaseHooksEveryClientGetsEverySample) {
    TestSource source; // base answers -1
    Recorder a("a", fLog), b("b", fLog);
    ASSERT_TRUE(source.addDispatcher(0, &a, 0.01));
    ASSERT_TRUE(source.addDispatcher(0, &b, 0.5));
    feed(source, 0, 5);
    EXPECT_EQ(a.received, range(0, 4));
    EXPECT_EQ(b.received, range(0, 4));
}

TEST_F(MotionNotifierTest, SpectatorsGetEverySampleAfterAllClientsAndLeaveTheRateAlone) {
    TestSource source(kAnswerRequested);
    Recorder spectator("spectator", fLog), client1("c1", fLog), client2("c2", fLog);
    // A negative interval registers a spectator. It has no say in the rate, so the update hook
    // stays silent until the first client joins.
    ASSERT_TRUE(source.addDispatcher(0, &spectator, -1));
    EXPECT_EQ(source.spectatorCounts, std::vector<size_t>{1});
    EXPECT_TRUE(source.updateCalls.empty());
    ASSERT_TRUE(source.addDispatcher(0, &client1, 0.01));
    ASSERT_TRUE(source.addDispatcher(0, &client2, 0.02));
    feed(source, 0, 2);
    // Clients in table order (by dispatcher identity), then the spectator.
    const std::string first = &client1 < &client2 ? "c1" : "c2";
    const std::string second = first == "c1" ? "c2" : "c1";
    // Both clients get sample 0, since a new client starts with the first sample it meets. At 0.02
    // s c2 has a decimation of 2 and skips sample 1, so that part reads the same in either table
    // order.
    EXPECT_EQ(fLog,
              (std::vector<std::string>{first + ":0", second + ":0", "spectator:0", "c1:1", "spectator:1"}));
    EXPECT_EQ(source.updateCalls, std::vector<double>{0.01});
    EXPECT_EQ(onMotionThread([&] { return source.numberOfSpectators(0); }), 1);

    fLog.clear();
    // Sample 3 is the telling one: by its decimation c2 would take 2 and skip 3.
    feed(source, 2, 2, 0, /*all=*/true); // events reach every client whatever its decimation
    EXPECT_EQ(fLog, (std::vector<std::string>{first + ":2", second + ":2", "spectator:2", first + ":3",
                                              second + ":3", "spectator:3"}));
    source.removeDispatcher(0, &spectator);
    EXPECT_EQ(source.spectatorCounts, (std::vector<size_t>{1, 0}));
}

TEST_F(MotionNotifierTest, RefusedRegistrationsChangeNothing) {
    pvtest::LogCapture log;
    QJLegacyLineCapture legacy;
    TestSource source(kAnswerRequested);
    Recorder a("a", fLog);
    EXPECT_FALSE(source.addDispatcher(0, &a, 0));
    EXPECT_FALSE(source.addDispatcher(0, nullptr, 0.01));
    // NaN compares unequal to everything, 0.0 included, so a plain test for zero would let it
    // through.
    EXPECT_FALSE(source.addDispatcher(0, &a, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(log.count("Requested update interval cannot be == 0.0 and dispatcher cannot be NULL. Use "
                        "interval < 0.0 for spectator."),
              3u);
    // Faults go to the legacy log too, at its error level.
    EXPECT_EQ(legacy.levelOf("Requested update interval cannot be == 0.0 and dispatcher cannot be NULL. Use "
                             "interval < 0.0 for spectator.\n"),
              0);

    // The same dispatcher twice, as client or spectator, for one notification.
    ASSERT_TRUE(source.addDispatcher(0, &a, 0.01));
    EXPECT_FALSE(source.addDispatcher(0, &a, 0.02));
    EXPECT_FALSE(source.addDispatcher(0, &a, -1));
    Recorder s("s", fLog);
    ASSERT_TRUE(source.addDispatcher(0, &s, -1));
    EXPECT_FALSE(source.addDispatcher(0, &s, -1));
    EXPECT_FALSE(source.addDispatcher(0, &s, 0.01));
    // Four refusals: the client offered again as client and as spectator, and the spectator
    // offered again as spectator and as client.
    EXPECT_EQ(log.count("is already registered for notification 0"), 4u);
    EXPECT_TRUE(source.addDispatcher(1, &a, 0.01)); // another notification is another registration

    EXPECT_EQ(onMotionThread([&] { return source.numberOfClients(0); }), 1);
    EXPECT_EQ(onMotionThread([&] { return source.numberOfSpectators(0); }), 1);
    // One call each for notifications 0 and 1. The refused attempts reached no hook, not even the
    // one asking for 0.02 s.
    EXPECT_EQ(source.updateCalls, (std::vector<double>{0.01, 0.01}));
    EXPECT_EQ(source.spectatorCounts, std::vector<size_t>{1});

    Recorder stranger("stranger", fLog);
    source.setUpdateInterval(0, &stranger, 0.5);
    EXPECT_TRUE(log.contains("Unknown (notification,dispatcher) pair: (0, "));
    source.setUpdateInterval(0, &s, 0.5); // spectators have no interval
    // One line for the stranger and one for the spectator. Changing an interval needs a client
    // entry, whereas removing an unknown dispatcher is not an error.
    EXPECT_EQ(log.count("Unknown (notification,dispatcher) pair"), 2u);
    source.removeDispatcher(0, &stranger); // silently ignored
    EXPECT_EQ(onMotionThread([&] { return source.numberOfClients(0); }), 1);
}

// TestSource declares two notifications, 0 and 1, so 2 is the first number past the end. The
// getters answer -1 here, which sets an unknown number apart from a valid one without clients,
// where the count is 0.
TEST_F(MotionNotifierTest, NotificationNumbersOutsideTheSourcesRangeAreRefused) {
    pvtest::LogCapture log;
    TestSource source(kAnswerRequested);
    Recorder a("a", fLog);
    for (int n : {2, -1, 1000000}) {
        SCOPED_TRACE(n);
        log.clear();
        EXPECT_FALSE(source.addDispatcher(n, &a, 0.01));
        source.setUpdateInterval(n, &a, 0.01);
        source.removeDispatcher(n, &a);
        feed(source, 0, 1, n);
        feed(source, 0, 1, n, true);
        EXPECT_EQ(onMotionThread([&] { return source.numberOfClients(n); }), -1);
        EXPECT_EQ(onMotionThread([&] { return source.numberOfSpectators(n); }), -1);
        EXPECT_EQ(onMotionThread([&] { return source.minimumUpdateInterval(n); }), -1);
        // Eight calls, eight lines: add, set interval, remove, two deliveries and three getters.
        // Clearing the log in each round keeps the counts separate.
        EXPECT_EQ(log.count("Unknown notification " + std::to_string(n)), 8u);
    }
    EXPECT_TRUE(source.updateCalls.empty());
    EXPECT_TRUE(a.received.empty());
}

// A client on the motion thread may leave from inside its own delivery, and take another with it.
TEST_F(MotionNotifierTest, ClientsMayRemoveThemselvesWhileBeingDelivered) {
    TestSource source(kAnswerRequested);
    struct Context {
        TestSource* source;
        QJMotionNotifier::Dispatcher* self = nullptr;
        QJMotionNotifier::Dispatcher* other = nullptr;
        int calls = 0;
    } context{&source};
    // Runs inside the client's own delivery and ends by destroying the dispatcher that called it.
    // From then on neither the dispatcher's code nor the notifier's loop may touch that object or
    // its entry, although both are still on the call stack.
    auto leave = [](const Sample*, void* raw) {
        auto* c = static_cast<Context*>(raw);
        ++c->calls;
        c->source->removeDispatcher(0, c->self);
        c->source->removeDispatcher(0, c->other);
        delete c->self; // the client destroys it right after removing it
        c->self = nullptr;
    };
    Recorder other("other", fLog), spectator("spectator", fLog);
    context.self = new CallbackDispatcher<Sample>(leave, &context);
    context.other = &other;
    ASSERT_TRUE(source.addDispatcher(0, context.self, 0.01));
    ASSERT_TRUE(source.addDispatcher(0, &other, 0.01));
    ASSERT_TRUE(source.addDispatcher(0, &spectator, -1));
    feed(source, 0, 3);
    // One call in three samples: the removal takes effect before the next sample.
    EXPECT_EQ(context.calls, 1);
    EXPECT_LE(other.received.size(), 1u); // reached only if it came first in the table
    // Losing every client in the middle of sample 0 does not cut off the spectators, who still get
    // that sample and the two after it.
    EXPECT_EQ(spectator.received, range(0, 2));
    EXPECT_EQ(onMotionThread([&] { return source.numberOfClients(0); }), 0);
    EXPECT_EQ(source.updateCalls.back(), 0.0);
}

TEST_F(MotionNotifierTest, AClientAddedDuringADeliveryGetsTheNextSample) {
    TestSource source(kAnswerRequested);
    Recorder late("late", fLog);
    struct Context {
        TestSource* source;
        Recorder* late;
        bool added = false;
    } context{&source, &late};
    CallbackDispatcher<Sample> adder(
        [](const Sample*, void* raw) {
            auto* c = static_cast<Context*>(raw);
            // Adds on the first call only. A second attempt would be refused as a duplicate and
            // fail the expectation.
            if (!std::exchange(c->added, true)) {
                EXPECT_TRUE(c->source->addDispatcher(0, c->late, 0.01));
            }
        },
        &context);
    ASSERT_TRUE(source.addDispatcher(0, &adder, 0.01));
    feed(source, 0, 3);
    // Sample 0 was being delivered when late joined, so it starts with sample 1 whichever side of
    // the adder its entry falls on.
    EXPECT_EQ(late.received, range(1, 2));
    EXPECT_EQ(onMotionThread([&] { return source.numberOfClients(0); }), 2);
    source.removeDispatcher(0, &late);
    source.removeDispatcher(0, &adder);
}

// A new decimation set from inside a delivery counts from that sample on, for the calling client as for
// another, ahead of it in the table or behind it.
TEST_F(MotionNotifierTest, ADecimationChangedDuringADeliveryCountsFromThatSample) {
    struct Case {
        int changer, target; // indices into the pair of clients (in table order)
        std::vector<int> changerReceives, targetReceives;
    };
    const std::vector<Case> cases = {
        // Counted after its own call, at the new decimation: 0, then every third.
        {0, 0, {0, 3, 6}, {0, 3, 6}},
        // Behind the changer the target is counted at the new decimation for sample 0 already.
        {0, 1, range(0, 7), {0, 3, 6}},
        // Ahead of it, sample 0 was counted at the old decimation: it starts over at sample 1.
        {1, 0, range(0, 7), {0, 1, 4, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.changer << " slows down " << c.target);
        TestSource source(kAnswerRequested);
        struct Context {
            TestSource* source = nullptr;
            QJMotionNotifier::Dispatcher* slowDown = nullptr; // at sample 0
            std::vector<int> received;
        } contexts[2];
        // Asking for 0.03 s from a source kept at 0.01 s sets a decimation of 3, in the middle of
        // delivering sample 0.
        auto onSample = [](const Sample* sample, void* raw) {
            auto* context = static_cast<Context*>(raw);
            context->received.push_back(sample->index);
            if (sample->index == 0 && context->slowDown)
                context->source->setUpdateInterval(0, context->slowDown, 0.03);
        };
        // Elements of one array have rising addresses and the table is ordered by dispatcher
        // identity, so index 0 comes before index 1 in the table. The cases rely on this.
        CallbackDispatcher<Sample> clients[2] = {{onSample, &contexts[0]}, {onSample, &contexts[1]}};
        contexts[c.changer].source = &source;
        contexts[c.changer].slowDown = &clients[c.target];
        Recorder fast("fast", fLog); // keeps the source at 0.01 s
        ASSERT_TRUE(source.addDispatcher(0, &fast, 0.01));
        ASSERT_TRUE(source.addDispatcher(0, &clients[0], 0.01));
        ASSERT_TRUE(source.addDispatcher(0, &clients[1], 0.01));
        feed(source, 0, 8);
        EXPECT_EQ(fast.received, range(0, 7));
        // In the first case changer and target are the same client, so this check and the next
        // read the same list.
        EXPECT_EQ(contexts[c.changer].received, c.changerReceives);
        EXPECT_EQ(contexts[c.target].received, c.targetReceives);

        // Back at the source's rate it gets every sample again once its counter comes round.
        source.setUpdateInterval(0, &clients[c.target], 0.01);
        contexts[c.target].received.clear();
        // Only the last of the three samples is fixed. How soon the client catches up depends on
        // where its counter stood when the decimation went back to 1.
        feed(source, 20, 3);
        ASSERT_FALSE(contexts[c.target].received.empty());
        EXPECT_EQ(contexts[c.target].received.back(), 22);
        source.removeDispatcher(0, &clients[0]);
        source.removeDispatcher(0, &clients[1]);
        source.removeDispatcher(0, &fast);
    }
}

// Alone, the slow client sets the rate and gets samples 0 and 1. Once the fast one brings the
// source to 0.01 s its decimation becomes 5, so it takes 2 and 7, and the next would be 12.
TEST_F(MotionNotifierTest, AFasterClientDecimatesTheClientsAlreadyThere) {
    TestSource source(kAnswerRequested);
    Recorder slow("slow", fLog), fast("fast", fLog);
    ASSERT_TRUE(source.addDispatcher(0, &slow, 0.05));
    feed(source, 0, 2);
    ASSERT_TRUE(source.addDispatcher(0, &fast, 0.01));
    feed(source, 2, 10);
    EXPECT_EQ(slow.received, (std::vector<int>{0, 1, 2, 7}));
    EXPECT_EQ(fast.received, range(2, 11));
}

// A client removed by another during a delivery misses that sample unless it had it already (ahead in
// the table); a slower one added meanwhile joins with its own decimation.
TEST_F(MotionNotifierTest, ClientsRemovedOrAddedByAnotherDuringADeliveryKeepTheirCounts) {
    struct Case {
        int actor; // index into the pair of clients (in table order); it acts at sample 1
        bool removesTheOther;
        std::vector<int> otherReceives, lateReceives;
    };
    // In the last case late joins during sample 1 with a decimation of 3. It starts at sample 2,
    // takes 5, and would take 8 next, one past the end.
    for (const Case& c : std::vector<Case>{{0, true, {0}, {}},                 // the other is behind
                                           {1, true, {0, 1}, {}},              // the other is ahead
                                           {0, false, range(0, 7), {2, 5}}}) { // at 0.03 s: every 3rd
        SCOPED_TRACE(testing::Message() << c.actor << (c.removesTheOther ? " removes" : " adds"));
        TestSource source(kAnswerRequested);
        Recorder fast("fast", fLog), late("late", fLog);
        struct Context {
            TestSource* source = nullptr;
            QJMotionNotifier::Dispatcher* victim = nullptr; // or null: add late
            Recorder* late = nullptr;
            std::vector<int> received;
        } contexts[2];
        auto onSample = [](const Sample* sample, void* raw) {
            auto* context = static_cast<Context*>(raw);
            context->received.push_back(sample->index);
            // A null source marks the passive client of the pair, which only records.
            if (sample->index != 1 || !context->source)
                return;
            if (context->victim) {
                context->source->removeDispatcher(0, context->victim);
            } else {
                EXPECT_TRUE(context->source->addDispatcher(0, context->late, 0.03));
            }
        };
        CallbackDispatcher<Sample> clients[2] = {{onSample, &contexts[0]}, {onSample, &contexts[1]}};
        const int other = 1 - c.actor;
        // Only the actor's context is filled in. Its victim decides what it does at sample 1:
        // remove that client or, if null, add late.
        contexts[c.actor] = {&source, c.removesTheOther ? &clients[other] : nullptr, &late, {}};
        ASSERT_TRUE(source.addDispatcher(0, &fast, 0.01));
        ASSERT_TRUE(source.addDispatcher(0, &clients[0], 0.01));
        ASSERT_TRUE(source.addDispatcher(0, &clients[1], 0.01));
        feed(source, 0, 8);
        EXPECT_EQ(contexts[c.actor].received, range(0, 7));
        EXPECT_EQ(contexts[other].received, c.otherReceives);
        EXPECT_EQ(late.received, c.lateReceives);
        EXPECT_EQ(fast.received, range(0, 7));
        // Depending on the case, late was not added or one client is already gone. Removing an
        // unregistered dispatcher is ignored, so the clean-up needs no conditions.
        source.removeDispatcher(0, &late);
        source.removeDispatcher(0, &clients[0]);
        source.removeDispatcher(0, &clients[1]);
        source.removeDispatcher(0, &fast);
    }
}

TEST_F(MotionNotifierTest, ABatchingClientSetsTheMinimumBatchInterval) {
    TestSource source(kAnswerRequested);
    auto batcher = SiloBufferDispatcher<Sample>::create(
        QJSilo::main(), [](const Sample*, size_t, void*) {}, nullptr, 10);
    ASSERT_TRUE(batcher);
    EXPECT_EQ(batcher->samplesPerBatch(), 10u);
    ASSERT_TRUE(source.addDispatcher(0, batcher.get(), 0.01));
    ASSERT_EQ(source.batchCalls.size(), 1u);
    // Ten samples at 0.01 s make one batch every 0.1 s, and that product is what the batch hook
    // receives.
    EXPECT_DOUBLE_EQ(source.batchCalls[0], 0.1);
    source.removeDispatcher(0, batcher.get());
    // With the last batching client gone the hook is called once more with 0.0, as the update hook
    // is when the last client leaves.
    EXPECT_EQ(source.batchCalls.back(), 0.0);
}

// MARK: - Dispatchers

namespace {

struct SiloReceipts {
    explicit SiloReceipts(std::shared_ptr<QJSilo> s) : silo(std::move(s)) {}
    std::shared_ptr<QJSilo> silo;
    std::vector<Sample> samples;
    std::vector<std::vector<int>> batches;
    bool onSilo = true;
};

// Stores a copy of the sample, not the pointer.
void receiveSample(const Sample* sample, void* context) {
    auto* r = static_cast<SiloReceipts*>(context);
    r->samples.push_back(*sample);
}

// Keeps one list of indexes per call, so the limits of each batch can be checked as well as its
// contents.
void receiveBatch(const Sample* samples, size_t count, void* context) {
    auto* r = static_cast<SiloReceipts*>(context);
    std::vector<int> indexes;
    for (size_t i = 0; i < count; ++i)
        indexes.push_back(samples[i].index);
    r->batches.push_back(indexes);
}

} // namespace

TEST_F(MotionNotifierTest, ASiloDispatcherCopiesEachSampleToItsSilo) {
    auto silo = QJDispatchSilo::create("MotionClientSilo");
    SiloReceipts receipts(silo);
    TestSource source(kAnswerRequested);
    auto dispatcher = std::make_unique<SiloDispatcher<Sample>>(
        silo,
        [](const Sample* sample, void* context) {
            auto* r = static_cast<SiloReceipts*>(context);
            // Checks on every delivery that the callback runs inside the client's silo and not
            // merely on some other thread.
            r->silo->assertInside();
            receiveSample(sample, context);
        },
        &receipts);
    ASSERT_TRUE(source.addDispatcher(0, dispatcher.get(), 0.01));
    feed(source, 0, 3);
    pvtest::drain();
    ASSERT_EQ(receipts.samples.size(), 3u);
    EXPECT_EQ(receipts.samples[2].index, 2);
    // Sample 2 carries 2 * 0.5 = 1.0, so the whole struct was copied and not just the index.
    EXPECT_EQ(receipts.samples[2].value, 1.0);
    // Removal comes before destruction, both inside the silo that receives the samples, so the
    // source is left with no pointer to a destroyed dispatcher.
    silo->sync([&] {
        source.removeDispatcher(0, dispatcher.get());
        dispatcher.reset();
    });
}

TEST_F(MotionNotifierTest, ACancelledSiloDispatcherDeliversNothing) {
    // The main silo is this thread's: its jobs wait until the test drains.
    SiloReceipts receipts(QJSilo::main());
    TestSource source(kAnswerRequested);
    auto dispatcher = std::make_unique<SiloDispatcher<Sample>>(QJSilo::main(), &receiveSample, &receipts);
    ASSERT_TRUE(source.addDispatcher(0, dispatcher.get(), 0.01));
    feed(source, 0, 5); // five jobs queued on the main silo
    source.removeDispatcher(0, dispatcher.get());
    dispatcher.reset();
    // The five queued jobs outlive the dispatcher. They run now and must notice that it is gone
    // without calling the client.
    pvtest::drain();
    EXPECT_TRUE(receipts.samples.empty());
}

TEST_F(MotionNotifierTest, ShortSamplesAreZeroPaddedAndLongOnesTruncated) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    SiloReceipts receipts(QJSilo::main());
    TestSource source(kAnswerRequested);
    SiloDispatcher<Sample> dispatcher(QJSilo::main(), &receiveSample, &receipts);
    Sample polled{};
    SingleSamplePollDispatcher<Sample> poller;
    Sample called{};
    CallbackDispatcher<Sample> caller([](const Sample* s, void* c) { *static_cast<Sample*>(c) = *s; },
                                      &called);
    ASSERT_TRUE(source.addDispatcher(0, &dispatcher, 0.01));
    ASSERT_TRUE(source.addDispatcher(0, &poller, 0.01));
    ASSERT_TRUE(source.addDispatcher(0, &caller, 0.01));
    QJMotionCore::runSync([&] {
        // 24 bytes, 8 more than a Sample. The 0xAB filling would show in pad and value if the
        // 4-byte delivery were read past its end, so the zeros expected below prove the padding.
        unsigned char bytes[sizeof(Sample) + 8];
        std::memset(bytes, 0xAB, sizeof bytes);
        const int32_t index = 7;
        std::memcpy(bytes, &index, sizeof index);
        source.notifyClients(0, bytes, sizeof index); // only the index
        source.notifyClients(0, bytes, sizeof bytes); // 8 bytes too many
    });
    pvtest::drain();
    ASSERT_EQ(receipts.samples.size(), 2u);
    EXPECT_EQ(receipts.samples[0].index, 7);
    EXPECT_EQ(receipts.samples[0].pad, 0);
    EXPECT_EQ(receipts.samples[0].value, 0.0);
    // The long sample keeps its first 16 bytes. Bytes 4 to 7 are still filling, which gives this
    // pad.
    EXPECT_EQ(receipts.samples[1].pad, int32_t(0xABABABAB));
    // The poller holds only the latest sample, so this one poll returns the long delivery, which
    // came second.
    EXPECT_TRUE(poller.poll(polled));
    EXPECT_EQ(polled.pad, int32_t(0xABABABAB));
    EXPECT_EQ(called.index, 7);
    // Three dispatchers see both deliveries. The long one gives two lines and the short one three.
    EXPECT_EQ(log.count("SIZE MISMATCH: (anonymous namespace)::Sample=16 vs sz=24 notification=0"), 2u);
    EXPECT_EQ(log.count("SIZE MISMATCH: (anonymous namespace)::Sample=16 vs sz=4 notification=0"), 3u);
    source.removeDispatcher(0, &dispatcher);
    source.removeDispatcher(0, &poller);
    source.removeDispatcher(0, &caller);
}

TEST_F(MotionNotifierTest, ABatchOfTenFedTwentyFiveDeliversTwoAndDropsTheRest) {
    SiloReceipts receipts(QJSilo::main());
    TestSource source(kAnswerRequested);
    auto dispatcher = SiloBufferDispatcher<Sample>::create(QJSilo::main(), &receiveBatch, &receipts, 10);
    ASSERT_TRUE(source.addDispatcher(0, dispatcher.get(), 0.01));
    // Nine samples stay one short of a batch, so nothing is posted even after a drain.
    feed(source, 0, 9);
    pvtest::drain();
    EXPECT_TRUE(receipts.batches.empty());
    feed(source, 9, 16);
    pvtest::drain();
    EXPECT_EQ(receipts.batches, (std::vector<std::vector<int>>{range(0, 9), range(10, 19)}));
    // 9 + 16 = 25 samples make two batches of ten, and samples 20 to 24 wait in the buffer.
    // Removing and destroying the dispatcher discards them, so the count of batches stays at two.
    EXPECT_EQ(dispatcher->fillCount(), 5u);
    source.removeDispatcher(0, dispatcher.get());
    dispatcher.reset();
    pvtest::drain();
    EXPECT_EQ(receipts.batches.size(), 2u);

    // A batch posted but not yet run when the dispatcher goes is dropped too.
    dispatcher = SiloBufferDispatcher<Sample>::create(QJSilo::main(), &receiveBatch, &receipts, 10);
    ASSERT_TRUE(source.addDispatcher(0, dispatcher.get(), 0.01));
    // Ten samples fill exactly one batch, but its job waits on the main silo, which this thread
    // has not drained yet.
    feed(source, 30, 10);
    source.removeDispatcher(0, dispatcher.get());
    dispatcher.reset();
    pvtest::drain();
    EXPECT_EQ(receipts.batches.size(), 2u);
}

// A bad capacity makes create() return null and log a line: three capacities through two factories
// give six. Both ends of the range are then accepted, 65535 by one factory and 1 by the other.
TEST_F(MotionNotifierTest, BatchCapacitiesOutsideOneTo65535AreRefused) {
    pvtest::LogCapture log;
    for (unsigned capacity : {0u, 65536u, 4000000000u}) {
        EXPECT_FALSE(SiloBufferDispatcher<Sample>::create(QJSilo::main(), &receiveBatch, nullptr, capacity))
            << capacity;
        EXPECT_FALSE(BufferDispatcher<Sample>::create(PVDispatchQueue::main(), nullptr, capacity))
            << capacity;
    }
    EXPECT_EQ(log.count("dispatcher is outside 1..65535"), 6u);
    EXPECT_TRUE(log.contains("Batch capacity 65536 of a (anonymous namespace)::Sample dispatcher"));
    auto largest = SiloBufferDispatcher<Sample>::create(QJSilo::main(), &receiveBatch, nullptr, 65535);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->samplesPerBatch(), 65535u);
    EXPECT_TRUE(BufferDispatcher<Sample>::create(PVDispatchQueue::main(), nullptr, 1));
}

// This kind posts to a dispatch queue and takes a callable that may capture, where the silo kind
// takes a function and a context pointer. Seven samples at a capacity of 3 give two batches and
// leave sample 6 in the buffer.
TEST_F(MotionNotifierTest, ABufferDispatcherPostsCopiesOfFullBatchesToItsQueue) {
    auto queue = PVDispatchQueue::createSerial("MotionBatchQueue");
    std::vector<std::vector<int>> batches;
    TestSource source(kAnswerRequested);
    auto dispatcher = BufferDispatcher<Sample>::create(
        queue,
        [&](const Sample* samples, size_t count) {
            std::vector<int> indexes;
            for (size_t i = 0; i < count; ++i)
                indexes.push_back(samples[i].index);
            batches.push_back(indexes);
        },
        3);
    ASSERT_TRUE(source.addDispatcher(0, dispatcher.get(), 0.01));
    feed(source, 0, 7);
    // The callback fills batches on the queue, so the test reads the list only after the queue has
    // drained.
    pvtest::drain();
    EXPECT_EQ(batches, (std::vector<std::vector<int>>{{0, 1, 2}, {3, 4, 5}}));
    EXPECT_EQ(dispatcher->fillCount(), 1u);
    source.removeDispatcher(0, dispatcher.get());
}

// poll() returns true only if a sample has arrived since the previous poll, but it writes to its
// argument either way: zeros before the first sample, the latest sample afterwards. The initial -1
// shows that the first, failed poll did overwrite it.
TEST_F(MotionNotifierTest, APollDispatcherKeepsTheLatestSample) {
    TestSource source(kAnswerRequested);
    SingleSamplePollDispatcher<Sample> poller;
    Sample sample{-1, -1, -1};
    EXPECT_FALSE(poller.poll(sample));
    EXPECT_EQ(sample.index, 0);
    ASSERT_TRUE(source.addDispatcher(0, &poller, 0.01));
    // Samples 0 to 2 are overwritten unread; there is no queue behind the poller.
    feed(source, 0, 4);
    EXPECT_TRUE(poller.poll(sample));
    EXPECT_EQ(sample.index, 3);
    EXPECT_FALSE(poller.poll(sample));
    EXPECT_EQ(sample.index, 3);
    source.removeDispatcher(0, &poller);
}

// The test body runs on an ordinary thread. The source has no clients, so the thread check must
// fire even when there is nobody to deliver to.
TEST(MotionNotifierDeathTest, DeliveringOffTheMotionThreadIsABrokenInvariant) {
    TestSource source;
    Sample sample{};
    EXPECT_DEATH(source.notifyClients(0, &sample, sizeof sample),
                 "assertion failure in void QJMotionNotifier::deliver");
}
