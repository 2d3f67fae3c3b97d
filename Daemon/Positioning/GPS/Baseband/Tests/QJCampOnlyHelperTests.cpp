// The camp-only helper over the telephony service and the simulated telephony server, on its own silo with
// the virtual clock: votes, the wait for registration, back-off, suspension and baseband resets.
#include "Daemon/Positioning/GPS/Baseband/QJCampOnlyHelper.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/LockHoldScope.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Device/PVRegistryInterest.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_camp_only_helper_tests {

namespace {

using H = QJCampOnlyHelper;

// The device's registration as the test sets it (the simulated server camps at once on a request).
class TestHelper : public QJCampOnlyHelper {
public:
    TestHelper(std::shared_ptr<QJIntersiloUniverse> universe, const bool* registered)
        : QJCampOnlyHelper(std::move(universe)), fRegistered(registered) {}
    bool isRegisteredOnCell() override { return !fakeTimeout && *fRegistered; }
    bool fakeTimeout = false;

private:
    const bool* fRegistered;
};

const char* const kKeys[] = {"GpsCampOnlyIgnoreHW", "GpsDisableCampOnly", "FakeTimeoutCampOnly",
                             "CampOnlyFakeScreenBackOffDuration", "CampOnlyFakeGpsBackOffDuration"};

class CampOnlyTest : public ::testing::Test {
public:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock{800000000.0};
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("test.camp");
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::unique_ptr<TestHelper> helper;
    bool fRegistered = false;

    void SetUp() override {
        pvsim::Telephony::reset();
        QJPlatformInfo::resetCachesForTesting(52);
        QJCommonSetRunLoop(PVRunLoop::main());
        QJTelephonyServiceAdapter::registerServiceClass();
        // The inputs come from the tests alone, whatever services this process has registered.
        vendor->retireServiceWithName("QJDaemonStatus");
        vendor->retireServiceWithName("QJClientManager");
        QJDaemonSettings::instance()->set("GpsCampOnlyIgnoreHW", true);
        auto r = pvsim::Telephony::registration();
        r.status = "kYVRegistrationStatusNotRegistered";
        pvsim::Telephony::setRegistration(r);
        pvtest::drain();
    }
    static bool fakeTimeoutSet() {
        bool on = false;
        return QJDaemonSettings::instance()->get("FakeTimeoutCampOnly", on) && on;
    }
    void TearDown() override {
        onSilo([&] { helper.reset(); });
        vendor->retireAllServices();
        pvtest::drain();
        for (const char* key : kKeys)
            QJDaemonSettings::instance()->remove(key);
        QJPlatformInfo::resetCachesForTesting();
        pvsim::Telephony::reset();
    }
    template <class F> void onSilo(F&& f) {
        silo->sync([&] { f(); });
        pvtest::drain();
    }
    void make() {
        onSilo([&] {
            helper = std::make_unique<TestHelper>(universe, &fRegistered);
            helper->fakeTimeout = fakeTimeoutSet();
        });
        if (!helper->isCampingEnabled())
            return;
        // Whatever the process's daemon status and client manager told it on registration: a locked
        // device, location services on, airplane mode off.
        QJDaemonStatus_Type::NotificationData off;
        QJClientManager_Type::NotificationData enabled;
        enabled.second = 1;
        onSilo([&] {
            helper->onDaemonStatusNotification(0, QJDaemonStatus_Type::kNotificationAirplaneMode, off);
            helper->onManagerNotification(0, QJClientManager_Type::kNotificationLocationServicesEnabledStatus,
                                          enabled);
        });
        lock(true);
    }
    // The device registers (or loses registration) and the registration-status notification follows.
    void registered(bool on) {
        fRegistered = on;
        if (helper)
            onSilo([&] {
                helper->onTelephonyNotification(0,
                                                QJTelephonyService_Type::Notification(
                                                    QJTelephonyService_Type::kRegistrationStatusChanged),
                                                {});
            });
    }
    // The camp-only requests that reached the telephony server since the last call (1 camp, 0 leave).
    std::vector<int64_t> requests() {
        pvtest::drain();
        std::vector<int64_t> out;
        for (const auto& call : pvsim::Telephony::journal())
            if (call.name == "SetCampOnlyMode")
                out.push_back(call.value);
        pvsim::Telephony::clearJournal();
        return out;
    }
    H::CampingState state() {
        H::CampingState s = H::kStateNotInitialized;
        onSilo([&] { s = helper->state(); });
        return s;
    }
    void vote(int client, bool v) {
        onSilo([&] { helper->voteForCamping(client, v); });
    }
    void suspend(bool on, int reason) {
        onSilo([&] { helper->suspendCamping(on, reason); });
    }
    void lock(bool locked) {
        QJDaemonStatus_Type::NotificationData data;
        data.flag = locked;
        onSilo([&] {
            helper->onDaemonStatusNotification(0, QJDaemonStatus_Type::kNotificationLockScreen, data);
        });
    }
    void advance(double seconds) {
        clock.advance(seconds);
        pvtest::drain();
    }
};

} // namespace

