// The mapped Wi-Fi tile parser: what it hands to its callback for tilegen tiles and for cut, odd and
// lying files, the index and table bounds, and the accuracy and reach codes.
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileParser.h"

#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_wifi_tile_parser_tests {

namespace {

using Handle = QJWifiTileParser::MemoryMappedFileHandle;
using Type = QJTilesManager_Type;

// What one parse returned and what its callback was given. The -1 in indexEntries can't be
// mistaken for an index of zero entries, which is a valid result.
struct Parsed {
    bool result = false;
    int calls = 0;
    Type::TileHeader header;
    int indexEntries = -1;
    uint32_t tableOffset = 0, fileSize = 0;
};

// Files of both kinds draw on one counter, so a test can write several under the same temporary
// root without one replacing another.
class WifiTileParserTest : public ::testing::Test {
protected:
    std::string tile(const std::string& description) {
        const std::string path = fRoot.path("tile" + std::to_string(fCount++));
        tiletest::makeTile(path, description);
        return path;
    }
    std::string raw(const std::string& bytes) {
        const std::string path = fRoot.path("raw" + std::to_string(fCount++));
        tiletest::writeBytes(path, bytes);
        return path;
    }
    // Maps the file and keeps the handle alive for the whole parse. The callback writes into the
    // local result by reference, so calls counts how often it ran before the parser returned. A
    // file that can't be mapped throws from create and never reaches the parser.
    Parsed parse(const std::string& path) {
        auto handle = Handle::create(path);
        Parsed out;
        out.result = QJWifiTileParser().parseWifiTile(
            handle.get(), [&](const Type::TileHeader& h, int entries, uint32_t offset, uint32_t size) {
                ++out.calls;
                out.header = h;
                out.indexEntries = entries;
                out.tableOffset = offset;
                out.fileSize = size;
            });
        return out;
    }

    pvtest::TemporaryRoot fRoot;
    int fCount = 0;
};

// The braces build a string of exactly four chars, zero bytes included: be32(10) is 00 00 00 0A. A
// C string literal would end at the first zero.
std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string sectionHead(uint16_t signature, uint16_t id, uint32_t headerSize, uint32_t size) {
    return std::string{char(signature >> 8), char(signature), char(id >> 8), char(id)} + be32(headerSize) +
           be32(size);
}
// Gives only the 20-byte head of an index, 12 for the section and 8 for count and stride. The size
// field covers the records alone, and callers append those themselves, so a test can state 1000
// entries and supply just 30 bytes.
std::string indexSection(uint32_t entries, uint32_t entrySize) {
    return sectionHead(0xABBA, 2, 8, entries * entrySize) + be32(entries) + be32(entrySize);
}

} // namespace

TEST_F(WifiTileParserTest, ATilegenTileHandsOverItsHeaderIndexAndTableOffset) {
    const std::string path = tile(R"({"kind": "wifi", "version": 390, "y": 1234500, "x": 2345600,
        "numOfInputPoints": 77, "generationTime": 1700000000, "expirationAge": 86400, "flags": 5,
        "accessPoints": [[1, 2, 3, 4, 5], [7, 8, 9, 10, 11], [9, 1, 1, 1, 1]], "indexEvery": 2})");
    const Parsed p = parse(path);
    EXPECT_TRUE(p.result);
    ASSERT_EQ(p.calls, 1);
    EXPECT_EQ(p.header.version, 390u);
    EXPECT_EQ(p.header.y, 1234500u);
    EXPECT_EQ(p.header.x, 2345600u);
    EXPECT_EQ(p.header.numOfInputPoints, 77);
    EXPECT_EQ(p.header.generationTime, 1700000000u);
    EXPECT_EQ(p.header.expirationAge, 86400u);
    EXPECT_EQ(p.header.flags, 5u);
    EXPECT_FLOAT_EQ(p.header.deltaLatitude, 0.05f);
    EXPECT_EQ(p.indexEntries, 2); // entries 0 and 2
    // 204 header bytes, 20 + 2 x 10 index bytes, the table's 20-byte head.
    EXPECT_EQ(p.tableOffset, 204u + 40 + 20);
    // Three records of 10 bytes follow the table's head and end the file.
    EXPECT_EQ(p.fileSize, p.tableOffset + 30);
    auto handle = Handle::create(path);
    // Reading MAC 1 at the offset shows that it points at the first record, not at the table's
    // head.
    EXPECT_EQ(QJWifiTileParser::readAccessPointEntry(handle->bytes(p.tableOffset, 10)).mac, 1u);
}

