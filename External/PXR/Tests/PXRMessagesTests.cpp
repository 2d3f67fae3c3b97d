// The location-server messages: bytes as protoc reads them and as its generated code writes them, the
// reader's leniencies and its refusals, and random answers that must never crash it.
#include "External/PXR/PXRLocationServer.pb.h"
#include "External/PXR/PXRMessages.h"

#include "Platform/Testing/PVRunProgram.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string bytesOf(const PB::Base& message) {
    auto v = message.encoded();
    return std::string(v.begin(), v.end());
}

std::string decodeRaw(const std::string& bytes) {
    std::string text;
    EXPECT_TRUE(pvtest::runProgram({QJ_PROTOC, "--decode_raw"}, text, bytes)) << text;
    return text;
}

template <typename M> bool parse(const std::string& bytes, M& out) {
    return out.decode(bytes.data(), bytes.size());
}

PXRLocationRequest unifiedQuery() {
    PXRLocationRequest request;
    PXRCellTower gsm;
    gsm.mcc = 310, gsm.mnc = 410, gsm.cellID = 12345, gsm.lacID = 77;
    request.cellTowers.push_back(gsm);
    PXRWirelessAP ap;
    ap.macID = "0:a:1b:2c:3d:4e";
    request.wirelessVUv.push_back(ap);
    request.numberOfSurroundingCells = 0;
    request.numberOfSurroundingWifis = -1;
    PXRCdmaCellTower cdma;
    cdma.mcc = 310, cdma.sid = 4, cdma.nid = 5, cdma.bsid = 6, cdma.pnoffset = 7;
    request.cdmaCellTowers.push_back(cdma);
    PXRLteCellTower lte;
    lte.mcc = 262, lte.mnc = 1, lte.cellID = 99, lte.tacID = 8;
    request.lteCellTowers.push_back(lte);
    return request;
}

PXRLocationResponse reply() {
    PXRLocationResponse response;
    PXRWirelessAP known;
    known.macID = "0:a:1b:2c:3d:4e";
    known.channel = 6;
    PXRLocation where;
    where.latitude = PXRCoordinateFromDegrees(37.123456789);
    where.longitude = PXRCoordinateFromDegrees(-122.000000019);
    where.accuracy = 30;
    where.score = 90;
    where.reach = 40;
    where.infoMask = 1;
    known.location = where;
    response.wirelessVUv.push_back(known);
    PXRWirelessAP unknown;
    unknown.macID = "1:2:3:4:5:6";
    PXRLocation nowhere;
    nowhere.accuracy = -1;
    unknown.location = nowhere;
    response.wirelessVUv.push_back(unknown);
    PXRCellTower cell;
    cell.mcc = 310, cell.mnc = 410, cell.cellID = 12345, cell.lacID = 77;
    PXRLocation cellWhere;
    cellWhere.latitude = 3700000000, cellWhere.longitude = -12200000000, cellWhere.accuracy = 1500;
    cellWhere.altitude = 12, cellWhere.verticalAccuracy = 20;
    cell.location = cellWhere;
    response.cellTowers.push_back(cell);
    return response;
}

} // namespace

TEST(PXRMessagesTest, UnifiedQueryAndReplyAsProtocReadsThem) {
    EXPECT_EQ(decodeRaw(bytesOf(unifiedQuery())), "1 {\n  1: 310\n  2: 410\n  3: 12345\n  4: 77\n}\n"
                                                  "2 {\n  1: \"0:a:1b:2c:3d:4e\"\n}\n"
                                                  "3: 0\n"
                                                  "4: 18446744073709551615\n"
                                                  "21 {\n  1: 310\n  3: 4\n  4: 5\n  5: 6\n  10: 7\n}\n"
                                                  "25 {\n  1: 262\n  2: 1\n  3: 99\n  4: 8\n}\n");
    EXPECT_EQ(
        decodeRaw(bytesOf(reply())),
        "1 {\n  1: 310\n  2: 410\n  3: 12345\n  4: 77\n"
        "  5 {\n    1: 3700000000\n    2: 18446744061509551616\n    3: 1500\n    5: 12\n    6: 20\n  }\n}\n"
        "2 {\n  1: \"0:a:1b:2c:3d:4e\"\n"
        "  2 {\n    1: 3712345678\n    2: 18446744061509551615\n    3: 30\n    11: 90\n    12: 40\n    13: "
        "1\n  }\n"
        "  21: 6\n}\n"
        "2 {\n  1: \"1:2:3:4:5:6\"\n  2 {\n    1: 0\n    2: 0\n    3: 18446744073709551615\n  }\n}\n");
}

