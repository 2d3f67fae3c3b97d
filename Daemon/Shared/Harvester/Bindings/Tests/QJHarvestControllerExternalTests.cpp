// The harvest controller's bindings: one location client for both location kinds and the simulation
// flag cleared with it, the networks opted out of mapping, one AppSage client however often it is asked
// for, the settings and the country's network rules, the simulated telephony's cell, registration and
// serving-network changes through the daemon's telephony service, a leeched visit's location of interest
// through the daemon's routine monitor, the payment-pass service's reports through the usage monitor, the
// vehicle connection's later answer, and the entries' silo.
#include "Daemon/Shared/Harvester/Bindings/QJHarvestControllerExternal.h"

#include "Daemon/Shared/Harvester/Bindings/Tests/QJHarvestCollectorDouble.h"

#include "Daemon/Core/DataProtection/Tests/QJDataProtectionTestSupport.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/Context/QJVehicleConnectionNotifierProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/Harvester/Passora/QJHarvestPassoraUsageMonitor.h"
#include "Daemon/Shared/Harvester/QJHarvestController.h"
#include "Daemon/Shared/Harvester/Subharvesters/QJSubHarvester.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/RoutineMonitor/QJRoutineMonitor.h"
#include "Daemon/Shared/RoutineMonitor/Tests/QJRoutineVisitFixtures.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Env/PVPaymentPasses.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Push/PNXConnectionSim.h"
#include "Platform/Routine/YKRoutineManager.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonyConstants.h"
#include "Platform/Telephony/PVTelephonyServer.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace {

// Gives each test one bindings object on a silo of its own, over a new vendor. The base fixture
// registers no service classes, so what a test finds absent, such as a GNSS provider, is absent
// from that vendor.
class HarvestExternalTest : public ::testing::Test {
protected:
    HarvestExternalTest() {
        // The bindings are made, used and destroyed inside the silo, because their entries assert
        // that they run there.
        fSilo->sync([&] { fExternal = std::make_unique<QJHarvestControllerExternal>(fUniverse); });
    }
    ~HarvestExternalTest() override {
        // The bindings go first, on their silo, and the drain lets work they had already posted
        // finish. Only then are the services retired, with a second drain for what the retirement
        // itself posts.
        fSilo->sync([&] { fExternal.reset(); });
        pvtest::drain();
        fUniverse->vendor()->retireAllServices(); // those another test registered, started here
        pvtest::drain();
        // The settings object is shared by the whole process, so a key left set here would be read
        // by the next test.
        for (const char* key : {"MaxHarvestAge", "HarvestingThermalLevelHighThreshold", "TrafficCrowdsourceRules"})
            QJDaemonSettings::instance()->remove(key);
    }
    template <class F> void onSilo(F&& f) {
        // The sync returns when f has run, and the drain then runs what f caused to be posted. A
        // test can therefore check results in a second onSilo call, but not the later effects of a
        // call inside the same one.
        fSilo->sync([&] { f(*fExternal); });
        pvtest::drain();
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("HarvestExternalTestSilo");
    // Members are built in the order they are declared: the universe needs fSilo, and the
    // constructor body needs the universe to make fExternal.
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(fSilo, QJServiceVendor::create());
    std::unique_ptr<QJHarvestControllerExternal> fExternal;
};

QJWifiService_Type::AccessPoint network(const char* name) {
    QJWifiService_Type::AccessPoint ap;
    ap.fSsid = name;
    return ap;
}

} // namespace

TEST_F(HarvestExternalTest, BothLocationKindsShareOneClientAndItsSimulationFlag) {
    onSilo([](QJHarvestControllerExternal& e) {
        e.registerForLocationNotification(QJLocationProvider_Type::kNotificationLocationLeech);
        e.registerForLocationNotification(QJLocationProvider_Type::kNotificationSimulation);
        EXPECT_TRUE(e.hasLocationClient());
        // No GNSS provider in this vendor: no GNSS client.
        EXPECT_FALSE(e.hasGnssClient());
        QJLocationProvider_Type::NotificationData data;
        // The handler is called directly, as if the client had reported it, with the flag as the
        // last argument. No simulation has to run for the test.
        e.onLocationNotification(0, QJLocationProvider_Type::kNotificationSimulation, &data, true);
        EXPECT_TRUE(e.isLocationSimulationEnabled());
        // The two kinds leave one at a time. After the first, one registration still holds the
        // shared client and the flag stays true; the second takes both away.
        e.unregisterForLocationNotification(QJLocationProvider_Type::kNotificationLocationLeech);
        EXPECT_TRUE(e.hasLocationClient()) << "one kind is still registered";
        EXPECT_TRUE(e.isLocationSimulationEnabled());
        e.unregisterForLocationNotification(QJLocationProvider_Type::kNotificationSimulation);
        EXPECT_FALSE(e.hasLocationClient());
        EXPECT_FALSE(e.isLocationSimulationEnabled());
        // Unregistering what is not registered changes nothing.
        e.unregisterForLocationNotification(QJLocationProvider_Type::kNotificationSimulation);
        EXPECT_FALSE(e.hasLocationClient());
    });
}

// A vendor without the motion-state service (no motion coprocessor) gets no client; the registrations
// are still counted, so the last unregistration leaves nothing behind.
TEST_F(HarvestExternalTest, NoMotionStateClientWhereTheServiceDoesNotRun) {
    onSilo([](QJHarvestControllerExternal& e) {
        // Two different kinds are registered so that both the first and the last unregistration
        // pass through the path without a client.
        e.registerForMotionStateNotification(2);
        e.registerForMotionStateNotification(3);
        EXPECT_FALSE(e.hasMotionStateClient());
        e.unregisterForMotionStateNotification(2);
        e.unregisterForMotionStateNotification(3);
        EXPECT_FALSE(e.hasMotionStateClient());
    });
}

