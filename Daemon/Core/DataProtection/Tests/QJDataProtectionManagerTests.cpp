/*
 * Runs the real service against a simulated key bag and a virtual clock, and compares what a
 * client hears, as number pairs, with an expected list. A test prepares the key bag, calls start,
 * registers a client and then moves the lock state; the helpers drain the queues so that
 * expectations see settled results. A boot state meant for the manager's first reading must be set
 * before start. Transactions are counted by name, and TearDown requires that count to be zero
 * again.
 */
#include "Daemon/Core/DataProtection/QJDataProtectionManager.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace {

using Type = QJDataProtectionManager_Type;
using Heard = std::vector<std::pair<int, int>>; // notification, availability or unlocked-since-boot

// The field has to follow the notification, since the other one holds only its default. An
// unavailable post becomes {0, 0} and an unlocked-since-boot post {1, 1}.
void onNotification(int, const Type::Notification& n, const Type::NotificationData& data, void* context) {
    static_cast<Heard*>(context)->push_back({int(n), n == Type::kNotificationEncryptedDataAvailability
                                                         ? int(data.availability)
                                                         : int(data.deviceUnlockedSinceBoot)});
}

const std::pair<int, int> kUnavailable{0, 0}, kAvailable{0, 1}, kNotUnlocked{1, 0}, kUnlocked{1, 1};

class QJDataProtectionManagerTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        pvsim::KeyBag::reset();
        QJDaemonSettings::instance()->synchronize();
        QJDataProtectionManagerAdapter::registerServiceClass();
    }
    // The order matters: clients go before the services they talk to, and the process-wide
    // manager, which outlives its service, goes last. Its destruction is queued on the silo, so
    // the count is read only after another drain.
    void TearDown() override {
        clock.advance(2); // ends a transaction still lingering after an unlock
        fClients.clear();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        QJDataProtectionManager::resetSharedInstanceForTesting();
        pvtest::drain();
        pvsim::KeyBag::reset();
        EXPECT_EQ(transactions(), 0u) << "the manager's transaction goes with it";
    }
    // Starts the service (as the key bag stands now).
    void start() {
        fManager = fVendor->proxyForService<QJDataProtectionManagerProtocol>("QJDataProtectionManager");
        ASSERT_NE(fManager, nullptr);
        // The synchronous question makes a round trip to the service, so it is running before the
        // test changes the key bag.
        fManager->syncgetDataAvailability();
        pvtest::drain();
    }
    // Availability is registered first, so when both are wanted its kept data is heard first. The
    // returned reference survives further calls, as growing the vector moves the unique_ptrs and
    // not the clients.
    Type::Client& client(Heard& heard, bool availability = true, bool unlock = true) {
        fClients.push_back(
            Type::Client::create(&onNotification, &heard, fUniverse, "QJDataProtectionTestClient"));
        if (availability)
            fClients.back()->registerForNotification(Type::kNotificationEncryptedDataAvailability);
        if (unlock)
            fClients.back()->registerForNotification(Type::kNotificationDeviceUnlockedSinceFirstBoot);
        pvtest::drain();
        return *fClients.back();
    }
    // The drain lets the change travel over the key-bag queue, the manager's silo and the client's
    // silo before the caller checks anything.
    void lockState(int state) {
        pvsim::KeyBag::setLockState(state);
        pvtest::drain();
    }
    size_t transactions() { return PVTransaction::count(QJDataProtectionManager::kLockedTransactionName); }

    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("DataProtectionClientSilo"), fVendor);
    std::shared_ptr<QJDataProtectionManagerProtocol> fManager;
    std::vector<std::unique_ptr<Type::Client>> fClients;
};

class QJDataProtectionManagerBootTests : public QJDataProtectionManagerTests,
                                         public ::testing::WithParamInterface<int> {};

TEST_P(QJDataProtectionManagerBootTests, StartingLockedThenTheFirstUnlock) {
    // Locked or still locking, with no unlock since boot: both must start as unavailable with one
    // transaction held.
    pvsim::KeyBag::setBootState(GetParam(), false);
    start();
    EXPECT_EQ(transactions(), 1u);
    Heard heard;
    client(heard);
    EXPECT_EQ(heard, (Heard{kUnavailable, kNotUnlocked})); // the kept data, at once
    EXPECT_EQ(fManager->syncgetDataAvailability(), 0);
    EXPECT_FALSE(fManager->syncgetDeviceUnlockedSinceFirstBoot());

    lockState(PVKeyBag::kLockStateUnlocked); // also the first unlock
    // One unlock yields two posts, because the lock state and the first unlock are observed
    // separately.
    EXPECT_EQ(heard, (Heard{kUnavailable, kNotUnlocked, kAvailable, kUnlocked}));
    lockState(PVKeyBag::kLockStateUnlocked);
    EXPECT_EQ(heard.size(), 4u) << "a second unlock posts nothing";
    EXPECT_TRUE(fManager->syncgetDeviceUnlockedSinceFirstBoot());
}

INSTANTIATE_TEST_SUITE_P(LockedAtBoot, QJDataProtectionManagerBootTests,
                         ::testing::Values(PVKeyBag::kLockStateLocking, PVKeyBag::kLockStateLocked));

