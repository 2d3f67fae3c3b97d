// The transit record family: round trips, absent fields, wrong wire types, unknown fields, packed
// repeated scalars, truncation, equality with presence, merging, the bytes and text of every field, and
// bounded random input.
#include "Daemon/Positioning/Tiles/Transit/TRANSITPbMessages.h"
#include "Daemon/Positioning/Tiles/Transit/Tests/Fuzz/TRANSITPbMessagesFuzzDriver.h"

#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/PB/PBReader.h"
#include "Platform/PB/PBWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace {

// Reads bytes into m and returns the verdict of readFrom. What was read before a failure stays in
// m, which lets a test look at a half-read message. Most tests here go through the same loop:
// build a record with the helpers below, encode it or spell out its bytes, decode with this, then
// compare by isEqual, by hash or by the exact bytes.
template <class M> bool decode(M& m, const std::vector<uint8_t>& bytes) {
    PB::Reader reader(bytes.data(), bytes.size());
    return m.readFrom(reader);
}

std::vector<uint8_t> bytesOf(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(uint8_t(v));
    return out;
}

// Copies the double in the machine's own byte order, which equals the little-endian order of the
// wire on a little-endian machine.
std::vector<uint8_t> doubleBytes(double value) {
    std::vector<uint8_t> out(8);
    std::memcpy(out.data(), &value, 8);
    return out;
}

// Leaves the manifest's expiration age and the tile's secKey unset on purpose: the round-trip test
// checks that the age is still absent afterwards. The random-input test also uses the encoding of
// this record as its seed.
TRANSITPbRegionPreloadManifest sampleManifest() {
    TRANSITPbRegionPreloadManifest manifest;
    manifest.setVersion(3);
    manifest.setGenerationTimeSecs(1.5e9);
    auto market = std::make_shared<TRANSITPbRegionPreloadMarket>();
    market->setNorthWestLatitude(37.9);
    market->setNorthWestLongitude(-122.6);
    market->setSouthEastLatitude(37.2);
    market->setSouthEastLongitude(-121.7);
    auto tile = std::make_shared<TRANSITPbRegionPreloadTile>();
    tile->setTileType(0);
    tile->setTileX(1234);
    tile->setTileY(5678);
    tile->setIsAllowOverCellular(true);
    market->addTile(tile);
    manifest.addMarket(market);
    return manifest;
}

// Every field of every record of the family, with values that take several bytes.
TRANSITPbTransitTile fullTile() {
    TRANSITPbTransitTile tile;
    // Negative 32-bit values are sign-extended to 64 bits on the wire, so -2 here and -1 in tileY
    // each take ten varint bytes after their key.
    tile.setVersion(-2);
    tile.setTileX(70000);
    tile.setTileY(-1);
    tile.setSecurityKey(0x0123456789ABCDEFull);
    tile.setGenerationTimeSecs(1.7e9);
    tile.setExpirationAgeSecs(86400);
    tile.setMarketId(42);
    auto pair = std::make_shared<TRANSITPbMacModePair>();
    pair->setMac("00:11:22:33:44:55");
    pair->setMode(-71.5);
    auto v1 = std::make_shared<TRANSITPbLocationFingerprintV1>();
    v1->setLocationId("stop-9");
    v1->setLatitude(47.6);
    v1->setLongitude(-122.3);
    v1->addMacMode(pair);
    // The nested record is a plain shared_ptr member that is null until assigned, so it has to be
    // created before a fingerprint can be added to it.
    tile.dEPRECATEDFingerprints = std::make_shared<TRANSITPbLocationFingerprintsV1>();
    tile.dEPRECATEDFingerprints->addLocationFingerprint(v1);
    auto fingerprint = std::make_shared<TRANSITPbLocationFingerprint>();
    fingerprint->setLocationId(1ull << 40);
    fingerprint->setLatitude(-33.9);
    fingerprint->setLongitude(151.2);
    fingerprint->macs = {0x001122334455ull, 7};
    // The trailing 0.0 checks that a zero inside a repeated field is still written: it becomes the
    // last nine bytes of the expected encoding, the key 0x29 and eight zero bytes.
    fingerprint->modes = {-60.25, 0.0};
    tile.fingerprints = std::make_shared<TRANSITPbLocationFingerprints>();
    tile.fingerprints->addLocationFingerprint(fingerprint);
    return tile;
}

