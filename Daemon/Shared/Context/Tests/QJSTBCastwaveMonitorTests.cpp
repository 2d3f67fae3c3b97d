/*
 * Drives the Castwave monitor through vendor proxies, with a simulated radio and a virtual clock
 * in place of real ones. An advertisement goes from the simulator into the monitor's buffer, and
 * advancing the clock by the delivery delay sends the buffer to the client as one batch. Calls
 * through a proxy finish later, so the tests drain before they check their effect. The closing
 * random test calls the advertisement reader directly and needs no service.
 */
#include "Daemon/Shared/Context/QJSTBCastwaveMonitor.h"

#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <vector>

namespace {

// The first and last bytes, 01 and ef, differ, so the test can check both ends of the parsed UUID.
constexpr const char* kReceiver = "01234567-89ab-cdef-0123-456789abcdef";

// Keeps each delivery as its own batch, so a test can tell one delivery of two devices from two
// deliveries of one. The mutex is there because deliveries arrive through the client silo while
// the test reads.
class Client : public QJIntersiloProxyDelegateProtocol, public virtual QJSTBCastwaveMonitorClientProtocol {
public:
    bool valid() const override { return true; }
    void setValid(bool) override {}
    void stbCastwaveMonitorDidFindDevices(std::vector<QJSTBCastwaveDeviceInternal> devices) override {
        std::lock_guard hold(fMutex);
        fBatches.push_back(std::move(devices));
    }
    // Returns a copy made under the lock, so the test can index into it while further deliveries
    // come in.
    std::vector<std::vector<QJSTBCastwaveDeviceInternal>> batches() {
        std::lock_guard hold(fMutex);
        return fBatches;
    }

private:
    std::mutex fMutex;
    std::vector<std::vector<QJSTBCastwaveDeviceInternal>> fBatches;
};

// An absent RSSI or channel leaves its key out altogether, which is not the same as sending zero.
// An empty payload still adds a data entry, of length zero.
PVDictionaryRef advertisement(std::vector<uint8_t> payload, std::optional<int64_t> rssi = std::nullopt,
                              std::optional<int64_t> channel = std::nullopt) {
    PVDictionary::Map entries{{kPVMediaReceiverAdvertisementDataKey, PVData::create(payload.data(), payload.size())}};
    if (rssi)
        entries.emplace(kPVMediaReceiverAdvertisementRSSIKey, PVNumber::createSInt64(*rssi));
    if (channel)
        entries.emplace(kPVMediaReceiverAdvertisementChannelKey, PVNumber::createSInt64(*channel));
    return PVDictionary::create(std::move(entries));
}

// Gives two clients a proxy each from the same vendor, and also holds the service object itself
// for state that the tests read directly, such as the buffer and the client count.
class QJSTBCastwaveMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The simulator is reached through static calls and its state outlives a test, so it is
        // reset here and again in TearDown. Power goes on before the proxies exist.
        pvsim::Bluetooth::reset();
        pvsim::Bluetooth::resetMediaReceivers();
        pvsim::Bluetooth::setPowered(true);
        // Must come before the proxies are asked for, since the vendor finds the service by its
        // registered name.
        QJSTBCastwaveMonitor::registerServiceClass();
        fMonitor = fVendor->proxyForService<QJSTBCastwaveMonitorProtocol>("QJSTBCastwaveMonitor");
        ASSERT_NE(fMonitor, nullptr);
        fMonitor->registerDelegate(fClient, fClientSilo);
        fSecondMonitor = fVendor->proxyForService<QJSTBCastwaveMonitorProtocol>("QJSTBCastwaveMonitor");
        fSecondMonitor->registerDelegate(fSecond, fClientSilo);
        pvtest::drain();
        fService = std::dynamic_pointer_cast<QJSTBCastwaveMonitor>(fVendor->getServiceWithName("QJSTBCastwaveMonitor"));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use
        // fService without checking it.
        ASSERT_NE(fService, nullptr);
    }
    void TearDown() override {
        // Services are retired and their queued work drained before the simulator is reset, so
        // that late work does not touch the fresh state.
        fVendor->retireAllServices();
        pvtest::drain();
        pvsim::Bluetooth::reset();
        pvsim::Bluetooth::resetMediaReceivers();
    }
    // Runs f on the monitor's silo and brings its result back. Capturing by reference works
    // because sync returns only after the block has run. The result is default-constructed and
    // then assigned, so f cannot return void or a reference.
    template <class F> auto onMonitor(F&& f) {
        decltype(f(*fService)) result{};
        QJSTBCastwaveMonitor::getSilo()->sync([&] { result = f(*fService); });
        return result;
    }
    size_t buffered() {
        return onMonitor([](QJSTBCastwaveMonitor& m) { return m.bufferedDevices().size(); });
    }
    // The client is registered before the scan is requested, because the monitor ignores a scan
    // that nobody is interested in.
    void start(const std::shared_ptr<QJSTBCastwaveMonitorProtocol>& proxy,
               const std::shared_ptr<QJSTBCastwaveMonitorClientProtocol>& client) {
        proxy->startMonitoringDevicesForClient(client);
        proxy->startSTBScan();
        pvtest::drain();
    }
    // The defaults describe a complete, acceptable report. Passing nullopt removes that one part,
    // so each test line shows only what it varies.
    void advertise(std::vector<uint8_t> payload, std::optional<int64_t> rssi = -60, std::optional<int64_t> channel = 37,
                   std::optional<std::string> id = kReceiver) {
        pvsim::Bluetooth::advertiseMediaReceiver(id, advertisement(std::move(payload), rssi, channel));
        pvtest::drain();
    }

    // Declared first, so virtual time is in place before the vendor and its services are made and
    // is still there when they are destroyed.
    pvtest::VirtualClockScope fClock;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    QJSiloRef fClientSilo = QJDispatchSilo::create("STBClientSilo");
    std::shared_ptr<Client> fClient = std::make_shared<Client>();
    std::shared_ptr<Client> fSecond = std::make_shared<Client>();
    std::shared_ptr<QJSTBCastwaveMonitorProtocol> fMonitor, fSecondMonitor;
    std::shared_ptr<QJSTBCastwaveMonitor> fService;
};

