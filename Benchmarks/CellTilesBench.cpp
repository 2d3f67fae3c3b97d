// The cell tiles manager's lookup against bare baselines measured in the same run: a cell found in the
// known-cells cache beside a std::map find of its key; a cell found in the tile around the hint (cache
// misses: more cells than the cache holds) beside the bare key-lat-lon lookup of the same keys in the same
// tile. The tile is written by Tools/tilegen.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Positioning/Tiles/Cell/QJCellTilesManager.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJKeyLatLonTileTemplate.h"
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace {

using T = QJTilesManager_Type;
constexpr int kPoints = 1000;
constexpr int kCells = 10000;
constexpr uint64_t kKey = (uint64_t(310) << 16) | 410;

struct Environment : QJICellTilesManagerExternal {
    double getCurrentTime() override { return 800000000; }
    bool isWatch() override { return false; }
    bool hasCellProvider() override { return true; }
    void scheduleTileDownloadIfNecessary() override {}
};

// Scratch directories of this run, removed when the program ends.
struct ScratchDirectories {
    std::vector<std::string> made;
    ~ScratchDirectories() {
        for (const auto& dir : made) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
};

std::string directory() {
    static ScratchDirectories scratch;
    char pattern[] = "/tmp/vantaged-celltilesbench-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made)
        std::abort();
    scratch.made.push_back(made);
    return made;
}

struct Lookups {
    QJSiloRef silo = QJDispatchSilo::create("CellTilesBenchSilo");
    std::shared_ptr<QJIntersiloUniverse> universe =
        std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
    std::shared_ptr<QJCellTilesManager> manager;
    std::vector<QJCell> cells;
    std::vector<T::KeyLatLonEntry_GSM> keys;
    std::unique_ptr<QJGSMTile> tile;
    QJDaemonLocation hint;
    long found = 0;
    Lookups() {
        const std::string dir = directory() + "/gsm";
        std::mt19937 random(13);
        std::string list;
        std::vector<T::KeyLatLonEntry_GSM> entries;
        for (int i = 0; i < kCells; ++i) {
            T::KeyLatLonEntry_GSM e;
            e.lac = 1000 + i / 100;
            e.ci = (i % 100) * 7 + 1;
            entries.push_back(e);
            list += (i ? ", [" : "[") + std::to_string(e.lac) + ", " + std::to_string(e.ci) + ", " +
                    std::to_string(uint16_t(random())) + ", " + std::to_string(uint16_t(random())) + ", 2]";
        }
        QJTilesSetCollection collection;
        auto set = std::make_unique<QJTilesSet>(T::GSM, dir, "https://tiles.invalid/3/v1", "QJGsmTileServer");
        set->fTileDeltaLatitude = set->fTileDeltaLongitude = 2;
        set->fSecKeyActive = true;
        QJCellTilesManager::addEntryCaches(*set);
        collection.addTilesSet(T::GSM, std::move(set));
        for (T::TileType type : {T::LTE, T::CDMA}) {
            auto other =
                std::make_unique<QJTilesSet>(type, dir + QJTileTypeName(type), "https://tiles.invalid", "");
            QJCellTilesManager::addEntryCaches(*other);
            collection.addTilesSet(type, std::move(other));
        }
        const std::string description =
            R"({"kind": "keylatlon", "cell": "gsm", "version": 381, "y": 1360000, )"
            R"("x": 1880000, "secKey": )" +
            std::to_string(kKey) +
            R"(, "generationTime": 1778307200, "indexEvery": 64, )"
            R"("entries": [)" +
            list + "]}";
        std::ofstream(dir + "/t00000001.json") << description;
        if (std::system((std::string(VD_PYTHON) + " " + VD_TILEGEN + " make " + dir + "/t00000001.json " +
                         dir + "/t00000001")
                            .c_str()) != 0)
            std::abort();
        std::remove((dir + "/t00000001.json").c_str());
        silo->sync([&] {
            manager = std::make_shared<QJCellTilesManager>(universe, std::make_unique<Environment>(),
                                                           std::move(collection));
            manager->onDataProtectionNotification(0, 1);
        });
        tile = std::make_unique<QJGSMTile>(nullptr);
        tile->setLocalfilename("t00000001");
        for (int i = 0; i < kPoints; ++i) {
            const auto& e = entries[random() % kCells];
            QJTelephonyService_Type::Cell c;
            c.MCC = 310;
            c.MNC = 410;
            c.LAC = e.lac;
            c.CI = e.ci;
            cells.emplace_back(c, QJTelephonyService_Type::kRatGSM);
            keys.push_back(e);
        }
        hint.coordinate.latitude = 47;
        hint.coordinate.longitude = 9;
        hint.horizontalAccuracy = 100;
        hint.timestamp = 800000000;
    }
    bool lookUp(const QJCell& cell) {
        QJCellTilesManager::SearchContext context;
        QJDaemonLocation location;
        return manager->getLocationByCell(cell, hint, context, location);
    }
};

// The same cell again and again: the known-cells cache answers. The baseline is a find in a map keyed on
// the key text (built once, outside the loop), as the cache was keyed before; the find in a map keyed on
// the compact key the cache now uses is printed beside it.
struct CachedCell {
    Lookups& l = BenchmarkPath<Lookups>();
    void batch() {
        // On the manager's silo, as the cell provider's synchronous call runs (one hop per batch).
        l.silo->sync([this] {
            for (int i = 0; i < kPoints; ++i)
                l.found += l.lookUp(l.cells[0]);
        });
        benchmark::DoNotOptimize(l.found);
    }
};

template <class Key, Key (QJCell::*keyOf)() const> struct BareMapFind {
    Lookups& l = BenchmarkPath<Lookups>();
    std::map<Key, QJDaemonLocation> map;
    long found = 0;
    BareMapFind() {
        for (const QJCell& c : l.cells)
            map[(c.*keyOf)()].horizontalAccuracy = 1;
    }
    void batch() {
        const Key key = (l.cells[0].*keyOf)();
        for (int i = 0; i < kPoints; ++i) {
            auto at = map.find(key);
            found += at != map.end();
            QJDaemonLocation copy = at->second;
            benchmark::DoNotOptimize(copy);
        }
        benchmark::DoNotOptimize(found);
    }
};
using BareTextMapFind = BareMapFind<std::string, &QJCell::getKey>;
using BareCompactMapFind = BareMapFind<QJCellKey, &QJCell::getCompactKey>;

// A thousand cells in turn: more than the cache holds, so the tile around the hint answers.
struct CellInHintTile {
    Lookups& l = BenchmarkPath<Lookups>();
    void batch() {
        l.silo->sync([this] {
            for (const QJCell& cell : l.cells)
                l.found += l.lookUp(cell);
        });
        benchmark::DoNotOptimize(l.found);
    }
};

struct BareKeyLookup {
    Lookups& l = BenchmarkPath<Lookups>();
    long found = 0;
    void batch() {
        for (const auto& key : l.keys) {
            T::KeyLatLonEntry_GSM entry;
            found += l.tile->getLocationByKey(key, entry);
        }
        benchmark::DoNotOptimize(found);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    BenchmarkPath<Lookups>();
    const std::vector<BenchmarkRegion> regions = {
        BenchmarkBatchRegion<CachedCell>("BM_CachedCellLookup", kPoints, 20),
        BenchmarkBatchRegion<BareTextMapFind>("BM_BareMapFind", kPoints, 20),
        BenchmarkBatchRegion<BareCompactMapFind>("BM_BareCompactKeyMapFind", kPoints, 20),
        BenchmarkBatchRegion<CellInHintTile>("BM_HintTileLookup", kPoints, 2),
        BenchmarkBatchRegion<BareKeyLookup>("BM_BareKeyLatLonLookup", kPoints, 2),
    };
    const std::vector<BenchmarkRatio> ratios = {
        {"cached cell lookup / std::map find (goal 2x)", "BM_CachedCellLookup", "BM_BareMapFind"},
        {"cached cell lookup / std::map find on the compact key", "BM_CachedCellLookup",
         "BM_BareCompactKeyMapFind"},
        {"cell in the hint's tile / bare key-lat-lon lookup (goal 2x)", "BM_HintTileLookup",
         "BM_BareKeyLatLonLookup", false},
    };
    return BenchmarkMain(argc, argv, ratios, regions, 1);
}
