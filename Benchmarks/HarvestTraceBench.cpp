// One trace of 600 s through the trace collector: a Wi-Fi fix from the location controller and a GNSS
// fix each second, a scan of 10 access points every 10 s and a step count every 2 s, cached as trace
// events and moved into the collector's request archive as the trace becomes ready; against a bare loop
// encoding the same events (framed as field 2) into memory, and against that loop appending each record
// to a file with one rename (the archive's count lives in its file name), the archive's floor.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/Harvester/Subharvesters/Trace/QJSubHarvesterTrace.h"
#include "Daemon/Shared/Harvester/Subharvesters/TraceCache/Tests/QJTraceTestDoubles.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationMessages.h"
#include "Platform/LocationMessages/QJPDataWriter.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Root/PVRoot.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

constexpr int kSeconds = 600;
constexpr int kAccessPoints = 10;
constexpr double kStart = 800000000;

// Makes the directory on the first call. The string is never freed, so the reference stays valid
// to the end of the process; if no directory can be made, /tmp itself is used.
const std::string& rootDirectory() {
    static const std::string* root = [] {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/vantaged-trace-bench-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        ::setenv("VANTAGED_ROOT", made ? made : "/tmp", 1);
        return new std::string(made ? made : "/tmp");
    }();
    return *root;
}

// A controller whose time is set by hand, so that 600 seconds of trace run through without
// waiting.
struct Clocked : tracetest::Controller {
    double now = kStart;
    double getCurrentTime() override { return now; }
};

// Addresses count up from one base, so the ten access points are distinct and each scan lists the
// same ones. The bare encoding uses this function too, which keeps the inputs equal.
std::vector<QJWifiService_Type::AccessPoint> scanAt(double t) {
    std::vector<QJWifiService_Type::AccessPoint> scan;
    for (int i = 0; i < kAccessPoints; ++i)
        scan.push_back(tracetest::accessPoint(0x1a2b3c4d5e00 + i, t));
    return scan;
}

// Count and distance are running totals since the start, not steps per interval: second 10 gives
// 20 steps and 14 m.
QJStepCountNotifier_Type::NotificationData stepsAt(int second) {
    QJStepCountNotifier_Type::NotificationData d;
    d.entry.startTime = kStart + second;
    d.entry.count = uint32_t(second * 2);
    d.entry.distance = second * 1.4;
    return d;
}

// Set by the last tracePass; the benchmark reads it only after its loop.
long gEvents = 0;

void tracePass() {
    auto controller = std::make_shared<Clocked>();
    controller->providers = 1 << 1;
    auto external = std::make_shared<tracetest::External>();
    external->keys = {"com.example.maps"};
    QJHRequestStore store(PVRoot::path(QJHRequestStore::kRootDirectory), nullptr);
    // One controller fills three of the parameters, so a single assignment to now moves the time
    // for all of them.
    QJSubHarvesterTrace trace(nullptr, external, controller, controller, controller, nullptr, &store,
                              [] { return 0.0; });
    trace.enable();
    for (int s = 0; s < kSeconds; ++s) {
        // The clock moves before the second's events are sent, so that their timestamps agree with
        // the time the controller reports.
        controller->now = kStart + s;
        if (s % 10 == 0) {
            controller->scan = scanAt(controller->now);
            trace.onWifiNotification(0, 0, nullptr);
        }
        if (s % 2 == 0)
            trace.onStepCountNotification(QJStepCountNotifier_Type::kNotificationStepCountEntry, stepsAt(s));
        // Lives on the stack and is passed by address, so it is valid only during the notification
        // call.
        QJLocationProvider_Type::NotificationData gnss; // as the controller delivers a validated fix
        gnss.location = harvesttest::fix(controller->now);
        trace.onGpsLocationNotification(0, 0, &gnss);
        auto wifi = tracetest::payload(controller->now, kQJLocationTypeWifi, 30);
        trace.onLocationNotification(0, 5, &wifi);
    }
    // The count has to be taken before the points are cleared.
    gEvents = trace.getPointCount();
    benchmark::DoNotOptimize(gEvents);
    trace.clearPoints();
}

