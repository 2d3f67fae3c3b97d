// The emergency controller on its own silo, with the simulated telephony: the state computation from
// emergency modes, the enablement assertion with its release delay, the call-connect delay, what observers
// hear, the Vesper answer, the settings read from carrier and operator dictionaries, the retry waits.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/Emergency/QJEmergencyControllerProtocol.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Telephony/PVMessageCenter.h"
#include "Platform/Telephony/PVTelephonyServer.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_emergency_controller_tests {

using C = QJEmergencyController;

namespace {

// Callbacks of all four kinds go into one vector as text, so a test can compare their order across
// kinds and not just within one. A settings callback for instance 0 with reason 3 becomes
// "settings:0:3"; the settings themselves are kept beside it in a second vector, for tests that
// look at the values.
class Observer : public virtual QJEmergencyClientProtocol {
public:
    std::vector<std::string> heard;
    std::vector<C::LocationSettings> settings;
    // The state arrives as a plain integer and is cast back to the enum to get its name, so a
    // cellular emergency is recorded as "state:kCellular" and a mismatch reads well in a failure
    // message.
    void emergencyStateChange(int32_t state) override {
        heard.push_back(std::string("state:") + C::toString(static_cast<C::EmergencyState>(state)));
    }
    void emergencySettingsChangeWithReason(C::SettingsBlock block, int32_t reason) override {
        // The block is run inside the callback and its result appended first, because the text
        // pushed next takes the instance number from settings.back(). Swapping the two statements
        // would name the previous report's instance, or read an empty vector on the first report.
        settings.push_back(block());
        heard.push_back("settings:" + std::to_string(settings.back().simInstance) + ":" +
                        std::to_string(reason));
    }
    void shouldLockoutNilr(bool locked) override {
        heard.push_back(std::string("lockout:") + (locked ? "1" : "0"));
    }
    void allowLocalClientsInEmergency(bool allowed) override {
        heard.push_back(std::string("local:") + (allowed ? "1" : "0"));
    }
    // Keeps the order of arrival and leaves the other callbacks out: "state:kNone" yields "kNone"
    // because the prefix is six characters long, while "settings:0:2" fails the prefix match. The
    // list is built anew from heard on each call, so clearing heard clears this too.
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const auto& h : heard)
            if (h.rfind("state:", 0) == 0)
                out.push_back(h.substr(6));
        return out;
    }
};

// The controller is made, called and destroyed on its silo, and the helpers below exist to keep it
// so. Members are constructed in the order written and destroyed in reverse, so the temporary
// root, the virtual clock and the log capture are in place before the silo and universe and are
// still there when those go.
class EmergencyControllerTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("test.emergency.controller");
    std::shared_ptr<QJIntersiloUniverse> universe = QJIntersiloUniverse::newSharedVendorUniverse(silo);
    // Left empty by SetUp, since several tests must change the telephony simulation or the daemon
    // settings before the controller exists. TearDown resets it on the silo; left to the fixture's
    // destructor it would be destroyed on the test's own thread.
    std::unique_ptr<C> controller;
    std::shared_ptr<Observer> observer = std::make_shared<Observer>();

    // The simulated telephony and the platform cache belong to the process, not to the fixture, so
    // both are put into a known state before a test starts, whatever the test before it did.
    void SetUp() override {
        pvsim::Telephony::reset();
        QJPlatformInfo::resetCachesForTesting(52);
    }
    // The controller goes first, on its silo, and the drain lets work it left behind run while the
    // simulation and the settings are still as the test had them. The settings store is shared by
    // the process, so an override left in it would reach later tests. Keys not listed here must be
    // removed by the test that sets them.
    void TearDown() override {
        onSilo([&] { controller.reset(); });
        pvtest::drain();
        QJDaemonSettings::instance()->remove("EmergencyDelayQjeeaRelease");
        QJDaemonSettings::instance()->remove("CarrierBundleLocationSettings");
        QJDaemonSettings::instance()->remove("GpsSuplHslpAddress");
        QJPlatformInfo::resetCachesForTesting();
        pvsim::Telephony::reset();
    }
    // Returns after the work has run, so lambdas may capture locals by reference and write results
    // into them. The drain then lets the follow-ups the work queued take effect, which is why an
    // expectation placed after this call can count on them and one inside the lambda cannot.
    void onSilo(const std::function<void()>& work) {
        silo->sync(work);
        pvtest::drain();
    }
    // The hardware has to be set before the controller is constructed, so that construction
    // already sees the wanted platform. On a second call the new controller is built before the
    // assignment destroys the old one; tests that loop over make() therefore reset the controller
    // at the end of each pass.
    void make(QJPlatformInfo::Hardware hardware = 52) {
        QJPlatformInfo::resetCachesForTesting(hardware);
        onSilo([&] {
            controller = std::make_unique<C>(universe);
            controller->registerObserver(observer);
        });
        // Registration hands the observer its first settings, state, lockout and local values at
        // once. Dropping them here, after the drain, lets a test compare heard against a list that
        // holds nothing but its own events.
        observer->heard.clear();
        observer->settings.clear();
    }
    // Calls the controller's handler directly, without the telephony service in between. Slots
    // count from 1 while instances count from 0, so slot 1 is instance 0; slot 0 names no instance
    // and is used by tests to end an emergency whatever slot it came from.
    void mode(uint32_t slot, bool enabled, int32_t type) {
        onSilo([&] { controller->onEmergencyModeChanged(slot, enabled, type); });
    }
    // Time moves in half-second steps with a drain after each, so a timer armed by another timer's
    // handler starts at about the right moment instead of after one big jump. A half is exact in
    // binary, so the steps add up without error; a length between steps is rounded up, 0.7 s
    // becoming 1 s.
    void advance(double seconds) {
        for (double t = 0; t < seconds; t += 0.5) {
            clock.advance(0.5);
            pvtest::drain();
        }
    }
};

} // namespace

// An observer that registers late must not have to wait for a change to learn where things stand.
// The expected list fixes the order too: the settings of both instances with reason 0, then the
// state, the lockout and the local-client answer.
TEST_F(EmergencyControllerTest, AnObserverHearsEverythingAtOnceOnRegistration) {
    QJPlatformInfo::resetCachesForTesting(108); // two instances
    auto first = std::make_shared<Observer>();
    // What the registration itself hands over, before anything the platform reports later.
    std::vector<std::string> atRegistration;
    onSilo([&] {
        controller = std::make_unique<C>(universe);
        controller->registerObserver(first);
        // A null observer is refused without harm to the list: the count checked at the end is
        // still 1.
        controller->registerObserver(nullptr);
        atRegistration = first->heard;
    });
    EXPECT_EQ(atRegistration, (std::vector<std::string>{"settings:0:0", "settings:1:0", "state:kNone",
                                                        "lockout:0", "local:0"}));
    onSilo([&] { EXPECT_EQ(controller->observerCount(), 1u); });
}

// A case plays its (slot, enabled, type) steps on a controller of its own, so nothing carries
// over. Types 1 and 3 give a cellular emergency, 2 and 4 a Wi-Fi one, and 0 a presumed one. The
// slot must have an instance: {2, true, 4} on hardware 108 gives kWifiS, while {2, true, 1} on
// hardware 52, which has one instance, leaves kNone.
TEST_F(EmergencyControllerTest, EmergencyModesBecomeStates) {
    const struct {
        const char* name;
        QJPlatformInfo::Hardware hardware;
        std::vector<std::tuple<uint32_t, bool, int32_t>> modes;
        C::EmergencyState state;
    } cases[] = {
        {"LTE on slot 1", 52, {{1, true, 1}}, C::kCellular},
        {"Wi-Fi on slot 1", 52, {{1, true, 2}}, C::kWifi},
        {"Wi-Fi on slot 2, second instance", 108, {{2, true, 4}}, C::kWifiS},
        {"slot 2 without a second instance", 52, {{2, true, 1}}, C::kNone},
        {"unknown type", 52, {{1, true, 0}}, C::kPresumedCellularEmergency},
        {"enabled on slot 0 changes nothing", 52, {{1, true, 1}, {0, true, 2}}, C::kCellular},
        {"LTE type 3 on slot 1", 52, {{1, true, 3}}, C::kCellular},
        {"disabled on slot 0 ends it", 52, {{1, true, 1}, {0, false, 0}}, C::kNone},
        {"LTE disabled on slot 1 ends it", 52, {{1, true, 3}, {1, false, 3}}, C::kNone},
        {"Wi-Fi disabled on slot 2 ends it", 108, {{2, true, 2}, {2, false, 2}}, C::kNone},
        {"a disabled mode alone is none", 52, {{1, false, 1}}, C::kNone},
        {"slot 3 refused", 52, {{3, true, 1}}, C::kNone},
    };
    for (const auto& c : cases) {
        make(c.hardware);
        // Steps go to the silo one at a time with a drain between, so the second step meets the
        // state the first one left, as the cases that end an emergency need.
        for (const auto& [slot, enabled, type] : c.modes)
            mode(slot, enabled, type);
        onSilo([&] { EXPECT_EQ(controller->emergencyState(), c.state) << c.name; });
        // The old controller has to be gone before the next pass changes the platform's hardware
        // under it.
        onSilo([&] { controller.reset(); });
    }
}

// Repeating the same mode must not reach observers twice, hence one "kCellular" after two calls.
// The transaction and the QJEEA assertion are tied to the emergency: both are held while it lasts
// and both are let go with it.
TEST_F(EmergencyControllerTest, AnEqualStatePublishesNothingAndAnEmergencyHoldsItsResources) {
    make();
    mode(1, true, 1);
    mode(1, true, 1);
    EXPECT_EQ(observer->states(), (std::vector<std::string>{"kCellular"}));
    onSilo([&] {
        EXPECT_TRUE(controller->holdsTransaction());
        EXPECT_TRUE(controller->isQjeeaHeld());
    });
    // No answer to the controller's own take has been reported back here, so the end leads
    // straight from kCellular to kNone. Once that answer has come in, the end goes through
    // kQJEmergencyEnablementAssertion first, as the tests of the assertion below show.
    mode(0, false, 0);
    EXPECT_EQ(observer->states(), (std::vector<std::string>{"kCellular", "kNone"}));
    onSilo([&] {
        EXPECT_FALSE(controller->holdsTransaction());
        EXPECT_FALSE(controller->isQjeeaHeld());
    });
}

// An emergency on slot 2 while slot 1 still has one is published as an end and a new start, so an
// observer sees the first instance's emergency close before the second one's opens. The inserted
// kNone is for observers alone; the transaction stays held across it.
TEST_F(EmergencyControllerTest, SwitchingInstancesPassesThroughNone) {
    make(108);
    mode(1, true, 1);
    mode(2, true, 4);
    EXPECT_EQ(observer->states(), (std::vector<std::string>{"kCellular", "kNone", "kWifiS"}));
    EXPECT_TRUE(log.contains("#EmergCon Unexpected Switch for Emergency states"));
    onSilo([&] { EXPECT_TRUE(controller->holdsTransaction()); }); // no exit and enter between
}

