/*
 * Fixes the bytes of the records that pass between the daemon and the baseband: the indications
 * and responses it reads and the requests it sends. Small structs nest in larger ones, such as the
 * session in the head of three answers or sixteen satellite elements in an assistance record.
 * Incoming records are plain data that the translator copies out member by member; the four
 * answers go the other way, through constructors that zero the record and translate into it.
 * Nothing between the pack push and pop gets implicit padding, so a struct added there must spell
 * out its own.
 */
#pragma once
// The records of the baseband positioning interface that the daemon reads: explicit byte layouts,
// packed, little-endian as the baseband sends them (the daemon runs little-endian), each with its size
// checked, so that a record is exactly the bytes of its message's fields in order. Members the daemon
// does not read keep their place as `unused...` or reserved bytes.
#include "Daemon/Positioning/GPS/TESSEL/QJTesselEnums.h"

#include <cstdint>

namespace gnss::Emergency::Cplane {
// Declaring these is enough, because the constructors below take them by reference; a user of this
// header needs the full daemon-side definitions only to build such a report.
struct PositionReport;
struct MeasurementReport;
struct AssistanceNeededReport;
struct GnssAbortCnfParams;
} // namespace gnss::Emergency::Cplane

// The four answers the daemon sends are also made from their daemon-side record: the constructor is the
// translation (QJTesselTranslator::translate) into a zeroed record. Default construction stays trivial,
// so `Record r{}` is all zeros as before.
#pragma pack(push, 1)

struct QBXLpSessionInfo {
    // The enum types take four bytes each, so 4 + 4 + 4 gives the asserted 12. A change in an
    // enum's underlying type therefore stops the build instead of shifting the fields behind it.
    QBXLpSessionProtocol sessionProtocol;
    QBXLpPosProtocol posProtocol;
    uint32_t sessionId;
};
static_assert(sizeof(QBXLpSessionInfo) == 12);

// Indication 5: the network's measure-position request (24 fields).
struct QJQBXLpMeasurePositionReqParams {
    // Members follow each other without gaps and so land on unaligned offsets: interval is at 4,
    // method at 6, sessionProtocol at 13. That is why the translator copies an enum member into a
    // local before it passes an address on.
    uint32_t instance;
    uint16_t interval;
    QBXLpMethodType method;
    uint16_t responseTime;
    uint8_t horizontalAccuracy;
    QBXLpSessionProtocol sessionProtocol; // not carried into the daemon's request
    int32_t velocityRequested;
    int32_t unused1;
    uint8_t horizontalConfidence;
    uint8_t verticalAccuracy;
    uint8_t verticalConfidence;
    int32_t unused2;
    int32_t verticalRequested;
    int32_t assistanceAvailability;
    uint16_t requestedGnss;
    int32_t unused3;
    int32_t unused4;
    // This member and additionalInfo are held as plain integers and not copied by the translator.
    // They must stay, since the members after them are found by offset: locCoordinateTypeAllowed
    // is at 58.
    int32_t environment;    // QBXLpEnvironment
    int32_t additionalInfo; // QBXLpAdditionalInfo
    uint8_t locCoordinateTypeAllowed;
    uint8_t velocityTypes;
    uint8_t reportAmount;
    // Starts at offset 61, with sessionId at 65, which closes the record at 69.
    QBXLpPosProtocol posProtocol;
    uint32_t sessionId;
};
static_assert(sizeof(QJQBXLpMeasurePositionReqParams) == 69);

// Indication 4.
struct QJQBXLpResetDataReqParams {
    uint32_t instance;
    int32_t reset;
    QBXLpPosProtocol posProtocol;
};
static_assert(sizeof(QJQBXLpResetDataReqParams) == 12);

// Indication 16: the positioning protocol comes before the session protocol.
struct QJQBXLpGnssAbortReqParams {
    uint32_t instance;
    // QBXLpSessionInfo cannot be embedded here. It has the two protocols the other way round, so
    // it would swap them while the size stayed 16, and the assertion would not notice.
    QBXLpPosProtocol posProtocol;
    QBXLpSessionProtocol sessionProtocol;
    uint32_t sessionId;
};
static_assert(sizeof(QJQBXLpGnssAbortReqParams) == 16);

// Indication 29.
struct QJQBXLpDiscardedPosSessionIndParams {
    uint32_t instance;
    QBXLpSessionInfo sessionInfo;
    QBXLpDiscardedPosMsgType msgType;
};
static_assert(sizeof(QJQBXLpDiscardedPosSessionIndParams) == 20);

