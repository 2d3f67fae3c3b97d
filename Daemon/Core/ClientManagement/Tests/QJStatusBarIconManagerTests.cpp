// The status bar icon manager as a service on the virtual clock: promotions, demotions with their
// delays, the emergency override, visibility settings and the refused entity classes.
#include "Daemon/Core/ClientManagement/QJClientAuthorization.h"
#include "Daemon/Core/ClientManagement/QJStatusBarIconManager.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Apps/Tests/PVAppTestSupport.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using Type = QJStatusBarIconManager_Type;
constexpr uint32_t kLocationService = 0x01; // any bit but 0x40: requesting
// Both bits may come in one report: 0x01 | 0x40 gives 0x41, which shows as receiving.
constexpr uint32_t kReceivingService = 0x40;

// Drives the manager through its proxy and watches it from two sides: the state it answers and the
// notifications it posts. Reports are drained at once, but timers run only when a test advances
// the clock, so each test decides exactly which demotions have happened.
class StatusBarIconManager : public pvtest::VirtualClockTest {
protected:
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    std::shared_ptr<QJServiceVendor> vendor;
    std::shared_ptr<QJStatusBarIconManagerProtocol> manager;
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("test.statusbar");
    // Atomic because the observer adds to it on the queue while the test thread reads and clears
    // it.
    std::atomic<int> posted{0};
    PVNotifyToken token = kPVNotifyTokenNone;

    // The class must be registered before start asks for the service by name, and the observer
    // must be in place before the service runs, or a notification posted while starting would go
    // uncounted.
    void SetUp() override {
        QJStatusBarIconManagerAdapter::registerServiceClass();
        token =
            PVNotify::observe("com.veltrix.vantaged.statusbar", queue, [this](PVNotifyToken) { ++posted; });
        start();
    }
    // The observer's block uses this fixture, so the last drain lets a block already queued finish
    // while the counter still exists.
    void TearDown() override {
        stop();
        PVNotify::cancel(token);
        pvtest::drain();
    }
    void start() {
        vendor = QJServiceVendor::create();
        manager = vendor->proxyForService<QJStatusBarIconManagerProtocol>("QJStatusBarIconManager");
        ASSERT_TRUE(manager);
        pvtest::drain();
    }
    // Lets go of the proxy before retiring the services, and of the vendor last. Root and settings
    // are left alone, so stop followed by start acts as a restart on the same stored data. The
    // check allows a call when no vendor was made.
    void stop() {
        manager.reset();
        if (vendor)
            vendor->retireAllServices();
        vendor.reset();
        pvtest::drain();
    }
    // On return the manager has handled the report, but the clock has not moved: even a demotion
    // without delay still waits for the next advance.
    void report(uint32_t entityClass, uint32_t services, bool deauthorized = false) {
        manager->entityClassDidUpdateActiveServicesDueToDeauthorization(entityClass, services, deauthorized);
        pvtest::drain();
    }
    int32_t state() { return manager->syncgetIconState(); }
    // Counts the notifications since the previous call, as reading also sets the counter back to
    // zero. A test calls it without checking the result to discard earlier ones.
    int heard() {
        pvtest::drain();
        return posted.exchange(0);
    }
};

} // namespace

TEST_F(StatusBarIconManager, TheFirstNotificationComesAfterTenSeconds) {
    EXPECT_EQ(heard(), 0);
    // No report has been made, so this notification comes from the start alone. Other tests pass
    // these ten seconds first to keep it out of their counts.
    clock.advance(10);
    EXPECT_EQ(heard(), 1);
}

TEST_F(StatusBarIconManager, RequestingIsHeldTenSecondsAndReceivingDropsAtOnce) {
    clock.advance(10);
    heard();
    report(Type::kEntityClassApplication, kLocationService | kReceivingService);
    EXPECT_EQ(state(), Type::kReceivingLocationInformation);
    EXPECT_EQ(heard(), 2); // one promotion of each bit
    // Receiving stops: its bit drops as soon as its timer runs; requesting stays.
    report(Type::kEntityClassApplication, kLocationService);
    // A tiny step is enough for a timer without delay, and far too short for the ten-second hold
    // of the requesting bit.
    clock.advance(0.001);
    EXPECT_EQ(state(), Type::kRequestingLocationInformation);
    EXPECT_EQ(heard(), 1);
    // Requesting stops: still shown for 10 s, then one notification.
    report(Type::kEntityClassApplication, 0);
    // Stops 0.1 s short of the hold; the next step of 0.2 s brings the total to 10.1 s, just past
    // it.
    clock.advance(9.9);
    EXPECT_EQ(state(), Type::kRequestingLocationInformation);
    EXPECT_EQ(heard(), 0);
    clock.advance(0.2);
    EXPECT_EQ(state(), Type::kInactive);
    EXPECT_EQ(heard(), 1);
}