TEST_F(HarvestExternalTest, AGnssNotificationOtherThanSimulationIsAFault) {
    onSilo([](QJHarvestControllerExternal& e) {
        e.onGnssNotification(QJLocationProvider_Type::kNotificationSimulation, true);
        EXPECT_TRUE(e.isGpsSimulationEnabled());
        // The flag is true from the call before and this one passes false, so a handler that
        // ignored the kind would turn it off and be caught.
        e.onGnssNotification(QJLocationProvider_Type::kNotificationLocationLeech, false);
        EXPECT_TRUE(e.isGpsSimulationEnabled()) << "an unexpected kind changes nothing";
    });
}

TEST(HarvestExternalNoMap, NetworksWhoseNameEndsInTheOptOutSuffixAreDropped) {
    // Each name tries one edge. "home_nomap" and the bare "_nomap" end in the suffix and go.
    // "HOME_NOMAP" stays because case counts, "nomap" because it lacks the underscore, "a_nomapx"
    // because the suffix is not at the end, and the empty name because it is shorter than the
    // suffix.
    std::vector<QJWifiService_Type::AccessPoint> aps = {network("cafe"),   network("home_nomap"), network("HOME_NOMAP"),
                                                        network("_nomap"), network("nomap"),      network("a_nomapx"),
                                                        network("")};
    QJHarvestControllerExternal::removeOptedOutNetworks(aps);
    std::vector<std::string> names;
    for (const auto& ap : aps)
        names.push_back(ap.ssid());
    // The vector comparison also checks that the networks kept stay in their first order.
    EXPECT_EQ(names, (std::vector<std::string>{"cafe", "HOME_NOMAP", "nomap", "a_nomapx", ""}));
}

TEST_F(HarvestExternalTest, AppSageAuthorizationHasOneClientHoweverOftenItIsAskedFor) {
    onSilo([](QJHarvestControllerExternal& e) {
        // These registrations are not counted, unlike the location ones: two of them make one
        // client, and a single unregistration removes it.
        e.registerForAppSageAuthorizationNotification();
        e.registerForAppSageAuthorizationNotification();
        EXPECT_TRUE(e.hasAppSageClient());
        EXPECT_EQ(e.appSageClientsMade(), 1);
        e.unregisterForAppSageAuthorizationNotification();
        EXPECT_FALSE(e.hasAppSageClient());
        EXPECT_EQ(e.getAppSageAuthorizationStatus(), 0);
        // Unregistering with no client must change nothing. The registration after it then makes
        // the second client, so the total goes from 1 to 2.
        e.unregisterForAppSageAuthorizationNotification();
        e.registerForAppSageAuthorizationNotification();
        EXPECT_EQ(e.appSageClientsMade(), 2);
    });
}

TEST_F(HarvestExternalTest, SettingsAnswerOnlyWhenPresent) {
    onSilo([](QJHarvestControllerExternal& e) {
        // The starting value of -1 is one the settings below never hold, so a getter that wrote to
        // its output while answering false would show.
        double age = -1;
        EXPECT_FALSE(e.getMaxHarvestAge(age));
        EXPECT_EQ(age, -1) << "untouched";
        int high = -1;
        EXPECT_FALSE(e.getThermalLevelHighThreshold(high));
        QJNameValuePair rules;
        EXPECT_FALSE(e.getHarvestRuleOverrides(rules));
    });
    // Set between two onSilo calls on the same bindings object: the getters must look the settings
    // up at each call, not keep what they found when the object was made.
    QJDaemonSettings::instance()->set("MaxHarvestAge", 3600.0);
    QJDaemonSettings::instance()->set("HarvestingThermalLevelHighThreshold", 5);
    QJDaemonSettings::instance()->set("TrafficCrowdsourceRules",
                                      PVDictionary::create({{"Default", PVDictionary::create({})}}));
    onSilo([](QJHarvestControllerExternal& e) {
        double age = -1;
        EXPECT_TRUE(e.getMaxHarvestAge(age));
        EXPECT_EQ(age, 3600);
        int high = -1;
        EXPECT_TRUE(e.getThermalLevelHighThreshold(high));
        EXPECT_EQ(high, 5);
        QJNameValuePair rules;
        EXPECT_TRUE(e.getHarvestRuleOverrides(rules));
        EXPECT_TRUE(rules.contains(PVString::create("Default")));
    });
}

// The controller reads these into its defaults and does not look at the answer: a value that does not
// convert must leave the default, not the settings layer's nearest value.
TEST_F(HarvestExternalTest, IntegerSettingsThatDoNotConvertLeaveTheReadersDefault) {
    using Read = bool (QJHarvestControllerExternal::*)(int&);
    // Pairs each key with the member function that reads it, so a getter looking under a wrong key
    // would find nothing to refuse, and the pairs run through one loop body.
    const struct {
        const char* key;
        Read read;
    } readers[] = {
        {"HarvestingThermalLevelHighThreshold", &QJHarvestControllerExternal::getThermalLevelHighThreshold},
        {"HarvestingThermalLevelLowThreshold", &QJHarvestControllerExternal::getThermalLevelLowThreshold},
        {"MaxHarvestPointsPer", &QJHarvestControllerExternal::getMaxHarvestPointsPer},
        {"MaxHarvestPointsPerUpload", &QJHarvestControllerExternal::getMaxHarvestPointsPerUpload},
    };
    for (const auto& reader : readers) {
        // None of these has an exact int: 2.5 has a fraction, 1e12 and -1e12 lie far outside the
        // 32-bit range that ends near 2.1e9, and NaN is no number at all. A reader that rounded or
        // clamped would change the 25 below.
        for (double value : {2.5, 1e12, -1e12, std::nan("")}) {
            SCOPED_TRACE(std::string(reader.key) + " " + std::to_string(value));
            QJDaemonSettings::instance()->set(reader.key, value);
            onSilo([&](QJHarvestControllerExternal& e) {
                int out = 25;
                EXPECT_FALSE((e.*reader.read)(out));
                EXPECT_EQ(out, 25);
            });
            // Removed here because the fixture's destructor clears only the first of these four
            // keys; the others would stay set for later tests.
            QJDaemonSettings::instance()->remove(reader.key);
        }
    }
}