// Indication 28.
struct QJQBXLpPosLocationRequestStatusIndParams {
    uint32_t instance;
    QBXLpSessionInfo sessionInfo;
    uint32_t positionMethodBitmap;
    QBXLpLocationRequestStatus status;
};
static_assert(sizeof(QJQBXLpPosLocationRequestStatusIndParams) == 24);

// The IS-801 location of indication 31: the daemon reads the position, its uncertainty and the fix
// type; the velocity, clock and height members that follow are not read.
struct QBXLpIs801LocationInd {
    uint32_t latitude;
    uint32_t longitude;
    uint8_t locUncAng;
    uint8_t locUncA;
    uint8_t locUncP;
    QBXLpFixType fixType;
    // The members before this take 4 + 4 + 3 + 4 = 15 bytes, and these 33 fill the record up to
    // 48. To read one of them, split this array and keep the total.
    uint8_t notRead[33];
};
static_assert(sizeof(QBXLpIs801LocationInd) == 48);

// Indication 31: 4 + 12 + 4 + 48 = 68 bytes. The location is always part of the layout, and the
// translator copies it whatever the status says, so only the status tells a consumer how to take
// it.
struct QBXMsLpPosIs801GpsLocationIndCbParam {
    uint32_t instance;
    QBXLpSessionInfo sessionInfo;
    QBXLpIs801LocationIndStatus status;
    QBXLpIs801LocationInd location;
};
static_assert(sizeof(QBXMsLpPosIs801GpsLocationIndCbParam) == 68);

// The acknowledgements of the daemon's requests (responses 33, 34, 36, 37 and 42).
struct QJQBXLpResponseAck {
    uint32_t instance;
    // Handed to the daemon as the number it is; no table checks or changes it.
    uint32_t ack;
    QBXLpSessionInfo sessionInfo;
};
static_assert(sizeof(QJQBXLpResponseAck) == 20);
// Response 37 has no acknowledgement word, so it is four bytes shorter than QJQBXLpResponseAck.
// Read through that layout, its sessionProtocol would be taken for the acknowledgement.
struct QJQBXLpGnssAbortCnfAck {
    uint32_t instance;
    QBXLpSessionInfo sessionInfo;
};
static_assert(sizeof(QJQBXLpGnssAbortCnfAck) == 16);
// Response 42 names no session. The translator passes on ack alone and does not read the first
// word.
struct QJQBXMsCellTimeStampAck {
    uint32_t first;
    uint32_t ack;
};
static_assert(sizeof(QJQBXMsCellTimeStampAck) == 8);

// Indication 32: the oscillator's LTL data (24 fields).
struct QBXXccLtlIndCb {
    // The translator reports success for 0 and failure for any other value.
    int32_t result;
    int32_t infoType; // QBXXccLtlInfoType
    // The coefficients are declared from c5 down to c0 because they arrive in that order. Sorting
    // them would exchange their values while the size stayed 893.
    int32_t c5, c4, c3, c2, c1, c0;
    uint32_t ltlCleanupFactor, hwId, clockId, ltlUpdateCount, ltlCleanupCount;
    // The 52 bytes before this, 540 here and 270 in sCurveHistory put coeffCalibrated at offset
    // 862. The translator loops over the daemon's arrays, so the lengths here must not fall below
    // theirs.
    int32_t sCurveVal[135];
    uint16_t sCurveHistory[135];
    int32_t coeffCalibrated;
    int16_t refTemp;
    int16_t correctionFactor[8];
    uint8_t prodVersion;
    uint8_t postCalVersion;
    int16_t unused1;
    uint8_t unused2;
    uint16_t adcGain;
    uint16_t adcOffset;
};
static_assert(sizeof(QBXXccLtlIndCb) == 893);

