// The translation of the daemon's answers to the network: strict tables writing 2147483647, filtering
// tables keeping the caller's value, every shape and velocity alternative copied, the GANSS blocks
// written only for a non-zero count, and the QBX bytes without a source left alone.
#include "Daemon/Positioning/GPS/TESSEL/QJTesselTranslator.h"

#include "Daemon/Positioning/GPS/TESSEL/Tests/TesselTestRecords.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// A packed record's field, by value: gtest's comparisons bind references, which a packed field
// cannot give aligned.
template <class T> T copyOf(T value) {
    return value;
}


namespace cp = gnss::Emergency::Cplane;
using QJTesselTranslator::translate;

using tesseltest::filled;
// Compares raw bytes and stops at the first one that differs; a size of 0 gives true. Used with
// the fill byte it shows that a translation wrote nothing in a region, and used with 0 that the
// region is clear.
bool allBytes(const void* data, size_t size, uint8_t byte) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != byte)
            return false;
    return true;
}

TEST(QJTesselTranslatorResponsesTests, PositionReport) {
    pvtest::LogCapture logs;
    cp::PositionReport report;
    report.instance = 1;
    report.result = cp::kErrorNotEnoughSats;
    report.responseType = 2;
    report.sessionInfo = {cp::SessionProtocol::kSessionCplane, cp::PosProtocol::kLpp, 12};
    report.locationInfo.gpsTow = 100;
    report.locationInfo.gpsWeek = 2300;
    // This value is -1 and has no counterpart in the strict fix table, so the target receives
    // 2147483647 and an error line carrying -1 is logged.
    report.locationInfo.fixType = cp::FixType::kUnknown;
    report.locationInfo.gpsTod = {7, 8, 9};
    // The invalid time id has a value of its own in the table: 255 is written, so neither the 0xA5
    // fill nor 2147483647 is expected here.
    report.ganssLocationInfo.timeId = cp::kGnssTimeInvalid;
    report.ganssLocationInfo.fixType = cp::FixType::kFixType3d;
    report.ganssLocationInfo.referenceGnss = 3;
    report.locEstimate.shapeType = cp::ShapeType(2); // not a code the baseband knows
    // Latitude is read back as unsigned and longitude as signed; the negative longitude shows that
    // the sign survives the copy.
    report.locEstimate.shape.pointAltitudeUncertainEllipsoid.point = {4194304, -2097152};
    report.locEstimate.shape.pointAltitudeUncertainEllipsoid.altitude = 120;
    // Several alternatives of the shape are filled at once and all of them are expected in the
    // target, although the shape type is unknown. The copy therefore cannot depend on shapeType,
    // and the alternatives must have separate storage in both records.
    report.locEstimate.shape.polygon.noOfPoints = 3;
    // Entry 14 lies beyond the 3 points announced in noOfPoints, so its arrival shows that the
    // array is copied whole and not up to the count.
    report.locEstimate.shape.polygon.points[14] = {5, -5};
    report.locEstimate.shape.noLocation = 1;
    report.velocityEstimate.velocityType = cp::kVelocityHorizWithVertUncertainty;
    // Filled although velocityType names the other alternative; the bearings 90 and 180 tell the
    // two apart in the target.
    report.velocityEstimate.horizontal = {90, 12};
    report.velocityEstimate.horizWithVertUncertainty = {180, 30, 2, 1, 5, 6};

    auto to = filled<QJQBXLpMeasurePositionLocationInfoRspParams>(0xA5);
    // Replaces the fill with a recognisable number. Shape type 2 is missing from the filtering
    // table, so 77 must still be there after the translation.
    to.locEstimate.shapeType = QBXLpShapeType(77);
    translate(&report, &to);
    EXPECT_EQ(copyOf(to.head.instance), 1u);
    // Four fill bytes of 0xA5 read together as one 32-bit value, so a write to even one of them
    // would change the result.
    EXPECT_EQ(copyOf(to.head.notSent), 0xA5A5A5A5u);
    EXPECT_EQ(int(to.head.result), -4);
    EXPECT_EQ(copyOf(to.head.responseType), 2);
    EXPECT_EQ(int(to.head.sessionInfo.posProtocol), 2);
    EXPECT_EQ(copyOf(to.head.sessionInfo.sessionId), 12u);
    EXPECT_EQ(copyOf(to.locationInfo.gpsTow), 100u);
    EXPECT_EQ(copyOf(to.locationInfo.gpsWeek), 2300);
    EXPECT_EQ(int(to.locationInfo.fixType), 2147483647);
    EXPECT_TRUE(allBytes(to.locationInfo.notWritten, sizeof to.locationInfo.notWritten, 0xA5));
    EXPECT_EQ(copyOf(to.locationInfo.gpsTod.msec), 7u);
    EXPECT_EQ(copyOf(to.locationInfo.gpsTod.unc), 9);
    EXPECT_EQ(int(to.ganssLocationInfo.timeId), 255);
    EXPECT_EQ(int(to.ganssLocationInfo.fixType), 1);
    EXPECT_EQ(copyOf(to.ganssLocationInfo.referenceGnss), 3);
    EXPECT_TRUE(allBytes(to.ganssLocationInfo.notWritten, sizeof to.ganssLocationInfo.notWritten, 0xA5));
    EXPECT_EQ(int(to.locEstimate.shapeType), 77); // left as initialised
    EXPECT_EQ(copyOf(to.locEstimate.shape.pointAltitudeUncertainEllipsoid.point.latitude), 4194304u);
    EXPECT_EQ(copyOf(to.locEstimate.shape.pointAltitudeUncertainEllipsoid.point.longitude), -2097152);
    EXPECT_EQ(copyOf(to.locEstimate.shape.pointAltitudeUncertainEllipsoid.altitude), 120);
    EXPECT_EQ(copyOf(to.locEstimate.shape.polygon.noOfPoints), 3);
    EXPECT_EQ(copyOf(to.locEstimate.shape.polygon.points[14].longitude), -5); // all 15 points
    EXPECT_EQ(copyOf(to.locEstimate.shape.noLocation), 1);
    EXPECT_EQ(int(to.velocityEstimate.velocityType), 3);
    EXPECT_EQ(copyOf(to.velocityEstimate.horizontal.bearing), 90); // every alternative
    EXPECT_EQ(copyOf(to.velocityEstimate.horizWithVertUncertainty.bearing), 180);
    EXPECT_EQ(copyOf(to.velocityEstimate.horizWithVertUncertainty.vertUncertaintySpeed), 6);
    // The count is exact: it fails if the fix type is converted twice, or if another field of this
    // report meets a logging table with -1.
    EXPECT_EQ(logs.count("Unhandled enum value,-1", {.type = kPVLogTypeError}), 1u);
}