// The same messages through protoc's generated code: byte for byte the same, and each side reads the
// other's bytes back to an equal message.
TEST(PXRMessagesTest, BytesMatchTheGeneratedCode) {
    pxrproto::PXRLocationRequest generated;
    ASSERT_TRUE(generated.ParseFromString(bytesOf(unifiedQuery())));
    EXPECT_EQ(generated.SerializeAsString(), bytesOf(unifiedQuery()));
    EXPECT_EQ(generated.wirelessvuv(0).macid(), "0:a:1b:2c:3d:4e");
    EXPECT_EQ(generated.numberofsurroundingwifis(), -1);

    pxrproto::PXRLocationResponse generatedReply;
    ASSERT_TRUE(generatedReply.ParseFromString(bytesOf(reply())));
    PXRLocationResponse back;
    ASSERT_TRUE(parse(generatedReply.SerializeAsString(), back));
    EXPECT_EQ(back, reply());
    EXPECT_EQ(back.wirelessVUv[0].location->longitude, -12200000001);
    EXPECT_EQ(back.wirelessVUv[1].location->accuracy, -1);

    PXRNearbyRequest nearby;
    nearby.latitude = PXRCoordinateFromDegrees(37.5);
    nearby.longitude = PXRCoordinateFromDegrees(-122.25);
    nearby.needCellsTowers = false;
    nearby.numberOfSurroundingWifis = -1;
    pxrproto::PXRNearbyRequest generatedNearby;
    generatedNearby.set_latitude(3750000000);
    generatedNearby.set_longitude(-12225000000);
    generatedNearby.set_needcellstowers(false);
    generatedNearby.set_numberofsurroundingwifis(-1);
    EXPECT_EQ(bytesOf(nearby), generatedNearby.SerializeAsString());
}

TEST(PXRMessagesTest, CoordinatesAreTruncatedTowardZero) {
    EXPECT_EQ(PXRCoordinateFromDegrees(37.123456789), 3712345678);
    EXPECT_EQ(PXRCoordinateFromDegrees(-122.000000019), -12200000001);
    EXPECT_EQ(PXRCoordinateFromDegrees(std::nan("")), 0);
    EXPECT_EQ(PXRCoordinateFromDegrees(1e300), 0);
}

// The reader's rules on hand-made bytes: what it tolerates as the server protocol does, and what it
// refuses because the bytes are not there.
TEST(PXRMessagesTest, ReaderRules) {
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
        int32_t mcc;
        int32_t mnc;
    };
    const Case cases[] = {
        {"empty buffer", "", true, 0, 0},
        {"end-group key ends the message", std::string("\x08\x05\x0c\x10\x07", 5), true, 5, 0},
        {"unknown fields 6 to 10 are skipped", std::string("\x30\x01\x52\x01\x41\x10\x03", 7), true, 0, 3},
        {"a second scalar overwrites", std::string("\x08\x01\x08\x02", 4), true, 2, 0},
        {"a known varint field sent length-delimited reads its length as the value",
         std::string("\x0a\x02\x10\x07", 4), true, 2, 7},
        {"a known message field sent as a varint reads it as the length", std::string("\x28\x05", 2), false, 0,
         0},
        {"ten continuation bytes read as 0 and parsing goes on",
         std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x10\x04", 13), true, 0, 4},
        {"a varint cut short is an error", std::string("\x08\xff", 2), false, 0, 0},
        {"a location length past the end is an error", std::string("\x2a\x05\x08\x01", 4), false, 0, 0},
        {"an unskippable wire type is an error", std::string("\x37", 1), false, 0, 0},
    };
    for (const Case& c : cases) {
        PXRCellTower tower;
        EXPECT_EQ(parse(c.bytes, tower), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(tower.mcc, c.mcc) << c.what;
            EXPECT_EQ(tower.mnc, c.mnc) << c.what;
        }
    }
}

// A known field is read as its own type whatever its key's wire type, and what a failed parse had read
// stays in the message.
TEST(PXRMessagesTest, KnownFieldsAreReadAsTheirOwnType) {
    PXRCellTower tower;
    // location (field 5) sent as a varint: the varint is the embedded message's length.
    ASSERT_TRUE(parse(std::string("\x28\x02\x18\x09", 4), tower));
    ASSERT_TRUE(tower.location);
    EXPECT_EQ(tower.location->accuracy, 9);
    // arfcn (field 11) sent as a fixed 32-bit value is still a varint.
    ASSERT_TRUE(parse(std::string("\x5d\x06", 2), tower));
    EXPECT_EQ(tower.arfcn, 6);

    PXRWirelessAP ap;
    // macID (field 1) sent as a varint reads its value as the string's length.
    ASSERT_TRUE(parse(std::string("\x08\x02" "ab", 4), ap));
    EXPECT_EQ(ap.macID, "ab");
    // channel (field 21) cut short: present, 0, and the parse failed.
    PXRWirelessAP cut;
    EXPECT_FALSE(parse(std::string("\xa8\x01\xff", 3), cut));
    EXPECT_EQ(cut.channel, 0u);
}