TEST_F(QJDataProtectionManagerTests, OnlyTheLockedStateMakesDataUnavailable) {
    start();
    Heard heard;
    client(heard, true, false);
    EXPECT_EQ(heard, (Heard{kAvailable}));
    // Locking is ignored once the service runs, although a start in that state counts as locked.
    lockState(PVKeyBag::kLockStateLocking);
    EXPECT_EQ(heard, (Heard{kAvailable}));
    EXPECT_EQ(transactions(), 0u);

    lockState(PVKeyBag::kLockStateLocked);
    lockState(PVKeyBag::kLockStateLocked);
    EXPECT_EQ(heard, (Heard{kAvailable, kUnavailable, kUnavailable})) << "each lock posts again";
    EXPECT_EQ(transactions(), 1u) << "the transaction is replaced, not added to";

    lockState(PVKeyBag::kLockStateUnlocked);
    lockState(PVKeyBag::kLockStateUnlocked);
    EXPECT_EQ(heard, (Heard{kAvailable, kUnavailable, kUnavailable, kAvailable}));
}

TEST_F(QJDataProtectionManagerTests, TheLockedTransactionEndsOneSecondAfterTheUnlock) {
    start();
    lockState(PVKeyBag::kLockStateLocked);
    EXPECT_EQ(transactions(), 1u);
    lockState(PVKeyBag::kLockStateUnlocked);
    EXPECT_EQ(transactions(), 1u);
    // 0.999 s is just short of the one-second delay and the further 0.001 s reaches it, which pins
    // the release to the boundary.
    clock.advance(0.999);
    EXPECT_EQ(transactions(), 1u);
    clock.advance(0.001);
    EXPECT_EQ(transactions(), 0u);
}

TEST_F(QJDataProtectionManagerTests, NoTransactionWhenTheSettingIsOff) {
    // Set before start, since a locked start already reads the setting. Availability must behave
    // as usual without the transaction.
    QJDaemonSettings::instance()->set(QJDataProtectionManager::kLockedTransactionSetting, false);
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, true);
    start();
    Heard heard;
    client(heard, true, false);
    EXPECT_EQ(heard, (Heard{kUnavailable}));
    EXPECT_EQ(transactions(), 0u);
    lockState(PVKeyBag::kLockStateUnlocked);
    lockState(PVKeyBag::kLockStateLocked);
    EXPECT_EQ(heard, (Heard{kUnavailable, kAvailable, kUnavailable}));
    EXPECT_EQ(transactions(), 0u);
    // The settings object is shared by the process, so the override could otherwise carry over
    // into later tests.
    QJDaemonSettings::instance()->clear(QJDataProtectionManager::kLockedTransactionSetting, -1);
}

TEST_F(QJDataProtectionManagerTests, ADeviceUnlockedBeforeTheStartAnnouncesItAtOnce) {
    start();
    Heard heard;
    client(heard, false, true);
    EXPECT_EQ(heard, (Heard{kUnlocked}));
    // The first-unlock observation went away during construction: a late first-unlock post is not heard.
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    lockState(PVKeyBag::kLockStateUnlocked);
    EXPECT_EQ(heard, (Heard{kUnlocked}));
}

TEST_F(QJDataProtectionManagerTests, ARebroadcastResendsTheCurrentAvailability) {
    start();
    Heard heard;
    client(heard, true, false);
    // The state has not changed, yet the same value must be heard a second time.
    fManager->postDataAvailability();
    pvtest::drain();
    EXPECT_EQ(heard, (Heard{kAvailable, kAvailable}));
    // A reply comes back on the caller's silo, to the delegate it registered.
    auto delegate = std::make_shared<QJNotifierClientAdapter>(nullptr);
    fManager->registerDelegate(delegate, fUniverse->silo());
    // Neither 0 nor 1, so a reply that did not come would show. The lambda captures locals by
    // reference, so the drain must finish before they are read.
    int32_t answered = -1;
    bool onCallerSilo = false;
    fManager->fetchDataAvailabilityWithReply([&](int32_t availability) {
        answered = availability;
        onCallerSilo = std::static_pointer_cast<QJDispatchSilo>(fUniverse->silo())->queue()->isCurrent();
    });
    pvtest::drain();
    EXPECT_EQ(answered, 1);
    EXPECT_TRUE(onCallerSilo);
}

TEST_F(QJDataProtectionManagerTests, ADeviceWithoutContentProtectionStaysAvailable) {
    pvsim::KeyBag::setFormattedForContentProtection(false);
    // Locked and not unlocked since boot, yet the key bag's state must be disregarded: 1 is heard
    // for both notifications, and the later lock finds nobody observing.
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    start();
    Heard heard;
    client(heard);
    EXPECT_EQ(heard, (Heard{kAvailable, kUnlocked}));
    lockState(PVKeyBag::kLockStateLocked);
    EXPECT_EQ(heard.size(), 2u);
    EXPECT_EQ(transactions(), 0u);
}

TEST_F(QJDataProtectionManagerTests, AnUnreadableLockStateCountsAsAvailable) {
    pvsim::KeyBag::setLockStateError(-3);
    start();
    EXPECT_TRUE(log.contains("Failed to determine lock state: -3"));
    EXPECT_EQ(fManager->syncgetDataAvailability(), 1);
    // Clearing the error alone does not make the manager read again; the lock notification does,
    // and the answer goes from 1 to 0.
    pvsim::KeyBag::setLockStateError(0);
    lockState(PVKeyBag::kLockStateLocked); // the next change corrects it
    EXPECT_EQ(fManager->syncgetDataAvailability(), 0);
}

} // namespace
