// The message definitions: the GMID table, the TLVs each request packs (tags and sizes), indications
// read field by field and translated, and the unpack failures that deliver nothing; arbitrary bytes as
// every decoded message never read past the buffer.
#include "Daemon/Positioning/GPS/TESSEL/QJTesselMessageDef.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Positioning/GPS/TESSEL/Tests/TesselUnpackAll.h"
#include "Platform/Baseband/BrxMsg.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace cp = gnss::Emergency::Cplane;
namespace md = QJTesselMessageDef;

// Lists the tag and length of each TLV in the order msg.tlvs() yields them. The comparisons below
// therefore fix the order of the tags as well as their sizes, and a TLV too many fails just as a
// missing one does.
std::vector<std::pair<uint32_t, uint32_t>> tagsAndSizes(const BrxMsg& msg) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const BrxMsg::Tlv& tlv : msg.tlvs())
        out.emplace_back(tlv.tag, tlv.length);
    return out;
}
using Tags = std::vector<std::pair<uint32_t, uint32_t>>;

// Walks the table against the rule that ids run without gaps from 4, so 51 entries end at id 54.
// Code that treats a position in the table as id minus 4 depends on this order, and a new message
// has to go at the end of its run.
TEST(QJTesselMessageDefTests, GmidTable) {
    size_t count = 0;
    const md::GmidEntry* table = md::gmidTable(&count);
    ASSERT_EQ(count, 51u);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(table[i].id, int32_t(4 + i));
        EXPECT_EQ(table[i].gmid & ((1u << 25) | 0x7FFFu), 0u) << table[i].id; // bit 25 and bits 0-14 clear
        // The message number's bits from 8 upwards form a kind that splits the ids into three
        // runs: 3 for ids 4 to 32, 2 for 33 to 43 and 1 for 44 to 54. Id 41, for example, has
        // message 0x203, and 0x203 >> 8 is 2.
        const uint32_t kind = BrxMsg::message(table[i].gmid) >> 8;
        EXPECT_EQ(kind, table[i].id <= 32 ? 3u : table[i].id <= 43 ? 2u : 1u) << table[i].id;
        // The reverse lookup must return the same id, which also proves that no two entries share
        // a GMID: with a duplicate, one of the two would come back under the other's id.
        EXPECT_EQ(md::messageIdFor(table[i].gmid), table[i].id);
    }
    EXPECT_EQ(*md::gmidFor(md::kNetSingleShotRadioSignalReportingRsp), 0x25018000u);
    EXPECT_EQ(BrxMsg::group(*md::gmidFor(41)), 9u);
    EXPECT_EQ(BrxMsg::message(*md::gmidFor(41)), 0x203u);
    EXPECT_EQ(BrxMsg::group(*md::gmidFor(52)), 9u);
    EXPECT_EQ(BrxMsg::message(*md::gmidFor(52)), 0x103u);
    // Ids 3 and 55 lie just outside the two ends of the table, so they give an empty result. The
    // dereferences of gmidFor elsewhere in these tests rely on ids within 4 to 54.
    EXPECT_FALSE(md::gmidFor(3));
    EXPECT_FALSE(md::gmidFor(55));
    EXPECT_FALSE(md::messageIdFor(BrxMsg::kNackGmid));
}

TEST(QJTesselMessageDefTests, RequestsPackTheirTagsAndSizes) {
    BrxMsg xcc(*md::gmidFor(md::kXccClockControlReq));
    ASSERT_TRUE(md::pack(xcc, QBXXccClockControlReqParams{0, 30}));
    // Both members of this request travel together as one 8-byte value under tag 1. The other
    // requests in this test give each member a tag of its own and leave tag 2 out.
    EXPECT_EQ(tagsAndSizes(xcc), (Tags{{1, 8}}));

    BrxMsg stamp(*md::gmidFor(md::kMsCellTimeStampReq));
    ASSERT_TRUE(md::pack(stamp, QBXMsCellTimeStampReqParam{1, QBXCtsNetworkType(1)}));
    EXPECT_EQ(tagsAndSizes(stamp), (Tags{{1, 4}, {3, 4}}));
    QBXCtsNetworkType type{};
    // A result of 0 from BrxMsg::unpack means the tag was found with the size asked for. Reading
    // the value back shows that tag 3 carries the network type and not some other 4-byte member.
    EXPECT_EQ(stamp.unpack(3, &type, 4), 0);
    EXPECT_EQ(int(type), 1);

    BrxMsg ltl(*md::gmidFor(md::kXccLtlReq));
    ASSERT_TRUE(md::pack(ltl, QBXXccLtlReq{0, 2}));
    EXPECT_EQ(tagsAndSizes(ltl), (Tags{{1, 4}, {3, 4}}));

    BrxMsg radio(*md::gmidFor(md::kNetSingleShotRadioSignalReportingReq));
    ASSERT_TRUE(md::pack(radio, QJQBXNetSingleShotRadioSignalReportingReqParam{1, 0}));
    EXPECT_EQ(tagsAndSizes(radio), (Tags{{1, 4}, {3, 4}}));
}

