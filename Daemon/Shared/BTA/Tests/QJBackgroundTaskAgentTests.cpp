// The background task agent over the simulated scheduler: callbacks saved until a handler is attached
// and then delivered in order on the main queue, detaching, the bound on saved callbacks, removing every
// job, and the main-queue requirement.
#include "Daemon/Shared/BTA/QJBackgroundTaskAgent.h"

#include "Platform/BackgroundTask/PVBackgroundTaskScheduler.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What one call of the handler saw. The queue is noted inside the call, because a test could not
// find it out afterwards.
struct AgentDelivery {
    std::string name;
    int64_t tag = 0;
    bool onMain = false;
};

// The tag tells two callbacks of the same name apart, so order and loss can be checked by number.
PVDictionaryRef record(int64_t tag) {
    return PVDictionary::create({{"Tag", PVNumber::createSInt64(tag)}});
}

class QJBackgroundTaskAgentTests : public pvtest::VirtualClockTest {
protected:
    // The agent is one object for the whole process and outlives each test, so the tests use job
    // names of their own and do not meet each other's saved callbacks or handlers.
    void SetUp() override {
        pvsim::BackgroundTasks::reset();
        QJBackgroundTaskAgent::sharedAgent();
    }
    void TearDown() override {
        pvsim::BackgroundTasks::reset();
        pvtest::drain();
    }
    static QJBackgroundTaskAgent& agent() { return QJBackgroundTaskAgent::sharedAgent(); }
    // Drains before returning, so by then the callback has been either saved or handled and a test
    // can check at once.
    static void deliver(const std::string& name, int64_t tag) {
        pvsim::BackgroundTasks::deliver(QJBackgroundTaskAgent::clientName(), name, record(tag));
        pvtest::drain();
    }
    // The handler captures the fixture, which the agent outlives. A test that attaches it
    // therefore attaches nullptr under the same name before it ends; otherwise a later callback
    // would write into a destroyed fixture.
    QJBackgroundTaskAgent::Handler handler() {
        return [this](const char* name, const PVDictionaryRef& r) {
            AgentDelivery d{name};
            // The result of the lookup is used directly, so a delivered dictionary needs a number
            // under "Tag", as record() gives it.
            r->valueForKeyAs<PVNumber>("Tag")->getSInt64(d.tag);
            d.onMain = PVDispatchQueue::main()->isCurrent();
            deliveries.push_back(d);
        };
    }
    std::vector<int64_t> tags() const {
        std::vector<int64_t> out;
        for (const AgentDelivery& d : deliveries)
            out.push_back(d.tag);
        return out;
    }
    std::vector<AgentDelivery> deliveries;
};

} // namespace

