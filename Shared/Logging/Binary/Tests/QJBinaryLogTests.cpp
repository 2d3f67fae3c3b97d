#include "Shared/Logging/Binary/QJBinaryLog.h"

#include "Daemon/Core/Settings/QJPreferences.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVFileSizeLimit.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace QJBinaryLogTypes;

namespace {

std::vector<std::string> namesIn(const std::string& directory, const std::string& suffix) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string bunzip(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return "";
    int error = BZ_OK;
    BZFILE* stream = BZ2_bzReadOpen(&error, file, 0, 0, nullptr, 0);
    std::string out;
    char block[4096];
    while (error == BZ_OK) {
        const int n = BZ2_bzRead(&error, stream, block, sizeof block);
        if (n > 0)
            out.append(block, size_t(n));
    }
    BZ2_bzReadClose(&error, stream);
    fclose(file);
    return out;
}

uintmax_t sizeOf(const std::string& path) {
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

Accel accelAt(double x) {
    Accel a;
    a.Time = 1000;
    a.x = float(x);
    return a;
}

} // namespace

class QJBinaryLogTests : public ::testing::Test {
protected:
    ~QJBinaryLogTests() override {
        QJBinaryLog::instance().waitForCompression();
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
    }
    void apply(int rotation, int kept) {
        settings->set("LogFileRotationSizeBinary", PVNumber::createSInt32(rotation));
        settings->set("LogFileStorageCountBinary", PVNumber::createSInt32(kept));
        QJBinaryLog::instance().setSettings(*settings, universe);
        pvtest::drain();
    }
    // Writes records until the live file has been written out past bytes.
    void writeBeyond(uintmax_t bytes) {
        for (int i = 0; i < 100000 && sizeOf(capture.livePath()) <= bytes; ++i)
            QJBinaryLog::instance().write(accelAt(i));
    }

    // Writes records until a rotated file appears in logs (or limit records); returns how many.
    static int writeUntilRotated(const std::string& logs, int limit) {
        int written = 0;
        while (written < limit && namesIn(logs, ".bin").empty() && namesIn(logs, ".bz2").empty())
            QJBinaryLog::instance().write(accelAt(written++));
        return written;
    }

    pvtest::VirtualClockScope clock;
    std::shared_ptr<QJSettings> settings = std::make_shared<QJSettings>("com.veltrix.vantaged", false);
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> universe =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), vendor);
    qjtest::QJBinaryLogCapture capture;
};

TEST_F(QJBinaryLogTests, RecordsReachTheFileInTheirOrderWithTheirValues) {
    Pressure p;
    p.Time = 5;
    p.pressure = 101.25f;
    QJBinaryLog::instance().write(accelAt(1.5));
    QJBinaryLog::instance().write(p);
    EXPECT_EQ(QJBinaryLog::instance().bufferedBytes(), 66u);
    EXPECT_EQ(sizeOf(capture.livePath()), 0u); // still in the buffer
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(static_cast<const Accel&>(*records[0]).x, 1.5f);
    EXPECT_EQ(static_cast<const Pressure&>(*records[1]).pressure, 101.25f);
    EXPECT_EQ(modeOf(capture.livePath()), 0600u);
}

