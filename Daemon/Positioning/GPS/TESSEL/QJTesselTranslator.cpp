#include "Daemon/Positioning/GPS/TESSEL/QJTesselTranslator.h"

#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Platform/Log/PVAssert.h"

#include <cstddef>

namespace QJTesselTranslator {
namespace {

struct Pair {
    int32_t from, to;
};

// What a value outside a table does to the target.
enum class Miss {
    Keep,       // left as it was, silently
    KeepFault,  // left as it was, a fault line
    WriteError, // the value itself written, an error line
    Sentinel,   // 2147483647 written, an error line
    Fallback,   // the table's fallback written, silently
};

template <class From, class To, size_t N>
void convert(const From* from, To* to, const Pair (&table)[N], Miss miss, int32_t fallback = 0) {
    PV_ASSERT(from);
    PV_ASSERT(to);
    const int32_t value = int32_t(*from);
    for (const Pair& pair : table) {
        if (pair.from == value) {
            *to = To(pair.to);
            return;
        }
    }
    switch (miss) {
    case Miss::Keep:
        return;
    case Miss::KeepFault:
        SATD_LOG_FAULT("Unhandled enum value,%{public}d", value);
        return;
    case Miss::WriteError:
        SATD_LOG_ERROR("Unhandled enum value,%{public}d", value);
        *to = To(value);
        return;
    case Miss::Sentinel:
        SATD_LOG_ERROR("Unhandled enum value,%{public}d", value);
        *to = To(kQBXEnumInvalid);
        return;
    case Miss::Fallback:
        *to = To(fallback);
        return;
    }
}

constexpr Pair kIdentity2[] = {{0, 0}, {1, 1}};
constexpr Pair kIdentity3[] = {{0, 0}, {1, 1}, {2, 2}};
constexpr Pair kIdentity4[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
constexpr Pair kIdentity5[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};
constexpr Pair kIdentity6[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
constexpr Pair kIdentity7[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}};

// Incoming.
constexpr Pair kClsNetworkIn[] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
constexpr Pair kDopplerExtIn[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {254, 255}, {255, 255}};
constexpr Pair kCtsNetworkIn[] = {{0, 3}, {1, 4}, {2, 0}, {kQBXEnumInvalid, 0}};

// Outgoing.
constexpr Pair kGnssTimeIdOut[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 255}};
constexpr Pair kClsNetworkOut[] = {{0, 3}, {1, 0}, {2, 1}, {3, 2}, {4, 3}};
constexpr Pair kModemStateOut[] = {{-1, 2}, {0, 0}, {1, 1}, {2, 2}};
constexpr Pair kShapeTypeOut[] = {{0, 0}, {1, 1}, {3, 3}, {5, 5}, {8, 8}, {9, 9}, {10, 10}, {255, 255}};
constexpr Pair kVelocityTypeOut[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {255, 255}};
constexpr Pair kCtsNetworkOut[] = {{0, 2}, {1, 2}, {2, 2}, {3, 0}, {4, 1}};

} // namespace

void translate(const QBXLpSessionProtocol* from, cp::SessionProtocol* to) {
    convert(from, to, kIdentity4, Miss::KeepFault);
}
void translate(const QBXLpPosProtocol* from, cp::PosProtocol* to) {
    convert(from, to, kIdentity4, Miss::WriteError);
}
void translate(const QBXLpMethodType* from, cp::MethodType* to) {
    convert(from, to, kIdentity3, Miss::KeepFault);
}
void translate(const QBXClsNetworkType* from, cp::ClsNetworkType* to) {
    convert(from, to, kClsNetworkIn, Miss::KeepFault);
}
void translate(const QBXLpGpsDopplerUncertExt* from, cp::GpsDopplerUncMpsExt* to) {
    convert(from, to, kDopplerExtIn, Miss::KeepFault);
}
void translate(const QBXLpIs801LocationIndStatus* from, cp::Is801LocationIndStatus* to) {
    convert(from, to, kIdentity2, Miss::KeepFault);
}
void translate(const QBXLpFixType* from, cp::Is801FixType* to) {
    convert(from, to, kIdentity2, Miss::KeepFault);
}
void translate(const QBXLpDiscardedPosMsgType* from, cp::DiscardedPosMsgType* to) {
    convert(from, to, kIdentity7, Miss::KeepFault);
}
void translate(const QBXLpLocationRequestStatus* from, cp::LocationRequestStatus* to) {
    convert(from, to, kIdentity2, Miss::KeepFault);
}
void translate(const QBXCtsNetworkType* from, cp::ClsNetworkType* to) {
    convert(from, to, kCtsNetworkIn, Miss::Keep);
}

void translate(const cp::SessionProtocol* from, QBXLpSessionProtocol* to) {
    convert(from, to, kIdentity4, Miss::Sentinel);
}
void translate(const cp::PosProtocol* from, QBXLpPosProtocol* to) {
    convert(from, to, kIdentity4, Miss::Sentinel);
}
void translate(const cp::FixType* from, QBXLpFixType* to) {
    convert(from, to, kIdentity2, Miss::Sentinel);
}
void translate(const cp::LcsGanssId* from, QBXSsLcsGanssId* to) {
    convert(from, to, kIdentity5, Miss::Sentinel);
}
void translate(const cp::GnssTimeId* from, QBXLpGnssTimeId* to) {
    convert(from, to, kGnssTimeIdOut, Miss::Keep);
}
void translate(const cp::ClsNetworkType* from, QBXClsNetworkType* to) {
    convert(from, to, kClsNetworkOut, Miss::Keep);
}
void translate(const cp::ClsModemState* from, QBXClsModemState* to) {
    convert(from, to, kModemStateOut, Miss::Keep);
}
void translate(const cp::ShapeType* from, QBXLpShapeType* to) {
    convert(from, to, kShapeTypeOut, Miss::Keep);
}
void translate(const cp::VelocityType* from, QBXLpVelocityType* to) {
    convert(from, to, kVelocityTypeOut, Miss::Keep);
}
void translate(const cp::MultipathIndicator* from, QBXLpMultipathIndicator* to) {
    convert(from, to, kIdentity5, Miss::Keep);
}
void translate(const cp::GanssId* from, QBXLpGanssId* to) {
    convert(from, to, kIdentity6, Miss::Keep);
}
void translate(const cp::ClsNetworkType* from, QBXCtsNetworkType* to) {
    convert(from, to, kCtsNetworkOut, Miss::Fallback, 0);
}
void translate(const cp::ErrorCodes* from, QBXLpResult* to) {
    PV_ASSERT(from);
    PV_ASSERT(to);
    *to = QBXLpResult(int32_t(*from));
}

namespace {
// Packed members are copied out before their address is taken.
template <class From, class To> void value(From from, To* to) {
    translate(&from, to);
}
template <class Ack, class To> void responseAck(const Ack* from, To* to) {
    PV_ASSERT(from);
    PV_ASSERT(to);
    to->ack = from->ack;
    const QBXLpSessionInfo session = from->sessionInfo;
    translate(&session, &to->sessionInfo);
    to->instance = from->instance;
}
} // namespace

void translate(const QBXLpSessionInfo* from, cp::SessionInfo* to) {
    PV_ASSERT(from);
    PV_ASSERT(to);
    value(from->sessionProtocol, &to->sessionProtocol);
    value(from->posProtocol, &to->posProtocol);
    to->sessionId = from->sessionId;
}

void translate(const QJQBXLpMeasurePositionReqParams* from, cp::PositionRequestFromModem* to) {
    PV_ASSERT(from);
    PV_ASSERT(to);
    to->interval = from->interval;
    value(from->method, &to->method);
    to->responseTime = from->responseTime;
    to->horizontalAccuracy = from->horizontalAccuracy;
    to->velocityRequested = uint32_t(from->velocityRequested);
    to->horizontalConfidence = from->horizontalConfidence;
    to->verticalAccuracy = from->verticalAccuracy;
    to->verticalConfidence = from->verticalConfidence;
    to->verticalRequested = uint32_t(from->verticalRequested);
    to->assistanceAvailability = uint32_t(from->assistanceAvailability);
    to->requestedGnss = from->requestedGnss;
    to->locCoordinateTypeAllowed = from->locCoordinateTypeAllowed;
    to->velocityTypes = from->velocityTypes;
    to->reportAmount = from->reportAmount;
    value(from->posProtocol, &to->posProtocol);
    to->sessionId = from->sessionId;
    to->instance = from->instance;
}

void translate(const QJQBXLpResetDataReqParams* from, cp::ResetDataReqParams* to) {
    PV_ASSERT(from);
    PV_ASSERT(to);
    to->reset = from->reset;
    value(from->posProtocol, &to->posProtocol);
    to->instance = from->instance;
}

void translate(const QJQBXLpGnssAbortReqParams* from, cp::GnssAbortReqParams* to) {
    PV_ASSERT(from);
    PV_ASSERT(to);
    value(from->posProtocol, &to->posProtocol);
    value(from->sessionProtocol, &to->sessionProtocol);
    to->sessionId = from->sessionId;
    to->instance = from->instance;
}

void translate(const QJQBXLpDiscardedPosSessionIndParams* from, cp::DiscardedPosSessionIndParams* to) {
    PV_ASSERT(from);
    PV_ASSERT(to);
    value(from->sessionInfo, &to->sessionInfo);
    value(from->msgType, &to->msgType);
    to->instance = from->instance;
}

void translate(const QJQBXLpPosLocationRequestStatusIndParams* from,
               cp::PosLocationRequestStatusIndParams* to) {
    PV_ASSERT(from);
    PV_ASSERT(to);
    value(from->sessionInfo, &to->sessionInfo);
    to->positionMethodBitmap = from->positionMethodBitmap;
    value(from->status, &to->locationRequestStatus);
    to->instance = from->instance;
}

void translate(const QBXMsLpPosIs801GpsLocationIndCbParam* from, cp::PosIs801GpsLocationIndParams* to) {
    PV_ASSERT(from);
    PV_ASSERT(to);
    value(from->sessionInfo, &to->sessionInfo);
    value(from->status, &to->status);
    to->latitude = from->location.latitude;
    to->longitude = from->location.longitude;
    to->locUncAng = from->location.locUncAng;
    to->locUncA = from->location.locUncA;
    to->locUncP = from->location.locUncP;
    value(from->location.fixType, &to->fixType);
    to->instance = from->instance;
}

void translate(const QJQBXLpGnssAbortCnfAck* from, cp::GnssAbortCnfAckCbParams* to) {
    PV_ASSERT(from);
    PV_ASSERT(to);
    value(from->sessionInfo, &to->sessionInfo);
    to->instance = from->instance;
}

void translate(const QJQBXLpResponseAck* from, cp::MeasurePositionMeasurementsRspAckCbParams* to) {
    responseAck(from, to);
}
void translate(const QJQBXLpResponseAck* from, cp::MeasurePositionLocationInfoRspAckCbParams* to) {
    responseAck(from, to);
}
void translate(const QJQBXLpResponseAck* from, cp::MeasurePositionAssistanceRequestRspAckCbParams* to) {
    responseAck(from, to);
}

void translate(const QJQBXMsCellTimeStampAck* from, cp::CellFTAssistanceRequestAckCb* to) {
    to->instance = 0;
    to->ack = from->ack;
}

void translate(const QBXXccLtlIndCb* from, GnssHal::ExtensionsAlder::LtlInfo* to) {
    to->success = from->result == 0;
    to->infoType = GnssHal::ExtensionsAlder::LtlInfoType(from->infoType);
    to->c5 = from->c5;
    to->c4 = from->c4;
    to->c3 = from->c3;
    to->c2 = from->c2;
    to->c1 = from->c1;
    to->c0 = from->c0;
    to->coeffCalibrated = from->coeffCalibrated != 0;
    to->refTemp = from->refTemp;
    to->ltlCleanupFactor = from->ltlCleanupFactor;
    to->hwId = from->hwId;
    to->clockId = from->clockId;
    to->ltlUpdateCount = from->ltlUpdateCount;
    to->ltlCleanupCount = from->ltlCleanupCount;
    for (size_t i = 0; i < to->sCurveVal.size(); ++i)
        to->sCurveVal[i] = from->sCurveVal[i];
    for (size_t i = 0; i < to->sCurveHistory.size(); ++i)
        to->sCurveHistory[i] = from->sCurveHistory[i];
    for (size_t i = 0; i < to->correctionFactor.size(); ++i)
        to->correctionFactor[i] = from->correctionFactor[i];
    to->prodVersion = from->prodVersion;
    to->postCalVersion = from->postCalVersion;
    to->adcGain = from->adcGain;
    to->adcOffset = from->adcOffset;
}

void translate(const QBXLpTowAssist* from, cp::TowAssistFromModem* to) {
    PV_ASSERT(from);
    PV_ASSERT(to);
    to->tlmMsg = from->tlmMsg;
    to->satId = from->satId;
    to->antiSpoof = from->antiSpoof;
    to->alert = from->alert;
    to->tlmReserved = from->tlmReserved;
}

void translate(const QBXLpGpsEphemeris* from, cp::GpsEphemerisFromModem* to) {
    PV_ASSERT(from);
    PV_ASSERT(to);
    to->af0 = from->af0;
    to->m0 = from->m0;
    to->e = from->e;
    to->aPowerHalf = from->aPowerHalf;
    to->omegaA0 = from->omegaA0;
    to->i0 = from->i0;
    to->w = from->w;
    to->omegaDot = from->omegaDot;
    to->iodc = from->iodc;
    to->toc = from->toc;
    to->af1 = from->af1;
    to->crs = from->crs;
    to->deltaN = from->deltaN;
    to->cuc = from->cuc;
    to->cus = from->cus;
    to->toe = from->toe;
    to->cic = from->cic;
    to->cis = from->cis;
    to->crc = from->crc;
    to->idot = from->idot;
    to->satId = from->satId;
    to->ura = from->ura;
    to->svHealth = from->svHealth;
    to->af2 = from->af2;
    to->satStatus = from->satStatus;
    to->codeOnL2 = from->codeOnL2;
    to->l2PFlag = from->l2PFlag;
    to->tgd = from->tgd;
    to->fitFlag = from->fitFlag;
    to->aodo = from->aodo;
    to->reserved1 = from->reserved1;
    to->reserved2 = from->reserved2;
    to->reserved3 = from->reserved3;
    to->reserved4 = from->reserved4;
}

void translate(const QBXLpGpsAcquisitionElement* from, cp::GpsAcqElementFromModem* to) {
    PV_ASSERT(from);
    PV_ASSERT(to);
    to->codePhase = from->codePhase;
    to->doppler0 = from->doppler0;
    to->doppler1 = from->doppler1;
    to->dopplerUncer = from->dopplerUncer;
    to->intCodePhase = from->intCodePhase;
    to->gpsBitNumber = from->gpsBitNumber;
    to->codePhaseSearchWindow = from->codePhaseSearchWindow;
    to->azimuth = from->azimuth;
    to->elevation = from->elevation;
    to->satId = from->satId;
    to->azimuthLsb = from->azimuthLsb;
    to->elevationLsb = from->elevationLsb;
    value(from->dopplerUncerExt, &to->dopplerUncerExt);
}

namespace {
// Every element of a fixed array, the used and the unused alike.
template <class From, size_t N, class To, size_t M>
void elements(const From (&from)[N], std::array<To, M>& to) {
    static_assert(N == M);
    for (size_t i = 0; i < N; ++i) {
        const From element = from[i];
        translate(&element, &to[i]);
    }
}
} // namespace

void translate(const QJQBXLpGpsReferenceTime* from, const QBXLpSessionInfo* fromSession,
               cp::GpsReferenceTimeFromModem* to) {
    PV_ASSERT(from);
    PV_ASSERT(fromSession);
    PV_ASSERT(to);
    to->gpsTow = from->gpsTow;
    to->gpsWeek = from->gpsWeek;
    to->gpsTimeUncertainty = from->gpsTimeUncertainty;
    to->nrOfSats = from->nrOfSats;
    elements(from->towAssist, to->towAssist);
    to->gpsWeekCycleNumber = from->gpsWeekCycleNumber;
    translate(fromSession, &to->sessionInfo);
    to->instance = from->instance;
}

void translate(const QJQBXLpGpsReferenceLocation* from, const QBXLpSessionInfo* fromSession,
               cp::ReferenceLocationFromModem* to) {
    PV_ASSERT(from);
    PV_ASSERT(fromSession);
    PV_ASSERT(to);
    to->shapeType = from->shapeType;
    to->hemisphere = from->hemisphere;
    to->altitude = from->altitude;
    to->latitude = from->latitude;
    to->longitude = from->longitude;
    to->directionOfAlt = from->directionOfAlt;
    to->semiMajorUncert = from->semiMajorUncert;
    to->semiMinorUncert = from->semiMinorUncert;
    to->majorAxis = from->majorAxis;
    to->altUncert = from->altUncert;
    to->confidence = from->confidence;
    translate(fromSession, &to->sessionInfo);
    to->instance = from->instance;
}

void translate(const QJQBXLpGpsNavigationModel* from, const QBXLpSessionInfo* fromSession,
               cp::GpsNavigationModelFromModem* to) {
    PV_ASSERT(from);
    PV_ASSERT(fromSession);
    PV_ASSERT(to);
    to->nrOfSats = from->nrOfSats;
    elements(from->ephemeris, to->ephemeris);
    translate(fromSession, &to->sessionInfo);
    to->instance = from->instance;
}

void translate(const QJQBXLpGpsAcquisitionAssistance* from, const QBXLpSessionInfo* fromSession,
               cp::GpsAcqAssistanceFromModem* to) {
    PV_ASSERT(from);
    PV_ASSERT(fromSession);
    PV_ASSERT(to);
    to->gpsTow = from->gpsTow;
    to->nrOfSats = from->nrOfSats;
    value(from->cellTimeAssistance.networkType, &to->cellTimeAssistance.cellTimeAssistanceType);
    elements(from->acquisition, to->acquisition);
    to->confidence = from->confidence;
    translate(fromSession, &to->sessionInfo);
    to->instance = from->instance;
}

void translate(const QBXMsCellTimeStampIndCbParam& from, cp::CellFTAssistanceFromModem& to) {
    to.result = from.result == 0 ? 1 : 0; // gnss::Result kSuccess, kDropped
    value(from.networkType, &to.networkType);
    to.cellTime.eutranTime.physicalCellId = from.cellTime.eutran.physicalCellId;
    to.cellTime.eutranTime.earfcn = from.cellTime.eutran.earfcn;
    to.cellTime.eutranTime.sfnk = from.cellTime.eutran.sfn;
    to.cellTime.cdmaTime.cdmaTow.intPart = from.cellTime.cdma.towIntPart;
    to.cellTime.cdmaTime.cdmaTow.fracPart = from.cellTime.cdma.towFracPart;
    to.cellTime.cdmaTime.weekNum = from.cellTime.cdma.weekNum;
    to.cellTime.cdmaTime.absoluteRmsAcc = from.cellTime.cdma.absoluteRmsAcc;
    to.instance = from.instance;
}

} // namespace QJTesselTranslator