TEST_F(QJSTBCastwaveMonitorTest, PayloadLengthsAndMissingEntries) {
    pvtest::LogCapture log({.subsystem = "com.veltrix.vantaged.Utility"});
    start(fMonitor, fClient);
    EXPECT_EQ(pvsim::Bluetooth::mediaReceiverScanJournal(), std::vector<std::string>{"start"});
    EXPECT_TRUE(log.contains("CastWaveSolo started scanning"));

    advertise({0xAA, 0xBB, 0xC0, 0xA8, 0x01, 0x07});                    // 6 bytes: accepted
    advertise({0xAA, 0xBB, 0xC0, 0xA8, 0x01});                          // 5: refused
    advertise({});                                                      // empty
    advertise({0, 0, 10, 0, 0, 1, 9}, std::nullopt, std::nullopt);      // no RSSI, no channel
    advertise({0, 0, 1, 2, 3, 4}, -50, 1, std::nullopt);                // no identifier
    advertise({0, 0, 1, 2, 3, 4}, -50, 1, "not-a-uuid");                // no UUID
    EXPECT_TRUE(log.contains("Not enough data provided for advertisement data. Ignoring"));
    EXPECT_TRUE(log.contains("No IP address provided. Ignoring device"));
    // A missing identifier and one that is not a UUID end in the same message, hence two.
    EXPECT_EQ(log.count("Found a device but its UUID is nil"), 2u);

    // Virtual time has not moved since the scan began, so both accepted devices are still buffered
    // and arrive together in a single batch.
    fClock.advance(QJSTBCastwaveMonitor::kDeliveryDelay);
    auto batches = fClient->batches();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 2u);
    const auto first = batches[0][0], second = batches[0][1];
    // The address is taken from bytes 2 to 5 in memory order. C0 A8 01 07 read as a little-endian
    // number is 0x0701A8C0, and 0A 00 00 01 below is 0x0100000A; the seventh byte of that payload
    // plays no part.
    EXPECT_EQ(first.ipv4, 0x0701A8C0u);
    EXPECT_EQ(first.rssi, -60);
    EXPECT_EQ(first.channel, 37);
    EXPECT_EQ(first.uuid[0], 0x01);
    EXPECT_EQ(first.uuid[15], 0xef);
    // The clock had not been advanced when the advertisement came in, so the stamp is exactly its
    // starting value.
    EXPECT_DOUBLE_EQ(first.timestamp, pvtest::VirtualClockScope::kDefaultAbsoluteTime);
    EXPECT_EQ(second.ipv4, 0x0100000Au);
    // An absent RSSI reads as 0 and an absent channel as -1; neither causes a refusal.
    EXPECT_EQ(second.rssi, 0);
    EXPECT_EQ(second.channel, -1);

    // The timer keeps delivering every period; an empty buffer sends nothing.
    fClock.advance(QJSTBCastwaveMonitor::kDeliveryDelay);
    advertise({0, 0, 1, 2, 3, 4});
    advertise({0, 0, 1, 2, 3, 4}); // the same receiver twice: both go
    fClock.advance(QJSTBCastwaveMonitor::kDeliveryDelay);
    batches = fClient->batches();
    // Three periods have passed but only two had devices to send, so the count is two, not three.
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1].size(), 2u);
}

