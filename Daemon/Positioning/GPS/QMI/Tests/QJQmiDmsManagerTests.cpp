// The DMS manager service against the simulated modem: the walk in registration order after the
// get-time request, NV 65535 and 65536, the get-time TLVs, a reply that is not a QMI result, a second
// start mid-walk and the ping; through the service's proxy where the controller would use it.
#include "Daemon/Positioning/GPS/QMI/QJQmiDmsManager.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiDmsManagerAdapter.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiDmsManagerHelper.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Baseband/PVModemSim.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Root/PVResources.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

namespace {

// Four zero bytes are enough to be read as an item's data but do not fit every expected value. The
// tests that use this count reads, and they rely on the walk going on after a value that fails its
// check.
pvsim::Modem::Answer itemData() {
    pvsim::Modem::Answer answer;
    const uint8_t zero[4] = {};
    answer.tlvs.push_back(Tlv::create(0x10, zero, sizeof zero));
    return answer;
}

class QJQmiDmsManagerTests : public pvtest::VirtualClockTest {
protected:
    // The device profile comes first and the simulators are cleared before any service exists. The
    // run loop and the service classes must be in place before the vendor is asked for a proxy.
    void SetUp() override {
        pvtest::writeDeviceProfile(root, pvtest::registryProfile("baseband", "VeltrixBaseband"));
        pvsim::Telephony::reset();
        pvsim::modem().reset();
        QJPlatformInfo::resetCachesForTesting(52);
        QJQmiDmsManagerHelper::resetForTesting();
        QJCommonSetRunLoop(PVRunLoop::main());
        QJTelephonyServiceAdapter::registerServiceClass();
        QJQmiDmsManagerAdapter::registerServiceClass();
        vendor = QJServiceVendor::create();
        // The synchronous call brings the telephony service up and returns only once it has
        // answered, so it is running before a test asks for the DMS service.
        vendor->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService")
            ->syncgetIsRegisteredOnCell();
        pvtest::drain();
        // Item reads use one of two messages, so both need an answer for a walk to reach its end.
        for (uint16_t id : {0x5557, 0x5558})
            pvsim::modem().setResponder(2, id, [](const QMIServiceMsg&) { return itemData(); });
    }
    // The proxy and the services go first and the queues are drained, so no pending work runs
    // against the registration and the modem while they are being reset.
    void TearDown() override {
        dms.reset();
        vendor->retireAllServices();
        pvtest::drain();
        QJQmiDmsManagerHelper::resetForTesting();
        QJPlatformInfo::resetCachesForTesting();
        pvsim::modem().reset();
    }
    // Draining lets the whole walk finish, as each answer leads to the next read; when this
    // returns, the journal holds the complete walk unless an answer was held back.
    void startService() {
        dms = vendor->proxyForService<QJQmiDmsManagerProtocol>("QJQmiDmsManager");
        ASSERT_NE(dms, nullptr);
        dms->startClient();
        pvtest::drain();
    }
    struct Sent {
        uint16_t id;
        uint32_t nv;
        uint16_t txid;
    };
    // Rebuilds what was sent from the modem's journal, keeping service 2 only. The item number is
    // taken from TLV 0x01 when it has four bytes; otherwise nv stays 0, as for the get-time
    // request.
    std::vector<Sent> sent() {
        std::vector<Sent> out;
        for (const auto& request : pvsim::modem().journal()) {
            if (request.service != 2)
                continue;
            auto message = qmi::decodeFrame(request.frame.data(), request.frame.size());
            uint32_t nv = 0;
            if (auto tlv = message ? message->getTlv(uint8_t(0x01)) : nullptr;
                tlv && tlv->getValueLength() == 4)
                std::memcpy(&nv, tlv->getValue(), 4);
            out.push_back({request.messageId, nv, request.transactionId});
        }
        return out;
    }
    std::vector<uint32_t> reads() {
        std::vector<uint32_t> out;
        // 0x002F is the get-time request, which carries no item, so what remains can be compared
        // with the registration order.
        for (const Sent& s : sent())
            if (s.id != 0x002F)
                out.push_back(s.nv);
        return out;
    }