// The assertion is a state of lower rank than a call. Taken alone it is published; the call on
// slot 1 replaces it; when the call ends the assertion is still taken, so it shows again; its
// release then gives kNone. The release acts at once because the delay setting is not set in this
// test.
TEST_F(EmergencyControllerTest, TheAssertionYieldsToACallAndComesBackAfterIt) {
    make();
    onSilo([&] { controller->onQJEmergencyEnablementAssertion(true); });
    mode(1, true, 1);
    mode(0, false, 0);
    onSilo([&] { controller->onQJEmergencyEnablementAssertion(false); });
    EXPECT_EQ(observer->states(), (std::vector<std::string>{"kQJEmergencyEnablementAssertion", "kCellular",
                                                            "kQJEmergencyEnablementAssertion", "kNone"}));
}

// The client manager answers the controller's own take and release on its own silo, so a release and a
// take sent back to back (a call handed from LTE to Wi-Fi) come back as "last released" then "first
// taken", in that order and after both were sent (as the daemon's client manager does): the release
// report is older than the controller's take, and the call's state must survive it.
TEST_F(EmergencyControllerTest, AReleaseReportOvertakenByTheControllersOwnTakeKeepsTheCall) {
    make();
    mode(1, true, 1);
    onSilo([&] { controller->onQJEmergencyEnablementAssertion(true); }); // the answer to the take
    // The answer to the first take is on record, so ending the LTE mode falls back to the
    // assertion state and sends the controller's own release. The Wi-Fi mode on the next line
    // takes it again before any answer to that release has come in.
    mode(1, false, 1);
    mode(1, true, 2);
    onSilo([&] { EXPECT_TRUE(controller->isQjeeaHeld()); });
    // The answers to the release and to the new take.
    onSilo([&] { controller->onQJEmergencyEnablementAssertion(false); });
    // The release report and this take report together change nothing: the state stays kWifi, the
    // transaction stays held, and the observer's list checked below still ends with "kWifi".
    // Acting on the release report would have ended a call that is going on.
    onSilo([&] { controller->onQJEmergencyEnablementAssertion(true); });
    onSilo([&] {
        EXPECT_EQ(controller->emergencyState(), C::kWifi);
        EXPECT_TRUE(controller->holdsTransaction());
        EXPECT_TRUE(controller->isQjeeaHeld());
    });
    EXPECT_EQ(observer->states(),
              (std::vector<std::string>{"kCellular", "kQJEmergencyEnablementAssertion", "kWifi"}));
    EXPECT_TRUE(log.contains("#EmergCon QJEEA release report predates our own emergency enablement, keeping "
                             "the state"));
    // The call's end still leads to none through the assertion.
    mode(1, false, 2);
    // This time no newer take of the controller stands against the report, so the same call that
    // was ignored before now ends the state and gives the transaction up.
    onSilo([&] { controller->onQJEmergencyEnablementAssertion(false); });
    onSilo([&] {
        EXPECT_EQ(controller->emergencyState(), C::kNone);
        EXPECT_FALSE(controller->holdsTransaction());
    });
    EXPECT_EQ(observer->states(),
              (std::vector<std::string>{"kCellular", "kQJEmergencyEnablementAssertion", "kWifi",
                                        "kQJEmergencyEnablementAssertion", "kNone"}));
}

// The release is held back for a time between 29.5 and 30.5 s, as the steps below bracket it. The
// setting is stored before make(), so the controller finds it whenever it looks, and TearDown
// removes it.
TEST_F(EmergencyControllerTest, TheAssertionsReleaseCanBeDelayed) {
    QJDaemonSettings::instance()->set("EmergencyDelayQjeeaRelease", true);
    make();
    onSilo([&] { controller->onQJEmergencyEnablementAssertion(true); });
    onSilo([&] { controller->onQJEmergencyEnablementAssertion(false); });
    advance(29);
    onSilo([&] { EXPECT_EQ(controller->emergencyState(), C::kQJEmergencyEnablementAssertion); });
    // Taken again within the delay: the release is forgotten.
    onSilo([&] { controller->onQJEmergencyEnablementAssertion(true); });
    // Forty seconds is longer than the whole delay, so a release that had been merely postponed by
    // the second take, and not dropped, would have shown as kNone by now.
    advance(40);
    onSilo([&] { EXPECT_EQ(controller->emergencyState(), C::kQJEmergencyEnablementAssertion); });
    onSilo([&] { controller->onQJEmergencyEnablementAssertion(false); });
    // The delay starts over with the second release and owes nothing to the first: still asserted
    // after 29.5 s, gone after 30.5 s.
    advance(29.5);
    onSilo([&] { EXPECT_TRUE(controller->isQjeeaAsserted()); });
    advance(1);
    onSilo([&] { EXPECT_EQ(controller->emergencyState(), C::kNone); });
}

// A cellular emergency is withheld from observers until the call connects, if the operator asks
// for it. The wait has two ways out, the connection or a timeout at 20 s, and the test runs
// through both before showing that Wi-Fi emergencies skip it.
TEST_F(EmergencyControllerTest, TheStateCanWaitForTheCallToConnect) {
    make();
    auto operatorLocation = PVMutableDictionary::create();
    operatorLocation->setValue("DelayEmergencyUntilCallConnects", PVBoolean::create(true));
    C::QJLocationSettingsNvPairs pairs;
    pairs.operatorLocation = QJNameValuePair(operatorLocation);
    onSilo([&] {
        EXPECT_TRUE(controller->getLocationSettingsFromNvPairs(pairs).delayEmergencyUntilCallConnect);
    });

    // The operator's "Location" arrives as the telephony service reports a bundle.
    auto report = PVMutableDictionary::create();
    // Slot 1 stands for instance 0, and bundle type 2 marks the operator's bundle, which is why
    // the change is published as "settings:0:3"; a carrier report carries reason 2 instead. The
    // valid key has to be true, because an invalid report clears that part of the settings.
    report->setValue("kSlotIdKey", PVNumber::createSInt32(1));
    report->setValue("kCBDictionaryTypeKey", PVString::create("Location"));
    report->setValue("kBundleTypeKey", PVNumber::createSInt32(2));
    report->setValue("kCBDictionaryValidKey", PVBoolean::create(true));
    report->setValue("kCBDictionaryValueKey", operatorLocation);
    onSilo([&] { controller->updateEmergencySettings(QJNameValuePair(report)); });
    EXPECT_EQ(observer->heard, (std::vector<std::string>{"settings:0:3"}));
    observer->heard.clear();
    onSilo([&] { EXPECT_TRUE(controller->delayEmergencyUntilCallConnect()); });

    // Connected after 5 s: the state comes then.
    mode(1, true, 1);
    EXPECT_TRUE(observer->states().empty());
    advance(5);
    // No time passes between this call and the check, so the state was published by the connection
    // itself and not by a timer. Five seconds is well short of the timeout.
    onSilo([&] { controller->updateCallConnected(true, true); });
    EXPECT_EQ(observer->states(), (std::vector<std::string>{"kCellular"}));
    mode(0, false, 0);
    observer->heard.clear();

    // Never connected: the timeout at 20 s lets it through.
    mode(1, true, 1);
    // The first call's connection must not count for the second: the wait starts afresh and holds
    // at 19.5 s. One second later, at 20.5 s, the timeout has published the state although no
    // connection was reported.
    advance(19.5);
    EXPECT_TRUE(observer->states().empty());
    advance(1);
    EXPECT_EQ(observer->states(), (std::vector<std::string>{"kCellular"}));
    mode(0, false, 0);
    observer->heard.clear();

    // A Wi-Fi emergency does not wait.
    mode(1, true, 2);
    EXPECT_EQ(observer->states(), (std::vector<std::string>{"kWifi"}));
}

// Five calls leave two entries. Both values start as false, which registration has already told
// the observer, so sending false for the local clients is no change; the repeated true values are
// swallowed as well.
TEST_F(EmergencyControllerTest, LockoutAndLocalClientsAreSentOncePerChange) {
    make();
    onSilo([&] {
        controller->sendObserversNilrLockoutStatus(true);
        controller->sendObserversNilrLockoutStatus(true);
        controller->sendObserversAllowLocalClientsInEmergency(false);
        controller->sendObserversAllowLocalClientsInEmergency(true);
        controller->sendObserversAllowLocalClientsInEmergency(true);
    });
    EXPECT_EQ(observer->heard, (std::vector<std::string>{"lockout:1", "local:1"}));
}

// The answer is true if the flag of an existing instance is set or if the assertion is taken. On
// hardware 108 the second instance's flag is enough by itself; on hardware 52 the second flag has
// no instance to belong to, so the first row stays false.
TEST_F(EmergencyControllerTest, VesperAnswerReadsOnlyTheInstancesThatExist) {
    const struct {
        QJPlatformInfo::Hardware hardware;
        bool first, second, assertion, expected;
    } cases[] = {
        {52, false, true, false, false}, // the missing second instance is neither read nor made
        {52, true, true, false, true},     {52, false, false, true, true},  {108, false, true, false, true},
        {108, false, false, false, false}, {108, false, false, true, true},
    };
    for (const auto& c : cases) {
        make(c.hardware);
        onSilo([&] {
            // The flag is written even when it is false. Settings read from empty dictionaries on
            // hardware 52 have it on, so a case that expects false cannot rely on what the
            // controller starts with.
            C::LocationSettings settings;
            settings.simInstance = C::kEmgSim1;
            settings.enableCpiDuringEmergencyMode = c.first;
            controller->setLocationSettingsForTesting(settings);
            if (c.hardware == 108) {
                settings.simInstance = C::kEmgSim2;
                settings.enableCpiDuringEmergencyMode = c.second;
                controller->setLocationSettingsForTesting(settings);
            }
            if (c.assertion)
                controller->onQJEmergencyEnablementAssertion(true);
            EXPECT_EQ(controller->getVesperEnabled(), c.expected) << c.hardware << c.first << c.second;
            // Asked after the answer was computed, so that computing it is shown not to have
            // created settings for an instance the hardware does not have.
            if (c.hardware == 52) {
                EXPECT_EQ(controller->locationSettings(1), nullptr);
            }
        });
        onSilo([&] { controller.reset(); });
    }
}

// The wait is two seconds for each failure so far, up to a minute: 1 gives 2, 10 gives 20, 30
// gives 60. The count can grow without limit while a server stays away, so a huge one must give
// the cap as well.
TEST_F(EmergencyControllerTest, ConnectionRetriesWaitLongerUpToACap) {
    EXPECT_EQ(C::connectionRetryDelay(1), 2);
    EXPECT_EQ(C::connectionRetryDelay(2), 4);
    EXPECT_EQ(C::connectionRetryDelay(10), 20);
    EXPECT_EQ(C::connectionRetryDelay(30), 60);
    EXPECT_EQ(C::connectionRetryDelay(100000), 60);
}

// ---- the settings from carrier and operator dictionaries ----

namespace {

// A null address leaves the key out, while "" stores an empty string; the controller tells the two
// apart and logs a different line for each. The flags are written in any case, so a dictionary
// made without them says 0 outright.
PVDictionaryRef supl(const char* address, uint32_t flags = 0) {
    auto d = PVMutableDictionary::create();
    if (address)
        d->setValue("SuplHSLPServerAddress", PVString::create(address));
    d->setValue("SuplFlags", PVNumber::createSInt32(int32_t(flags)));
    return d;
}

} // namespace

