// The GNSS daemon road, each figure beside a bare baseline measured in the same run:
// - a request and its response through QJSatdClient to the fake GNSS daemon, and a time pulse through
//   the daemon device (its request, the response and the pulse's indication), beside a bare platform IPC
//   request and reply of the same size (target within 3x for the client's request and response);
// - converting a parsed 64-measurement report into the daemon's batch, beside ParseFromArray of the same
//   bytes (target within 2x);
// - a fix from the fake's PVTM send until a client of the GNSS provider holds it (the device, the
//   controller and the provider in this process, the fake's indication over the platform IPC), beside the
//   bare IPC request and reply (target within 5x). The road on to an app process is DeliveryBench's.
#include "Benchmarks/BenchmarkLatch.h"
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDaemonDevice.h"
#include "Daemon/Positioning/GPS/QJGnssController.h"
#include "Daemon/Positioning/GPS/QJGnssProvider.h"
#include "Daemon/Positioning/GPS/satd/GnssConvert.h"
#include "Daemon/Positioning/GPS/satd/QJSatdClient.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/IPC/PVIPCConnection.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Tools/fake-satd/FakeSatd.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// One answer per batch: armed before the request, counted down by the callback.
struct Answer {
    BenchmarkLatch latch;
    // Arming has to come before the request goes out. The answer can arrive on another thread
    // before wait() is reached, and a reset after it would wipe out the count and leave wait()
    // blocked.
    void arm() { latch.reset(1); }
    void post() { latch.countDown(); }
    void wait() { latch.wait(); }
};

// One fake serves all the contenders that need it. It starts on the first call and is never
// deleted, so it outlives the clients and devices that talk to it, whatever order they are
// destroyed in.
pvsim::FakeSatd& fakeSatd() {
    static pvsim::FakeSatd* satd = [] {
        auto* s = new pvsim::FakeSatd();
        s->start();
        return s;
    }();
    return *satd;
}

proto::satd::Request ping() {
    proto::satd::Request r;
    r.set_type(proto::satd::Request_Type_PING);
    r.set_mach_continuous_time_ns(1);
    return r;
}

struct ClientRequests {
    // Declared before the client and therefore destroyed after it, because the client's callback
    // refers to it.
    Answer answered;
    std::unique_ptr<QJSatdClient> client;
    proto::satd::Request request = ping();
    ClientRequests() {
        // The fake has to be running before the client is made. Of the client's three callbacks
        // only the one for responses does anything here, so an indication cannot end a batch.
        fakeSatd();
        client = std::make_unique<QJSatdClient>([this](auto, auto, int64_t) { answered.post(); },
                                                [](std::unique_ptr<proto::satd::Indication>) {}, [] {});
        // One round trip during construction keeps the cost of connecting out of the measured
        // batches. The request is already initialised, as members are built before the
        // constructor's body runs.
        batch(); // connected
    }
    void batch() {
        answered.arm();
        client->sendRequest(request);
        answered.wait();
    }
};

// The device is created, queried and asked for pulses on this one serial queue, so calls to it
// never overlap. New calls to the device should go through the queue as well.
struct DevicePulses {
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("bench.gnss.controller");
    std::unique_ptr<QJGnssDaemonDevice> device;
    Answer pulsed;
    DevicePulses() {
        BenchmarkPath<ClientRequests>(); // the fake is up and numbering has begun
        QJPlatformInfo::resetCachesForTesting(80);
        queue->sync([this] {
            device = std::make_unique<QJGnssDaemonDevice>(
                queue, std::map<QJGnssDeviceFacade::QJGnssDeviceEvent, QJGnssDeviceFacade::EventCallback>{},
                nullptr, nullptr, nullptr, nullptr, nullptr, false, false);
            // Registered once for all batches: each pulse that arrives later lands in the second
            // callback and releases the batch waiting for it.
            device->startTimeTransfer([](bool) {}, [this](GNSS::TimeTransferPulseTime) { pulsed.post(); });
        });
        // Becoming ready takes messages to and from the fake, so the state is polled, up to 500
        // times with 10 ms between, about five seconds. Each look at it is a short sync, which
        // leaves the queue free in between.
        for (int i = 0; i < 500; ++i) {
            int state = 0;
            queue->sync([&] { state = device->state(); });
            if (state == QJGnssDaemonDevice::Ready)
                break;
            usleep(10000);
        }
    }
    void batch() {
        pulsed.arm();
        // The request is handed over with async and the wait stays on the caller's thread. Waiting
        // inside the block would hold up the serial queue for the whole round trip.
        queue->async([this] { device->timeTransferPulse(); });
        pulsed.wait();
    }
};