// A record fits while buffered + its size stays below 2048; otherwise the buffer is written first and
// the record starts the next one.
TEST_F(QJBinaryLogTests, ARecordThatDoesNotFitWritesTheBufferFirst) {
    struct Case {
        int accels;                              // 35 bytes each
        int pauses;                              // 16 bytes each
        int calibrations;                        // 76 bytes each
        std::unique_ptr<BinaryData> (*record)(); // then this one
        bool fits;
    } cases[] = {
        {48, 20, 0, [] { return std::unique_ptr<BinaryData>(new FallState); }, true},      // 2000 + 43
        {48, 20, 0, [] { return std::unique_ptr<BinaryData>(new StrideCalBin); }, true},   // 2000 + 47
        {55, 0, 1, [] { return std::unique_ptr<BinaryData>(new StrideCalBin); }, false},   // 2001 + 47
        {48, 20, 0, [] { return std::unique_ptr<BinaryData>(new MotionLoiData); }, false}, // 2000 + 56
    };
    for (const Case& c : cases) {
        capture.clear();
        for (int i = 0; i < c.accels; ++i)
            QJBinaryLog::instance().write(accelAt(i));
        for (int i = 0; i < c.pauses; ++i)
            QJBinaryLog::instance().write(CalorimetryPauseEvent());
        for (int i = 0; i < c.calibrations; ++i)
            QJBinaryLog::instance().write(CompassCalibration());
        const size_t before = QJBinaryLog::instance().bufferedBytes();
        const std::unique_ptr<BinaryData> record = c.record();
        QJBinaryLog::instance().write(*record);
        const size_t size = size_t(record->getSize());
        SCOPED_TRACE(before);
        EXPECT_EQ(QJBinaryLog::instance().bufferedBytes(), c.fits ? before + size : size);
        EXPECT_EQ(sizeOf(capture.livePath()), c.fits ? 0u : before);
        EXPECT_EQ(capture.records().size(), size_t(c.accels + c.pauses + c.calibrations + 1));
    }
}

// getSize of a version-1 FallStats is 98 while it writes 171 bytes: after 1900 buffered bytes it starts
// a new buffer instead of being dropped.
TEST_F(QJBinaryLogTests, AFallStatsOfAnOldVersionAfter1900BytesStartsANewBuffer) {
    for (int i = 0; i < 52; ++i)
        QJBinaryLog::instance().write(accelAt(i));
    for (int i = 0; i < 5; ++i)
        QJBinaryLog::instance().write(CalorimetryPauseEvent());
    ASSERT_EQ(QJBinaryLog::instance().bufferedBytes(), 1900u);
    FallStats stats;
    stats.version = 1;
    stats.seq = 7;
    QJBinaryLog::instance().write(stats);
    EXPECT_EQ(QJBinaryLog::instance().bufferedBytes(), 171u);
    EXPECT_EQ(sizeOf(capture.livePath()), 1900u);
    const auto fall = capture.recordsOf<FallStats>();
    ASSERT_EQ(fall.size(), 1u);
    EXPECT_EQ(fall[0].seq, 7);
}