// Clock control (XCC) and LTL requests and answers, and the radio-signal and cell time-stamp requests.
struct QBXXccClockControlReqParams {
    uint32_t reserved; // 0
    uint32_t timeout;  // 0 asks for disabling
};
static_assert(sizeof(QBXXccClockControlReqParams) == 8);
struct QBXXccClockControlIndCbParams {
    uint32_t indType; // rspType in a response
    uint32_t refClkStatus;
    int32_t refClockState;
    uint32_t modemConnected;
    int16_t freqErrorPpb;
    int16_t freqQual;
    uint32_t peripheral;
};
static_assert(sizeof(QBXXccClockControlIndCbParams) == 24);
using QBXXccClockControlRspCbParams = QBXXccClockControlIndCbParams;
struct QBXXccLtlReq {
    uint32_t reserved; // 0
    int32_t infoType;  // GnssHal::ExtensionsAlder::LtlInfoType
};
static_assert(sizeof(QBXXccLtlReq) == 8);
struct QBXXccLtlRspCb {
    int32_t statusCode;
};
static_assert(sizeof(QBXXccLtlRspCb) == 4);
struct QJQBXNetSingleShotRadioSignalReportingReqParam {
    uint32_t instance;
    uint32_t reserved; // 0, not sent
};
static_assert(sizeof(QJQBXNetSingleShotRadioSignalReportingReqParam) == 8);
struct QBXMsCellTimeStampReqParam {
    uint32_t instance;
    // Holds the baseband's numbering, not the daemon's. The translator's cellTimeStampRequest
    // makes it: the daemon's 3 becomes 0, 4 becomes 1, and 0, 1 and 2 become 2.
    QBXCtsNetworkType networkType;
};
static_assert(sizeof(QBXMsCellTimeStampReqParam) == 8);

// Network assistance (indications 18, 21, 23, 24 and 30). The baseband lays these out with natural
// alignment; its padding is spelled out so that each element keeps the baseband's size.
struct QBXLpTowAssist {
    uint16_t tlmMsg;
    uint8_t satId;
    // Brings antiSpoof to offset 4. With the three bytes of pad2 the element comes to 16 bytes, so
    // the array of sixteen takes 256.
    uint8_t pad1;
    uint32_t antiSpoof;
    uint32_t alert;
    uint8_t tlmReserved;
    uint8_t pad2[3];
};
static_assert(sizeof(QBXLpTowAssist) == 16);
struct QBXLpUtranSfnGpsUncertainty {
    int32_t value;
};
static_assert(sizeof(QBXLpUtranSfnGpsUncertainty) == 4);
// The network type and the cell time data; the daemon reads only the type.
struct QBXLpCellTimeAssistance {
    QBXClsNetworkType networkType;
    uint8_t cellTimeData[744];
};
static_assert(sizeof(QBXLpCellTimeAssistance) == 748);

// Indication 24. The elements are padded inside, but the top-level fields are joined without gaps:
// 4 + 4 + 2 + 1 + 1 + 4 + 748 + 1 puts towAssist at offset 765, an odd address.
struct QJQBXLpGpsReferenceTime {
    uint32_t instance;
    uint32_t gpsTow;
    uint16_t gpsWeek;
    uint8_t gpsTimeUncertainty;
    int8_t unused;
    QBXLpUtranSfnGpsUncertainty utranSfnUncertainty; // not carried
    QBXLpCellTimeAssistance cellTimeAssistance;      // not carried
    // Only a count: all sixteen towAssist entries are present in the record and are translated,
    // whatever it says.
    uint8_t nrOfSats;
    QBXLpTowAssist towAssist[16];
    uint8_t gpsWeekCycleNumber;
};
static_assert(sizeof(QJQBXLpGpsReferenceTime) == 1022);

// Indication 23. It needs no padding: latitude falls on offset 8 and longitude on 12. Latitude is
// unsigned with the hemisphere in a byte of its own, while longitude carries its sign.
struct QJQBXLpGpsReferenceLocation {
    uint32_t instance;
    uint8_t shapeType;
    uint8_t hemisphere;
    uint16_t altitude;
    uint32_t latitude;
    int32_t longitude;
    uint8_t directionOfAlt;
    uint8_t semiMajorUncert;
    uint8_t semiMinorUncert;
    uint8_t majorAxis;
    uint8_t altUncert;
    uint8_t confidence;
};
static_assert(sizeof(QJQBXLpGpsReferenceLocation) == 22);

// The three pads each bring the next word to a multiple of four: pad1 goes from 62 to 64 for
// l2PFlag, pad2 from 69 to 72 for fitFlag, pad3 from 77 to 80 for reserved1.
struct QBXLpGpsEphemeris {
    int32_t af0, m0;
    uint32_t e, aPowerHalf;
    int32_t omegaA0, i0, w, omegaDot;
    uint16_t iodc, toc;
    int16_t af1, crs, deltaN, cuc, cus;
    uint16_t toe;
    int16_t cic, cis, crc, idot;
    uint8_t satId, ura, svHealth;
    int8_t af2;
    uint8_t satStatus, codeOnL2;
    uint8_t pad1[2];
    uint32_t l2PFlag;
    int8_t tgd;
    uint8_t pad2[3];
    uint32_t fitFlag;
    uint8_t aodo;
    uint8_t pad3[3];
    uint32_t reserved1, reserved2, reserved3, reserved4;
};
static_assert(sizeof(QBXLpGpsEphemeris) == 96);

