// Wi-Fi harvesting: one scan of 200 access points through the Wi-Fi collector (the eligibility and
// frequency checks, each access point's filters and per-access-point count, the records, the archive
// write) against a bare loop that encodes the same 200 records and appends them to one file. Each pass
// sees new hardware addresses, as a walk does; every 50 passes both empty their files.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/Harvester/Subharvesters/Tests/QJHarvestTestDoubles.h"
#include "Daemon/Shared/Harvester/Subharvesters/Wifi/QJSubHarvesterWifi.h"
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

constexpr int kAccessPoints = 200;
constexpr int kPassesPerFile = 50;

// Creates the temporary root on the first call and returns the same path afterwards. The string is
// a heap copy because mkdtemp writes the name into a local array; it is not freed, so it stays
// valid through process exit.
const std::string& rootDirectory() {
    static const std::string* root = [] {
        char pattern[] = "/tmp/vantaged-wifi-harvest-bench-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        ::setenv("VANTAGED_ROOT", made ? made : "/tmp", 1);
        return new std::string(made ? made : "/tmp");
    }();
    return *root;
}

struct BenchExternal : QJWifiHarvestInterface::External {
    bool getScanTypeSetting(int&) override { return false; }
    bool getMaxHarvestWifis(int& out) override {
        out = -1; // no point limit: every pass stores its 200 records
        return true;
    }
    bool startScan(QJWifiService_Type::ScanType, bool, bool) override { return true; }
    std::string scanTypeToString(QJWifiService_Type::ScanType type) override { return QJWifiService_Type::scanTypeToString(type); }
    // Readings from -128 to 0 pass. The scan built in Setup spans -40 down to -89, so none of its
    // access points counts as bad here.
    bool isBadRssi(int rssi) override { return rssi > 0 || rssi < -128; }
    void getNonSystemLocationClientKey(std::string& out) override { out = "com.example.maps"; }
};

// State shared by both paths: the scan, the address counter and the pass counter carry on from one
// benchmark to the other.
struct Setup {
    std::shared_ptr<qjtest::HarvestHarness> harness = std::make_shared<qjtest::HarvestHarness>();
    std::shared_ptr<qjtest::HarvestGpsMonitor> gps = std::make_shared<qjtest::HarvestGpsMonitor>();
    std::unique_ptr<QJHRequestStore> store;
    std::unique_ptr<QJSubHarvesterWifi> harvester;
    // The leading 02 octet marks a locally administered unicast address. Each pass takes the next
    // 200 values, so no address repeats between passes or between the two paths.
    uint64_t nextMac = 0x020000000000ULL;
    int passes = 0;
    std::string bareFile;
    int bareFd = -1;

    Setup() {
        // Called for its side effect: VANTAGED_ROOT has to be set before PVRoot::path is asked for
        // the store's directory below.
        rootDirectory();
        harness->providers = QJSubHarvesterWifi::kProviderWifi | QJSubHarvesterWifi::kProviderLocationGps;
        harness->motion.type = QJMotionActivity::kTypeWalking;
        store = std::make_unique<QJHRequestStore>(PVRoot::path(QJHRequestStore::kRootDirectory), nullptr);
        // The harvester receives a plain pointer to the store, which stays owned by Setup, so the
        // store is created first and declared ahead of it.
        harvester = std::make_unique<QJSubHarvesterWifi>(nullptr, std::make_shared<BenchExternal>(), harness, harness, harness, gps,
                                                         nullptr, store.get());
        for (int i = 0; i < kAccessPoints; ++i) {
            QJWifiService_Type::AccessPoint ap;
            ap.fSsid = "Network " + std::to_string(i);
            ap.fRssi = -40 - i % 50;
            ap.fMode = 2;
            // Alternates the bands: odd entries sit on channel 6 (2.4 GHz), even ones on 149 (5
            // GHz).
            ap.fChannel = i % 2 ? 6 : 149;
            ap.fAge = 0.5;
            ap.fTimestamp = 700000000.0;
            harness->scan.push_back(ap);
        }
        const std::string dir = rootDirectory() + "/bare";
        std::filesystem::create_directories(dir);
        bareFile = dir + "/secondary";
    }
    QJDaemonLocation nextScan() {
        // Rewrites the addresses in place and leaves the other fields as they were; the mask keeps
        // the value within 48 bits.
        for (auto& ap : harness->scan)
            ap.fMac = QJMacAddress(nextMac++ & 0xFFFFFFFFFFFFULL);
        return qjtest::harvestFixAt(PVAbsoluteTimeGetCurrent(), 46.5191, 6.6323);
    }
};

