/*
 * Checks how an LTE uplink report turns into Bluetooth channels to avoid and into a band 13 flag,
 * from the bare arithmetic up to simulated radios. A report gives frequency and bandwidth in Hz;
 * the monitor keeps them in MHz, passes the frequency on for band 13 and, on hardware with a
 * Bluetooth handler, derives a channel list that applies while GNSS runs and a device is
 * connected. The monitor is used on one silo, so tests enter it with sync and drain the queues
 * before they look at results. Some tests catch the output in callbacks, others run the real
 * service against a simulated radio.
 */
#include "Daemon/Positioning/GPS/Components/QJGnssInterference.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothService.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothServiceProtocol.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothServiceTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonyServer.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Channels = std::vector<uint32_t>;
constexpr QJPlatformInfo::Hardware kBluetoothHardware = 80; // families 5 to 8
constexpr QJPlatformInfo::Hardware kOtherHardware = 108;

// The channel numbers fit a difference product: Bluetooth channel k is at 2402 + k MHz, and
// 2405.42 - 830 gives GPS L1, 1575.42 MHz, so the channels to avoid for 830 MHz lie around 3. For
// 900 MHz the centre moves to 2475.42, near channel 73, and the list is cut at 78, the last
// Bluetooth channel.
TEST(GnssInterferenceChannels, ChannelsNearL1AreChosenAndThinned) {
    struct Case {
        float frequency, bandwidth;
        Channels bad, limited;
    };
    // Each row gives the full list and its thinned form. 749.8 and 950.2 lie just outside the
    // accepted frequencies, while 780 is inside but puts the product below channel 0, so it yields
    // nothing either.
    const Case cases[] = {
        {780, 10, {}, {}},
        {830, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 3, 6, 9}},
        {900, 20, {62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78}, {62, 66, 70, 74, 78}},
        {749.8f, 10, {}, {}},
        {950.2f, 10, {}, {}},
        // A report that is not a number names no channel rather than every one.
        {std::nanf(""), 10, {}, {}},
        {830, std::nanf(""), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frequency);
        const auto bad = GNSS::Interference::identifyBadBTChannels(c.frequency, c.bandwidth);
        EXPECT_EQ(bad, c.bad);
        // The stride grows with the length of the list: 10 channels keep each third one (0, 3, 6,
        // 9) and 17 keep each fourth (62, 66, 70, 74, 78). An empty list stays empty.
        EXPECT_EQ(GNSS::Interference::limitNumberOfBTChannels(bad), c.limited);
    }
    // The range's bounds are single-precision values and included: 749.9 MHz is inside.
    pvtest::LogCapture log;
    GNSS::Interference::identifyBadBTChannels(749.9f, 10);
    EXPECT_FALSE(log.contains("out of IMD range"));
    EXPECT_TRUE(log.contains("GnssInterference,freq,\b749.9,BW,10.0,Channels,"));
    // Three channels are thinned with a stride of two, which keeps both ends of the list.
    EXPECT_EQ(GNSS::Interference::limitNumberOfBTChannels({5, 6, 7}), (Channels{5, 7}));
}

// Each call gives a report, changed or not. The range of 777 to 787 MHz is widened by less than
// 0.1 at both ends: 776.95 and 787.05 count as inside, 776.9 and 787.1 do not.
TEST(GnssInterferenceBand13, TheUplinkIsInBand13WithinTheMargins) {
    std::vector<bool> reports;
    {
        QJLTEBand13Handler handler([&](bool in) { reports.push_back(in); });
        for (float f : {777.0f, 776.9f, 776.95f, 787.05f, 787.1f, 782.0f})
            handler.update(f);
        handler.clear();
    }
    // Eight reports for six updates: the seventh comes from clear() and the eighth from the
    // handler's destruction at the end of the inner block, so an "in band 13" state does not
    // outlive its handler.
    EXPECT_EQ(reports, (std::vector<bool>{true, false, true, true, false, true, false, false}));
}