TEST_F(StatusBarIconManager, APendingDemotionIsNotCancelledByANewRequest) {
    report(Type::kEntityClassApplication, kLocationService);
    report(Type::kEntityClassApplication, 0);
    clock.advance(5);
    report(Type::kEntityClassApplication, kLocationService);
    // 5 s and 5.1 s make 10.1 s since the services went to 0. Had the request in between restarted
    // the hold, only 5.1 s of it would be over and the bit would still be up.
    clock.advance(5.1);
    EXPECT_EQ(state(), Type::kInactive); // the bit dropped when the timer fired
    report(Type::kEntityClassApplication, kLocationService);
    EXPECT_EQ(state(), Type::kRequestingLocationInformation); // and came back at the next update
}

TEST_F(StatusBarIconManager, E911ForcesReceivingAndPostsAtOnce) {
    clock.advance(10);
    heard();
    // No class has reported a service, so whatever the icon shows here comes from the override
    // alone.
    manager->setE911Active(true);
    EXPECT_EQ(heard(), 1);
    EXPECT_EQ(state(), Type::kReceivingLocationInformation);
    EXPECT_TRUE(log.contains("E911 is active; forcing icon on."));
    manager->setE911Active(false);
    EXPECT_EQ(heard(), 1);
    // The clock has not moved since the override ended, so the forced state goes without the
    // ten-second hold.
    EXPECT_EQ(state(), Type::kInactive);
}

TEST_F(StatusBarIconManager, HiddenClassesCountOnlyOnceShownAndTheirFlagsPersist) {
    // A system service with its flag off changes its mask but not the arrow.
    report(Type::kEntityClassSystemService, kReceivingService);
    EXPECT_EQ(state(), Type::kInactive);
    // The mask reported while the class was hidden is kept: showing the class is enough to raise
    // the arrow, with no new report.
    manager->setStatusBarIconForEntityClassVisible(Type::kEntityClassSystemService, true);
    pvtest::drain();
    EXPECT_EQ(state(), Type::kReceivingLocationInformation);
    // Only the system service was switched on, yet these two classes answer true as well: they
    // follow its flag.
    EXPECT_TRUE(manager->syncgetStatusBarIconForEntityClass(Type::kEntityClassHabitra));
    EXPECT_TRUE(manager->syncgetStatusBarIconForEntityClass(Type::kEntityClassBundleUnsupported));
    // Habitra alone is refused with a fault and nothing is stored for it.
    manager->setStatusBarIconForEntityClassVisible(Type::kEntityClassHabitra, false);
    pvtest::drain();
    EXPECT_TRUE(log.contains("#sbim: unsupported attempt to set icon visibility"));

    stop();
    start(); // the stored flag brings the other two back
    EXPECT_TRUE(manager->syncgetStatusBarIconForEntityClass(Type::kEntityClassSystemService));
    // Still true after the restart, so the refused attempt to hide this class left no trace.
    EXPECT_TRUE(manager->syncgetStatusBarIconForEntityClass(Type::kEntityClassHabitra));
    EXPECT_TRUE(manager->syncgetStatusBarIconForEntityClass(Type::kEntityClassBundleUnsupported));
    PVTypeRef stored;
    ASSERT_TRUE(QJDaemonSettings::instance()->get("StatusBarIconStates", stored));
    auto flags = PVCast<PVDictionary>(stored);
    ASSERT_TRUE(flags);
    // Three classes answer true but one entry is stored, because the other two are derived from
    // the system service's flag.
    EXPECT_EQ(flags->entries().size(), 1u);
}

TEST_F(StatusBarIconManager, AClassAboveEightChangesNothing) {
    report(Type::kEntityClassApplication, kLocationService);
    heard();
    // The first value above 8 and the largest a uint32_t can hold, so both ends of the refused
    // range are covered.
    for (uint32_t entityClass : {9u, 0xFFFFFFFFu}) {
        manager->setStatusBarIconForEntityClassVisible(entityClass, true);
        pvtest::drain();
        EXPECT_FALSE(manager->syncgetStatusBarIconForEntityClass(entityClass));
    }
    EXPECT_EQ(heard(), 0);
    EXPECT_EQ(state(), Type::kRequestingLocationInformation);
    PVTypeRef stored;
    EXPECT_FALSE(QJDaemonSettings::instance()->get("StatusBarIconStates", stored));
    // A report of such a class lands in class 0's mask and counts from the next update on.
    report(9, kReceivingService);
    EXPECT_EQ(state(), Type::kRequestingLocationInformation);
    report(Type::kEntityClassApplication, kLocationService);
    EXPECT_EQ(state(), Type::kReceivingLocationInformation);
}

