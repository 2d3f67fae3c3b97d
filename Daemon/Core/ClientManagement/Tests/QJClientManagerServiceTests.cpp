// The service "QJClientManager" through the vendor's proxies, and a real client session over the
// registration socket.
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCache.h"
#include "Daemon/Core/ClientManagement/QJClientManagerAdapter.h"
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/ClientManagement/QJStatusBarIconManager.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/IPC/Tests/QJConnectionTestSupport.h"

#include <cerrno>
#include <mutex>
#include <unistd.h>
#include <vector>

using namespace qjtest;

namespace {

class ClientManagerService : public ::testing::Test {
protected:
    void SetUp() override {
        QJClientManagerAdapter::registerServiceClass();
        QJDaemonStatusAdapter::registerServiceClass();
        QJClientAuthorizationCache::registerServiceClass();
        // The client manager takes its icon manager when it starts, below: the real class must be the
        // registered one by then, not a double that an earlier test of the program registered.
        QJStatusBarIconManagerAdapter::registerServiceClass();
        qjtest::setLocationServices(true);
        fService = fVendor->proxyForService<QJClientManagerProtocol>("QJClientManager");
        ASSERT_TRUE(fService);
        pvtest::drain();
    }
    void TearDown() override {
        fVendor->retireAllServices();
        pvtest::drain();
    }
    pvtest::TemporaryRoot fRoot;
    pvtest::VirtualClockScope fClock;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("ClientManagerCallerSilo"), fVendor);
    std::shared_ptr<QJClientManagerProtocol> fService;
};

} // namespace

TEST_F(ClientManagerService, OperationsReachTheClientManagerOnItsSilo) {
    const Name app = Name::fromBundleIdentifier("com.example.service");
    EXPECT_EQ(fService->syncgetClientStaticRegistrationResult(app),
              kQJClientRegistrationResultFailedUnavailable);
    EXPECT_TRUE(fService->syncgetSetClientAuthorizationStatusEntity(
        app, kQJClientAuthorizationStatusAuthorizedAlways, "test"));
    EXPECT_EQ(fService->syncgetClientEffectiveRegistrationResult(app),
              kQJClientRegistrationResultAllowedAlways);
    EXPECT_EQ(fService->syncgetRegistrationResultToAuthorizationStatus(7),
              kQJClientAuthorizationStatusDenied);
    EXPECT_TRUE(fService->syncgetHasAuthorizedClients());
    EXPECT_FALSE(fService->syncgetNonSystemLocationClientKey());
    EXPECT_FALSE(fService->syncgetZadivudEvIvovAZivIviverAzoderizOrodod());
    EXPECT_FALSE(fService->syncgetHasClientByNamePid(app, 1));
    fService->setPurposeForClient(PVString::create("why"), app);
    PVDictionaryRef clients = fService->syncgetCopyClients();
    ASSERT_TRUE(clients);
    auto record = PVCast<PVDictionary>(clients->valueForKey("com.example.service"));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->valueForKey("Purpose"));

    // The region services' convenience calls record the use through the notifier client.
    std::unique_ptr<QJClientManager_Type::Client> client;
    fUniverse->silo()->sync([&] {
        client = QJClientManager_Type::Client::create(nullptr, nullptr, fUniverse);
        client->setClientsRegionOfType(app, 1, true);
        client->setClientsSignificantLocationChange(app, true);
    });
    pvtest::drain();
    record = PVCast<PVDictionary>(fService->syncgetCopyClients()->valueForKey("com.example.service"));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->valueForKey("FenceTimeStarted"));
    EXPECT_TRUE(record->valueForKey("SignificantTimeStarted"));
    fUniverse->silo()->sync([&] { client.reset(); });
}

TEST_F(ClientManagerService, ARegionTypeOtherThanBeaconOrCircularIsABrokenInvariant) {
    EXPECT_DEATH(
        {
            QJClientManagerAdapter adapter;
            adapter.setClientsRegionOfTypeTo(QJNotifierData::copyOf(Name()), 2, true);
        },
        "assertion failure in .*setClientsRegionOfTypeTo");
}