// Runs a monitor in an isolated universe, with its two outputs ending in the vectors below instead
// of in a radio. The callbacks capture this, so the monitor has to be gone before the vectors are.
class InterferenceTests : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("InterferenceTestsSilo");
    std::shared_ptr<QJIntersiloUniverse> universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    std::vector<Channels> sent; // what reached the Bluetooth service; empty: cleared
    std::vector<bool> band13;
    std::unique_ptr<QJGnssInterference> monitor;

    void TearDown() override {
        // Destruction still calls the band 13 callback, so it happens here, on the silo and while
        // the fixture's vectors exist. The setting and the hardware cache are shared by the whole
        // process and would carry over into later tests.
        onSilo([&] { monitor.reset(); });
        QJDaemonSettings::instance()->remove("ImdCoexEnable");
        QJPlatformInfo::resetCachesForTesting();
    }
    template <class F> void onSilo(F&& f) {
        // sync runs f to its end on the silo, and drain then lets the work that f posted finish,
        // so an assertion right after onSilo sees the settled result.
        silo->sync(std::forward<F>(f));
        pvtest::drain();
    }
    void make(QJPlatformInfo::Hardware hardware) {
        // The hardware has to be set before createObject, which decides from it whether a
        // Bluetooth handler is made. createObject can also return null, so tests check monitor
        // before they use it.
        QJPlatformInfo::resetCachesForTesting(hardware);
        onSilo([&] {
            monitor = QJGnssInterference::createObject(
                universe, [this](bool in) { band13.push_back(in); },
                [this](const Channels& channels) { sent.push_back(channels); });
        });
    }
    // Builds a report in Hz. With valid = false the values are present but marked unusable; with
    // complete = false the bandwidth key is left out, which leads to the error path for a report
    // that cannot be read.
    void uplink(double hz, double bwHz, bool valid = true, bool complete = true) {
        auto info = PVMutableDictionary::create();
        info->setValue(QJTelephonyService_Type::kUplinkFreqBwValid, PVBoolean::create(valid));
        info->setValue(QJTelephonyService_Type::kUplinkFreqKey, PVNumber::createDouble(hz));
        if (complete)
            info->setValue(QJTelephonyService_Type::kUplinkBwKey, PVNumber::createDouble(bwHz));
        onSilo([&] {
            monitor->onTelephonyNotification(
                QJTelephonyService_Type::Notification(QJTelephonyService_Type::kUplinkFreqBwNotification),
                QJTelephonyService_Type::NotificationData(info));
        });
    }
    void bluetooth(int32_t notification) {
        onSilo([&] { monitor->onBluetoothNotification(notification); });
    }
};