// The rules in the table build on one another: both bundles must name the same address unless bit
// 2 of the carrier's flags allows a mismatch, in which case the carrier's is used. A port that
// cannot be used costs only the port, never the address; a bad address turns SUPL off.
TEST_F(EmergencyControllerTest, SettingsFromTheBundles) {
    struct Case {
        const char* name;
        const char* carrier;
        const char* op;
        // Given to the carrier's dictionary alone; the operator's is built with flags of 0. The
        // value 4 in the mismatch case is therefore the carrier's permission.
        uint32_t flags;
        bool supported;
        const char* host;
        // An address without a usable port gets 7275. The port must be a whole number that fits:
        // "72x" is not read as 72, and 70000, being above 65535, is not cut down to 16 bits but
        // refused.
        uint16_t port;
        const char* line;
    };
    const Case cases[] = {
        {"no carrier address", nullptr, nullptr, 0, false, "", 7275,
         "#EmergCon,#EmergSettings,#supl SUPL: CB does not contain HSLP address. SUPL not supported"},
        {"host and port", "e-slp.example.net:7280", "e-slp.example.net:7280", 0, true, "e-slp.example.net",
         7280, "SUPL: using hslp,"},
        {"different addresses", "e-slp.a.net", "e-slp.b.net", 0, false, "", 7275,
         "carrier and operator bundle HSLP address are different. SUPL disabled"},
        {"different addresses, mismatch allowed", "e-slp.a.net", "e-slp.b.net", 4, true, "e-slp.a.net", 7275,
         "SUPL: carrier-hslp,["},
        {"empty operator address", "e-slp.a.net", "", 0, false, "", 7275,
         "carrier and operator bundle HSLP address are different"},
        {"colon at the end", "e-slp.a.net:", "e-slp.a.net:", 0, true, "e-slp.a.net", 7275, "port,7275"},
        {"negative port", "e-slp.a.net:-1", "e-slp.a.net:-1", 0, true, "e-slp.a.net", 7275,
         "#Warning SUPL: invalid port specification ["},
        {"port 72x", "e-slp.a.net:72x", "e-slp.a.net:72x", 0, true, "e-slp.a.net", 7275,
         "#Warning SUPL: invalid port specification ["},
        {"port 70000", "e-slp.a.net:70000", "e-slp.a.net:70000", 0, true, "e-slp.a.net", 7275,
         "#Warning SUPL: invalid port specification ["},
        {"empty carrier address", "", "", 0, false, "", 7275, "SUPL: carrier-hslp is empty. SUPL disabled"},
        {"host name form needs a relaxing bit", "h.example.net", "h.example.net", 0, false, "h.example.net",
         7275, "SUPL: invalid HSLP specification [h.example.net]"},
    };
    make();
    for (const auto& c : cases) {
        // Without this, a line logged by an earlier case could satisfy the search of a later one,
        // since several cases expect the same text.
        log.clear();
        C::QJLocationSettingsNvPairs pairs;
        pairs.carrierSupl = QJNameValuePair(supl(c.carrier, c.flags));
        pairs.operatorSupl = QJNameValuePair(supl(c.op));
        C::LocationSettings settings;
        onSilo([&] { settings = controller->getLocationSettingsFromNvPairs(pairs); });
        EXPECT_EQ(settings.suplSupported, c.supported) << c.name;
        // The address is left unchecked where SUPL is off and the table names no host. The
        // host-name case is off too but does name one: the address is kept in the settings
        // although it was judged invalid.
        if (c.supported || std::string(c.host).size()) {
            EXPECT_EQ(settings.supl.hslpAddress, c.host) << c.name;
        }
        EXPECT_EQ(settings.supl.port, c.port) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        // A trailing colon and a bad port end in the same host and port, so the settings cannot
        // tell them apart. The difference is that an empty port is taken as absent, without a
        // warning.
        if (std::string(c.name) == "colon at the end") {
            EXPECT_FALSE(log.contains("invalid port specification")) << c.name;
        }
    }
}

// Goes from no input to one carrier dictionary to a daemon-setting override, on one controller.
// The first step gives the watch's values, against which the later steps show what a dictionary
// can and cannot change.
TEST_F(EmergencyControllerTest, LocationKeysDefaultsAndOverrides) {
    make(); // a watch whose platform has the emergency GNSS configuration
    C::LocationSettings settings;
    onSilo([&] { settings = controller->getLocationSettingsFromNvPairs({}); });
    EXPECT_TRUE(settings.enableCpiDuringEmergencyMode);
    EXPECT_TRUE(settings.enableEarlyReturnDuringEmergencyMode);
    EXPECT_EQ(settings.emergency.controlPlane.enableMSAssisted, 0u);
    EXPECT_EQ(settings.emergency.userPlane.enableMSAssisted, 0u);
    EXPECT_FALSE(settings.suplSupported);

    // A plane's constellations, and the override that replaces all location keys but not the SUPL ones.
    auto constellations = PVMutableDictionary::create();
    // The plane's constellations come as words and are turned into enum values. Only the user
    // plane is given any, so the control plane's Beidou, checked below, must stay kDisabled and
    // not pick up its neighbour's value.
    constellations->setValue("Beidou", PVString::create("network-assisted"));
    constellations->setValue("Glonass", PVString::create("Disabled"));
    auto plane = PVMutableDictionary::create();
    plane->setValue("EnableAdditionalAssistedConstellations", constellations);
    auto emergency = PVMutableDictionary::create();
    emergency->setValue("UserPlane", plane);
    auto location = PVMutableDictionary::create();
    location->setValue("EmergencyLocation", emergency);
    location->setValue("AllowOTDOADuringEmergencyMode", PVBoolean::create(true));
    // Put into the carrier's dictionary on purpose, where it must have no effect. The same
    // dictionary is used again below as the daemon setting, and there the key does count.
    location->setValue("DelayEmergencyUntilCallConnects", PVBoolean::create(true));
    C::QJLocationSettingsNvPairs pairs;
    pairs.carrierLocation = QJNameValuePair(location);
    onSilo([&] { settings = controller->getLocationSettingsFromNvPairs(pairs); });
    EXPECT_EQ(settings.emergency.userPlane.beidou,
              C::LocationSettings::Emergency::Settings::kNetworkAssisted);
    EXPECT_EQ(settings.emergency.userPlane.glonass, C::LocationSettings::Emergency::Settings::kDisabled);
    EXPECT_EQ(settings.emergency.controlPlane.beidou, C::LocationSettings::Emergency::Settings::kDisabled);
    EXPECT_TRUE(settings.allowOTDOADuringEmergencyMode);
    EXPECT_FALSE(settings.delayEmergencyUntilCallConnect); // an operator key only

    // The override supplies the location keys by itself: the pairs built next hold no location
    // dictionary at all, yet the Beidou value and the delay flag must come out. The SUPL address
    // still comes from the bundles. TearDown removes both settings.
    QJDaemonSettings::instance()->set("CarrierBundleLocationSettings", QJNameValuePair(location));
    QJDaemonSettings::instance()->set("GpsSuplHslpAddress", std::string());
    C::QJLocationSettingsNvPairs suplOnly;
    suplOnly.carrierSupl = QJNameValuePair(supl("e-slp.a.net"));
    suplOnly.operatorSupl = QJNameValuePair(supl("e-slp.a.net"));
    onSilo([&] { settings = controller->getLocationSettingsFromNvPairs(suplOnly); });
    EXPECT_TRUE(log.contains("#EmergCon #Warning overriding CB Location key settings"));
    EXPECT_TRUE(settings.delayEmergencyUntilCallConnect);
    EXPECT_EQ(settings.emergency.userPlane.beidou,
              C::LocationSettings::Emergency::Settings::kNetworkAssisted);
    EXPECT_TRUE(settings.suplSupported); // the empty address override is as if absent
    EXPECT_EQ(settings.supl.hslpAddress, "e-slp.a.net");
}

// The overlay asks for the Vesper flag, and the answer is still false with a line that says why:
// what the platform lacks cannot be turned on by a carrier.
TEST_F(EmergencyControllerTest, NoVesperWithoutTheEmergencyGnssConfiguration) {
    make(24); // the simulator's hardware has no emergency GNSS configuration
    auto overlay = PVMutableDictionary::create();
    overlay->setValue("EnableCPIDuringEmergencyMode", PVBoolean::create(true));
    C::QJLocationSettingsNvPairs pairs;
    pairs.carrierLocationSecondaryOverlay = QJNameValuePair(overlay);
    C::LocationSettings settings;
    onSilo([&] { settings = controller->getLocationSettingsFromNvPairs(pairs); });
    EXPECT_FALSE(settings.enableCpiDuringEmergencyMode);
    EXPECT_TRUE(log.contains("#EmergCon,#EmergSettings Vesper not supported in this platform"));
}

