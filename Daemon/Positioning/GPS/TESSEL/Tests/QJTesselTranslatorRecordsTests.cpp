// The translation of the baseband's requests, indications and acknowledgements into the daemon's
// control-plane records: each member in its place, the instance copied, the members without a source
// left as the caller set them, and an unknown enumeration value left and logged.
#include "Daemon/Positioning/GPS/TESSEL/QJTesselTranslator.h"

#include "Daemon/Positioning/GPS/TESSEL/Tests/TesselTestRecords.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

namespace cp = gnss::Emergency::Cplane;
using QJTesselTranslator::translate;

using tesseltest::zeroed;

// Builds the 12-byte session record from plain numbers, with the session protocol before the
// positioning protocol. The abort request holds these two in the opposite order and is therefore
// written out by hand.
QBXLpSessionInfo session(int32_t sessionProtocol, int32_t posProtocol, uint32_t id) {
    return {QBXLpSessionProtocol(sessionProtocol), QBXLpPosProtocol(posProtocol), id};
}

TEST(QJTesselTranslatorRecordsTests, MeasurePositionRequestDropsTheSessionProtocol) {
    pvtest::LogCapture logs;
    auto from = zeroed<QJQBXLpMeasurePositionReqParams>();
    from.instance = 1;
    from.interval = 60000;
    from.method = QBXLpMethodType(1);
    from.responseTime = 16;
    from.horizontalAccuracy = 200;
    // The value 5 is outside the known session protocols, 0 to 3. If the translation converted it
    // at all, the fault it logs would break the last expectation of this test.
    from.sessionProtocol = QBXLpSessionProtocol(5); // not read
    from.velocityRequested = 1;
    from.verticalConfidence = 68;
    // This value needs more than 8 bits, so storing the GNSS mask in a narrower member on the way
    // would turn 0x1234 into 0x34.
    from.requestedGnss = 0x1234;
    from.reportAmount = 3;
    from.posProtocol = QBXLpPosProtocol(2);
    from.sessionId = 77;
    cp::PositionRequestFromModem to;
    translate(&from, &to);
    EXPECT_EQ(to.instance, 1u);
    EXPECT_EQ(to.interval, 60000);
    EXPECT_EQ(to.method, cp::MethodType::kMethodMsbased);
    EXPECT_EQ(to.responseTime, 16);
    EXPECT_EQ(to.horizontalAccuracy, 200);
    EXPECT_EQ(to.velocityRequested, 1u);
    EXPECT_EQ(to.verticalConfidence, 68);
    EXPECT_EQ(to.requestedGnss, 0x1234);
    EXPECT_EQ(to.reportAmount, 3);
    EXPECT_EQ(to.posProtocol, cp::PosProtocol::kLpp);
    EXPECT_EQ(to.sessionId, 77u);
    EXPECT_FALSE(logs.contains("Unhandled enum value"));
}

TEST(QJTesselTranslatorRecordsTests, IndicationsByCase) {
    pvtest::LogCapture logs;
    // The abort puts the positioning protocol first on both sides.
    const QJQBXLpGnssAbortReqParams abort{1, QBXLpPosProtocol(0), QBXLpSessionProtocol(1), 9};
    cp::GnssAbortReqParams abortTo;
    translate(&abort, &abortTo);
    EXPECT_EQ(abortTo.posProtocol, cp::PosProtocol::kRrlp);
    EXPECT_EQ(abortTo.sessionProtocol, cp::SessionProtocol::kSessionUplane);
    EXPECT_EQ(abortTo.sessionId, 9u);
    EXPECT_EQ(abortTo.instance, 1u);

    const QJQBXLpResetDataReqParams reset{1, -5, QBXLpPosProtocol(1)};
    cp::ResetDataReqParams resetTo;
    translate(&reset, &resetTo);
    EXPECT_EQ(resetTo.reset, -5);
    EXPECT_EQ(resetTo.posProtocol, cp::PosProtocol::kRrc);

    // A discarded-message type outside the table is left and logged once.
    const QJQBXLpDiscardedPosSessionIndParams discarded{1, session(0, 2, 4), QBXLpDiscardedPosMsgType(9)};
    cp::DiscardedPosSessionIndParams discardedTo;
    // The preset makes the rule for unknown codes visible. Type 9 must leave this value standing,
    // while the session in the same record is still translated in full.
    discardedTo.msgType = cp::DiscardedPosMsgTypeTestReset;
    translate(&discarded, &discardedTo);
    EXPECT_EQ(discardedTo.msgType, cp::DiscardedPosMsgTypeTestReset);
    EXPECT_EQ(discardedTo.sessionInfo.sessionProtocol, cp::SessionProtocol::kSessionCplane);
    EXPECT_EQ(discardedTo.sessionInfo.posProtocol, cp::PosProtocol::kLpp);
    EXPECT_EQ(discardedTo.sessionInfo.sessionId, 4u);
    // The capture covers the abort and reset translations too, so a single line confirms that the
    // discarded-message type alone raised it.
    EXPECT_EQ(logs.count("Unhandled enum value,9", {.type = kPVLogTypeFault}), 1u);

    const QJQBXLpPosLocationRequestStatusIndParams status{0, session(3, 3, 5), 0x81,
                                                          QBXLpLocationRequestStatus(1)};
    cp::PosLocationRequestStatusIndParams statusTo;
    // The source instance is 0, which is also what a fresh record would hold. Starting from 7
    // proves that a zero instance is really written.
    statusTo.instance = 7;
    translate(&status, &statusTo);
    EXPECT_EQ(statusTo.instance, 0u);
    EXPECT_EQ(statusTo.positionMethodBitmap, 0x81u);
    EXPECT_EQ(statusTo.locationRequestStatus, cp::kLocationRequestStatus1);
    EXPECT_EQ(statusTo.sessionInfo.sessionProtocol, cp::SessionProtocol::kSessionModem);
}

