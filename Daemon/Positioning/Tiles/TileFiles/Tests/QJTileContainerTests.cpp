// The tile container: the stream traversal, the record runs of a section and the mapped walk, over
// small files written by tilegen.
#include "Daemon/Positioning/Tiles/QJTilesSetGlobalProperties.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Platform/Storage/PVMappedFile.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_tile_container_tests {

using T = QJTilesManager_Type;
using tiletest::makeTile;
using tiletest::RecordingTile;

namespace {

class QJTileContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        QJTilesSetGlobalProperties::setRootDirectoryForTileType(T::DEM, fDirectory);
        QJTilesSetGlobalProperties::setRootDirectoryForTileType(T::WIFI_Location, fDirectory);
    }
    std::string path(const std::string& name) const { return fDirectory + "/" + name; }
    // Traverses the file the description gives.
    bool traverse(RecordingTile& tile, const std::string& description, bool headersOnly = false) {
        makeTile(path("tile"), description);
        QJTileFile::TraverseDetails details;
        details.message = "test";
        details.isHeadersOnly = headersOnly;
        return tile.readTileFileByFileName(path("tile"), details);
    }

    pvtest::TemporaryRoot fRoot;
    std::string fDirectory = fRoot.makeDirectory("tiles");
    pvtest::LogCapture fLog{{}, kPVLogTypeDebug};
};

constexpr const char* kHeaderSection = R"({"id": 1, "header": ")";

std::string tileHeaderHex(uint32_t expirationAge) {
    char age[9];
    std::snprintf(age, sizeof age, "%08x", expirationAge);
    // version 381, y, x, numOfInputPoints, then floats and the generation time, zeros, the age, flags.
    return std::string("0000017d") + std::string(8 * 2 + 4 * 2 + 7 * 8 + 16, '0') + std::string(256, '0') +
           age + std::string(16, '0');
}

} // namespace

TEST_F(QJTileContainerTest, AnEmptyFileAndStrayBytesAfterTheLastSection) {
    RecordingTile tile;
    tiletest::writeBytes(path("tile"), "");
    EXPECT_FALSE(tile.readTileFileByFileName(path("tile"), {}));
    EXPECT_TRUE(fLog.contains("TILE: traverseTileFile, file is empty"));

    // One whole section and 5 stray bytes: the stream reads the section and ends well ...
    EXPECT_TRUE(traverse(tile, R"({"kind": "raw", "sections": [{"id": 2, "header": "0000000000000000"}],
                                   "trailing": "0102030405"})"));
    EXPECT_EQ(tile.sections, std::vector<int>{2});
    // ... the mapped walk of the same file calls the stray bytes a corrupt header.
    tile.setLocalfilename("tile");
    QJTileFileWithTraversal::QJMappedFile mapped;
    ASSERT_TRUE(tile.openMappedFile(mapped));
    T::SectionHeader header;
    EXPECT_TRUE(tile.fileGetNextSection(mapped, header));
    EXPECT_EQ(header.sectionId, 2);
    EXPECT_EQ(mapped.readOffset, 20);
    EXPECT_FALSE(tile.isCorrupt());
    EXPECT_FALSE(tile.fileGetNextSection(mapped, header));
    EXPECT_TRUE(tile.isCorrupt());
    EXPECT_TRUE(fLog.contains("TILE: corrupt header, fileGetNextSection, size, 25, readto, 20, 12"));
    tile.closeMappedFile(mapped);
    EXPECT_EQ(mapped.address, nullptr);
}

