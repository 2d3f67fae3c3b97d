// In process with the real position-service manager: a family-8 Merlin row with the baseband QMI interface,
// the manager ("QJQmiPdsManager") over the simulated modem. A map-matched position reaches the modem as the
// engine's position request with its 95 % ellipse; a baseband that opens is given the satellite blacklist
// of a signed integrity file; a time pulse the manager raises reaches the time service with its ticks; the
// engine's DPO state reaches the signal-quality clients.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/Tests/AssistanceFileRules.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerMerlin.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/QmiManagerDoubles.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerAdapter.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Baseband/PVModemPds.h"
#include "Platform/Baseband/PVModemSim.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"
#include "Platform/TimeService/PVTimeService.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gps_controller_merlin_pds_tests {

namespace {

constexpr uint8_t kPds = 6;

std::vector<float> floats(const TlvRef& tlv) {
    std::vector<float> out(tlv ? tlv->getValueLength() / 4 : 0);
    if (!out.empty())
        std::memcpy(out.data(), tlv->getValue(), out.size() * 4);
    return out;
}
int byteOf(const TlvRef& tlv) {
    return tlv && tlv->getValueLength() == 1 ? int(tlv->getValue()[0]) : -1;
}
// The requests of one id the modem's position service received, in order.
std::vector<QMIServiceMsgRef> sentToPds(uint16_t messageId) {
    std::vector<QMIServiceMsgRef> sent;
    for (const auto& request : pvsim::modem().journal())
        if (request.service == kPds && request.messageId == messageId)
            sent.push_back(qmi::decodeFrame(request.frame.data(), request.frame.size()));
    return sent;
}

// Hardware 84: a family-8 Merlin row with the baseband QMI interface, whose engine takes the ellipse and a
// satellite blacklist; the provider set has cell (1), whose telephony service the manager connects
// through, and GPS (8). The real manager over the simulated modem, whose service state answers "on".
// With timeTransfer the device answers that it has GPS time transfer.
void setUpMerlinRow(const pvtest::TemporaryRoot& root, bool timeTransfer = false) {
    PVDictionary::Map answers{{"LocationProviders", PVNumber::createSInt64(9)}};
    if (timeTransfer)
        answers["gps-time-transfer"] = PVNumber::createSInt64(1);
    pvtest::writeDeviceProfile(
        root, PVDictionary::create({{"Registry", PVArray::create({PVDictionary::create(
                                                     {{"Name", PVString::create("baseband")},
                                                      {"Class", PVString::create("VeltrixBaseband")}})})},
                                    {"Answers", PVDictionary::create(std::move(answers))}}));
    pvsim::Telephony::reset();
    pvsim::modem().reset();
    QJPlatformInfo::resetCachesForTesting(84);
    QJCommonSetRunLoop(PVRunLoop::main());
    QJTelephonyServiceAdapter::registerServiceClass();
    // Under the exact name too: it replaces the double the controller's other tests register there.
    QJRegisterServiceClass<QJQmiPdsManagerAdapter>("QJQmiPdsManager");
    QJRegisterServiceClass<qmitest::DmsDouble>("QJQmiDmsManager");
    QJDaemonStatusAdapter::registerServiceClass();
    const uint8_t serviceOn[] = {1, 1};
    pvsim::modem().setResponder(kPds, 0x0020, [serviceOn](const QMIServiceMsg&) {
        pvsim::Modem::Answer answer;
        answer.tlvs.push_back(Tlv::create(0x01, serviceOn, sizeof serviceOn));
        return answer;
    });
}

void tearDownMerlinRow() {
    QJPlatformInfo::resetCachesForTesting();
    pvsim::modem().reset();
    qmitest::Journal::shared().take();
}

// The manager waits 4 s before its initialisation, then opens the baseband on the first service state.
void waitForTheBaseband(pvtest::VirtualClockScope& clock) {
    for (int i = 0; i < 24; ++i) {
        clock.advance(0.25);
        pvtest::drain();
    }
}

// The controller made on its own silo as the daemon makes it, the services it reaches in the vendor; at the
// end, whatever the checks found, it shuts down on its silo, the services retire and the row is taken down.
struct MerlinOnItsSilo {
    explicit MerlinOnItsSilo(const std::string& siloName)
        : silo(QJDispatchSilo::create(siloName)), vendor(QJServiceVendor::create()) {
        vendor->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService")
            ->syncgetIsRegisteredOnCell();
        pvtest::drain();
        auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
        silo->sync([&] { controller = std::make_shared<QJGpsControllerMerlin>(universe); });
        pvtest::drain();
    }
    ~MerlinOnItsSilo() {
        silo->sync([&] {
            controller->shutdown();
            controller.reset();
        });
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        tearDownMerlinRow();
    }
    MerlinOnItsSilo(const MerlinOnItsSilo&) = delete;
    MerlinOnItsSilo& operator=(const MerlinOnItsSilo&) = delete;

