// The tile file: names, expiry, the attempt rule, completing a download, the property file, geometry,
// and the DEM tile's shared mutex.
#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Positioning/Tiles/QJTilesSetGlobalProperties.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJDEMTile.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileHeaderEntry.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_tile_file_tests {

using T = QJTilesManager_Type;
using tiletest::makeTile;
using tiletest::RecordingTile;

namespace {

// One fixed instant handed to the tile as the current time, so the ages and waits in the cases are
// offsets from it and no test depends on the real clock.
constexpr double kNow = 800000000;

// Gives each test its own temporary directory and registers it as the root of three tile types. A
// test that needs files for a further type has to register that type as well. Since the types
// share one directory, two tiles with the same local name meet in the same file whatever their
// types are.
class QJTileFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The name counter is the process's: each test starts from the first name of the full cycle.
        QJTileFile::TEST_setNameCounter(0, 10000000);
        QJTilesSetGlobalProperties::setRootDirectoryForTileType(T::DEM, fDirectory);
        QJTilesSetGlobalProperties::setRootDirectoryForTileType(T::WIFI_Location, fDirectory);
        QJTilesSetGlobalProperties::setRootDirectoryForTileType(T::GSM, fDirectory);
    }
    std::string path(const std::string& name) const { return fDirectory + "/" + name; }
    bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

    // Must stay declared before fDirectory, whose initializer calls makeDirectory on it: members
    // are initialized in the order they are declared.
    pvtest::TemporaryRoot fRoot;
    std::string fDirectory = fRoot.makeDirectory("tiles");
    // Captures down to debug level, because several tests look for exact log lines as their
    // evidence.
    pvtest::LogCapture fLog{{}, kPVLogTypeDebug};
};

// Records what the tile asked of its download.
class FakeDownload : public QJFileDownload {
public:
    using QJFileDownload::QJFileDownload;
    // Reports a successful start without transferring anything. The completion callback is not run
    // either, so a tile that started this download goes on holding it until the tile is cleared.
    bool startDownload(const std::string& url, const std::string& destination, double) override {
        urls.push_back(url);
        destinations.push_back(destination);
        return true;
    }
    void cancelDownload() override { ++cancels; }
    std::vector<std::string> urls, destinations;
    int cancels = 0;
};

// Fills the callback argument of the download's constructor; the fake has no completion to report.
void noCallback(QJFileDownload*, bool, void*) {}

} // namespace

// The name comes from a counter that moves on with each success, and a name whose file exists is
// passed over. The first call yields t00000000 and no file is written for it; t00000001 is then
// occupied on disk, so the second call lands on t00000002.
TEST_F(QJTileFileTest, NamesAreTheFirstFreeOnesAndWrap) {
    RecordingTile tile;
    ASSERT_TRUE(tile.generateUniqueFileName("t"));
    EXPECT_EQ(tile.getLocalFilename(), "t00000000");
    tiletest::writeBytes(path("t00000001"), "x");
    ASSERT_TRUE(tile.generateUniqueFileName("t"));
    EXPECT_EQ(tile.getLocalFilename(), "t00000002");

    // Puts the counter on the last number of a cycle of 10000000. The next name is t09999999,
    // after which the count returns to 0. t00000000 can be given again because only t00000001 was
    // ever written.
    QJTileFile::TEST_setNameCounter(9999999, 10000000);
    ASSERT_TRUE(tile.generateUniqueFileName("t"));
    EXPECT_EQ(tile.getLocalFilename(), "t09999999");
    ASSERT_TRUE(tile.generateUniqueFileName("t"));
    EXPECT_EQ(tile.getLocalFilename(), "t00000000");

    ASSERT_TRUE(tile.setLocalfilename("t00000007"));
    EXPECT_EQ(tile.getTempPath(), path("t00000007.download"));
    EXPECT_EQ(tile.getPropertiesPath(), path("t00000007.plist"));
}