TEST_F(QJBinaryLogTests, WhileOffNothingIsWrittenAndSwitchingOffDeletesTheFile) {
    QJBinaryLog::instance().setEnabled(false);
    QJBinaryLog::instance().write(accelAt(1));
    QJBinaryLog::instance().flushAndClose();
    EXPECT_FALSE(fs::exists(capture.livePath()));

    QJBinaryLog::instance().setEnabled(true);
    QJBinaryLog::instance().write(accelAt(2));
    QJBinaryLog::instance().flushAndClose();
    EXPECT_TRUE(fs::exists(capture.livePath()));
    QJBinaryLog::instance().write(accelAt(3));
    QJBinaryLog::instance().setEnabled(false);
    EXPECT_FALSE(fs::exists(capture.livePath()));
    QJBinaryLog::instance().write(accelAt(4));
    QJBinaryLog::instance().setEnabled(true);
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(QJBinaryLogTests, TheFileIsNeverOpenedThroughALink) {
    const std::string elsewhere = capture.directory() + "elsewhere.bin";
    std::ofstream(elsewhere) << "";
    fs::create_symlink(elsewhere, capture.livePath());
    QJBinaryLog::instance().write(accelAt(1));
    QJBinaryLog::instance().flushAndClose();
    EXPECT_EQ(sizeOf(elsewhere), 0u);
}

TEST_F(QJBinaryLogTests, WithoutARotationSizeTheFileGrows) {
    apply(0, -1);
    writeBeyond(30000);
    EXPECT_TRUE(namesIn(capture.directory() + "logs", ".bin.bz2").empty());
    EXPECT_GT(sizeOf(capture.livePath()), 30000u);
}

// Buffers of 58 accelerometer records (2030 bytes) reach the file; the first write out that leaves the
// file past the rotation size moves it aside at once.
TEST_F(QJBinaryLogTests, TheFileRotatesPastItsSizeAndTheRotatedFileDecompressesToIt) {
    apply(1000000, -1);
    const std::string logs = capture.directory() + "logs";
    EXPECT_EQ(writeUntilRotated(logs, 40000), 493 * 58 + 1);
    QJBinaryLog::instance().waitForCompression();
    const auto compressed = namesIn(logs, ".bin.bz2");
    ASSERT_EQ(compressed.size(), 1u);
    EXPECT_TRUE(namesIn(logs, ".bin").empty());
    EXPECT_EQ(compressed[0].rfind("vantagedSensors_", 0), 0u);
    const std::string path = logs + "/" + compressed[0];
    EXPECT_EQ(modeOf(path), 0600u);
    const std::string bytes = bunzip(path);
    EXPECT_EQ(bytes.size(), 493u * 2030u);
    size_t records = 0;
    EXPECT_EQ(QJBinaryLogReadRecords(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                     [&](auto, bool ok) { records += ok; }),
              bytes.size());
    EXPECT_EQ(records, 493u * 58u);
    EXPECT_EQ(sizeOf(capture.livePath()), 0u);
}

// With five compressed files and storage count 3, one rotation adds a sixth and the three newest by
// name stay; count 0 deletes the rotated file instead of compressing it.
TEST_F(QJBinaryLogTests, PruningKeepsTheNewestByNameAndCountZeroKeepsNone) {
    const std::string logs = capture.directory() + "logs/";
    fs::create_directories(logs);
    for (const char* name :
         {"vantagedSensors_2020-01-05_00-00-00.bin.bz2", "vantagedSensors_2020-01-01_00-00-00.bin.bz2",
          "vantagedSensors_2020-01-03_00-00-00.bin.bz2", "vantagedSensors_2020-01-02_00-00-00.bin.bz2",
          "vantagedSensors_2020-01-04_00-00-00.bin.bz2", "other_2020-01-01_00-00-00.bin.bz2"})
        std::ofstream(logs + name) << "old";
    apply(2000, 3);
    for (int i = 0; i < 59; ++i) // one rotation
        QJBinaryLog::instance().write(accelAt(i));
    QJBinaryLog::instance().waitForCompression();
    const auto kept = namesIn(logs, ".bin.bz2");
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[0], "other_2020-01-01_00-00-00.bin.bz2");
    EXPECT_EQ(kept[1], "vantagedSensors_2020-01-04_00-00-00.bin.bz2");
    EXPECT_EQ(kept[2], "vantagedSensors_2020-01-05_00-00-00.bin.bz2");
    EXPECT_GT(kept[3], kept[2]);

    apply(2000, 0);
    for (int i = 0; i < 58; ++i) // one more rotation
        QJBinaryLog::instance().write(accelAt(i));
    QJBinaryLog::instance().waitForCompression();
    EXPECT_EQ(namesIn(logs, ".bin.bz2"), kept);
    EXPECT_TRUE(namesIn(logs, ".bin").empty());
}

TEST_F(QJBinaryLogTests, RotationsWithinOneSecondKeepEveryRecord) {
    apply(2000, -1);
    for (int i = 0; i < 2000; ++i)
        QJBinaryLog::instance().write(accelAt(i));
    QJBinaryLog::instance().waitForCompression();
    const std::string logs = capture.directory() + "logs/";
    const auto rotated = namesIn(logs, ".bin.bz2");
    ASSERT_GE(rotated.size(), 3u);
    std::vector<float> seen;
    auto collect = [&](const std::string& bytes) {
        QJBinaryLogReadRecords(
            reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
            [&](std::unique_ptr<BinaryData> r, bool) { seen.push_back(static_cast<Accel&>(*r).x); });
    };
    for (const std::string& name : rotated)
        collect(bunzip(logs + name));
    for (const auto& r : capture.records())
        seen.push_back(static_cast<Accel&>(*r).x);
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 2000u);
    for (int i = 0; i < 2000; ++i)
        EXPECT_EQ(seen[size_t(i)], float(i));
}