    // Members are destroyed in reverse order, so the temporary root outlasts the vendor and the
    // proxy.
    pvtest::TemporaryRoot root;
    std::shared_ptr<QJServiceVendor> vendor;
    std::shared_ptr<QJQmiDmsManagerProtocol> dms;
};

TEST_F(QJQmiDmsManagerTests, AStartReadsTheTimeThenWalksTheItemsInOrder) {
    startService();
    auto all = sent();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].id, 0x002F);
    EXPECT_EQ(reads(), QJQmiDmsManagerHelper::nvItem());
    for (const Sent& s : all)
        if (s.id != 0x002F) {
            // Numbers that fit in 16 bits go out as 0x5557 and larger ones as 0x5558: 4955 takes
            // the first, 67300 the second.
            EXPECT_EQ(s.id, s.nv < 0x10000 ? 0x5557 : 0x5558) << s.nv;
        }
}

TEST_F(QJQmiDmsManagerTests, Nv65535And65536UseTheirMessages) {
    auto silo = QJQmiDmsManagerAdapter::getSilo();
    QJQmiDmsManager* manager = nullptr;
    startService();
    // The start has already read the time and walked all the items; clearing the journal leaves
    // only the two reads made below.
    pvsim::modem().clearJournal();
    // The service is looked up on its own silo. The plain pointer stays usable because the service
    // is not retired before the test ends.
    silo->sync([&] {
        auto adapter =
            std::dynamic_pointer_cast<QJQmiDmsManagerAdapter>(vendor->getServiceWithName("QJQmiDmsManager"));
        manager = adapter ? adapter->manager() : nullptr;
    });
    ASSERT_NE(manager, nullptr);
    // The responders from the set-up are replaced, and the count below relies on neither read
    // leading to a further request.
    pvsim::modem().setResponder(2, 0x5557, [](const QMIServiceMsg&) {
        return pvsim::Modem::Answer{0, {}, true};
    });
    pvsim::modem().setResponder(2, 0x5558, [](const QMIServiceMsg&) {
        return pvsim::Modem::Answer{0, {}, true};
    });
    // The manager is used on its silo, as it would be when the service itself runs the walk.
    silo->sync([&] {
        EXPECT_TRUE(manager->sendDmsReadNV(65535));
        EXPECT_TRUE(manager->sendDmsReadNV(65536));
    });
    pvtest::drain();
    auto all = sent();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, 0x5557);
    EXPECT_EQ(all[0].nv, 65535u);
    EXPECT_EQ(all[1].id, 0x5558);
    EXPECT_EQ(all[1].nv, 65536u);
    auto frame = pvsim::modem().journal()[0].frame;
    auto message = qmi::decodeFrame(frame.data(), frame.size());
    // The item number is four bytes wide even in the message for 16-bit numbers, so 65535 is
    // followed by two zero bytes.
    EXPECT_EQ(message->getTlv(uint8_t(0x01))->value(), (std::vector<uint8_t>{0xFF, 0xFF, 0x00, 0x00}));
}

TEST_F(QJQmiDmsManagerTests, GetTimeTlvs) {
    struct Case {
        size_t length;
        bool parsed;
        bool source;
    };
    // The time takes the first six bytes and the source the next two, little-endian, so 34 12 is
    // 0x1234. Five bytes are refused, while seven still give the time but no source.
    const Case cases[] = {{5, false, false}, {6, true, false}, {7, true, false}, {8, true, true}};
    for (const Case& c : cases) {
        QMIServiceMsgRef reply = QMIServiceMsg::create(uint16_t(0x002F));
        std::vector<uint8_t> value = {4, 0, 0, 0, 0, 0, 0x34, 0x12};
        value.resize(c.length);
        reply->addTlv(Tlv::create(0x01, value.data(), value.size()));
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        EXPECT_EQ(QJQmiDmsManager::parseDmsGetTimeResponse(*reply), c.parsed) << c.length;
        EXPECT_EQ(log.contains("time_source = 0x1234"), c.source) << c.length;
        // A TLV that is too short gives the same warning as one that is absent.
        EXPECT_EQ(log.contains("#Warning no TLV in QMI_DMS_GET_TIME"), !c.parsed) << c.length;
        if (c.parsed) {
            EXPECT_TRUE(log.contains(" 0x000000000004 : 4 absTime : ")) << c.length;
        }
    }
    // The fixed seed repeats the same sequence on each run. Lengths run from 0 to 11 and each TLV
    // is left out about one time in four; nothing is expected of the result, only that parsing
    // returns for any such content.
    std::mt19937 random(108);
    for (int round = 0; round < 2000; ++round) {
        QMIServiceMsgRef reply = QMIServiceMsg::create(uint16_t(0x002F));
        for (uint8_t type : {uint8_t(0x01), uint8_t(0x10)}) {
            std::vector<uint8_t> value(random() % 12);
            for (auto& b : value)
                b = uint8_t(random());
            if (random() % 4)
                reply->addTlv(Tlv::create(type, value.data(), value.size()));
        }
        QJQmiDmsManager::parseDmsGetTimeResponse(*reply);
    }
}