// Follows the channel list by counting what is sent: applied at start, cleared on disconnection,
// replaced on reconnection, cleared by a frequency without bad channels, applied again and cleared
// by stop. Sends happen on changes, so the size of sent tells whether a step acted.
TEST_F(InterferenceTests, ChannelsAreAvoidedWhileGnssIsOnAndADeviceIsConnected) {
    make(kBluetoothHardware);
    ASSERT_NE(monitor, nullptr);
    ASSERT_NE(monitor->imdHandler(), nullptr);
    // Reported before start: the values are stored although nothing is sent, and start() then
    // applies them without waiting for a new report.
    uplink(830e6, 10e6);
    EXPECT_FLOAT_EQ(monitor->uplinkFrequency(), 830.0f);
    EXPECT_FLOAT_EQ(monitor->uplinkBandwidth(), 10.0f);
    EXPECT_TRUE(sent.empty()) << "GNSS is off";
    onSilo([&] { monitor->start(); });
    ASSERT_EQ(sent, (std::vector<Channels>{{0, 3, 6, 9}}));
    uplink(830e6, 10e6); // the same list is not sent again
    EXPECT_EQ(sent.size(), 1u);

    bluetooth(QJBluetoothService_Type::kNotificationDeviceDisconnected); // 5: nothing connected any more
    EXPECT_FALSE(monitor->isBluetoothConnected());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1].empty());
    uplink(900e6, 20e6); // monitoring off: logged and ignored
    // Nothing is sent, but the report is still remembered: the reconnection below yields the 900
    // MHz list, not the earlier one for 830 MHz.
    EXPECT_EQ(sent.size(), 2u);
    bluetooth(QJBluetoothService_Type::kNotificationDeviceConnected); // 4: re-applies the last uplink
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2], (Channels{62, 66, 70, 74, 78}));

    // A frequency without bad channels clears once; an incomplete report clears nothing more.
    uplink(780e6, 10e6);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_TRUE(sent[3].empty());
    pvtest::LogCapture log;
    uplink(830e6, 10e6, true, false);
    EXPECT_TRUE(log.contains("#error,#imd, cannot get uplink freq/bw from notification"));
    EXPECT_TRUE(log.contains("GnssInterference, AFH settings already clear"));
    EXPECT_EQ(sent.size(), 4u);
    uplink(830e6, 10e6);
    onSilo([&] { monitor->stop(); }); // switching off with a map in place clears it once
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_TRUE(sent[5].empty());
    // stop() already cleared the map, so destruction finds nothing to clear and sends no second
    // empty list.
    onSilo([&] { monitor.reset(); });
    EXPECT_EQ(sent.size(), 6u);
}

// Band 13 is followed without start() and on hardware without a Bluetooth handler, whereas the
// channel part depends on the hardware.
TEST_F(InterferenceTests, Band13FollowsEveryReportAndHardwareAndSettingDecide) {
    make(kOtherHardware);
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->imdHandler(), nullptr);
    uplink(777.0e6, 10e6);
    uplink(776.9e6, 10e6);
    uplink(782e6, 10e6, false); // not valid: the last values stay, band 13 is cleared
    // 782 MHz would be in band 13 if the invalid report were used; the stored 776.9 shows that its
    // value was discarded.
    EXPECT_FLOAT_EQ(monitor->uplinkFrequency(), 776.9f);
    bluetooth(QJBluetoothService_Type::kNotificationDeviceDisconnected); // ignored without the handler
    EXPECT_TRUE(monitor->isBluetoothConnected());
    onSilo([&] { monitor.reset(); });
    // 777.0 gives true, 776.9 false, the invalid report false, and the destruction of the monitor
    // a last false.
    EXPECT_EQ(band13, (std::vector<bool>{true, false, false, false}));
    EXPECT_TRUE(sent.empty());

    // Even on the hardware with the Bluetooth handler, ImdCoexEnable = 0 makes createObject return
    // null, so there is no band 13 tracking either; 1 brings the monitor back.
    QJDaemonSettings::instance()->set("ImdCoexEnable", 0);
    make(kBluetoothHardware);
    EXPECT_EQ(monitor, nullptr);
    QJDaemonSettings::instance()->set("ImdCoexEnable", 1);
    make(kBluetoothHardware);
    EXPECT_NE(monitor, nullptr);
}