TEST_F(QJBinaryLogTests, ADumpMovesTheLiveAndRotatedFilesAndOpensANewLiveFile) {
    apply(2000, -1);
    writeBeyond(2000);
    for (int i = 0; i < 200; ++i)
        QJBinaryLog::instance().write(accelAt(i));
    QJBinaryLog::instance().waitForCompression();
    const size_t rotated = namesIn(capture.directory() + "logs", ".bin.bz2").size();
    ASSERT_GE(rotated, 1u);
    QJBinaryLog::instance().dumpDiagnostics();
    const std::string target = QJCommonGetCrashLogDirectory();
    EXPECT_EQ(namesIn(target, ".bin.bz2").size(), rotated);
    EXPECT_EQ(namesIn(target, ".bin").size(), 1u);
    EXPECT_TRUE(namesIn(capture.directory() + "logs", ".bz2").empty());
    EXPECT_TRUE(fs::exists(capture.livePath()));
    EXPECT_EQ(sizeOf(capture.livePath()), 0u);
    for (const std::string& name : namesIn(target, ".bin"))
        EXPECT_EQ(modeOf(target + "/" + name), 0600u);
    std::error_code error;
    fs::remove_all(target, error);
}

// The log's own warnings and faults go to the unified log and to the legacy log; a buffer that could not
// be written is reported by the rotation check that follows it, once.
// A buffer the disk takes only part of (it filled) is cut back off the file: the reader, which stops at
// a cut record, reads every record written after the disk had room again.
TEST_F(QJBinaryLogTests, ABufferWrittenShortIsCutBackSoTheLaterRecordsAreRead) {
    auto writeBuffers = [](int first, int count) {
        for (int i = first; i < first + count; ++i)
            QJBinaryLog::instance().write(accelAt(i));
    };
    writeBuffers(0, 100); // the first buffer reaches the file, the rest waits in the next
    const uintmax_t whole = sizeOf(capture.livePath());
    ASSERT_GT(whole, 0u);
    {
        pvtest::FileSizeLimit full(whole + 100);
        writeBuffers(100, 100); // the second buffer goes out short, the third not at all
    }
    EXPECT_EQ(sizeOf(capture.livePath()), whole);
    writeBuffers(200, 100);
    std::vector<float> read;
    for (const Accel& a : capture.recordsOf<Accel>())
        read.push_back(a.x);
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.front(), 0.0f);
    EXPECT_EQ(read.back(), 299.0f); // the last record, written out at the close
    // Only the buffer cut short is missing; the records before and after it are each there once.
    EXPECT_TRUE(std::is_sorted(read.begin(), read.end()));
    EXPECT_EQ(std::adjacent_find(read.begin(), read.end()), read.end());
    EXPECT_GT(std::count_if(read.begin(), read.end(), [](float x) { return x >= 200; }), 50);
}