TEST_F(HarvestExternalTest, TheCountrysNetworkRulesAreFalseWithoutAValue) {
    // The first file answers the device's country, ZZ; the second lists ZZ with rules and YY
    // without. Later only the first file changes, to YY, so the change of country alone must turn
    // the answer to false.
    fRoot.writeFile("etc/vantaged/device.plist",
                    "<plist version=\"1.0\"><dict><key>Answers</key><dict><key>CountryCode</key>"
                    "<string>ZZ</string></dict></dict></plist>");
    fRoot.writeFile("etc/vantaged/CountryConfiguration.plist",
                    "<plist version=\"1.0\"><dict><key>Countries</key><dict><key>ZZ</key><dict>"
                    "<key>QJTrafficCrowdsourceRules</key><dict><key>Default</key><dict/></dict>"
                    "</dict><key>YY</key><dict/></dict></dict></plist>");
    // Needed after each write to device.plist, so that the device's answers are read again from
    // the file and not taken from what was loaded before.
    PVDevice::reload();
    // Opened before the first query and kept for both, since each query writes its own line: one
    // with the rules, one with null.
    pvtest::LogCapture log;
    onSilo([](QJHarvestControllerExternal& e) {
        QJNameValuePair rules;
        EXPECT_TRUE(e.getNetworkHarvestRuleOverrides(rules));
        EXPECT_TRUE(rules.contains(PVString::create("Default")));
    });
    EXPECT_TRUE(log.contains("{\"msg\":\"networkSettings\", \"networkSettings\":{\"Default\":{}}}"))
        << "the line carries the rules";
    fRoot.writeFile("etc/vantaged/device.plist",
                    "<plist version=\"1.0\"><dict><key>Answers</key><dict><key>CountryCode</key>"
                    "<string>YY</string></dict></dict></plist>");
    PVDevice::reload();
    onSilo([](QJHarvestControllerExternal& e) {
        QJNameValuePair rules;
        EXPECT_FALSE(e.getNetworkHarvestRuleOverrides(rules));
    });
    EXPECT_TRUE(log.contains("{\"msg\":\"networkSettings\", \"networkSettings\":null}"));
    // The device's answers outlive this test. The file goes first and the reload follows, so that
    // the country code does not carry over to the next test.
    std::remove(fRoot.path("etc/vantaged/device.plist").c_str());
    PVDevice::reload();
}

TEST_F(HarvestExternalTest, PassoraRegistrationsAreKeptForPaymentAndPassUsageOnly) {
    onSilo([](QJHarvestControllerExternal& e) {
        e.registerForPassoraNotification(0);
        e.registerForPassoraNotification(1);
        e.registerForPassoraNotification(7);
        // Kind 7 is not taken in, and the comparison with a whole set shows that nothing else was
        // either.
        EXPECT_EQ(e.passoraRegistrations(), (std::set<int>{0, 1}));
        e.unregisterForPassoraNotification(0);
        EXPECT_EQ(e.passoraRegistrations(), (std::set<int>{1}));
    });
}

namespace {

// With the daemon's telephony service over the simulated telephony server.
class HarvestExternalTelephonyTest : public ::testing::Test {
protected:
    // The simulation, the platform caches and the run loop are prepared, and the service class
    // registered, before the bindings are made. The vendor can then supply the telephony service
    // when a test first registers.
    HarvestExternalTelephonyTest() {
        pvsim::Telephony::reset();
        QJPlatformInfo::resetCachesForTesting(52); // a watch with a cellular radio
        QJCommonSetRunLoop(PVRunLoop::main());
        QJTelephonyServiceAdapter::registerServiceClass();
        fSilo->sync([&] { fExternal = std::make_unique<QJHarvestControllerExternal>(fUniverse); });
    }
    ~HarvestExternalTelephonyTest() override {
        fSilo->sync([&] { fExternal.reset(); });
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        // Called without a model this time, which takes away the watch chosen in the constructor,
        // so later tests do not see it.
        QJPlatformInfo::resetCachesForTesting();
    }
    template <class F> void onSilo(F&& f) {
        fSilo->sync([&] { f(*fExternal); });
        pvtest::drain();
    }