TEST(QJTesselMessageDefTests, AnswersToTheNetworkSkipTheWordAfterTheInstance) {
    pvtest::LogCapture logs({}, kPVLogTypeDebug);
    QJQBXLpMeasurePositionLocationInfoRspParams location{};
    location.head.instance = 1;
    // A recognisable value goes into the word that must stay off the wire. It would belong between
    // the instance and the session, which is where tag 2 is missing from the expected list.
    location.head.notSent = 0xDEADBEEF;
    location.head.sessionInfo = {QBXLpSessionProtocol(0), QBXLpPosProtocol(2), 17};
    // Each coordinate has a decimal form unlikely to occur elsewhere in the log, so the searches
    // for that text below can only match if the location itself was written out.
    location.locEstimate.shape.pointAltitudeUncertainEllipsoid.point = {4194304, -2097152};
    BrxMsg msg45(*md::gmidFor(md::kLpMeasurePositionLocationInfoRsp));
    ASSERT_TRUE(md::pack(msg45, location));
    EXPECT_EQ(tagsAndSizes(msg45),
              (Tags{{1, 4}, {3, 4}, {4, 1}, {5, 12}, {6, 72}, {7, 124}, {8, 208}, {9, 28}}));
    const std::vector<uint8_t>& bytes = msg45.bytes();
    // These are the bytes of 0xDEADBEEF in little-endian order, as the word would lie in the
    // packed message. Searching all the bytes also catches the word if it slipped into the padding
    // or tail of a larger value, which the list of tags and sizes cannot show.
    const uint8_t dead[] = {0xEF, 0xBE, 0xAD, 0xDE};
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), std::begin(dead), std::end(dead)), bytes.end());
    // The debug line names the session; the coordinates in it are private.
    const auto lines = logs.lines();
    ASSERT_EQ(
        logs.count("NilrDbg,locationResponse,sessionId,17,sessionProtocol,0,posProtocol,2,locEstimate,"), 1u);
    EXPECT_FALSE(logs.contains("4194304"));
    EXPECT_FALSE(logs.contains("-2097152"));

    QJQBXLpMeasurePositionAssistanceRequestRspParams assistance{};
    BrxMsg msg44(*md::gmidFor(md::kLpMeasurePositionAssistanceRequestRsp));
    ASSERT_TRUE(md::pack(msg44, assistance));
    EXPECT_EQ(tagsAndSizes(msg44), (Tags{{1, 4}, {3, 4}, {4, 1}, {5, 12}, {6, 38}, {7, 1836}}));

    QJQBXLpMeasurePositionMeasurementsRspShortParams measurements{};
    // The flag is the only member set, so reading 1 back from tag 8 proves that the 4-byte value
    // after the two large measurement blocks comes from it.
    measurements.moreGanssMeasurements = 1;
    BrxMsg msg47(*md::gmidFor(md::kLpMeasurePositionMeasurementsRspShort));
    ASSERT_TRUE(md::pack(msg47, measurements));
    EXPECT_EQ(tagsAndSizes(msg47), (Tags{{1, 4}, {3, 4}, {4, 1}, {5, 12}, {6, 456}, {7, 3224}, {8, 4}}));
    uint32_t more = 0;
    EXPECT_EQ(msg47.unpack(8, &more, 4), 0);
    EXPECT_EQ(more, 1u);

    QJQBXLpGnssAbortCnfParams abort{};
    abort.instance = 1, abort.notSent = 0xDEADBEEF, abort.posProtocol = QBXLpPosProtocol(2);
    abort.sessionProtocol = QBXLpSessionProtocol(0), abort.sessionId = 5;
    BrxMsg msg48(*md::gmidFor(md::kLpGnssAbortCnf));
    ASSERT_TRUE(md::pack(msg48, abort));
    // Unlike the three answers above, which pack the session as one 12-byte record under tag 5,
    // the abort confirmation sends its protocol and session values as separate 4-byte tags. The
    // skipped word again leaves tag 2 unused.
    EXPECT_EQ(tagsAndSizes(msg48), (Tags{{1, 4}, {3, 4}, {4, 4}, {5, 4}}));

    const QBXMsSsLcsPositioningCapabilityReqParamWithInstance capability{
        1, 0, QBXSsLcsPositioningCapabilityType(35), 1, {}, 1};
    BrxMsg msg49(*md::gmidFor(md::kSsLcsPositioningCapabilityReq));
    ASSERT_TRUE(md::pack(msg49, capability));
    // Here tag 2 is in use: the instance goes alone under tag 1 and the rest of the request
    // follows as one 16-byte record. The gap at tag 2 seen in the other answers is not a general
    // rule.
    EXPECT_EQ(tagsAndSizes(msg49), (Tags{{1, 4}, {2, 16}}));
}