TEST(PXRMessagesTest, ValuesAndNesting) {
    // A second location replaces the first with none of its fields.
    PXRCellTower tower;
    ASSERT_TRUE(parse(std::string("\x2a\x06\x08\x01\x10\x02\x28\x05\x2a\x02\x18\x09", 12), tower));
    ASSERT_TRUE(tower.location);
    EXPECT_EQ(tower.location->latitude, 0);
    EXPECT_EQ(tower.location->accuracy, 9);
    EXPECT_FALSE(tower.location->altitude);

    // An int32 of -1 takes ten bytes and reads back as -1; a bool of 2 is true.
    PXRNearbyRequest nearby;
    nearby.numberOfSurroundingWifis = -1;
    const std::string bytes = bytesOf(nearby);
    EXPECT_EQ(bytes.size(), 2u + 2u + 11u);
    PXRNearbyRequest back;
    ASSERT_TRUE(parse(bytes, back));
    EXPECT_EQ(back.numberOfSurroundingWifis, -1);
    ASSERT_TRUE(parse(std::string("\x18\x02", 2), back));
    EXPECT_EQ(back.needCellsTowers, true);

    // The two responses number their lists differently from field 22 on.
    PXRLocationResponse location;
    ASSERT_TRUE(parse(std::string("\xb2\x01\x02\x08\x01", 5), location));
    EXPECT_EQ(location.lteCellTowers.size(), 1u);
    PXRNearbyResponse around;
    ASSERT_TRUE(parse(std::string("\xb2\x01\x02\x10\x01", 5), around));
    EXPECT_EQ(around.cdmaEvdoTowers.size(), 1u);

    // An optional scalar set to 0 is not the same as one never set.
    PXRLteCellTower a, b;
    a.mcc = 0;
    EXPECT_NE(a, b);
    EXPECT_EQ(bytesOf(a), std::string("\x08\x00", 2));

    // A TD-SCDMA cell equals a TD-SCDMA cell, never a GSM or UMTS cell with the same fields.
    PXRCellTower gsm;
    PXRScdmaCellTower scdma, scdma2;
    for (PXRCellTower* t : {&gsm, static_cast<PXRCellTower*>(&scdma), static_cast<PXRCellTower*>(&scdma2)}) {
        t->mcc = 460;
        t->mnc = 0;
        t->cellID = 12345;
        t->lacID = 17;
        t->psc = 3;
    }
    EXPECT_EQ(scdma, scdma2);
    EXPECT_FALSE(gsm == scdma);
    EXPECT_FALSE(scdma == gsm);
    EXPECT_FALSE(gsm == static_cast<const PXRCellTower&>(scdma));
    scdma2.psc = 4;
    EXPECT_NE(scdma, scdma2);
}

TEST(PXRMessagesDeathTest, WritingAnAccessPointWithoutAddressIsABrokenInvariant) {
    PXRWirelessAP ap;
    EXPECT_DEATH(bytesOf(ap), "PXRWirelessAP::writeTo");
}

// Random and mutated answers: never a crash, and whatever parses writes out bytes that parse to the
// same message again.
TEST(PXRMessagesTest, RandomRepliesNeverCrash) {
    std::mt19937 random(36);
    const std::string valid = bytesOf(reply());
    for (int round = 0; round < 4000; ++round) {
        std::string bytes;
        if (round % 2) {
            bytes = valid;
            for (int flips = 1 + int(random() % 4); flips > 0; --flips)
                bytes[random() % bytes.size()] = static_cast<char>(random());
            bytes.resize(random() % (bytes.size() + 1));
        } else {
            bytes.resize(random() % 64);
            for (char& c : bytes)
                c = static_cast<char>(random());
        }
        PXRLocationResponse response;
        if (parse(bytes, response)) {
            bool complete = true;
            for (const auto& ap : response.wirelessVUv)
                complete = complete && ap.macID.has_value();
            if (!complete)
                continue;
            PXRLocationResponse again;
            ASSERT_TRUE(parse(bytesOf(response), again));
            EXPECT_EQ(again, response);
        }
        PXRNearbyResponse nearby;
        parse(bytes, nearby);
    }
}