    std::shared_ptr<QJDispatchSilo> silo;
    std::shared_ptr<QJServiceVendor> vendor;
    std::shared_ptr<QJGpsControllerMerlin> controller;
};

TEST(MerlinWithPdsManager, AMapMatchedPositionReachesTheModemWithItsEllipse) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    setUpMerlinRow(root);
    ASSERT_TRUE(QJPlatformInfo::supportsPositionUncertaintyEllipse());

    auto silo = QJDispatchSilo::create("test.pds.merlin");
    auto vendor = QJServiceVendor::create();
    vendor->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService")->syncgetIsRegisteredOnCell();
    pvtest::drain();
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    auto pds = vendor->proxyForService<QJQmiPdsManagerProtocol>("QJQmiPdsManager");
    ASSERT_NE(pds, nullptr);
    pds->startClient();
    pvtest::drain();
    waitForTheBaseband(clock);
    ASSERT_TRUE(pds->syncgetIsClientRunning());
    pds->startTrackingSessionWithTimeout(255, 1, 400, 0);
    pvtest::drain();

    std::shared_ptr<QJGpsControllerMerlin> controller;
    silo->sync([&] { controller = std::make_shared<QJGpsControllerMerlin>(universe); });
    pvtest::drain();
    pvsim::modem().clearJournal();
    const QJGpsControllerMerlin::MapMatchedPosition position{
        PVAbsoluteTimeGetCurrent(), 37.5, -122.25, 30, 40, 10};
    silo->sync([&] { EXPECT_TRUE(controller->processGpsAssistantMapMatchedPosition(position)); });
    pvtest::drain();

    const std::vector<QMIServiceMsgRef> sent = sentToPds(0x0038);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(floats(sent[0]->getTlv(uint8_t(0x1D))), (std::vector<float>{30, 40, 10}));
    EXPECT_EQ(floats(sent[0]->getTlv(uint8_t(0x15))), std::vector<float>{float(50.0 * 2 / 2.45)});
    EXPECT_EQ(floats(sent[0]->getTlv(uint8_t(0x16))), std::vector<float>{3000});
    EXPECT_EQ(byteOf(sent[0]->getTlv(uint8_t(0x17))), 95);
    EXPECT_EQ(byteOf(sent[0]->getTlv(uint8_t(0x18))), 68);
    EXPECT_EQ(byteOf(sent[0]->getTlv(uint8_t(0x19))), 7);

    pds.reset();
    silo->sync([&] { controller.reset(); });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    tearDownMerlinRow();
}

