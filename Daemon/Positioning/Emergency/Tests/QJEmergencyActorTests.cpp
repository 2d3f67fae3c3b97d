// The emergency actor on its own silo and the virtual clock: the four states by mode and emergency state,
// the S911 schedule with its assertion, the one AML SMS, which fixes are usable, the error-code
// priorities, and what the controller's callbacks hear. The client manager is a double that records the
// assertion and answers the "Emergency SOS" registration result; S911 posts go to a loopback server.
#include "Daemon/Positioning/Emergency/QJEmergencyActor.h"
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerServiceStub.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/LocationProvider/Tests/QJRecordingProvider.h"
#include "Platform/LocationFramework/PVFakeLocationFramework.h"
#include "Platform/Log/PVLog.h"
#include "Platform/LocationFramework/PVLocationFramework.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Telephony/PVMessageCenter.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotifierData.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_emergency_actor_tests {

using A = QJEmergencyActor;
using C = QJEmergencyController;
using Statistics = mtx::metrics::LocationEmergencySessionStatistics;

namespace {

// The client manager: the assertion transitions it was told and the registration result it answers.
std::mutex gLock;
std::vector<bool> gTransitions;
std::atomic<int32_t> gRegistrationResult{0};

class ClientManagerDouble : public qjtest::ClientManagerServiceStub {
public:
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create("EmergencyActorClientManagerSilo");
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void markClientEmergencyEnablementTransitionHolder(bool coming, std::string) override {
        std::lock_guard<std::mutex> g(gLock);
        gTransitions.push_back(coming);
    }
    int32_t syncgetClientStaticRegistrationResult(QJClientManager_Type::Name) override { return gRegistrationResult; }
    void reduceAccuracyWithReply(QJNotifierDataRef location, QJReply<void(QJNotifierDataRef)> reply) override {
        reply(location);
    }
};

std::vector<bool> transitions() {
    ClientManagerDouble::getSilo()->sync([] {});
    std::lock_guard<std::mutex> g(gLock);
    return gTransitions;
}

class EmergencyActorTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("test.emergency.actor");
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::unique_ptr<A> actor;
    std::vector<std::string> callbacks;
    // The statistics the hub submitted, oldest first.
    static std::vector<Statistics> submitted() { return mtx::testing::messagesFor<Statistics>(0xa0025); }
    std::unique_ptr<pvtest::HTTPServer> server;
    std::atomic<int> status{202};
    std::atomic<int> posts{0};
    // Run on the server's thread as the next post arrives, after its answer is chosen, before it is sent.
    std::mutex onPostLock;
    std::function<void()> onPost;