TEST_F(QJTileFileTest, AFullDirectoryEndsTheSearchAfterOneCycleAndNamesStayInsideTheRoot) {
    // A cycle of three names, all of them taken below, lets the search run through every candidate
    // quickly. With the full cycle the test would have to create ten million files to see the
    // search give up.
    QJTileFile::TEST_setNameCounter(0, 3);
    for (const char* name : {"t00000000", "t00000001", "t00000002"})
        tiletest::writeBytes(path(name), "x");
    RecordingTile tile;
    EXPECT_FALSE(tile.generateUniqueFileName("t"));
    EXPECT_TRUE(tile.getLocalFilename().empty());
    EXPECT_TRUE(fLog.contains("TileFile, generateUniqueFileName, no free name"));

    // A local name must be a single plain path component: a separator, either dot name and the
    // empty string are refused. A refusal leaves the name as it was, which is why it is still
    // empty at the end.
    for (const char* name : {"../t1", "a/b", ".", "..", ""}) {
        EXPECT_FALSE(tile.setLocalfilename(name)) << name;
    }
    EXPECT_FALSE(tile.generateUniqueFileName("../t"));
    // The path climbs out of the directory and back to a file that was written above, so the
    // refusal can't be put down to the file being absent.
    EXPECT_FALSE(tile.extractTileIdFromFile(fDirectory.c_str(), "../tiles/t00000000", T::DEM, true, kNow));
    EXPECT_TRUE(tile.getLocalFilename().empty());
    // The counter belongs to the process, and tests outside this fixture don't run its SetUp, so
    // the short cycle must not outlive this test.
    QJTileFile::TEST_setNameCounter(0, 10000000);
}

TEST_F(QJTileFileTest, ExpiryFollowsTheAgeTheMinimumAndTheConnectionFactor) {
    // The limit is inclusive and is the larger of 43200 seconds and the expiration age, the age
    // being first multiplied by the factor 0.5 when large is set. So 86400 becomes 43200 with
    // large, while 3600 is raised to 43200 with or without it. An age of zero or below means the
    // data does not expire at all, even after 1e9 seconds.
    struct Case {
        int32_t expirationAge;
        double age;
        bool large;
        bool expired;
    } cases[] = {
        {86400, 86399, false, false}, {86400, 86400, false, true}, {86400, 43199, true, false},
        {86400, 43200, true, true},   {3600, 43199, false, false}, {3600, 43200, false, true},
        {3600, 43200, true, true},    {0, 1e9, false, false},      {-1, 1e9, true, false},
        {86400, -86400, false, true}, // a clock moved back counts the same
    };
    for (const Case& c : cases) {
        RecordingTile tile;
        // Dates the tile's data at kNow, so the age of a case is simply what is added to kNow in
        // the check.
        tile.setState(381, c.expirationAge, kNow);
        EXPECT_EQ(tile.hasDataExpired(kNow + c.age, c.large, 0.5f), c.expired)
            << c.expirationAge << " " << c.age;
    }
}

TEST_F(QJTileFileTest, FailedAttemptsBackOffAndAMissingTileWaitsTwoWeeks) {
    struct Case {
        int failures;
        double wait;
    } cases[] = {{1, 5}, {4, 275}, {7, 900}, {9, 900}};
    // The wait grows with the number of recorded failures and stops growing at 900 seconds: seven
    // and nine failures wait equally long. Each case has its own policy, as failures left from the
    // case before would lengthen the wait.
    for (const Case& c : cases) {
        QJTileDownloadPolicy policy(nullptr);
        RecordingTile tile(T::DEM, &policy);
        tile.setLocalfilename("t1");
        tile.onDownloadCompleted(false, false, kNow);
        for (int i = 0; i < c.failures; ++i)
            policy.recordFailure(kNow);
        // Checks both sides of the limit: half a second early is refused, and the exact second is
        // allowed.
        EXPECT_FALSE(tile.canRequestBasedOnAttempts(false, 0.5f, kNow + c.wait - 0.5)) << c.failures;
        EXPECT_TRUE(tile.canRequestBasedOnAttempts(false, 0.5f, kNow + c.wait)) << c.failures;
    }

    RecordingTile missing;
    missing.setLocalfilename("t2");
    // The second argument marks the tile as missing on the server. The wait is then 14 * 86400 =
    // 1209600 seconds from this attempt, far beyond the 900 seconds that ordinary failures reach.
    missing.onDownloadCompleted(true, true, kNow);
    EXPECT_FALSE(missing.existsOnServer());
    EXPECT_FALSE(missing.canRequestBasedOnAttempts(true, 0.5f, kNow + 1209599));
    EXPECT_TRUE(missing.canRequestBasedOnAttempts(true, 0.5f, kNow + 1209600));
    EXPECT_TRUE(fLog.contains("@TileReq, dem, attempts"));
}