TEST_F(CampOnlyTest, StartsByLeavingCampOnlyModeAndCountsAClientFromItsFirstVote) {
    make();
    EXPECT_TRUE(log.contains("CAMP: fBasebandInReset,0,fSuspend,0,num votes,0,camp,0"));
    EXPECT_EQ(state(), H::kStateNotCamped);
    onSilo([&] {
        EXPECT_TRUE(helper->isCampingEnabled());
        EXPECT_EQ(helper->numVotes(), 0);
        EXPECT_EQ(helper->voteOf(H::kCampingClientGps), -1);
    });
    vote(H::kCampingClientGps, true);
    onSilo([&] { EXPECT_EQ(helper->numVotes(), 1); });
    vote(H::kCampingClientGps, false);
    onSilo([&] {
        EXPECT_EQ(helper->numVotes(), 0);
        EXPECT_EQ(helper->voteOf(H::kCampingClientGps), 0);
        helper->voteForCamping(2, true);
    });
    EXPECT_TRUE(log.contains("CAMP: invalid client type [2]. Ignoring camp request"));
}

TEST_F(CampOnlyTest, UnlockingAsksToCampAndARegistrationEndsTheWait) {
    make();
    requests();
    lock(false);
    EXPECT_EQ(state(), H::kStateWaitForCamped);
    EXPECT_EQ(requests(), (std::vector<int64_t>{1}));
    EXPECT_TRUE(log.contains("CAMP: backoff timer set for 150.000000 seconds later"));
    registered(true);
    EXPECT_EQ(state(), H::kStateCamped);
    log.clear();
    advance(200);
    EXPECT_FALSE(log.contains("CAMP: backoff timer fired"));
    EXPECT_EQ(state(), H::kStateCamped);

    // Locking with no GPS vote leaves camp-only mode; unregistered, it is not camped.
    lock(true);
    EXPECT_EQ(state(), H::kStateWaitForNotCamped);
    EXPECT_EQ(requests(), (std::vector<int64_t>{0}));
    registered(false);
    EXPECT_EQ(state(), H::kStateNotCamped);
}

