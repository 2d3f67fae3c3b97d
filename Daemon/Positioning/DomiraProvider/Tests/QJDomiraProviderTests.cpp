// The home-accessory provider over the simulated Bluetooth LE sources, on the virtual clock: power from
// the three sources (kept for late clients), scans only with interest, both scans started and stopped,
// single and batched notifications every 56.25 ms, what is dropped with which line, the type mapping,
// scan failures, and the shutdown.
#include "Daemon/Positioning/DomiraProvider/QJDomiraProvider.h"
#include "Daemon/Positioning/DomiraProvider/QJDomiraProviderAdapter.h"

#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Bluetooth/PVCentralManager.h"
#include "Platform/Bluetooth/PVDomiraScanner.h"
#include "Platform/Bluetooth/PVProximitySim.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_domira_provider_tests {

namespace {

using Type = QJDomiraProvider_Type;
using Bytes = std::vector<uint8_t>;

// Collects what the clients hear. Notifications arrive on the client silo while the test reads
// from its own thread, so each access to the list takes the mutex.
struct Heard {
    std::mutex mutex;
    std::vector<std::pair<Type::Notification, Type::NotificationData>> all;
    // Returns copies in order of arrival, so a test can look at them without holding the lock
    // while more notifications come in.
    std::vector<Type::NotificationData> of(Type::Notification n) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Type::NotificationData> out;
        for (auto& [kind, data] : all)
            if (kind == n)
                out.push_back(data);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        all.clear();
    }
};

// The context is the raw pointer that listen() passed at creation, so the Heard object has to
// outlive every client that was given it.
void onDomira(int, const Type::Notification& n, const Type::NotificationData& data, void* context) {
    auto* heard = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> lock(heard->mutex);
    heard->all.emplace_back(n, data);
}

// A valid 17-byte form whose first identifier byte, at offset 5, can be chosen, so that a test can
// tell accessories apart in what the clients receive.
Bytes manufacturerData(uint8_t firstIdentifierByte = 1) {
    return {0x4C, 0x00, 0x06, 0x2D, 0x00, firstIdentifierByte, 2, 3, 4, 5, 6, 0x05,
            0x00, 0x01, 0x02, 0x09, 0x02};
}

PVDictionaryRef manufacturerAdvertisement(const Bytes& bytes) {
    return PVDictionary::create({{kPVDomiraAdvertisementManufacturerDataKey, PVData::create(bytes)}});
}

// Service data is nested one level deeper than manufacturer data: a dictionary from service UUID
// to bytes sits under the advertisement's key.
PVDictionaryRef serviceAdvertisement(const Bytes& bytes) {
    return PVDictionary::create(
        {{kPVAdvertisementDataServiceDataKey, PVDictionary::create({{"FED4", PVData::create(bytes)}})}});
}

// The simulated radio is reached through static calls and belongs to no single test, so its
// states, journals and scanners are cleared both before and after each one.
void resetRadio() {
    pvsim::Bluetooth::reset();
    pvsim::Bluetooth::resetDomiraScanners();
    pvsim::Bluetooth::resetCentralManagers();
    pvsim::Bluetooth::resetProximity();
}

class QJDomiraProviderTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        resetRadio();
        pvsim::Bluetooth::setPowered(true);
        // The class has to be registered before a test asks the vendor for the service by name.
        // Repeating this for each test is harmless, as only the first call registers.
        QJDomiraProviderAdapter::registerServiceClass();
    }
    void TearDown() override {
        // The clients go first, and the drain lets their departure reach a provider that is still
        // running. Only then are the services retired, which shuts the provider down, and the
        // radio is reset last, when nothing should be using it.
        fClients.clear();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        resetRadio();
    }

    std::shared_ptr<QJDomiraProviderAdapter> adapter() {
        // The cast gives null if the vendor has no such service or one of another class, which is
        // why the tests assert the result. The drain lets the new provider start and take in the
        // first state reports, so a test begins from a settled state.
        auto a = std::dynamic_pointer_cast<QJDomiraProviderAdapter>(
            fVendor->getServiceWithName(Type::kServiceName));
        pvtest::drain();
        return a;
    }
    // A client registered for the kinds given.
    Type::Client& listen(std::initializer_list<Type::Notification> kinds) {
        // The client is owned by fClients. The reference returned stays valid when later calls
        // grow the vector, because the vector moves the pointers and not the clients.
        fClients.push_back(Type::Client::create(&onDomira, fHeard.get(), fUniverse));
        for (auto n : kinds)
            fClients.back()->registerForNotification(n);
        pvtest::drain();
        return *fClients.back();
    }
    std::shared_ptr<QJDomiraProviderProtocol> proxy() {
        // Made at first use and then kept. A test that changes the vendor has to reset it, or
        // calls would go on to the old service.
        if (!fProxy)
            fProxy = fVendor->proxyForService<QJDomiraProviderProtocol>(Type::kServiceName);
        return fProxy;
    }
    void onProvider(std::function<void(QJDomiraProvider&)> work) {
        // The call returns only after the block has run on the provider's silo, so callers may
        // capture locals by reference and read them straight afterwards. A failed assertion here
        // leaves this helper only, not the calling test.
        ASSERT_TRUE(proxy()->syncgetDoSyncOnDomiraProvider([&](QJDomiraProvider* p) { work(*p); }));
    }
    std::vector<bool> powers() {
        std::vector<bool> out;
        for (auto& d : fHeard->of(Type::kNotificationPower))
            out.push_back(d.powered);
        return out;
    }
    double nextFire() {
        double t = 0;
        onProvider([&](QJDomiraProvider& p) { t = p.batchTimerNextFireTime(); });
        return t;
    }

    // Members are initialised in the order of declaration, and the universe is built from the silo
    // and the vendor, so both must stay above it. Destruction runs the other way, so the clients
    // go before the Heard object they point to.
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    QJSiloRef fClientSilo = QJDispatchSilo::create("DomiraClientSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(fClientSilo, fVendor);
    std::shared_ptr<Heard> fHeard = std::make_shared<Heard>();
    std::vector<std::unique_ptr<Type::Client>> fClients;
    std::shared_ptr<QJDomiraProviderProtocol> fProxy;
};

TEST_F(QJDomiraProviderTests, PowerComesFromTheThreeSourcesAtEveryStateReportAndIsKeptForLateClients) {
    pvsim::Bluetooth::setPowered(false);
    ASSERT_TRUE(adapter());
    listen({Type::kNotificationPower}); // after the sources reported: the kept power
    EXPECT_EQ(powers(), std::vector<bool>{false});
    fHeard->clear();
    // Any central state but powered off is power, whatever the proximity framework says.
    pvsim::Bluetooth::setCentralManagerState(kPVCentralManagerStateUnauthorized);
    pvtest::drain();
    pvsim::Bluetooth::setCentralManagerState(kPVCentralManagerStatePoweredOff);
    pvsim::Bluetooth::setProximityState(pvsim::Bluetooth::ProximityObject::kStateTracker,
                                        kPVProximityStatePoweredOn);
    pvsim::Bluetooth::setDomiraScannerState(kPVDomiraScannerStatePoweredOn);
    pvtest::drain();
    pvsim::Bluetooth::setDomiraScannerState(kPVDomiraScannerStatePoweredOff);
    pvsim::Bluetooth::setDomiraScannerState(kPVDomiraScannerStatePoweredOff); // unchanged: published again
    pvtest::drain();
    // In order: the unauthorized central gives true; the central switched off gives false; the
    // state tracker alone being on is not enough, so false again; with the scanner on as well it
    // is true; then each of the two scanner-off reports gives false. With the central off, power
    // needs the other two sources together.
    EXPECT_EQ(powers(), (std::vector<bool>{true, false, false, true, false, false}));
}