// The managers report a tile the server does not have as a failed transfer with the missing flag set
// (success false): it must still be asked for again once two weeks have passed, and not before.
TEST_F(QJTileFileTest, ATileTheServerLacksIsAskedForAgainAfterTwoWeeksWhateverTheSuccessFlag) {
    for (const bool success : {false, true}) {
        QJTileDownloadPolicy policy(nullptr);
        RecordingTile missing(T::DEM, &policy);
        missing.setLocalfilename("t3");
        missing.onDownloadCompleted(success, true, kNow);
        // With the policy's failures gone, the long wait can only come from what the tile itself
        // remembers of the answer.
        policy.reset(); // as the managers do on a missing-tile answer
        EXPECT_FALSE(missing.existsOnServer());
        // An hour is already past the longest back-off of 900 seconds, so a tile treated as an
        // ordinary failure would be let through here.
        EXPECT_FALSE(missing.canRequestBasedOnAttempts(false, 0.5f, kNow + 3600)) << success;
        EXPECT_FALSE(missing.canRequestBasedOnAttempts(false, 0.5f, kNow + 1209599)) << success;
        EXPECT_TRUE(missing.canRequestBasedOnAttempts(false, 0.5f, kNow + 1209600)) << success;
    }
}

// A Wi-Fi tile restored from its header record counts as downloaded now: it waits out the extended
// cool-off before an expiry check, takes the forced expiration age, exists on the server and is Class B.
TEST_F(QJTileFileTest, AWifiTileFromItsHeaderRecordIsFreshlyDownloadedAndClassB) {
    QJTileFile::Settings& settings = QJTileFile::settings();
    // A copy by value, since settings is a reference to state shared by all tiles. The loop uses
    // only EXPECT checks, which do not leave the test on failure, so the restore after the loop is
    // still reached.
    const QJTileFile::Settings saved = settings;
    // A force of -1 leaves the record's own age in place, and a record age of zero or below is
    // then replaced by 1209600 seconds. A force of 60 wins over both a usable and an unusable
    // record age.
    struct Case {
        int64_t expirationAge;
        double force;
        int32_t expected;
    } cases[] = {{86400, -1, 86400}, {0, -1, 1209600}, {-5, -1, 1209600}, {86400, 60, 60}, {0, 60, 60}};
    for (const Case& c : cases) {
        settings.tileForceExpirationPeriod = c.force;
        RecordingTile tile(T::WIFI_Location);
        tile.onDownloadCompleted(false, true, kNow - 5000); // a stale missing state the record replaces
        // Twenty days are 1728000 seconds, more than the largest expected age of 1209600. The data
        // is thus expired in every case, and only the cool-off can hold back the request checked
        // at the end of the loop.
        const double generated = kNow - 20 * 86400.0;       // long expired by any age above
        const QJWifiTileHeaderEntry header(10, 20, 0, 0, 0.05, 0.05, 0, 0, 0, generated, c.expirationAge, 5,
                                           0, 0, kNow - 100, 0, 0);
        tile.extractPropertiesFromTileHeader(T::WIFI_Location, header, kNow);
        EXPECT_EQ(c.expected, tile.getExpirationAge()) << c.expirationAge << " " << c.force;
        EXPECT_TRUE(tile.existsOnServer());
        EXPECT_TRUE(tile.getLastDownloadSuccess());
        // The attempt time is the moment passed in, whereas the access time below is taken from
        // the record, 100 seconds earlier.
        EXPECT_EQ(kNow, tile.getLastDownloadAttemptTime());
        EXPECT_EQ(kNow - 100, tile.getAccessTimestamp());
        EXPECT_EQ(QJTileFile::kClassB, tile.getProtectionClass());
        EXPECT_EQ(0, tile.getVersion());
        EXPECT_FALSE(tile.canRequestBasedOnAttempts(false, 1.0f, kNow + 3599));
        EXPECT_TRUE(tile.canRequestBasedOnAttempts(false, 1.0f, kNow + 3600));
    }
    settings = saved;

    // Another type is a broken invariant of ours: logged as a fault, and the record is still taken.
    RecordingTile other(T::DEM);
    const QJWifiTileHeaderEntry header(1, 2, 0, 0, 0.05, 0.05, 0, 0, 0, kNow, 86400, 5, 0, 0, kNow, 0, 0);
    other.extractPropertiesFromTileHeader(T::DEM, header, kNow);
    EXPECT_TRUE(fLog.contains("Assert Failed, <private>, 1001, <private>"));
    EXPECT_EQ(86400, other.getExpirationAge());
    EXPECT_EQ(TileId(T::DEM, 1, 2), other.getTileId()) << "the type asked for, with the record's indexes";
}