// The values sit at the edges of their types: 4000000000 does not fit a signed 32-bit integer,
// ~0ull needs the full ten varint bytes, and a cellular flag set to false must still be written
// because it is present.
TRANSITPbRegionPreloadManifest fullManifest() {
    TRANSITPbRegionPreloadManifest manifest;
    manifest.setVersion(7);
    manifest.setGenerationTimeSecs(1.6e9);
    manifest.setExpirationAgeSecs(3600);
    auto market = std::make_shared<TRANSITPbRegionPreloadMarket>();
    market->setNorthWestLatitude(51.7);
    market->setNorthWestLongitude(-0.5);
    market->setSouthEastLatitude(51.3);
    market->setSouthEastLongitude(0.3);
    auto tile = std::make_shared<TRANSITPbRegionPreloadTile>();
    tile->setTileType(9);
    tile->setTileX(300);
    tile->setTileY(4000000000u);
    tile->setIsAllowOverCellular(false);
    tile->setSecKey(~0ull);
    market->addTile(tile);
    manifest.addMarket(market);
    return manifest;
}

} // namespace

TEST(TRANSITPbMessagesTest, AManifestRoundTripsAndAbsentFieldsStayAbsent) {
    const TRANSITPbRegionPreloadManifest manifest = sampleManifest();
    TRANSITPbRegionPreloadManifest back;
    ASSERT_TRUE(decode(back, manifest.encoded()));
    EXPECT_TRUE(back.isEqual(manifest));
    EXPECT_EQ(back.hash(), manifest.hash());
    EXPECT_FALSE(back.hasExpirationAgeSecs());
    ASSERT_EQ(back.marketsCount(), 1u);
    EXPECT_EQ(back.marketAtIndex(0).tileAtIndex(0).tileY(), 5678u);
    // A market without corners encodes to its tiles alone.
    TRANSITPbRegionPreloadMarket bare;
    bare.addTile(std::make_shared<TRANSITPbRegionPreloadTile>());
    // The key 0x2A is field 5 with wire type 2, (5 << 3) | 2, and the 0x00 is the length of a tile
    // with no fields. An empty element is therefore written and keeps its place in the list.
    EXPECT_EQ(bare.encoded(), bytesOf({0x2A, 0x00}));
    // Presence counts: an expiration age of 0 is not an absent one.
    TRANSITPbRegionPreloadManifest withZero = manifest;
    withZero.setExpirationAgeSecs(0);
    EXPECT_FALSE(withZero.isEqual(manifest));
}

// A key byte is (field number << 3) | wire type, so 0x10 is field 2 as a varint, 0x11 the same
// field as eight fixed bytes, and 0x48, 0x49, 0x4A and 0x4D are field 9 in wire types 0, 1, 2 and
// 5. The rows for unknown fields end in 0x08 and 0x02, a version of 2, which is read correctly
// only if the skip consumed exactly the unknown value.
TEST(TRANSITPbMessagesTest, WrongWireTypesAndUnknownFieldsAreSkippedAndTruncationFails) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
        bool hasGenerationTime;
        int32_t version;
    };
    std::vector<uint8_t> withDouble = bytesOf({0x11});
    const std::vector<uint8_t> d = doubleBytes(2.5);
    withDouble.insert(withDouble.end(), d.begin(), d.end());
    // In the truncated rows 0x96 and 0x80 have their top bit set, which promises another byte that
    // never comes, and the market row announces five bytes where one is left. In the last row 0x0C
    // is an end-group key: reading stops there and succeeds, so the version stays 4 and the 9
    // behind it is not taken.
    const Case cases[] = {
        // Field 2 (a double) sent as a varint is skipped, never read as eight bytes of a double.
        {"field 2 as a varint", bytesOf({0x10, 0x05, 0x08, 0x03}), true, false, 3},
        {"field 2 as a double", withDouble, true, true, 0},
        // Field 1 (a varint) sent as a length-delimited value is skipped as well.
        {"field 1 length-delimited", bytesOf({0x0A, 0x01, 0x07}), true, false, 0},
        {"unknown 9 varint", bytesOf({0x48, 0x7F, 0x08, 0x02}), true, false, 2},
        {"unknown 9 fixed64", bytesOf({0x49, 1, 2, 3, 4, 5, 6, 7, 8, 0x08, 0x02}), true, false, 2},
        {"unknown 9 bytes", bytesOf({0x4A, 0x02, 0xAA, 0xBB, 0x08, 0x02}), true, false, 2},
        {"unknown 9 fixed32", bytesOf({0x4D, 1, 2, 3, 4, 0x08, 0x02}), true, false, 2},
        {"truncated varint", bytesOf({0x08, 0x96}), false, false, 0},
        {"truncated key", bytesOf({0x80}), false, false, 0},
        {"truncated double", bytesOf({0x11, 0x01, 0x02}), false, false, 0},
        {"market longer than the input", bytesOf({0x22, 0x05, 0x09}), false, false, 0},
        {"end-group ends it", bytesOf({0x08, 0x04, 0x0C, 0x08, 0x09}), true, false, 4},
    };
    for (const Case& c : cases) {
        TRANSITPbRegionPreloadManifest m;
        EXPECT_EQ(decode(m, c.bytes), c.ok) << c.name;
        // For input that must fail, the last two columns are placeholders; the fields of a failed
        // message are not compared.
        if (!c.ok)
            continue;
        EXPECT_EQ(m.hasGenerationTimeSecs(), c.hasGenerationTime) << c.name;
        EXPECT_EQ(m.version(), c.version) << c.name;
    }
    // A market whose element fails fails the manifest, the half-read element kept.
    TRANSITPbRegionPreloadManifest m;
    // The market's length of 2 fits the input, so the failure comes from inside it: 0x08 is its
    // field 1 as a varint, where a double belongs, and skipping that value runs out of bytes after
    // 0x96. The count of 1 shows that the element joins the list before its own read has
    // succeeded.
    EXPECT_FALSE(decode(m, bytesOf({0x22, 0x02, 0x08, 0x96})));
    EXPECT_EQ(m.marketsCount(), 1u);
}