// Indication 21. The one-byte count puts the first ephemeris at offset 5, and 5 + 16 * 96 gives
// 1541.
struct QJQBXLpGpsNavigationModel {
    uint32_t instance;
    uint8_t nrOfSats;
    QBXLpGpsEphemeris ephemeris[16];
};
static_assert(sizeof(QJQBXLpGpsNavigationModel) == 1541);

// The pad at offset 9 brings azimuth to 10. azimuthLsb and elevationLsb stay apart from azimuth
// and elevation here and in the translator; nothing joins them.
struct QBXLpGpsAcquisitionElement {
    uint16_t codePhase;
    int16_t doppler0;
    uint8_t doppler1, dopplerUncer, intCodePhase, gpsBitNumber, codePhaseSearchWindow;
    uint8_t pad;
    uint16_t azimuth;
    uint8_t elevation, satId, azimuthLsb, elevationLsb;
    QBXLpGpsDopplerUncertExt dopplerUncerExt;
};
static_assert(sizeof(QBXLpGpsAcquisitionElement) == 20);

// Indication 18. 4 + 4 + 1 + 748 puts the acquisition array at offset 757; its 16 * 20 bytes and
// the confidence byte end the record at 1078.
struct QJQBXLpGpsAcquisitionAssistance {
    uint32_t instance;
    uint32_t gpsTow;
    uint8_t nrOfSats;
    QBXLpCellTimeAssistance cellTimeAssistance; // only the network type is carried
    QBXLpGpsAcquisitionElement acquisition[16];
    uint8_t confidence;
};
static_assert(sizeof(QJQBXLpGpsAcquisitionAssistance) == 1078);

// The cell time of indication 30: an E-UTRAN part and a CDMA part, both always present.
struct QBXCtsEutranCellTime {
    uint16_t physicalCellId;
    uint8_t pad1[2];
    uint32_t earfcn;
    uint16_t sfn;
    uint8_t pad2[2];
};
struct QBXCtsCdmaCellTime {
    uint32_t towIntPart;
    uint32_t towFracPart;
    uint16_t weekNum;
    uint8_t pad[2];
    uint32_t absoluteRmsAcc;
};
struct QBXCtsCellTimeData {
    QBXCtsEutranCellTime eutran;
    QBXCtsCdmaCellTime cdma;
};
static_assert(sizeof(QBXCtsCellTimeData) == 28);
struct QBXMsCellTimeStampIndCbParam {
    uint32_t instance;
    // 0 is success here. The translator inverts this: the daemon sees 1 for 0, and 0 for anything
    // else.
    int32_t result;
    QBXCtsNetworkType networkType;
    QBXCtsCellTimeData cellTime;
};
static_assert(sizeof(QBXMsCellTimeStampIndCbParam) == 40);

// The daemon's answers to the network (requests 44, 45, 47 and 48): the instance, a word that is not
// sent, the result, the response type and the session, then the report. Bytes the translator does not
// write keep what the caller gave them.
struct QJQBXLpRspHead {
    uint32_t instance;
    uint32_t notSent;
    QBXLpResult result;
    // A single byte, so sessionInfo starts at 13 and the head ends at 25. Whatever follows the
    // head in an answer therefore starts at an odd offset.
    uint8_t responseType;
    QBXLpSessionInfo sessionInfo;
};
static_assert(sizeof(QJQBXLpRspHead) == 25);