    void SetUp() override {
        QJPlatformInfo::resetCachesForTesting(52);
        pvsim::Telephony::reset();
        QJRegisterServiceClass<ClientManagerDouble>("QJClientManagerMockAdapter");
        vendor->setServiceReplacementMap({{"QJClientManager", "QJClientManagerMock"}},
                                         QJServiceVendor::kMissBehaviorSameName);
        {
            std::lock_guard<std::mutex> g(gLock);
            gTransitions.clear();
        }
        gRegistrationResult = 0;
        QJDaemonStats::resetInstanceForTesting();
        mtx::testing::reset();
        QJDaemonSettings::instance()->set(A::kAllowLoopbackHTTPSetting, true);
        server = std::make_unique<pvtest::HTTPServer>([this](const pvtest::HTTPServer::Request&) {
            ++posts;
            auto response = pvtest::HTTPServer::answer(status, "");
            {
                std::lock_guard<std::mutex> g(onPostLock);
                if (onPost)
                    std::exchange(onPost, nullptr)();
            }
            return response;
        });
    }
    void TearDown() override {
        onSilo([&] { actor.reset(); });
        QJDaemonSettings::instance()->remove(A::kAllowLoopbackHTTPSetting);
        QJDaemonSettings::instance()->remove(A::kSessionForNonActiveEmergenciesSetting);
        vendor->retireAllServices();
        pvtest::drain();
        server.reset();
        QJDaemonStats::resetInstanceForTesting();
        mtx::testing::reset();
        QJPlatformInfo::resetCachesForTesting();
        pvsim::Telephony::reset();
    }
    void onSilo(const std::function<void()>& work) {
        silo->sync(work);
        pvtest::drain();
    }
    void make() {
        onSilo([&] {
            actor = std::make_unique<A>(
                universe, [this](bool lock) { callbacks.push_back(std::string("lockout:") + (lock ? "1" : "0")); },
                [this](bool allow) { callbacks.push_back(std::string("local:") + (allow ? "1" : "0")); },
                [] { return true; });
            actor->handlePhoneNumberChange(0, "+15555550123");
            actor->handleLocationServicesStatusChange(true);
        });
    }
    // A carrier configuration for instance 0: S911 to the loopback server, or AML by SMS.
    void configureS911() {
        C::LocationSettings settings;
        settings.simInstance = C::kEmgSim1;
        settings.emergency.action.s911.httpsAddress = server->url("/s911");
        onSilo([&] { actor->handleEmergencySettingsChange(settings, C::kCarrierChanged); });
    }
    void configureAml(bool binary = false) {
        C::LocationSettings settings;
        settings.simInstance = C::kEmgSim1;
        settings.emergency.action.aml.smsAddress = "112";
        settings.emergency.action.aml.sendBinarySms = binary;
        onSilo([&] {
            actor->handleEmergencySettingsChange(settings, C::kCarrierChanged);
            actor->handleInHomeCountryStatus(0, true);
        });
    }
    void emergency(C::EmergencyState state) {
        onSilo([&] { actor->handleEmergencyStateChange(state); });
    }
    A::State state() {
        A::State s{};
        onSilo([&] { s = actor->state(); });
        return s;
    }
    void advance(double seconds) {
        for (double t = 0; t < seconds - 1e-9; t += 0.5) {
            clock.advance(0.5);
            pvtest::drain();
        }
    }
    QJLocationProvider_Type::NotificationData fixData(double age = 0, double accuracy = 5, uint32_t integrity = 75) {
        QJLocationProvider_Type::NotificationData data;
        data.location.coordinate.latitude = 12.34567;
        data.location.coordinate.longitude = -98.76543;
        data.location.horizontalAccuracy = accuracy;
        data.location.verticalAccuracy = 8;
        data.location.altitude = 30;
        data.location.type = kQJLocationTypeGPS;
        data.location.integrity = integrity;
        data.location.timestamp = PVAbsoluteTimeGetCurrent() - age;
        return data;
    }
    void deliver(const QJLocationProvider_Type::NotificationData& data) {
        onSilo([&] { actor->onLocationNotification(QJLocationProvider_Type::kNotificationLocation, data); });
    }
};

} // namespace

TEST_F(EmergencyActorTest, WithoutAModeTheActorStaysDisabledYetTellsTheControllerOfEachChange) {
    make();
    EXPECT_EQ(state(), A::kDisabled);
    emergency(C::kCellular);
    EXPECT_EQ(state(), A::kDisabled);
    // The user's toggle off, then an S911 address: still no mode, but the change reaches the callbacks.
    gRegistrationResult = 2;
    onSilo([&] { actor->onSosProviderNotification(QJLocationProvider_Type::kNotificationServiceAuthorization); });
    callbacks.clear();
    configureS911();
    EXPECT_EQ(state(), A::kDisabled);
    EXPECT_EQ(callbacks, (std::vector<std::string>{"lockout:0", "local:0"}));
    EXPECT_TRUE(log.contains("#Actor sending disable NILR lockout and coex"));
    EXPECT_TRUE(transitions().empty());
}

