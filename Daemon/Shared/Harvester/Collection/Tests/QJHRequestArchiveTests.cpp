// The request archives on the virtual clock: counts from names, rotation, pruning, the primary header
// and combining, routing by place, the store's listing, the files' modes and the 32-bit bound.
#include "Daemon/Shared/Harvester/Collection/QJHLocationClassifier.h"
#include "Daemon/Positioning/GPS/QJCommonRequestHeader.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"

#include "Daemon/Core/ArchiveFiles/QJCommonArchiveFiles.h"
#include "Daemon/Shared/Harvester/Common/QJSubHarvesterIdentifier.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> names(const QJHRequestArchive& archive) {
    std::vector<std::string> out;
    for (const std::string& path : archive.allFileURLs().value_or(std::vector<std::string>{}))
        out.push_back(path.substr(path.rfind('/') + 1));
    return out;
}

struct ArchiveTest : ::testing::Test {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock{1000};
    std::string dir = PVRoot::path("/var/root/Library/Caches/vantaged/harvest/QJSubHarvesterWifi-main");
};

std::string protocDecodeRaw(const std::string& bytes) {
    char path[] = "/tmp/qjharvest-decode-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "<no temporary file>";
    if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
        return "<short write>";
    close(fd);
    std::string out;
    if (FILE* pipe = popen((std::string(QJ_PROTOC) + " --decode_raw < " + path).c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof(buffer), pipe))
            out += buffer;
        pclose(pipe);
    }
    unlink(path);
    return out;
}

} // namespace

TEST_F(ArchiveTest, CountsComeFromTheSecondaryFileNames) {
    root.writeFile(dir.substr(root.path().size() + 1) + "/" + QJCommonSecondaryFileName(10, 3), "abc");
    root.writeFile(dir.substr(root.path().size() + 1) + "/" + QJCommonSecondaryFileName(20, 2), "de");
    root.writeFile(dir.substr(root.path().size() + 1) + "/secondary-7", "x");
    root.writeFile(dir.substr(root.path().size() + 1) + "/" + QJCommonSecondaryFileName(30, size_t(1) << 40), "");
    auto archive = QJHRequestArchive::initWithDirectory(dir, 100);
    EXPECT_EQ(archive->count(), UINT32_MAX) << "a name's count is bounded and the sum saturates";
    ::unlink((dir + "/" + QJCommonSecondaryFileName(30, size_t(1) << 40)).c_str());
    archive = QJHRequestArchive::initWithDirectory(dir, 100);
    EXPECT_EQ(archive->count(), 5u);
    EXPECT_EQ(archive->secondaryDataSize(), 6u);
    // The short name counts 0 and is pruned as if last written at time 0.
    archive->pruneSecondaryDataSince(5);
    EXPECT_EQ(archive->count(), 5u);
    EXPECT_EQ(names(*archive).size(), 2u);
    // Between the two: only the older file goes, with its 3 records.
    archive->pruneSecondaryDataSince(15);
    EXPECT_EQ(archive->count(), 2u);
    EXPECT_EQ(names(*archive), std::vector<std::string>{QJCommonSecondaryFileName(20, 2)});
}

// A clock before 2001 (one not yet set) writes names with a negative time: their counts and times are
// read back as written, not the time's digits as the count.
TEST(ArchiveBeforeTheClockIsSetTest, NamesWithANegativeTimeCountTheirRecords) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock{-978307200.0 + 100}; // 1970, seconds since 2001
    const std::string dir = PVRoot::path("/var/root/Library/Caches/vantaged/harvest/QJSubHarvesterWifi");
    auto archive = QJHRequestArchive::initWithDirectory(dir, 100);
    ASSERT_TRUE(archive->writeSecondaryData("ab", 2, 3));
    ASSERT_TRUE(archive->writeSecondaryData("cd", 2, 3));
    EXPECT_EQ(archive->count(), 2u);
    EXPECT_EQ(QJHRequestArchive::initWithDirectory(dir, 100)->count(), 2u) << "counted from the name";
    archive->pruneSecondaryDataSince(-978307200.0 + 50);
    EXPECT_EQ(archive->count(), 2u) << "written after that time: kept";
    archive->pruneSecondaryDataSince(-978307200.0 + 150);
    EXPECT_EQ(archive->count(), 0u);
}