// The same events as the collector makes them, encoded and framed.
template <class Sink> void encodeEvents(Sink&& sink) {
    // The start's remainder within a day, 800000000 mod 86400 = 22400, is subtracted from each
    // timestamp. The first becomes 799977600, and the spacing between events is unchanged.
    const double fuzz = std::fmod(kStart, 86400);
    bool bundle = false;
    // The sink gets a reference to a buffer that dies when emit returns, so it must copy or write
    // the bytes before returning.
    auto emit = [&](const qjp::QJPIndoorEvent& event) {
        const std::string bytes = event.SerializeAsString();
        QJPDataWriter framed;
        framed.writeLengthDelimitedField(2, bytes.data(), bytes.size());
        sink(framed.data());
    };
    auto location = [&](const QJDaemonLocation& fix, bool fromGps) {
        // The application's name is sent once, ahead of the first location; locations refer to it
        // by the short key @0.
        if (!bundle) {
            qjp::QJPIndoorEvent b;
            b.set_type(7);
            b.mutable_bundleid()->set_timestamp(fix.timestamp - fuzz);
            b.mutable_bundleid()->set_shortkey("@0");
            b.mutable_bundleid()->set_fullname("com.example.maps");
            emit(b);
            bundle = true;
        }
        qjp::QJPIndoorEvent e;
        e.set_type(3);
        // The conversion comes first, so that the shifted timestamp set after it is the one that
        // remains.
        QJPLocationToMessage(QJPLocationFromDaemonLocation(fix), *e.mutable_location());
        e.mutable_location()->set_timestamp(fix.timestamp - fuzz);
        e.mutable_location()->add_appbundleidindices("@0");
        e.mutable_location()->set_isfromlocationcontroller(!fromGps);
        e.mutable_location()->set_provider(fix.type);
        emit(e);
    };
    // Follows the order of tracePass within each second: scan, steps, GNSS fix, Wi-Fi fix. In all
    // this emits 60 scans of 10 access points, 300 step counts, 1200 locations and one application
    // name, 2101 records.
    for (int s = 0; s < kSeconds; ++s) {
        const double t = kStart + s;
        if (s % 10 == 0) {
            for (const auto& ap : scanAt(t)) {
                qjp::QJPIndoorEvent e;
                e.set_type(6);
                auto* w = e.mutable_wifiscan();
                w->set_timestamp(ap.timestamp() - fuzz);
                w->set_mac(ap.mac().toShortString());
                w->set_channel(ap.channel());
                w->set_hidden(ap.ssid().empty());
                w->set_rssi(ap.rssi());
                w->set_age(ap.age());
                emit(e);
            }
        }
        if (s % 2 == 0) {
            const auto d = stepsAt(s);
            qjp::QJPIndoorEvent e;
            e.set_type(2);
            auto* p = e.mutable_jxpedometer();
            p->set_timestamp(d.entry.startTime - fuzz);
            p->set_distance(float(d.entry.distance - 0));
            p->set_numberofsteps(int32_t(d.entry.count));
            p->set_floorsascended(0);
            p->set_floorsdescended(0);
            p->set_activetime(0);
            emit(e);
        }
        location(harvesttest::fix(t), true);
        location(tracetest::payload(t, kQJLocationTypeWifi, 30).location, false);
    }
}

void barePass() {
    std::vector<uint8_t> out;
    // Room reserved up front keeps reallocations out of the timing for as long as the records fit
    // in 1 MiB.
    out.reserve(1 << 20);
    encodeEvents([&](const std::vector<uint8_t>& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); });
    benchmark::DoNotOptimize(out.data());
}

void bareRenamePass() {
    const std::string dir = rootDirectory() + "/bare-rename";
    std::filesystem::create_directories(dir);
    std::string name = dir + "/secondary-0";
    // The descriptor refers to the file and not to its name, so writing goes on through it after
    // each rename.
    const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    int n = 0;
    encodeEvents([&](const std::vector<uint8_t>& bytes) {
        benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
        std::string next = dir + "/secondary-" + std::to_string(++n);
        ::rename(name.c_str(), next.c_str());
        // name must follow the file, because the next rename and the final unlink both start from
        // it. After the last record it ends in 2101.
        name = std::move(next);
    });
    ::close(fd);
    ::unlink(name.c_str());
}

void BM_TraceThroughCacheIntoArchive(benchmark::State& state) {
    for (auto _ : state)
        tracePass();
    // Items here are trace points, so the rate depends on the count left by the last pass.
    state.SetItemsProcessed(state.iterations() * gEvents);
}

void BM_BareTraceEncoding(benchmark::State& state) {
    for (auto _ : state)
        barePass();
}

void BM_BareTraceEncodingAppendRename(benchmark::State& state) {
    for (auto _ : state)
        bareRenamePass();
}

// Wall time is used because file work also waits outside the process's CPU time.
BENCHMARK(BM_TraceThroughCacheIntoArchive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareTraceEncoding)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareTraceEncodingAppendRename)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // A status of 0 or more ends the program here; a negative one means the benchmarks should run.
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    // Called for its side effect: VANTAGED_ROOT is set before tracePass asks PVRoot for the
    // store's path.
    rootDirectory();
    return BenchmarkMain(argc, argv,
                         {{"trace of 600 s through the event cache into the archive", "BM_TraceThroughCacheIntoArchive",
                           "BM_BareTraceEncoding", false},
                          {"the same against encoding with an append and a rename per record",
                           "BM_TraceThroughCacheIntoArchive", "BM_BareTraceEncodingAppendRename", false}},
                         {{"BM_TraceThroughCacheIntoArchive", kSeconds, tracePass},
                          {"BM_BareTraceEncoding", kSeconds, barePass},
                          {"BM_BareTraceEncodingAppendRename", kSeconds, bareRenamePass}});
}