TEST_F(CampOnlyTest, AFailedRequestBacksOffByTheVotingClient) {
    QJDaemonSettings::instance()->set("FakeTimeoutCampOnly", true);
    struct Case {
        const char* name;
        bool gps;
        double window;
    } cases[] = {{"gps", true, 600}, {"screen alone", false, 3600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        EXPECT_TRUE(log.contains("#Warning CAMP: FakeTimeoutCampOnly,1"));
        requests();
        if (c.gps)
            vote(H::kCampingClientGps, true);
        else
            lock(false);
        EXPECT_EQ(state(), H::kStateWaitForCamped);
        advance(150);
        EXPECT_EQ(state(), H::kStateBackingOff);
        EXPECT_TRUE(log.contains("CAMP: device failed to camp. backing off"));
        EXPECT_EQ(requests(), (std::vector<int64_t>{1, 0}));
        // A vote event inside the window asks nothing; after it, a new request.
        advance(c.window - 200);
        vote(H::kCampingClientScreen, true);
        EXPECT_EQ(state(), H::kStateBackingOff);
        EXPECT_TRUE(requests().empty());
        advance(100);
        vote(H::kCampingClientScreen, true);
        EXPECT_EQ(state(), H::kStateWaitForCamped);
        EXPECT_EQ(requests(), (std::vector<int64_t>{1}));
        onSilo([&] { helper.reset(); });
        requests();
    }
}

TEST_F(CampOnlyTest, ARegistrationAfterAFailedRequestEndsTheBackOff) {
    make();
    vote(H::kCampingClientGps, true);
    advance(150);
    ASSERT_EQ(state(), H::kStateBackingOff);
    onSilo([&] { EXPECT_TRUE(helper->backOffInEffect()); });
    requests();
    // The device camps anyway: the back-off ends at once and the camp request stands again.
    registered(true);
    EXPECT_TRUE(log.contains("CAMP: device camped when backing off. Celluar data on?"));
    EXPECT_EQ(state(), H::kStateCamped);
    EXPECT_EQ(requests(), (std::vector<int64_t>{1}));
    onSilo([&] { EXPECT_FALSE(helper->backOffInEffect()); });
}

TEST_F(CampOnlyTest, SuspensionFromEveryStateWithdrawsTheRequestAndReturnsByTheRules) {
    struct Case {
        const char* name;
        int reason;
        std::function<void(CampOnlyTest&)> reach;
        H::CampingState reached;
        H::CampingState back;
    } cases[] = {
        // Unregistered, leaving camp-only mode ends at once.
        {"not camped", H::kSuspendReasonAirplaneMode, [](CampOnlyTest&) {}, H::kStateNotCamped,
         H::kStateNotCamped},
        {"camped", H::kSuspendReasonLocationServicesOff,
         [](CampOnlyTest& t) {
             t.vote(H::kCampingClientGps, true);
             t.registered(true);
         },
         H::kStateCamped, H::kStateCamped},
        {"waiting to camp", H::kSuspendReasonAirplaneMode,
         [](CampOnlyTest& t) { t.vote(H::kCampingClientGps, true); }, H::kStateWaitForCamped,
         H::kStateBackingOff},
        {"waiting to leave", H::kSuspendReasonLocationServicesOff,
         [](CampOnlyTest& t) {
             t.vote(H::kCampingClientGps, true);
             t.registered(true);
             t.vote(H::kCampingClientGps, false);
         },
         H::kStateWaitForNotCamped, H::kStateWaitForNotCamped},
        {"backing off", H::kSuspendReasonAirplaneMode,
         [](CampOnlyTest& t) {
             t.vote(H::kCampingClientGps, true);
             t.advance(150);
         },
         H::kStateBackingOff, H::kStateBackingOff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registered(false);
        make();
        c.reach(*this);
        ASSERT_EQ(state(), c.reached);
        requests();
        suspend(true, c.reason);
        EXPECT_EQ(state(), H::kStateSuspended);
        EXPECT_EQ(requests(), (std::vector<int64_t>{0}));
        // A request while suspended carries false.
        onSilo([&] { helper->requestCamping(true); });
        EXPECT_EQ(requests(), (std::vector<int64_t>{0}));
        // A reason already set still delivers the event.
        suspend(true, c.reason);
        EXPECT_EQ(state(), H::kStateSuspended);
        suspend(false, c.reason);
        EXPECT_EQ(state(), c.back);
        onSilo([&] { helper.reset(); });
    }
    EXPECT_TRUE(log.contains("CAMP: suspend reason count [1]"));
}

TEST_F(CampOnlyTest, TheInputsOfTheDaemonAndTheBaseband) {
    make();
    QJDaemonStatus_Type::NotificationData on;
    on.flag = true;
    onSilo(
        [&] { helper->onDaemonStatusNotification(0, QJDaemonStatus_Type::kNotificationAirplaneMode, on); });
    EXPECT_EQ(state(), H::kStateSuspended);
    EXPECT_TRUE(log.contains("CAMP: airplane mode turned ["));
    onSilo([&] {
        helper->onDaemonStatusNotification(0, QJDaemonStatus_Type::kNotificationAirplaneMode, {});
        QJClientManager_Type::NotificationData off;
        off.second = 0;
        helper->onManagerNotification(0, QJClientManager_Type::kNotificationLocationServicesEnabledStatus,
                                      off);
    });
    EXPECT_TRUE(log.contains("CAMP: location service status enabled [0]"));
    EXPECT_EQ(state(), H::kStateSuspended);

    // The baseband's reset messages, from outside the silo; a repeated value delivers nothing.
    onSilo([&] { helper->suspendCamping(false, H::kSuspendReasonLocationServicesOff); });
    EXPECT_EQ(state(), H::kStateNotCamped);
    helper->onBaseBandMessage(H::kBasebandResetMessage, nullptr);
    EXPECT_EQ(state(), H::kStateBasebandInReset);
    log.clear();
    helper->onBaseBandMessage(H::kBasebandResetMessage, nullptr);
    EXPECT_FALSE(log.contains("event,kEventBasebandReset"));
    helper->onBaseBandMessage(0x1234, nullptr);
    EXPECT_TRUE(log.contains("#Warning CAMP: Unknown baseband message 4660"));
    // No requests while in reset.
    requests();
    vote(H::kCampingClientGps, true);
    onSilo([&] { helper->requestCamping(true); });
    EXPECT_TRUE(requests().empty());
    helper->onBaseBandMessage(H::kBasebandUpMessage, nullptr);
    EXPECT_EQ(state(), H::kStateWaitForCamped);
    EXPECT_EQ(requests(), (std::vector<int64_t>{1}));

    // A message whose work reached the silo only after the helper was destroyed there does nothing.
    std::function<void()> late = helper->basebandMessageWork(H::kBasebandResetMessage);
    onSilo([&] { helper.reset(); });
    log.clear();
    onSilo(late);
    EXPECT_FALSE(log.contains("QJ: QJCampOnlyHelper::onBaseBandMessage"));
}

TEST_F(CampOnlyTest, DisabledBySettingItLeavesCampOnlyModeOnceAndHearsNothing) {
    QJDaemonSettings::instance()->set("GpsDisableCampOnly", true);
    make();
    EXPECT_EQ(requests(), (std::vector<int64_t>{0}));
    EXPECT_TRUE(log.contains("CAMP: DisableCampOnly = 1"));
    vote(H::kCampingClientGps, true);
    EXPECT_TRUE(log.contains("CAMP: camping disabled. ignoring camping request"));
    onSilo([&] {
        EXPECT_FALSE(helper->isCampingEnabled());
        EXPECT_EQ(helper->numVotes(), 0);
    });
    EXPECT_TRUE(requests().empty());
    // Without the setting and without camp-only hardware it asks nothing at all.
    onSilo([&] { helper.reset(); });
    QJDaemonSettings::instance()->remove("GpsDisableCampOnly");
    QJDaemonSettings::instance()->remove("GpsCampOnlyIgnoreHW");
    requests();
    make();
    EXPECT_TRUE(requests().empty());
}

// Switched on at run time, the helper listens again and runs its machine: after a switch off (which
// dropped its baseband interest) and when it started disabled by the setting (no machine yet). The
// baseband's reset message comes through the real registry, as in the daemon.
TEST_F(CampOnlyTest, SwitchedOnAtRunTimeItListensAndDecides) {
    pvsim::Registry::reset();
    pvtest::writeDeviceProfile(root, pvtest::registryProfile("baseband", "VeltrixBaseband"));
    // The last camp-only request the server saw since the last look (-1: none).
    auto last = [&] {
        const std::vector<int64_t> seen = requests();
        return seen.empty() ? int64_t(-1) : seen.back();
    };
    for (const bool startDisabled : {false, true}) {
        SCOPED_TRACE(startDisabled ? "started disabled" : "switched off and on");
        QJDaemonSettings::instance()->set("GpsDisableCampOnly", startDisabled);
        make();
        onSilo([&] { helper->enableCamping(false); });
        EXPECT_EQ(last(), 0);
        onSilo([&] { helper->enableCamping(true); });
        onSilo([&] { EXPECT_TRUE(helper->isCampingEnabled()); });
        EXPECT_EQ(state(), H::kStateNotCamped);
        lock(false);
        EXPECT_EQ(state(), H::kStateWaitForCamped);
        EXPECT_EQ(last(), 1);
        pvsim::Registry::postMessage("baseband", H::kBasebandResetMessage);
        pvtest::drain();
        EXPECT_EQ(state(), H::kStateBasebandInReset);
        onSilo([&] { helper.reset(); });
    }
    pvsim::Registry::reset();
    PVDevice::reload();
}

// The helper's own telephony registration and its own registration check, against the real telephony
// service over the simulated server: a registration that the server posts moves the wait on.
TEST_F(CampOnlyTest, TheTelephonyServiceTellsTheRegistrationThroughTheHelpersOwnClient) {
    std::unique_ptr<QJCampOnlyHelper> real;
    onSilo([&] { real = std::make_unique<QJCampOnlyHelper>(universe); });
    auto stateOf = [&] {
        H::CampingState s = H::kStateNotInitialized;
        silo->sync([&] { s = real->state(); });
        return s;
    };
    EXPECT_TRUE(pvtest::waitUntil([&] { return stateOf() == H::kStateNotCamped; }));
    requests();
    onSilo([&] { real->voteForCamping(H::kCampingClientScreen, true); });
    EXPECT_EQ(stateOf(), H::kStateWaitForCamped);
    EXPECT_EQ(requests(), (std::vector<int64_t>{1}));

    auto r = pvsim::Telephony::registration();
    r.status = "kYVRegistrationStatusRegisteredHome";
    pvsim::Telephony::setRegistration(r);
    EXPECT_TRUE(pvtest::waitUntil([&] { return stateOf() == H::kStateCamped; }));
    EXPECT_TRUE(log.contains("CAMP: received YV notification"));

    // Locked again with no GPS vote: the leave request, then the lost registration ends it.
    onSilo([&] { real->voteForCamping(H::kCampingClientScreen, false); });
    EXPECT_EQ(stateOf(), H::kStateWaitForNotCamped);
    r.status = "kYVRegistrationStatusNotRegistered";
    pvsim::Telephony::setRegistration(r);
    EXPECT_TRUE(pvtest::waitUntil([&] { return stateOf() == H::kStateNotCamped; }));
    onSilo([&] { real.reset(); });
}

// The baseband driver's reset messages through the helper's own registry interest on the main run loop,
// handed to the silo: in reset it stands still and asks nothing; back up, the votes decide again.
TEST_F(CampOnlyTest, TheBasebandsResetMessagesReachTheHelperThroughItsRegistryInterest) {
    pvsim::Registry::reset();
    pvtest::writeDeviceProfile(root, pvtest::registryProfile("baseband", "VeltrixBaseband"));
    make();
    EXPECT_FALSE(log.contains("CAMP: couldn't get telephony reference"));
    EXPECT_EQ(state(), H::kStateNotCamped);
    requests();
    // Other components of the process may listen to the same entry; the helper adds one interest.
    const size_t interests = pvsim::Registry::postMessage("baseband", H::kBasebandResetMessage);
    EXPECT_GE(interests, 1u);
    pvtest::drain();
    EXPECT_EQ(state(), H::kStateBasebandInReset);
    lock(false);
    EXPECT_EQ(state(), H::kStateBasebandInReset);
    EXPECT_TRUE(requests().empty());
    pvsim::Registry::postMessage("baseband", 0x1234);
    pvtest::drain();
    EXPECT_TRUE(log.contains("#Warning CAMP: Unknown baseband message 4660"));
    pvsim::Registry::postMessage("baseband", H::kBasebandUpMessage);
    pvtest::drain();
    EXPECT_EQ(state(), H::kStateWaitForCamped);
    EXPECT_EQ(requests(), (std::vector<int64_t>{1}));
    // Gone with a message still queued: nothing reaches the helper.
    pvsim::Registry::postMessage("baseband", H::kBasebandResetMessage);
    onSilo([&] { helper.reset(); });
    pvtest::drain();
    EXPECT_EQ(pvsim::Registry::postMessage("baseband", 0x1234), interests - 1);
    pvtest::drain();
    pvsim::Registry::reset();
    PVDevice::reload();
}

// The helper's state is guarded by the daemon's named recursive mutex, with its hold-time warning: a vote
// (which re-enters the dispatcher under the lock) held too long is reported under the helper's name.
TEST_F(CampOnlyTest, ItsStateIsGuardedByANamedRecursiveMutexWithTheHoldTimeWarning) {
    make();
    pvtest::LogCapture warnings{{.subsystem = "com.veltrix.vantaged.Legacy", .category = "Generic_deprecated"}};
    onSilo([&] {
        pvtest::LockHoldScope slowLocks;
        helper->voteForCamping(H::kCampingClientGps, true);
    });
    EXPECT_TRUE(warnings.contains("#Warning TIMEOUT: Held lock 'QJCampOnlyHelper'"));
    EXPECT_EQ(state(), H::kStateWaitForCamped);
}

TEST_F(CampOnlyTest, NamesOfStatesAndEvents) {
    EXPECT_STREQ(H::stateName(-1), "kStateNotInitialized");
    EXPECT_STREQ(H::stateName(6), "kStateBasebandInReset");
    EXPECT_STREQ(H::stateName(7), "UnknownState");
    EXPECT_STREQ(H::eventName(6), "kEventBasebandReset");
    EXPECT_STREQ(H::eventName(-2), "UnknownEvent");
}

}  // namespace qj_camp_only_helper_tests