TEST_F(ArchiveTest, RecordsGoIntoOneFileUntilTheRotationIntervalHasPassed) {
    auto archive = QJHRequestArchive::initWithDirectory(dir, 100);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(archive->writeSecondaryData("ab", 2, 3));
        clock.advance(600);
    }
    EXPECT_EQ(names(*archive), std::vector<std::string>{QJCommonSecondaryFileName(1000 + 1200, 3)});
    clock.advance(1); // 1801 s after the rotation at 1000
    ASSERT_TRUE(archive->writeSecondaryData("cd", 2, 3));
    const std::vector<std::string> expected = {QJCommonSecondaryFileName(1000 + 1200, 3),
                                               QJCommonSecondaryFileName(1000 + 1801, 1)};
    EXPECT_EQ(names(*archive), expected);
    EXPECT_EQ(archive->count(), 4u);
    // Each record is one length-delimited field 3.
    EXPECT_EQ(readAll(dir + "/" + expected[1]), std::string("\x1a\x02" "cd", 4));
    // A new object counts both files and starts a file of its own.
    auto again = QJHRequestArchive::initWithDirectory(dir, 100);
    EXPECT_EQ(again->count(), 4u);
    EXPECT_FALSE(again->secondaryPath());
}

TEST_F(ArchiveTest, ThePrimaryHeaderStatesThePayloadAndCombiningLeavesOneEmptySecondaryFile) {
    auto archive = QJHRequestArchive::initWithDirectory(dir, 100);
    // 50 bytes of records: two records of 23 bytes of payload (key and length add 2 each).
    const std::string payload(23, 'r');
    ASSERT_TRUE(archive->writeSecondaryData(payload.data(), payload.size(), 2));
    clock.advance(1801);
    ASSERT_TRUE(archive->writeSecondaryData(payload.data(), payload.size(), 2));
    ASSERT_EQ(archive->secondaryDataSize(), 50u);
    ASSERT_EQ(archive->count(), 2u);
    const std::string message = "0123456789";
    ASSERT_TRUE(archive->writePrimaryData(message.data(), message.size()));

    const std::vector<uint8_t>& leading = QJCommonRequestHeader();
    ASSERT_GE(leading.size(), 8u);
    EXPECT_EQ(leading[0], 0);
    EXPECT_EQ(leading[1], 1) << "version 1";
    const std::string primary = readAll(archive->fileForPrimaryData());
    ASSERT_EQ(primary.size(), leading.size() + 8 + 10);
    const std::string codeAndLength = primary.substr(leading.size(), 8);
    EXPECT_EQ(codeAndLength, std::string("\0\0\0\x64\0\0\0\x3c", 8)) << "request code 100, payload 60";

    PVDataRef body = archive->mappedData();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->length(), leading.size() + 8 + 60);
    const std::string bytes(reinterpret_cast<const char*>(body->bytes()), body->length());
    EXPECT_EQ(bytes.substr(leading.size() + 8, 10), message);
    EXPECT_EQ(bytes.substr(leading.size() + 18), std::string("\x12\x17", 2) + payload + std::string("\x12\x17", 2) + payload);
    const auto left = names(*archive);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], "primary");
    EXPECT_EQ(readAll(dir + "/" + left[1]), "") << "one empty secondary file";
    EXPECT_EQ(archive->count(), 0u) << "the upload took the records";
    // The mapping outlives the file.
    archive->eraseAllData();
    EXPECT_EQ(body->bytes()[leading.size() + 18], 0x12);
    EXPECT_TRUE(names(*archive).empty());
}

// A secondary file that cannot be appended whole (a full disk; here the process's file size limit) stays
// with its records counted, and the upload body holds only whole records.
TEST_F(ArchiveTest, ASecondaryFileThatCannotBeCombinedKeepsItsRecords) {
    auto archive = QJHRequestArchive::initWithDirectory(dir, 100);
    const std::string payload(23, 'r'); // 25 bytes with its key and length
    ASSERT_TRUE(archive->writeSecondaryData(payload.data(), payload.size(), 2));
    clock.advance(1801);
    ASSERT_TRUE(archive->writeSecondaryData(payload.data(), payload.size(), 2));
    ASSERT_TRUE(archive->writePrimaryData("0123456789", 10));
    const size_t primarySize = readAll(archive->fileForPrimaryData()).size();

    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = before;
    limited.rlim_cur = primarySize + 25 + 10; // the first file fits, the second only in part
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    PVDataRef body = archive->mappedData();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, previousHandler);

    ASSERT_TRUE(body);
    EXPECT_EQ(body->length(), primarySize + 25) << "no torn record";
    EXPECT_EQ(archive->count(), 1u) << "the record left behind is still the archive's";
    size_t left = 0;
    for (const std::string& name : names(*archive))
        if (name != "primary")
            left += readAll(dir + "/" + name).size();
    EXPECT_EQ(left, 25u);
}