// Seven bytes long. Both records that hold it add one pad byte after it, as in
// QBXLpGpsLocationInfo, where 64 + 7 + 1 = 72.
struct QBXLpGpsTod {
    uint32_t msec;
    uint16_t frac;
    uint8_t unc;
};
struct QBXLpGpsLocationInfo {
    uint32_t gpsTow;
    uint16_t gpsWeek;
    uint8_t gpsTimeUncertainty;
    uint8_t pad1;
    QBXLpFixType fixType;
    // Not filled by the translator: zero in a record made by the converting constructor, otherwise
    // what the caller left there. It keeps gpsTodPresent at offset 60.
    uint8_t notWritten[48];
    uint32_t gpsTodPresent;
    QBXLpGpsTod gpsTod;
    uint8_t pad2;
};
static_assert(sizeof(QBXLpGpsLocationInfo) == 72);
struct QBXLpGanssLocationInfo {
    QBXLpGnssTimeId timeId;
    uint32_t ganssTod;
    uint16_t ganssTodFrac;
    uint8_t pad1[2];
    QBXLpFixType fixType;
    // Left alone by the translator, like its counterpart in the GPS record; 16 + 104 keeps
    // referenceGnss at offset 120.
    uint8_t notWritten[104];
    uint16_t referenceGnss;
    uint8_t pad2[2];
};
static_assert(sizeof(QBXLpGanssLocationInfo) == 124);

struct QBXLpEllipsoidPoint {
    uint32_t latitude;
    int32_t longitude;
};
struct QBXLpPointUncertainCircle {
    QBXLpEllipsoidPoint point;
    uint8_t uncertainRadius;
    uint8_t pad[3];
};
struct QBXLpPointUncertainEllipse {
    QBXLpEllipsoidPoint point;
    uint8_t semiMajorAxis, semiMinorAxis, orientationAngle, confidence;
};
struct QBXLpPointAltitudeUncertainEllipsoid {
    QBXLpEllipsoidPoint point;
    uint16_t altitude;
    uint8_t semiMajorAxis, semiMinorAxis, orientationAngle, uncertainAltitude, confidence;
    uint8_t pad;
};
struct QBXLpEllipsoidArc {
    QBXLpEllipsoidPoint point;
    uint16_t innerRadius;
    uint8_t uncertainRadius, offsetAngle, includedAngle, confidence;
    uint8_t pad[2];
};
struct QBXLpPointAltitude {
    QBXLpEllipsoidPoint point;
    uint16_t altitude;
    uint8_t pad[2];
};
struct QBXLpPolygon {
    uint8_t noOfPoints;
    uint8_t pad[3];
    // Room for fifteen points whatever noOfPoints says, so the polygon always takes 4 + 15 * 8 =
    // 124 bytes.
    QBXLpEllipsoidPoint points[15];
};
// The shapes lie side by side, 12 + 12 + 16 + 16 + 8 + 12 + 124 + 4 = 204 bytes. It is not a
// union: overlapping them would break the layout. The choice of shape is carried by shapeType in
// QBXLpLocEstimate.
struct QBXLpShapeInfo {
    QBXLpPointUncertainCircle pointUncertainCircle;
    QBXLpPointUncertainEllipse pointUncertainEllipse;
    QBXLpPointAltitudeUncertainEllipsoid pointAltitudeUncertainEllipsoid;
    QBXLpEllipsoidArc ellipsoidArc;
    QBXLpEllipsoidPoint ellipsoidPoint;
    QBXLpPointAltitude pointAltitude;
    QBXLpPolygon polygon;
    uint8_t noLocation;
    uint8_t pad[3];
};
static_assert(sizeof(QBXLpShapeInfo) == 204);
struct QBXLpLocEstimate {
    QBXLpShapeType shapeType;
    QBXLpShapeInfo shape;
};
static_assert(sizeof(QBXLpLocEstimate) == 208);

struct QBXLpHorizontalVelocity {
    uint16_t bearing, horizontalSpeed;
};
struct QBXLpHorizWithVertVelocity {
    uint16_t bearing, horizontalSpeed;
    uint8_t verticalSpeed, verticalSpeedDirection;
};
struct QBXLpHorizWithUncertaintyVelocity {
    uint16_t bearing, horizontalSpeed;
    uint8_t uncertaintySpeed;
    uint8_t pad;
};
struct QBXLpHorizWithVertUncertaintyVelocity {
    uint16_t bearing, horizontalSpeed;
    uint8_t verticalSpeed, verticalSpeedDirection, horizUncertaintySpeed, vertUncertaintySpeed;
};
// Here too the variants lie side by side, 4 + 4 + 6 + 6 + 8 = 28 bytes, and velocityType carries
// the choice.
struct QBXLpVelocityEstimate {
    QBXLpVelocityType velocityType;
    QBXLpHorizontalVelocity horizontal;
    QBXLpHorizWithVertVelocity horizWithVert;
    QBXLpHorizWithUncertaintyVelocity horizWithUncertainty;
    QBXLpHorizWithVertUncertaintyVelocity horizWithVertUncertainty;
};
static_assert(sizeof(QBXLpVelocityEstimate) == 28);