TEST_F(EmergencyActorTest, S911PostsAtOneSecondThenEveryTenAndTheExitWaitsForTheSixtySecondRelease) {
    make();
    configureS911();
    EXPECT_EQ(callbacks, (std::vector<std::string>{"lockout:0", "local:1"}));
    EXPECT_EQ(state(), A::kIdle);
    deliver(fixData());
    emergency(C::kCellular);
    EXPECT_EQ(state(), A::kSession);
    EXPECT_EQ(transitions(), (std::vector<bool>{true}));
    advance(0.5);
    EXPECT_EQ(posts, 0);
    advance(0.5);
    EXPECT_EQ(posts, 1);
    advance(10);
    EXPECT_EQ(posts, 2);
    // The call ends at 15 s: the session holds until the assertion's release at 60 s.
    advance(3.5);
    emergency(C::kNone);
    EXPECT_EQ(state(), A::kSession);
    EXPECT_TRUE(log.contains("#Actor delaying Session Exit due to session assertion"));
    advance(60 - 15 - 0.5);
    EXPECT_EQ(state(), A::kSession);
    advance(1);
    EXPECT_EQ(state(), A::kIdle);
    EXPECT_EQ(transitions(), (std::vector<bool>{true, false}));
    const int sent = posts;
    EXPECT_EQ(sent, 6); // 1, 11, 21, 31, 41, 51 s
    advance(30);
    EXPECT_EQ(posts, sent);
    // One statistics record; the successful posts outrank the call's end.
    ASSERT_EQ(submitted().size(), 1u);
    EXPECT_EQ(int(submitted()[0].errorcode()), int(Emergency::kSuccess));
    EXPECT_EQ(int(submitted()[0].sessiontype()), int(Emergency::kEED));
    // The fix of 0 s went at 1 and 11 s; at 21 s it was too old, and the no-fix message went instead.
    EXPECT_EQ(submitted()[0].numvalidfixessent(), 2);
    EXPECT_EQ(submitted()[0].numnofixmessagessent(), 4);
}

TEST_F(EmergencyActorTest, TheToggleFlippingOffDuringAnS911SessionDisablesTheActor) {
    make();
    configureS911();
    emergency(C::kCellular);
    advance(1);
    EXPECT_EQ(posts, 1); // the no-fix message
    gRegistrationResult = 2;
    onSilo([&] { actor->onSosProviderNotification(QJLocationProvider_Type::kNotificationServiceAuthorization); });
    EXPECT_EQ(state(), A::kDisabled);
    EXPECT_TRUE(log.contains("#Warning #Actor unexpectedly disabled during active emergency call"));
    EXPECT_EQ(transitions(), (std::vector<bool>{true, false}));
    ASSERT_EQ(submitted().size(), 1u);
    // The operator update is recorded, but the no-fix message's time-out outranks it.
    EXPECT_TRUE(log.contains("#Actor session assertion disabled"));
    EXPECT_EQ(int(submitted()[0].errorcode()), int(Emergency::kTimeout));
    advance(20);
    EXPECT_EQ(posts, 1);
}

TEST_F(EmergencyActorTest, AmlSendsOneSmsAtFifteenSecondsAndTheExitWaitsForIt) {
    pvsim::MessageCenter::setOutcome(pvsim::MessageCenter::Outcome::Accept);
    make();
    configureAml();
    EXPECT_EQ(callbacks, (std::vector<std::string>{"local:0", "lockout:1"}));
    deliver(fixData());
    emergency(C::kCellular);
    advance(5);
    emergency(C::kNone);
    EXPECT_EQ(state(), A::kSession);
    advance(9.5);
    EXPECT_TRUE(pvsim::MessageCenter::journal().empty());
    advance(0.5);
    const auto journal = pvsim::MessageCenter::journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].slot, 1u);
    EXPECT_EQ(journal[0].text.rfind("A\"ML=1;lt=+12.34567;lg=-98.76543;rd=5;", 0), 0u) << journal[0].text;
    EXPECT_EQ(state(), A::kIdle);
    EXPECT_EQ(transitions(), (std::vector<bool>{true, false}));
    advance(60);
    EXPECT_EQ(pvsim::MessageCenter::journal().size(), 1u);
    ASSERT_EQ(submitted().size(), 1u);
    EXPECT_EQ(int(submitted()[0].sessiontype()), int(Emergency::kAML));
    EXPECT_EQ(int(submitted()[0].protocol()), int(Emergency::kTextSMS));
}

