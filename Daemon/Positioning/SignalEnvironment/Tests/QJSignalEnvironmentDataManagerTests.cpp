#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentDataManager.h"

#include "Daemon/Positioning/SignalEnvironment/Tests/QJSignalEnvironmentFileSupport.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <sys/stat.h>

namespace {

using qjsetest::GridFile;
using Manager = QJSignalEnvironmentDataManager;

constexpr int64_t kRow = 7200;

class SignalEnvironmentFileTest : public ::testing::Test {
protected:
    std::string write(const GridFile& grid, const std::string& name = "qjsef.bin") {
        return root.writeFile(name, grid.bytes());
    }
    pvtest::TemporaryRoot root;
};

TEST_F(SignalEnvironmentFileTest, CellsAreNumberedFromTheSouthWest) {
    GridFile grid;
    grid.cells[1200 * kRow] = 2;        // latitude 0, longitude 0: byte 4,320,000, low four bits
    grid.cells[1200 * kRow + 7199] = 3; // longitude -0.025: the last cell of the row, high four bits
    grid.cells[1200 * kRow + 7198] = 6;
    std::string path = write(grid);
    Manager m;
    bool download = true;
    EXPECT_EQ(m.GetSignalEnvironment(0.01, 0.01, path, download), 2);
    EXPECT_FALSE(download);
    Manager m2;
    EXPECT_EQ(m2.GetSignalEnvironment(0.01, -0.025, path, download), 3);
    EXPECT_EQ(m2.GetSignalEnvironment(0.01, -0.07, path, download), 6);
}

TEST_F(SignalEnvironmentFileTest, TheLastCellAnswersWithoutTheFile) {
    GridFile grid;
    grid.cells[1200 * kRow] = 1;
    std::string path = write(grid);
    Manager m;
    bool download = true;
    EXPECT_EQ(m.GetSignalEnvironment(0.01, 0.01, path, download), 1);
    ASSERT_EQ(remove(path.c_str()), 0);
    pvtest::LogCapture log;
    // 0.004 cell widths north of the cell's northern edge still hits the cache.
    EXPECT_EQ(m.GetSignalEnvironment(0.05 + 0.004 * 0.05, 0.02, path, download), 1);
    EXPECT_FALSE(log.contains("QJSE,Reading"));
    EXPECT_EQ(m.GetSignalEnvironment(1.0, 0.02, path, download), 0); // another cell: the file is gone
    EXPECT_TRUE(download);
}

// Every location outside the cached cell asked for the file while it was missing: it is looked for once,
// and again when its folder has changed (the download put it there, or anything else came or went). The
// folder is looked at once a second at most: each change here is a second apart.
TEST_F(SignalEnvironmentFileTest, AMissingFileIsLookedForAgainOnlyWhenItsFolderChanges) {
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log;
    const std::string path = root.path("cache/qjsef.bin");
    Manager m;
    for (int i = 0; i < 5; ++i) {
        bool download = false;
        EXPECT_EQ(m.GetSignalEnvironment(10 + i, 10, path, download), 0);
        EXPECT_TRUE(download) << i; // a missing file is still to be downloaded
    }
    EXPECT_EQ(log.count("QJSE,Reading,"), 1u);
    // A folder's modification time moves in coarse steps: each change here is dated apart.
    int changes = 0;
    auto dateChange = [&] {
        const timespec times[2] = {{1000000 + ++changes, 0}, {1000000 + changes, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, root.path("cache").c_str(), times, 0), 0);
        clock.advance(1.0);
    };
    root.writeFile("cache/other", "x"); // the folder appears: looked for again, still missing
    dateChange();
    bool download = false;
    EXPECT_EQ(m.GetSignalEnvironment(20, 10, path, download), 0);
    EXPECT_EQ(m.GetSignalEnvironment(21, 10, path, download), 0);
    EXPECT_EQ(log.count("QJSE,Reading,"), 2u);

    GridFile grid;
    grid.cells[(1200 + 20 * 22) * kRow + 20 * 10] = 3; // 22 N, 10 E
    write(grid, "cache/qjsef.bin");
    dateChange();
    EXPECT_EQ(m.GetSignalEnvironment(22.01, 10.01, path, download), 3);
    EXPECT_FALSE(download);
    EXPECT_EQ(log.count("QJSE,Reading,"), 3u);
    // Another path is another file.
    EXPECT_EQ(m.GetSignalEnvironment(30, 10, root.path("elsewhere/qjsef.bin"), download), 0);
    EXPECT_EQ(log.count("QJSE,Reading,"), 4u);
}

// A file that appears in the missing file's folder is read at the first location once a second has
// passed since the folder was last looked at, not at the locations before.
TEST_F(SignalEnvironmentFileTest, AFileThatAppearsIsReadWithinASecond) {
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log;
    root.writeFile("cache/other", "x");
    const std::string path = root.path("cache/qjsef.bin");
    Manager m;
    bool download = false;
    EXPECT_EQ(m.GetSignalEnvironment(22.01, 10.01, path, download), 0);
    GridFile grid;
    grid.cells[(1200 + 20 * 22) * kRow + 20 * 10] = 3; // 22 N, 10 E
    write(grid, "cache/qjsef.bin");
    const timespec times[2] = {{2000000, 0}, {2000000, 0}}; // the folder's change, dated apart
    ASSERT_EQ(utimensat(AT_FDCWD, root.path("cache").c_str(), times, 0), 0);
    clock.advance(0.5);
    EXPECT_EQ(m.GetSignalEnvironment(22.01, 10.01, path, download), 0);
    EXPECT_TRUE(download);
    EXPECT_EQ(log.count("QJSE,Reading,"), 1u);
    clock.advance(0.5);
    EXPECT_EQ(m.GetSignalEnvironment(22.01, 10.01, path, download), 3);
    EXPECT_FALSE(download);
    EXPECT_EQ(log.count("QJSE,Reading,"), 2u);
}

TEST_F(SignalEnvironmentFileTest, BandEdgesAndCorruptCells) {
    GridFile grid;
    grid.cells[1200 * kRow] = 4;
    std::string path = write(grid);
    Manager m;
    bool download = true;
    pvtest::LogCapture log;
    EXPECT_EQ(m.GetSignalEnvironment(0.01, 0.01, path, download), 0);
    EXPECT_TRUE(log.contains("QJSE,Unexpected case, potential file corruption"));
    EXPECT_EQ(m.GetSignalEnvironment(0.01, 0.01, path, download), 0);
    EXPECT_EQ(log.count("QJSE,Reading"), 2u); // no cache entry for a corrupt cell
    log.clear();
    EXPECT_EQ(m.GetSignalEnvironment(60.0, 0.01, path, download), 0); // maxLat is outside the band
    EXPECT_EQ(m.GetSignalEnvironment(60.01, 0.02, path, download), 0);
    EXPECT_EQ(log.count("QJSE,Reading"), 1u); // ...and cached
}

TEST_F(SignalEnvironmentFileTest, HeaderRules) {
    struct Case {
        std::string prefix;
        float binsize;
        uint8_t version;
        bool parses;
    } cases[] = {
        {std::string(300, 'x'), 0.05f, 1, true},
        {std::string(600, 'x'), 0.05f, 1, false},
        {"QJSE", 0.05f, 1, true}, // a near miss of the magic just before it
        {"", 0.0501f, 1, true},
        {"", 0.0502f, 1, false},
        {"", 0.05f, 2, true},
    };
    for (const Case& c : cases) {
        GridFile grid;
        grid.prefix = c.prefix;
        grid.binsize = c.binsize;
        grid.version = c.version;
        grid.dataSize = 8;
        std::string path = write(grid, "h.bin");
        FILE* f = fopen(path.c_str(), "rb");
        Manager::SignalEnvironment e;
        e.file = f;
        EXPECT_EQ(Manager::readSignalEnvHelper(e), c.parses) << c.prefix.size() << " " << c.binsize;
        if (c.parses) {
            EXPECT_EQ(e.version, c.version);
            EXPECT_EQ(e.minLat, -60);
            EXPECT_EQ(e.dataSize, 8u);
        }
        fclose(f);
    }
    GridFile v2;
    v2.version = 2;
    Manager m;
    bool download = true;
    pvtest::LogCapture log;
    EXPECT_EQ(m.GetSignalEnvironment(0, 0, write(v2), download), 0);
    EXPECT_TRUE(log.contains("QJSE,file version does not match expected"));
}

TEST_F(SignalEnvironmentFileTest, ExpiredFilesAreUsedAndDownloadedAgain) {
    GridFile grid;
    grid.timestamp = 1000;
    grid.expirationAge = 10;
    grid.cells[1200 * kRow] = 2;
    Manager m;
    m.setExpiryJitterForTesting(0);
    bool download = false;
    EXPECT_EQ(m.GetSignalEnvironment(0.01, 0.01, write(grid), download), 2);
    EXPECT_TRUE(download);
    Manager missing;
    download = false;
    EXPECT_EQ(missing.GetSignalEnvironment(0.01, 0.01, root.path("none.bin"), download), 0);
    EXPECT_TRUE(download);
}

TEST_F(SignalEnvironmentFileTest, DataShorterThanTheIndex) {
    GridFile grid;
    grid.dataSize = 100;
    Manager m;
    bool download = true;
    pvtest::LogCapture log({}, kPVLogTypeInfo);
    EXPECT_EQ(m.GetSignalEnvironment(0.01, 0.01, write(grid), download), 0);
    EXPECT_TRUE(log.contains("is larger than the data available"));
    EXPECT_FALSE(download);
}

// Bounded random input: files of random bytes (with and without a valid header) never crash a look-up.
TEST_F(SignalEnvironmentFileTest, RandomFilesParser) {
    std::mt19937 random(131);
    for (int i = 0; i < 200; ++i) {
        std::string bytes;
        if (i % 2) {
            GridFile grid;
            grid.dataSize = random() % 64;
            grid.minLat = static_cast<int8_t>(random());
            grid.maxLat = static_cast<int8_t>(random());
            bytes = grid.bytes();
        }
        size_t extra = random() % 700;
        for (size_t j = 0; j < extra; ++j)
            bytes.push_back(static_cast<char>(random() % 3 ? 'Q' : random()));
        if (!bytes.empty() && random() % 2)
            bytes.resize(random() % bytes.size());
        std::string path = root.writeFile("r.bin", bytes);
        Manager m;
        bool download = false;
        double lat = static_cast<double>(random() % 18000) / 100.0 - 90.0;
        double lon = static_cast<double>(random() % 36000) / 100.0 - 180.0;
        auto value = m.GetSignalEnvironment(lat, lon, path, download);
        EXPECT_TRUE(value == 0 || value == 1 || value == 2 || value == 3 || value == 6);
    }
}

TEST_F(SignalEnvironmentFileTest, CoordinatesThatAreNotNumbers) {
    Manager m;
    bool download = false;
    EXPECT_EQ(m.GetSignalEnvironment(std::nan(""), 0, root.path("none.bin"), download), 0);
    EXPECT_EQ(m.GetSignalEnvironment(91, 0, root.path("none.bin"), download), 0);
}

} // namespace