TEST_F(QJDomiraProviderTests, AScanWithOnlyPowerClientsDoesNothing) {
    ASSERT_TRUE(adapter());
    listen({Type::kNotificationPower});
    pvtest::LogCapture log;
    // A registration for power does not count as interest, so the request is dropped before the
    // scanner, the central or the batch timer is touched. The checks below look at all three.
    proxy()->startDomiraScanWithPolicy(2);
    pvtest::drain();
    EXPECT_TRUE(log.contains("#Warning Got a request for a scan but no one is interested. Ignoring"));
    EXPECT_TRUE(pvsim::Bluetooth::domiraScanJournal().empty());
    EXPECT_TRUE(pvsim::Bluetooth::centralScanJournal().empty());
    EXPECT_EQ(nextFire(), kQJTimerNever);
}

TEST_F(QJDomiraProviderTests,
       AScanStartsBothSourcesAndTheLastAccessoryClientStopsItEvenWithPowerClientsLeft) {
    ASSERT_TRUE(adapter());
    listen({Type::kNotificationPower});
    Type::Client& accessories = listen({Type::kNotificationDevices});
    pvtest::LogCapture log;
    // 0x1FF has a ninth bit set. The adapter masks it away, and the scanner receives a duty cycle
    // of 255.
    proxy()->startDomiraScanWithPolicy(0x1FF); // the low 8 bits
    pvtest::drain();
    auto scans = pvsim::Bluetooth::domiraScanJournal();
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].what, "start");
    // The daemon's type 1 is the framework's type 0, and the journal records the framework's
    // number.
    EXPECT_EQ(scans[0].type, 0); // accessory type 1
    EXPECT_EQ(scans[0].dutyCycle, 255u);
    auto central = pvsim::Bluetooth::centralScanJournal();
    ASSERT_EQ(central.size(), 1u);
    EXPECT_EQ(central[0].services, std::vector<std::string>{"FED4"});
    const auto& options = *central[0].options;
    // Both start at zero, so a value that could not be read fails the expectations below instead
    // of passing by chance.
    int32_t window = 0, interval = 0;
    options.valueForKeyAs<PVNumber>(kPVCentralManagerScanOptionScanWindowKey)->getSInt32(window);
    options.valueForKeyAs<PVNumber>(kPVCentralManagerScanOptionScanIntervalKey)->getSInt32(interval);
    EXPECT_EQ(window, 30);
    EXPECT_EQ(interval, 60);
    EXPECT_EQ(options.valueForKey(kPVCentralManagerScanOptionAllowDuplicatesKey), PVBoolean::trueValue());
    EXPECT_EQ(options.valueForKey(kPVCentralManagerScanOptionPrivilegedDaemonKey), PVBoolean::trueValue());
    // The period is (30 + 60) x 0.625 ms = 56.25 ms. The virtual clock has not moved since the
    // start, so the first batch is due exactly one period from now.
    EXPECT_DOUBLE_EQ(nextFire(), clock.absoluteTime() + 0.05625);
    EXPECT_TRUE(log.contains("Started scanning for Domira 2.0 devices for type 0"));

    // A second start asks again, here for the second type (framework type 1), through a block.
    onProvider([](QJDomiraProvider& p) { p.startScan(3, Type::kDomiraTypeSecond); });
    pvtest::drain();
    scans = pvsim::Bluetooth::domiraScanJournal();
    // A repeated start is passed on to both sources, not swallowed because a scan is already
    // running. The journals therefore grow to two starts each.
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[1].type, 1);
    EXPECT_EQ(scans[1].dutyCycle, 3u);
    EXPECT_EQ(pvsim::Bluetooth::centralScanJournal().size(), 2u);

    // The client for power is still registered. Interest counts only notifications 1 and 2, so it
    // falls to zero here and the scan stops.
    accessories.unregisterForNotification(Type::kNotificationDevices);
    pvtest::drain();
    scans = pvsim::Bluetooth::domiraScanJournal();
    // Two starts and now two stops: stopping covers both accessory types, the second before the
    // first, whichever was started last.
    ASSERT_EQ(scans.size(), 4u);
    EXPECT_EQ(scans[2].what + std::to_string(scans[2].type), "stop1");
    EXPECT_EQ(scans[3].what + std::to_string(scans[3].type), "stop0");
    EXPECT_EQ(pvsim::Bluetooth::centralScanJournal().back().what, "stop");
    EXPECT_EQ(pvsim::Bluetooth::scanningDomiraScanners() + pvsim::Bluetooth::scanningCentralManagers(), 0u);
    EXPECT_EQ(nextFire(), kQJTimerNever);
}