// Locking names the device state it was given and the class it reached.
TEST_F(QJTileFileTest, LockingLogsTheDeviceStateAndTheClassReached) {
    struct Case {
        bool isDeviceLocked;
        const char* line;
        QJTileFile::ProtectionClass protectionClass;
    } cases[] = {{false, "@TileList, dem, unlocked, llsw, <private>, <private>, ClassA", QJTileFile::kClassA},
                 {true, "@TileList, dem, locked, llsw, <private>, <private>, ClassB", QJTileFile::kClassB}};
    for (const Case& c : cases) {
        // Drops what the earlier case logged, so the expected line has to come from this case's
        // own lockTile call.
        fLog.clear();
        RecordingTile tile;
        tile.setLocalfilename("t5");
        tiletest::writeBytes(path("t5"), "x");
        ASSERT_TRUE(tile.lockTile(c.isDeviceLocked)) << c.isDeviceLocked;
        EXPECT_EQ(c.protectionClass, tile.getProtectionClass());
        EXPECT_TRUE(fLog.contains(c.line)) << c.line;
    }
}

// A transfer that brought a body that is not a tile counts as a failed download: the body is not
// stored and the tile is retried after the cool-off.
TEST_F(QJTileFileTest, ACompletedDownloadBelowTheKindsVersionOrNoTileAtAllIsDeleted) {
    // The version limit is inclusive: 371 is refused although it is a well-formed tile, and 372 is
    // accepted. The accepted tile carries an expiration age of 0 so that the same case also shows
    // the default age being filled in.
    struct Case {
        const char* contents; // tilegen description, or raw bytes when not JSON
        bool accepted;
    } cases[] = {
        {R"({"kind": "wifi", "version": 371, "y": 1382000, "x": 1963500, "accessPoints": [[1, 2, 3, 4, 5]]})",
         false},
        {R"({"kind": "wifi", "version": 372, "y": 1382000, "x": 1963500, "expirationAge": 0})", true},
        {"not a tile at all", false},
        {"<html><head><title>502 Bad Gateway</title></head></html>", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        RecordingTile tile(T::WIFI_Location, nullptr, 372);
        // A fresh name for each case, so that a file stored by one case can't satisfy or spoil the
        // existence check of another.
        const std::string name = "t" + std::to_string(n++);
        tile.setLocalfilename(name.c_str());
        if (c.contents[0] == '{')
            makeTile(tile.getTempPath(), c.contents);
        else
            tiletest::writeBytes(tile.getTempPath(), c.contents);
        EXPECT_EQ(tile.onDownloadCompleted(true, false, kNow), c.accepted) << c.contents;
        EXPECT_EQ(exists(name), c.accepted) << c.contents;
        // The temporary file is gone after either outcome: an accepted body ends up under the
        // final name, a refused one is deleted.
        EXPECT_FALSE(exists(name + ".download")) << c.contents;
        // The success flag is checked only for bodies that are no tile; this test pins down
        // nothing about the flag for a real tile of too low a version.
        if (c.contents[0] != '{') {
            EXPECT_FALSE(tile.getLastDownloadSuccess()) << c.contents;
        }
        if (c.accepted) {
            EXPECT_EQ(tile.getExpirationAge(), 1209600);
            EXPECT_GE(tile.getDataTime(), kNow);
        }
    }
    EXPECT_TRUE(
        fLog.contains("TileFile, onDownloadCompleted, tile version, 371, min version, 372, isVersionOk, 0, "
                      "type, 0, wifi, #CloneMe"));

    // Shared by all tiles in the process, so it is set back to -1 at the end. Without that, later
    // tests that expect the 1209600 default would see 60.
    QJTileFile::settings().tileForceExpirationPeriod = 60;
    RecordingTile forced;
    forced.setLocalfilename("t9");
    tiletest::writeBytes(forced.getTempPath(), "x");
    EXPECT_TRUE(forced.onDownloadCompleted(true, false, kNow));
    EXPECT_EQ(forced.getExpirationAge(), 60);
    QJTileFile::settings().tileForceExpirationPeriod = -1;
}

TEST_F(QJTileFileTest, DecompressionIsCappedAndLeavesNoPartialFile) {
    RecordingTile tile;
    tile.setLocalfilename("t1");
    // The last argument asks for a gzip-compressed tile. Decompression then replaces the temporary
    // file's contents, and its side file ending in .gz must not remain.
    makeTile(tile.getTempPath(), R"({"kind": "dem", "block": {"nrows": 2, "ncols": 2}})", true);
    unsigned size = 0;
    ASSERT_TRUE(tile.decompress(size));
    EXPECT_EQ(size, 188u + 104u);
    EXPECT_FALSE(exists("t1.download.gz"));

    // A body that inflates beyond the cap is refused and removed.
    std::string output;
    // Writes a valid gzip of zeros that inflates to exactly one byte more than the cap. Zeros
    // compress very well, so the file itself stays far below the cap and only a check on the
    // inflated size can refuse it.
    ASSERT_TRUE(pvtest::runProgram({QJ_PYTHON, "-c",
                                    "import gzip,sys; open(sys.argv[1],'wb').write(gzip.compress(bytes(" +
                                        std::to_string(QJTileFile::kDecompressMaxBytes + 1) + "), 1))",
                                    tile.getTempPath()},
                                   output));
    EXPECT_FALSE(tile.decompress(size));
    EXPECT_FALSE(exists("t1.download"));
    EXPECT_FALSE(exists("t1.download.gz"));

    QJTileFileDownloadDetails plain;
    // With decompression turned off, the body is kept as it arrived and the reported size is that
    // of the file, here 5 bytes.
    plain.decompress = false;
    tile.setDownloadDetails(plain);
    tiletest::writeBytes(tile.getTempPath(), "12345");
    ASSERT_TRUE(tile.decompress(size));
    EXPECT_EQ(size, 5u);
}

TEST_F(QJTileFileTest, ADownloadIsStartedOnceWithTheServerNameAndGzipSuffix) {
    auto silo = QJDispatchSilo::create("QJTileFileTestSilo");
    std::unique_ptr<FakeDownload> download;
    // The download is created inside its silo, and destroyed there at the end of the test.
    silo->sync([&] { download = std::make_unique<FakeDownload>(silo, noCallback, nullptr); });
    RecordingTile tile;
    TileId id(T::DEM);
    id.set(1234500, 2345600, TileId::kNoKey);
    tile.setTileId(id);
    EXPECT_FALSE(tile.startDownloading("https://tiles.example", download.get())); // no name yet
    tile.setLocalfilename("t3");
    EXPECT_FALSE(tile.startDownloading("https://tiles.example", nullptr));
    EXPECT_TRUE(tile.startDownloading("https://tiles.example", download.get()));
    EXPECT_TRUE(tile.hasActiveDownload());
    // A second start is refused while the first is active. With the two refusals above, this is
    // why exactly one URL is recorded after four calls.
    EXPECT_FALSE(tile.startDownloading("https://tiles.example", download.get()));
    ASSERT_EQ(download->urls.size(), 1u);
    // The two directories are the indexes divided by 10000 and cut to whole numbers: 1234500 gives
    // 123 and 2345600 gives 234. The suffix belongs to the server's name only; the local
    // destination has none.
    EXPECT_EQ(download->urls[0], "https://tiles.example/123/234/1234500_2345600.gz");
    EXPECT_EQ(download->destinations[0], path("t3.download"));
    // Nothing has failed yet, so it is the running download alone that blocks another request.
    EXPECT_FALSE(tile.canRequestBasedOnAttempts(true, 0.5f, kNow));
    // The tile was given a bare pointer and does not own the download, so it has to let go of it
    // before the test destroys the object.
    tile.clear();
    EXPECT_FALSE(tile.hasActiveDownload());
    silo->sync([&] { download.reset(); });
}

TEST_F(QJTileFileTest, TouchingRefusesTimesBackwardsAndWritesAtMostOncePerPeriod) {
    RecordingTile tile(T::GSM);
    tile.setLocalfilename("t5");
    tiletest::writeBytes(path("t5"), "x");
    // Sets the time that touches are measured against: one second earlier is refused and writes no
    // property file, while 20000 seconds later is beyond the 10800 second period and writes it.
    tile.onDownloadCompleted(false, false, kNow);
    EXPECT_FALSE(tile.touchMTime(kNow - 1, 10800));
    EXPECT_TRUE(fLog.contains("@TileList, gsm, touch, ignoring"));
    EXPECT_FALSE(exists("t5.plist"));
    EXPECT_TRUE(tile.touchMTime(kNow + 20000, 10800));
    const auto written = std::filesystem::last_write_time(path("t5.plist"));
    // Only one second after the last write, so the call is turned down: the file keeps its
    // modification time, and the access time in memory stays at kNow + 20000 too.
    EXPECT_FALSE(tile.touchMTime(kNow + 20001, 10800));
    EXPECT_EQ(std::filesystem::last_write_time(path("t5.plist")), written);
    EXPECT_DOUBLE_EQ(tile.getAccessTimestamp(), kNow + 20000);

    // The access time comes back from the property file.
    RecordingTile again(T::GSM);
    // This second object shares nothing but the name with the first, so the access time it reports
    // can only have come from the file.
    again.setLocalfilename("t5");
    again.loadPersistentPropertiesFromFile(path("t5.plist"));
    EXPECT_DOUBLE_EQ(again.getAccessTimestamp(), kNow + 20000);
}

TEST_F(QJTileFileTest, LocationsReachATileWithinTheirAccuracy) {
    RecordingTile tile;
    TileId id(T::DEM);
    id.set(1382000, 1963500, TileId::kNoKey);
    tile.setTileId(id);
    const double lat0 = id.latitude(), lon0 = id.longitude();
    // The corner to corner distance of a tile of 0.05 by 0.05 degrees. Half of it serves as the
    // tile's radius around its centre when the limit is worked out below.
    const double diagonal =
        QJDistanceCalc().calculateDistanceBetweenCoordinates(lat0, lon0, lat0 + 0.05, lon0 + 0.05, 0);
    QJDaemonLocation at;
    at.coordinate = {lat0 + 0.025, lon0 + 0.025};
    for (double accuracy : {0.0, 1.0, 1e6}) {
        at.horizontalAccuracy = accuracy;
        EXPECT_TRUE(tile.doesLocationIntersectWithTile(at, 0)) << accuracy;
    }
    // A negative accuracy marks an invalid location, which does not match even at the tile's
    // centre and with a minimum of 100.
    at.horizontalAccuracy = -1;
    EXPECT_FALSE(tile.doesLocationIntersectWithTile(at, 100));

    QJDaemonLocation away;
    // Moves 0.07 degrees north of the centre, well past the tile's edge at 0.025, so that only the
    // accuracy or the minimum can bridge the gap.
    away.coordinate = {lat0 + 0.025 + 0.07, lon0 + 0.025};
    const double centre = QJDistanceCalc().calculateDistanceBetweenCoordinates(
        away.coordinate.latitude, away.coordinate.longitude, lat0 + 0.025, lon0 + 0.025, 0);
    // The radius a location needs to touch the tile. The larger of accuracy and minimum is
    // compared with it, not their sum: in the last case 10 and reach - 1 would add up to more than
    // reach, yet the tile is not reached.
    const double reach = centre - diagonal / 2;
    struct Case {
        double accuracy;
        float minimum;
        bool reaches;
    } cases[] = {{reach + 1, 0, true},
                 {reach - 1, 0, false},
                 {0, float(reach + 1), true},
                 {10, float(reach - 1), false}};
    for (const Case& c : cases) {
        away.horizontalAccuracy = c.accuracy;
        EXPECT_EQ(tile.doesLocationIntersectWithTile(away, c.minimum), c.reaches)
            << c.accuracy << " " << c.minimum;
    }
}

TEST_F(QJTileFileTest, TheTileOfACoordinate) {
    // Each index is the coordinate moved to start at zero, rounded down to a multiple of the tile
    // size and multiplied by 10000. Latitude 48.21 becomes 138.21, then 138.2, then 1382000;
    // longitude 16.37 becomes 196.37, then 196.35, then 1963500. The upper ends 90 and 180 are
    // kept and do not wrap to 0.
    struct Case {
        double latitude, longitude, dLat, dLon;
        int32_t y, x;
    } cases[] = {
        {48.21, 16.37, 0.05, 0.05, 1382000, 1963500},
        {33.4567, 54.5678, 0.05, 0.05, 1234500, 2345500},
        {90, 180, 1, 1, 1800000, 3600000},
        {48.21, 16.37, 0.00001, 0.05, 1380000, 1960000}, // a size below 1e-4 makes both one degree
        {NAN, 16.37, 0.05, 0.05, -1, -1},                // no tile for a coordinate that is not finite
        {48.21, INFINITY, 0.05, 0.05, -1, -1},
        {1e300, 0, 0.05, 0.05, -1, -1},
    };
    for (const Case& c : cases) {
        TileId id(T::WIFI_Location);
        QJTileFileUtility::initTileIdWithLatitudeAndLongitude(id, c.latitude, c.longitude, c.dLat, c.dLon, 7);
        EXPECT_EQ(id.tileY, c.y) << c.latitude;
        EXPECT_EQ(id.tileX, c.x) << c.longitude;
        EXPECT_EQ(id.skey, 7u);
    }
}

// An access point of a tile record: the MAC most significant byte first, the packed word least
// significant byte first, unpacked into the cell indexes and the two codes.
TEST(WifiTileAccessPointEntryTest, ARecordUnpacksItsStoredWord) {
    // Read least significant byte first, the first word is 0x5CAB1234. Its low 12 bits give the
    // latitude 0x234, the next 12 the longitude 0xAB1, the next 4 the accuracy 0xC and the top 4
    // the reach 0x5. The word of all ones shows the full width of every field.
    struct Case {
        uint8_t word[4];
        uint32_t latitude, longitude, accuracy, reach;
    } cases[] = {
        {{0x34, 0x12, 0xAB, 0x5C}, 0x234, 0xAB1, 0xC, 0x5},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFF, 0xFFF, 0xF, 0xF},
        {{0x00, 0x00, 0x00, 0x00}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Six bytes of MAC followed by the four of the packed word. The two parts have opposite
        // byte orders, so they can't be decoded by one common routine.
        const uint8_t bytes[10] = {0x00, 0x11,      0x22,      0x33,      0x44,
                                   0x55, c.word[0], c.word[1], c.word[2], c.word[3]};
        const QJWifiTileAccessPointEntry entry(T::AccessPointEntry::decode(bytes));
        EXPECT_EQ(entry.getMac(), 0x001122334455u);
        EXPECT_EQ(entry.getLatitudeIndex(), c.latitude);
        EXPECT_EQ(entry.getLongitudeIndex(), c.longitude);
        EXPECT_EQ(entry.getAccuracyCode(), c.accuracy);
        EXPECT_EQ(entry.getReachCode(), c.reach);
    }
}

TEST(DEMTileTest, EveryTileHasTypeOneAndTheSameMutex) {
    QJDEMTile a(nullptr), b(nullptr);
    EXPECT_EQ(a.getTileId().tileType, 1);
    EXPECT_EQ(&a.mutex(), &b.mutex());
    // The mutex belongs to the class and not to the object, so code that holds it for one DEM tile
    // keeps other threads waiting on every other DEM tile.
    EXPECT_EQ(&a.mutex(), &QJDEMTile::sharedMutex());
    {
        // Held across clear() on purpose: with a mutex that is not recursive, a clear() that locks
        // again would hang here.
        MutexLock outer(a.mutex());
        a.clear(); // recursive: the holder may clear
    }
    EXPECT_EQ(a.getMinimumSupportedVersion(), 2);
    EXPECT_EQ(a.getGridSizeLatitude(), 256u);
}

}  // namespace qj_tile_file_tests
