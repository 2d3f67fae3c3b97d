// One scan report of 100 beacons, 10 samples each, through the beacon range manager (the cache lookups,
// each beacon's RSSI range calculator with a full 1.6 s window of about 16 samples, the report of the
// one registered region with every beacon and its window, its delivery to a client), beside a bare loop
// over the same windows: each beacon's window is kept by hand, expired samples dropped, the values sorted
// and counted into the three class bins. The manager's clock is virtual and moves 1 s per report, as the
// provider reports. The target is within 2x.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Core/Fence/QJBTLERangeManagerConcrete.h"
#include "Platform/Time/PVTime.h"
#include "Platform/Time/PVVirtualClock.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kBeacons = 100;
constexpr int kSamplesPerReport = 10; // 10 Hz advertising, one report a second
constexpr double kWindow = 1.6;
constexpr const char* kUUID = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";

// The report of second `second`: every beacon's samples of that second, interleaved as a scan sees them.
std::vector<QJBTLEBeaconProvider_Type::ProximityDevice> report(double now) {
    std::vector<QJBTLEBeaconProvider_Type::ProximityDevice> devices;
    devices.reserve(kBeacons * kSamplesPerReport);
    // Scanner identifiers are random UUIDs: these differ from their first digits on.
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> out;
        for (int b = 0; b < kBeacons; ++b) {
            char id[40];
            const unsigned h = unsigned(b) * 2654435761u;
            std::snprintf(id, sizeof id, "%08X-%04X-4000-8000-%012X", h, h >> 16, unsigned(b));
            out.push_back(id);
        }
        return out;
    }();
    for (int s = 0; s < kSamplesPerReport; ++s)
        for (int b = 0; b < kBeacons; ++b) {
            QJBTLEBeaconProvider_Type::ProximityDevice d;
            d.beaconId = ids[size_t(b)];
            d.rssi = int16_t(-45 - (b % 40) - ((s * 7 + b) % 5));
            d.txPower = -59;
            d.region = QJBTLEBeaconRegion_Type::Region(kUUID, 1, uint16_t(b), 7);
            d.discovered = now - 0.95 + 0.1 * s;
            d.channel = int16_t(37 + s % 3);
            devices.push_back(std::move(d));
        }
    return devices;
}

// The process's virtual clock, which the manager reads; moved by the manager's path alone.
struct Clock {
    double now = 800000000.0;
    Clock() {
        if (!PVVirtualClock::enabled())
            PVVirtualClock::enable(now);
        else
            now = PVAbsoluteTimeGetCurrent();
    }
    double tick() {
        now += 1.0;
        PVVirtualClock::setAbsoluteTime(now);
        return now;
    }
};

struct ThroughManager {
    Clock clock;
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(
        QJDispatchSilo::create("BeaconRangingBenchSilo"), QJServiceVendor::create());
    QJBTLERangeManagerConcrete* manager = nullptr;
    std::unique_ptr<QJBTLERangeManager_Type::Client> client;
    std::atomic<long> beaconsHeard{0};
    QJBTLEBeaconProvider_Type::NotificationData data;

    static void heard(int, const QJBTLERangeManager_Type::Notification&,
                      const QJBTLERangeManager_Type::NotificationData& report, void* context) {
        static_cast<ThroughManager*>(context)->beaconsHeard += long(report.beacons.size());
    }
    ThroughManager() {
        universe->silo()->sync([this] {
            // No provider or motion service in this vendor: the manager's clients of them hear nothing.
            manager = new QJBTLERangeManagerConcrete(universe);
            client = std::make_unique<QJBTLERangeManager_Type::Client>(*manager, heard, this, universe);
            QJBTLEBeaconRegion_Type::MonitoredRegion region;
            region.bundleIdentifier = "com.example.bench";
            region.identifier = "all";
            region.proximityUUID = kUUID;
            region.definitionMask = 1;
            client->registerForRanging({region});
        });
        universe->silo()->sync([] {});
        for (int i = 0; i < 3; ++i) // fill the windows
            batch();
    }
    void batch() {
        data.devices = report(clock.tick());
        universe->silo()->sync([this] {
            manager->onBeaconNotification(QJBTLEBeaconProvider_Type::kNotificationProximityDevices, data);
        });
        benchmark::DoNotOptimize(beaconsHeard.load());
    }
};

struct Bare {
    double now = 800000000.0; // its own time line
    struct Sample {
        double time;
        int rssi;
    };
    std::vector<std::vector<Sample>> windows = std::vector<std::vector<Sample>>(kBeacons);
    long counted = 0;
    Bare() {
        for (int i = 0; i < 3; ++i)
            batch();
    }
    void batch() {
        now += 1.0;
        const auto devices = report(now);
        for (size_t i = 0; i < devices.size(); ++i)
            windows[i % kBeacons].push_back({devices[i].discovered, devices[i].rssi});
        // The model's limits at 0.3, 3 and 48 m for a measured power of -59 dBm, exponent 1.8.
        const double immediate = -59 - 18 * std::log10(0.3), near = -59 - 18 * std::log10(3.0),
                     far = -59 - 18 * std::log10(48.0);
        for (auto& window : windows) {
            window.erase(std::remove_if(window.begin(), window.end(),
                                        [t = now](const Sample& s) { return t - s.time > kWindow; }),
                         window.end());
            std::vector<int> values;
            values.reserve(window.size());
            for (const Sample& s : window)
                values.push_back(s.rssi);
            std::sort(values.begin(), values.end());
            int counts[3] = {0, 0, 0};
            for (int v : values) {
                if (v < far)
                    continue;
                ++counts[v < near ? 2 : v < immediate ? 1 : 0];
            }
            counted += counts[0] + counts[1] + counts[2] + values[values.size() / 2];
        }
        benchmark::DoNotOptimize(counted);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    return BenchmarkMain(argc, argv,
                         {{"a report of 100 beacons with full windows through the range manager",
                           "BM_ReportThroughRangeManager", "BM_BareSortAndCount"}},
                         {BenchmarkBatchRegion<Bare>("BM_BareSortAndCount", kBeacons, 1),
                          BenchmarkBatchRegion<ThroughManager>("BM_ReportThroughRangeManager", kBeacons, 1)});
}