TEST_F(QJBinaryLogTests, ItsWarningsAndFaultsReachBothLogs) {
    QJLegacyLineCapture legacy;
    pvtest::LogCapture unified({.subsystem = "com.veltrix.vantaged.Legacy", .category = "QJBinaryLog"});
    const std::string tooLarge = "Failed to determine if log rotation is needed. errno, " +
                                 std::to_string(EFBIG) + ", " + strerror(EFBIG);
    {
        apply(1000000, -1);
        pvtest::FileSizeLimit limit(1000);
        for (int i = 0; i < 58 * 3; ++i) // two buffers reach the file, neither whole
            QJBinaryLog::instance().write(accelAt(i));
    }
    EXPECT_EQ(legacy.levelOf(tooLarge), 0);
    EXPECT_EQ(unified.count(tooLarge), 2u); // each failed buffer once, and the error is cleared
    for (int i = 0; i < 58; ++i) // a buffer that is written whole reports nothing
        QJBinaryLog::instance().write(accelAt(i));
    EXPECT_EQ(unified.count(tooLarge), 2u);

    // A live file taken away before the rotation leaves nothing to move aside.
    apply(2000, -1);
    QJBinaryLog::instance().flushAndClose();
    for (int i = 0; i < 58; ++i)
        QJBinaryLog::instance().write(accelAt(i));
    fs::remove(capture.livePath());
    for (int i = 0; i < 59; ++i)
        QJBinaryLog::instance().write(accelAt(i));
    const std::string moveAside = "#Warning Failed to move aside log file " + capture.livePath() + " to ";

    // A directory that does not exist gives no file to open.
    const std::string missing = capture.directory() + "missing/";
    QJBinaryLog::instance().resetForTesting(missing);
    QJBinaryLog::instance().write(accelAt(1));
    const std::string unable = "#Warning Unable to open " + missing + "vantagedSensors.bin";

    struct Case {
        const std::string& text;
        int level;
        PVLogType type;
    } cases[] = {
        {tooLarge, 0, kPVLogTypeFault},
        {moveAside, 1, kPVLogTypeDefault},
        {unable, 1, kPVLogTypeDefault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(legacy.levelOf(c.text), c.level);
        EXPECT_TRUE(unified.contains(c.text, {.type = c.type}));
    }
}

// The internal service's dump request reaches the log as the notice it posts: the buffered records are
// in the dumped file when the post returns.
TEST_F(QJBinaryLogTests, TheDumpNoticeMovesTheBufferedRecordsBeforeThePostReturns) {
    for (int i = 0; i < 10; ++i)
        QJBinaryLog::instance().write(accelAt(i));
    ASSERT_GT(QJBinaryLog::instance().bufferedBytes(), 0u);
    const std::string target = QJCommonGetCrashLogDirectory();
    std::error_code error;
    fs::remove_all(target, error);
    PVNotify::post("com.veltrix.vantaged.DumpDiagnostics");
    const auto dumped = namesIn(target, ".bin");
    ASSERT_EQ(dumped.size(), 1u);
    EXPECT_EQ(sizeOf(target + "/" + dumped[0]), 10u * 35u);
    EXPECT_EQ(sizeOf(capture.livePath()), 0u);
    fs::remove_all(target, error);
}

// A dump that comes while a rotated file is being compressed hands over that file once, whole: before,
// the half-written archive went to the report beside the file it was made from.
TEST_F(QJBinaryLogTests, ADumpDuringACompressionHandsOverTheRotatedFileOnceAndWhole) {
    apply(4000000, -1);
    const std::string logs = capture.directory() + "logs/";
    writeUntilRotated(logs, 400000);
    ASSERT_FALSE(namesIn(logs, ".bin").empty());
    const std::string rotated = namesIn(logs, ".bin")[0];
    const uintmax_t rotatedSize = sizeOf(logs + rotated);
    // Until the archive is begun beside its source (a compression in progress).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(logs + rotated + ".bz2") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    if (!fs::exists(logs + rotated))
        GTEST_SKIP() << "the compression ended before it could be seen under way";
    const std::string target = QJCommonGetCrashLogDirectory();
    std::error_code error;
    fs::remove_all(target, error);
    QJBinaryLog::instance().dumpDiagnostics();
    // What the report holds when the dump returns: the live file and the rotated one's whole archive.
    EXPECT_EQ(namesIn(target, ".bin").size(), 1u);
    const auto archives = namesIn(target, ".bin.bz2");
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(bunzip(target + "/" + archives[0]).size(), rotatedSize);
    QJBinaryLog::instance().waitForCompression();
    EXPECT_TRUE(namesIn(logs, ".bz2").empty());
    EXPECT_TRUE(namesIn(logs, ".bin").empty());
    fs::remove_all(target, error);
}