// Request 45.
struct QJQBXLpMeasurePositionLocationInfoRspParams {
    // Being defaulted here, it is not user-provided, and that is what makes the empty braces zero
    // the record. Without braces a local record starts with indeterminate bytes.
    QJQBXLpMeasurePositionLocationInfoRspParams() = default;
    // Explicit, so that a report passed to an overloaded function such as pack is not turned into
    // a 457-byte record unnoticed.
    explicit QJQBXLpMeasurePositionLocationInfoRspParams(const gnss::Emergency::Cplane::PositionReport& from);
    QJQBXLpRspHead head;
    QBXLpGpsLocationInfo locationInfo;
    QBXLpGanssLocationInfo ganssLocationInfo;
    QBXLpLocEstimate locEstimate;
    QBXLpVelocityEstimate velocityEstimate;
};
static_assert(sizeof(QJQBXLpMeasurePositionLocationInfoRspParams) == 457);

// Request 47: GPS and GANSS measurements.
struct QBXLpGpsMeasurementElement {
    int16_t doppler;
    uint16_t wholeChips;
    uint16_t fracChips;
    uint8_t satelliteId;
    uint8_t cnRatio;
    uint8_t pseudoRangeRmsError;
    uint8_t pad1[3];
    QBXLpMultipathIndicator multiPath;
    uint32_t codePhase;
    uint8_t integerCodePhase;
    uint8_t pad2[3];
};
static_assert(sizeof(QBXLpGpsMeasurementElement) == 24);
// The daemon's record nests these values in smaller structs; here they are flat, and the
// translator matches them by name.
struct QBXLpGpsTimeMeasuredParams {
    QBXClsNetworkType gpsTimeMeasuredType;
    uint32_t utranGpsTimingCellFramesMs, utranGpsTimingCellFramesLs;
    uint16_t utranRefCellSfn, utranRefCellPsc, utranRoundTripTime;
    uint8_t pad1[2];
    QBXClsModemState utranModemState;
    uint32_t gpsUmtsTimeDifferenceMs, gpsUmtsTimeDifferenceLs;
    uint32_t geranBasedRefFrameMsb;
    uint8_t geranBasedGpsTowSubms;
    uint8_t pad2[3];
    uint32_t geranAssistedRefFrameMsb;
    uint8_t geranAssistedDeltaTow;
    uint8_t pad3[3];
};
static_assert(sizeof(QBXLpGpsTimeMeasuredParams) == 48);
struct QBXLpGpsMeasurements {
    uint32_t gpsTow;
    uint16_t gpsWeek;
    uint8_t gpsTimeUncertainty;
    uint8_t nrOfSats;
    QBXLpGpsMeasurementElement measurements[16];
    QBXLpGpsTimeMeasuredParams measuredTimeParams;
    uint8_t codePhaseAmbiguity;
    uint8_t pad1[3];
    uint32_t gpsTodPresent;
    QBXLpGpsTod gpsTod;
    uint8_t pad2;
};
static_assert(sizeof(QBXLpGpsMeasurements) == 456);