TEST(TRANSITPbMessagesTest, FingerprintsTakePackedRunsAndWriteOneKeyEach) {
    TRANSITPbLocationFingerprint keyed;
    keyed.setLocationId(7);
    keyed.macs = {1, 300};
    keyed.modes = {0.5};
    const std::vector<uint8_t> encoded = keyed.encoded();
    // Each element has its own key, 0x20 for macs and 0x29 for modes. The value 300 is written as
    // 0xAC 0x02: the low seven bits are 44, plus the continuation bit, followed by 300 / 128 = 2.
    EXPECT_EQ(encoded,
              bytesOf({0x08, 0x07, 0x20, 0x01, 0x20, 0xAC, 0x02, 0x29, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F}));
    // macs as one packed field, modes packed too.
    std::vector<uint8_t> packed = bytesOf({0x08, 0x07, 0x22, 0x03, 0x01, 0xAC, 0x02, 0x2A, 0x08});
    const std::vector<uint8_t> half = doubleBytes(0.5);
    packed.insert(packed.end(), half.begin(), half.end());
    TRANSITPbLocationFingerprint fromPacked;
    ASSERT_TRUE(decode(fromPacked, packed));
    EXPECT_TRUE(fromPacked.isEqual(keyed));
    // The packed form is accepted but not preserved: writing the message again gives one key per
    // element, the same bytes as the record built by hand.
    EXPECT_EQ(fromPacked.encoded(), encoded);
    // Two records whose only field is NaN are not equal.
    TRANSITPbLocationFingerprint a, b;
    // NaN is unequal to itself, so this holds as long as isEqual compares doubles by value;
    // comparing their bytes would call the two records equal.
    a.setLatitude(std::nan(""));
    b.setLatitude(std::nan(""));
    EXPECT_FALSE(a.isEqual(b));
    // A transit tile skips an unknown field 12 and does not write it back.
    TRANSITPbTransitTile tile;
    // The bytes are version 2, then 0x62 for field 12 with one byte of content, then 0x4A for the
    // fingerprints, holding a single empty fingerprint (0x0A 0x00). Field 9 coming after the
    // unknown one proves that reading resumed at the right place.
    ASSERT_TRUE(decode(tile, bytesOf({0x08, 0x02, 0x62, 0x01, 0x55, 0x4A, 0x02, 0x0A, 0x00})));
    EXPECT_EQ(tile.version(), 2);
    ASSERT_NE(tile.fingerprints, nullptr);
    EXPECT_EQ(tile.fingerprints->locationFingerprintsCount(), 1u);
    EXPECT_EQ(tile.encoded(), bytesOf({0x08, 0x02, 0x4A, 0x02, 0x0A, 0x00}));
    // A V1 fingerprint with only its id.
    TRANSITPbLocationFingerprintV1 v1;
    // In the V1 record the location id is a string, while the newer fingerprint holds an integer,
    // so the two are encoded differently.
    v1.setLocationId("abc");
    TRANSITPbLocationFingerprintV1 v1back;
    ASSERT_TRUE(decode(v1back, v1.encoded()));
    EXPECT_TRUE(v1back.isEqual(v1));
    EXPECT_FALSE(v1back.hasLatitude());
}