TEST_F(QJSTBCastwaveMonitorTest, TheLastOfTwoClientsStopsTheScanAndBufferedDevicesSurviveIt) {
    start(fMonitor, fClient);
    start(fSecondMonitor, fSecond);
    fMonitor->stopMonitoringDevicesForClient(fClient);
    pvtest::drain();
    EXPECT_EQ(pvsim::Bluetooth::scanningMediaReceiverScanners(), 1u) << "one client left";
    // The monitor has to go by membership: a plain counter would drop to zero here and stop the
    // scan under the second client.
    fMonitor->stopMonitoringDevicesForClient(fClient); // no longer a client
    pvtest::drain();
    EXPECT_EQ(pvsim::Bluetooth::scanningMediaReceiverScanners(), 1u) << "a non-client's stop ends nothing";
    advertise({0, 0, 1, 2, 3, 4});
    fSecondMonitor->stopMonitoringDevicesForClient(fSecond);
    pvtest::drain();
    EXPECT_EQ(pvsim::Bluetooth::scanningMediaReceiverScanners(), 0u);
    EXPECT_EQ(onMonitor([](QJSTBCastwaveMonitor& m) { return m.clientCount(); }), 0u);
    fClock.advance(1.0);
    EXPECT_TRUE(fSecond->batches().empty()) << "the timer is disarmed";
    EXPECT_EQ(buffered(), 1u) << "kept until the first delivery after a new start";

    // Nothing is advertised after this restart, so the one device delivered below must be the one
    // left over from before the stop.
    start(fSecondMonitor, fSecond);
    fClock.advance(QJSTBCastwaveMonitor::kDeliveryDelay);
    ASSERT_EQ(fSecond->batches().size(), 1u);
    EXPECT_EQ(fSecond->batches()[0].size(), 1u);
}