// The class 8 has no flag and stores nothing, but its request forces an update: a requesting bit that
// would stay 10 s drops at once, while a bit still called for stays.
TEST_F(StatusBarIconManager, TheClassEightForcesAnUpdateWithoutAFlag) {
    clock.advance(10);
    report(Type::kEntityClassApplication, kLocationService);
    // A second class keeps receiving called for, so clearing the application's services leaves
    // only the requesting bit waiting for its demotion.
    report(Type::kEntityClassBundle, kReceivingService);
    report(Type::kEntityClassApplication, 0); // the requesting bit's demotion is 10 s away
    heard();
    manager->setStatusBarIconForEntityClassVisible(8, true);
    pvtest::drain();
    clock.advance(0.001);
    EXPECT_EQ(state(), Type::kReceivingLocationInformation);
    // Dropping the requesting bit takes the mask from 3 to 2; receiving outranks requesting, so
    // the state is 2 before and after and nothing is posted.
    EXPECT_EQ(heard(), 0) << "the state of the mask did not change";
    report(Type::kEntityClassBundle, 0);
    clock.advance(0.001);
    // Only about 0.002 s have passed since the application stopped. A requesting bit still on its
    // ten-second hold would show here as requesting once receiving is gone.
    EXPECT_EQ(state(), Type::kInactive) << "the requesting bit went with the forced update";
    EXPECT_FALSE(manager->syncgetStatusBarIconForEntityClass(8));
    PVTypeRef stored;
    EXPECT_FALSE(QJDaemonSettings::instance()->get("StatusBarIconStates", stored));
    // Eight is not reported as invalid, although it has no flag and stores nothing.
    EXPECT_FALSE(log.contains("#sbim: invalid entity class for icon visibility"));
}

TEST_F(StatusBarIconManager, ADeauthorizationForcesTheArrowDownAtOnce) {
    report(Type::kEntityClassApplication, kLocationService);
    // The same report without the last argument would keep the requesting bit for ten seconds.
    report(Type::kEntityClassApplication, 0, true);
    clock.advance(0.001);
    EXPECT_EQ(state(), Type::kInactive);
}

TEST(StatusBarIconTypes, DelaysAndMaskStates) {
    EXPECT_EQ(QJStatusBarIconDelay(1), 10.0);
    EXPECT_EQ(QJStatusBarIconDelay(2), 60.0);
    EXPECT_EQ(QJStatusBarIconDelay(3), 0.0);
    // With both bits set the higher state wins: mask 3 gives 2, receiving, not requesting.
    EXPECT_EQ(Type::stateOfMask(3), 2);
    EXPECT_EQ(Type::stateOfMask(1), 1);
    EXPECT_EQ(Type::stateOfMask(0), 0);
    EXPECT_STREQ(Type::entityClassName(7), "EmergencyService");
    // Seven is the last class with a name. From 8 on a caller must expect null before using the
    // result as a string.
    EXPECT_EQ(Type::entityClassName(8), nullptr);
}

namespace {
bool gCapabilitiesPresent = true;
std::vector<std::string> gCapabilityAsks;
// A plain function has no place for state of its own, so the answer it gives and the paths it was
// asked about live in the two globals above. It gives the same answer for every path.
bool capabilities(const char* path) {
    gCapabilityAsks.push_back(path);
    return gCapabilitiesPresent;
}
} // namespace