// The repeated scalar fields' accessors: what they change is what is written, and an index past the
// count is a range error with its own text.
TEST(TRANSITPbMessagesTest, FingerprintArraysHaveTheirAccessorsAndARangeError) {
    TRANSITPbLocationFingerprint fingerprint;
    fingerprint.addMacs(1);
    fingerprint.addMacs(300);
    const double modes[] = {0.5, -2.0};
    // Replaces the list with the given number of values from a plain array, so the count must
    // match what the pointer really refers to.
    fingerprint.setModes(modes, 2);
    EXPECT_EQ(fingerprint.macsCount(), 2u);
    EXPECT_EQ(fingerprint.macsAtIndex(1), 300u);
    EXPECT_EQ(fingerprint.modesAtIndex(0), 0.5);
    TRANSITPbLocationFingerprint back;
    ASSERT_TRUE(decode(back, fingerprint.encoded()));
    EXPECT_TRUE(back.isEqual(fingerprint));
    try {
        (void)fingerprint.macsAtIndex(2);
        // Reached only if macsAtIndex returned without throwing. The try block is used instead of
        // EXPECT_THROW so that the message can be compared, with the index first and the count in
        // the second parentheses.
        ADD_FAILURE() << "no range error";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "idx (2) is out of range (2)");
    }
    fingerprint.clearMacs();
    EXPECT_EQ(fingerprint.macsCount(), 0u);
    EXPECT_THROW((void)fingerprint.macsAtIndex(0), std::out_of_range);
    // With a null pointer the count of 3 is ignored: no value is read, and the two modes set
    // earlier are gone.
    fingerprint.setModes(nullptr, 3);
    EXPECT_EQ(fingerprint.modesCount(), 0u);
}