TEST(QJTesselTranslatorRecordsTests, Is801FixLeavesVelocityClockAndHeight) {
    auto from = zeroed<QBXMsLpPosIs801GpsLocationIndCbParam>();
    from.instance = 1;
    from.sessionInfo = session(0, 3, 2);
    from.status = QBXLpIs801LocationIndStatus(1);
    from.location.latitude = 0x00ABCDEF;
    // The top bit is set, so the unsigned comparison below fails if the longitude is widened,
    // shifted or scaled on its way.
    from.location.longitude = 0xFF000001;
    from.location.locUncAng = 4;
    from.location.locUncA = 5;
    from.location.locUncP = 6;
    from.location.fixType = QBXLpFixType(1);
    // The source bytes that translation does not use are filled with 0x7F. If any of them were
    // copied into the velocity, clock or height members, the small distinct values set below would
    // change.
    std::memset(from.location.notRead, 0x7F, sizeof from.location.notRead);
    cp::PosIs801GpsLocationIndParams to;
    // The members from here to verticalUncertainty have no source in the indication. Both the
    // flags and the values must come through unchanged, so a caller that reuses a record keeps its
    // old contents unless it clears them first.
    to.velocityIncluded = 1;
    to.horizontalVelocity = 11;
    to.heading = 12;
    to.verticalVelocity = -13;
    to.clockIncluded = 1;
    to.clockBias = 14;
    to.clockDrift = 15;
    to.heightIncluded = 1;
    to.height = 16;
    to.verticalUncertainty = 17;
    translate(&from, &to);
    EXPECT_EQ(to.instance, 1u);
    EXPECT_EQ(to.status, cp::kIs801LocationIndStatus1);
    EXPECT_EQ(to.latitude, 0x00ABCDEFu);
    EXPECT_EQ(to.longitude, 0xFF000001u);
    EXPECT_EQ(to.locUncAng + to.locUncA + to.locUncP, 15);
    EXPECT_EQ(to.fixType, cp::kIs801FixType1);
    EXPECT_EQ(to.sessionInfo.posProtocol, cp::PosProtocol::kCdma);
    // The presets are checked in groups: 1 + 11 + 12 gives 24 here, and the clock bias and drift
    // give 14 + 15 = 29.
    EXPECT_EQ(to.velocityIncluded + to.horizontalVelocity + to.heading, 24u);
    EXPECT_EQ(to.verticalVelocity, -13);
    EXPECT_EQ(to.clockIncluded, 1u);
    EXPECT_EQ(to.clockBias + to.clockDrift, 29);
    EXPECT_EQ(to.heightIncluded, 1u);
    EXPECT_EQ(to.height, 16);
    EXPECT_EQ(to.verticalUncertainty, 17u);
}