// Micro-location registers for the batches and asks for the scan at once, through two proxies: the
// registration arrives first, so the scan starts.
TEST_F(QJDomiraProviderTests, ARegistrationAndAStartSentTogetherStartTheScan) {
    ASSERT_TRUE(adapter());
    // The client is made by hand because listen() drains after registering. That would settle the
    // registration before the start is sent and hide the order this test is about.
    fClients.push_back(Type::Client::create(&onDomira, fHeard.get(), fUniverse));
    fClients.back()->registerForNotification(Type::kNotificationDevices);
    proxy()->startDomiraScanWithPolicy(2);
    pvtest::drain();
    EXPECT_EQ(pvsim::Bluetooth::scanningDomiraScanners(), 1u);
    EXPECT_EQ(pvsim::Bluetooth::scanningCentralManagers(), 1u);
}

TEST_F(QJDomiraProviderTests, EachAdvertisementAtOnceAndTheBatchEvery56Point25Milliseconds) {
    ASSERT_TRUE(adapter());
    // One client takes both kinds, so the same two accessories must show up singly at once and
    // together in the batch.
    listen({Type::kNotificationDevice, Type::kNotificationDevices});
    proxy()->startDomiraScanWithPolicy(2);
    pvtest::drain();
    pvsim::Bluetooth::advertiseDomiraAccessory("A", manufacturerAdvertisement(manufacturerData(0xA1)),
                                               PVNumber::createSInt32(-60), 0);
    // The nine service-data bytes are the identifier from 0xB1 to 6, category 1 and status 0. The
    // null signal strength stands for an advertisement that reports none.
    pvsim::Bluetooth::advertisePeripheral("B", {"FED4"}, serviceAdvertisement({0xB1, 2, 3, 4, 5, 6, 1, 0, 0}),
                                          nullptr);
    pvtest::drain();
    auto singles = fHeard->of(Type::kNotificationDevice);
    ASSERT_EQ(singles.size(), 2u);
    ASSERT_TRUE(singles[0].device && singles[1].device);
    EXPECT_EQ(singles[0].device->rssi, -60);
    // Exact equality works because the virtual clock stands still until the test advances it.
    EXPECT_EQ(singles[0].device->timestamp, clock.absoluteTime());
    EXPECT_EQ(singles[0].device->accessoryType, Type::kDomiraTypeFirst);
    EXPECT_EQ(singles[1].device->protocolVersion, Type::kOvraVersionServiceData);
    EXPECT_EQ(singles[1].device->rssi, 0); // none reported
    // The batch waits for the timer, and no time has passed yet.
    EXPECT_TRUE(fHeard->of(Type::kNotificationDevices).empty());

    clock.advance(QJDomiraProvider::kBatchPeriod);
    auto batches = fHeard->of(Type::kNotificationDevices);
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].devices.size(), 2u);
    // The batch keeps the order of arrival across both sources: the manufacturer form first, then
    // the service-data form.
    EXPECT_EQ(batches[0].devices[0].truncatedIdentifier[0], 0xA1);
    EXPECT_EQ(batches[0].devices[1].truncatedIdentifier[0], 0xB1);
    // Publishing empties the buffer, so an accessory is not sent again with the next batch.
    onProvider([](QJDomiraProvider& p) { EXPECT_EQ(p.bufferedDevices(), 0u); });

    // An empty buffer publishes nothing and the timer goes on.
    const double before = nextFire();
    clock.advance(QJDomiraProvider::kBatchPeriod);
    EXPECT_EQ(fHeard->of(Type::kNotificationDevices).size(), 1u);
    // The timer repeats by whole periods, so its next time moves on by exactly one even when there
    // was nothing to publish.
    EXPECT_DOUBLE_EQ(nextFire(), before + QJDomiraProvider::kBatchPeriod);
}