TEST_F(QJQmiDmsManagerTests, AReplyThatIsNotAQmiResultStopsTheWalk) {
    // This counter hides the fixture's reads(), which is why the check below calls it through
    // this.
    std::atomic<int> reads{0};
    pvsim::modem().setResponder(2, 0x5557, [&](const QMIServiceMsg&) {
        pvsim::Modem::Answer answer = itemData();
        answer.drop = ++reads == 2; // the second item times out
        return answer;
    });
    pvtest::LogCapture log;
    startService();
    // The dropped answer can only time out when the virtual clock moves; without this step the
    // walk would still be waiting.
    clock.advance(30);
    pvtest::drain();
    // The first item was answered and the second was sent but got no answer; a third read would
    // mean that the walk went on after the failure.
    EXPECT_EQ(this->reads().size(), 2u);
    EXPECT_TRUE(log.contains("#Warning Not a qmi result: 1"));
}

// A second start mid-walk begins a new walk; the answer to the earlier walk's read that comes late is
// dropped, so it neither moves the new walk nor is judged by another item's inspector.
TEST_F(QJQmiDmsManagerTests, ALateAnswerOfAnEarlierWalkIsDropped) {
    // Dropping only the first answer leaves the walk waiting at its first item. The virtual clock
    // is not advanced, so that read does not time out.
    std::atomic<int> calls{0};
    pvsim::modem().setResponder(2, 0x5557, [&](const QMIServiceMsg&) {
        pvsim::Modem::Answer answer = itemData();
        answer.drop = ++calls == 1;
        return answer;
    });
    startService();
    ASSERT_EQ(reads().size(), 1u);
    // Keeps the transaction of the unanswered read, which the late answer has to carry to count as
    // a reply to it.
    const uint16_t oldTx = sent().back().txid;
    // The modem's client-started event makes the manager begin again from the first item, and this
    // time all the answers arrive.
    pvsim::modem().raiseEvent(2, qmi::kClientStarted);
    pvtest::drain();
    const size_t items = QJQmiDmsManagerHelper::nvItem().size();
    EXPECT_EQ(reads().size(), 1 + items);
    pvtest::LogCapture log;
    // The late answer is complete, with a success result and readable data, so it is not dropped
    // for being malformed.
    QMIServiceMsgRef late = QMIServiceMsg::create(uint16_t(0x5557));
    late->setFrameFields(2, qmi::FrameKind::kResponse, oldTx);
    late->addResult(0);
    const uint8_t zero[4] = {};
    late->addTlv(Tlv::create(0x10, zero, sizeof zero));
    pvsim::modem().sendRawFrame(2, *qmi::encodeFrame(*late));
    pvtest::drain();
    EXPECT_TRUE(log.contains("#Warning DMSNV: answer of an earlier walk dropped"));
    EXPECT_FALSE(log.contains("Attempting to access invalid entry"));
    // The total is the same as before: the one read of the first walk and one for each item of the
    // second.
    EXPECT_EQ(reads().size(), 1 + items);
}