// Whether a session of this process over the registration socket reaches the client manager behind
// service, named by the peer captured at accept, and leaves it again.
void expectARealSessionComesAndGoes(const std::shared_ptr<QJClientManagerProtocol>& service) {
    auto peerQueue = PVDispatchQueue::createSerial("test.peer");
    QJConnection* peer = nullptr;
    onQueue(peerQueue, [&] {
        peer = new QJConnection("com.veltrix.vantaged.registration", peerQueue);
        peer->start();
        peer->sendMessage(
            std::make_shared<QJConnectionMessage>("LocationManager/kQJConnectionMessageWatchdog"));
    });
    pvtest::drain();
    // The peer is this very process: its key is this executable's.
    const Name self = Name::fromExecutablePath(QJCommonGetExecutablePathForPid(getpid()));
    EXPECT_TRUE(service->syncgetHasClientByNamePid(self, getpid()));
    onQueue(peerQueue, [&] { peer->deferredDelete(); });
    pvtest::drain();
    EXPECT_FALSE(service->syncgetHasClientByNamePid(self, getpid()));
}

TEST_F(ClientManagerService, ARealSessionIsNamedByThePeerCapturedAtAccept) {
    expectARealSessionComesAndGoes(fService);
}

TEST_F(ClientManagerService, AServiceStartedAgainAfterItsRetirementServesAsTheFirstDid) {
    // The first start's manager was shut down by the retirement: a later start must not adapt it, and
    // it stores nothing any more (its changes since the last store go with it).
    fService->setPurposeForClient(PVString::create("why"), Name::fromBundleIdentifier("com.example.old"));
    fService.reset();
    fVendor->retireAllServices();
    pvtest::drain();
    const std::string file =
        QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault) + "clients.plist";
    unlink(file.c_str());
    fClock.advance(601);
    pvtest::drain();
    EXPECT_NE(access(file.c_str(), F_OK), 0) << "the shut-down manager's store timer wrote " << file;
    auto vendor = QJServiceVendor::create();
    auto service = vendor->proxyForService<QJClientManagerProtocol>("QJClientManager");
    ASSERT_TRUE(service);
    pvtest::drain();
    expectARealSessionComesAndGoes(service);

    std::atomic<int> resets{0};
    auto universe = std::make_shared<QJIntersiloUniverse>(fUniverse->silo(), vendor);
    std::unique_ptr<QJClientManager_Type::Client> client;
    fUniverse->silo()->sync([&] {
        client = QJClientManager_Type::Client::create(
            [](int, const QJClientManager_Type::Notification& n,
               const QJClientManager_Type::NotificationData&, void* counter) {
                if (n == QJClientManager_Type::kNotificationClientsReset)
                    ++*static_cast<std::atomic<int>*>(counter);
            },
            &resets, universe);
        client->registerForNotification(QJClientManager_Type::kNotificationClientsReset);
    });
    pvtest::drain();
    service->syncgetResetClients();
    pvtest::drain();
    EXPECT_EQ(resets.load(), 1) << "the new start's notifications reach its clients";
    fClock.advance(301); // the reset's keep-alive transaction ends
    fUniverse->silo()->sync([&] { client.reset(); });
    vendor->retireAllServices();
    pvtest::drain();
}

// The service's end closes the registration listener: a connection attempt after it is not taken in.
TEST_F(ClientManagerService, AfterTheServiceEndsTheRegistrationServiceAcceptsNoConnection) {
    fService.reset();
    fVendor->retireServiceWithName("QJClientManager");
    pvtest::drain();
    auto peerQueue = PVDispatchQueue::createSerial("test.peer");
    std::atomic<bool> disconnected{false};
    QJConnection* peer = nullptr;
    onQueue(peerQueue, [&] {
        peer = new QJConnection("com.veltrix.vantaged.registration", peerQueue);
        peer->setDisconnectionHandler([&] { disconnected = true; });
        peer->start();
        peer->sendMessage(
            std::make_shared<QJConnectionMessage>("LocationManager/kQJConnectionMessageWatchdog"));
    });
    EXPECT_TRUE(pvtest::waitUntil([&] { return disconnected.load(); }));
    onQueue(peerQueue, [&] { peer->deferredDelete(); });
    pvtest::drain();
}

// The client manager's reset reaches the status bar icon manager through its own registration: the
// shown flags and their stored setting are cleared.
TEST_F(ClientManagerService, AResetOfTheClientsClearsTheStatusBarIconFlags) {
    auto icon = fVendor->proxyForService<QJStatusBarIconManagerProtocol>("QJStatusBarIconManager");
    ASSERT_TRUE(icon);
    pvtest::drain();
    icon->setStatusBarIconForEntityClassVisible(QJStatusBarIconManager_Type::kEntityClassSystemService, true);
    pvtest::drain();
    ASSERT_TRUE(
        icon->syncgetStatusBarIconForEntityClass(QJStatusBarIconManager_Type::kEntityClassSystemService));
    PVTypeRef stored;
    ASSERT_TRUE(QJDaemonSettings::instance()->get("StatusBarIconStates", stored));
    EXPECT_TRUE(fService->syncgetResetClients());
    pvtest::drain();
    EXPECT_FALSE(
        icon->syncgetStatusBarIconForEntityClass(QJStatusBarIconManager_Type::kEntityClassSystemService));
    EXPECT_FALSE(icon->syncgetStatusBarIconForEntityClass(QJStatusBarIconManager_Type::kEntityClassHabitra));
    EXPECT_FALSE(QJDaemonSettings::instance()->get("StatusBarIconStates", stored));
    fClock.advance(301); // the reset's keep-alive transaction ends
    pvtest::drain();
}

