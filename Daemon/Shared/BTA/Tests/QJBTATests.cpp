// The background download conditions over the simulated scheduler: the three jobs with their criteria,
// flags and notifications from the jobs' callbacks, an expired job scheduled again, the last client
// removing the jobs, the kept payload, and the inert service when "IsUseBTA" is false.
#include "Daemon/Shared/BTA/QJBTA.h"
#include "Daemon/Shared/BTA/QJBTAAdapter.h"
#include "Daemon/Shared/BTA/QJBackgroundTaskAgent.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/BackgroundTask/PVBackgroundTaskScheduler.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

using Type = QJBTA_Type;
using Flags = std::array<bool, 6>; // was/is small, was/is large, was/is realtime

// The context is the vector given to Client::create. Each call appends one entry, so its size
// counts the notifications heard.
void onNotification(int, const Type::Notification&, const Type::NotificationData& d, void* context) {
    static_cast<std::vector<Flags>*>(context)->push_back(
        {d.wasOkToDownloadSmall, d.isOkToDownloadSmall, d.wasOkToDownloadLarge, d.isOkToDownloadLarge,
         d.wasOkToDownloadRealtime, d.isOkToDownloadRealtime});
}

const std::string& agentClient() { return QJBackgroundTaskAgent::clientName(); }

// Runs each test on a virtual clock against the simulated scheduler. The vendor, silo and universe
// are new for each test, but the agent and the simulated scheduler's state belong to the process,
// so SetUp and TearDown have to clear what a test left there.
class QJBTATests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        pvsim::BackgroundTasks::reset();
        QJBTARegisterService();
    }
    // The clients go first, so that the last one leaving takes its jobs with it, then the
    // services, and only then the agent's leftovers. The drains between let the work queued by one
    // step finish before the next begins.
    void TearDown() override {
        fClients.clear();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        // The agent is the process's: callbacks it saved for a job no handler took (the inert service's)
        // would reach the next test's first handler. A passing handler takes them.
        auto& agent = QJBackgroundTaskAgent::sharedAgent();
        for (const char* job : {QJBTA::kJobSmall, QJBTA::kJobLarge, QJBTA::kJobRealtime}) {
            agent.attachName(job, [](const char*, const PVDictionaryRef&) {}, PVDispatchQueue::main());
            // Detaches the passing handler again. Both calls go through the agent's serial queue,
            // so the saved records are handed over before the handler is erased.
            agent.attachName(job, nullptr, PVDispatchQueue::main());
        }
        pvtest::drain();
        pvsim::BackgroundTasks::reset();
        QJDaemonSettings::instance()->remove("IsUseBTA");
    }
    std::shared_ptr<QJBTAProtocol> service() {
        auto proxy = fVendor->proxyForService<QJBTAProtocol>(Type::kServiceName);
        pvtest::drain();
        return proxy;
    }
    // Drains before returning, so the first client's jobs are already scheduled and a kept payload
    // has already been heard. The client is held by unique_ptr, so the returned reference stays
    // valid when the vector grows.
    Type::Client& client(std::vector<Flags>& heard) {
        fClients.push_back(Type::Client::create(&onNotification, &heard, fUniverse));
        fClients.back()->registerForNotification(Type::kNotificationConnectionState);
        pvtest::drain();
        return *fClients.back();
    }
    static bool scheduled(const char* job) { return bool(PVBackgroundTaskScheduler::copyJob(agentClient(), job)); }
    // The job must be scheduled: the result of copyJob is used without a null check.
    static double windowStart(const char* job) {
        double start = 0;
        PVBackgroundTaskScheduler::copyJob(agentClient(), job)
            ->valueForKeyAs<PVNumber>(PVBackgroundTaskKeys::kWindowStartTime)
            ->getDouble(start);
        return start;
    }
    // A client registers and leaves; the proxy kept keeps the service running.
    std::shared_ptr<QJBTAProtocol> theOnlyClientCameAndWent(std::vector<Flags>& heard) {
        client(heard);
        auto bta = service();
        fClients.clear();
        pvtest::drain();
        return bta;
    }
    // A record of the small job as the scheduler sends it, whether or not the job is still kept.
    static void deliverSmall(int64_t status, bool expired) {
        pvsim::BackgroundTasks::deliver(
            agentClient(), QJBTA::kJobSmall,
            PVDictionary::create({{PVBackgroundTaskKeys::kStatus, PVNumber::createSInt64(status)},
                                  {PVBackgroundTaskKeys::kExpired, PVBoolean::create(expired)}}));
        pvtest::drain();
    }
    static void satisfy(const char* job) {
        pvsim::BackgroundTasks::satisfy(agentClient(), job);
        pvtest::drain();
    }

    // The order of declaration matters: the universe is built from the silo and the vendor above
    // it, and fRoot, declared first, is destroyed last.
    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    QJSiloRef fClientSilo = QJDispatchSilo::create("BTAClientSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fClientSilo, fVendor);
    std::vector<std::unique_ptr<Type::Client>> fClients;
};

} // namespace