// The daemon-setting overrides of the SUPL keys, the operator without an address, the certificate, the UDP
// port configuration and the wildcard form, each alone.
TEST_F(EmergencyControllerTest, SuplOverridesAndTheKeysAfterTheAddress) {
    struct Case {
        const char* name;
        // Run just before the pairs are read, and undone for all cases by the list of override
        // keys below. Cases that depend on the bundles alone pass an empty function.
        std::function<void()> settings; // the daemon settings of the case
        PVDictionaryRef carrier;
        PVDictionaryRef op;
        bool supported;
        std::string host;
        uint16_t port;
        // The flags in effect after the overrides, not those of the carrier. With a carrier value
        // of 1, the flags setting of 4 gives 4, since it replaces and does not combine; the false
        // non-emergency setting clears bit 0 and gives 0. The notification setting adds bit 1 to 0
        // and gives 2.
        uint32_t flags;
        std::string cert;
        uint32_t udp;
        std::vector<std::string> lines;
    };
    using Keys = std::initializer_list<std::pair<const char*, PVTypeRef>>;
    // Works on a copy, so the dictionary passed in stays as it was, and returns it as the
    // read-only type the cases hold.
    const auto withKeys = [](PVDictionaryRef base, Keys keys) {
        auto d = PVMutableDictionary::createCopy(*base);
        for (const auto& [key, value] : keys)
            d->setValue(key, value);
        return PVDictionaryRef(d);
    };
    const auto daemon = QJDaemonSettings::instance();
    const PVDictionaryRef none = PVMutableDictionary::create();
    const Case cases[] = {
        {"the flags setting replaces the carrier's", [&] { daemon->set("GpsSuplFlags", 4); },
         supl("e-slp.a.net", 1), supl("e-slp.b.net"), true, "e-slp.a.net", 7275, 4, "", 0,
         {"#EmergCon,#EmergSettings,#supl #Warning SUPL: overriding suplFlags with [0x4]",
          "#EmergCon,#EmergSettings,#supl SUPL: suplFlags,0x4,allowNonEmergencySupl,0,"
          "allowSuplWithoutEmergencyNotification,0,allowHslpMismatch,1,allowHslpWildCard,0,"
          "allowNonConformingEslpAddress,0"}},
        {"a false non-emergency setting clears bit 0",
         [&] { daemon->set("GpsEnableNonEmergencySupl", false); }, supl("e-slp.a.net", 1),
         supl("e-slp.a.net"), true, "e-slp.a.net", 7275, 0, "", 0,
         {"SUPL: suplFlags,0x0,"}},
        {"bit 0 from the carrier is warned of", [] {}, supl("e-slp.a.net", 1), supl("e-slp.a.net"), true,
         "e-slp.a.net", 7275, 1, "", 0,
         {"#EmergCon,#EmergSettings,#supl #Warning SUPL: supl sessions will be allowed in non-emergency "
          "requests too"}},
        {"the notification setting sets bit 1, which lets a host name stand",
         [&] { daemon->set("GpsAllowSuplWithoutEmergencyNotification", true); }, supl("h.example.net"),
         supl("h.example.net"), true, "h.example.net", 7275, 2, "", 0,
         {"#EmergCon,#EmergSettings,#supl #Warning SUPL: non e-slp supl sessions will be allowed"}},
        {"the address setting is used without the bundles",
         [&] { daemon->set("GpsSuplHslpAddress", std::string("e-slp.override.net:7400")); },
         none, none, true, "e-slp.override.net", 7400, 0, "", 0,
         {"#EmergCon,#EmergSettings,#supl #Warning SUPL: overriding carrier and operator HSLP address with "
          "[<private>]"}},
        {"an operator without an address", [] {}, supl("e-slp.a.net"), none, false, "", 7275, 0, "", 0,
         {"#EmergCon,#EmergSettings,#supl SUPL: OB does not contain HSLP address. SUPL not supported"}},
        {"the carrier's certificate and UDP port configuration", [] {},
         withKeys(supl("e-slp.a.net"),
                  {{"SuplCARootCert", PVString::create("BUNDLECERT")},
                   {"SuplUdpPortConfig", PVNumber::createSInt32(3)}}),
         supl("e-slp.a.net"), true, "e-slp.a.net", 7275, 0, "BUNDLECERT", 3,
         {"#EmergCon,#EmergSettings,#supl SUPL: HSLPCARootCert,<private>",
          "#EmergCon,#EmergSettings,#supl SUPL: udpPortConfig,3"}},
        {"the certificate setting wins", [&] { daemon->set("GpsSuplHslpCert", std::string("SETCERT")); },
         withKeys(supl("e-slp.a.net"), {{"SuplCARootCert", PVString::create("BUNDLECERT")}}),
         supl("e-slp.a.net"), true, "e-slp.a.net", 7275, 0, "SETCERT", 0,
         {"#EmergCon,#EmergSettings,#supl #Warning SUPL: overriding carrier hslp cert with [<private>]",
          "#EmergCon,#EmergSettings,,#supl,#Warning SUPL: no supl udp port config found, using default"}},
        {"no certificate", [] {}, supl("e-slp.a.net"), supl("e-slp.a.net"), true, "e-slp.a.net", 7275, 0, "",
         0,
         {"#EmergCon,#EmergSettings,#supl SUPL: carrier dictionary does not contain HSLP cert"}},
        {"bit 3 lets the configured address hold a wildcard", [] {}, supl("e-slp.*.example.net", 8),
         supl("e-slp.*.example.net"), true, "e-slp.*.example.net", 7275, 8, "", 0, {"SUPL: using hslp,"}},
        {"without bit 3 a wildcard is not a host", [] {}, supl("e-slp.*.example.net"),
         supl("e-slp.*.example.net"), false, "e-slp.*.example.net", 7275, 0, "", 0,
         {"SUPL: invalid HSLP specification [e-slp.*.example.net], port [7275]. SUPL disabled "}},
    };
    make();
    // Must name each key that a case sets. The settings store outlives the case and the test, and
    // TearDown knows just one of these five, so a key forgotten here would go on overriding the
    // bundles in whatever runs next.
    const char* const overrides[] = {"GpsSuplFlags", "GpsEnableNonEmergencySupl",
                                     "GpsAllowSuplWithoutEmergencyNotification", "GpsSuplHslpAddress",
                                     "GpsSuplHslpCert"};
    for (const auto& c : cases) {
        c.settings();
        // Comes after the case's settings are stored, so the log searched below holds what reading
        // the pairs wrote and nothing from storing them.
        log.clear();
        C::QJLocationSettingsNvPairs pairs;
        pairs.carrierSupl = QJNameValuePair(c.carrier);
        pairs.operatorSupl = QJNameValuePair(c.op);
        C::LocationSettings settings;
        onSilo([&] { settings = controller->getLocationSettingsFromNvPairs(pairs); });
        // Removed as soon as the settings have been read and before the checks, so that a failing
        // check cannot leave an override behind.
        for (const char* key : overrides)
            daemon->remove(key);
        EXPECT_EQ(settings.suplSupported, c.supported) << c.name;
        EXPECT_EQ(settings.supl.hslpAddress, c.host) << c.name;
        EXPECT_EQ(settings.supl.port, c.port) << c.name;
        EXPECT_EQ(settings.supl.suplFlags, c.flags) << c.name;
        EXPECT_EQ(settings.supl.hslpCARootCert, c.cert) << c.name;
        EXPECT_EQ(settings.supl.udpPortConfig, c.udp) << c.name;
        for (const auto& line : c.lines)
            EXPECT_TRUE(log.contains(line)) << c.name << ": " << line;
    }
}

namespace {

// A device profile for the length of a test: the platform answers from it, and from the default profile
// again once the test is over.
class DeviceProfileScope {
public:
    // Has to be constructed before make(), which drops the cached platform answers and builds the
    // controller; a profile written later would come after the controller had been constructed
    // with the default answers.
    DeviceProfileScope(const pvtest::TemporaryRoot& root, PVDictionaryRef answers) : fRoot(root) {
        pvtest::writeDeviceProfile(root, PVDictionary::create({{"Answers", answers}}));
    }
    // The order matters: the file goes first, so the reload finds the default profile, and the
    // platform cache is dropped last, so that it is not filled again from the old answers. The
    // hardware number set by make() is dropped along with it, and the next make() sets it again.
    ~DeviceProfileScope() {
        std::remove(fRoot.path("etc/vantaged/device.plist").c_str());
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
    }

private:
    // Held by reference, so the scope must end before the root does. A local in a test body meets
    // this, since the root belongs to the fixture.
    const pvtest::TemporaryRoot& fRoot;
};

PVDictionaryRef dictionary(std::initializer_list<std::pair<const char*, PVTypeRef>> keys) {
    auto d = PVMutableDictionary::create();
    for (const auto& [key, value] : keys)
        d->setValue(key, value);
    return d;
}

} // namespace

// What the platform decides of the location keys: a watch forces the Vesper flag and early return on and
// MS-assisted positioning off whatever the carrier says; a phone reads them, the Vesper flag from the
// overlay, with their defaults when absent.
TEST_F(EmergencyControllerTest, ThePlatformDecidesWhichLocationKeysAreRead) {
    // One dictionary serves as both the control plane and the user plane, which is why a single
    // expected MS-assisted value per case is enough for the two checks below.
    const auto plane = dictionary({{"EnableMSAssisted", PVNumber::createSInt32(1)}});
    const auto saying = dictionary({{"EnableEarlyReturnDuringEmergencyMode", PVBoolean::create(false)},
                                    {"EmergencyLocation", dictionary({{"ControlPlane", plane},
                                                                      {"UserPlane", plane}})}});
    // Says no to the Vesper flag, the opposite of the default. A phone that reads it gives false,
    // and a watch that ignores it gives true, so one overlay tells the two behaviours apart.
    const auto overlayOff = dictionary({{"EnableCPIDuringEmergencyMode", PVBoolean::create(false)}});
    struct Case {
        const char* name;
        bool phone;
        PVDictionaryRef location;
        PVDictionaryRef overlay;
        bool cpi;
        bool earlyReturn;
        uint32_t msa;
        std::vector<std::string> lines;
    };
    const PVDictionaryRef none = PVMutableDictionary::create();
    const Case cases[] = {
        {"a watch overrides the carrier", false, saying, overlayOff, true, true, 0,
         {"#EmergCon,#EmergSettings Vesper force enabled because this isn't an Handora",
          "#EmergCon,#EmergSettings Control Plane: MSA not supported on platform",
          "#EmergCon,#EmergSettings User Plane: MSA not supported on platform"}},
        {"a phone reads the carrier", true, saying, overlayOff, false, false, 1,
         {"#EmergCon,#EmergSettings enableE911CPI,0,enableEarlyReturn,0,allowOTDOADuringEmergencyMode,0,"
          "delayEmergencyUntilCallConnect,0"}},
        {"a phone without the keys keeps the defaults", true, none, none, true, false, 0,
         {"#EmergCon,#EmergSettings #Warning No e911 CPI flags found, using default",
          "#EmergCon,#EmergSettings #Warning No early return flag found, using default",
          "#EmergCon,#EmergSettings No EmergencyLocation dict found in carrier bundle, using default",
          "#EmergCon,#EmergSettings Control Plane: No EnableMSAssisted flag found, using default",
          "#EmergCon,#EmergSettings User Plane: No EnableAdditionalAssistedConstellations dict found, using "
          "default"}},
    };
    for (const auto& c : cases) {
        // Filled for the phone cases alone. Being local to the loop body it ends with the pass, so
        // each case starts from the default profile and the watch case never sees a phone's
        // answers.
        std::optional<DeviceProfileScope> profile;
        if (c.phone)
            profile.emplace(root, dictionary({{"DeviceClass", PVString::create("Phone")},
                                              {"watch-companion", PVBoolean::create(true)}}));
        make(); // hardware 52: a known watch hardware with the emergency GNSS configuration
        // Stops the test if the profile did not take effect; the values checked below would
        // otherwise be those of the wrong kind of device.
        ASSERT_EQ(QJPlatformInfo::isPhone(), c.phone) << c.name;
        log.clear();
        C::QJLocationSettingsNvPairs pairs;
        pairs.carrierLocation = QJNameValuePair(c.location);
        pairs.carrierLocationSecondaryOverlay = QJNameValuePair(c.overlay);
        C::LocationSettings settings;
        onSilo([&] {
            settings = controller->getLocationSettingsFromNvPairs(pairs);
            // Reset while the phone's profile is still in force, as the profile ends with this
            // pass of the loop and the controller should not see the platform change.
            controller.reset();
        });
        EXPECT_EQ(settings.enableCpiDuringEmergencyMode, c.cpi) << c.name;
        EXPECT_EQ(settings.enableEarlyReturnDuringEmergencyMode, c.earlyReturn) << c.name;
        EXPECT_EQ(settings.emergency.controlPlane.enableMSAssisted, c.msa) << c.name;
        EXPECT_EQ(settings.emergency.userPlane.enableMSAssisted, c.msa) << c.name;
        for (const auto& line : c.lines)
            EXPECT_TRUE(log.contains(line)) << c.name << ": " << line;
    }
}