// The radio hears a service UUID in either letter case; the advertisement's data under that spelling is
// the accessory's, not an advertisement without data.
TEST_F(QJDomiraProviderTests, ServiceDataIsFoundWhateverTheLetterCaseOfItsUUID) {
    ASSERT_TRUE(adapter());
    listen({Type::kNotificationDevice});
    proxy()->startDomiraScanWithPolicy(2);
    pvtest::drain();
    const Bytes bytes{0xC1, 2, 3, 4, 5, 6, 1, 0, 0};
    // Both the advertised service and the key of its data are in small letters, while the provider
    // scans for "FED4". A lookup by the exact capital spelling would miss the bytes and drop the
    // accessory as one without data.
    pvsim::Bluetooth::advertisePeripheral(
        "C", {"fed4"},
        PVDictionary::create(
            {{kPVAdvertisementDataServiceDataKey, PVDictionary::create({{"fed4", PVData::create(bytes)}})}}),
        PVNumber::createSInt32(-70));
    pvtest::drain();
    auto singles = fHeard->of(Type::kNotificationDevice);
    ASSERT_EQ(singles.size(), 1u);
    ASSERT_TRUE(singles[0].device);
    EXPECT_EQ(singles[0].device->truncatedIdentifier[0], 0xC1);
    EXPECT_EQ(singles[0].device->rssi, -70);
}

TEST_F(QJDomiraProviderTests, InvalidAdvertisementsAreDroppedWithTheirLines) {
    ASSERT_TRUE(adapter());
    // Listening to both kinds shows that a refused advertisement reaches neither the single
    // notification nor the buffer.
    listen({Type::kNotificationDevice, Type::kNotificationDevices});
    proxy()->startDomiraScanWithPolicy(2);
    pvtest::drain();
    // The provider writes to the legacy log as well. The counts below are exact, so the capture is
    // narrowed to one subsystem and category to keep a line from being counted twice.
    pvtest::LogCapture log({.subsystem = "com.veltrix.vantaged.Utility", .category = "Utility"});
    Bytes badCompany = manufacturerData();
    // With its two company bytes swapped the form reads as company 0x4C00 (19456) and not 0x004C
    // (76), while everything else in it stays valid.
    badCompany[0] = 0x00;
    badCompany[1] = 0x4C;
    pvsim::Bluetooth::advertiseDomiraAccessory("A", PVDictionary::create({}), nullptr, 0);
    pvsim::Bluetooth::advertiseDomiraAccessory(
        "A", PVDictionary::create({{kPVDomiraAdvertisementManufacturerDataKey, PVNumber::createSInt32(1)}}),
        nullptr, 0);
    // Sixteen zero bytes, one too few for the form. The round brackets matter: with braces this
    // would be a vector of the two bytes 16 and 0.
    pvsim::Bluetooth::advertiseDomiraAccessory("A", manufacturerAdvertisement(Bytes(16, 0)), nullptr, 0);
    pvsim::Bluetooth::advertiseDomiraAccessory("A", manufacturerAdvertisement(badCompany), nullptr, 0);
    pvsim::Bluetooth::advertisePeripheral("B", {"FED4"}, PVDictionary::create({}),
                                          nullptr); // no service data
    // The length is right and the status is 0, so the zero category is what gets this one refused.
    pvsim::Bluetooth::advertisePeripheral("B", {"FED4"}, serviceAdvertisement({1, 2, 3, 4, 5, 6, 0, 0, 0}),
                                          nullptr);
    pvtest::drain();
    // Runs one batch period, so an accessory that had wrongly been buffered would be published and
    // seen by the checks below.
    clock.advance(QJDomiraProvider::kBatchPeriod);
    EXPECT_TRUE(fHeard->of(Type::kNotificationDevice).empty());
    EXPECT_TRUE(fHeard->of(Type::kNotificationDevices).empty());
    // Three of the six advertisements carry no usable bytes, and this line is expected for two of
    // them.
    EXPECT_EQ(log.count("#Warning Got a device notification but not device data"), 2u);
    EXPECT_EQ(log.count("#Warning Found invalid Domira device. Data length was invalid"), 1u);
    // The colon and space end the text on purpose: the line about the length continues with a full
    // stop and must not be counted here. The two matches are the swapped company and the zero
    // category.
    EXPECT_EQ(log.count("#Warning Found invalid Domira device: "), 2u);
}