TEST_F(EmergencyActorTest, SmsReportsCountOnlyForTheLastMessageOnTheActiveInstance) {
    pvsim::MessageCenter::setOutcome(pvsim::MessageCenter::Outcome::Accept);
    make();
    configureAml(true);
    deliver(fixData());
    emergency(C::kCellular);
    advance(15);
    uint32_t id = 0;
    onSilo([&] {
        id = actor->lastSmsMessageId();
        actor->handleSmsSendNotification(0, false, id + 1, 5, 6);
        actor->handleSmsSendNotification(1, false, id, 5, 6);
    });
    EXPECT_NE(id, 0u);
    onSilo([&] {
        // Accepted is not yet sent: the report waits for the message centre's report.
        EXPECT_EQ(actor->sessionData().errorCode, Emergency::kUnknownError);
        EXPECT_EQ(actor->sessionData().sendError, -1);
        EXPECT_EQ(actor->sessionData().protocol, Emergency::kBinarySMS);
        actor->handleSmsSendNotification(0, true, id, 0, 0);
        EXPECT_EQ(actor->sessionData().errorCode, Emergency::kSuccess);
        actor->handleSmsSendNotification(0, false, id, 5, 6);
        // A failure after a success (both priority 2) replaces it.
        EXPECT_EQ(actor->sessionData().errorCode, Emergency::kConnGenericFail);
        EXPECT_EQ(actor->sessionData().sendError, 5);
        EXPECT_EQ(actor->sessionData().modemError, 6);
    });
}

TEST_F(EmergencyActorTest, AnActorGoneDuringASessionReleasesItsAssertion) {
    make();
    configureS911();
    emergency(C::kCellular);
    onSilo([&] { actor.reset(); });
    EXPECT_EQ(transitions(), (std::vector<bool>{true, false}));
}

TEST_F(EmergencyActorTest, NonActiveEmergenciesAreReadyOrASessionAsTheSettingSays) {
    struct Case {
        C::EmergencyState state;
        bool setting;
        A::State expected;
    };
    const Case cases[] = {
        {C::kEcbm, false, A::kReady},
        {C::kPresumedCellularEmergency, false, A::kReady},
        {C::kEcbm, true, A::kSession},
        {C::kPresumedCellularEmergency, true, A::kSession},
    };
    for (const auto& c : cases) {
        if (c.setting)
            QJDaemonSettings::instance()->set(A::kSessionForNonActiveEmergenciesSetting, true);
        else
            QJDaemonSettings::instance()->remove(A::kSessionForNonActiveEmergenciesSetting);
        make();
        configureS911();
        emergency(c.state);
        EXPECT_EQ(state(), c.expected) << int(c.state) << c.setting;
        onSilo([&] { EXPECT_TRUE(actor->registeredForLocations()); });
        onSilo([&] { actor.reset(); });
    }
}

TEST_F(EmergencyActorTest, WhichFixesAreUsable) {
    make();
    struct Case {
        double age;
        double accuracy;
        uint32_t integrity;
        bool usable;
    };
    const Case cases[] = {
        {20, 5, 75, true},     {20.001, 5, 75, false}, {0, 150, 75, true},  {0, 150.01, 75, false},
        {0, 0, 75, false},     {0, 5, 25, false},      {0, 5, 50, true},    {0, 5, 100, false},
    };
    for (const auto& c : cases) {
        const auto data = fixData(c.age, c.accuracy, c.integrity);
        GNSS::DaemonLocation fix;
        fix.location = data.location;
        onSilo([&] {
            EXPECT_EQ(actor->isLocationUsable("new", fix), c.usable)
                << c.age << " " << c.accuracy << " " << c.integrity;
        });
    }
}