// The older input: platform values that may be missing or of another kind, the Vesper flag of a phone
// taken from the voice carrier's "Location".
TEST_F(EmergencyControllerTest, TheLegacyInputReadsItsValuesAsDictionariesOrDefaults) {
    DeviceProfileScope profile(root, dictionary({{"DeviceClass", PVString::create("Phone")},
                                                 {"watch-companion", PVBoolean::create(true)}}));
    make();
    log.clear();
    // Covers three situations in one input: a carrier "Location" of the wrong kind, an operator
    // "Location" left unset, and dictionaries that are as they should be. The first two are logged
    // and replaced by defaults without stopping the rest from being read, so SUPL still comes out
    // as supported.
    C::BundleLists lists;
    lists.carrierLocation = PVString::create("not a dictionary");
    lists.voiceCarrierLocation = dictionary({{"EnableCPIDuringEmergencyMode", PVBoolean::create(false)}});
    lists.carrierSupl = supl("e-slp.a.net");
    lists.operatorSupl = supl("e-slp.a.net");
    C::LocationSettings settings;
    onSilo([&] {
        settings = controller->getLocationSettingsFromBundlesLegacy(lists);
        controller.reset();
    });
    // False can only have been read from the voice carrier's dictionary, because a phone without
    // the key has the flag on, as the test before this one shows.
    EXPECT_FALSE(settings.enableCpiDuringEmergencyMode);
    EXPECT_TRUE(settings.suplSupported);
    EXPECT_TRUE(log.contains("#EmergCon,#EmergSettings Location key has wrong type ID in Carrier Bundle, "
                             "using defaults"));
    EXPECT_TRUE(
        log.contains("#EmergCon,#EmergSettings Location key not found in Operator Bundle, using defaults"));
    // The entries that were present and of the right kind must leave no complaint, neither the
    // voice carrier's dictionary nor the two SUPL ones.
    EXPECT_FALSE(log.contains("key not found in Voice Carrier Bundle"));
    EXPECT_FALSE(log.contains("SUPL key"));
}

// ---- the telephony inputs ----

TEST_F(EmergencyControllerTest, AnUnreachableServerIsTriedAgainWithGrowingWaits) {
    // Set before make(), because the controller tries to connect as it is constructed; that first
    // attempt is the one failure counted right after it.
    pvsim::Telephony::setServerReachable(false);
    make();
    onSilo([&] { EXPECT_EQ(controller->connectionFailures(), 1); });
    advance(2); // first retry after 2 s
    onSilo([&] { EXPECT_EQ(controller->connectionFailures(), 2); });
    advance(3.5);
    onSilo([&] { EXPECT_EQ(controller->connectionFailures(), 2); }); // the next waits 4 s
    advance(0.5);
    onSilo([&] { EXPECT_EQ(controller->connectionFailures(), 3); });
    pvsim::Telephony::setServerReachable(true);
    // Three failures make the next wait 2 x 3 = 6 s. The attempt at its end is the fourth and
    // succeeds, so the counter returns to 0 and the log speaks of 4 attempts.
    advance(6);
    onSilo([&] {
        EXPECT_TRUE(controller->hasServerConnection());
        EXPECT_EQ(controller->connectionFailures(), 0);
    });
    EXPECT_TRUE(log.contains("#EmergCon EMERGENCY: Connected to YV after 4 attempts"));
}

// Shutdown unregisters the six telephony notifications, in order; without a connection each says so.
TEST_F(EmergencyControllerTest, ShutdownWithoutAConnectionLogsEachUnregistration) {
    pvsim::Telephony::setServerReachable(false);
    make();
    // The failed connection attempt of the construction has written lines of its own, and they
    // must not be mixed with those of the shutdown.
    log.clear();
    onSilo([&] { controller->shutdown([] {}); });
    const std::vector<std::string> names = {"kYVDaemonReadyNotification",
                                            "kYVConnectionInvalidatedNotification",
                                            "kYVEmergencyCallStatusChangeNotification",
                                            "kYVEmergencyCallBackMode",
                                            "kYVEmergencyCallBackModeStatusNotification",
                                            "kYVPowerRadioModuleResetNotification"};
    std::vector<std::string> lines;
    // Picks the notification name out of each matching line as the text after the last ", ".
    // Searching from the front would stop at an earlier comma, since the message holds several.
    // Comparing the whole list checks the number, the names and the order together.
    for (const auto& line : log.lines())
        if (line.find("#EmergCon No connection to YV.  Can't continue, notification, ") != std::string::npos)
            lines.push_back(line.substr(line.rfind(", ") + 2));
    EXPECT_EQ(lines, names);
}

TEST_F(EmergencyControllerTest, LegacyStateIsCheckedAgainEveryFiveSecondsInE911OverLte) {
    make();
    pvsim::Telephony::setE911OverLteMode(true);
    onSilo([&] { controller->updateEmergencyStateLegacy(); });
    // The count so far serves as the base for the later checks, so the test does not depend on how
    // many lines the first check itself writes. It needs at least one, which shows that the repeat
    // was scheduled.
    const size_t first = log.count("Reschedule emergency status check while in E911 over LTE mode");
    EXPECT_GE(first, 1u);
    advance(5);
    EXPECT_EQ(log.count("Reschedule emergency status check while in E911 over LTE mode"), first + 1);
    pvsim::Telephony::setE911OverLteMode(false);
    // The check already scheduled still runs at the end of these five seconds, finds the mode off
    // and does not schedule another. The further ten seconds, two more periods, confirm that the
    // chain has ended.
    advance(5);
    advance(10);
    EXPECT_EQ(log.count("Reschedule emergency status check while in E911 over LTE mode"), first + 1);
    onSilo([&] { EXPECT_EQ(controller->emergencyState(), C::kNone); }); // diagnostic only
}

// A report marked invalid is an instruction to forget, not a report to skip. It clears the part it
// names, here the carrier's SUPL dictionary, and is published like any other change.
TEST_F(EmergencyControllerTest, AnInvalidBundleDictionaryClearsThatPartOfTheSettings) {
    make();
    auto report = [](bool valid, const PVDictionaryRef& value) {
        auto d = PVMutableDictionary::create();
        d->setValue("kSlotIdKey", PVNumber::createSInt32(1));
        d->setValue("kCBDictionaryTypeKey", PVString::create("SUPL"));
        d->setValue("kBundleTypeKey", PVNumber::createSInt32(1));
        d->setValue("kCBDictionaryValidKey", PVBoolean::create(valid));
        if (value)
            d->setValue("kCBDictionaryValueKey", value);
        return QJNameValuePair(d);
    };
    onSilo([&] {
        // The operator has sent no SUPL dictionary here. Flags of 4 allow the carrier and the
        // operator to differ, and that lets the carrier's address stand by itself.
        controller->updateEmergencySettings(report(true, supl("e-slp.a.net", 4)));
        EXPECT_EQ(controller->locationSettings(0)->supl.hslpAddress, "e-slp.a.net");
        // Carries the same address and flags as the valid report, so the cleared result can come
        // only from the valid key: the value in an invalid report is not looked at for its
        // content.
        controller->updateEmergencySettings(report(false, supl("e-slp.a.net", 4)));
        EXPECT_EQ(controller->locationSettings(0)->supl.hslpAddress, "");
        EXPECT_FALSE(controller->locationSettings(0)->suplSupported);
    });
    // Both changes reach the observer with the carrier's reason 2, the clearing one included; an
    // observer that heard just the first would go on using an address that is gone.
    EXPECT_EQ(observer->heard, (std::vector<std::string>{"settings:0:2", "settings:0:2"}));
    ASSERT_EQ(observer->settings.size(), 2u);
    EXPECT_TRUE(observer->settings[0].suplSupported);
}

namespace {

QJTelephonyService_Type::NotificationData notificationData(PVDictionaryRef info) {
    return QJTelephonyService_Type::NotificationData(std::move(info));
}

// Describes a SIM in slot 1, which is instance 0. An empty number stands for a SIM that is present
// but has no number, which is how the tests take a number away again.
PVDictionaryRef subscription(const std::string& phoneNumber) {
    QJTelvoxUtils::SubscriptionContext context;
    context.slot = 1;
    context.label = "Primary";
    context.phoneNumber = phoneNumber;
    context.simPresent = true;
    return QJTelvoxUtils::createSubscriptionContextDictionary(context);
}

// The value a structured line carries for key ("key":"value" or "key":value).
std::optional<double> loggedNumber(const pvtest::LogCapture& log, const std::string& line,
                                   const std::string& key) {
    // Looks at the lines that contain the given text and takes the first one that has the key too,
    // so callers clear the log between cases. The result is empty if no line qualifies, which
    // callers must check before using it.
    for (const auto& text : log.lines()) {
        if (text.find(line) == std::string::npos)
            continue;
        const auto at = text.find("\"" + key + "\":");
        if (at == std::string::npos)
            continue;
        // The 3 stands for the two quotes and the colon around the key. For "uplinkFreq":1900 this
        // lands on the 1; if the value is itself quoted, the opening quote is stepped over next.
        // std::stod then stops at the first character that is not part of the number, such as a
        // closing quote or brace.
        size_t start = at + key.size() + 3;
        if (start < text.size() && text[start] == '"')
            ++start;
        return std::stod(text.substr(start));
    }
    return std::nullopt;
}

} // namespace

// Values arrive in hertz and are divided by a million: 1.9e9 becomes 1900 and 1.4e6 becomes 1.4.
// The -1 that marks a missing value must not be scaled, or it would turn into a tiny number no
// longer recognisable as the marker.
TEST_F(EmergencyControllerTest, UplinkFrequencyAndBandwidthAreHandedOnInMegahertz) {
    make();
    const struct {
        const char* name;
        bool valid;
        std::optional<double> frequency, bandwidth;
        double expectedFrequency, expectedBandwidth;
    } cases[] = {
        {"both in Hz", true, 1.9e9, 2e7, 1900, 20},
        {"a missing bandwidth stays -1", true, 7.07e8, std::nullopt, 707, -1},
        {"a missing frequency stays -1", true, std::nullopt, 1.4e6, -1, 1.4},
    };
    for (const auto& c : cases) {
        // Needed by loggedNumber, which takes the first line that matches; a line left from the
        // case before would answer for this one.
        log.clear();
        auto info = PVMutableDictionary::create();
        info->setValue("kUplinkFreqBwValid", PVBoolean::create(c.valid));
        if (c.frequency)
            info->setValue("kUplinkFreqKey", PVNumber::createDouble(*c.frequency));
        if (c.bandwidth)
            info->setValue("kUplinkBwKey", PVNumber::createDouble(*c.bandwidth));
        onSilo([&] {
            controller->onTelephonyNotification(
                QJTelephonyService_Type::Notification("kUplinkFreqBwNotification"), notificationData(info));
        });
        const auto frequency = loggedNumber(log, "received kUplinkFreqBwNotification", "uplinkFreq");
        const auto bandwidth = loggedNumber(log, "received kUplinkFreqBwNotification", "uplinkBw");
        ASSERT_TRUE(frequency && bandwidth) << c.name;
        // The tolerance is a thousandth of the expected value but not less than 0.001. For 1900 it
        // is 1.9; for the marker -1 the maximum with 1.0 applies, which keeps the tolerance from
        // going negative.
        EXPECT_NEAR(*frequency, c.expectedFrequency, 1e-3 * std::max(1.0, c.expectedFrequency)) << c.name;
        EXPECT_NEAR(*bandwidth, c.expectedBandwidth, 1e-3) << c.name;
    }
    // Reads what the last case of the loop left in the log, the one without a frequency. The cases
    // are cleared at their start and not at their end, so that case has to stay last for this
    // check to hold.
    EXPECT_TRUE(log.contains("uplink frequency not available in kUplinkFreqBwNotification"));

    // Cached values the telephony service calls invalid are not handed on.
    log.clear();
    // A plausible frequency is supplied along with the invalid mark, so that a handler which
    // looked at the value alone would have passed it on and written the line that must be absent.
    auto invalid = PVMutableDictionary::create();
    invalid->setValue("kUplinkFreqBwValid", PVBoolean::create(false));
    invalid->setValue("kUplinkFreqKey", PVNumber::createDouble(1.9e9));
    onSilo([&] {
        controller->onTelephonyNotification(
            QJTelephonyService_Type::Notification("kUplinkFreqBwNotification"), notificationData(invalid));
    });
    EXPECT_TRUE(log.contains("kUplinkFreqBwNotification received, but cached values were invalid"));
    EXPECT_FALSE(log.contains("received kUplinkFreqBwNotification\""));
}