struct QBXLpPlmn {
    uint16_t mcc, mnc;
    uint32_t threeDigitMnc;
};
struct QBXLpCellInfo {
    uint32_t cellInfoPresent;
    uint16_t lac;
    uint8_t pad[2];
    uint32_t cellId;
    QBXLpPlmn plmn;
};
static_assert(sizeof(QBXLpCellInfo) == 20);
// The first twelve bytes are laid out like QBXCtsEutranCellTime; the members from cgiInfoPresent
// on exist only here.
struct QBXLpEutranCell {
    uint16_t physicalCellId;
    uint8_t pad1[2];
    uint32_t earfcn;
    uint16_t sfn;
    uint8_t pad2[2];
    uint32_t cgiInfoPresent;
    QBXLpPlmn plmn;
    uint32_t eutranCellId;
    uint16_t secFromFrameStart;
    uint8_t pad3[2];
    uint32_t fracSecFromFrameStart;
    int8_t frameDrift;
    uint8_t refTimeUncertainty;
    uint8_t pad4[2];
    uint32_t bsAlign;
};
static_assert(sizeof(QBXLpEutranCell) == 44);
struct QBXLpGanssTimeMeasuredParams {
    QBXClsNetworkType ganssTimeMeasuredType;
    // The 64-bit member sits at offset 4. Natural 8-byte alignment would move it to 8, so the
    // packing matters here, not only the written-out pads.
    uint64_t utranTimingOfCellFrames;
    uint16_t utranRefSfn, utranRefPsc;
    QBXLpCellInfo utranCellInfo;
    uint8_t geranRefFrameMsb;
    uint8_t pad;
    uint16_t geranRefFrameNumber;
    QBXLpCellInfo geranCellInfo;
    QBXLpEutranCell eutranTime;
};
static_assert(sizeof(QBXLpGanssTimeMeasuredParams) == 104);
struct QBXLpGanssMeasurementElement {
    int16_t doppler;
    uint8_t satelliteId;
    uint8_t cnRatio;
    uint8_t pseudoRangeRmsError;
    uint8_t pad1[3];
    QBXLpMultipathIndicator multiPath;
    uint32_t codePhase;
    uint8_t integerCodePhase;
    uint8_t carrierQualityInd;
    uint8_t pad2[2];
    uint32_t adr;
};
static_assert(sizeof(QBXLpGanssMeasurementElement) == 24);
struct QBXLpGanssMeasurementPerGanss {
    QBXLpGanssId ganssId;
    uint8_t signalId;
    uint8_t codePhaseAmbiguity;
    uint8_t measurementCount;
    uint8_t pad;
    QBXLpGanssMeasurementElement measurements[32];
};
static_assert(sizeof(QBXLpGanssMeasurementPerGanss) == 776);
struct QBXLpGanssMeasurements {
    QBXLpGnssTimeId timeId;
    uint32_t ganssTod;
    uint16_t ganssTodFrac;
    uint8_t todDelta;
    uint8_t ganssTodUncertainty;
    QBXLpGanssTimeMeasuredParams measuredTimeParams;
    uint8_t ganssMeasurementsCount;
    uint8_t pad[3];
    // Room for four constellations of 776 bytes each. When there are measurements, the translator
    // fills the first and zeroes the other three.
    QBXLpGanssMeasurementPerGanss perGanss[4];
};
static_assert(sizeof(QBXLpGanssMeasurements) == 3224);

struct QJQBXLpMeasurePositionMeasurementsRspShortParams {
    QJQBXLpMeasurePositionMeasurementsRspShortParams() = default;
    explicit QJQBXLpMeasurePositionMeasurementsRspShortParams(
        const gnss::Emergency::Cplane::MeasurementReport& from);
    QJQBXLpRspHead head;
    QBXLpGpsMeasurements gpsMeasurements;
    QBXLpGanssMeasurements ganssMeasurements;
    // Comes after 25 + 456 + 3224 = 3705 bytes, and so at an odd offset.
    uint32_t moreGanssMeasurements;
};
static_assert(sizeof(QJQBXLpMeasurePositionMeasurementsRspShortParams) == 3709);

// Request 44: the assistance the daemon still needs.
struct QBXLpGpsAssistanceRequest {
    uint16_t aidMask;
    uint16_t gWeek;
    uint8_t gToe;
    uint8_t numOfSats;
    // Fifteen satellites fit here and in iode, although the assistance records that come in hold
    // sixteen.
    uint8_t satId[15];
    uint8_t iode[15];
    uint8_t toeLimit;
    uint8_t pad;
};
static_assert(sizeof(QBXLpGpsAssistanceRequest) == 38);
struct QBXLpGanssTimeModelElem {
    uint8_t ganssToIds;
    uint8_t pad[3];
    uint32_t deltaT;
};
struct QBXLpGanssAidRequestPerGanss {
    QBXSsLcsGanssId ganssId;
    uint16_t ganssGenericAidMask;
    uint8_t ganssTimeModelInfoArrayCount;
    uint8_t pad;
    QBXLpGanssTimeModelElem ganssTimeModelInfoArray[15];
    // Spans offsets 128 to 220 and is not written by the translator, so it is zero only if the
    // record was zeroed first.
    uint8_t notCarried[92]; // data-bit assistance and navigation-model additional data
    uint8_t ganssOrbitModelId, ganssClockModelId, ganssUtcModelId, ganssAlmanacModelId;
};
static_assert(sizeof(QBXLpGanssAidRequestPerGanss) == 224);
struct QBXLpGanssAssistanceRequest {
    uint8_t ganssCommonAidMask;
    uint8_t ganssTimeReqPrefInfoArrayCount;
    uint8_t pad1[2];
    // Each entry is a four-byte enum, 32 bytes in all, and is converted on its own rather than
    // copied as a block.
    QBXSsLcsGanssId ganssTimeReqPrefInfoArray[8];
    uint32_t glonassNotOfLeapSecRequested;
    uint8_t ganssAddIonosModel;
    uint8_t ganssAidDataReqArrayCount;
    uint8_t pad2[2];
    QBXLpGanssAidRequestPerGanss ganssAidDataReqArray[8];
};
static_assert(sizeof(QBXLpGanssAssistanceRequest) == 1836);
struct QJQBXLpMeasurePositionAssistanceRequestRspParams {
    QJQBXLpMeasurePositionAssistanceRequestRspParams() = default;
    explicit QJQBXLpMeasurePositionAssistanceRequestRspParams(
        const gnss::Emergency::Cplane::AssistanceNeededReport& from);
    QJQBXLpRspHead head;
    QBXLpGpsAssistanceRequest assistanceRequest;
    QBXLpGanssAssistanceRequest ganssAssistanceRequest;
};
static_assert(sizeof(QJQBXLpMeasurePositionAssistanceRequestRspParams) == 1899);