// A PVTM indication with a fix the device's gate lets through, at a latitude of the caller's.
std::string pvtmAt(double latitude) {
    proto::satd::Indication i;
    i.set_type(proto::satd::Indication_Type_PVTM);
    auto* fix = i.mutable_fix();
    // The time is the same in every message, 1.4e18 ns or 1.4e9 s, so the latitude is all that
    // tells one fix from the next.
    fix->mutable_time()->set_gps_nano_seconds(1400000000000000000ull);
    fix->mutable_time()->set_gps_time_uncertainty_nano_seconds(20);
    auto* p = fix->mutable_position();
    p->set_latitude(latitude);
    p->set_longitude(-122.0);
    p->set_alt_wgs84(30);
    p->set_undulation(-32);
    p->set_vertical_uncertainty(10);
    p->set_semi_major_horizontal_uncertainty(4);
    p->set_semi_minor_horizontal_uncertainty(3);
    p->set_semi_major_azimuth_horizontal_uncertainty(0);
    p->set_source(3);
    p->set_reliability(proto::gnss::REL_kHigh);
    p->set_gnss_content_in_fix(proto::gnss::GnssContent_kSufficientFor3DFix);
    fix->set_estimation_technology(proto::gnss::EstimationTechnology_kFiltered);
    return i.SerializeAsString();
}

struct ProviderFixes {
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("bench.gnss.provider");
    std::shared_ptr<QJIntersiloUniverse> universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    std::shared_ptr<QJGnssProvider> provider;
    std::unique_ptr<QJLocationProvider_Type::Client> client;
    Answer heard;
    double latitude = 37.0;
    // Atomic because batch() sets it on the benchmark's thread while onFix() clears it from the
    // notification.
    std::atomic<bool> armed{false};

    // A plain function with a context pointer, through which it finds its object. The exchange
    // lets one location notification per batch through to the latch. Further ones, and those that
    // come while no batch is waiting, change nothing.
    static void onFix(int, const QJLocationProvider_Type::Notification& n,
                      const QJLocationProvider_Type::NotificationData&, void* context) {
        auto* self = static_cast<ProviderFixes*>(context);
        if (n == QJLocationProvider_Type::kNotificationLocation && self->armed.exchange(false))
            self->heard.post();
    }
    ProviderFixes() {
        BenchmarkPath<DevicePulses>(); // the fake is up, the hardware is the GNSS watch's
        QJCommonSetLocationServicesForced(true);
        // No time transfer: its pulses would share the fake with the device of the pulse figure.
        QJDaemonSettings::instance()->set("GPSTTAllowed", 0);
        // The provider and its client are made on the silo they belong to, and the controller is
        // asked for its state there too.
        silo->sync([this] {
            provider = std::make_shared<QJGnssProvider>(universe);
            client = std::make_unique<QJLocationProvider_Type::Client>(*provider, universe, &onFix, this);
            client->registerForNotification(QJLocationProvider_Type::kNotificationLocation);
        });
        // Waits for a running session, for at most about five seconds, so that the first measured
        // fix does not go out while the session is still starting.
        for (int i = 0; i < 500; ++i) {
            bool running = false;
            silo->sync([&] { running = provider->controller().isSessionRunning(); });
            if (running)
                break;
            usleep(10000);
        }
    }
    void batch() {
        // The step is about 1.1 m northwards: the first batch sends 37.00001, the second 37.00002.
        latitude += 1e-5; // a new place every time
        const std::string bytes = pvtmAt(latitude);
        // The order matters. If the flag were set before the latch was reset, a stray notification
        // in between could use up the flag and have its count wiped out, and the batch would wait
        // for a second one. Sending comes last, when both are ready.
        heard.arm();
        armed = true;
        fakeSatd().sendIndication(bytes);
        heard.wait();
    }
};