TEST(QJTesselTranslatorRecordsTests, Acknowledgements) {
    // One baseband record serves three kinds of acknowledgement. The type of the destination
    // selects the overload, so each of the three calls has to be checked separately.
    const QJQBXLpResponseAck ack{1, 0xDEAD, session(1, 2, 3)};
    cp::MeasurePositionMeasurementsRspAckCbParams measurements;
    cp::MeasurePositionLocationInfoRspAckCbParams location;
    cp::MeasurePositionAssistanceRequestRspAckCbParams assistance;
    translate(&ack, &measurements);
    translate(&ack, &location);
    translate(&ack, &assistance);
    for (const auto* to : {&measurements.sessionInfo, &location.sessionInfo, &assistance.sessionInfo}) {
        EXPECT_EQ(to->sessionProtocol, cp::SessionProtocol::kSessionUplane);
        EXPECT_EQ(to->posProtocol, cp::PosProtocol::kLpp);
        EXPECT_EQ(to->sessionId, 3u);
    }
    // Each record must hold the full 0xDEAD, so the sum is three times that value; one left at its
    // initial 0 or cut to fewer bits would lower it.
    EXPECT_EQ(measurements.ack + location.ack + assistance.ack, 3u * 0xDEAD);
    EXPECT_EQ(measurements.instance + location.instance + assistance.instance, 3u);

    const QJQBXLpGnssAbortCnfAck cnf{1, session(2, 0, 8)};
    cp::GnssAbortCnfAckCbParams cnfTo;
    translate(&cnf, &cnfTo);
    EXPECT_EQ(cnfTo.instance, 1u);
    EXPECT_EQ(cnfTo.sessionInfo.sessionProtocol, cp::SessionProtocol::kSessionUser);

    // The cell time-stamp acknowledgement's instance is always 0.
    const QJQBXMsCellTimeStampAck stamp{2, 6};
    cp::CellFTAssistanceRequestAckCb stampTo;
    // Starting from 1 shows that the zero is written and not merely left over. The record's first
    // member, 2, must not appear as the instance.
    stampTo.instance = 1;
    translate(&stamp, &stampTo);
    EXPECT_EQ(stampTo.instance, 0u);
    EXPECT_EQ(stampTo.ack, 6u);
}

TEST(QJTesselTranslatorRecordsTests, LtlIndicationCopiesEveryCurveValue) {
    auto from = zeroed<QBXXccLtlIndCb>();
    // Any result other than 0 counts as failure. The number itself is not passed on: success
    // changes from true to false, while errorCode keeps the caller's 42.
    from.result = -3;
    from.infoType = 1;
    from.c5 = -5;
    from.c0 = 10;
    from.hwId = 0x55;
    from.ltlCleanupCount = 4;
    for (int i = 0; i < 135; ++i) {
        // The first curve is signed and the second is not, and both depend on the index. The last
        // element, 134, must arrive as -134 and 1134, which shows that the copy reaches the end of
        // all 135 values.
        from.sCurveVal[i] = -i;
        from.sCurveHistory[i] = uint16_t(1000 + i);
    }
    // The daemon's member is a bool, so a count such as 2 has to become true and not be compared
    // with 1.
    from.coeffCalibrated = 2;
    from.refTemp = -40;
    from.correctionFactor[7] = -8;
    from.prodVersion = 3;
    from.postCalVersion = 4;
    from.adcGain = 0xFFFF;
    from.adcOffset = 9;
    GnssHal::ExtensionsAlder::LtlInfo to;
    to.success = true;
    to.errorCode = 42;
    translate(&from, &to);
    EXPECT_FALSE(to.success);
    EXPECT_EQ(to.errorCode, 42);
    EXPECT_EQ(int(to.infoType), 1);
    EXPECT_EQ(to.c5, -5);
    EXPECT_EQ(to.c0, 10);
    EXPECT_EQ(to.hwId, 0x55u);
    EXPECT_EQ(to.ltlCleanupCount, 4u);
    EXPECT_EQ(to.sCurveVal[0], 0);
    EXPECT_EQ(to.sCurveVal[134], -134);
    EXPECT_EQ(to.sCurveHistory[134], 1134);
    EXPECT_TRUE(to.coeffCalibrated);
    EXPECT_EQ(to.refTemp, -40);
    EXPECT_EQ(to.correctionFactor[7], -8);
    EXPECT_EQ(to.prodVersion, 3);
    EXPECT_EQ(to.postCalVersion, 4);
    EXPECT_EQ(to.adcGain, 0xFFFF);
    EXPECT_EQ(to.adcOffset, 9u);

    // Only the result changes and the destination is reused, so success turning true shows that
    // the flag is set anew by each translation, in both directions.
    from.result = 0;
    translate(&from, &to);
    EXPECT_TRUE(to.success);
}

} // namespace