// The Bluetooth service posts a disconnection whenever one device drops a service: monitoring stays on
// while another device is connected.
TEST(GnssInterferenceBluetooth, MonitoringEndsWithTheLastConnectedDevice) {
    pvtest::TemporaryRoot root;
    QJPlatformInfo::resetCachesForTesting(kBluetoothHardware);
    pvsim::Bluetooth::reset();
    QJBluetoothServiceRegisterService();
    // A real vendor in place of the isolated universe lets the monitor reach the registered
    // Bluetooth service, so connection changes travel from the simulated radio through the service
    // to the monitor.
    auto vendor = QJServiceVendor::create();
    auto silo = QJDispatchSilo::create("InterferenceTestsSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::unique_ptr<QJGnssInterference> monitor;
    auto connected = [&] {
        bool on = false;
        // The flag belongs to the silo, so it is copied out inside sync rather than read from the
        // test's thread.
        silo->sync([&] { on = monitor->imdHandler()->isInterferenceMonitoringOn(); });
        return on;
    };
    auto device = [](const char* address) {
        pvsim::Bluetooth::DeviceSpec d;
        d.address = address;
        d.deviceType = 17;
        d.services = 0x30;
        return d;
    };
    silo->sync([&] {
        monitor = QJGnssInterference::createObject(
            universe, [](bool) {}, [](const Channels&) {});
        // Monitoring needs GNSS running as well as a connected device, so start() comes before the
        // devices connect.
        monitor->start();
    });
    pvtest::drain();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    const unsigned long long entered = PVTraceActivity::enteredCount();
    pvsim::Bluetooth::connect(device("00:1a:2b:3c:4d:5e"));
    pvsim::Bluetooth::connect(device("00:1a:2b:3c:4d:5f"));
    pvtest::drain();
    EXPECT_TRUE(connected());
    // The service's notifications come in through the notification entry, inside their activity.
    EXPECT_GT(PVTraceActivity::enteredCount(), entered);
    EXPECT_TRUE(log.contains("\"QJGnssInterference::onBluetoothNotification\""));
    pvsim::Bluetooth::disconnect("00:1a:2b:3c:4d:5e");
    pvtest::drain();
    EXPECT_TRUE(connected()) << "the other device is still connected";
    pvsim::Bluetooth::disconnect("00:1a:2b:3c:4d:5f");
    pvtest::drain();
    EXPECT_FALSE(connected());
    // The monitor goes first, on its silo, while the service it listens to still exists. Then the
    // services retire, and the adapter's remembered object is dropped so that a later test starts
    // with its own.
    silo->sync([&] { monitor.reset(); });
    vendor->retireAllServices();
    pvtest::drain();
    QJBluetoothServiceAdapter::forgetWorkingObjectForTesting();
    pvsim::Bluetooth::reset();
    QJPlatformInfo::resetCachesForTesting();
}

TEST(BluetoothIMDHandler, RequestsWithoutAServiceGoNowhere) {
    auto silo = QJDispatchSilo::create("IMDHandlerTestsSilo");
    silo->sync([&] {
        // The isolated universe offers no Bluetooth service, yet the handler still records the
        // list it wanted to apply. Switching monitoring off empties that record even though no
        // request could be delivered.
        QJBluetoothIMDHandler handler(QJIntersiloUniverse::newIsolatedUniverse(silo));
        handler.setIsInterferenceMonitoringOn(true);
        handler.handleFrequency(830, 10);
        EXPECT_EQ(handler.savedChannels(), (Channels{0, 3, 6, 9}));
        handler.setIsInterferenceMonitoringOn(false);
        EXPECT_TRUE(handler.savedChannels().empty());
    });
    pvtest::drain();
}

TEST(BluetoothIMDHandler, RequestsReachTheRadiosChannelMap) {
    pvtest::TemporaryRoot root;
    pvsim::Bluetooth::reset();
    QJBluetoothServiceRegisterService();
    auto vendor = QJServiceVendor::create();
    auto silo = QJDispatchSilo::create("IMDHandlerTestsSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    // The service's session attaches on its queue after the service starts, and a map asked for before
    // that is not sent (no session). The handler reaches the service only with its first map, so the
    // service is started here, and the radio is asked only once the service holds its session (it adds
    // its service callbacks to it then): whether the first map or the attachment comes first on the
    // service's queue is a race the handler's thread can win on a busy machine.
    const size_t sessionsBefore = pvsim::Bluetooth::sessionsHearingServiceEvents();
    ASSERT_NE(vendor->proxyForService<QJBluetoothServiceProtocol>("QJBluetoothService"), nullptr);
    ASSERT_TRUE(
        pvtest::waitUntil([&] { return pvsim::Bluetooth::sessionsHearingServiceEvents() > sessionsBefore; }));
    pvtest::drain();
    std::unique_ptr<QJBluetoothIMDHandler> handler;
    silo->sync([&] { handler = std::make_unique<QJBluetoothIMDHandler>(universe); });
    silo->sync([&] {
        // Monitoring is switched on before the frequency comes in, as a list is applied only while
        // it is on. The destruction follows in the same block, so two maps are asked for back to
        // back and the radio must still get both, in order.
        handler->setIsInterferenceMonitoringOn(true);
        handler->handleFrequency(830, 10);
        handler.reset();
    });
    pvtest::drain();
    // Channels 0, 3, 6 and 9 avoided, then every channel allowed again as the handler goes.
    const std::vector<std::vector<uint8_t>> maps = {
        {0xb6, 0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
        {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    };
    EXPECT_EQ(pvsim::Bluetooth::afhMaps(), maps);
    vendor->retireAllServices();
    pvtest::drain();
    QJBluetoothServiceAdapter::forgetWorkingObjectForTesting();
    pvsim::Bluetooth::reset();
}

// The uplink reaches the monitor as the telephony service posts it from the radio's own report: band 13
// follows the frequency, and the monitor keeps the values in MHz.
TEST(GnssInterferenceTelephony, TheRadiosUplinkReportReachesTheMonitor) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvsim::Telephony::reset();
    // This hardware has no Bluetooth handler, so the monitor is created below without a channel
    // callback and band 13 is its sole output.
    QJPlatformInfo::resetCachesForTesting(kOtherHardware);
    QJCommonSetRunLoop(PVRunLoop::main());
    QJTelephonyServiceAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    auto silo = QJDispatchSilo::create("InterferenceTestsSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::vector<bool> band13;
    std::unique_ptr<QJGnssInterference> monitor;
    silo->sync([&] {
        monitor = QJGnssInterference::createObject(universe, [&](bool in) { band13.push_back(in); });
    });
    pvtest::drain();
    struct Case {
        double hz, bwHz;
        bool inBand13;
    };
    // 777 MHz sits exactly on the lower edge and still counts as inside. The order in, out, in
    // makes the flag flip with each report, so a lost one would leave the wrong value.
    const Case cases[] = {{782e6, 10e6, true}, {830e6, 5e6, false}, {777e6, 1.4e6, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        auto uplink = PVMutableDictionary::create();
        uplink->setValue(kYVRadioModuleUplinkFrequencyValue, PVNumber::createDouble(c.hz));
        uplink->setValue(kYVRadioModuleUplinkBandwidthValue, PVNumber::createDouble(c.bwHz));
        // A count that grows from here proves that a new report came in; the last value alone
        // could be left over from an earlier case.
        const size_t before = band13.size();
        pvsim::Telephony::postServerNotification(kYVRadioModuleUplinkChangedNotification, uplink);
        pvtest::drain();
        float frequency = 0, bandwidth = 0;
        bool last = false;
        size_t reports = 0;
        // band13 and the monitor are written on the silo, so the four values are copied there in
        // one go and compared outside.
        silo->sync([&] {
            reports = band13.size();
            frequency = monitor->uplinkFrequency();
            bandwidth = monitor->uplinkBandwidth();
            last = band13.empty() ? false : band13.back();
        });
        EXPECT_FLOAT_EQ(frequency, float(c.hz * 1e-6));
        EXPECT_FLOAT_EQ(bandwidth, float(c.bwHz * 1e-6));
        ASSERT_GT(reports, before) << "every uplink report updates band 13";
        EXPECT_EQ(last, c.inBand13);
    }
    silo->sync([&] { monitor.reset(); });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    QJPlatformInfo::resetCachesForTesting();
}

} // namespace
