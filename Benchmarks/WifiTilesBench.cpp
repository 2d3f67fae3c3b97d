// The Wi-Fi tile store against bare baselines measured in the same run: 30 MACs looked up in a stored
// 5,000-entry tile (the row query and one blob open per lookup included, 10 bytes read per probe)
// beside std::lower_bound over the same records in memory; a scan of 30 addresses answered wholly from
// the tile cache logic beside the same 30 finds in a plain ordered map; the import of that tile (parse,
// header and blob rows, one transaction, the previous copy replaced) beside reading the same bytes and
// copying them into SQLite in one insert. The tile is written by Tools/tilegen and stored through the
// tile data repository.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTileCacheLogic.h"
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTileDataRepository.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using T = QJTilesManager_Type;
constexpr int kEntries = 5000;
constexpr int kScan = 30;
std::string gRoot;

void tilegen(const std::string& description, const std::string& out) {
    const std::string path = out + ".json";
    std::ofstream(path) << description;
    const std::string command = std::string(VD_PYTHON) + " " + VD_TILEGEN + " make " + path + " " + out;
    if (std::system(command.c_str()) != 0)
        std::abort();
}

struct Store {
    std::vector<T::AccessPointEntry> entries;
    std::vector<QJMacAddress> scan;
    std::unique_ptr<QJWifiTileDataRepository> repository;
    long found = 0;
    Store() {
        std::mt19937_64 random(5);
        std::vector<uint64_t> macs;
        for (int i = 0; i < kEntries; ++i)
            macs.push_back(random() & 0xFFFFFFFFFFFFull);
        std::sort(macs.begin(), macs.end());
        macs.erase(std::unique(macs.begin(), macs.end()), macs.end());
        std::string list;
        for (uint64_t mac : macs) {
            T::AccessPointEntry e;
            e.mac = mac;
            e.locationWord = uint32_t(mac & 0xFFFFFF);
            entries.push_back(e);
            list += (list.empty() ? "[" : ", [") + std::to_string(mac) + ", " + std::to_string(mac & 0xFFF) +
                    ", " + std::to_string((mac >> 12) & 0xFFF) + ", 0, 0]";
        }
        const std::string path = gRoot + "/tile";
        tilegen(R"({"kind": "wifi", "version": 390, "x": 2000000, "y": 1000000, "indexEvery": 64,
                    "accessPoints": [)" +
                    list + "]}",
                path);
        repository = std::make_unique<QJWifiTileDataRepository>(
            std::make_unique<QJWifiTileHeaderDatabase>("WifiTileHeader", gRoot + "/tiles.db"));
        repository->saveWifiTileAccessPointEntries(path, 1000);
        for (int i = 0; i < kScan; ++i)
            scan.push_back(
                QJMacAddress(i % 5 == 4 ? random() & 0xFFFFFFFFFFFFull : macs[random() % macs.size()]));
    }
    void batch() {
        const auto row = repository->selectBlobRowByTileXY({2000000, 1000000});
        for (const auto& e : repository->findMacAddresses(scan, row.rowId, row.dataOffset, row.dataSize))
            found += e.has_value();
        benchmark::DoNotOptimize(found);
    }
};

struct BareLowerBound {
    Store& store = BenchmarkPath<Store>();
    long found = 0;
    void batch() {
        for (const QJMacAddress& mac : store.scan) {
            auto at = std::lower_bound(store.entries.begin(), store.entries.end(), mac.toUInt64(),
                                       [](const T::AccessPointEntry& e, uint64_t m) { return e.mac < m; });
            found += at != store.entries.end() && at->mac == mac.toUInt64();
        }
        benchmark::DoNotOptimize(found);
    }
};

// The delegate is never reached once every address is cached.
struct NoSearch : QJIWifiTileSearchDelegate {
    QJWifiTileSearchResult findCentroidsInTiles(const std::vector<QJMacAddress>& macs,
                                                const QJDaemonLocation&, uint32_t, double) override {
        QJWifiTileSearchResult out;
        for (const QJMacAddress& mac : macs) {
            T::AccessPointEntry e;
            e.mac = mac.toUInt64();
            out.entries.push_back(QJWifiTileCentroid(e, WifiTileXY{1, 2}));
        }
        return out;
    }
};