// The working folder for one test: the local file name is looked up from there.
class InWorkingFolder {
public:
    explicit InWorkingFolder(const std::string& path) {
        char previous[PATH_MAX];
        if (getcwd(previous, sizeof previous)) {
            fPrevious = previous;
        }
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~InWorkingFolder() {
        if (!fPrevious.empty()) {
            EXPECT_EQ(chdir(fPrevious.c_str()), 0);
        }
    }

private:
    std::string fPrevious;
};

TEST_F(QJTileContainerTest, TheMappingPrefersTheLocalFileNameWhenItNamesAFile) {
    RecordingTile tile;
    tile.setLocalfilename("t00000007");
    tiletest::writeBytes(path("t00000007"), std::string(20, 'r'));
    InWorkingFolder here(fRoot.path());
    auto rooted = tile.mmapTile();
    ASSERT_TRUE(rooted);
    EXPECT_EQ(rooted->size(), 20u) << "nothing of that name here: the tile's local path";
    EXPECT_FALSE(fLog.contains("prefer local file name"));

    // A directory of that name is no file to map.
    ASSERT_EQ(mkdir("t00000007", 0700), 0);
    ASSERT_TRUE(tile.mmapTile());
    EXPECT_EQ(tile.mmapTile()->size(), 20u);
    ASSERT_EQ(rmdir("t00000007"), 0);

    tiletest::writeBytes(fRoot.path() + "/t00000007", std::string(30, 'w'));
    auto preferred = tile.mmapTile();
    ASSERT_TRUE(preferred);
    EXPECT_EQ(preferred->size(), 30u);
    EXPECT_TRUE(fLog.contains("TILE: mmapTile, prefer local file name because it exists, "));
    // It is mapped even when the local path has nothing.
    ASSERT_EQ(unlink(path("t00000007").c_str()), 0);
    QJTileFileWithTraversal::QJMappedFile mapped;
    ASSERT_TRUE(tile.openMappedFile(mapped));
    EXPECT_EQ(mapped.size, 30u);
    tile.closeMappedFile(mapped);

    // A failure names its step: an empty file cannot be mapped, a missing one cannot be opened.
    tiletest::writeBytes(fRoot.path() + "/t00000007", "");
    EXPECT_FALSE(tile.mmapTile());
    EXPECT_TRUE(fLog.contains("TILE: mmap failed, <private>, size, 0, errno, 22, "));
    ASSERT_EQ(unlink((fRoot.path() + "/t00000007").c_str()), 0);
    EXPECT_FALSE(tile.mmapTile());
    EXPECT_TRUE(fLog.contains("TILE: mmapTile, can't open, <private>, errno, 2, "));
}

TEST_F(QJTileContainerTest, UnknownSectionsAreSteppedOverAndHeadersOnlyStopsAtTheFirstHeader) {
    const std::string description = std::string(R"({"kind": "raw", "sections": [{"id": 0, "body": "aa"},
        {"id": 11, "header": "bbbb"}, {"id": 200}, )") +
                                    kHeaderSection + tileHeaderHex(0) + R"("}, {"id": 9, "body": "cc"}]})";
    RecordingTile all, headers;
    EXPECT_TRUE(traverse(all, description));
    EXPECT_EQ(all.sections, (std::vector<int>{0, 11, 200, 1, 9}));
    EXPECT_TRUE(traverse(headers, description, true));
    EXPECT_EQ(headers.sections, (std::vector<int>{0, 11, 200, 1}));
    EXPECT_EQ(headers.getVersion(), 381);
}

TEST_F(QJTileContainerTest, ABadSignatureEndsTheWalkAfterTheSectionsBeforeIt) {
    RecordingTile tile;
    EXPECT_FALSE(
        traverse(tile, R"({"kind": "raw", "sections": [{"id": 2}, {"id": 3}, {"id": 6, "signature": 4660},
                                    {"id": 8}]})"));
    EXPECT_EQ(tile.sections, (std::vector<int>{2, 3}));
    EXPECT_TRUE(fLog.contains("TILE: Invalid section signature"));
}

TEST_F(QJTileContainerTest, SectionSizesAreCheckedIn64BitsBeforeAnythingIsRead) {
    struct Case {
        const char* sizes;
        bool accepted;
        const char* line;
    } cases[] = {
        // header + body = 104857599 (the body is not there: the walk ends at the end of the file)
        {R"("headerSizeBytes": 0, "sizeBytes": 104857599)", true, nullptr},
        {R"("headerSizeBytes": 0, "sizeBytes": 104857600)", false, "bad allocation size"},
        {R"("headerSizeBytes": 4294967295, "sizeBytes": 2)", false, "bad allocation size"},
        // A small file claiming a huge header: refused as a short read, nothing of that size allocated.
        {R"("headerSizeBytes": 104857000, "sizeBytes": 0)", false,
         "TILE: failed to read pSectionH, 0, 104857000"},
    };
    for (const Case& c : cases) {
        fLog.clear();
        RecordingTile tile;
        EXPECT_EQ(traverse(tile, std::string(R"({"kind": "raw", "sections": [{"id": 2, )") + c.sizes + "}]}"),
                  c.accepted)
            << c.sizes;
        if (c.line) {
            EXPECT_TRUE(fLog.contains(c.line)) << c.sizes;
        }
    }
}