// Builds indication 5 field by field, leaving out or resizing one tag.
BrxMsg measurePosition(uint32_t skipTag, uint32_t resizeTag = 0) {
    // Entry tag - 1 holds the wire size of that tag. The same 24 sizes are listed again in
    // IndicationsTakeTheirTagsAtTheirWireSizes, so a change to the message has to be made in both
    // places.
    const size_t sizes[] = {4, 2, 4, 2, 1, 4, 4, 4, 1, 1, 1, 4, 4, 4, 2, 4, 4, 4, 4, 1, 1, 1, 4, 4};
    BrxMsg msg(*md::gmidFor(md::kLpMeasurePositionReq));
    // With the first byte 1 and the rest 0, each field reads as little-endian 1 whatever its
    // width. The buffer has 8 bytes because a resized field takes one byte more than its normal
    // size, at most 5, and must still be read from inside the array.
    const uint8_t value[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    for (uint32_t tag = 1; tag <= 24; ++tag) {
        // Tags start at 1, so passing 0 for skipTag or resizeTag matches nothing and leaves the
        // message complete.
        if (tag == skipTag)
            continue;
        msg.pack(tag, value, tag == resizeTag ? sizes[tag - 1] + 1 : sizes[tag - 1]);
    }
    return msg;
}

TEST(QJTesselMessageDefTests, IndicationFailureLogsAndDeliversNothing) {
    {
        pvtest::LogCapture logs;
        cp::PositionRequestFromModem out;
        EXPECT_TRUE(md::unpack(measurePosition(0), out));
        EXPECT_EQ(out.instance, 1u);
        // The fields all hold 1, so the method and the positioning protocol show what value 1 maps
        // to in their two enumerations.
        EXPECT_EQ(out.method, cp::MethodType::kMethodMsbased);
        EXPECT_EQ(out.posProtocol, cp::PosProtocol::kRrc);
        EXPECT_FALSE(logs.contains("Unpack failed"));
    }
    // The first pair leaves tag 17 out; the second sends it with 5 bytes instead of 4. The two
    // cases are told apart by the logged result: 1 for a missing tag and 2 for a wrong size.
    for (const auto& [skip, resize] : {std::pair<uint32_t, uint32_t>{17, 0}, {0, 17}}) {
        pvtest::LogCapture logs;
        cp::PositionRequestFromModem out;
        out.sessionId = 99;
        EXPECT_FALSE(md::unpack(measurePosition(skip, resize), out));
        // The caller's 99 survives, and the instance keeps its initial 0 although tag 1 was well
        // formed and held 1. Decoding must therefore finish every field before it writes to the
        // caller's record.
        EXPECT_EQ(out.sessionId, 99u);
        EXPECT_EQ(out.instance, 0u);
        EXPECT_EQ(
            logs.count(skip ? "Unpack failed,result,1" : "Unpack failed,result,2", {.type = kPVLogTypeFault}),
            1u);
    }
}

// An indication from its field sizes, tag 1 upwards, each field filled with its tag number.
BrxMsg indication(md::MessageId id, std::initializer_list<size_t> sizes) {
    BrxMsg msg(*md::gmidFor(id));
    uint32_t tag = 1;
    for (size_t size : sizes) {
        // Only the first byte is set, so a little-endian integer reads as its tag number, and in
        // an array or nested record just the first member does. Each size must be at least 1 for
        // that byte to exist.
        std::vector<uint8_t> value(size, 0);
        value[0] = uint8_t(tag);
        msg.pack(tag++, value.data(), size);
    }
    return msg;
}

TEST(QJTesselMessageDefTests, AssistanceIndicationsReadTheirSessionFromTheLastThreeTags) {
    pvtest::LogCapture logs;
    // The session protocol tag holds its tag number: 11 for the reference time, outside 0-3.
    cp::GpsReferenceTimeFromModem time;
    EXPECT_TRUE(
        md::unpack(indication(md::kLpGpsReferenceTime, {4, 4, 2, 1, 1, 4, 748, 1, 256, 1, 4, 4, 4}), time));
    // Since each value equals its tag, these checks also document the layout: the time of week is
    // tag 2, the satellite count tag 8, and the tow-assist array tag 9, whose 256 bytes are 16
    // elements of 16 bytes.
    EXPECT_EQ(time.instance, 1u);
    EXPECT_EQ(time.gpsTow, 2u);
    EXPECT_EQ(time.nrOfSats, 8);
    EXPECT_EQ(time.towAssist[0].tlmMsg, 9);
    EXPECT_EQ(time.gpsWeekCycleNumber, 10);
    EXPECT_EQ(time.sessionInfo.sessionProtocol, cp::SessionProtocol::kUnknown); // 11: kept, logged
    EXPECT_EQ(int(time.sessionInfo.posProtocol), 12);                           // written, logged
    EXPECT_EQ(time.sessionInfo.sessionId, 13u);
    EXPECT_EQ(logs.count("Unhandled enum value,11", {.type = kPVLogTypeFault}), 1u);

    cp::ReferenceLocationFromModem location;
    EXPECT_TRUE(md::unpack(
        indication(md::kLpGpsReferenceLocation, {4, 1, 1, 2, 4, 4, 1, 1, 1, 1, 1, 1, 4, 4, 4}), location));
    EXPECT_EQ(location.latitude, 5u);
    EXPECT_EQ(location.confidence, 12);
    EXPECT_EQ(location.sessionInfo.sessionId, 15u);

    cp::GpsNavigationModelFromModem navigation;
    EXPECT_TRUE(md::unpack(indication(md::kLpGpsNavigationModel, {4, 1, 1536, 4, 4, 4}), navigation));
    EXPECT_EQ(navigation.nrOfSats, 2);
    EXPECT_EQ(navigation.ephemeris[0].af0, 3);
    // The session id is always the last tag, so its number moves with the message: 13 for the
    // reference time, 15 for the location, 6 here and 9 for the acquisition assistance.
    EXPECT_EQ(navigation.sessionInfo.sessionId, 6u);

    cp::GpsAcqAssistanceFromModem acquisition;
    EXPECT_TRUE(md::unpack(indication(md::kLpGpsAcquisitionAssistance, {4, 4, 1, 748, 320, 1, 4, 4, 4}),
                           acquisition));
    EXPECT_EQ(acquisition.gpsTow, 2u);
    EXPECT_EQ(acquisition.acquisition[0].codePhase, 5);
    EXPECT_EQ(acquisition.confidence, 6);
    EXPECT_EQ(acquisition.sessionInfo.sessionId, 9u);

    cp::CellFTAssistanceFromModem cellTime;
    EXPECT_TRUE(md::unpack(indication(md::kMsCellTimeStampInd, {4, 4, 4, 28}), cellTime));
    EXPECT_EQ(cellTime.result, 0); // the baseband's 2 is not success
    EXPECT_EQ(cellTime.cellTime.eutranTime.physicalCellId, 4);

    // Without the session id, nothing is delivered; the legacy line names the unpack that was asked.
    QJLegacyLineCapture legacy;
    cp::GpsNavigationModelFromModem untouched;
    untouched.nrOfSats = 99;
    // Only five of the six tags are present. The missing one is the session id, the last to be
    // needed, yet the satellite count from tag 2 must not reach the caller either.
    EXPECT_FALSE(md::unpack(indication(md::kLpGpsNavigationModel, {4, 1, 1536, 4, 4}), untouched));
    EXPECT_EQ(untouched.nrOfSats, 99);
    // This capture has been open since the start of the test, so a count of one also shows that
    // none of the earlier messages logged this failure.
    EXPECT_EQ(logs.count("Unpack failed,result,1", {.type = kPVLogTypeFault}), 1u);
    const std::vector<std::string> signatures = legacy.signaturesOf("Unpack failed,result,1");
    ASSERT_EQ(signatures.size(), 1u);
    EXPECT_NE(signatures[0].find("QJTesselMessageDef::unpack("), std::string::npos) << signatures[0];
    EXPECT_NE(signatures[0].find("GpsNavigationModelFromModem"), std::string::npos) << signatures[0];
}

TEST(QJTesselMessageDefTests, ResponseWithABadTagLeavesTheRecordSilently) {
    pvtest::LogCapture logs;
    BrxMsg msg(*md::gmidFor(md::kLpMeasurePositionMeasurementsRspShortAck));
    const uint32_t instance = 1;
    const uint16_t shortAck = 5;
    const QBXLpSessionInfo session{QBXLpSessionProtocol(0), QBXLpPosProtocol(2), 3};
    msg.pack(1, &instance, 4);
    // The acknowledgement word under tag 3 is 4 bytes on the wire, so these 2 bytes make the size
    // wrong while tags 1 and 4 stay valid.
    msg.pack(3, &shortAck, 2);
    msg.pack(4, &session, 12);
    cp::MeasurePositionMeasurementsRspAckCbParams out;
    out.ack = 77;
    EXPECT_FALSE(md::unpack(msg, out));
    EXPECT_EQ(out.ack, 77u);
    EXPECT_EQ(out.instance, 0u);
    // A response that fails to unpack is reported only through the false return. The indications
    // above log a fault in the same situation, so a caller here cannot count on a log line.
    EXPECT_TRUE(logs.lines().empty());

    // The same GMID and the same output record are used again, with only the size of tag 3
    // corrected, so that size alone accounts for the earlier refusal.
    BrxMsg good(msg.gmid());
    const uint32_t ack = 6;
    good.pack(1, &instance, 4);
    good.pack(3, &ack, 4);
    good.pack(4, &session, 12);
    EXPECT_TRUE(md::unpack(good, out));
    EXPECT_EQ(out.ack, 6u);
    EXPECT_EQ(out.instance, 1u);
    EXPECT_EQ(out.sessionInfo.posProtocol, cp::PosProtocol::kLpp);
}

TEST(QJTesselMessageDefTests, RandomBytesAsEveryMessage) {
    // The seed is fixed and std::mt19937 gives the same sequence on every platform, so a failing
    // round can be reproduced. Adding or removing a draw changes all the inputs that follow it.
    std::mt19937 random(31130);
    size_t delivered = 0;
    for (int round = 0; round < 2000; ++round) {
        // Mostly well-framed TLVs with small tags and the sizes the records use, sometimes raw noise.
        std::vector<uint8_t> bytes;
        const int fields = int(random() % 26);
        for (int i = 0; i < fields; ++i) {
            // Length 3 fits no field in the size lists of this file, so it exercises the
            // wrong-size path. Tags are drawn from 0 to 25, one beyond each end of the longest
            // messages, which use 1 to 24.
            static const uint32_t sizes[] = {1, 2, 4, 12, 16, 24, 48, 270, 540, 3};
            const uint32_t tag = random() % 26;
            const uint32_t length = sizes[random() % std::size(sizes)];
            // Each TLV is framed as a 4-byte tag and a 4-byte length, both little-endian, followed
            // by the value. A length of 270, for example, is written as 0E 01 00 00.
            for (uint32_t word : {tag, length})
                for (int b = 0; b < 4; ++b)
                    bytes.push_back(uint8_t(word >> (8 * b)));
            for (uint32_t b = 0; b < length; ++b)
                bytes.push_back(uint8_t(random()));
        }
        // About one round in five is cut to a random shorter length, which can split a header or
        // leave a length larger than the bytes that remain. The check for empty input keeps the
        // modulo from dividing by zero.
        if (random() % 5 == 0 && !bytes.empty())
            bytes.resize(random() % bytes.size());
        delivered += tesseltest::unpackAll(bytes.data(), bytes.size());
    }
    // Without this check the test would still pass if each input were refused at its first field
    // and the rest of the decoding never ran.
    EXPECT_GT(delivered, 0u); // some inputs decode as a whole message
}

} // namespace