TEST(MerlinWithPdsManager, AnOpenedBasebandIsGivenTheBlacklistOfTheIntegrityFile) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    setUpMerlinRow(root);
    ASSERT_TRUE(QJPlatformInfo::supportsSvBlacklist());
    // A fresh integrity file signed with a key of the deployment's table: GPS satellite 1 is unusable.
    assistancerules::TestKeys keys;
    ASSERT_TRUE(keys.signer.ok());
    ::chmod(root.writeFile("etc/vantaged/gnss-rti-keys", keys.text()).c_str(), 0644);
    const auto file = assistancerules::rtiFile(
        {{101, {0x00, 0x00, 0x00, 0x01}}, assistancerules::signatureRecord()}, 0, &keys.signer);
    const std::string path = QJGpsControllerMerlin::cacheFileForUrl("https://h.example/xtra/xtra3int.bin");
    ASSERT_FALSE(path.empty());

    // The controller comes first and starts the manager: it hears the baseband open.
    MerlinOnItsSilo merlin("test.pds.merlin.rti");
    const auto& controller = merlin.controller;
    ASSERT_FALSE(controller->rtiDisabled());
    ASSERT_EQ(controller->rtiFilePath(), path);
    // Written where the controller's download would put it, changed at the (virtual) present.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), long(file.size()));
    struct utimbuf times {};
    times.actime = times.modtime = time_t(PVAbsoluteTimeGetCurrent() + kPVAbsoluteTimeIntervalSince1970);
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
    waitForTheBaseband(clock);
    ASSERT_TRUE(log.contains("baseband opened"));

    const std::vector<QMIServiceMsgRef> sent = sentToPds(0x008B);
    ASSERT_EQ(sent.size(), 1u);
    // The GPS blacklist names satellite 1 alone.
    const TlvRef gps = sent[0]->getTlv(uint8_t(0x10));
    ASSERT_TRUE(gps);
    EXPECT_EQ(gps->value(), (std::vector<uint8_t>{1, 1, 0}));
    EXPECT_EQ(controller->sessionMetrics().fRtiFileRequestCount, 1u);
}

// The manager raises the time-sync pulse, the modem answers its GPS time: the controller hands the time
// service the ticks the pulse was raised at and the pulse's UTC time, and keeps the offset to the
// monotonic clock.
TEST(MerlinWithPdsManager, AModemTimePulseReachesTheTimeServiceWithItsTicks) {
    pvtest::TemporaryRoot root;
    // A day after the build: an engine time before it would never reach the time service.
    pvtest::VirtualClockScope clock{std::floor(double(QJCommonGetBuildTime())) + 86400};
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    setUpMerlinRow(root, true);
    ASSERT_TRUE(QJPlatformInfo::supportsGpsTimeTransfer());
    pvsim::TimeService::reset();

    MerlinOnItsSilo merlin("test.pds.merlin.tt");
    auto pds = merlin.vendor->proxyForService<QJQmiPdsManagerProtocol>("QJQmiPdsManager");
    waitForTheBaseband(clock);
    ASSERT_TRUE(pds->syncgetIsClientRunning());
    pds->startTrackingSessionWithTimeout(255, 1, 400, 0);
    pds->allowApBbTimeSync(true);
    pds->sendSetTimeTransferConfig(1);
    pvtest::drain();
    pvsim::modem().indicate(kPds, 0x0085, pvsim::pds::timeTransfer(true, std::nullopt, std::nullopt));
    pvtest::drain();
    // The manager raises the pulse one interval (1 s by default) after the engine is ready.
    clock.advance(1.05);
    pvtest::drain();
    const std::vector<uint64_t> raised = pvsim::modem().timeSyncPulses();
    // On a failure, the exchange as the manager and the controller logged it.
    auto showExchange = [&log] {
        for (const std::string& line : log.lines())
            if (line.find("GPSTT") != std::string::npos)
                ADD_FAILURE() << line;
    };
    if (raised.size() != 1u)
        showExchange();
    ASSERT_EQ(raised.size(), 1u);

    // The engine's time of the pulse: now in GPS time (18 leap seconds), 0.5 ms of bias.
    clock.advance(0.05);
    const double utc = PVAbsoluteTimeGetCurrent() - 0.05;
    const double gps = utc + 662342400.0 + 18 + 0.0005;
    pvsim::pds::GpsTime pulseTime;
    pulseTime.week = uint16_t(gps / 604800.0);
    pulseTime.msOfWeek = uint32_t(std::llround((gps - pulseTime.week * 604800.0) * 1000.0));
    pulseTime.biasMs = 0.5f;
    pulseTime.uncertaintyMs = 0.1f;
    pulseTime.source = 1;
    pulseTime.leapSeconds = 18;
    pvsim::modem().indicate(kPds, 0x0086, pvsim::pds::timeTransferPulse(1, pulseTime));
    pvtest::drain();

    const auto taken = pvsim::TimeService::journal();
    if (taken.size() != 1u)
        showExchange();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].ticksBefore, raised[0]);
    EXPECT_GE(taken[0].ticksAfter, taken[0].ticksBefore);
    EXPECT_EQ(taken[0].source, "TimeSourceBBTimeTransfer");
    EXPECT_NEAR(double(taken[0].utcNs) * 1e-9, utc, 0.002);
    EXPECT_EQ(taken[0].uncertaintyNs, 600000u);
    merlin.silo->sync([&] {
        EXPECT_NEAR(merlin.controller->meanMachTimeOfPulse(), QJCommonMachTicksToSeconds(raised[0]), 1e-6);
    });
    pvsim::TimeService::reset();
}

