// In process, end to end with the real position-service manager: a Kestrel hardware row with the baseband
// QMI interface, the manager ("QJQmiPdsManager") over the simulated modem, the GPS controller hosted as
// the GNSS provider and the location controller in front of it. The controller's session requests reach
// the modem as the manager's messages, and the engine's event report comes back to a location client as
// a GPS fix.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsController.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/KestrelEndToEndSupport.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/QmiManagerDoubles.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerAdapter.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/LocationController/QJLocationController.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Baseband/PVModemSim.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gps_controller_kestrel_pds_tests {

namespace {

constexpr uint8_t kPds = 6;

using kestreltest::Heard;
using kestreltest::HostedGpsProvider;
using kestreltest::onHeard;

class Bytes {
public:
    template <class T> Bytes& put(T v) {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        fBytes.insert(fBytes.end(), p, p + sizeof v);
        return *this;
    }
    TlvRef tlv(uint8_t type) const { return Tlv::create(type, fBytes.data(), fBytes.size()); }
    std::vector<uint8_t> fBytes;
};

// The engine's 105-byte fix: every field valid, a 10 m circle at 95 %.
Bytes engineFix(double latitude, double longitude) {
    Bytes b;
    b.put(uint32_t(0x7FFFFF)).put(uint16_t(2035)).put(uint8_t(1)).put(uint8_t(1)).put(uint8_t(1));
    b.put(uint8_t(0)).put(uint8_t(0)).put(uint8_t(0)).put(uint16_t(0)).put(uint8_t(0));
    b.put(uint64_t(2051222400000ULL)).put(uint32_t(0)).put(latitude).put(longitude);
    b.put(0.0f).put(40.0f).put(0.0f).put(0.0f).put(0.0f);        // altitudes, speeds, heading
    for (float v : {0.0f, 10.0f, 10.0f, 0.0f, 8.0f, 0.0f, 0.0f}) // uncertainty, ellipse, vertical, speeds
        b.put(v);
    b.put(uint8_t(95)).put(0.0f).put(1.0f).put(0.0f).put(uint8_t(0));
    return b;
}

size_t countSent(uint16_t id) {
    const auto journal = pvsim::modem().journal();
    return size_t(std::count_if(journal.begin(), journal.end(), [id](const auto& request) {
        return request.service == kPds && request.messageId == id;
    }));
}

TEST(KestrelWithPdsManager, TheControllersSessionReachesTheModemAndTheEnginesFixReachesTheClient) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    // Hardware 14: a Kestrel row with the baseband QMI interface; the provider set has cell (1), whose
    // telephony service the manager connects through, and GPS (8).
    pvtest::writeDeviceProfile(
        root,
        PVDictionary::create(
            {{"Registry",
              PVArray::create({PVDictionary::create({{"Name", PVString::create("baseband")},
                                                     {"Class", PVString::create("VeltrixBaseband")}})})},
             {"Answers", PVDictionary::create({{"LocationProviders", PVNumber::createSInt64(9)}})}}));
    pvsim::Telephony::reset();
    pvsim::modem().reset();
    QJPlatformInfo::resetCachesForTesting(14);
    QJCommonSetLocationServicesForced(true);
    QJCommonSetRunLoop(PVRunLoop::main());
    QJTelephonyServiceAdapter::registerServiceClass();
    // Under the exact name too: it replaces the double the controller's other tests register there.
    QJRegisterServiceClass<QJQmiPdsManagerAdapter>("QJQmiPdsManager");
    QJRegisterServiceClass<qmitest::DmsDouble>("QJQmiDmsManager");
    QJRegisterServiceClass<HostedGpsProvider>("QJGnssProviderAdapter");
    QJDaemonStatusAdapter::registerServiceClass();
    const uint8_t serviceOn[] = {1, 1};
    pvsim::modem().setResponder(kPds, 0x0020, [&serviceOn](const QMIServiceMsg&) {
        pvsim::Modem::Answer answer;
        answer.tlvs.push_back(Tlv::create(0x01, serviceOn, sizeof serviceOn));
        return answer;
    });

    auto silo = QJDispatchSilo::create("test.pds.lc");
    auto vendor = QJServiceVendor::create();
    vendor->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService")->syncgetIsRegisteredOnCell();
    pvtest::drain();
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::shared_ptr<QJLocationController> controller;
    std::unique_ptr<QJLocationProvider_Type::Client> client;
    Heard heard;
    silo->sync([&] {
        controller = std::make_shared<QJLocationController>(universe);
        client = std::make_unique<QJLocationProvider_Type::Client>(*controller, universe, &onHeard, &heard);
        client->registerForNotification(QJLocationProvider_Type::kNotificationLocation);
    });
    pvtest::drain();
    // The manager waits 4 s before its initialisation, then opens the baseband on the first service state.
    for (int i = 0; i < 40; ++i) {
        clock.advance(0.25);
        pvtest::drain();
    }
    auto pds = vendor->proxyForService<QJQmiPdsManagerProtocol>("QJQmiPdsManager");
    ASSERT_TRUE(pds->syncgetIsClientRunning());
    EXPECT_TRUE(log.contains("Kestrel instance 14"));
    EXPECT_GE(countSent(0x002A), 1u) << "the controller's tracking session as the default-session request";

    Bytes status;
    status.put(uint8_t(0));
    Bytes source;
    source.put(uint32_t(0x1));
    pvsim::modem().indicate(kPds, 0x0001,
                            {status.tlv(0x12), source.tlv(0x1C), engineFix(37.33, -122.03).tlv(0x13)});
    pvtest::drain();
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        ASSERT_FALSE(heard.fixes.empty());
        const QJDaemonLocation last = heard.fixes.back();
        EXPECT_EQ(int(last.type), 1);
        EXPECT_EQ(double(last.horizontalAccuracy), 5.0);
        EXPECT_NEAR(double(last.coordinate.latitude), 37.33, 1e-9);
    }

    // The engine's pilot phase measurement report reaches the controller as its notification, and the
    // controller writes the report's page and reference measurement into the log (PPM logging is on by
    // default).
    Bytes page;
    page.put(uint32_t(4321)).put(uint16_t(17)).put(uint8_t(1)).put(uint16_t(283)).put(uint16_t(55));
    page.put(uint16_t(4145)).put(uint16_t(9));
    Bytes measurement;
    measurement.put(uint32_t(8765)).put(uint8_t(1)).put(uint16_t(283)).put(uint8_t(60)).put(uint16_t(17));
    measurement.put(uint8_t(30)).put(uint8_t(2)).put(uint8_t(0));
    pvsim::modem().indicate(kPds, 0x0045, {page.tlv(0x10), measurement.tlv(0x11)});
    pvtest::drain();
    EXPECT_TRUE(log.contains("ppm data notification received."));
    EXPECT_TRUE(log.contains("PAGE:,page_time_ms,4321,page_pn_offset,17,"));
    EXPECT_TRUE(log.contains("REF:,ref_time_ms,8765,"));

    pds.reset();
    silo->sync([&] {
        client.reset();
        controller->shutdown();
    });
    pvtest::drain();
    silo->sync([&] { controller.reset(); });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    QJCommonSetLocationServicesForced(false);
    QJPlatformInfo::resetCachesForTesting();
    pvsim::modem().reset();
    qmitest::Journal::shared().take();
}

} // namespace

}  // namespace qj_gps_controller_kestrel_pds_tests