TEST_F(QJTileContainerTest, AHeaderSectionShorterThanItsRecordIsRefused) {
    RecordingTile tile;
    EXPECT_FALSE(
        traverse(tile, R"({"kind": "raw", "sections": [{"id": 1, "header": "0000017d0000000100000002"}]})"));
    EXPECT_TRUE(tile.sections.empty());
    EXPECT_EQ(tile.getVersion(), 0);
    EXPECT_TRUE(fLog.contains("header section too short, sectionId, 1, headerSizeBytes, 12"));
}

TEST_F(QJTileContainerTest, TheHeaderRecordsSetTheTileState) {
    RecordingTile tile;
    ASSERT_TRUE(traverse(tile, std::string(R"({"kind": "raw", "sections": [)") + kHeaderSection +
                                   tileHeaderHex(0) + R"("}]})"));
    EXPECT_EQ(tile.getExpirationAge(), 1209600);
    EXPECT_EQ(tile.getTileId().skey, TileId::kNoKey);
    // Where the tile lies is private in the traces.
    EXPECT_TRUE(
        fLog.contains("TILE: tile, version, 381, y, <private>, x, <private>, corner, <private>, <private>"));

    // A location header spreads the age over a day.
    for (int i = 0; i < 5; ++i) {
        RecordingTile located;
        ASSERT_TRUE(traverse(located, R"({"kind": "app", "y": 1000, "x": 2000, "expirationAge": 0})"));
        EXPECT_GE(located.getExpirationAge(), 0);
        EXPECT_LT(located.getExpirationAge(), 86400);
        EXPECT_EQ(located.getTileId().tileY, 1000);
        EXPECT_EQ(located.getTileId().tileX, 2000);
    }
}

TEST_F(QJTileContainerTest, ARunOfRecordsMustLieInsideTheSectionBody) {
    RecordingTile tile;
    struct Read {
        unsigned offset, count, size;
        bool ok;
    } reads[] = {
        {0, 4, 5, true},          // the whole body
        {1, 3, 5, true},          // from the second record
        {1, 4, 5, false},         // one past the end
        {0, 65536, 65537, false}, // count x size wraps in 32 bits
        {65536, 1, 65537, false}, // so does the skip
        {0, 0, 5, true},          // nothing to read: an empty run
        {4, 0, 5, true},          // an empty run at the end of the body
        {5, 0, 5, false},         // an empty run past it
    };
    std::vector<bool> results;
    tile.onSection = [&](FILE* file, const T::SectionHeader& header) {
        if (header.sectionId != 7)
            return;
        const long at = std::ftell(file);
        for (const Read& r : reads) {
            std::fseek(file, at, SEEK_SET);
            auto bytes = tile.readDataEntries(file, header, r.offset, r.count, r.size);
            results.push_back(bytes != nullptr);
            if (bytes && r.offset == 1) {
                EXPECT_EQ(bytes[0], 0x05);
            }
        }
    };
    ASSERT_TRUE(traverse(
        tile, R"({"kind": "raw", "sections": [{"id": 7, "body": "0001020304050607080910111213141516171819"},
                                   {"id": 8, "body": "ffffffffffffffffffffffff"}]})"));
    ASSERT_EQ(results.size(), std::size(reads));
    for (size_t i = 0; i < std::size(reads); ++i) {
        EXPECT_EQ(results[i], reads[i].ok) << i;
    }
}

TEST_F(QJTileContainerTest, TheRecordsDecodeAsStored) {
    const uint8_t ap[10] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x34, 0x12, 0xAB, 0x5C};
    const T::AccessPointEntry entry = T::AccessPointEntry::decode(ap);
    EXPECT_EQ(entry.mac, 0x010203040506u);
    EXPECT_EQ(entry.latitudeIndex(), 0x234u);
    EXPECT_EQ(entry.longitudeIndex(), 0xAB1u);
    EXPECT_EQ(entry.accuracyCode(), 0xCu);
    EXPECT_EQ(entry.reachCode(), 0x5u);

    EXPECT_STREQ(QJTileSectionName(0), "None");
    EXPECT_STREQ(QJTileSectionName(10), "TileApplicationsRegionalEntries");
    EXPECT_STREQ(QJTileSectionName(11), "?unknown?");
    const T::TileHeader defaults;
    EXPECT_EQ(defaults.version, 381u);
    EXPECT_EQ(defaults.section.headerSizeBytes, 192u);
    EXPECT_EQ(defaults.minAltitude, -1000.0f);
}

}  // namespace qj_tile_container_tests