namespace {

// Every indication read through a local record takes exactly its tags, 1 upwards, of the wire sizes the
// baseband sends; one tag short, it delivers nothing.
template <class Out> void expectIndicationSizes(md::MessageId id, std::vector<size_t> sizes) {
    SCOPED_TRACE(int(id));
    // Packs the first count sizes as zero-filled fields under tags 1 upwards, so one list serves
    // for both the complete message and the one missing its last tag.
    auto build = [&](size_t count) {
        BrxMsg msg(*md::gmidFor(id));
        for (size_t i = 0; i < count; ++i) {
            std::vector<uint8_t> value(sizes[i], 0);
            msg.pack(uint32_t(i + 1), value.data(), value.size());
        }
        return msg;
    };
    Out out{};
    EXPECT_TRUE(md::unpack(build(sizes.size()), out));
    // Capture begins after the successful unpack, so the line found below can only come from the
    // shortened message.
    pvtest::LogCapture logs;
    EXPECT_FALSE(md::unpack(build(sizes.size() - 1), out));
    EXPECT_TRUE(logs.contains("Unpack failed,result,"));
}

TEST(QJTesselMessageDefTests, IndicationsTakeTheirTagsAtTheirWireSizes) {
    expectIndicationSizes<cp::ResetDataReqParams>(md::kLpResetDataReq, {4, 4, 4});
    expectIndicationSizes<cp::PositionRequestFromModem>(
        md::kLpMeasurePositionReq, {4, 2, 4, 2, 1, 4, 4, 4, 1, 1, 1, 4, 4, 4, 2, 4, 4, 4, 4, 1, 1, 1, 4, 4});
    expectIndicationSizes<cp::GnssAbortReqParams>(md::kLpGnssAbortReq, {4, 4, 4, 4});
    expectIndicationSizes<cp::GpsAcqAssistanceFromModem>(md::kLpGpsAcquisitionAssistance,
                                                         {4, 4, 1, 748, 320, 1, 4, 4, 4});
    expectIndicationSizes<cp::GpsNavigationModelFromModem>(md::kLpGpsNavigationModel, {4, 1, 1536, 4, 4, 4});
    expectIndicationSizes<cp::ReferenceLocationFromModem>(md::kLpGpsReferenceLocation,
                                                          {4, 1, 1, 2, 4, 4, 1, 1, 1, 1, 1, 1, 4, 4, 4});
    expectIndicationSizes<cp::GpsReferenceTimeFromModem>(md::kLpGpsReferenceTime,
                                                         {4, 4, 2, 1, 1, 4, 748, 1, 256, 1, 4, 4, 4});
    // The status, discarded-session and IS-801 indications carry their session as one 12-byte
    // record under tag 2, where the assistance messages spread it over their last three tags.
    expectIndicationSizes<cp::PosLocationRequestStatusIndParams>(md::kLpPosLocationRequestStatusInd,
                                                                 {4, 12, 4, 4});
    expectIndicationSizes<cp::DiscardedPosSessionIndParams>(md::kLpDiscardedPosSessionInd, {4, 12, 4});
    expectIndicationSizes<cp::CellFTAssistanceFromModem>(md::kMsCellTimeStampInd, {4, 4, 4, 28});
    expectIndicationSizes<cp::PosIs801GpsLocationIndParams>(md::kMsLpPosIs801GpsLocationInd, {4, 12, 4, 48});
    // The 540 and 270 byte fields are the two curves of 135 values each, 4 bytes per value in the
    // first and 2 in the second.
    expectIndicationSizes<GnssHal::ExtensionsAlder::LtlInfo>(
        md::kXccLtlInd, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 540, 270, 4, 2, 16, 1, 1, 2, 1, 2, 2});
}

} // namespace