struct CachedScan {
    Store& store = BenchmarkPath<Store>();
    QJWifiTileCacheLogic logic{200};
    NoSearch search;
    long found = 0;
    CachedScan() { logic.findCentroids(store.scan, QJDaemonLocation(), 0, search); }
    void batch() {
        for (const auto& answer : logic.findCentroids(store.scan, QJDaemonLocation(), 0, search))
            found += answer.has_value();
        benchmark::DoNotOptimize(found);
    }
};

struct BareMap {
    Store& store = BenchmarkPath<Store>();
    std::map<QJMacAddress, QJWifiTileCentroid> map;
    long found = 0;
    BareMap() {
        for (const QJMacAddress& mac : store.scan)
            map.emplace(mac, QJWifiTileCentroid(T::AccessPointEntry{}, WifiTileXY{1, 2}));
    }
    void batch() {
        std::vector<std::optional<QJWifiTileCentroid>> out(store.scan.size());
        for (size_t i = 0; i < store.scan.size(); ++i)
            if (auto it = map.find(store.scan[i]); it != map.end())
                out[i] = it->second;
        for (const auto& answer : out)
            found += answer.has_value();
        benchmark::DoNotOptimize(found);
    }
};

// The import the Wi-Fi tiles manager runs for a downloaded or side-loaded tile, into a database of its own.
struct TileImport {
    Store& store = BenchmarkPath<Store>();
    std::unique_ptr<QJWifiTileDataRepository> repository = std::make_unique<QJWifiTileDataRepository>(
        std::make_unique<QJWifiTileHeaderDatabase>("WifiTileHeader", gRoot + "/import.db"));
    long stored = 0;
    void batch() {
        stored += repository->saveWifiTileAccessPointEntries(gRoot + "/tile", 1000).getNumberOfIndexEntries();
        benchmark::DoNotOptimize(stored);
    }
};

// The same file read and its bytes put into one blob row of a WAL database, in one transaction.
struct BareBlobInsert {
    Store& store = BenchmarkPath<Store>();
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    BareBlobInsert() {
        sqlite3_open((gRoot + "/bare.db").c_str(), &db);
        sqlite3_exec(db, "pragma journal_mode=WAL; CREATE TABLE Blob (id INTEGER PRIMARY KEY, data BLOB)", nullptr,
                     nullptr, nullptr);
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO Blob (id, data) VALUES (1, ?)", -1, &insert, nullptr);
    }
    void batch() {
        std::ifstream in(gRoot + "/tile", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
        sqlite3_bind_blob(insert, 1, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    char pattern[] = "/tmp/vantaged-wifitiles-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    gRoot = pattern;
    setenv("VANTAGED_ROOT", gRoot.c_str(), 1);
    QJDaemonSettings::instance()->synchronize();
    PVLogSetMinimumType(kPVLogTypeError); // the cache logic's info lines would dominate
    BenchmarkPath<Store>();
    const std::vector<BenchmarkRegion> regions = {
        BenchmarkBatchRegion<Store>("BM_StoredTileLookup", kScan, 20),
        BenchmarkBatchRegion<BareLowerBound>("BM_BareLowerBound", kScan, 20),
        BenchmarkBatchRegion<CachedScan>("BM_CachedScan", kScan, 20),
        BenchmarkBatchRegion<BareMap>("BM_BareOrderedMap", kScan, 20),
        BenchmarkBatchRegion<TileImport>("BM_TileImport", 1, 5),
        BenchmarkBatchRegion<BareBlobInsert>("BM_BareBlobInsert", 1, 5),
    };
    const std::vector<BenchmarkRatio> ratios = {
        {"30 MACs in a stored 5,000-entry tile, blob open included / std::lower_bound in memory (goal 5x)",
         "BM_StoredTileLookup", "BM_BareLowerBound", false},
        {"fully cached scan / bare ordered-map lookup (goal 1.5x)", "BM_CachedScan", "BM_BareOrderedMap"},
        {"import of a 5,000-entry tile / its bytes copied into SQLite in one insert (goal 2x)", "BM_TileImport",
         "BM_BareBlobInsert", false},
    };
    const int status = BenchmarkMain(argc, argv, ratios, regions, 1);
    std::filesystem::remove_all(gRoot);
    return status;
}