TEST_F(QJSTBCastwaveMonitorTest, ScansNeedAClientAndPower) {
    pvtest::LogCapture log({.subsystem = "com.veltrix.vantaged.Utility"});
    fMonitor->startSTBScan();
    pvtest::drain();
    EXPECT_TRUE(log.contains("#Warning Got a request for a scan but no one is interested. Ignoring"));

    pvsim::Bluetooth::setPowered(false);
    pvtest::drain();
    // Starts true so that the false checked below can only have come from the reply.
    bool power = true;
    fMonitor->getPowerWithReply([&](bool on) { power = on; });
    pvtest::drain();
    EXPECT_FALSE(power);
    // This time a client is registered, so power is the only reason left for refusing the scan.
    start(fMonitor, fClient);
    EXPECT_TRUE(log.contains("Bluetooth is OFF, ignoring request to scan"));
    pvsim::Bluetooth::setPowered(true);
    pvtest::drain();
    EXPECT_TRUE(onMonitor([](QJSTBCastwaveMonitor& m) { return m.power(); }));
    // A refused request is not remembered: once power is back, the client has to ask for the scan
    // again.
    EXPECT_TRUE(pvsim::Bluetooth::mediaReceiverScanJournal().empty()) << "power alone starts no scan";
}

TEST_F(QJSTBCastwaveMonitorTest, AFailedStartIsAFaultAndTheBufferIsBounded) {
    pvtest::LogCapture log({.subsystem = "com.veltrix.vantaged.Utility"});
    pvsim::Bluetooth::setMediaReceiverScanFailure("radio busy");
    start(fMonitor, fClient);
    EXPECT_TRUE(log.contains("Failed to start CastWaveSolo scanning. radio busy"));
    pvsim::Bluetooth::setMediaReceiverScanFailure("");
    // The same client asks again after the failure, which must not leave the monitor believing
    // that it is already scanning.
    start(fMonitor, fClient);
    // Goes ten past the limit without moving the clock, so no delivery empties the buffer in
    // between. The ten extra devices are dropped with a single log line, not ten.
    for (size_t i = 0; i < QJSTBCastwaveMonitor::kMaximumBufferedDevices + 10; ++i)
        pvsim::Bluetooth::advertiseMediaReceiver(kReceiver, advertisement({0, 0, 1, 2, 3, 4}));
    pvtest::drain();
    EXPECT_EQ(buffered(), QJSTBCastwaveMonitor::kMaximumBufferedDevices);
    EXPECT_EQ(log.count("Device buffer full"), 1u);
}

// Advertisements are outside input: random dictionaries are read or refused, never more.
TEST(QJSTBCastwaveAdvertisement, RandomAdvertisementsAreReadOrRefused) {
    // A fixed seed gives the same sequence on each run, so a failing round can be reproduced.
    std::mt19937 random(104);
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 11, on both sides of the six bytes that a payload needs.
        std::vector<uint8_t> payload(random() % 12);
        for (auto& b : payload)
            b = static_cast<uint8_t>(random());
        PVDictionary::Map entries;
        // About one round in four puts a number under the data key, to try an entry of the wrong
        // type.
        if (random() % 4)
            entries.emplace(kPVMediaReceiverAdvertisementDataKey, PVData::create(payload.data(), payload.size()));
        else
            entries.emplace(kPVMediaReceiverAdvertisementDataKey, PVNumber::createSInt64(random()));
        // The values reach about 2.1e15 either way, far outside 32 bits, so the reader has to cope
        // with numbers that do not fit. The channel below gets data where a number belongs.
        if (random() % 2)
            entries.emplace(kPVMediaReceiverAdvertisementRSSIKey, PVNumber::createDouble(double(int32_t(random())) * 1e6));
        if (random() % 2)
            entries.emplace(kPVMediaReceiverAdvertisementChannelKey, PVData::create(payload.data(), payload.size()));
        std::string id = kReceiver;
        // The changed character may happen to be another hex digit, which leaves a valid UUID. The
        // test therefore cannot predict the outcome and checks only that the two results agree.
        if (random() % 3 == 0)
            id[random() % id.size()] = static_cast<char>(random());
        // Left without a value on purpose of the check below: read must set it on success as well
        // as on refusal.
        QJSTBCastwaveAdvertisement::Refusal refusal;
        auto device = QJSTBCastwaveAdvertisement::read(1, id, PVDictionary::create(std::move(entries)), refusal);
        EXPECT_EQ(device.has_value(), refusal == QJSTBCastwaveAdvertisement::Refusal::kNone);
    }
}

} // namespace