TEST_F(EmergencyActorTest, AUsableFixIsCachedInReadyAndClearedWhenLocationServicesGoOff) {
    make();
    configureS911();
    emergency(C::kEcbm);
    deliver(fixData());
    onSilo([&] { EXPECT_TRUE(actor->cachedFix().location.isValid()); });
    // An unusable fix replaces nothing.
    deliver(fixData(0, 500));
    onSilo([&] { EXPECT_DOUBLE_EQ(actor->cachedFix().location.horizontalAccuracy, 5); });
    onSilo([&] { actor->handleLocationServicesStatusChange(false); });
    onSilo([&] { EXPECT_FALSE(actor->cachedFix().location.isValid()); });
    EXPECT_TRUE(log.contains("#Actor LS unexpectedly turned off in Ready state, still clearing cached location"));
    // A session then sends the no-fix message.
    emergency(C::kCellular);
    advance(1);
    EXPECT_EQ(posts, 1);
    onSilo([&] {
        EXPECT_EQ(actor->sessionData().numNoFixMessagesSent, 1);
        EXPECT_EQ(actor->sessionData().errorCode, Emergency::kTimeout);
    });
}

TEST_F(EmergencyActorTest, CellInfoStoresTheIdentityOfItsTechnology) {
    make();
    QJCell::CdmaCell cdma;
    cdma.SID = 4;
    cdma.NID = 5;
    cdma.BSID = 6;
    QJCell::LteCell lte;
    lte.MCC = 310;
    lte.MNC = 410;
    lte.CI = 77;
    onSilo([&] {
        actor->handleCellInfo(0, QJCell(cdma, QJCell::Rat(3)));
        const auto& info = actor->networkAndSimInfo(0);
        EXPECT_EQ(info.rat, 3);
        EXPECT_EQ(info.sid, 4);
        EXPECT_EQ(info.nid, 5);
        EXPECT_EQ(info.cellId, 6);
        EXPECT_EQ(info.mcc, -1);
        actor->handleCellInfo(0, QJCell(lte, QJCell::Rat(6)));
        EXPECT_EQ(actor->networkAndSimInfo(0).mcc, 310);
        EXPECT_EQ(actor->networkAndSimInfo(0).sid, -1);
        EXPECT_EQ(actor->networkAndSimInfo(0).cellId, 77);
        actor->handleCellInfo(1, std::nullopt);
    });
    EXPECT_FALSE(log.contains("handleCellInfo called with unexpected inst"));
    onSilo([&] { actor->handleCellInfo(1, QJCell(lte, QJCell::Rat(6))); });
    EXPECT_TRUE(log.contains("#Actor handleCellInfo called with unexpected inst instance 1"));
}

// Fixes come from the location controller's own publication of notification 0, to the actor's own
// registration: held in Ready and in a session, dropped in Idle, so that nothing is cached there.
TEST_F(EmergencyActorTest, FixesOfTheLocationControllerReachTheActorOnlyWhileItIsRegistered) {
    using Controller = pvtest::RecordingProviderAdapter<0>;
    using Registrations = pvtest::RecordingProviderLog<0>;
    QJRegisterServiceClass<Controller>("QJLocationControllerAdapter");
    Registrations::take();
    make();
    configureS911();
    auto controller = std::dynamic_pointer_cast<Controller>(vendor->getServiceWithName("QJLocationController"));
    ASSERT_TRUE(controller);
    auto publish = [&](double accuracy) {
        controller->publish(QJLocationProvider_Type::kNotificationLocation, fixData(0, accuracy));
        pvtest::drain();
    };
    auto cachedAccuracy = [&] {
        double accuracy = 0;
        onSilo([&] { accuracy = actor->cachedFix().location.horizontalAccuracy; });
        return accuracy;
    };
    EXPECT_TRUE(Registrations::take().empty());
    publish(5);
    EXPECT_DOUBLE_EQ(cachedAccuracy(), -1) << "Idle hears no fix";
    emergency(C::kEcbm);
    EXPECT_EQ(Registrations::take(), std::vector<std::string>{"+0"});
    publish(6);
    EXPECT_DOUBLE_EQ(cachedAccuracy(), 6);
    emergency(C::kCellular);
    publish(7);
    EXPECT_DOUBLE_EQ(cachedAccuracy(), 7);
    // The carrier's S911 gone: no mode, Disabled, the registration dropped.
    C::LocationSettings none;
    none.simInstance = C::kEmgSim1;
    onSilo([&] { actor->handleEmergencySettingsChange(none, C::kCarrierChanged); });
    EXPECT_EQ(state(), A::kDisabled);
    EXPECT_EQ(Registrations::take(), std::vector<std::string>{"-0"});
    publish(8);
    EXPECT_DOUBLE_EQ(cachedAccuracy(), 7);
    onSilo([&] { actor.reset(); });
    controller.reset();
    pvtest::drain();
}