// A bare request and reply of the platform IPC layer with a body as large as a request message's.
struct BareRequestReplies {
    PVDispatchQueueRef serverQueue = PVDispatchQueue::createSerial("bench.bare.server");
    PVDispatchQueueRef clientQueue = PVDispatchQueue::createSerial("bench.bare.client");
    PVIPCConnectionRef listener;
    std::vector<PVIPCConnectionRef> peers;
    PVIPCConnectionRef client;
    PVIPCMessageRef message;
    Answer replied;
    BareRequestReplies() {
        std::string bytes = ping().SerializeAsString();
        // Built once and sent again in every batch, so the baseline measures the transport and not
        // the packing of a dictionary.
        message = PVIPCMessage::create(
            PVDictionary::create({{"satdRequest", PVData::create(bytes.data(), bytes.size())},
                                  {"requestNumber", PVNumber::createUInt64(1)},
                                  {"timeNs", PVNumber::createUInt64(2)}}));
        // The listener is running before the client asks for the same service name further down.
        listener = PVIPCConnection::createListener("com.veltrix.bench.bare");
        listener->setTargetQueue(serverQueue);
        listener->setEventHandler([this](const PVIPCEvent& e) {
            if (e.type != PVIPCEventType::NewConnection)
                return;
            PVIPCConnectionRef peer = e.connection;
            peer->setTargetQueue(serverQueue);
            // The target queue and the handler are set before resume(), so they are in place when
            // the first message comes in.
            peer->setEventHandler([](const PVIPCEvent& m) {
                if (m.type != PVIPCEventType::Message)
                    return;
                // The reply carries the request's own body, so both directions transport the same
                // amount. A message that yields no reply object, or has no remote connection, is
                // passed over.
                if (auto reply = PVIPCMessage::createReply(m.message)) {
                    reply->setBody(m.message->body());
                    if (auto remote = m.message->remoteConnection())
                        remote->send(reply);
                }
            });
            peer->resume();
            // Keeps a reference to the accepted connection after this handler returns. The list is
            // changed only here, on the server's queue.
            peers.push_back(peer);
        });
        listener->resume();
        client = PVIPCConnection::createForService("com.veltrix.bench.bare");
        client->setTargetQueue(clientQueue);
        // Events of the connection itself are ignored; replies come to the callback given to
        // sendWithReply.
        client->setEventHandler([](const PVIPCEvent&) {});
        client->resume();
    }
    void batch() {
        replied.arm();
        client->sendWithReply(message, clientQueue, [this](const PVIPCEvent&) { replied.post(); });
        replied.wait();
    }
};

std::string reportBytes() {
    proto::gnss::Measurements::MeasurementReportCallbackContents r;
    r.mutable_received_timestamp()->set_mach_continuous_sec(12);
    auto* report = r.mutable_meas_report();
    report->mutable_clock()->set_clock_nanoseconds(123456789);
    for (int i = 0; i < 64; ++i) {
        auto* m = report->add_measurements();
        // The four values 1, 2, 4 and 8 take turns, 16 measurements each.
        m->mutable_id()->set_system(1u << (i % 4));
        auto* c = m->mutable_id()->mutable_constel_id();
        // Every fourth measurement takes the GLONASS form of the identifier, so the conversion
        // meets both branches. For i = 5 the frequency number is 5 % 7 - 3 = 2 and the slot 6.
        // Over the whole report the frequency numbers stay within -3 to 3 and the slots within 1
        // to 24.
        if (i % 4 == 1) {
            c->mutable_glonass_id()->set_freq_num(i % 7 - 3);
            c->mutable_glonass_id()->mutable_slot_info()->set_slot_num(uint32_t(i % 24 + 1));
        } else {
            // Numbers run from 1 to 32 and start over at i = 32.
            c->set_gps_prn(uint32_t(i % 32 + 1));
        }
        m->mutable_sync_state()->set_band(proto::gnss::Measurements::BAND_GPS_QZSS_L1);
        m->mutable_sync_state()->mutable_gps_l1()->set_code_lock(true);
        // Start and end move together, so each measurement spans 1000 ns.
        m->set_start_time_nanoseconds(1000 + uint64_t(i));
        m->set_end_time_nanoseconds(2000 + uint64_t(i));
        m->mutable_sv_time()->set_time_nanoseconds(1e6 * i);
        m->mutable_sv_time()->set_time_unc_nanoseconds(15 + i);
        m->mutable_frequency_offset()->set_frequency_offset_ppb(i * 0.5);
        m->mutable_frequency_offset()->set_frequency_offset_unc_ppb(2);
        m->mutable_phase_tracking()->set_accumulated_phase_nanoseconds(i * 3.0);
        m->mutable_extension()->set_coherent_integration_ms(20);
        m->set_cn0_dbhz(25 + float(i % 20));
        m->set_multipath_indicator(proto::gnss::Measurements::MULTIPATH_INDICATOR_NOT_PRESENT);
    }
    return r.SerializeAsString();
}