TEST_F(QJBTATests, TheFirstClientAddsTheThreeJobsSmallRealtimeLargeAndHearsNothingYet) {
    pvtest::LogCapture log;
    std::vector<Flags> heard;
    client(heard);
    std::vector<std::string> added;
    // The prefix is 22 characters long, so the name starts at index 22 and runs to the next comma.
    // The lines come in the order the jobs were set, which is what the comparison checks.
    for (const std::string& line : log.lines())
        if (line.rfind("BTA: setJob, jobName, ", 0) == 0)
            added.push_back(line.substr(22, line.find(',', 22) - 22));
    EXPECT_EQ(added, (std::vector<std::string>{QJBTA::kJobSmall, QJBTA::kJobRealtime, QJBTA::kJobLarge}));
    EXPECT_TRUE(scheduled(QJBTA::kJobSmall) && scheduled(QJBTA::kJobRealtime) && scheduled(QJBTA::kJobLarge));
    EXPECT_TRUE(log.contains("BTA: startMonitoringAll, isActive, 1, fIsMonitoringActive, 1"));
    // No job has called back and no payload is kept, so registering alone delivers nothing.
    EXPECT_TRUE(heard.empty());
}

TEST_F(QJBTATests, EachKindsCriteriaAreTheScheduledOnes) {
    using namespace PVBackgroundTaskKeys;
    // criteriaFor takes the time as an argument, so no service or clock is needed and the results
    // are exact: from 1000 the window opens at 1005, and the small kind's ends at 1000 + 38880 =
    // 39880.
    const double now = 1000;
    struct Case {
        bool isSmall, isRealtime;
        bool cellular;
        double windowEnd;
        bool hasBatteryAndPower;
    };
    // Large is the row with both flags false; the realtime row sets isSmall as well, which is why
    // the trace label tests isRealtime first. The fraction in the realtime end counts, as
    // EXPECT_EQ compares doubles exactly and 47520.00000000001 is not the same double as 47520.
    const Case cases[] = {
        {true, false, true, now + 38880, true},
        {false, false, false, now + 43200, true},
        {true, true, true, now + 47520.00000000001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.isRealtime ? "realtime" : c.isSmall ? "small" : "large");
        PVDictionaryRef r = QJBTA::criteriaFor(c.isSmall, c.isRealtime, now);
        // A missing number reads as -1 and fails its expectation. The flag helper below has no
        // such fallback and needs its key to be present.
        auto number = [&](const char* key) {
            double v = -1;
            if (auto n = r->valueForKeyAs<PVNumber>(key))
                n->getDouble(v);
            return v;
        };
        auto flag = [&](const char* key) { return r->valueForKeyAs<PVBoolean>(key)->value(); };
        EXPECT_EQ(flag(kCellularAllowed), c.cellular);
        EXPECT_TRUE(flag(kNetworkRequired));
        EXPECT_EQ(number(kWindowStartTime), now + 5);
        EXPECT_EQ(number(kWindowEndTime), c.windowEnd);
        EXPECT_TRUE(flag(kWindowAdjustTime));
        EXPECT_EQ(number(kUserContext), 3134984174.0);
        EXPECT_FALSE(flag(kAllowedDuringVoiceCall));
        EXPECT_TRUE(flag(kAllowedDuringRoaming));
        // Realtime must leave both keys out altogether, so their presence is compared for every
        // kind and their values only where they are expected.
        EXPECT_EQ(r->containsKey(kRequiredBatteryLevel), c.hasBatteryAndPower);
        EXPECT_EQ(r->containsKey(kPowerOptimisationLevel), c.hasBatteryAndPower);
        if (c.hasBatteryAndPower) {
            EXPECT_EQ(number(kRequiredBatteryLevel), 20);
            EXPECT_EQ(number(kPowerOptimisationLevel), 2);
        }
    }
}