TEST_F(WifiTileParserTest, ShortOddAndLyingFiles) {
    // 1 to 11 bytes: nothing to read, true without a callback.
    for (size_t n : {1, 11}) {
        // Twelve bytes make a section head, so with fewer the parser stops before it checks a
        // signature; these 0x01 bytes would not pass as one.
        const Parsed p = parse(raw(std::string(n, '\x01')));
        EXPECT_TRUE(p.result) << n;
        EXPECT_EQ(p.calls, 0) << n;
    }
    // An index before any header hands on the default header.
    const std::string index = indexSection(0, 10) + sectionHead(0xABBA, 3, 8, 0) + be32(0) + be32(10);
    // Two 20-byte heads and no records make a 40-byte file, so the table offset equals the file
    // size. That is accepted because the table states zero records.
    Parsed p = parse(raw(index));
    EXPECT_TRUE(p.result);
    ASSERT_EQ(p.calls, 1);
    EXPECT_EQ(p.header.version, 381u);
    EXPECT_EQ(p.header.altitude, -1000.0f);
    EXPECT_EQ(p.header.minAltitude, -1000.0f);
    EXPECT_EQ(p.header.maxAltitude, -1000.0f);
    EXPECT_EQ(p.header.x, 0u);
    EXPECT_EQ(p.tableOffset, 40u);

    // Many of these start with indexSection(0, 10), which is accepted above when a proper empty
    // table follows, so there the refusal comes from what is put behind it.
    struct Case {
        const char* what;
        std::string bytes;
    } refused[] = {
        {"signature in little-endian order", sectionHead(0xBAAB, 2, 8, 0) + be32(0) + be32(10)},
        {"section id 4", sectionHead(0xABBA, 4, 8, 0) + be32(0) + be32(10)},
        {"header section with 191 header bytes", sectionHead(0xABBA, 1, 191, 0) + std::string(191, '\0')},
        {"header section cut short", sectionHead(0xABBA, 1, 192, 0) + std::string(100, '\0')},
        {"index with 9 header bytes", sectionHead(0xABBA, 2, 9, 0) + std::string(9, '\0')},
        {"index head cut short", sectionHead(0xABBA, 2, 8, 0) + be32(1)},
        // The index's stated runs reach past the file: nothing is handed on.
        {"index past the file", indexSection(1000, 10) + std::string(30, '\0')},
        // 429496730 x 10 is 4 in 32 bits: a wrapped product would see a 4-byte index.
        {"count x stride beyond 32 bits",
         sectionHead(0xABBA, 2, 8, 0) + be32(429496730) + be32(10) + std::string(4 + 20, '\0')},
        {"an index stride of 0", indexSection(0x7FFFFFFF, 0) + std::string(30, '\0')},
        {"an index stride of 12", indexSection(1, 12) + std::string(40, '\0')},
        // No table head behind the index: the offset would point past the end.
        {"no table after the index", indexSection(1, 10) + std::string(10, '\0')},
        {"a second index", indexSection(0, 10) + indexSection(0, 10) + std::string(20, '\0')},
        // What lies behind the index is what the blob search bisects from the table offset to the end
        // of the file: anything but the table filling the rest would be searched through wrong bytes.
        {"a table head of 12 bytes",
         indexSection(0, 10) + sectionHead(0xABBA, 3, 12, 10) + be32(1) + be32(10) + std::string(14, '\0')},
        {"a table stride of 12",
         indexSection(0, 10) + sectionHead(0xABBA, 3, 8, 12) + be32(1) + be32(12) + std::string(12, '\0')},
        {"bytes after the table", indexSection(0, 10) + sectionHead(0xABBA, 3, 8, 10) + be32(1) + be32(10) +
                                      std::string(10 + 4, '\0')},
        {"a table shorter than its count",
         indexSection(0, 10) + sectionHead(0xABBA, 3, 8, 20) + be32(2) + be32(10) + std::string(10, '\0')},
        {"another section behind the index",
         indexSection(0, 10) + sectionHead(0xABBA, 4, 8, 0) + be32(0) + be32(10) + std::string(10, '\0')},
        {"a table head in little-endian order",
         indexSection(0, 10) + sectionHead(0xBAAB, 3, 8, 10) + be32(1) + be32(10) + std::string(10, '\0')},
    };
    for (const Case& c : refused) {
        p = parse(raw(c.bytes));
        EXPECT_FALSE(p.result) << c.what;
        // The callback must not have run even where the index itself is well formed: the table
        // behind it is checked before anything is handed over.
        EXPECT_EQ(p.calls, 0) << c.what;
    }
}