// What the signal-quality clients hear on the controller's silo; taken on the test's thread.
struct HeardQuality {
    std::mutex mutex;
    std::vector<int> quality;
    std::vector<int> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(quality, {});
    }
};

void onSignalQuality(int, const QJLocationProvider_Type::Notification& n,
                     const QJLocationProvider_Type::NotificationData& data, void* context) {
    if (n != QJLocationProvider_Type::kNotificationSignalQuality)
        return;
    auto* heard = static_cast<HeardQuality*>(context);
    std::lock_guard<std::mutex> lock(heard->mutex);
    heard->quality.push_back(int(data.signalQuality));
}

// The engine's DPO state indication as the modem sends it (the engaged byte, the 64-bit disengagement
// reasons as two little-endian words), decoded by the manager: outside a session it is only logged; in
// one, each report reaches the signal-quality clients with the indicator of its reasons, those of the
// upper word included.
TEST(MerlinWithPdsManager, TheModemsDpoStateReachesTheSignalQualityClients) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock{std::floor(double(QJCommonGetBuildTime())) + 86400};
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    setUpMerlinRow(root);
    QJCommonSetLocationServicesForced(true);
    const std::shared_ptr<void> servicesOff(nullptr, [](void*) { QJCommonSetLocationServicesForced(false); });
    MerlinOnItsSilo merlin("test.pds.merlin.dpo");
    waitForTheBaseband(clock);
    ASSERT_TRUE(
        merlin.vendor->proxyForService<QJQmiPdsManagerProtocol>("QJQmiPdsManager")->syncgetIsClientRunning());
    auto indicate = [](uint8_t engaged, uint64_t reasons) {
        const uint8_t state[] = {engaged};
        const uint8_t words[] = {uint8_t(reasons),       uint8_t(reasons >> 8),  uint8_t(reasons >> 16),
                                 uint8_t(reasons >> 24), uint8_t(reasons >> 32), uint8_t(reasons >> 40),
                                 uint8_t(reasons >> 48), uint8_t(reasons >> 56)};
        pvsim::modem().indicate(
            kPds, 0x5558, {Tlv::create(0x01, state, sizeof state), Tlv::create(0x11, words, sizeof words)});
        pvtest::drain();
    };

    HeardQuality heard;
    std::unique_ptr<QJLocationProvider_Type::Client> session, listener;
    auto universe = std::make_shared<QJIntersiloUniverse>(merlin.silo, merlin.vendor);
    merlin.silo->sync([&] {
        session = std::make_unique<QJLocationProvider_Type::Client>(*merlin.controller, universe,
                                                                    &onSignalQuality, &heard);
        listener = std::make_unique<QJLocationProvider_Type::Client>(*merlin.controller, universe,
                                                                     &onSignalQuality, &heard);
        listener->registerForNotification(QJLocationProvider_Type::kNotificationSignalQuality);
    });
    pvtest::drain();
    indicate(0, 0x100);
    EXPECT_TRUE(log.contains("Not notifying"));
    EXPECT_TRUE(heard.take().empty());

    merlin.silo->sync([&] {
        QJLocationProvider_Type::RegInfo info;
        info.operatingMode = 0;
        session->registerWithInfo(QJLocationProvider_Type::kNotificationLocation, info);
    });
    pvtest::drain();
    struct Case {
        uint8_t engaged;
        uint64_t reasons;
        int indicator;
    } cases[] = {{0, 0x100, 1}, {1, 0, 2}, {0, 0x1, 1}, {0, 0x400, 2}, {0, 0x100000000ull, 2}, {0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reasons);
        heard.take();
        indicate(c.engaged, c.reasons);
        EXPECT_EQ(heard.take(), std::vector<int>{c.indicator});
    }
    EXPECT_TRUE(log.contains("#Warning Unknown DPO disengagement state"));
    merlin.silo->sync([&] {
        session.reset();
        listener.reset();
    });
    pvtest::drain();
}