TEST_F(QJBTATests, ASatisfiedSmallJobSetsItsFlagAndNotifiesBeforeAndAfter) {
    std::vector<Flags> heard;
    client(heard);
    auto bta = service();
    EXPECT_FALSE(bta->syncgetIsOkToDownloadSmall());
    satisfy(QJBTA::kJobSmall);
    ASSERT_EQ(heard.size(), 1u);
    // Only the second entry, small after the change, is true; the other kinds have not called
    // back.
    EXPECT_EQ(heard[0], (Flags{false, true, false, false, false, false}));
    EXPECT_TRUE(bta->syncgetIsOkToDownloadSmall());
}

TEST_F(QJBTATests, AnExpiredRealtimeJobIsScheduledAgainWithANewWindow) {
    std::vector<Flags> heard;
    client(heard);
    satisfy(QJBTA::kJobRealtime);
    const double firstStart = windowStart(QJBTA::kJobRealtime);
    // Four seconds is short of the five before a window opens, so no other job is satisfied by the
    // clock and adds a notification.
    clock.advance(4);
    pvsim::BackgroundTasks::expire(agentClient(), QJBTA::kJobRealtime);
    pvtest::drain();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1], (Flags{false, false, false, false, true, false}));
    ASSERT_TRUE(scheduled(QJBTA::kJobRealtime));
    // The window is counted from the moment of scheduling. A job set at time t opens at t + 5 and
    // the one set again 4 seconds later at t + 9, hence the difference of 4.
    EXPECT_EQ(windowStart(QJBTA::kJobRealtime), firstStart + 4);
}

TEST_F(QJBTATests, NotCreatedAndUnknownStatesLeaveTheKindFalse) {
    std::vector<Flags> heard;
    client(heard);
    // Makes the large flag true first, so that the not-created record has something to clear.
    satisfy(QJBTA::kJobLarge);
    pvtest::LogCapture log;
    for (int64_t status : {int64_t(kPVBackgroundTaskStatusNotCreated), int64_t(7)}) {
        pvsim::BackgroundTasks::deliver(
            agentClient(), QJBTA::kJobLarge,
            PVDictionary::create({{PVBackgroundTaskKeys::kStatus, PVNumber::createSInt64(status)}}));
        pvtest::drain();
    }
    EXPECT_TRUE(log.contains("BTA: startMonitoring_response, Failed to create job named, name, " +
                             std::string(QJBTA::kJobLarge)));
    EXPECT_TRUE(log.contains("BTA: startMonitoring_response, unknown job state , 7"));
    // One notification from the satisfied job and one from each delivered record. The last is sent
    // although nothing changed: large is false both before and after.
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[1], (Flags{false, false, true, false, false, false}));
    EXPECT_EQ(heard[2], (Flags{false, false, false, false, false, false}));
}

TEST_F(QJBTATests, TheLastClientRemovesTheJobsAndANewFirstClientStartsThemAgain) {
    std::vector<Flags> first, second;
    client(first);
    satisfy(QJBTA::kJobSmall);
    {
        // Captures the log of the second client's arrival only; the first client's setJob lines
        // were written earlier and would fail these checks.
        pvtest::LogCapture log;
        client(second);
        EXPECT_FALSE(log.contains("BTA: setJob"));
        EXPECT_FALSE(log.contains("BTA: startMonitoringAll"));
    }
    // A later client hears the kept payload and schedules nothing more.
    ASSERT_EQ(second.size(), 1u);
    // The payload is handed on as it was sent, so small still reads false before and true after,
    // though the flag did not change when this client came.
    EXPECT_EQ(second[0], (Flags{false, true, false, false, false, false}));
    fClients.clear();
    pvtest::drain();
    EXPECT_FALSE(scheduled(QJBTA::kJobSmall) || scheduled(QJBTA::kJobRealtime) || scheduled(QJBTA::kJobLarge));
    auto bta = service();
    // The small flag was true while the clients were there, so false here shows that it did not
    // outlive them.
    EXPECT_FALSE(bta->syncgetIsOkToDownloadSmall());

    std::vector<Flags> third;
    client(third);
    EXPECT_TRUE(scheduled(QJBTA::kJobSmall) && scheduled(QJBTA::kJobRealtime) && scheduled(QJBTA::kJobLarge));
    // The payload of the jobs that were removed is not handed on.
    EXPECT_TRUE(third.empty());
}