TEST(TRANSITPbMessagesTest, EveryFieldOfEveryRecordKeepsItsBytesAndText) {
    const TRANSITPbTransitTile tile = fullTile();
    // Fields come in ascending field number, whatever order the setters ran in, so marketId (0x40,
    // field 8) stands between the deprecated fingerprints (0x3A, field 7) and the new ones (0x4A,
    // field 9). A nested record is preceded by its length, so changing an inner value may change
    // the outer lengths too: 0x3A 0x3A announces 58 bytes, made of 0x0A, 0x38 and the 56 bytes of
    // the V1 fingerprint.
    const std::vector<uint8_t> tileBytes = bytesOf(
        {0x08, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x10, 0xF0, 0xA2, 0x04, 0x18, 0xFF,
         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x20, 0xEF, 0x9B, 0xAF, 0xCD, 0xF8, 0xAC, 0xD1,
         0x91, 0x01, 0x29, 0x00, 0x00, 0x00, 0x40, 0xFC, 0x54, 0xD9, 0x41, 0x30, 0x80, 0xA3, 0x05, 0x3A, 0x3A,
         0x0A, 0x38, 0x0A, 0x06, 0x73, 0x74, 0x6F, 0x70, 0x2D, 0x39, 0x11, 0xCD, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
         0x47, 0x40, 0x19, 0x33, 0x33, 0x33, 0x33, 0x33, 0x93, 0x5E, 0xC0, 0x22, 0x1C, 0x0A, 0x11, 0x30, 0x30,
         0x3A, 0x31, 0x31, 0x3A, 0x32, 0x32, 0x3A, 0x33, 0x33, 0x3A, 0x34, 0x34, 0x3A, 0x35, 0x35, 0x11, 0x00,
         0x00, 0x00, 0x00, 0x00, 0xE0, 0x51, 0xC0, 0x40, 0x2A, 0x4A, 0x36, 0x0A, 0x34, 0x08, 0x80, 0x80, 0x80,
         0x80, 0x80, 0x20, 0x11, 0x33, 0x33, 0x33, 0x33, 0x33, 0xF3, 0x40, 0xC0, 0x19, 0x66, 0x66, 0x66, 0x66,
         0x66, 0xE6, 0x62, 0x40, 0x20, 0xD5, 0x88, 0xCD, 0x91, 0x92, 0x02, 0x20, 0x07, 0x29, 0x00, 0x00, 0x00,
         0x00, 0x00, 0x20, 0x4E, 0xC0, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(tile.encoded(), tileBytes);
    // The given name heads the outermost block, and each nested level is indented by two more
    // spaces. Strings are quoted, a repeated field gets one line per element, and the deprecated
    // list keeps its upper-case spelling here although the member is named dEPRECATEDFingerprints.
    EXPECT_EQ(tile.text("m"), "m {\n"
                              "  version: -2\n"
                              "  tileX: 70000\n"
                              "  tileY: -1\n"
                              "  securityKey: 81985529216486895\n"
                              "  generationTimeSecs: 1.7e+09\n"
                              "  expirationAgeSecs: 86400\n"
                              "  DEPRECATED_fingerprints {\n"
                              "    locationFingerprint {\n"
                              "      locationId: \"stop-9\"\n"
                              "      latitude: 47.6\n"
                              "      longitude: -122.3\n"
                              "      macModes {\n"
                              "        mac: \"00:11:22:33:44:55\"\n"
                              "        mode: -71.5\n"
                              "      }\n"
                              "    }\n"
                              "  }\n"
                              "  marketId: 42\n"
                              "  fingerprints {\n"
                              "    locationFingerprint {\n"
                              "      locationId: 1099511627776\n"
                              "      latitude: -33.9\n"
                              "      longitude: 151.2\n"
                              "      macs: 73588229205\n"
                              "      macs: 7\n"
                              "      modes: -60.25\n"
                              "      modes: 0\n"
                              "    }\n"
                              "  }\n"
                              "}\n");
    TRANSITPbTransitTile tileBack;
    ASSERT_TRUE(decode(tileBack, tileBytes));
    EXPECT_TRUE(tileBack.isEqual(tile));
    EXPECT_EQ(tileBack.hash(), tile.hash());

    const TRANSITPbRegionPreloadManifest manifest = fullManifest();
    // The market's length 0x3E is 62: four corners of nine bytes make 36, and the tile adds its
    // key, its length and 24 bytes of content. The false flag appears as 0x20 0x00.
    const std::vector<uint8_t> manifestBytes = bytesOf(
        {0x08, 0x07, 0x11, 0x00, 0x00, 0x00, 0x00, 0x84, 0xD7, 0xD7, 0x41, 0x18, 0x90, 0x1C, 0x22, 0x3E,
         0x09, 0x9A, 0x99, 0x99, 0x99, 0x99, 0xD9, 0x49, 0x40, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
         0xE0, 0xBF, 0x19, 0x66, 0x66, 0x66, 0x66, 0x66, 0xA6, 0x49, 0x40, 0x21, 0x33, 0x33, 0x33, 0x33,
         0x33, 0x33, 0xD3, 0x3F, 0x2A, 0x18, 0x08, 0x09, 0x10, 0xAC, 0x02, 0x18, 0x80, 0xD0, 0xAC, 0xF3,
         0x0E, 0x20, 0x00, 0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
    EXPECT_EQ(manifest.encoded(), manifestBytes);
    // A fixed number catches a change in how the hash is combined, which comparing the hashes of
    // two equal messages cannot, since both sides would change together.
    EXPECT_EQ(manifest.hash(), 200655470u);
    TRANSITPbRegionPreloadManifest manifestBack;
    ASSERT_TRUE(decode(manifestBack, manifestBytes));
    EXPECT_TRUE(manifestBack.isEqual(manifest));
}

TEST(TRANSITPbMessagesTest, MergingTakesPresentFieldsAndAppendsLists) {
    TRANSITPbRegionPreloadMarket one, two;
    one.addTile(std::make_shared<TRANSITPbRegionPreloadTile>());
    two.addTile(std::make_shared<TRANSITPbRegionPreloadTile>());
    two.addTile(std::make_shared<TRANSITPbRegionPreloadTile>());
    two.setSouthEastLatitude(1.5);
    // The tile lists are joined, 1 + 2 = 3, while a single field is taken over only where two has
    // it. A corner missing on both sides stays absent.
    one.mergeFrom(two);
    EXPECT_EQ(one.tilesCount(), 3u);
    EXPECT_EQ(one.southEastLatitude(), 1.5);
    EXPECT_FALSE(one.hasNorthWestLatitude());

    // The fingerprint records merge the same way: present fields over, list elements appended.
    TRANSITPbLocationFingerprintV1 v1, other;
    v1.setLatitude(10);
    v1.addMacMode(std::make_shared<TRANSITPbMacModePair>());
    other.setLocationId("gate-4");
    other.addMacMode(std::make_shared<TRANSITPbMacModePair>());
    v1.mergeFrom(other);
    EXPECT_EQ(v1.locationId(), "gate-4");
    EXPECT_EQ(v1.latitude(), 10);
    EXPECT_FALSE(v1.hasLongitude());
    EXPECT_EQ(v1.macModesCount(), 2u);

    TRANSITPbLocationFingerprints all, more;
    all.addLocationFingerprint(std::make_shared<TRANSITPbLocationFingerprint>());
    more.addLocationFingerprint(std::make_shared<TRANSITPbLocationFingerprint>());
    more.addLocationFingerprint(std::make_shared<TRANSITPbLocationFingerprint>());
    all.mergeFrom(more);
    EXPECT_EQ(all.locationFingerprintsCount(), 3u);
    // Comparing addresses shows that appended elements are the other list's own objects, not
    // copies, so a later change to one is visible through both lists.
    EXPECT_EQ(&all.locationFingerprintAtIndex(1), &more.locationFingerprintAtIndex(0));

    // A transit tile merges its nested records: one held on both sides is merged into ours, one held
    // only by the other is taken over; a fingerprint's arrays are appended to.
    TRANSITPbTransitTile tile, newer;
    tile.setVersion(3);
    tile.fingerprints = std::make_shared<TRANSITPbLocationFingerprints>();
    auto ours = std::make_shared<TRANSITPbLocationFingerprint>();
    ours->addMacs(1);
    ours->addModes(0.5);
    tile.fingerprints->addLocationFingerprint(ours);
    newer.setMarketId(77);
    newer.fingerprints = std::make_shared<TRANSITPbLocationFingerprints>();
    newer.fingerprints->addLocationFingerprint(std::make_shared<TRANSITPbLocationFingerprint>());
    newer.dEPRECATEDFingerprints = std::make_shared<TRANSITPbLocationFingerprintsV1>();
    newer.dEPRECATEDFingerprints->addLocationFingerprint(std::make_shared<TRANSITPbLocationFingerprintV1>());
    tile.mergeFrom(newer);
    EXPECT_EQ(tile.version(), 3);
    EXPECT_EQ(tile.marketId(), 77u);
    ASSERT_TRUE(tile.fingerprints);
    // The two fingerprint records remain separate objects: the merge added newer's element to the
    // one tile already had, 1 + 1 = 2. The deprecated record was null in tile, so there the
    // pointer itself is taken and both tiles share one object.
    EXPECT_NE(tile.fingerprints, newer.fingerprints);
    EXPECT_EQ(tile.fingerprints->locationFingerprintsCount(), 2u);
    EXPECT_EQ(tile.dEPRECATEDFingerprints, newer.dEPRECATEDFingerprints);

    TRANSITPbLocationFingerprint later;
    later.setLocationId(9);
    later.addMacs(2);
    later.addMacs(3);
    later.addModes(1.5);
    // The scalar arrays are appended in order, ours first, and the location id that was absent in
    // ours is filled in from later.
    ours->mergeFrom(later);
    EXPECT_EQ(ours->locationId(), 9u);
    EXPECT_EQ(ours->macs, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(ours->modes, (std::vector<double>{0.5, 1.5}));

    TRANSITPbMacModePair pair, update;
    pair.setMac("aa:bb");
    update.setMode(-60);
    pair.mergeFrom(update);
    EXPECT_EQ(pair.mac(), "aa:bb");
    EXPECT_EQ(pair.mode(), -60);
    TRANSITPbLocationFingerprintsV1 listed, extra;
    extra.addLocationFingerprint(std::make_shared<TRANSITPbLocationFingerprintV1>());
    listed.mergeFrom(extra);
    EXPECT_EQ(listed.locationFingerprintsCount(), 1u);
}

// The fixed seed makes the generator produce the same sequence in each run, so a failing input can
// be reproduced. Nothing is asserted about the decoded result, because arbitrary bytes may decode
// or not; the test is about the reads and the re-encoding in decodeAll finishing properly.
TEST(TRANSITPbMessagesTest, RandomAndChangedInputNeverReadsOutOfBounds) {
    std::mt19937 random(58);
    const std::vector<uint8_t> seed = sampleManifest().encoded();
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> bytes;
        // Odd rounds start from a valid manifest, since purely random bytes seldom get as far as
        // the nested records. Even rounds use 0 to 63 random bytes.
        if (i % 2) {
            bytes = seed;
            for (int k = 0; k < 3; ++k)
                bytes[random() % bytes.size()] = uint8_t(random());
            // The + 1 lets the remainder reach the full size, so some inputs keep their whole
            // length while others are cut anywhere, down to nothing.
            bytes.resize(random() % (bytes.size() + 1));
        } else {
            bytes.resize(random() % 64);
            for (uint8_t& b : bytes)
                b = uint8_t(random());
        }
        transitfuzz::decodeAll(bytes.data(), bytes.size());
    }
}

namespace {
// Uses EXPECT_TRUE because a fatal gtest assertion can stand only in a function returning void. If
// writing fails, the text built so far is returned and the caller's comparison reports it as well.
std::string json(const PVDictionaryRef& d) {
    std::string out;
    EXPECT_TRUE(PVJSONWrite(d, out));
    return out;
}
} // namespace

// One key per present field, named as in the field tables (the singular "locationFingerprint" of both
// fingerprint lists, "DEPRECATED_fingerprints"); absent fields and empty lists have none.
TEST(TRANSITPbMessagesTest, TheDictionaryFormHoldsThePresentFieldsByTheirNames) {
    TRANSITPbRegionPreloadMarket bare, tilesOnly;
    tilesOnly.addTile(std::make_shared<TRANSITPbRegionPreloadTile>());
    TRANSITPbLocationFingerprintV1 idOnly;
    idOnly.setLocationId("platform-2");
    TRANSITPbRegionPreloadManifest zeroAge;
    zeroAge.setExpirationAgeSecs(0);
    // The expected texts list keys in byte order rather than field order, which is why the
    // upper-case DEPRECATED_fingerprints comes first and version last. Adjacent raw literals join
    // into one string, so the line breaks between them are not part of the JSON.
    const struct {
        const char* name;
        PVDictionaryRef dictionary;
        const char* json;
    } cases[] = {
        {"every field of a transit tile", fullTile().dictionaryRepresentation(),
         R"({"DEPRECATED_fingerprints":{"locationFingerprint":[{"latitude":47.6,"locationId":"stop-9",)"
         R"("longitude":-122.3,"macModes":[{"mac":"00:11:22:33:44:55","mode":-71.5}]}]},)"
         R"("expirationAgeSecs":86400,"fingerprints":{"locationFingerprint":[{"latitude":-33.9,)"
         R"("locationId":1099511627776,"longitude":151.2,"macs":[73588229205,7],"modes":[-60.25,0]}]},)"
         R"("generationTimeSecs":1.7e+09,"marketId":42,"securityKey":81985529216486895,"tileX":70000,)"
         R"("tileY":-1,"version":-2})"},
        {"every field of a manifest", fullManifest().dictionaryRepresentation(),
         R"({"expirationAgeSecs":3600,"generationTimeSecs":1.6e+09,"markets":[{"northWestLatitude":51.7,)"
         R"("northWestLongitude":-0.5,"southEastLatitude":51.3,"southEastLongitude":0.3,"tiles":[)"
         R"({"isAllowOverCellular":false,"secKey":18446744073709551615,"tileType":9,"tileX":300,)"
         R"("tileY":4000000000}]}],"version":7})"},
        {"a market without corners or tiles", bare.dictionaryRepresentation(), "{}"},
        {"a market with a bare tile only", tilesOnly.dictionaryRepresentation(), R"({"tiles":[{}]})"},
        {"a fingerprint with its id only", idOnly.dictionaryRepresentation(), R"({"locationId":"platform-2"})"},
        {"a present zero", zeroAge.dictionaryRepresentation(), R"({"expirationAgeSecs":0})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json(c.dictionary), c.json) << c.name;
}

// copyTo puts the present fields over the other's and shares the elements of a non-empty list; what this
// message lacks, and an empty list, leave the other's fields as they were.
TEST(TRANSITPbMessagesTest, CopyToTakesPresentFieldsAndSharesNonEmptyLists) {
    TRANSITPbRegionPreloadMarket from, into;
    from.setNorthWestLatitude(10);
    from.addTile(std::make_shared<TRANSITPbRegionPreloadTile>());
    into.setNorthWestLatitude(1);
    into.setSouthEastLongitude(2);
    into.addTile(std::make_shared<TRANSITPbRegionPreloadTile>());
    into.addTile(std::make_shared<TRANSITPbRegionPreloadTile>());
    // Unlike mergeFrom, this replaces a list: the two tiles of into give way to the single one of
    // from. The south-east longitude, which from lacks, keeps its 2.
    from.copyTo(into);
    EXPECT_EQ(into.northWestLatitude(), 10);
    EXPECT_EQ(into.southEastLongitude(), 2);
    EXPECT_FALSE(into.hasNorthWestLongitude());
    ASSERT_EQ(into.tilesCount(), 1u);
    EXPECT_EQ(into.tiles()[0], from.tiles()[0]) << "the element is shared";

    TRANSITPbRegionPreloadMarket empty;
    empty.copyTo(into);
    EXPECT_EQ(into.tilesCount(), 1u) << "an empty list leaves the other's";
    EXPECT_EQ(into.northWestLatitude(), 10);

    const TRANSITPbTransitTile full = fullTile();
    TRANSITPbTransitTile tile;
    tile.setMarketId(7);
    TRANSITPbTransitTile onlyVersion;
    onlyVersion.setVersion(5);
    full.copyTo(tile);
    // Every field is present in full, so nothing of the earlier tile survives; its market id of 7
    // has become 42.
    EXPECT_TRUE(tile.isEqual(full));
    EXPECT_EQ(tile.fingerprints, full.fingerprints) << "a nested message is shared";
    // Only the version is present in this source. Its null nested records must not clear those of
    // the target, which the next lines check along with the market id.
    onlyVersion.copyTo(tile);
    EXPECT_EQ(tile.version(), 5);
    EXPECT_EQ(tile.marketId(), 42u);
    EXPECT_EQ(tile.fingerprints, full.fingerprints);

    TRANSITPbLocationFingerprint macs, other;
    macs.macs = {1, 2};
    other.macs = {9};
    other.modes = {-50};
    macs.copyTo(other);
    // Each array is handled on its own: the non-empty macs replace the 9, while the empty modes
    // leave -50 in place, so the two lists may end up with different lengths.
    EXPECT_EQ(other.macs, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(other.modes, (std::vector<double>{-50}));
}

// copyWithZone is a deep copy: equal, and nothing of it changes with the original.
TEST(TRANSITPbMessagesTest, CopyWithZoneSharesNothing) {
    TRANSITPbTransitTile original = fullTile();
    const std::shared_ptr<TRANSITPbTransitTile> copy = original.copyWithZone();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->isEqual(original));
    EXPECT_EQ(copy->encoded(), original.encoded());
    ASSERT_TRUE(copy->fingerprints && copy->dEPRECATEDFingerprints);
    // Equality alone would also hold for a shallow copy, so the pointers are compared, here for a
    // nested record and next for an element inside a list.
    EXPECT_NE(copy->fingerprints, original.fingerprints);
    EXPECT_NE(copy->dEPRECATEDFingerprints->locationFingerprints()[0],
              original.dEPRECATEDFingerprints->locationFingerprints()[0]);
    // The list holds shared pointers, so these calls alter the original's own elements. A copy
    // that shared any of them would show the new latitude or mac in the checks below, the second
    // of which reaches down to a list within a list element.
    original.fingerprints->locationFingerprints()[0]->setLatitude(0);
    original.dEPRECATEDFingerprints->locationFingerprints()[0]->macModes()[0]->setMac("changed");
    // Clearing the presence flag makes the field absent in the original, while the copy keeps its
    // 42.
    original.setHasMarketId(false);
    EXPECT_EQ(copy->fingerprints->locationFingerprintAtIndex(0).latitude(), -33.9);
    EXPECT_EQ(copy->dEPRECATEDFingerprints->locationFingerprintAtIndex(0).macModeAtIndex(0).mac(),
              "00:11:22:33:44:55");
    EXPECT_EQ(copy->marketId(), 42u);

    const TRANSITPbRegionPreloadManifest manifest = fullManifest();
    const auto manifestCopy = manifest.copyWithZone();
    EXPECT_TRUE(manifestCopy->isEqual(manifest));
    EXPECT_NE(manifestCopy->markets()[0], manifest.markets()[0]);
    EXPECT_NE(manifestCopy->markets()[0]->tiles()[0], manifest.markets()[0]->tiles()[0]);
    const TRANSITPbRegionPreloadMarket bare;
    // A record with no fields and no tiles must copy too, and the copy must not gain presence for
    // any field, or isEqual would fail.
    EXPECT_TRUE(bare.copyWithZone()->isEqual(bare));
}