TEST_F(EmergencyControllerTest, APhoneNumberFactThatChangesReArmsTheStatisticsTimerForTenMinutes) {
    pvsim::Telephony::setCompanionPhoneNumber(""); // the companion's number comes later
    make();
    // Matched as the complete structured line, time-out included. Counting it tells how often the
    // timer was armed: it must go up by one when the presence of a number or the activity of the
    // plan changes, and stay put on repeats.
    const char* rearm = "{\"msg\":\"#EmergCon,resetPhoneNumberStatsTimer\", \"timeout\":600}";
    const char* fired = "#EmergCon,fPhoneNumberStatsTimer fired";
    auto subscriptionChange = [&](const std::string& number) {
        onSilo([&] {
            controller->onTelephonyNotification(
                QJTelephonyService_Type::Notification("kSubscriptionChangeNotification"),
                notificationData(subscription(number)));
        });
    };
    // The first number turns "none" into "some" and arms the timer. What counts is whether there
    // is a number, not which one, so the different number sent 300 s later arms nothing.
    subscriptionChange("+15550100");
    onSilo([&] { EXPECT_TRUE(controller->hasPhoneNumber()); });
    EXPECT_EQ(log.count(rearm), 1u);
    EXPECT_FALSE(log.contains("+15550100")) << "the number is private";

    // The same presence again re-arms nothing; the timer fires 600 s after the change, not before.
    advance(300);
    subscriptionChange("+15550199");
    EXPECT_EQ(log.count(rearm), 1u);
    // 300 and 299 make 599 s since the change, one second before the timer is due; the 1.5 s after
    // that pass the 600 s. Had the second number restarted the timer, it would not have fired
    // here.
    advance(299);
    EXPECT_FALSE(log.contains(fired));
    advance(1.5);
    EXPECT_EQ(log.count(fired), 1u);

    // Losing the number, the companion's number, the cellular plan's activity and its loss: each change
    // re-arms it again.
    subscriptionChange("");
    onSilo([&] { EXPECT_FALSE(controller->hasPhoneNumber()); });
    EXPECT_EQ(log.count(rearm), 2u);
    // The companion's number is asked for twice but is news only the first time, so the count goes
    // from 2 to 3. The plan's status below follows the same pattern with its two equal updates.
    pvsim::Telephony::setCompanionPhoneNumber("+15555550188");
    onSilo([&] { controller->queryForCompanionNumber(); });
    onSilo([&] { controller->queryForCompanionNumber(); });
    onSilo([&] { EXPECT_TRUE(controller->hasCompanionNumber()); });
    EXPECT_EQ(log.count(rearm), 3u);
    auto plan = PVMutableDictionary::create();
    plan->setValue(kYVCellularPlanSimSubscriptionStatusKey, PVNumber::createSInt32(3));
    onSilo([&] { controller->updateWatchCellularPlanStatus(QJNameValuePair(plan)); });
    onSilo([&] { controller->updateWatchCellularPlanStatus(QJNameValuePair(plan)); });
    EXPECT_EQ(log.count(rearm), 4u);
    plan->setValue(kYVCellularPlanSimSubscriptionStatusKey, PVNumber::createSInt32(1));
    onSilo([&] { controller->updateWatchCellularPlanStatus(QJNameValuePair(plan)); });
    EXPECT_EQ(log.count(rearm), 5u);
    // The clock has stood still since the timer last fired, so all the changes in between
    // restarted the same wait. It ends 600 s after the last of them, with one firing and not four.
    advance(599);
    EXPECT_EQ(log.count(fired), 1u);
    advance(1.5);
    EXPECT_EQ(log.count(fired), 2u);

    // A number longer than any real one is refused, and changes nothing.
    subscriptionChange(std::string(C::kMaxIdentityLength + 1, '5'));
    // One digit over the limit is treated as no number at all. The controller had none before
    // either, so the presence is unchanged and the timer is left alone.
    onSilo([&] { EXPECT_FALSE(controller->hasPhoneNumber()); });
    EXPECT_EQ(log.count(rearm), 5u);
}

// The number the actor posts for the SIM follows the subscription: one the SIM lost is not posted on.
TEST_F(EmergencyControllerTest, TheActorKeepsOnlyTheSubscriptionsCurrentNumber) {
    struct Case {
        const char* what;
        std::vector<std::string> numbers;
        const char* kept;
    } cases[] = {
        {"a number", {"+15550100"}, "+15550100"},
        {"a new number", {"+15550100", "+15550199"}, "+15550199"},
        {"the number lost", {"+15550100", ""}, ""},
        {"a number again", {"+15550100", "", "+15550142"}, "+15550142"},
    };
    // One controller serves all cases, so a case starts with the number the one before it left.
    // Every sequence begins with a number of its own, which makes the leftovers harmless.
    make();
    for (const auto& c : cases) {
        for (const auto& number : c.numbers)
            onSilo([&] {
                controller->onTelephonyNotification(
                    QJTelephonyService_Type::Notification("kSubscriptionChangeNotification"),
                    notificationData(subscription(number)));
            });
        onSilo([&] {
            EXPECT_EQ(controller->actor().networkAndSimInfo(C::kEmgSim1).phoneNumber, c.kept) << c.what;
            EXPECT_EQ(controller->hasPhoneNumber(), *c.kept != '\0') << c.what;
        });
    }
    EXPECT_TRUE(log.contains("#EmergCon,kSubscriptionChangeNotification,no phone number for context,1"));
}

// ---- carrier and operator bundles from fixture files ----