Setup& setup() {
    static Setup* s = new Setup();
    return *s;
}

void harvestPass() {
    Setup& s = setup();
    const QJDaemonLocation fix = s.nextScan();
    s.harvester->harvestScan(fix, QJWifiService_Type::kScanTypeHarvest2GhzSet1);
    // Counts the pass before testing it, so the points are cleared after passes 50, 100 and so on.
    if (++s.passes % kPassesPerFile == 0)
        s.harvester->clearPoints();
}

void barePass() {
    Setup& s = setup();
    const QJDaemonLocation fix = s.nextScan();
    const auto& h = *s.harness;
    qjp::QJPLocation location;
    // The fix is converted once per pass, then copied into each of the 200 records.
    QJPLocationToMessage(QJPLocationFromDaemonLocation(fix, h.raw, h.motion, h.dominant, false, false), location);
    QJPDataWriter framed;
    qjp::QJPWifiAPLocation record;
    std::string bytes;
    for (const auto& ap : h.scan) {
        // One message is reused for the whole loop, so it must be cleared or fields would carry
        // over from the previous access point.
        record.Clear();
        *record.mutable_location() = location;
        record.set_mac(ap.mac().toShortString());
        record.set_channel(ap.channel());
        record.set_hidden(ap.ssid().empty());
        record.set_rssi(ap.rssi());
        record.set_scantimestamp(ap.timestamp());
        record.set_appbundleid("com.example.maps");
        record.SerializeToString(&bytes);
        framed.writeLengthDelimitedField(3, bytes.data(), bytes.size());
    }
    // Opened on the first pass and again after each unlink, so that pass also pays for creating
    // the file.
    if (s.bareFd < 0)
        s.bareFd = ::open(s.bareFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // All 200 records go out in a single write.
    benchmark::DoNotOptimize(::write(s.bareFd, framed.data().data(), framed.data().size()));
    if (++s.passes % kPassesPerFile == 0) {
        ::close(s.bareFd);
        ::unlink(s.bareFile.c_str());
        // Marks the descriptor as closed; without this the next pass would write to a stale number
        // instead of opening a new file.
        s.bareFd = -1;
    }
}

void BM_WifiHarvestScan200(benchmark::State& state) {
    for (auto _ : state)
        harvestPass();
    // Counts access points rather than scans: 10 iterations report 2000 items.
    state.SetItemsProcessed(state.iterations() * kAccessPoints);
}

void BM_BareEncodeAppend200(benchmark::State& state) {
    for (auto _ : state)
        barePass();
    state.SetItemsProcessed(state.iterations() * kAccessPoints);
}

// Wall time is used so that time spent waiting on file writes counts, which CPU time would miss.
BENCHMARK(BM_WifiHarvestScan200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareEncodeAppend200)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // A status of zero or more ends the program here, before any directory is made; a negative one
    // lets the benchmarks run.
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    // Builds the shared state up front, so its cost does not land in the first timed pass.
    setup();
    return BenchmarkMain(argc, argv,
                         {{"Wi-Fi harvest: one scan of 200 access points", "BM_WifiHarvestScan200", "BM_BareEncodeAppend200", false}},
                         {{"BM_WifiHarvestScan200", kAccessPoints, harvestPass},
                          {"BM_BareEncodeAppend200", kAccessPoints, barePass}});
}
