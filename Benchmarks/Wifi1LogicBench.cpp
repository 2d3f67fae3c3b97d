// One Wi-Fi scan of 40 access points, all located by the stores, through the whole Wi-Fi positioning
// logic (twelve policies, the lookup, the position and the decisions), beside the bare baseline of
// copying the logic's input once (what the provider hands over per event anyway). Each figure is the
// median of the repetitions, wall and CPU time per event.
//
// Instructions per event: `wifi1_logic_bench --instructions=N` runs N events through each path once, in
// the functions wifi1_apply_region and wifi1_copy_region, and exits; run it under callgrind with
// Benchmarks/wifi1_logic_instructions.sh.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Positioning/Wifi1/Logic/QJWifi1SystemLogic.h"
#include "Daemon/Positioning/Wifi1/QJIWifiAccessPointLocationService.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace QJ::Wifi1;

namespace {

constexpr double kNow = 700000000.0;
constexpr int kAccessPoints = 40;

struct Platform : IPlatformInfo {
    bool isWatch() override { return false; }
};

// The stores as a plain map: the figure is the logic's own cost.
struct Store : QJICachedLookupWifiAccessPointLocationService {
    QJWifiAPLocationMap known;
    QJWifiAPLocationMap findLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                    const QJDaemonLocation&, double) override {
        QJWifiAPLocationMap out;
        for (const auto& mac : macs)
            if (auto it = known.find(mac); it != known.end())
                out.emplace(mac, it->second);
        return out;
    }
    QJWifiAPLocationMap findPxrLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                       double now) override {
        return findLocationsOfMacAddresses(macs, {}, now);
    }
    void clearCache() override {}
};

struct Setup {
    std::shared_ptr<Store> store = std::make_shared<Store>();
    QJWifi1SystemLogic logic{std::make_shared<Platform>(), store};
    Input input;

    Setup() {
        Events::Wifi::Scan scan;
        scan.timestamp = kNow;
        scan.scanType = QJWifiService_Type::kScanTypeStage1;
        for (int i = 0; i < kAccessPoints; ++i) {
            QJMacAddress mac(0x001a2b000000ull + uint64_t(i));
            auto ap = QJWifiService_Type::AccessPoint::Uninitialized;
            ap.fMac = mac;
            ap.fRssi = -45 - i;
            ap.fChannel = 1 + i % 11;
            ap.fTimestamp = kNow - 0.3;
            ap.fAge = 0.3;
            scan.accessPoints.emplace(mac, ap);
            store->known.emplace(mac, QJWifiAPLocation(mac, 47.62 + (i % 7) * 1e-4, -122.35 + (i / 7) * 1e-4,
                                                       30, 25, 10, kNow - 3600, 150, ap.fChannel, 0, 80));
        }
        input.event = scan;
        input.state.currentTime = kNow;
        input.state.hasLocationClients = true;
        input.state.currentLocationUpdateRequest = QJWifiLocationUpdateRequest(3, false, kNow - 1);
        input.state.currentLocationUpdateRequest.setNumOfRequestedScans(1);
        input.state.lastPxrRequestTime = kNow - 60;
    }
};

} // namespace

extern "C" __attribute__((noinline)) double wifi1_apply_region(const QJWifi1SystemLogic* logic,
                                                               const Input* input, long count) {
    double sum = 0;
    for (long i = 0; i < count; ++i) {
        Output out = logic->apply(*input);
        sum += out.locationToNotify ? +out.locationToNotify->first.coordinate.latitude : 0;
    }
    return sum;
}

extern "C" __attribute__((noinline)) double wifi1_copy_region(const Input* input, long count) {
    double sum = 0;
    for (long i = 0; i < count; ++i) {
        Input copy = *input;
        benchmark::DoNotOptimize(copy);
        sum += copy.state.currentTime;
    }
    return sum;
}

namespace {

void BM_ScanThroughLogic(benchmark::State& state) {
    Setup setup;
    for (auto _ : state)
        benchmark::DoNotOptimize(wifi1_apply_region(&setup.logic, &setup.input, 1));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScanThroughLogic)->Unit(benchmark::kMicrosecond);

void BM_CopyInput(benchmark::State& state) {
    Setup setup;
    for (auto _ : state)
        benchmark::DoNotOptimize(wifi1_copy_region(&setup.input, 1));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyInput)->Unit(benchmark::kMicrosecond);

int runInstructionRegions(long events) {
    Setup setup;
    double sum =
        wifi1_apply_region(&setup.logic, &setup.input, events) + wifi1_copy_region(&setup.input, events);
    return sum == 0.5 ? 1 : 0; // keeps the result alive
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--instructions=", 15) == 0)
            return runInstructionRegions(std::strtol(argv[i] + 15, nullptr, 10));
    return BenchmarkMain(
        argc, argv,
        {{"scan of 40 access points through the logic / input copy", "BM_ScanThroughLogic", "BM_CopyInput"}},
        {});
}