    // Declared first, so it is built before the vendor, silo and bindings and destroyed after
    // them: whatever time they ask for during their lives is the virtual one.
    pvtest::VirtualClockScope fClock;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("HarvestExternalTelephonyTestSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::unique_ptr<QJHarvestControllerExternal> fExternal;
};

// Builds the dictionary for one serving UMTS cell in a fixed network. Only the area code and the
// cell id vary, so cells made here differ in nothing else.
PVDictionaryRef cell(int32_t lac, int32_t ci) {
    auto c = PVMutableDictionary::create();
    c->setValue(kYVCellMonitorCellRadioAccessTechnology, PVString::create(kYVCellMonitorRadioAccessTechnologyUMTS));
    c->setValue(kYVCellMonitorCellType, PVString::create(kYVCellMonitorCellTypeServing));
    c->setValue(kYVCellMonitorMCC, PVNumber::createSInt32(310));
    c->setValue(kYVCellMonitorMNC, PVNumber::createSInt32(410));
    c->setValue(kYVCellMonitorLAC, PVNumber::createSInt32(lac));
    c->setValue(kYVCellMonitorCellId, PVNumber::createSInt32(ci));
    return c;
}

} // namespace

TEST_F(HarvestExternalTelephonyTest, CellRegistrationAndServingNetworkChangesReachTheBindings) {
    using T = QJHarvestControllerInterface;
    // Opened before the registrations, so that the activity line of each delivery falls inside the
    // capture and can be counted at the end.
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    onSilo([](QJHarvestControllerExternal& e) {
        e.registerForTelephonyNotification(T::kTelephonyCellMonitorUpdate);
        e.registerForTelephonyNotification(T::kTelephonyRegistrationCellChange);
        e.registerForTelephonyNotification(T::kTelephonyNewServingNetwork);
    });
    // Each change to the simulated telephony is followed by a drain, so its notification is
    // delivered before the next change is made and the two cannot run together.
    pvsim::Telephony::setCells(1, PVArray::create({cell(7021, 17811)}));
    pvtest::drain();
    // The current registration is copied, two fields are changed and the whole is set back. The
    // other fields keep their values, so one registration change is heard and not several.
    auto registration = pvsim::Telephony::registration();
    registration.status = kYVRegistrationStatusRegisteredRoaming;
    registration.callActive = true;
    pvsim::Telephony::setRegistration(registration);
    pvtest::drain();
    pvsim::Telephony::setOperator("Other Carrier");
    pvtest::drain();
    onSilo([](QJHarvestControllerExternal& e) {
        // The cell monitor's count is only a lower bound, while the other kinds must match
        // exactly: one change was made for each of them.
        EXPECT_GE(e.telephonyNotificationsHeard(T::kTelephonyCellMonitorUpdate), 1);
        EXPECT_EQ(e.telephonyNotificationsHeard(T::kTelephonyRegistrationCellChange), 1);
        EXPECT_EQ(e.telephonyNotificationsHeard(T::kTelephonyNewServingNetwork), 1);
        EXPECT_EQ(e.telephonyNotificationsHeard(T::kTelephonyCallStatusChange), 0) << "not registered";
        EXPECT_EQ(e.getRegistrationStatus(), 5) << "roaming";
        bool active = false;
        // The call state can be asked for although call-status changes were never registered: the
        // query and the notifications are separate paths.
        EXPECT_TRUE(e.getActiveCall(active));
        EXPECT_TRUE(active);
        // Only this kind is taken away. The third operator change below would raise its count to 2
        // if the unregistration had not taken effect.
        e.unregisterForTelephonyNotification(T::kTelephonyNewServingNetwork);
    });
    pvsim::Telephony::setOperator("Third Carrier");
    pvtest::drain();
    onSilo([](QJHarvestControllerExternal& e) {
        EXPECT_EQ(e.telephonyNotificationsHeard(T::kTelephonyNewServingNetwork), 1) << "unregistered";
    });
    // Each delivery opened its log activity.
    size_t activities = 0;
    // A line counts when it holds both the quoted callback name and the word "activity", so other
    // lines that mention the callback are left out. Three kinds were heard, one delivery each at
    // the least, hence the minimum of 3.
    for (const std::string& line : log.lines())
        if (line.find("\"QJHarvestControllerExternal::onTelephonyNotification\"") != std::string::npos &&
            line.find("activity") != std::string::npos)
            ++activities;
    EXPECT_GE(activities, 3u);
}

TEST(HarvestMeta, TheSharedMetadataNamesThisDevice) {
    const qjp::QJPMeta& meta = QJPMetaInitializers::meta();
    EXPECT_EQ(meta.productid(), QJPlatformInfo::getHwModel());
    EXPECT_EQ(meta.softwareversion(), QJPlatformInfo::getOsVersionString());
    // Compares addresses, not contents: two equal copies would fail here.
    EXPECT_EQ(&meta, &QJPMetaInitializers::meta()) << "one per process";
}

TEST_F(HarvestExternalTest, SystemNotificationsReachTheHandlerUntilTheBindingsGo) {
    int heard = 0;
    // The handler captures the test's locals by reference, so the bindings must stop calling it
    // before the test returns. The reset below sees to that.
    onSilo([&](QJHarvestControllerExternal& e) { e.observeSystemNotification("QJHarvestController-prune", [&] {
        fSilo->assertInside();
        ++heard;
    }); });
    PVNotify::post("QJHarvestController-prune");
    pvtest::drain();
    EXPECT_EQ(heard, 1);
    // There is no separate call to stop observing: destroying the bindings ends it. The same name
    // is then posted again, and the count must stay at 1.
    fSilo->sync([&] { fExternal.reset(); });
    PVNotify::post("QJHarvestController-prune");
    pvtest::drain();
    EXPECT_EQ(heard, 1);
    fSilo->sync([&] { fExternal = std::make_unique<QJHarvestControllerExternal>(fUniverse); });
}

TEST_F(HarvestExternalTest, ANotificationEntryOffTheHarvesterSiloEndsTheProcess) {
    // Called straight from the test's thread and not through onSilo, so the entry's silo check
    // fails. The death test runs the call in a child process, and the parent's bindings are left
    // as they were.
    EXPECT_DEATH(fExternal->onGnssNotification(QJLocationProvider_Type::kNotificationSimulation, true), "");
}

namespace {

// The vehicle connection notifier's answer, given on its own silo.
QJVehicleConnection gVehicleConnection;
// Stands in for the vehicle connection service. Each query answers with the global value, so a
// test sets that before it asks, and the fixture clears it afterwards.
class VehicleConnectionDouble : public QJNotifierServiceAdapter,
                                public virtual QJVehicleConnectionNotifierProtocol {
public:
    VehicleConnectionDouble()
        : QJNotifierServiceAdapter(&QJVehicleConnectionNotifierProtocol::protocolDescriptor(),
                                   &QJNotifierServiceClientProtocol::protocolDescriptor()) {}
    // The function-local static makes one silo for the whole process, shared by every instance of
    // the double, whichever vendor made it.
    static QJSiloRef getSilo() {
        static QJSiloRef silo = QJDispatchSilo::create("HarvestExternalVehicleDoubleSilo");
        return silo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void beginService() override {}
    void endService() override {}
    // Replies before it returns, on the service's side. Any delay the caller sees comes from the
    // way back to its own silo and not from this double.
    void fetchMostRecentConnectionWithReply(QJReply<void(QJVehicleConnection)> reply) override {
        reply(gVehicleConnection);
    }
    QJVehicleConnection syncgetMostRecentVehicleConnection() override { return gVehicleConnection; }
    QJVehicleConnection syncgetMostRecentInVehicle() override { return gVehicleConnection; }
    void deliverAndReleaseNotification(uint64_t, uint32_t) override {}
};

// A collector that hears leeched visits.
class VisitCollector : public harvestbindingstest::CollectorDouble {
public:
    explicit VisitCollector(const std::shared_ptr<QJHarvestController>& c)
        : CollectorDouble(c, kQJSubHarvesterIdentifierPoi) {}
    // The visit arrives as an untyped pointer, so the cast must match what the controller sends
    // for this notification. Its latitude is copied out at once and the pointer is not kept.
    void onLeechedVisitNotification(int, int type, const void* visit) override {
        heard.emplace_back(type, static_cast<const QJSignificantVisit*>(visit)->latitude);
    }
    void onPassoraHarvestNotification(int, int type, const void* data) override {
        // The base record gives the identifier; the dynamic casts then find out which kind it is.
        // A pass report becomes for example "1:pass.type.one:source 2:store-1:store-2", a payment
        // "0:pass-1:tx-1:place 1099511627776".
        const auto* n = static_cast<const QJHarvestPassoraNotification*>(data);
        std::string what = std::to_string(type) + ":" + n->identifier;
        if (const auto* pass = dynamic_cast<const QJHarvestPassoraPassUsageNotification*>(n))
            what += ":source " + std::to_string(pass->passSource);
        if (const auto* payment = dynamic_cast<const QJHarvestPassoraPaymentUsageNotification*>(n))
            what += ":" + payment->transactionIdentifier;
        for (const std::string& store : n->associatedStoreIds)
            what += ":" + store;
        // The place has a flag of its own, so a record without one leaves the part out instead of
        // showing "place 0".
        if (n->hasMuid)
            what += ":place " + std::to_string(n->muid);
        passora.push_back(what);
    }
    std::vector<std::pair<int, double>> heard; // location-of-interest type, visit latitude
    std::vector<std::string> passora;          // type:identifier, then what each kind carries
};

// The bindings and a controller over the daemon's routine monitor (on the simulated routine framework)
// and a vehicle connection double.
class HarvestExternalServicesTest : public ::testing::Test {
protected:
    // The service classes are registered before the bindings exist, and the routine framework gets
    // an empty script in place of none, so that it is simulated from the first call.
    HarvestExternalServicesTest() {
        QJRoutineMonitor::registerServiceClass();
        QJRegisterServiceClass<VehicleConnectionDouble>("QJVehicleConnectionNotifier");
        YKRoutineSimulation::setScript(YKRoutineScript{});
        fSilo->sync([&] {
            fExternal = std::make_shared<QJHarvestControllerExternal>(fUniverse);
            fController = std::make_shared<QJHarvestController>(fExternal);
            // A shared_ptr whose deleter does nothing. The controller is given the collector in
            // setup, so a collector holding a real share of the controller could keep both alive
            // for ever. This one neither extends nor ends the controller's life, and must not be
            // used after fController goes.
            fUnowned = std::shared_ptr<QJHarvestController>(fController.get(), [](QJHarvestController*) {});
            fCollector = std::make_shared<VisitCollector>(fUnowned);
            fController->setup(nullptr, nullptr, nullptr, {fCollector});
        });
    }
    ~HarvestExternalServicesTest() override {
        // All three go inside the silo, the controller before the bindings it works through. The
        // drains around the retirement then clear what is still queued.
        fSilo->sync([&] {
            fController.reset();
            fCollector.reset();
            fExternal.reset();
        });
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        // The script and the vehicle connection are globals, so both go back to their unset state
        // for the next test.
        YKRoutineSimulation::setScript(std::nullopt);
        gVehicleConnection = {};
    }
    // Until the framework's handlers and what they post back have run.
    void settle() {
        // One pass is not enough: a visit is first delivered to the daemon, which asks the
        // framework for the place, whose answer then comes back through the daemon's silos. Each
        // pass runs the framework's handlers and then what they posted.
        for (int i = 0; i < 3; ++i) {
            YKRoutineSimulation::drain();
            pvtest::drain();
        }
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("HarvestExternalServicesTestSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::shared_ptr<QJHarvestControllerExternal> fExternal;
    std::shared_ptr<QJHarvestController> fController, fUnowned;
    std::shared_ptr<VisitCollector> fCollector;
};

YKLocationOfInterest placeAt(int type, double latitude) {
    YKLocationOfInterest place;
    place.type = type;
    place.latitude = latitude;
    place.longitude = 6.6;
    // The type is added as the last character. Single-digit types thus complete the identifier to
    // its full length and give places of different types different identifiers.
    place.identifier = "8F0C2C2E-3A8B-4C1E-9C55-0A6D1E3F4B2" + std::to_string(type);
    return place;
}

using routinetest::visitAt;

} // namespace

// A leeched visit goes back to the routine monitor for its location of interest, whose type reaches the
// collectors; a visit at home is not passed on.
TEST_F(HarvestExternalServicesTest, ALeechedVisitReachesTheCollectorsWithItsLocationOfInterest) {
    // The place of type 1 is at latitude 46.5 and the one of type 0, home, at 46.7. The latitudes
    // are far apart, so each visit below can match only its own place.
    YKRoutineSimulation::setLocationsOfInterest(
        std::vector<YKLocationOfInterest>{placeAt(1, 46.5), placeAt(0, 46.7)});
    fSilo->sync(
        [&] { fController->registerForNotification(kQJSubHarvesterIdentifierPoi, kQJHarvestLeechedVisit); });
    settle();
    YKRoutineSimulation::postLeechedVisit(visitAt(46.5), std::nullopt);
    settle();
    YKRoutineSimulation::postLeechedVisit(visitAt(46.7), std::nullopt);
    settle();
    // The visit at 46.7 was posted and settled as well, so the single entry shows that it was
    // dropped on the way and not merely late.
    fSilo->sync([&] { EXPECT_EQ(fCollector->heard, (std::vector<std::pair<int, double>>{{1, 46.5}})); });
    // The places belong to the simulation, not to the fixture, and would still be there in the
    // next test.
    YKRoutineSimulation::setLocationsOfInterest(std::nullopt);
}

// A visit's location of interest is the place the routine service has at the visit's coordinate, not
// any place near it: a visit 60 m from a place 50 m across is at no place; one 40 m from it is at that place.
TEST_F(HarvestExternalServicesTest, AVisitIsAtThePlaceThatCoversItsCoordinateNotAtANearbyOne) {
    YKLocationOfInterest work = placeAt(1, 46.5);
    // The uncertainty serves as the radius of the place in metres, and the two visits below lie on
    // either side of it.
    work.uncertainty = 50;
    YKRoutineSimulation::setLocationsOfInterest(std::vector<YKLocationOfInterest>{work});
    fSilo->sync(
        [&] { fController->registerForNotification(kQJSubHarvesterIdentifierPoi, kQJHarvestLeechedVisit); });
    settle();
    constexpr double kMetresPerDegree = 111195.0; // of latitude, on the framework's sphere
    // Moving along the meridian alone lets metres turn into degrees by one division: 60 / 111195
    // is about 0.00054 degrees, beyond the 50 m, and 40 / 111195 is about 0.00036, within them.
    const double outside = 46.5 + 60 / kMetresPerDegree, inside = 46.5 + 40 / kMetresPerDegree;
    // Clears what registration may have called, so that the counts below cover the two visits
    // only.
    YKRoutineSimulation::resetCalls();
    YKRoutineSimulation::postLeechedVisit(visitAt(outside), std::nullopt);
    settle();
    YKRoutineSimulation::postLeechedVisit(visitAt(inside), std::nullopt);
    settle();
    fSilo->sync([&] { EXPECT_EQ(fCollector->heard, (std::vector<std::pair<int, double>>{{1, inside}})); });
    const auto calls = YKRoutineSimulation::calls();
    // Both visits cause a lookup, also the one that finds no place. The zero below shows that no
    // search by distance is tried as a second way when the first finds nothing.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "fetchLocationOfInterestAtLocation"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "fetchLocationsOfInterestWithinDistanceOfLocation"), 0);
    YKRoutineSimulation::setLocationsOfInterest(std::nullopt);
}

// The payment-pass service's reports, on its own queue, reach the collectors on the harvester's silo
// through the bindings' usage monitor, each kind as its own record, while the kind is registered.
TEST_F(HarvestExternalServicesTest, ThePaymentPassServicesReportsReachTheCollectorsByKind) {
    auto stores = PVMutableDictionary::create();
    // The stores go in with store-2 first, yet the record expected below has store-1 first: the
    // order of the report is not kept.
    stores->setValue(PVPaymentPasses::kAssociatedStoreIdentifiersKey,
                     PVArray::create({PVString::create("store-2"), PVString::create("store-1")}));
    // A place identifier of 0 counts as no place. The expected text for this report therefore has
    // no "place" part, although the key is present.
    stores->setValue(PVPaymentPasses::kPlaceIdentifierKey, PVNumber::createUInt64(0));
    auto place = PVMutableDictionary::create();
    // 1 << 40 is 1099511627776, more than 32 bits can hold. Cut to 32 bits it would become 0, so a
    // narrowing anywhere on the way would show.
    place->setValue(PVPaymentPasses::kPlaceIdentifierKey, PVNumber::createUInt64(1ull << 40));
    // The order matters: the reports are first run off the service's own queue, which posts them
    // on, and the second drain then runs what was posted.
    auto settlePasses = [] {
        PVPaymentPasses::drainForTesting();
        pvtest::drain();
    };
    fSilo->sync(
        [&] { fController->registerForNotification(kQJSubHarvesterIdentifierPoi, kQJHarvestPassora); });
    PVPaymentPasses::deliverPassReport("pass.type.one", 2, stores);
    PVPaymentPasses::deliverPaymentReport("pass-1", "tx-1", place);
    settlePasses();
    fSilo->sync([&] {
        EXPECT_EQ(fCollector->passora, (std::vector<std::string>{"1:pass.type.one:source 2:store-1:store-2",
                                                                 "0:pass-1:tx-1:place 1099511627776"}));
        // Unregistered inside the silo after the first two reports have been checked. The next
        // report then has no listener, and the count must stay at 2.
        fController->unregisterForNotification(kQJSubHarvesterIdentifierPoi, kQJHarvestPassora);
    });
    PVPaymentPasses::deliverPassReport("pass.type.two", 0, nullptr);
    settlePasses();
    fSilo->sync([&] {
        EXPECT_EQ(fCollector->passora.size(), 2u) << "nothing after the last collector left";
        fController->registerForNotification(kQJSubHarvesterIdentifierPoi, kQJHarvestPassora);
    });
    PVPaymentPasses::deliverPassReport("pass.type.three", 1, nullptr);
    settlePasses();
    fSilo->sync([&] {
        // The report sent in between is not delivered late, and the second registration does not
        // add a second listener: either would make the count 4.
        ASSERT_EQ(fCollector->passora.size(), 3u) << "registered again, once";
        EXPECT_EQ(fCollector->passora.back(), "1:pass.type.three:source 1");
    });
}

// The controller's question about the vehicle connection is answered later, on the harvester's silo.
TEST_F(HarvestExternalServicesTest, TheVehicleConnectionIsAnsweredLaterOnTheHarvesterSilo) {
    // Set before the question is asked, since the double reads the global when the query reaches
    // it. The two values differ, so a swap of start and end would show.
    gVehicleConnection.startTime = 100;
    gVehicleConnection.endTime = -1;
    std::vector<std::pair<double, double>> answers;
    fSilo->sync([&] {
        fExternal->fetchMostRecentVehicleConnection([&](double start, double end) {
            fSilo->assertInside();
            answers.emplace_back(start, end);
        });
        // Checked while the sync still occupies the silo. The answer has to come in on this same
        // silo, so it cannot have arrived yet unless it was given inside the call.
        EXPECT_TRUE(answers.empty()) << "not inside the call";
    });
    pvtest::drain();
    // An empty block that waits its turn on the silo. When it returns, an answer queued there
    // before it has been written and can be read from this thread.
    fSilo->sync([] {});
    EXPECT_EQ(answers, (std::vector<std::pair<double, double>>{{100, -1}}));
}

// The controller's timers fire on the harvester's silo and enter under their callback's name, as the
// notifier clients' callbacks do (the profiling name, the silo check, the log activity).
TEST(HarvestExternalTimers, AFiringEntersUnderTheCallbacksName) {
    pvtest::TemporaryRoot root;
    // Has to be in place before the timer is made, because the firing time below is worked out
    // from the current time.
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    auto silo = QJDispatchSilo::create("HarvestExternalTimerTestSilo");
    auto vendor = QJServiceVendor::create();
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::unique_ptr<QJHarvestControllerExternal> external;
    std::shared_ptr<QJHarvestSystemInterface::Timer> timer;
    // Raised on the silo and read from the test's thread, hence atomic.
    std::atomic<int> firings{0};
    silo->sync([&] {
        external = std::make_unique<QJHarvestControllerExternal>(universe);
        // The first string names the timer and the second the callback. The second is the one the
        // log lines are searched for below.
        timer = external->createPersistentTimer("HarvestUnlockTimer", "QJHarvestController::onUploadTimer",
                                                [&] { ++firings; },
                                                PVAbsoluteTimeGetCurrent() + 60, 600);
    });
    // The timer is due at 60 seconds and repeats every 600, so 61 reaches the first firing and
    // stays well short of the second, at 660. That makes exactly one firing and one activity line
    // the right answer.
    clock.advance(61);
    pvtest::drain();
    // The entry's silo check would have ended the process off the silo.
    EXPECT_EQ(firings.load(), 1);
    size_t activities = 0;
    for (const std::string& line : log.lines())
        if (line.find("\"QJHarvestController::onUploadTimer\"") != std::string::npos &&
            line.find("activity") != std::string::npos)
            ++activities;
    EXPECT_EQ(activities, 1u);
    silo->sync([&] {
        // The timer was made by the bindings, so it is released before them, and inside the silo
        // where it would fire.
        timer.reset();
        external.reset();
    });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
}

// The lock reaches the controller through the daemon's own data-protection manager as the notice it
// acts on (data unavailable); the unlock and the state replayed at registration while unlocked do not.
TEST(HarvestExternalDataProtection, TheManagersLockIsTheNoticeTheControllerActsOn) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    // Makes the device unlocked before the controller registers, so the state replayed at
    // registration is the unlocked one.
    dataprotectiontest::UnlockedDataProtection dataProtection;
    auto silo = QJDispatchSilo::create("HarvestExternalDataProtectionTestSilo");
    auto vendor = QJServiceVendor::create();
    // Without this service no lock would ever be heard, and the checks that the line is absent
    // would pass for the wrong reason. The test stops here instead.
    ASSERT_TRUE(vendor->isServiceEnabled("QJDataProtectionManager"));
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::shared_ptr<QJHarvestControllerExternal> external;
    std::shared_ptr<QJHarvestController> controller;
    // Opened before the controller is made, so a line written during its registration would be
    // caught as well.
    pvtest::LogCapture log;
    silo->sync([&] {
        external = std::make_shared<QJHarvestControllerExternal>(universe);
        controller = std::make_shared<QJHarvestController>(external);
    });
    // Lets the replayed state arrive; checking before this would prove nothing about it.
    pvtest::drain();
    // The controller writes this when it has acted on the notice and found that it cannot upload,
    // so the line is the visible sign that the notice arrived.
    const char* line = "upload requirements not met, skipping DataProtection-initiated upload";
    EXPECT_FALSE(log.contains(line)) << "unlocked at registration";
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    pvtest::drain();
    EXPECT_TRUE(log.contains(line)) << "the lock is heard (no network here, so no upload)";
    // The lock's line would otherwise still be in the capture and make the last check fail.
    log.clear();
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    clock.advance(2); // the manager's transaction after an unlock ends
    pvtest::drain();
    EXPECT_FALSE(log.contains(line));
    silo->sync([&] {
        // The controller holds a share of the bindings, so it goes first; the reset after it then
        // drops the last one the test holds.
        controller.reset();
        external.reset();
    });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
}

namespace {

// A collector that writes down what the daemon status tells it, as the collectors read it.
class StatusCollector : public harvestbindingstest::CollectorDouble {
public:
    explicit StatusCollector(const std::shared_ptr<QJHarvestController>& c)
        : CollectorDouble(c, kQJSubHarvesterIdentifierRealtime) {}
    // Reads only the part of the data that belongs to the kind reported and turns it into text, so
    // one vector keeps the order across kinds. Other kinds are ignored. The battery level is cut
    // to a whole number: 80 while charging gives "battery 80 connected".
    void onDaemonStatusNotification(QJDaemonStatus_Type::Notification n,
                                    const QJDaemonStatus_Type::NotificationData& data) override {
        if (n == QJDaemonStatus_Type::kNotificationReachability)
            heard.push_back("reachability " + std::to_string(data.reachability.to));
        else if (n == QJDaemonStatus_Type::kNotificationBattery)
            heard.push_back("battery " + std::to_string(int(data.battery.level)) +
                            (data.battery.connected ? " connected" : " unplugged"));
        else if (n == QJDaemonStatus_Type::kNotificationPushService)
            heard.push_back(std::string("push ") + (data.flag ? "connected" : "disconnected"));
    }
    std::vector<std::string> heard;
};

// The maximum is fixed at 100, so the level passed in is also the percentage that the collector is
// expected to hear.
PVDictionaryRef powerSource(int64_t level, bool connected) {
    return PVDictionary::create(PVDictionary::Map{{"CurrentCapacity", PVNumber::createSInt64(level)},
                                                  {"MaxCapacity", PVNumber::createSInt64(100)},
                                                  {"ExternalConnected", PVBoolean::create(connected)},
                                                  {"FullyCharged", PVBoolean::create(false)}});
}

// Sets a known start: no network, battery at 50 and unplugged, push in its reset state. Each step
// of the test below moves away from it, so each is a real change to be published.
void resetStatusPlatform() {
    pvsim::Reachability::reset();
    pvsim::Reachability::setPath(pvsim::Reachability::Path::None);
    pvsim::PowerSources::reset();
    pvsim::PowerSources::set(1, powerSource(50, false));
    pvsim::Push::reset();
}

} // namespace

// The daemon status service's own publications of reachability, battery and push connection reach a
// collector through the bindings and the controller with the values the platform reported.
TEST(HarvestExternalDaemonStatus, ReachabilityBatteryAndPushReachTheCollectorsAsThePlatformReportsThem) {
    pvtest::TemporaryRoot root;
    // Done before the vendor is made and the bindings ask for the status service, so that the
    // class is known by then.
    QJDaemonStatusAdapter::registerServiceClass();
    resetStatusPlatform();
    auto vendor = QJServiceVendor::create();
    auto silo = QJDispatchSilo::create("HarvestExternalDaemonStatusSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::shared_ptr<QJHarvestControllerExternal> external;
    std::shared_ptr<QJHarvestController> controller, unowned;
    std::shared_ptr<StatusCollector> collector;
    silo->sync([&] {
        external = std::make_shared<QJHarvestControllerExternal>(universe);
        controller = std::make_shared<QJHarvestController>(external);
        // The same non-owning pointer as in the services fixture: the collector can reach the
        // controller without keeping it alive.
        unowned = std::shared_ptr<QJHarvestController>(controller.get(), [](QJHarvestController*) {});
        collector = std::make_shared<StatusCollector>(unowned);
        controller->setup(nullptr, nullptr, nullptr, {collector});
        controller->registerForNotification(kQJSubHarvesterIdentifierRealtime, kQJHarvestStatus);
        // The registrations the controller makes when harvesting is allowed.
        for (int n : {QJDaemonStatus_Type::kNotificationReachability, QJDaemonStatus_Type::kNotificationBattery,
                      QJDaemonStatus_Type::kNotificationPushService})
            external->registerForStatusNotification(n);
    });
    pvtest::drain();
    // Cleared on the silo, where the collector writes to it, and only after the drain, so that the
    // first values have all come in and none is left to mix with the changes below.
    silo->sync([&] { collector->heard.clear(); }); // the values in force, told to a new registrant
    // The path goes to cellular and then to Wi-Fi with a drain between them. Without it the two
    // changes might be published as one, and the "reachability 1" entry could be missing.
    pvsim::Reachability::setPath(pvsim::Reachability::Path::Cellular);
    pvtest::drain();
    pvsim::Reachability::setPath(pvsim::Reachability::Path::WiFi);
    pvtest::drain();
    pvsim::PowerSources::set(1, powerSource(80, true));
    pvtest::drain();
    pvsim::Push::setConnected(true);
    pvtest::drain();
    silo->sync([&] {
        // The whole list is compared, so a change published twice, out of order or with another
        // value fails the test as surely as a missing one.
        EXPECT_EQ(collector->heard, (std::vector<std::string>{"reachability 1", "reachability 2",
                                                              "battery 80 connected", "push connected"}));
        // Asking directly must agree with the last value published, the Wi-Fi path.
        EXPECT_EQ(external->getReachability(), QJDaemonStatus_Type::kReachabilityWifi);
        controller.reset();
        collector.reset();
        external.reset();
    });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    // The simulated platform is shared by the process. The helper puts power and push back but
    // leaves the path at none, so reachability is reset once more by itself.
    resetStatusPlatform();
    pvsim::Reachability::reset();
}