struct ReportConversions {
    std::string bytes = reportBytes();
    proto::gnss::Measurements::MeasurementReportCallbackContents report;
    // Parsing happens once, here, so that batch() times the conversion alone. The member bytes is
    // declared first and is therefore filled by now.
    ReportConversions() { report.ParseFromString(bytes); }
    void batch() {
        // A new object per batch, so the allocations for its measurements are part of the figure.
        gnss::MeasurementData data;
        bool ok = gnss::Convert::fromProtobuf(report, data);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(data.measurements.data());
    }
};

struct ReportParses {
    std::string bytes = reportBytes();
    proto::gnss::Measurements::MeasurementReportCallbackContents report;
    void batch() {
        // ParseFromArray clears the message first, but protobuf keeps the memory of its nested
        // objects. From the second batch on, the parse largely reuses what is there.
        bool ok = report.ParseFromArray(bytes.data(), int(bytes.size()));
        benchmark::DoNotOptimize(ok);
    }
};

// Batches per counted region: the round trips wait for other threads, the conversions and parses
// run on the calling thread alone.
constexpr int kRegionRoundTrips = 1024;
constexpr int kRegionConversions = 2000;

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    char rootTemplate[] = "/tmp/vantaged-gnss-bench-XXXXXX";
    const char* root = mkdtemp(rootTemplate);
    if (!root)
        return 1;
    // Set before BenchmarkMain, since the fake and the daemon classes are first created during the
    // run and would otherwise start with a different root.
    setenv("VANTAGED_ROOT", root, 1);
    PVDispatchSetMainThread();
    // Three rows share the bare IPC round trip as their baseline. The pulse row has one more
    // message than that, the indication, so its ratio includes an extra delivery.
    const int status = BenchmarkMain(
        argc, argv,
        {{"GNSS daemon request and response through the client (target within 3x)", "BM_SatdClientRequest",
          "BM_BareIPCRequestReply", false},
         {"time pulse through the daemon device: request, response and indication", "BM_DeviceTimePulse",
          "BM_BareIPCRequestReply", false},
         {"converting a 64-measurement report (target within 2x)", "BM_ConvertMeasurementReport",
          "BM_ParseMeasurementReport"},
         {"a fix from the PVTM send to a GNSS provider client (target within 5x)", "BM_PvtmToProviderClient",
          "BM_BareIPCRequestReply", false}},
        {BenchmarkBatchRegion<ClientRequests>("BM_SatdClientRequest", 1, kRegionRoundTrips),
         BenchmarkBatchRegion<DevicePulses>("BM_DeviceTimePulse", 1, kRegionRoundTrips),
         BenchmarkBatchRegion<BareRequestReplies>("BM_BareIPCRequestReply", 1, kRegionRoundTrips),
         BenchmarkBatchRegion<ProviderFixes>("BM_PvtmToProviderClient", 1, kRegionRoundTrips),
         BenchmarkBatchRegion<ReportConversions>("BM_ConvertMeasurementReport", 1, kRegionConversions),
         BenchmarkBatchRegion<ReportParses>("BM_ParseMeasurementReport", 1, kRegionConversions)});
    // Removed only after BenchmarkMain has returned, when no batch is running any more.
    std::filesystem::remove_all(root);
    return status;
}