// One report is translated twice into the same target, first with a GANSS count of 0 and then of
// 1. The order matters: the blocks must still hold the 0x5A fill for the first check, and the
// second run then shows what a non-zero count changes.
TEST(QJTesselTranslatorResponsesTests, MeasurementReportGanssBlocksFollowTheCount) {
    cp::MeasurementReport report;
    report.instance = 0;
    report.sessionInfo = {cp::SessionProtocol::kSessionUplane, cp::PosProtocol::kRrlp, 3};
    report.gpsMeasurements.nrOfSats = 1;
    // nrOfSats is 1, yet entry 15 is expected in the target, so the copy does not stop at that
    // number. The first value is the doppler and the fourth the satellite id; -300 also needs a
    // signed field wider than one byte.
    report.gpsMeasurements.measurements[15] = {-300, 1, 2, 31, 40, 5, cp::kMultiPathHigh, 1000, 7};
    report.gpsMeasurements.measurements[0].multiPath = cp::MultipathIndicator(9); // outside: kept
    report.gpsMeasurements.measuredTimeParams.gpsTimeMeasuredType = cp::kClsCdmaNetwork;
    // Unlike the fix type, an unknown modem state has an ordinary counterpart, 2, and so does not
    // become 2147483647.
    report.gpsMeasurements.measuredTimeParams.utranCellTime.modemState = cp::ClsModemState::kUnknown;
    report.gpsMeasurements.gpsTod = {1, 2, 3};
    report.ganssMeasurements.timeId = cp::kGnssTimeIdGalileo;
    report.ganssMeasurements.measuredTimeParams.eutranTime.physicalCellId = 301;
    report.ganssMeasurements.measuredTimeParams.eutranTime.frameDrift = -3;
    // This value needs 33 bits; passing through a 32-bit field on the way would leave 0x23456789.
    report.ganssMeasurements.measuredTimeParams.utranTimingOfCellFrames = 0x123456789ull;
    report.ganssMeasurements.ganssId = cp::kGanssIdGalileo;
    // As with the satellites, the count does not limit the copy: entry 31 must arrive although
    // only 2 measurements are announced.
    report.ganssMeasurements.measurementCount = 2;
    report.ganssMeasurements.measurements[31].adr = 99;
    report.moreGanssMeasurements = 1;

    auto to = filled<QJQBXLpMeasurePositionMeasurementsRspShortParams>(0x5A);
    // The report already holds a Galileo id and measurements, but this count decides whether
    // perGanss is written. The fields beside the blocks, such as timeId and measuredTimeParams,
    // are translated either way.
    report.ganssMeasurements.ganssMeasurementsCount = 0;
    translate(&report, &to);
    EXPECT_EQ(copyOf(to.gpsMeasurements.nrOfSats), 1);
    EXPECT_EQ(copyOf(to.gpsMeasurements.measurements[15].doppler), -300);
    EXPECT_EQ(copyOf(to.gpsMeasurements.measurements[15].satelliteId), 31);
    EXPECT_EQ(int(to.gpsMeasurements.measurements[15].multiPath), 3);
    EXPECT_EQ(uint32_t(to.gpsMeasurements.measurements[0].multiPath), 0x5A5A5A5Au);
    EXPECT_EQ(int(to.gpsMeasurements.measuredTimeParams.gpsTimeMeasuredType), 3);
    EXPECT_EQ(int(to.gpsMeasurements.measuredTimeParams.utranModemState), 2);
    EXPECT_EQ(copyOf(to.gpsMeasurements.gpsTod.unc), 3);
    EXPECT_EQ(int(to.ganssMeasurements.timeId), 3);
    EXPECT_EQ(copyOf(to.ganssMeasurements.measuredTimeParams.eutranTime.physicalCellId), 301);
    EXPECT_EQ(copyOf(to.ganssMeasurements.measuredTimeParams.eutranTime.frameDrift), -3);
    EXPECT_EQ(copyOf(to.ganssMeasurements.measuredTimeParams.utranTimingOfCellFrames), 0x123456789ull);
    EXPECT_EQ(copyOf(to.ganssMeasurements.ganssMeasurementsCount), 0);
    EXPECT_TRUE(allBytes(to.ganssMeasurements.perGanss, sizeof to.ganssMeasurements.perGanss, 0x5A));
    EXPECT_EQ(copyOf(to.moreGanssMeasurements), 1u);

    report.ganssMeasurements.ganssMeasurementsCount = 1;
    translate(&report, &to);
    EXPECT_EQ(int(to.ganssMeasurements.perGanss[0].ganssId), 4);
    EXPECT_EQ(copyOf(to.ganssMeasurements.perGanss[0].measurementCount), 2);
    EXPECT_EQ(copyOf(to.ganssMeasurements.perGanss[0].measurements[31].adr), 99u);
    // These three blocks held 0x5A after the first translation and are 0 now, so a non-zero count
    // clears the blocks behind the first as well as filling perGanss[0]. The caller's old bytes do
    // not remain there.
    EXPECT_TRUE(allBytes(&to.ganssMeasurements.perGanss[1], 3 * sizeof(QBXLpGanssMeasurementPerGanss), 0));
}