namespace {

PVDictionaryRef bundleFixture(const std::string& name) {
    // Opened as binary so the bytes reach the parser unchanged. The parentheses around the first
    // iterator are needed: without them the next line would declare a function instead of a
    // string. Callers assert the result before using it, as an unreadable file shows up there.
    std::ifstream file(std::string(QJ_EMERGENCY_FIXTURES) + "/" + name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return PVCast<PVDictionary>(PVPropertyListCreateWithData(bytes.data(), bytes.size()));
}

// A bundle report of the telephony service: one dictionary of a bundle (1 carrier, 2 operator) for slot 1.
QJNameValuePair bundleReport(int32_t bundleType, const char* dictionaryType, const PVDictionaryRef& bundle) {
    // The dictionary's type doubles as the key under which it is looked up in the bundle. A bundle
    // without that dictionary gives a report marked valid but holding no value.
    auto d = PVMutableDictionary::create();
    d->setValue("kSlotIdKey", PVNumber::createSInt32(1));
    d->setValue("kCBDictionaryTypeKey", PVString::create(dictionaryType));
    d->setValue("kBundleTypeKey", PVNumber::createSInt32(bundleType));
    d->setValue("kCBDictionaryValidKey", PVBoolean::create(true));
    if (auto value = bundle->valueForKeyAs<PVDictionary>(dictionaryType))
        d->setValue("kCBDictionaryValueKey", value);
    return QJNameValuePair(d);
}

} // namespace

TEST_F(EmergencyControllerTest, TheBundlesReportsMakeTheInstancesSettings) {
    const auto carrier = bundleFixture("CarrierBundle.plist");
    const auto op = bundleFixture("OperatorBundle.plist");
    ASSERT_TRUE(carrier && op);
    make();
    onSilo([&] {
        // The two types and the two bundles make four reports, in the order carrier and operator
        // "Location", then carrier and operator "SUPL". The reasons 2, 3, 2, 3 in the expected
        // list follow from this nesting.
        for (const char* type : {"Location", "SUPL"}) {
            controller->updateEmergencySettings(bundleReport(1, type, carrier));
            controller->updateEmergencySettings(bundleReport(2, type, op));
        }
    });
    // Each report publishes the instance's settings with its bundle's reason; the operator's AML address
    // gives the actor its mode, which locks network-initiated location out (the actor hears the settings
    // before the observers).
    EXPECT_EQ(observer->heard, (std::vector<std::string>{"settings:0:2", "lockout:1", "settings:0:3",
                                                         "settings:0:2", "settings:0:3"}));
    ASSERT_EQ(observer->settings.size(), 4u);
    // The last report shows the sum of all four, as each one replaces its own part and leaves the
    // others. This is a reference into the observer's vector: the invalid report sent further down
    // appends to it and may move its elements, so the name must not be used after that.
    const C::LocationSettings& settings = observer->settings.back();
    EXPECT_TRUE(settings.enableCpiDuringEmergencyMode);
    EXPECT_TRUE(settings.allowOTDOADuringEmergencyMode);
    EXPECT_TRUE(settings.delayEmergencyUntilCallConnect);
    EXPECT_EQ(settings.emergency.userPlane.beidou,
              C::LocationSettings::Emergency::Settings::kNetworkAssisted);
    EXPECT_EQ(settings.emergency.userPlane.glonass, C::LocationSettings::Emergency::Settings::kDisabled);
    EXPECT_EQ(settings.emergency.controlPlane.glonass,
              C::LocationSettings::Emergency::Settings::kDeviceBased);
    // The carrier's home platform, its mismatch with the operator's allowed by bit 2.
    EXPECT_TRUE(settings.suplSupported);
    EXPECT_EQ(settings.supl.hslpAddress, "e-slp.carrier.example.net");
    EXPECT_EQ(settings.supl.port, 7280);
    EXPECT_TRUE(settings.supl.allowHslpMismatch());
    // Only the operator's augmented action gives values: AML by HTTPS, no S911.
    EXPECT_EQ(settings.emergency.action.aml.httpsAddress, "https://aml.operator.example.net");
    EXPECT_EQ(settings.emergency.action.s911.httpsAddress, "");
    onSilo([&] {
        EXPECT_TRUE(controller->delayEmergencyUntilCallConnect());
        // Works the mode out separately, from the published action alone. This ties the
        // "lockout:1" heard above to the AML address in these settings and to nothing else in the
        // controller.
        QJEmergencyActorConfig config;
        config.updateEmergencySettings(0, settings.emergency.action);
        EXPECT_EQ(config.mode(), QJEmergencyActorConfig::kAML);
    });

    // The operator's SUPL dictionary cleared (an invalid report): bit 2 lets the carrier's address stand.
    auto invalid = PVMutableDictionary::create();
    invalid->setValue("kSlotIdKey", PVNumber::createSInt32(1));
    invalid->setValue("kCBDictionaryTypeKey", PVString::create("SUPL"));
    invalid->setValue("kBundleTypeKey", PVNumber::createSInt32(2));
    invalid->setValue("kCBDictionaryValidKey", PVBoolean::create(false));
    onSilo([&] { controller->updateEmergencySettings(QJNameValuePair(invalid)); });
    ASSERT_EQ(observer->settings.size(), 5u);
    EXPECT_TRUE(observer->settings.back().suplSupported);
    EXPECT_TRUE(observer->settings.back().delayEmergencyUntilCallConnect) << "the Location dictionaries stay";
}

// The live path in the daemon: the simulated telephony framework's reports reach the controller through the
// real telephony service's publication and the controller's own registration at it.
TEST_F(EmergencyControllerTest, TheTelephonyServicesReportsReachTheControllerThroughItsRegistration) {
    QJCommonSetRunLoop(PVRunLoop::main());
    // The class registry is the process's: the other tests of this program run without the service, so
    // the name goes back to a class that is never supported.
    struct Registration {
        // A member initializer runs before the constructor's body, so this records whether the
        // name was known before the class is registered there. Assigning it after the registration
        // would make it true in every case, and the destructor would then never undo anything.
        const bool before = QJIntersiloServiceRegistry::find("QJTelephonyServiceAdapter") != nullptr;
        Registration() { QJTelephonyServiceAdapter::registerServiceClass(); }
        ~Registration() {
            // If the class was there beforehand, someone else relies on it and it stays.
            if (before)
                return;
            QJIntersiloServiceClass none;
            none.name = "QJTelephonyServiceAdapter";
            QJIntersiloServiceRegistry::registerClass(none);
        }
    } registration;
    // This controller lives on a universe, a vendor and a silo of its own, so that the vendor's
    // services can all be retired at the end. The fixture's onSilo would run work on the wrong
    // silo here; onSilo2 takes its place throughout.
    auto vendor = QJServiceVendor::create();
    auto silo2 = QJDispatchSilo::create("test.emergency.controller.telephony");
    auto universe2 = std::make_shared<QJIntersiloUniverse>(silo2, vendor);
    auto onSilo2 = [&](const std::function<void()>& work) {
        silo2->sync(work);
        pvtest::drain();
    };
    onSilo2([&] {
        controller = std::make_unique<C>(universe2);
        controller->registerObserver(observer);
    });
    observer->heard.clear();

    auto location = PVMutableDictionary::create();
    location->setValue("DelayEmergencyUntilCallConnects", PVBoolean::create(false));
    // The cases run in order on one controller and build on each other: the second ends the
    // emergency that the first began. The report runs on the test's thread, as the platform's
    // would come from outside, while the check runs on the controller's silo.
    const struct {
        const char* what;
        std::function<void()> report;
        std::function<void()> check;
    } cases[] = {
        {"an emergency mode on slot 1 is a cellular emergency",
         [] { pvsim::Telephony::setEmergencyMode(1, {true, 3}); },
         [&] { EXPECT_EQ(controller->emergencyState(), C::kCellular); }},
        {"the mode's end ends it", [] { pvsim::Telephony::setEmergencyMode(1, {false, 3}); },
         [&] { EXPECT_EQ(controller->emergencyState(), C::kNone); }},
        {"the subscriber's codes reach the actor", [] { pvsim::Telephony::setSubscriberCodes(1, "310", "410"); },
         [&] {
             EXPECT_EQ(controller->actor().networkAndSimInfo(C::kEmgSim1).subscriberMcc, 310);
             EXPECT_EQ(controller->actor().networkAndSimInfo(C::kEmgSim1).subscriberMnc, 410);
         }},
        {"the framework's sent-message report reaches the legacy SMS path",
         [] {
             auto info = PVMutableDictionary::create();
             info->setValue(kYVMessageIdKey, PVNumber::createSInt32(7));
             pvsim::Telephony::postServerNotification(kYVMessageSentNotification, info);
         },
         [&] {
             EXPECT_TRUE(log.contains(
                 "{\"msg\":\"received kYVMessageSentNotification\", \"messageID\":7}"));
         }},
        {"a carrier bundle change is published with its reason",
         [&] { pvsim::Telephony::setBundleValue(1, 1, "Location", location); },
         [&] {
             EXPECT_NE(std::find(observer->heard.begin(), observer->heard.end(), "settings:0:2"),
                       observer->heard.end());
         }},
        // The location SMS of an emergency goes out on the first SIM's slot; the message centre's failure
        // report of it, on that slot with its tracking identifier, is the first SIM's session's.
        {"the message centre's report of the location SMS reaches the session that sent it",
         [&] {
             pvsim::MessageCenter::setOutcome(pvsim::MessageCenter::Outcome::AcceptAndReportFailed);
             C::LocationSettings settings;
             settings.simInstance = C::kEmgSim1;
             settings.emergency.action.aml.smsAddress = "112";
             // The actor is given the AML address and the home-country status directly, which is
             // what it needs to choose AML without a carrier bundle. The emergency itself then
             // comes in through the telephony simulation like the others.
             onSilo2([&] {
                 controller->actor().handleEmergencySettingsChange(settings, C::kCarrierChanged);
                 controller->actor().handleInHomeCountryStatus(C::kEmgSim1, true);
             });
             pvsim::Telephony::setEmergencyMode(1, {true, 3});
             // The location message goes out 15 s into the emergency, so 16 s covers the sending
             // and the failure report that follows it.
             advance(16);
         },
         [&] {
             ASSERT_EQ(pvsim::MessageCenter::journal().size(), 1u);
             EXPECT_EQ(pvsim::MessageCenter::journal()[0].slot, 1u);
             EXPECT_NE(controller->actor().lastSmsMessageId(), 0u);
             // The 1 and the 2 are the codes in the simulated failure report. They can be found in
             // the session only if the report's slot and message identifier were both matched to
             // the message that was sent.
             EXPECT_EQ(controller->actor().sessionData().sendError, 1);
             EXPECT_EQ(controller->actor().sessionData().modemError, 2);
             EXPECT_TRUE(log.contains("#Actor received send failure notification"));
         }},
    };
    // The journal and the outcome are shared by the process; the last case counts exactly one
    // message, so the journal has to start empty.
    pvsim::MessageCenter::reset();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.report();
        pvtest::drain();
        onSilo2(c.check);
    }
    // The last case leaves its emergency running. It is ended, and the drain lets that end be
    // handled, before the simulation and the controller go.
    pvsim::Telephony::setEmergencyMode(1, {false, 3});
    pvtest::drain();
    pvsim::MessageCenter::reset();
    // Has to happen here, on the silo the controller belongs to. TearDown's own reset then finds
    // nothing to destroy; otherwise it would destroy this controller on the fixture's silo.
    onSilo2([&] { controller.reset(); });
    vendor->retireAllServices();
    pvtest::drain();
}

// ---- phone-number statistics ----

namespace {

using Availability = QJDaemonStats_Type::LocationPhoneNumberAvailability;

// Adds the statistics hub to the controller's fixture and makes the controller in SetUp, so these
// tests start with one in place. They drive it through submitAfter and look at two results: the
// records submitted and the entry kept in the daemon cache.
class PhoneNumberStatsTest : public EmergencyControllerTest {
protected:
    // The availability records the hub submitted, oldest first.
    static std::vector<mtx::metrics::LocationPhoneNumberAvailability> metrics() {
        return mtx::testing::messagesFor<mtx::metrics::LocationPhoneNumberAvailability>(0xa002f);
    }
    void SetUp() override {
        EmergencyControllerTest::SetUp();
        QJDaemonStats::resetInstanceForTesting();
        mtx::testing::reset();
        make();
    }
    // The base class destroys the controller first, so the hub and the recorded messages are reset
    // only when nothing can submit to them any more.
    void TearDown() override {
        EmergencyControllerTest::TearDown();
        QJDaemonStats::resetInstanceForTesting();
        mtx::testing::reset();
    }
    // The inputs, then one submission after days more days.
    void submitAfter(double days, bool plan, bool native, bool companion, const std::string& imsi = "310410123456789") {
        // The whole stretch passes in one jump. A jump of a day can also fire the daily timer, and
        // that happens while the inputs are still those of the call before; the new inputs are set
        // only afterwards, on the silo, right before the submission that is meant to use them.
        clock.advance(days * 86400);
        pvtest::drain();
        onSilo([&] {
            controller->setPhoneNumberStatsInputsForTesting(plan, native, companion, imsi);
            controller->submitPhoneNumberStats();
        });
    }
    QJNameValuePair cachedEntry() {
        // The refresh reads the cache from its store again, so the entry returned is what was
        // saved and not merely what is in memory. The entry lies two levels deep, under the
        // statistics key and then under that of instance 0.
        QJDaemonCache::instance()->refresh();
        QJNameValuePair stats, entry;
        QJDaemonCache::instance()->get("kEmergencyPhoneNumberStatsKey", stats);
        stats.get("kInstance1Key", entry);
        return entry;
    }
};

} // namespace

// With unchanged inputs a record is due only once a week. The runs fall on days 0, 1 and 7: the
// first reports because there is no entry yet, the second is held back, and the third reports with
// 7 days since provisioning.
TEST_F(PhoneNumberStatsTest, TheFirstRunReportsThenOnlyAChangeOrAWeekDoes) {
    submitAfter(0, true, true, false);
    ASSERT_EQ(metrics().size(), 1u);
    EXPECT_EQ(int(metrics()[0].phonenumberavailability()), int(Availability::kNativeNumberOnly));
    EXPECT_EQ(metrics()[0].timesinceprovisioning(), 0);
    EXPECT_EQ(metrics()[0].timewithoutnativenumber(), 0);
    EXPECT_EQ(metrics()[0].bundleid(), "com.veltrix.vantaged");
    QJNameValuePair entry = cachedEntry();
    std::string imsi;
    // Started at two different values so that the comparison below cannot succeed on variables
    // that were never filled.
    double provisioned = 0, native = 1;
    EXPECT_TRUE(entry.get("kEmergencyImsiKey", imsi));
    EXPECT_EQ(imsi, "310410123456789");
    EXPECT_TRUE(entry.get("kTimeOfProvisioningKey", provisioned));
    EXPECT_TRUE(entry.get("kTimeOfNativeNumberAvailabilityKey", native));
    // The number was there on the very first run, so its time and the provisioning time are the
    // same moment, and the time without a number is 0 days.
    EXPECT_DOUBLE_EQ(provisioned, native);
    EXPECT_FALSE(log.contains("310410123456789")); // the IMSI is private

    submitAfter(1, true, true, false);
    EXPECT_EQ(metrics().size(), 1u);
    EXPECT_TRUE(log.contains("#EmergCon,submitPhoneNumberStats,metric not submitted"));
    submitAfter(6, true, true, false);
    ASSERT_EQ(metrics().size(), 2u);
    EXPECT_EQ(metrics()[1].timesinceprovisioning(), 7);
    EXPECT_EQ(metrics()[1].timewithoutnativenumber(), 0);
}