// The user's S911 switch, from the location framework through the real "Emergency SOS" bundle provider:
// each change of the bundle's authorization has the actor read the registration result again.
TEST_F(EmergencyActorTest, TheEmergencySosBundlesAuthorizationTurnsS911OffAndOnAgain) {
    root.writeFile("System/Library/LocationBundles/Emergency SOS.bundle/Info.plist", "x");
    auto framework = std::make_shared<pvtest::FakeLocationFramework>();
    PVLocationFramework::setShared(framework);
    struct Unset {
        ~Unset() { PVLocationFramework::setShared(nullptr); }
    } unset;
    make();
    configureS911();
    EXPECT_EQ(state(), A::kIdle);
    struct Step {
        int32_t registration; // what the client manager answers for the bundle
        int status;           // the bundle's authorization, whose change raises the notice
        A::State expected;
        const char* line;
    };
    const Step steps[] = {
        {2, 2, A::kDisabled, "#Actor SOS/S911 UI toggle disabled"},
        {4, 2, A::kDisabled, "#Warning #Actor SOS/S911 UI toggle status could not be determined,4"},
        {1, 3, A::kIdle, "#Actor SOS/S911 UI toggle enabled"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.line);
        log.clear();
        gRegistrationResult = step.registration;
        framework->setAuthorizationStatus(step.status);
        pvtest::drain();
        EXPECT_TRUE(log.contains(step.line));
        EXPECT_EQ(state(), step.expected);
    }
    onSilo([&] { actor.reset(); });
}