TEST(QJTesselTranslatorResponsesTests, AssistanceNeededReport) {
    pvtest::LogCapture logs;
    cp::AssistanceNeededReport report;
    report.instance = 1;
    report.sessionInfo = {cp::SessionProtocol::kSessionCplane, cp::PosProtocol::kRrc, 4};
    // Nine bits are set, so a field of one byte would cut the mask down to 0xFF.
    report.assistanceRequest.aidMask = 0x1FF;
    report.assistanceRequest.satId[14] = 32;
    report.assistanceRequest.iode[14] = 200;
    report.assistanceRequest.toeLimit = 4;
    auto& ganss = report.ganssAssistanceRequest;
    ganss.ganssTimeReqPrefInfoArrayCount = 2;
    ganss.ganssTimeReqPrefInfoArray[0] = cp::kLcsGanssIdGlonass;
    // An invalid preference is not skipped: it keeps its position in the array, becomes 2147483647
    // and logs one error line.
    ganss.ganssTimeReqPrefInfoArray[1] = cp::kLcsGanssIdInvalid;
    // Index 7 is the last of the eight requests, so finding it translated shows that the walk
    // reaches the end of the array.
    ganss.ganssAidDataReqArray[7].ganssId = cp::kLcsGanssIdQzss;
    // 70000 does not fit in 16 bits; a narrower step would leave 4464.
    ganss.ganssAidDataReqArray[7].ganssTimeModelInfoArray[14] = {3, 70000};
    ganss.ganssAidDataReqArray[7].ganssDataBitAssist.ganssTod = 1234;
    // Four different values, so that reading the model id from a neighbouring field would show.
    ganss.ganssAidDataReqArray[7].ganssAddAssistDataChoices = {1, 2, 3, 4};

    auto to = filled<QJQBXLpMeasurePositionAssistanceRequestRspParams>(0x33);
    translate(&report, &to);
    EXPECT_EQ(copyOf(to.head.instance), 1u);
    EXPECT_EQ(copyOf(to.assistanceRequest.aidMask), 0x1FF);
    EXPECT_EQ(copyOf(to.assistanceRequest.satId[14]), 32);
    EXPECT_EQ(copyOf(to.assistanceRequest.iode[14]), 200);
    EXPECT_EQ(copyOf(to.assistanceRequest.toeLimit), 4);
    EXPECT_EQ(int(to.ganssAssistanceRequest.ganssTimeReqPrefInfoArray[0]), 4);
    EXPECT_EQ(int(to.ganssAssistanceRequest.ganssTimeReqPrefInfoArray[1]), 2147483647);
    const QBXLpGanssAidRequestPerGanss& per = to.ganssAssistanceRequest.ganssAidDataReqArray[7];
    EXPECT_EQ(int(per.ganssId), 3);
    EXPECT_EQ(copyOf(per.ganssTimeModelInfoArray[14].ganssToIds), 3);
    EXPECT_EQ(copyOf(per.ganssTimeModelInfoArray[14].deltaT), 70000u);
    EXPECT_TRUE(allBytes(per.notCarried, sizeof per.notCarried, 0x33));
    EXPECT_EQ(copyOf(per.ganssAlmanacModelId), 4);
    // All 8 requests are converted: the 7 left at the record's invalid id log too, as does the preference.
    EXPECT_EQ(int(to.ganssAssistanceRequest.ganssAidDataReqArray[0].ganssId), 2147483647);
    // Seven untouched requests and one preference make 8 lines. All carry 5, the number of the
    // invalid LCS id, because the line logs the source value and not the 2147483647 written in its
    // place.
    EXPECT_EQ(logs.count("Unhandled enum value,5", {.type = kPVLogTypeError}), 8u);
}