// The daily check reads the shared cache afresh; what another component put there since the cache's
// last write (here the GPS-UTC leap seconds the GNSS side learnt) stays, in memory and in the file.
TEST_F(PhoneNumberStatsTest, TheDailyCheckKeepsWhatAnotherComponentPutInTheCache) {
    QJCommonResetGpsUtcLeapSecondsForTesting();
    QJDaemonCache::keepGpsUtcLeapSeconds();
    EXPECT_EQ(QJCommonGetGpsUtcLeapSeconds(), 18);
    // Changes the value after the cache was last written, which is the situation at risk: a check
    // that simply read the file again would bring back the old value and lose the 19.
    QJCommonSetGpsUtcLeapSeconds(19);
    submitAfter(0, true, true, false);
    ASSERT_EQ(metrics().size(), 1u);
    int32_t stored = 0;
    EXPECT_TRUE(QJDaemonCache::instance()->get("gpsUtcLeapSeconds", stored));
    EXPECT_EQ(stored, 19);
    ASSERT_TRUE(QJDaemonCache::instance()->refresh());
    // Set back to 0 so the second read has to fill it. The first read looked at the memory; this
    // one comes after a refresh and so shows that the 19 was written to the file.
    stored = 0;
    EXPECT_TRUE(QJDaemonCache::instance()->get("gpsUtcLeapSeconds", stored));
    EXPECT_EQ(stored, 19);
    // The leap seconds are a value of the whole process, so they are put back for the tests that
    // follow.
    QJCommonResetGpsUtcLeapSecondsForTesting();
}

// While no number has been seen, the time without one cannot be given and is reported as -1. Days
// 1 and 2 change nothing and stay silent. On day 3 the number arrives, and the change is reported
// at once without waiting for the week, with 3 days for both times.
TEST_F(PhoneNumberStatsTest, TheNativeNumberAfterThreeDaysWithoutOne) {
    submitAfter(0, true, false, false);
    ASSERT_EQ(metrics().size(), 1u);
    EXPECT_EQ(int(metrics()[0].phonenumberavailability()), int(Availability::kNumberUnavailable));
    EXPECT_EQ(metrics()[0].timesinceprovisioning(), 0);
    EXPECT_EQ(metrics()[0].timewithoutnativenumber(), -1);
    submitAfter(1, true, false, false);
    submitAfter(1, true, false, false);
    EXPECT_EQ(metrics().size(), 1u);
    submitAfter(1, true, true, false);
    ASSERT_EQ(metrics().size(), 2u);
    EXPECT_EQ(int(metrics()[1].phonenumberavailability()), int(Availability::kNativeNumberOnly));
    EXPECT_EQ(metrics()[1].timesinceprovisioning(), 3);
    EXPECT_EQ(metrics()[1].timewithoutnativenumber(), 3);
}

// A different IMSI counts as a new provisioning, so the second record says 0 days although two
// have passed. Losing the plan rebuilds the entry as well, this time with -1 in both times,
// because without a subscription there is nothing to measure from.
TEST_F(PhoneNumberStatsTest, ANewSimOrNoPlanRebuildsTheEntry) {
    submitAfter(0, true, true, true);
    submitAfter(2, true, true, true, "310410999999999");
    ASSERT_EQ(metrics().size(), 2u);
    EXPECT_EQ(int(metrics()[1].phonenumberavailability()), int(Availability::kNativeAndCompanion));
    EXPECT_EQ(metrics()[1].timesinceprovisioning(), 0);
    EXPECT_EQ(metrics()[1].timewithoutnativenumber(), 0);
    submitAfter(1, false, false, false, "");
    ASSERT_EQ(metrics().size(), 3u);
    EXPECT_EQ(int(metrics()[2].phonenumberavailability()), int(Availability::kNoSubscription));
    EXPECT_EQ(metrics()[2].timesinceprovisioning(), -1);
    EXPECT_EQ(metrics()[2].timewithoutnativenumber(), -1);
    QJNameValuePair entry = cachedEntry();
    // Filled with values the entry must not contain. The reads below are not checked for success,
    // so a key that was never written would show up as "x" or 0.
    std::string imsi = "x";
    double provisioned = 0, native = 0;
    entry.get("kEmergencyImsiKey", imsi);
    entry.get("kTimeOfProvisioningKey", provisioned);
    entry.get("kTimeOfNativeNumberAvailabilityKey", native);
    EXPECT_EQ(imsi, "");
    EXPECT_EQ(provisioned, -1);
    EXPECT_EQ(native, -1);
}

// The status in this entry matches the inputs and its last record is a day old, so neither a
// change nor the week can explain a second record. It comes from the absent IMSI key, and the 0
// days show that the entry was started over and not completed.
TEST_F(PhoneNumberStatsTest, AnEntryWithoutTheImsiIsRebuiltAndReported) {
    submitAfter(0, true, true, false);
    QJNameValuePair entry;
    entry.set("kTimeOfLastMetricKey", PVAbsoluteTimeGetCurrent());
    entry.set("kPhoneNumberAvailabilityKey", 3);
    entry.set("kTimeOfProvisioningKey", PVAbsoluteTimeGetCurrent());
    entry.set("kTimeOfNativeNumberAvailabilityKey", PVAbsoluteTimeGetCurrent());
    QJNameValuePair stats;
    stats.set("kInstance1Key", entry);
    QJDaemonCache::instance()->set("kEmergencyPhoneNumberStatsKey", stats);
    QJDaemonCache::instance()->store();
    submitAfter(1, true, true, false);
    EXPECT_TRUE(log.contains("cache did not contain imsi key"));
    ASSERT_EQ(metrics().size(), 2u);
    EXPECT_EQ(metrics()[1].timesinceprovisioning(), 0);
}

// Entries the cache may hold from before (an older daemon, or one whose times went astray): each either
// is completed and reported, or rebuilt with the error line.
TEST_F(PhoneNumberStatsTest, AnOddEntryIsCompletedOrRebuilt) {
    // An IMSI that is present but empty is filled in and the old times are kept, whereas a time
    // that contradicts the status makes the entry start over. In the first case the plan is 4 days
    // old and the number came 2 days ago, which gives 4 days and 4 - 2 = 2 without a number.
    const double kDay = 86400;
    struct Case {
        const char* what;
        int cachedStatus;
        const char* cachedImsi;
        double provisionedDaysBefore; // -1: the marker
        double nativeDaysBefore;      // -1: the marker
        bool native;                  // the current inputs, with a plan and the IMSI below
        const char* line;
        int sinceProvisioning;
        int withoutNative;
    };
    const Case cases[] = {
        {"an entry without the IMSI, same status", 3, "", 4, 2, true,
         "reporting metric due to IMSI not set in cache", 4, 2},
        {"no provisioning time, same status", 2, "310410123456789", -1, -1, false,
         "cached time of provisioning has unexpected value", 0, -1},
        {"no native time, native number since before", 3, "310410123456789", 3, -1, true,
         "cached time of native number availability has unexpected value", 0, 0},
        {"no provisioning time, native number now", 4, "310410123456789", -1, -1, true,
         "cached time of provisioning has unexpected value", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mtx::testing::reset();
        log.clear();
        // The virtual clock does not move during a case, as submitAfter is called with 0 days. The
        // time of the last record can therefore be compared with this value exactly.
        const double now = PVAbsoluteTimeGetCurrent();
        QJNameValuePair entry;
        // One day ago, far less than the week, so that the record each case expects cannot be put
        // down to the weekly rule.
        entry.set("kTimeOfLastMetricKey", now - kDay);
        entry.set("kPhoneNumberAvailabilityKey", c.cachedStatus);
        entry.set("kEmergencyImsiKey", std::string(c.cachedImsi));
        // A negative number of days selects the marker -1 that the entry uses for "no such time";
        // otherwise the days are counted back from now, so 4 becomes a time four days ago.
        if (c.provisionedDaysBefore < 0)
            entry.set("kTimeOfProvisioningKey", -1);
        else
            entry.set("kTimeOfProvisioningKey", now - c.provisionedDaysBefore * kDay);
        if (c.nativeDaysBefore < 0)
            entry.set("kTimeOfNativeNumberAvailabilityKey", -1);
        else
            entry.set("kTimeOfNativeNumberAvailabilityKey", now - c.nativeDaysBefore * kDay);
        QJNameValuePair stats;
        stats.set("kInstance1Key", entry);
        QJDaemonCache::instance()->set("kEmergencyPhoneNumberStatsKey", stats);
        QJDaemonCache::instance()->store();

        submitAfter(0, true, c.native, false);
        EXPECT_TRUE(log.contains(c.line));
        ASSERT_EQ(metrics().size(), 1u);
        EXPECT_EQ(metrics()[0].timesinceprovisioning(), c.sinceProvisioning);
        EXPECT_EQ(metrics()[0].timewithoutnativenumber(), c.withoutNative);
        const QJNameValuePair stored = cachedEntry();
        std::string imsi;
        double lastMetric = 0;
        EXPECT_TRUE(stored.get("kEmergencyImsiKey", imsi));
        // Completed or rebuilt, the entry ends up with the current IMSI and a fresh record time,
        // so the next daily run finds it in order.
        EXPECT_EQ(imsi, "310410123456789");
        EXPECT_TRUE(stored.get("kTimeOfLastMetricKey", lastMetric));
        EXPECT_DOUBLE_EQ(lastMetric, now);
    }
}

// Needs no controller, as the mapping is static. A number outside the enum falls back to the first
// instance's key and logs a line, while the unknown instance is a valid input with a key of its
// own. The count of exactly one line separates the two.
TEST(PhoneNumberStatsKeyTest, EachInstanceHasItsKey) {
    pvtest::LogCapture log;
    const std::pair<QJEmergencyController::SimInstance, const char*> cases[] = {
        {QJEmergencyController::kEmgSim1, "kInstance1Key"},
        {QJEmergencyController::kEmgSim2, "kInstance2Key"},
        {QJEmergencyController::SimInstance(7), "kInstance1Key"},
        {QJEmergencyController::kEmgSimUnknown, "kInstanceUnknownKey"},
    };
    for (const auto& [instance, key] : cases)
        EXPECT_EQ(QJEmergencyController::mapToPhoneNumberStatsKey(instance)->str(), key) << key;
    EXPECT_EQ(log.count("#EmergCon,mapToPhoneNumberStatsKey,unexpected instance"), 1u);
}

// The one test here that lets the timer do the submitting. The test inputs are never set, so the
// controller reports what it knows by itself, which is no subscription, and the record still
// carries the carrier's flag.
TEST_F(PhoneNumberStatsTest, TheDailyTimerSubmitsAndAnS911CarrierIsEedEnabled) {
    const auto carrier = bundleFixture("CarrierBundle.plist");
    ASSERT_TRUE(carrier);
    onSilo([&] {
        // Asked before the carrier's dictionary is reported as well as after, so the change can be
        // credited to that report.
        EXPECT_FALSE(controller->isEEDEnabledCarrier());
        controller->updateEmergencySettings(bundleReport(1, "Location", carrier));
        EXPECT_TRUE(controller->isEEDEnabledCarrier());
    });
    // A day after the controller was made the timer is due; no call to submitPhoneNumberStats
    // comes from the test, so the single record must be the timer's.
    clock.advance(86400);
    pvtest::drain();
    EXPECT_TRUE(log.contains("#EmergCon,fPhoneNumberStatsTimer fired"));
    ASSERT_EQ(metrics().size(), 1u);
    EXPECT_EQ(int(metrics()[0].phonenumberavailability()), int(Availability::kNoSubscription));
    EXPECT_TRUE(metrics()[0].iseedenabledcarrier());
}

}  // namespace qj_emergency_controller_tests