// Each handler names itself in the line of an instance the platform lacks, then keeps the data anyway.
TEST_F(EmergencyActorTest, AnInstanceThePlatformLacksIsLoggedByEachHandlerAndKeptAnyway) {
    make();
    QJCell::LteCell lte;
    lte.MCC = 310;
    struct Case {
        std::function<void(A&)> call;
        const char* line;
    };
    const Case cases[] = {
        {[](A& a) { a.handleInHomeCountryStatus(1, true); },
         "#Actor handleInHomeCountryStatus called with unexpected inst instance 1"},
        {[](A& a) { a.handleSimStatusChange(1, "310410123456789", "35123456789012"); },
         "#Actor handleSimStatusChange called with unexpected instance 1"},
        {[&](A& a) { a.handleCellInfo(1, QJCell(lte, QJCell::Rat(6))); },
         "#Actor handleCellInfo called with unexpected inst instance 1"},
        {[](A& a) { a.handleSubscriberMccAndMncNotification(1, 310, 410); },
         "#Actor handleSubscriberMccAndMncNotification called with unexpected inst 1"},
        {[](A& a) { a.handlePhoneNumberChange(1, "+15555550199"); },
         "#Actor handlePhoneNumberChange called with unexpected instance 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        onSilo([&] { actor.reset(); });
        make();
        log.clear();
        onSilo([&] { c.call(*actor); });
        EXPECT_TRUE(log.contains(c.line));
    }
    onSilo([&] { EXPECT_EQ(actor->networkAndSimInfo(1).phoneNumber, "+15555550199"); });
}

// A post still in flight when its session ends answers into no later session: a call redialled at once
// must not count the ended call's success as its own.
TEST_F(EmergencyActorTest, AnAnswerToAPostOfAnEndedSessionIsNotTheNextSessionsResult) {
    make();
    configureS911();
    deliver(fixData());
    emergency(C::kCellular);
    // As the first post reaches the server, before its answer: the session ends (the toggle off) and a
    // new one starts (the toggle on) on the actor's queue, so the answer comes in the new session.
    {
        std::lock_guard<std::mutex> g(onPostLock);
        onPost = [this] {
            silo->async([this] {
                gRegistrationResult = 2;
                actor->onSosProviderNotification(QJLocationProvider_Type::kNotificationServiceAuthorization);
                gRegistrationResult = 0;
                actor->onSosProviderNotification(QJLocationProvider_Type::kNotificationServiceAuthorization);
                actor->onLocationNotification(QJLocationProvider_Type::kNotificationLocation, fixData());
            });
            status = 500;
        };
    }
    advance(1);
    // The answer, whether it was counted or not.
    ASSERT_TRUE(pvtest::waitUntil([&] {
        return log.contains("#S911-HTTPS POST for message") || log.contains("#S911-HTTPS answer for message");
    }));
    ASSERT_EQ(submitted().size(), 1u);
    EXPECT_EQ(state(), A::kSession);
    // The new session's own post fails; then it ends too.
    advance(1);
    ASSERT_TRUE(pvtest::waitUntil([&] { return log.contains("failed with response code 500"); }));
    gRegistrationResult = 2;
    onSilo([&] {
        actor->onSosProviderNotification(QJLocationProvider_Type::kNotificationServiceAuthorization);
    });
    ASSERT_EQ(submitted().size(), 2u);
    EXPECT_EQ(submitted()[1].numsendsuccessforvalidfix(), 0);
    EXPECT_EQ(submitted()[1].numsendfailforvalidfixes(), 1);
    EXPECT_NE(int(submitted()[1].errorcode()), int(Emergency::kSuccess));
}

// Runs work once, on the thread that logs it, at the first line that contains text.
class LogTrigger : public PVLogSink {
public:
    LogTrigger(std::string text, std::function<void()> work) : fText(std::move(text)), fWork(std::move(work)) {}
    void write(const PVLogRecord& record) override {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> g(fLock);
            if (!fWork || record.message.find(fText) == std::string::npos)
                return;
            work = std::exchange(fWork, nullptr);
        }
        work();
    }

private:
    std::mutex fLock;
    std::string fText;
    std::function<void()> fWork;
};

// The release that follows the AML message belongs to its session: when that session ends and another
// starts before the release runs, the new session keeps its assertion (its exit waits for its own SMS).
TEST_F(EmergencyActorTest, TheReleaseAfterAnAmlMessageDoesNotEndTheNextSessionsAssertion) {
    pvsim::MessageCenter::setOutcome(pvsim::MessageCenter::Outcome::Accept);
    make();
    configureAml();
    deliver(fixData());
    emergency(C::kCellular);
    // As the message goes, the carrier's configuration drops AML and brings it back, queued on the
    // actor's silo behind the send and ahead of the release it posts.
    C::LocationSettings none;
    none.simInstance = C::kEmgSim1;
    C::LocationSettings aml;
    aml.simInstance = C::kEmgSim1;
    aml.emergency.action.aml.smsAddress = "112";
    auto trigger = std::make_shared<LogTrigger>("#AML-SMS message valid", [&] {
        silo->async([&] {
            actor->handleEmergencySettingsChange(none, C::kCarrierChanged);
            actor->handleEmergencySettingsChange(aml, C::kCarrierChanged);
        });
    });
    PVLogAddSink(trigger);
    advance(15);
    PVLogRemoveSink(trigger);
    ASSERT_TRUE(log.contains("#AML-SMS message valid"));
    EXPECT_EQ(state(), A::kSession);
    // The first session's assertion went with it; the second holds its own until its message.
    EXPECT_EQ(transitions(), (std::vector<bool>{true, false, true}));
    bool held = false;
    onSilo([&] { held = actor->sessionAssertion(); });
    EXPECT_TRUE(held);
    advance(15);
    EXPECT_EQ(pvsim::MessageCenter::journal().size(), 2u);
    EXPECT_EQ(transitions(), (std::vector<bool>{true, false, true, false}));
}

}  // namespace qj_emergency_actor_tests