// A setter a caller waits for answers only once the clients store is written; when the write fails it
// answers false and nothing in memory (nor in the file) holds the change.
TEST_F(ClientManagerService, ChangesThatCannotBeStoredAreRefusedAndForgotten) {
    const Name kept = Name::fromBundleIdentifier("com.example.kept");
    const Name lost = Name::fromBundleIdentifier("com.example.lost");
    ASSERT_TRUE(fService->syncgetSetClientAuthorizationStatusEntity(
        kept, kQJClientAuthorizationStatusAuthorizedWhenInUse, "test"));
    const std::string file = fRoot.path("var/root/Library/Caches/vantaged/clients.plist");
    PVDataRef before = PVDataCreateWithContentsOfFile(file, 1 << 20);
    ASSERT_TRUE(before);
    pvsim::AtomicWrites::setFailureCheck([](const std::string&) { return ENOSPC; });
    EXPECT_FALSE(fService->syncgetSetClientAuthorizationStatusEntity(
        lost, kQJClientAuthorizationStatusAuthorizedAlways, "test"));
    EXPECT_FALSE(fService->syncgetSetClientAuthorizationStatusEntity(kept, kQJClientAuthorizationStatusDenied,
                                                                     "test"));
    EXPECT_FALSE(fService->syncgetSetClientBackgroundIndicatorEnabledEntity(kept, false, "test"));
    EXPECT_FALSE(fService->syncgetResetClients());
    pvsim::AtomicWrites::setFailureCheck(nullptr);
    EXPECT_EQ(fService->syncgetClientStaticRegistrationResult(lost),
              kQJClientRegistrationResultFailedUnavailable);
    EXPECT_EQ(fService->syncgetClientStaticRegistrationResult(kept),
              kQJClientRegistrationResultAllowedWhenInUse);
    PVDictionaryRef clients = fService->syncgetCopyClients();
    ASSERT_TRUE(clients);
    EXPECT_FALSE(clients->valueForKey("com.example.lost"));
    auto record = PVCast<PVDictionary>(clients->valueForKey("com.example.kept"));
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->valueForKey("BackgroundIndicatorEnabled"));
    PVDataRef after = PVDataCreateWithContentsOfFile(file, 1 << 20);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->vector(), before->vector());
    fClock.advance(301); // the refused reset's keep-alive transaction ends with the test
    pvtest::drain();
}

// Only the location-services state stays as the kind's last data: a service that registers after a
// reset (or a restriction or authorization change) must not hear of it as if it had just happened.
TEST_F(ClientManagerService, OnlyTheLocationServicesStateReachesALateRegistrant) {
    fService->syncgetResetClients();
    pvtest::drain();
    struct Heard {
        std::mutex mutex;
        std::vector<QJClientManager_Type::Notification> kinds;
    } heard;
    std::unique_ptr<QJClientManager_Type::Client> client;
    fUniverse->silo()->sync([&] {
        client = QJClientManager_Type::Client::create(
            [](int, const QJClientManager_Type::Notification& n, const QJClientManager_Type::NotificationData&,
               void* context) {
                auto* state = static_cast<Heard*>(context);
                std::lock_guard<std::mutex> lock(state->mutex);
                state->kinds.push_back(n);
            },
            &heard, fUniverse);
        for (QJClientManager_Type::Notification n :
             {QJClientManager_Type::kNotificationClientsReset, QJClientManager_Type::kNotificationClientRemoved,
              QJClientManager_Type::kNotificationClientAuthorizationChanged,
              QJClientManager_Type::kNotificationLocationServicesEnabledStatus,
              QJClientManager_Type::kNotificationLocationRestricted})
            client->registerForNotification(n);
    });
    pvtest::drain();
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        EXPECT_EQ(heard.kinds, (std::vector<QJClientManager_Type::Notification>{
                             QJClientManager_Type::kNotificationLocationServicesEnabledStatus}));
    }
    fClock.advance(301); // the reset's keep-alive transaction ends
    fUniverse->silo()->sync([&] { client.reset(); });
    pvtest::drain();
}