TEST(QJTesselTranslatorResponsesTests, AbortConfirmationAndCellTimeStampRequest) {
    const cp::GnssAbortCnfParams cnf{1, cp::PosProtocol::kCdma, cp::SessionProtocol::kSessionModem, 9};
    // With this fill, a notSent field that the translation leaves alone reads as 0x77777777.
    auto to = filled<QJQBXLpGnssAbortCnfParams>(0x77);
    translate(&cnf, &to);
    EXPECT_EQ(copyOf(to.instance), 1u);
    EXPECT_EQ(copyOf(to.notSent), 0x77777777u);
    EXPECT_EQ(int(to.posProtocol), 3);
    EXPECT_EQ(int(to.sessionProtocol), 3);
    EXPECT_EQ(copyOf(to.sessionId), 9u);

    struct Case {
        cp::ClsNetworkType type;
        int32_t want;
    };
    // Only EUTRAN and CDMA have their own number in the request; GERAN, UTRAN and the invalid
    // network share 2. A value outside the enumeration, such as 9, ends as 0, the same number as
    // EUTRAN, since the function returns a new record and has no caller's value to keep.
    const Case cases[] = {{cp::kClsInvalidNetwork, 2}, {cp::kClsGeranNetwork, 2}, {cp::kClsUtranNetwork, 2},
                          {cp::kClsEutranNetwork, 0},  {cp::kClsCdmaNetwork, 1},  {cp::ClsNetworkType(9), 0}};
    for (const Case& c : cases) {
        cp::CellFTAssistanceRequest request;
        request.instance = 1;
        request.networkType = c.type;
        const QBXMsCellTimeStampReqParam param = QJTesselTranslator::cellTimeStampRequest(request);
        EXPECT_EQ(param.instance, 1u);
        // The source type is streamed into the message because the cases share one assertion and a
        // failure would not otherwise tell which one it was.
        EXPECT_EQ(int(param.networkType), c.want) << int(c.type);
    }
}

