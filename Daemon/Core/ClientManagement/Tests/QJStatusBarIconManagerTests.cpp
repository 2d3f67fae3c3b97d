// The status bar icon manager as a service on the virtual clock: promotions, demotions with their
// delays, the emergency override, visibility settings and the refused entity classes.
#include "Daemon/Core/ClientManagement/QJStatusBarIconManager.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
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
constexpr uint32_t kReceivingService = 0x40;

class StatusBarIconManager : public pvtest::VirtualClockTest {
protected:
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    std::shared_ptr<QJServiceVendor> vendor;
    std::shared_ptr<QJStatusBarIconManagerProtocol> manager;
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("test.statusbar");
    std::atomic<int> posted{0};
    PVNotifyToken token = kPVNotifyTokenNone;

    void SetUp() override {
        QJStatusBarIconManagerAdapter::registerServiceClass();
        token =
            PVNotify::observe("com.veltrix.vantaged.statusbar", queue, [this](PVNotifyToken) { ++posted; });
        start();
    }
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
    void stop() {
        manager.reset();
        if (vendor)
            vendor->retireAllServices();
        vendor.reset();
        pvtest::drain();
    }
    void report(uint32_t entityClass, uint32_t services, bool deauthorized = false) {
        manager->entityClassDidUpdateActiveServicesDueToDeauthorization(entityClass, services, deauthorized);
        pvtest::drain();
    }
    int32_t state() { return manager->syncgetIconState(); }
    int heard() {
        pvtest::drain();
        return posted.exchange(0);
    }
};

} // namespace

TEST_F(StatusBarIconManager, TheFirstNotificationComesAfterTenSeconds) {
    EXPECT_EQ(heard(), 0);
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
    clock.advance(0.001);
    EXPECT_EQ(state(), Type::kRequestingLocationInformation);
    EXPECT_EQ(heard(), 1);
    // Requesting stops: still shown for 10 s, then one notification.
    report(Type::kEntityClassApplication, 0);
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
    clock.advance(5.1);
    EXPECT_EQ(state(), Type::kInactive); // the bit dropped when the timer fired
    report(Type::kEntityClassApplication, kLocationService);
    EXPECT_EQ(state(), Type::kRequestingLocationInformation); // and came back at the next update
}

TEST_F(StatusBarIconManager, E911ForcesReceivingAndPostsAtOnce) {
    clock.advance(10);
    heard();
    manager->setE911Active(true);
    EXPECT_EQ(heard(), 1);
    EXPECT_EQ(state(), Type::kReceivingLocationInformation);
    EXPECT_TRUE(log.contains("E911 is active; forcing icon on."));
    manager->setE911Active(false);
    EXPECT_EQ(heard(), 1);
    EXPECT_EQ(state(), Type::kInactive);
}

TEST_F(StatusBarIconManager, HiddenClassesCountOnlyOnceShownAndTheirFlagsPersist) {
    // A system service with its flag off changes its mask but not the arrow.
    report(Type::kEntityClassSystemService, kReceivingService);
    EXPECT_EQ(state(), Type::kInactive);
    manager->setStatusBarIconForEntityClassVisible(Type::kEntityClassSystemService, true);
    pvtest::drain();
    EXPECT_EQ(state(), Type::kReceivingLocationInformation);
    EXPECT_TRUE(manager->syncgetStatusBarIconForEntityClass(Type::kEntityClassHabitra));
    EXPECT_TRUE(manager->syncgetStatusBarIconForEntityClass(Type::kEntityClassBundleUnsupported));
    // Habitra alone is refused with a fault and nothing is stored for it.
    manager->setStatusBarIconForEntityClassVisible(Type::kEntityClassHabitra, false);
    pvtest::drain();
    EXPECT_TRUE(log.contains("#sbim: unsupported attempt to set icon visibility"));

    stop();
    start(); // the stored flag brings the other two back
    EXPECT_TRUE(manager->syncgetStatusBarIconForEntityClass(Type::kEntityClassSystemService));
    EXPECT_TRUE(manager->syncgetStatusBarIconForEntityClass(Type::kEntityClassHabitra));
    EXPECT_TRUE(manager->syncgetStatusBarIconForEntityClass(Type::kEntityClassBundleUnsupported));
    PVTypeRef stored;
    ASSERT_TRUE(QJDaemonSettings::instance()->get("StatusBarIconStates", stored));
    auto flags = PVCast<PVDictionary>(stored);
    ASSERT_TRUE(flags);
    EXPECT_EQ(flags->entries().size(), 1u);
}

TEST_F(StatusBarIconManager, AClassAboveEightChangesNothing) {
    report(Type::kEntityClassApplication, kLocationService);
    heard();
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
    report(Type::kEntityClassBundle, kReceivingService);
    report(Type::kEntityClassApplication, 0); // the requesting bit's demotion is 10 s away
    heard();
    manager->setStatusBarIconForEntityClassVisible(8, true);
    pvtest::drain();
    clock.advance(0.001);
    EXPECT_EQ(state(), Type::kReceivingLocationInformation);
    EXPECT_EQ(heard(), 0) << "the state of the mask did not change";
    report(Type::kEntityClassBundle, 0);
    clock.advance(0.001);
    EXPECT_EQ(state(), Type::kInactive) << "the requesting bit went with the forced update";
    EXPECT_FALSE(manager->syncgetStatusBarIconForEntityClass(8));
    PVTypeRef stored;
    EXPECT_FALSE(QJDaemonSettings::instance()->get("StatusBarIconStates", stored));
    EXPECT_FALSE(log.contains("#sbim: invalid entity class for icon visibility"));
}

TEST_F(StatusBarIconManager, ADeauthorizationForcesTheArrowDownAtOnce) {
    report(Type::kEntityClassApplication, kLocationService);
    report(Type::kEntityClassApplication, 0, true);
    clock.advance(0.001);
    EXPECT_EQ(state(), Type::kInactive);
}

TEST(StatusBarIconTypes, DelaysAndMaskStates) {
    EXPECT_EQ(QJStatusBarIconDelay(1), 10.0);
    EXPECT_EQ(QJStatusBarIconDelay(2), 60.0);
    EXPECT_EQ(QJStatusBarIconDelay(3), 0.0);
    EXPECT_EQ(Type::stateOfMask(3), 2);
    EXPECT_EQ(Type::stateOfMask(1), 1);
    EXPECT_EQ(Type::stateOfMask(0), 0);
    EXPECT_STREQ(Type::entityClassName(7), "EmergencyService");
    EXPECT_EQ(Type::entityClassName(8), nullptr);
}