TEST_F(ArchiveTest, APrimaryFileThatCannotBeWrittenWholeLeavesTheRecordsForTheNextUpload) {
    auto archive = QJHRequestArchive::initWithDirectory(dir, 100);
    const std::string payload(23, 'r'); // 25 bytes with its key and length
    ASSERT_TRUE(archive->writeSecondaryData(payload.data(), payload.size(), 2));
    ASSERT_TRUE(archive->writeSecondaryData(payload.data(), payload.size(), 2));

    // A full disk: the header is cut short.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = before;
    limited.rlim_cur = 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool written = archive->writePrimaryData("0123456789", 10);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(written);
    EXPECT_FALSE(archive->primaryFileURL()) << "no torn header left to post";
    EXPECT_FALSE(archive->mappedData()) << "no body without its header";
    EXPECT_EQ(archive->count(), 2u);
    EXPECT_EQ(archive->secondaryDataSize(), 50u);

    // The next upload, with room again, posts them behind a whole header.
    ASSERT_TRUE(archive->writePrimaryData("0123456789", 10));
    PVDataRef body = archive->mappedData();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->length(), QJCommonRequestHeader().size() + 8 + 10 + 50);
}

TEST_F(ArchiveTest, WithoutSecondaryFilesTheSecondaryDataMapsToNothing) {
    auto archive = QJHRequestArchive::initWithDirectory(dir, 103);
    EXPECT_FALSE(archive->mappedSecondaryData());
    ASSERT_TRUE(archive->writeSecondaryData("ab", 2, 1));
    clock.advance(2000);
    ASSERT_TRUE(archive->writeSecondaryData("cd", 2, 1));
    PVDataRef signedBytes = archive->mappedSecondaryData();
    ASSERT_TRUE(signedBytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(signedBytes->bytes()), signedBytes->length()),
              std::string("\x0a\x02" "ab" "\x0a\x02" "cd", 8));
}

TEST_F(ArchiveTest, ASealedUploadTakesExactlyTheSealedRecords) {
    auto archive = QJHRequestArchive::initWithDirectory(dir, 103);
    ASSERT_TRUE(archive->writeSecondaryData("ab", 2, 1));
    clock.advance(2000);
    ASSERT_TRUE(archive->writeSecondaryData("cd", 2, 1));
    PVDataRef sealed = archive->sealSecondaryData();
    ASSERT_TRUE(sealed);
    const std::string signedBytes(reinterpret_cast<const char*>(sealed->bytes()), sealed->length());
    EXPECT_EQ(signedBytes, std::string("\x0a\x02" "ab" "\x0a\x02" "cd", 8));
    EXPECT_EQ(archive->count(), 0u);
    // Written while the signature is made: kept for the next upload.
    clock.advance(1);
    ASSERT_TRUE(archive->writeSecondaryData("ef", 2, 1));
    ASSERT_TRUE(archive->writePrimaryData("R", 1));
    PVDataRef body = archive->mappedData();
    ASSERT_TRUE(body);
    const std::string posted(reinterpret_cast<const char*>(body->bytes()), body->length());
    EXPECT_EQ(posted.substr(posted.size() - signedBytes.size() - 1), "R" + signedBytes);
    // The header's payload length covers what is posted after it: the sealed records, not the later ones.
    const size_t headerSize = QJCommonRequestHeader().size() + 8;
    auto payloadLength = [&](const std::string& bytes) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + headerSize - 4;
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    };
    EXPECT_EQ(payloadLength(posted), posted.size() - headerSize);
    EXPECT_EQ(archive->count(), 1u);
    EXPECT_FALSE(archive->hasSealedData());
    ASSERT_TRUE(archive->writePrimaryData("S", 1));
    body = archive->mappedData();
    const std::string next(reinterpret_cast<const char*>(body->bytes()), body->length());
    EXPECT_EQ(next.substr(next.size() - 5), std::string("S\x0a\x02" "ef", 5));
    EXPECT_EQ(payloadLength(next), next.size() - headerSize);
}