// Request 48.
struct QJQBXLpGnssAbortCnfParams {
    QJQBXLpGnssAbortCnfParams() = default;
    explicit QJQBXLpGnssAbortCnfParams(const gnss::Emergency::Cplane::GnssAbortCnfParams& from);
    // QJQBXLpRspHead does not fit this answer: it has no result and no response type, and its
    // positioning protocol comes first, as in indication 16.
    uint32_t instance;
    uint32_t notSent;
    QBXLpPosProtocol posProtocol;
    QBXLpSessionProtocol sessionProtocol;
    uint32_t sessionId;
};
static_assert(sizeof(QJQBXLpGnssAbortCnfParams) == 20);

// Request 49 and response 38: a positioning capability, per SIM instance.
enum QBXSsLcsPositioningCapabilityType : uint32_t {};
struct QBXMsSsLcsPositioningCapabilityReqParamWithInstance {
    uint32_t instance;
    uint32_t operationType; // 0
    // The enum has no enumerators, but its underlying type is fixed, so it can hold any 32-bit
    // number by a cast.
    QBXSsLcsPositioningCapabilityType posCapsType;
    uint8_t posCapsValueLength; // 1
    uint8_t pad[3];
    uint32_t posCapsValue;
};
static_assert(sizeof(QBXMsSsLcsPositioningCapabilityReqParamWithInstance) == 20);
struct QBXMsSsLcsPositioningCapabilityRspParamWithInstance {
    uint32_t instance;
    // The result pushes operationType and all that follows four bytes further than in the request,
    // so the two structs are not interchangeable.
    uint32_t result;
    uint32_t operationType;
    uint32_t posCapsType;
    uint8_t posCapsValueLength;
    uint8_t pad[3];
    uint32_t posCapsValue;
};
static_assert(sizeof(QBXMsSsLcsPositioningCapabilityRspParamWithInstance) == 24);

// Response 41: the single-shot radio-signal report. The GSM and WCDMA parts (tags 3 and 4) are not
// read; tag 5 holds the LTE cells, of which the first lteCellCount are valid.
struct QBXNetLteCellEntry {
    uint32_t neighbour; // 0 for the serving cell
    uint16_t mcc;
    uint16_t mnc;
    uint16_t tac;
    uint8_t pad1[2];
    uint32_t cellId;
    uint32_t dlearfcn;
    uint16_t pci;
    uint8_t rsrp;
    uint8_t rsrq;
    int32_t ta;
    uint8_t notRead[20];
};
static_assert(sizeof(QBXNetLteCellEntry) == 48);
struct QBXNetLteCells {
    uint8_t lteCellCount; // 0 when LTE is not the serving radio technology
    uint8_t pad[3];
    QBXNetLteCellEntry cells[32];
};
static_assert(sizeof(QBXNetLteCells) == 1540);
struct QJQBXNetSingleShotRadioSignalReportingRspParam {
    uint32_t instance;
    // Kept as raw bytes only to hold the place: 4 + 580 + 1156 puts lte at offset 1740.
    uint8_t gsm[580];
    uint8_t wcdma[1156];
    QBXNetLteCells lte;
};
static_assert(sizeof(QJQBXNetSingleShotRadioSignalReportingRspParam) == 3280);

#pragma pack(pop)