TEST_F(QJBackgroundTaskAgentTests, SavedCallbacksAreDeliveredInOrderAtAttachThenGoStraightToTheHandler) {
    pvtest::LogCapture log;
    deliver("agent.saved", 1);
    deliver("agent.saved", 2);
    EXPECT_EQ(log.count("BTA: Saving job for later, agent.saved"), 2u);
    EXPECT_TRUE(deliveries.empty());

    agent().attachName("agent.saved", handler(), PVDispatchQueue::main());
    pvtest::drain();
    EXPECT_TRUE(log.contains("BTA: Dispatching saved job, agent.saved"));
    EXPECT_EQ(tags(), (std::vector<int64_t>{1, 2}));
    for (const AgentDelivery& d : deliveries) {
        EXPECT_EQ(d.name, "agent.saved");
        EXPECT_TRUE(d.onMain);
    }

    deliver("agent.saved", 3);
    EXPECT_EQ(tags(), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_TRUE(deliveries.back().onMain);
    // The saved list was emptied: attaching again delivers nothing more.
    agent().attachName("agent.saved", handler(), PVDispatchQueue::main());
    pvtest::drain();
    EXPECT_EQ(deliveries.size(), 3u);
    agent().attachName("agent.saved", nullptr, PVDispatchQueue::main());
    pvtest::drain();
}

// Tag 1 goes to the handler and tag 2 arrives while none is attached. The second attach must bring
// 2 alone; a repeated 1 would mean that handled callbacks are kept too.
TEST_F(QJBackgroundTaskAgentTests, AttachingNothingRemovesTheHandlerAndLaterCallbacksAreSavedAgain) {
    agent().attachName("agent.detach", handler(), PVDispatchQueue::main());
    pvtest::drain();
    deliver("agent.detach", 1);
    agent().attachName("agent.detach", nullptr, PVDispatchQueue::main());
    pvtest::drain();
    deliver("agent.detach", 2);
    EXPECT_EQ(tags(), (std::vector<int64_t>{1}));
    agent().attachName("agent.detach", handler(), PVDispatchQueue::main());
    pvtest::drain();
    EXPECT_EQ(tags(), (std::vector<int64_t>{1, 2}));
    agent().attachName("agent.detach", nullptr, PVDispatchQueue::main());
    pvtest::drain();
}

TEST_F(QJBackgroundTaskAgentTests, ANameThatNeverGetsAHandlerKeepsOnlyItsNewestCallbacks) {
    // Three more than the bound, so exactly the three oldest must be lost. With a bound of 10, for
    // example, tags 1 to 13 are sent and 4 to 13 are expected, since 13 - 10 + 1 = 4.
    const int64_t total = QJBackgroundTaskAgent::kMaxSavedJobsPerName + 3;
    for (int64_t i = 1; i <= total; ++i)
        deliver("agent.bounded", i);
    agent().attachName("agent.bounded", handler(), PVDispatchQueue::main());
    pvtest::drain();
    std::vector<int64_t> expected;
    for (int64_t i = total - int64_t(QJBackgroundTaskAgent::kMaxSavedJobsPerName) + 1; i <= total; ++i)
        expected.push_back(i);
    EXPECT_EQ(tags(), expected);
    agent().attachName("agent.bounded", nullptr, PVDispatchQueue::main());
    pvtest::drain();
}

TEST_F(QJBackgroundTaskAgentTests, RemoveJobsRemovesEachJobAndSaysWhenThereAreNone) {
    {
        // The inner scope closes this capture before any job is set, which keeps the log lines of
        // the two removals apart.
        pvtest::LogCapture log;
        agent().removeJobs();
        EXPECT_TRUE(log.contains("BTA: No jobs to remove."));
        EXPECT_FALSE(log.contains("BTA: removing all jobs"));
    }
    const double now = PVAbsoluteTimeGetCurrent();
    auto criteria = PVDictionary::create({{"WindowStartTime", PVNumber::createDouble(now + 5)},
                                          {"WindowEndTime", PVNumber::createDouble(now + 100)}});
    agent().setJob(criteria, "agent.one");
    agent().setJob(criteria, "agent.two");
    // Shows that the job was there, so that its absence after removeJobs() proves a removal.
    EXPECT_TRUE(agent().copyJobForName("agent.one"));
    pvtest::LogCapture log;
    agent().removeJobs();
    EXPECT_TRUE(log.contains("BTA: removing all jobs"));
    EXPECT_TRUE(log.contains("BTA: Removing job, agent.one"));
    EXPECT_TRUE(log.contains("BTA: Removing job, agent.two"));
    EXPECT_FALSE(log.contains("BTA: Jobs remaining"));
    EXPECT_FALSE(agent().copyJobForName("agent.one"));
    // Asks the scheduler itself, so the agent's own answer is not the sole evidence.
    EXPECT_FALSE(PVBackgroundTaskScheduler::copyJobs(QJBackgroundTaskAgent::clientName()));
}

TEST_F(QJBackgroundTaskAgentTests, NamesThatAreNotUTF8AreRefused) {
    pvtest::LogCapture log;
    // The byte 0xFF occurs in no valid UTF-8 text.
    const std::string bad = "agent.\xff";
    EXPECT_FALSE(agent().copyJobForName(bad));
    agent().removeJobForName(bad);
    EXPECT_TRUE(log.contains("BTA: failed to remove job"));
}

// EXPECT_DEATH runs the call in a child process, so nothing attached there stays behind in this
// process's shared agent.
TEST(QJBackgroundTaskAgentDeathTest, AttachingWithAQueueOtherThanTheMainQueueEndsTheProcess) {
    EXPECT_DEATH(QJBackgroundTaskAgent::sharedAgent().attachName(
                     "agent.death", [](const char*, const PVDictionaryRef&) {},
                     PVDispatchQueue::createSerial("NotMain")),
                 "assertion failure");
}