TEST_F(ArchiveTest, ACombinedPrimaryFileIsOneRequestMessageWithTheRecordsAsItsRepeatedField) {
    auto archive = QJHRequestArchive::initWithDirectory(dir, 101);
    for (double latitude : {46.5, 46.6}) {
        qjp::QJPLocation fix;
        fix.set_latitude(latitude);
        fix.set_timestamp(1000);
        ASSERT_TRUE(archive->writeSecondaryObject(fix, 2));
    }
    qjp::QJPLocationCollectionRequest request;
    request.mutable_meta()->set_productid("Watch1,1");
    ASSERT_TRUE(archive->writePrimaryObject(request));
    PVDataRef body = archive->mappedData();
    ASSERT_TRUE(body);
    const size_t headerSize = QJCommonRequestHeader().size() + 8;
    const std::string message(reinterpret_cast<const char*>(body->bytes()) + headerSize, body->length() - headerSize);
    qjp::QJPLocationCollectionRequest parsed;
    ASSERT_TRUE(parsed.ParseFromString(message));
    ASSERT_EQ(parsed.location_size(), 2);
    EXPECT_EQ(parsed.location(1).latitude(), 46.6);
    EXPECT_EQ(parsed.meta().productid(), "Watch1,1");
    const std::string raw = protocDecodeRaw(message);
    EXPECT_NE(raw.find("1 {\n  1: \"Watch1,1\"\n}"), std::string::npos) << raw;
    size_t repeated = 0;
    for (size_t at = raw.find("\n2 {"); at != std::string::npos; at = raw.find("\n2 {", at + 1))
        ++repeated;
    EXPECT_EQ(repeated, 2u) << raw;
}

TEST_F(ArchiveTest, RecordsCollectedAtHomeGoToTheHomeArchive) {
    auto silo = QJDispatchSilo::create("HarvesterArchiveTestSilo");
    auto classifier = QJHLocationClassifier::initInUniverse(QJIntersiloUniverse::newIsolatedUniverse(silo));
    QJHLocationClassifier::LocationOfInterest home;
    home.type = 0;
    home.latitude = 46.5;
    home.longitude = 6.6;
    home.uncertainty = 20;
    classifier->setHomeLocations({home});
    QJHRequestStore store(PVRoot::path(QJHRequestStore::kRootDirectory), classifier);
    auto wifi = store.classifyingStoreForHarvester(kQJSubHarvesterIdentifierWifi);
    qjp::QJPLocation atHome, away;
    atHome.set_latitude(46.5);
    atHome.set_longitude(6.6);
    away.set_latitude(47.5);
    away.set_longitude(6.6);
    ASSERT_TRUE(wifi->writeSecondaryObject(atHome, atHome, 3));
    ASSERT_TRUE(wifi->writeSecondaryObject(away, away, 3));
    ASSERT_TRUE(wifi->writeSecondaryObject(away, away, 3));
    EXPECT_EQ(wifi->homeArchive().count(), 1u);
    EXPECT_EQ(wifi->workArchive().count(), 0u);
    EXPECT_EQ(wifi->mainArchive().count(), 2u);
    EXPECT_EQ(wifi->count(), 3u);
    EXPECT_EQ(wifi->homeArchive().requestCode(), 100u);

    auto plain = store.archiveForHarvester(kQJSubHarvesterIdentifierWifi);
    auto cell = store.archiveForHarvester(kQJSubHarvesterIdentifierCell);
    const auto archives = store.requestArchivesForHarvester(kQJSubHarvesterIdentifierWifi);
    std::vector<std::string> found;
    for (const auto& a : archives)
        found.push_back(a->directory().substr(a->directory().rfind('/') + 1));
    const std::vector<std::string> expected = {"QJSubHarvesterWifi", "QJSubHarvesterWifi-home",
                                               "QJSubHarvesterWifi-main", "QJSubHarvesterWifi-work"};
    EXPECT_EQ(found, expected);
    EXPECT_EQ(store.allArchiveURLs().size(), 5u);

    clock.advance(10);
    store.pruneSecondaryDataSinceForHarvester(PVAbsoluteTimeGetCurrent(), kQJSubHarvesterIdentifierWifi);
    EXPECT_EQ(QJHRequestArchive::initWithDirectory(wifi->mainArchive().directory())->count(), 0u);
    // The open file was pruned: the next record starts a new file instead of writing into the removed one.
    ASSERT_TRUE(wifi->writeSecondaryObject(away, away, 3));
    EXPECT_EQ(QJHRequestArchive::initWithDirectory(wifi->mainArchive().directory())->count(), 1u);
    store.clearDataForHarvester(kQJSubHarvesterIdentifierWifi);
    EXPECT_EQ(QJHRequestArchive::initWithDirectory(wifi->mainArchive().directory())->count(), 0u);
}