TEST_F(QJBTATests, AnExpiredJobWithoutClientsStopsMonitoring) {
    std::vector<Flags> heard;
    auto bta = theOnlyClientCameAndWent(heard);
    pvtest::LogCapture log;
    // The job went with its client, so the record is delivered by hand. With a client an expired
    // job is scheduled again; without one the same record has to end monitoring, and no setJob may
    // follow.
    deliverSmall(kPVBackgroundTaskStatusExpired, true);
    EXPECT_TRUE(log.contains("shouldMonitorConditions, 0"));
    EXPECT_TRUE(log.contains("BTA: stopMonitoringAll"));
    EXPECT_FALSE(log.contains("BTA: setJob"));
    EXPECT_FALSE(scheduled(QJBTA::kJobSmall));
    EXPECT_TRUE(heard.empty());
}

TEST_F(QJBTATests, ASatisfiedCallbackOnItsWayWhenTheLastClientLeftIsNotKeptForTheNextClient) {
    std::vector<Flags> heard;
    auto bta = theOnlyClientCameAndWent(heard);
    // The scheduler's satisfied record for the small job, sent just before the job was removed.
    deliverSmall(kPVBackgroundTaskStatusSatisfied, false);
    // With a client this record would turn the flag true, as the satisfied small job does in the
    // tests above.
    EXPECT_FALSE(bta->syncgetIsOkToDownloadSmall());
    std::vector<Flags> next;
    client(next);
    EXPECT_TRUE(scheduled(QJBTA::kJobSmall) && scheduled(QJBTA::kJobRealtime) && scheduled(QJBTA::kJobLarge));
    // Had the late record been kept as the payload, this client would hear it on registering, just
    // as a second client hears the first one's.
    EXPECT_TRUE(next.empty());
}

TEST_F(QJBTATests, TheWindowOpeningWithTheNetworkUpSatisfiesEveryKind) {
    std::vector<Flags> heard;
    client(heard);
    // Each window opens 5 seconds after its job is set, so this one step satisfies all three.
    clock.advance(5);
    pvtest::drain();
    ASSERT_EQ(heard.size(), 3u);
    // The last notification shows small and realtime already true before it and large just turning
    // true, so the large job, which was set last, also called back last.
    EXPECT_EQ(heard.back(), (Flags{true, true, false, true, true, true}));
}

TEST_F(QJBTATests, WithIsUseBTAFalseTheServiceIsInert) {
    // Set before the client registers, so that the value is in place when the service comes up.
    QJDaemonSettings::instance()->set("IsUseBTA", PVBoolean::create(false));
    pvtest::LogCapture log;
    std::vector<Flags> heard;
    client(heard);
    EXPECT_TRUE(log.contains("BTA: fIsUseBTA, 0"));
    for (const char* job : {QJBTA::kJobSmall, QJBTA::kJobLarge, QJBTA::kJobRealtime})
        EXPECT_TRUE(log.contains(std::string("BTA: removeJob, jobName, ") + job));
    EXPECT_FALSE(log.contains("BTA: setJob"));
    EXPECT_FALSE(scheduled(QJBTA::kJobSmall));
    // No handler is attached for this name, so the agent saves the record and no client hears of
    // it; TearDown takes it out again.
    pvsim::BackgroundTasks::deliver(
        agentClient(), QJBTA::kJobSmall,
        PVDictionary::create({{PVBackgroundTaskKeys::kStatus, PVNumber::createSInt64(2)}}));
    // Far beyond the longest window, which ends about 47520 seconds after scheduling, so a job set
    // by mistake would have had its window open and called back by now.
    clock.advance(100000);
    pvtest::drain();
    EXPECT_TRUE(heard.empty());
    EXPECT_FALSE(service()->syncgetIsOkToDownloadSmall());
}