// The baseband watch profiles' modem holds the NV items a calibrated modem of their hardware holds: the
// walk reads each with its data and no check fails (no unreadable item, mismatch or uncalibrated device).
TEST_F(QJQmiDmsManagerTests, TheBasebandProfilesModemAnswersEveryItemWithDataThatPassesItsCheck) {
    for (const char* profile : {"Device/WatchBaseband.plist", "Device/WatchBasebandTown.plist"}) {
        std::ifstream in(PVResources::path(profile), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        ASSERT_FALSE(text.str().empty()) << profile;
        root.writeFile("etc/vantaged/device.plist", text.str());
        PVDevice::reload();
        // The reset takes away the all-zero answers from the set-up and must come before the
        // profile's script is loaded, or it would clear that as well.
        pvsim::modem().reset();
        std::string why;
        ASSERT_TRUE(pvsim::modem().loadProfileScript(&why)) << profile << ": " << why;
        // Captured at debug level so that the warnings can be counted; the check for errors then
        // filters the same capture.
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        startService();
        EXPECT_EQ(reads(), QJQmiDmsManagerHelper::nvItem()) << profile;
        EXPECT_EQ(log.lines(pvtest::LogFilter{.minimumType = kPVLogTypeError}), std::vector<std::string>{})
            << profile;
        // Every item but the simulation marker, which a production modem does not hold, came with data.
        EXPECT_EQ(log.count("can't parse nv"), 1u) << profile;
        EXPECT_TRUE(log.contains("#Warning can't parse nv 6264")) << profile;
        // Each profile needs a manager that has not walked yet, so the services are retired, the
        // queues drained and the registration cleared before a new vendor is made.
        dms.reset();
        vendor->retireAllServices();
        pvtest::drain();
        QJQmiDmsManagerHelper::resetForTesting();
        vendor = QJServiceVendor::create();
    }
}

TEST_F(QJQmiDmsManagerTests, ThePingAsksForTheTimeEveryFourSeconds) {
    startService();
    // Removes the get-time request of the start, which would otherwise be counted as a ping.
    pvsim::modem().clearJournal();
    dms->enablePingTimer(true);
    pvtest::drain();
    clock.advance(8);
    pvtest::drain();
    size_t times = 0;
    for (const Sent& s : sent())
        times += s.id == 0x002F;
    // One request when the timer is enabled, then one at four and one at eight seconds.
    EXPECT_EQ(times, 3u);
    dms->enablePingTimer(false);
    pvtest::drain();
    clock.advance(8);
    pvtest::drain();
    // The size of the whole journal is compared, so after the timer is disabled neither a ping nor
    // any other request may go out.
    EXPECT_EQ(sent().size(), times);
}

// Holds the first line that contains text on the thread that logs it until released.
class StallingSink : public PVLogSink {
public:
    // Taking the future from fGo here is sound only because fGo is declared before fRelease and is
    // therefore already constructed.
    explicit StallingSink(std::string text) : fText(std::move(text)), fRelease(fGo.get_future().share()) {}
    void write(const PVLogRecord& record) override {
        // The text is tested first, so other lines leave the sink armed. The exchange lets one
        // matching line through to the stall; a second one would set fEntered again, which a
        // promise answers with an exception.
        if (record.message.find(fText) == std::string::npos || fArmed.exchange(false) == false)
            return;
        fEntered.set_value();
        // The wait has a limit so that a test that fails before release() does not block the
        // logging thread for good.
        fRelease.wait_for(std::chrono::seconds(30));
    }
    // A promise gives out its future once, so this may be called only once for each sink; the same
    // holds for release().
    std::future<void> entered() { return fEntered.get_future(); }
    void release() { fGo.set_value(); }

private:
    std::string fText;
    std::atomic<bool> fArmed{true};
    std::promise<void> fEntered;
    std::promise<void> fGo;
    std::shared_future<void> fRelease;
};

// An answer whose handler is under way on the client's queue when the service ends: the silo destroys
// the manager only after that handler has returned, never under it.
TEST_F(QJQmiDmsManagerTests, TheServiceEndsOnlyAfterAnAnswerUnderWayIsHandled) {
    // The first walk is over before the sink is added, so its answers cannot use up the one stall.
    startService();
    pvtest::LogCapture debug({}, kPVLogTypeDebug);
    auto sink = std::make_shared<StallingSink>("handle DMS response");
    auto entered = sink->entered();
    PVLogAddSink(sink);
    pvsim::modem().raiseEvent(2, qmi::kClientStarted); // a new walk: its first answer stalls in its handler
    // Waits for the sink rather than draining: the handler is now held in the middle of its work,
    // which is the state the service has to end in.
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Dropping the proxy and retiring the services starts the shutdown while the handler is still
    // held.
    dms.reset();
    vendor->retireAllServices();
    std::promise<void> marker;
    auto past = marker.get_future();
    // The marker is queued on the silo that owns the manager, so when it runs tells how far the
    // silo has come with the shutdown.
    QJQmiDmsManagerAdapter::getSilo()->async([&marker] { marker.set_value(); });
    // The marker waits behind the manager's destruction, which waits for the handler: no answer within
    // two seconds is the pass; a destruction under the handler lets the marker through at once.
    const bool destroyedUnderHandler = past.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    EXPECT_FALSE(destroyedUnderHandler);
    sink->release();
    // With the handler released, the manager can be destroyed and the marker must get through;
    // this rules out a shutdown that never ends.
    EXPECT_EQ(past.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    PVLogRemoveSink(sink);
    pvtest::drain();
}

} // namespace