TEST_F(ArchiveTest, ArchivesArePrivateAndNeverReachedThroughALink) {
    auto archive = QJHRequestArchive::initWithDirectory(dir, 100);
    ASSERT_TRUE(archive->writeSecondaryData("ab", 2, 3));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(archive->secondaryPath()->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string elsewhere = root.makeDirectory("elsewhere");
    const std::string linked = PVRoot::path("/var/root/Library/Caches/vantaged/harvest/QJSubHarvesterCell");
    ASSERT_EQ(::symlink(elsewhere.c_str(), linked.c_str()), 0);
    auto redirected = QJHRequestArchive::initWithDirectory(linked, 100);
    EXPECT_FALSE(redirected->writeSecondaryData("ab", 2, 3));
    EXPECT_TRUE(names(*QJHRequestArchive::initWithDirectory(elsewhere)).empty()) << "nothing was written there";
}

TEST_F(ArchiveTest, AWriteThatWouldCarryTheArchivePastItsBoundIsRefused) {
    auto archive = QJHRequestArchive::initWithDirectory(dir, 100);
    archive->setMaxSecondaryBytesForTesting(10);
    EXPECT_TRUE(archive->writeSecondaryData("abcd", 4, 3));
    EXPECT_FALSE(archive->writeSecondaryData("abcd", 4, 3)) << "12 bytes would pass 10";
    EXPECT_EQ(archive->count(), 1u);
    archive->pruneSecondaryDataSince(PVAbsoluteTimeGetCurrent() + 1);
    EXPECT_TRUE(archive->writeSecondaryData("abcd", 4, 3)) << "room again after pruning";
}

TEST_F(ArchiveTest, ErasingTakesTheCountWithTheFiles) {
    auto archive = QJHRequestArchive::initWithDirectory(dir, 100);
    ASSERT_TRUE(archive->writeSecondaryData("ab", 2, 3));
    ASSERT_TRUE(archive->writeSecondaryData("cd", 2, 3));
    ASSERT_EQ(archive->count(), 2u);
    archive->eraseAllData();
    EXPECT_EQ(archive->count(), 0u) << "a collector at its point limit collects again after a clear";
    ASSERT_TRUE(archive->writeSecondaryData("ef", 2, 3));
    EXPECT_EQ(archive->count(), 1u);
    EXPECT_EQ(QJHRequestArchive::initWithDirectory(dir, 100)->count(), 1u) << "and so the names say";
}

TEST_F(ArchiveTest, ABatchIsOneAppendAndCountsEveryRecord) {
    auto archive = QJHRequestArchive::initWithDirectory(dir, 100);
    ASSERT_TRUE(archive->writeSecondaryDataBatch({"ab", "cde", ""}, 3));
    EXPECT_EQ(archive->count(), 3u);
    ASSERT_TRUE(archive->writeSecondaryDataBatch({}, 3)) << "nothing to write is no failure";
    EXPECT_EQ(archive->count(), 3u);
    const auto files = names(*archive);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readAll(dir + "/" + files[0]), std::string("\x1a\x02" "ab" "\x1a\x03" "cde" "\x1a\x00", 11));
    EXPECT_EQ(QJHRequestArchive::initWithDirectory(dir, 100)->count(), 3u);
    archive->setMaxSecondaryBytesForTesting(12);
    EXPECT_FALSE(archive->writeSecondaryDataBatch({"x", "y"}, 3)) << "past the bound: none of them";
    EXPECT_EQ(archive->count(), 3u);
}