// The network's SUPL request from the modem reaches the controller through the manager, and the
// controller's answer reaches the modem with the request as the modem sent it: the prompt is the
// request's own bytes (every string present, so nothing is trimmed) and the emergency server's address
// goes back with its count.
TEST(MerlinWithPdsManager, TheModemsSuplRequestGoesBackInTheControllersAnswerAsSent) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    setUpMerlinRow(root);
    ASSERT_TRUE(QJPlatformInfo::supportsSupl());
    MerlinOnItsSilo merlin("test.pds.merlin.supl");
    waitForTheBaseband(clock);
    ASSERT_TRUE(
        merlin.vendor->proxyForService<QJQmiPdsManagerProtocol>("QJQmiPdsManager")->syncgetIsClientRunning());

    std::vector<uint8_t> init;
    auto put = [&init](uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            init.push_back(uint8_t(value >> (8 * i)));
    };
    auto text = [&init](const std::string& s) {
        init.push_back(uint8_t(s.size()));
        init.insert(init.end(), s.begin(), s.end());
    };
    put(0x340, 4);
    put(1, 1);
    for (int i = 0; i < 8; ++i)
        put(0xA0 + i, 1);
    put(2, 1);
    put(0x1234, 4);
    put(7275, 4);
    put(0x0A000001, 4);
    put(7276, 4);
    for (int i = 0; i < 16; ++i)
        put(i, 1);
    text("h-slp.example.net");
    put(0x11, 1);
    put(0x12, 1);
    text("\x01\x02\x03");
    put(0x13, 1);
    text("AB");
    for (int i = 21; i <= 24; ++i)
        put(i, 1);
    const std::string eslp = "e-slp.example.net";
    std::vector<uint8_t> emergency{uint8_t(eslp.size())};
    emergency.insert(emergency.end(), eslp.begin(), eslp.end());
    const uint8_t singleShot[] = {0xFF, 0xFF, 0xFF, 0xFF}, udp[] = {3, 0, 0, 0};
    pvsim::modem().clearJournal();
    pvsim::modem().indicate(
        kPds, 0x0001,
        {Tlv::create(0x19, init.data(), init.size()), Tlv::create(0x2A, emergency.data(), emergency.size()),
         Tlv::create(0x29, singleShot, sizeof singleShot), Tlv::create(0x2B, udp, sizeof udp)});
    pvtest::drain();

    const std::vector<QMIServiceMsgRef> sent = sentToPds(0x003C);
    ASSERT_EQ(sent.size(), 1u);
    const TlvRef prompt = sent[0]->getTlv(uint8_t(0x11));
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->value(), init);
    const TlvRef url = sent[0]->getTlv(uint8_t(0x14));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->value(), emergency);
    const TlvRef trigger = sent[0]->getTlv(uint8_t(0x13));
    ASSERT_TRUE(trigger);
    EXPECT_EQ(trigger->value(), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(sent[0]->getTlv(uint8_t(0x01)));
}

} // namespace

} // namespace qj_gps_controller_merlin_pds_tests
