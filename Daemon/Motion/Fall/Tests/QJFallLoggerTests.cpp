// The fall logger on the virtual clock below a root of the test's own: hourly and daily names, the
// empty name, two memory flushes, a write after a memory close, the memory cap, a file at the directory
// path, and the health-data modes (0700 directory, 0600 file, no link followed when writing or clearing).
#include "Daemon/Motion/Fall/QJFallLogger.h"

#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kDirectory = "/var/root/Library/Caches/vantaged/logs/orreryStats";
constexpr double kNewYear2020 = 599529600; // 2020-01-01 00:00 UTC

class FallLogger : public pvtest::VirtualClockTest {
protected:
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    std::string path(const std::string& name) { return root.path(std::string(kDirectory).substr(1) + "/" + name); }
    static QJFallLogger::Bytes bytes(std::initializer_list<uint8_t> b) { return b; }
    QJFallLogger::Bytes flushed(QJFallLogger& logger) {
        std::mutex m;
        QJFallLogger::Bytes out;
        bool done = false;
        auto queue = PVDispatchQueue::createSerial("test");
        logger.flushInMemoryData(queue, [&](QJFallLogger::Bytes b) {
            std::lock_guard<std::mutex> g(m);
            out = std::move(b);
            done = true;
        });
        pvtest::drain();
        EXPECT_TRUE(done);
        return out;
    }
};