// The converting constructor of each answer is the translation into a zeroed record, byte for byte.
template <class To, class From> void expectConstructionIsTheTranslation(const From& from) {
    const auto made = std::make_unique<To>(from);
    const auto translated = std::make_unique<To>();
    // The comparison below rests on this: the translation leaves some bytes alone, so the target
    // must start at zero throughout for those bytes to be predictable.
    EXPECT_TRUE(allBytes(translated.get(), sizeof(To), 0));
    translate(&from, translated.get());
    // Comparing whole records also covers the bytes that translate does not write. A constructor
    // that ran the translation without clearing the record first could differ there.
    EXPECT_EQ(std::memcmp(made.get(), translated.get(), sizeof(To)), 0);
}

TEST(QJTesselTranslatorResponsesTests, EachAnswerIsConstructedAsItsTranslationIntoAZeroedRecord) {
    cp::PositionReport position;
    position.instance = 1;
    position.sessionInfo = {cp::SessionProtocol::kSessionCplane, cp::PosProtocol::kLpp, 12};
    position.locEstimate.shapeType = cp::ShapeType(2); // left as constructed: 0
    position.velocityEstimate.horizontal = {90, 12};
    expectConstructionIsTheTranslation<QJQBXLpMeasurePositionLocationInfoRspParams>(position);
    // The filtering table writes nothing for shape type 2, so the zero from construction stays.
    // The same input left 77 in a target that was prepared with 77.
    EXPECT_EQ(int(QJQBXLpMeasurePositionLocationInfoRspParams(position).locEstimate.shapeType), 0);

    auto measurements = std::make_unique<cp::MeasurementReport>();
    measurements->gpsMeasurements.nrOfSats = 1;
    // A non-zero count is needed for the comparison to include the GANSS blocks as well.
    measurements->ganssMeasurements.ganssMeasurementsCount = 1;
    measurements->moreGanssMeasurements = 1;
    expectConstructionIsTheTranslation<QJQBXLpMeasurePositionMeasurementsRspShortParams>(*measurements);

    auto assistance = std::make_unique<cp::AssistanceNeededReport>();
    assistance->instance = 1;
    assistance->assistanceRequest.aidMask = 0x1FF;
    expectConstructionIsTheTranslation<QJQBXLpMeasurePositionAssistanceRequestRspParams>(*assistance);

    const cp::GnssAbortCnfParams abort{1, cp::PosProtocol::kCdma, cp::SessionProtocol::kSessionModem, 9};
    expectConstructionIsTheTranslation<QJQBXLpGnssAbortCnfParams>(abort);
    const QJQBXLpGnssAbortCnfParams record(abort);
    // The same input left 0x77777777 here in a filled target; construction clears the field, and
    // the translation then does not touch it.
    EXPECT_EQ(copyOf(record.notSent), 0u);
    EXPECT_EQ(copyOf(record.sessionId), 9u);
}

} // namespace