TEST_F(QJDomiraProviderTests, AnUnknownFrameworkTypeIsLoggedAndTheAccessoryKeptWithTypeNone) {
    ASSERT_TRUE(adapter());
    listen({Type::kNotificationDevice});
    proxy()->startDomiraScanWithPolicy(2);
    pvtest::drain();
    pvtest::LogCapture log;
    // The framework's type 5 matches neither known type. The advertisement is otherwise valid, so
    // it is still published and only its type is lost.
    pvsim::Bluetooth::advertiseDomiraAccessory("A", manufacturerAdvertisement(manufacturerData()), nullptr,
                                               5);
    pvtest::drain();
    EXPECT_TRUE(log.contains("Unknown YBDomiraType 5"));
    auto singles = fHeard->of(Type::kNotificationDevice);
    ASSERT_EQ(singles.size(), 1u);
    // The accessory type must be present and hold the none value; an empty optional would not
    // compare equal.
    EXPECT_EQ(singles[0].device->accessoryType, Type::kDomiraTypeNone);
}

TEST_F(QJDomiraProviderTests, AFailedScanStartIsOnlyLogged) {
    ASSERT_TRUE(adapter());
    listen({Type::kNotificationDevices});
    // Set before the start, so that the scanner's very first attempt fails.
    pvsim::Bluetooth::setDomiraScanFailure("radio busy");
    pvtest::LogCapture log;
    proxy()->startDomiraScanWithPolicy(2);
    pvtest::drain();
    // This line names the daemon's type, 1, while the line about a started scan names the
    // framework's, 0 for the same accessories.
    EXPECT_TRUE(log.contains("Domira error: radio busy for type: 1"));
    EXPECT_EQ(pvsim::Bluetooth::domiraScanJournal().size(), 1u); // not retried
    // The two sources are independent: the central goes on scanning for service data although the
    // other scanner could not start.
    EXPECT_EQ(pvsim::Bluetooth::scanningCentralManagers(), 1u);
}

TEST_F(QJDomiraProviderTests, TheTypeMappingBothWays) {
    EXPECT_EQ(QJDomiraProvider::getDomiraType(0), Type::kDomiraTypeFirst);
    EXPECT_EQ(QJDomiraProvider::getDomiraType(1), Type::kDomiraTypeSecond);
    // From the framework an unknown number is tolerated and becomes none. The other way round,
    // none has no framework number and ends the process, so it must not be passed to a scan start.
    EXPECT_EQ(QJDomiraProvider::getDomiraType(-1), Type::kDomiraTypeNone);
    EXPECT_EQ(QJDomiraProvider::getYBDomiraType(Type::kDomiraTypeFirst), 0);
    EXPECT_EQ(QJDomiraProvider::getYBDomiraType(Type::kDomiraTypeSecond), 1);
    // A death test runs the statement in a child process and matches its error output, so the test
    // program itself goes on.
    EXPECT_DEATH(QJDomiraProvider::getYBDomiraType(Type::kDomiraTypeNone),
                 "No way to convert an internal unknown enum value to a valid YBDomiraType");
}