TEST_F(WifiTileParserTest, MissingEmptyAndUnreadableFilesThrowTheMappingError) {
    // An existing file of zero bytes fails in the same way as an absent one, at mapping time, with
    // a non-zero error number.
    for (const std::string& path : {fRoot.path("absent"), raw("")}) {
        try {
            Handle::create(path);
            ADD_FAILURE() << path;
        } catch (const QJMemoryMappedFileError& error) {
            EXPECT_EQ(error.path(), path);
            EXPECT_NE(error.errorNumber(), 0);
            EXPECT_FALSE(error.message().empty());
        }
    }
}

TEST_F(WifiTileParserTest, BlockReadsPastTheEndThrowTheParsingError) {
    auto handle = Handle::create(raw(std::string(30, '\0')));
    // A 12-byte head at 18 ends exactly at byte 30, the last position that still fits.
    EXPECT_NO_THROW(QJWifiTileParser::readSectionHeader(*handle, 18));
    try {
        QJWifiTileParser::readTileHeader(*handle, 0);
        ADD_FAILURE();
    } catch (const QJTileParsingError& error) {
        EXPECT_NE(
            std::string(error.what()).find("Not enough data left to read block of size 204 in wifi tile: "),
            std::string::npos);
    }
    // The index head is 20 bytes with its count and stride, so from 11 it would end at 31, one
    // byte too far.
    EXPECT_THROW(QJWifiTileParser::readIndexSectionHeader(*handle, 11), QJTileParsingError);
    // Adding 12 to this offset wraps around to 8 in 64 bits, which would look well inside the
    // 30-byte file. The bounds check has to refuse it all the same.
    EXPECT_THROW(QJWifiTileParser::readSectionHeader(*handle, UINT64_MAX - 3), QJTileParsingError);
    handle->close();
    // A closed handle can still be asked about its state, and reports a size of zero.
    EXPECT_FALSE(handle->isOpen());
    EXPECT_EQ(handle->getSize(), 0u);
}

// Codes above 15 get the values of code 15, as the row for 20 shows. Code 1 is one step of each
// rule: 40 x 1.1438 = 45.752 and 150 x 1.225 = 183.75.
TEST(WifiTileCodes, AccuracyAndReach) {
    struct Case {
        uint32_t code;
        double accuracy, reach;
    } cases[] = {{0, 40.0, 150.0},
                 {1, 45.752, 183.75},
                 {15, 300.1313588334, 3148.7094644493},
                 {20, 300.1313588334, 3148.7094644493}};
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(QJWifiTileParser::accuracyFromCode(c.code), c.accuracy) << c.code;
        EXPECT_DOUBLE_EQ(QJWifiTileParser::reachFromCode(c.code), c.reach) << c.code;
    }
    // The tables are the rules rounded to ten places.
    for (uint32_t k = 0; k < 16; ++k) {
        // Rounding to ten places moves a value by at most 5e-11, so a tolerance of 1e-9 lets that
        // pass and still catches a wrong digit in the ninth decimal place or earlier for all but
        // the smallest slips.
        EXPECT_NEAR(QJWifiTileParser::accuracyFromCode(k), 40 * std::pow(1.1438, k), 1e-9) << k;
        EXPECT_NEAR(QJWifiTileParser::reachFromCode(k), 150 * std::pow(1.225, k), 1e-9) << k;
    }
}

} // namespace qj_wifi_tile_parser_tests