// A stored record's entity class (with and without registration required) and its stored decision.
TEST(ClientClassification, RecordsGiveTheirEntityClassAndAuthorization) {
    pvtest::TemporaryRoot root;
    // Installs a bundle with the given extra keys under the temporary root; the string it returns
    // serves as the record's BundlePath.
    auto bundle = [&](const char* name, const std::string& keys) {
        return pvtest::installBundle(root, std::string("System/Library/LocationBundles/") + name + ".bundle",
                                     {}, keys);
    };
    // Three of the bundles carry two keys to show which one decides: Seekora wins over Habitra
    // (class 4), Habitra over system service (5), and emergency over system service (7).
    const std::string finder =
        bundle("ClassFinder", "<key>QJIsSeekora</key><true/><key>QJIsHabitra</key><true/>");
    const std::string routine =
        bundle("ClassRoutine", "<key>QJIsHabitra</key><true/><key>QJSystemService</key><true/>");
    const std::string emergency =
        bundle("ClassEmergency", "<key>QJEmergencyService</key><true/><key>QJSystemService</key><true/>");
    const std::string system = bundle("ClassSystem", "<key>QJSystemService</key><true/>");
    const std::string plain = bundle("ClassPlain", "");
    struct Case {
        // The first field must hold a string: the label and the finder check below read it as one.
        std::vector<std::pair<const char*, PVTypeRef>> fields;
        bool capabilitiesPresent;
        int registered;   // the class when registration is required
        int unregistered; // and when it is not
        uint32_t authorization;
    };
    auto text = [](const std::string& value) { return PVTypeRef(PVString::create(value)); };
    auto number = [](long long value) { return PVTypeRef(PVNumber::createSInt64(value)); };
    auto flag = [](bool value) { return PVTypeRef(PVBoolean::create(value)); };
    // A BundleId alone is class 0 when registration is required and 1 when not; a Registered,
    // Authorized or Authorization field makes it 1 both ways. Stored numbers 1, 2 and 4 come back
    // unchanged, while 3 and 5 give 0. Without the capabilities the system bundle falls from class
    // 3 to 6 and from authorization 4 to 0, yet a stored 2 still counts. The finder keeps class 4
    // and authorization 4 even then.
    const Case cases[] = {
        {{{"BundleId", text("com.example.app")}}, true, 0, 1, 0},
        {{{"BundleId", text("com.example.app")}, {"Registered", flag(true)}}, true, 1, 1, 0},
        {{{"BundleId", text("com.example.app")}, {"Authorized", flag(true)}}, true, 1, 1, 4},
        {{{"BundleId", text("com.example.app")}, {"Authorized", flag(false)}}, true, 1, 1, 1},
        {{{"BundleId", text("com.example.app")}, {"Authorization", number(1)}}, true, 1, 1, 1},
        {{{"BundleId", text("com.example.app")}, {"Authorization", number(2)}}, true, 1, 1, 2},
        {{{"BundleId", text("com.example.app")}, {"Authorization", number(3)}}, true, 1, 1, 0},
        {{{"BundleId", text("com.example.app")}, {"Authorization", number(4)}}, true, 1, 1, 4},
        {{{"BundleId", text("com.example.app")}, {"Authorization", number(5)}}, true, 1, 1, 0},
        {{{"BundlePath", text(finder)}}, false, 4, 4, 4},
        {{{"BundlePath", text(routine)}}, true, 5, 5, 4},
        {{{"BundlePath", text(emergency)}}, true, 7, 7, 4},
        {{{"BundlePath", text(system)}}, true, 3, 3, 4},
        {{{"BundlePath", text(plain)}}, true, 2, 2, 0},
        {{{"BundlePath", text(system)}}, false, 6, 6, 0},
        {{{"BundlePath", text(plain)}}, false, 6, 6, 0},
        {{{"BundlePath", text(system)}, {"Authorization", number(2)}}, false, 6, 6, 2},
        {{{"Executable", text("/usr/bin/tool")}}, true, 0, 0, 0},
    };
    for (const Case& c : cases) {
        QJNameValuePair record;
        for (const auto& [key, value] : c.fields)
            record.set(PVString::create(key), value);
        gCapabilitiesPresent = c.capabilitiesPresent;
        // Cleared for each record, so the finder check sees only the questions raised by its own
        // three lookups.
        gCapabilityAsks.clear();
        const std::string label =
            std::string(c.fields[0].first) + " " + PVCast<PVString>(c.fields[0].second)->str() + " fields " +
            std::to_string(c.fields.size()) + " capabilities " + std::to_string(c.capabilitiesPresent);
        EXPECT_EQ(QJClientEntityClassFromDictionary(record, true, &capabilities), c.registered) << label;
        EXPECT_EQ(QJClientEntityClassFromDictionary(record, false, &capabilities), c.unregistered) << label;
        EXPECT_EQ(QJClientAuthorizationFromDictionary(record, &capabilities), c.authorization) << label;
        if (PVCast<PVString>(c.fields[0].second)->str() == finder) {
            EXPECT_TRUE(gCapabilityAsks.empty()) << "the device finder is never asked";
        }
    }
}