TEST_F(QJDomiraProviderTests, NotificationNames) {
    ASSERT_TRUE(adapter());
    onProvider([](QJDomiraProvider& p) {
        EXPECT_EQ(p.notificationName(Type::kNotificationPower), "Domira Power Notification");
        EXPECT_EQ(p.notificationName(Type::kNotificationDevice), "Domira Scan Notification");
        EXPECT_EQ(p.notificationName(Type::kNotificationDevices), "Domira Buffered Scan Notification");
        // A number outside the known kinds falls back to the name of the power notification.
        EXPECT_EQ(p.notificationName(Type::Notification(7)), "Domira Power Notification");
    });
}

TEST_F(QJDomiraProviderTests, ShutdownEndsTheSourcesAndANewVendorGetsALiveProvider) {
    ASSERT_TRUE(adapter());
    listen({Type::kNotificationPower, Type::kNotificationDevice});
    proxy()->startDomiraScanWithPolicy(2);
    pvtest::drain();
    // Kept to ask the old provider about its state after the service has gone. That works because
    // a shut-down provider's object is not destroyed.
    QJDomiraProvider* first = nullptr;
    onProvider([&](QJDomiraProvider& p) { first = &p; });
    // One scanner and one central, so both sources are running when the service is retired.
    EXPECT_EQ(pvsim::Bluetooth::scanningDomiraScanners() + pvsim::Bluetooth::scanningCentralManagers(), 2u);
    // Dropped now so that the next use of the helper takes a proxy from the new vendor and not the
    // retired service's.
    fProxy.reset();
    fVendor->retireAllServices(); // while its client still listens and the scan runs
    pvtest::drain();
    EXPECT_EQ(pvsim::Bluetooth::scanningDomiraScanners() + pvsim::Bluetooth::scanningCentralManagers(), 0u);
    fHeard->clear();
    // The radio changes and an accessory advertises after the shutdown; neither may reach the
    // client, which is still registered.
    pvsim::Bluetooth::setPowered(false);
    pvsim::Bluetooth::advertiseDomiraAccessory("A", manufacturerAdvertisement(manufacturerData()), nullptr,
                                               0);
    pvtest::drain();
    // The service is retired, so the test goes to the silo directly. The silo belongs to the
    // adapter class and not to one service object, so it is still there.
    QJDomiraProviderAdapter::getSilo()->sync([first] {
        EXPECT_TRUE(first->isShutdown());
        // Zero although the client has not left: a shut-down provider reports no interest whatever
        // its registrations.
        EXPECT_EQ(first->interestCount(), 0);
        EXPECT_EQ(first->bufferedDevices(), 0u);
    });
    EXPECT_TRUE(fHeard->of(Type::kNotificationPower).empty());
    // The old clients leave before the universe they were created with is replaced.
    fClients.clear();
    pvtest::drain();
    fHeard->clear();
    pvsim::Bluetooth::setPowered(true);

    fVendor = QJServiceVendor::create();
    // The universe is rebuilt as well, since the old one was made with the retired vendor.
    fUniverse = std::make_shared<QJIntersiloUniverse>(fClientSilo, fVendor);
    ASSERT_TRUE(adapter());
    listen({Type::kNotificationPower});
    // The new provider reports the power that was switched on before it existed, and the client
    // that came later receives the kept value.
    EXPECT_EQ(powers(), std::vector<bool>{true});
    // Comparing addresses is reliable here: the old object still exists, so a new provider cannot
    // have been given its memory.
    onProvider([first](QJDomiraProvider& p) { EXPECT_NE(&p, first); });
}

} // namespace

}  // namespace qj_domira_provider_tests