TEST_F(FallLogger, HourlyFilesAreNamedByTheHourSince2001) {
    clock.setAbsoluteTime(kNewYear2020 + 59 * 60 + 59);
    QJFallLogger logger(kDirectory, "P", 0);
    EXPECT_EQ(logger.currentFilename(), "");
    logger.logData(bytes({1, 2}));
    EXPECT_EQ(logger.currentFilename(), "P.v5.166536.bin");
    clock.advance(2); // 01:00:01
    logger.logData(bytes({3}));
    EXPECT_EQ(logger.currentFilename(), "P.v5.166537.bin");
    logger.stopLogging();
    struct stat st {};
    ASSERT_EQ(::stat(path("P.v5.166536.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(root.path(std::string(kDirectory).substr(1)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FallLogger, DailyFilesAreNamedByTheLocalDay) {
    clock.setAbsoluteTime(kNewYear2020 + 12 * 3600);
    QJFallLogger logger(kDirectory, "D", 1);
    logger.logData(bytes({1}));
    const std::string first = logger.currentFilename();
    EXPECT_EQ(first, "D.v5." + QJFallLogger::dayText(kNewYear2020 + 12 * 3600) + ".bin");
    clock.advance(86400);
    logger.logData(bytes({2}));
    EXPECT_NE(logger.currentFilename(), first);
}

// Closing and writing again within the period appends to the period's file; the next period starts a
// new one. A flush closes only at a period change.
TEST_F(FallLogger, AFileIsAppendedToWithinItsPeriod) {
    struct Case {
        int32_t rotation;
        double period;
    } cases[] = {{0, 3600}, {1, 86400}};
    for (const Case& k : cases) {
        clock.setAbsoluteTime(kNewYear2020 + 12 * 3600);
        const std::string prefix = "R" + std::to_string(k.rotation);
        QJFallLogger logger(kDirectory, prefix, k.rotation);
        logger.logData(bytes({1, 2}));
        const std::string first = logger.currentFilename();
        logger.flushToFile(); // same period: stays open
        EXPECT_EQ(logger.currentFilename(), first) << k.rotation;
        logger.stopLogging();
        EXPECT_EQ(logger.currentFilename(), "") << k.rotation;
        logger.logData(bytes({3}));
        EXPECT_EQ(logger.currentFilename(), first) << k.rotation;
        clock.advance(k.period);
        logger.flushToFile(); // the period is over: closed
        EXPECT_EQ(logger.currentFilename(), "") << k.rotation;
        logger.logData(bytes({4}));
        const std::string second = logger.currentFilename();
        EXPECT_NE(second, first) << k.rotation;
        logger.stopLogging();
        struct stat st {};
        ASSERT_EQ(::stat(path(first).c_str(), &st), 0) << k.rotation;
        EXPECT_EQ(st.st_size, 3) << k.rotation;
        ASSERT_EQ(::stat(path(second).c_str(), &st), 0) << k.rotation;
        EXPECT_EQ(st.st_size, 1) << k.rotation;
    }
}

TEST_F(FallLogger, MemoryFlushesHandOutWhatWasWrittenOnce) {
    QJFallLogger logger;
    logger.logData(bytes({1, 2}));
    logger.logData(bytes({3}));
    EXPECT_EQ(flushed(logger), bytes({1, 2, 3}));
    EXPECT_TRUE(flushed(logger).empty());
}

TEST_F(FallLogger, AWriteAfterAMemoryCloseStartsAnEmptyBuffer) {
    for (auto close : {&QJFallLogger::stopLogging, &QJFallLogger::clearLogs}) {
        QJFallLogger logger;
        logger.logData(bytes({1, 2}));
        (logger.*close)();
        logger.logData(bytes({3}));
        EXPECT_EQ(flushed(logger), bytes({3}));
    }
}

TEST_F(FallLogger, TheMemoryLogIsCappedDroppingTheOldest) {
    QJFallLogger logger;
    const size_t record = 1 << 20;
    for (uint8_t i = 0; i < 6; ++i)
        logger.logData(QJFallLogger::Bytes(record, i));
    const auto out = flushed(logger);
    EXPECT_EQ(out.size(), QJFallLogger::kMemoryCap);
    EXPECT_EQ(out.front(), 2); // records 0 and 1 dropped
    EXPECT_TRUE(log.contains("Fall log in memory is full"));
}

TEST_F(FallLogger, AFileAtTheDirectoryPathMakesWritesNoOps) {
    root.writeFile(std::string(kDirectory).substr(1), "not a directory");
    QJFallLogger logger(kDirectory, "P", 0);
    logger.logData(bytes({1}));
    EXPECT_EQ(logger.currentFilename(), "");
    EXPECT_TRUE(log.contains("Unable to create directory. There is a file with the same name."));
}

TEST_F(FallLogger, LinksAreNeitherFollowedNorRemoved) {
    clock.setAbsoluteTime(kNewYear2020);
    root.makeDirectory(std::string(kDirectory).substr(1));
    const std::string outside = root.writeFile("outside", "keep");
    ASSERT_EQ(::symlink(outside.c_str(), path("P.v5.166536.bin").c_str()), 0);
    QJFallLogger logger(kDirectory, "P", 0);
    logger.logData(bytes({1}));
    logger.stopLogging();
    std::ifstream in(outside);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
    logger.clearLogs();
    pvtest::drain();
    logger.stopLogging();
    struct stat st {};
    EXPECT_EQ(::stat(outside.c_str(), &st), 0);
}

// Clearing removes the whole directory, folders and links in it included, without following any link:
// what a link points to, a file or a folder, stays as it was; a link at the directory path goes itself.
TEST_F(FallLogger, ClearingRemovesTheWholeDirectoryAndNoTargetOfALink) {
    clock.setAbsoluteTime(kNewYear2020);
    const std::string relative = std::string(kDirectory).substr(1);
    root.writeFile(relative + "/old/older/P.v5.1.bin", "x");
    root.writeFile(relative + "/old/P.v5.2.bin", "x");
    const std::string outsideFile = root.writeFile("outside/file", "keep");
    const std::string outsideFolder = root.path("outside");
    ASSERT_EQ(::symlink(outsideFile.c_str(), path("file-link").c_str()), 0);
    ASSERT_EQ(::symlink(outsideFolder.c_str(), path("old/folder-link").c_str()), 0);
    QJFallLogger logger(kDirectory, "P", 0);
    logger.logData(bytes({1}));
    logger.clearLogs();
    logger.stopLogging(); // waits for the queue
    struct stat st {};
    EXPECT_NE(::lstat(root.path(relative).c_str(), &st), 0) << "the directory is gone";
    EXPECT_EQ(::stat(outsideFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(::stat(outsideFolder.c_str(), &st) == 0 ? st.st_mode : 0));

    // A link where the directory belongs is removed, not what it points to.
    ASSERT_EQ(::symlink(outsideFolder.c_str(), root.path(relative).c_str()), 0);
    QJFallLogger linked(kDirectory, "P", 0);
    linked.clearLogs();
    linked.stopLogging();
    EXPECT_NE(::lstat(root.path(relative).c_str(), &st), 0);
    EXPECT_EQ(::stat(outsideFile.c_str(), &st), 0);
}

} // namespace
