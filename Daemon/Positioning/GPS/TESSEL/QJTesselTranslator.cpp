/*
 * Converts between the baseband's packed records and the daemon's control-plane records, in both
 * directions, through translate overloads chosen by the pair of types. Enums with a table go
 * through convert, where each overload's Miss value decides what an unlisted number does; structs
 * are copied member by member and call the overloads of their parts. Numbers are not scaled, and
 * on the way out they are narrowed by plain casts. Nothing is remembered between calls. Members
 * that are not written keep what the target held, so the answer constructors at the end zero their
 * record before translating.
 */
#include "Daemon/Positioning/GPS/TESSEL/QJTesselTranslator.h"

#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Platform/Log/PVAssert.h"

#include <cstddef>
#include <cstring>

namespace QJTesselTranslator {

// A null argument is a broken invariant, which names the translation ("translate"), not its overload.
#define TRANSLATE_ASSERT(cond)                                                                               \
    do {                                                                                                     \
        if (__builtin_expect(!(cond), 0))                                                                    \
            PVAssertFail(__FILE__, __LINE__, "translate", #cond);                                            \
    } while (0)

namespace {

// One row of a conversion table. Both sides are plain integers, so the same table type serves
// every pair of enums, and one table can serve several pairs.
struct Pair {
    int32_t from, to;
};

// What a value outside a table does to the target.
enum class Miss {
    // With this policy and KeepFault the result depends on what the target held before the call,
    // so the caller must have given it a usable value.
    Keep,       // left as it was, silently
    KeepFault,  // left as it was, a fault line
    WriteError, // the value itself written, an error line
    Sentinel,   // 2147483647 written, an error line
    Fallback,   // the table's fallback written, silently
};

// signature: the translate overload's, which the legacy lines carry.
template <class From, class To, size_t N>
void convert(const char* signature, const From* from, To* to, const Pair (&table)[N], Miss miss,
             int32_t fallback = 0) {
    // Checked before the first dereference below, so the failed condition is reported as an
    // assertion.
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    // The lookup is done in signed 32 bits. An unsigned value of 4294967295 is therefore compared
    // as -1, while 2147483647 still fits unchanged.
    const int32_t value = int32_t(*from);
    // A linear search in which the first matching row wins. Several rows may share a target, as
    // 254 and 255 do in kDopplerExtIn, but a repeated source would make the later row dead.
    for (const Pair& pair : table) {
        if (pair.from == value) {
            *to = To(pair.to);
            return;
        }
    }
    // Reached only when no row matched. There is no default case, so a policy added to Miss
    // without a case here would write nothing and log nothing.
    switch (miss) {
    case Miss::Keep:
        return;
    // The log line is the only trace of the miss; the caller gets no return value that tells it
    // the target is unchanged.
    case Miss::KeepFault:
        SATD_LOG_FOR(signature, kPVLogTypeFault, 0, "Unhandled enum value,%{public}d", value);
        return;
    case Miss::WriteError:
        SATD_LOG_FOR(signature, kPVLogTypeError, 0, "Unhandled enum value,%{public}d", value);
        *to = To(value);
        return;
    // The outgoing side must not pass an unknown number off as a valid one, so the baseband gets
    // the invalid value and the log gets the original.
    case Miss::Sentinel:
        SATD_LOG_FOR(signature, kPVLogTypeError, 0, "Unhandled enum value,%{public}d", value);
        *to = To(kQBXEnumInvalid);
        return;
    case Miss::Fallback:
        *to = To(fallback);
        return;
    }
}

// The identity tables change nothing; they are range checks. With kIdentity4, 0 to 3 pass as they
// are and 4 is handled by the overload's Miss policy. An enum that gains a value needs a longer
// table.
constexpr Pair kIdentity2[] = {{0, 0}, {1, 1}};
constexpr Pair kIdentity3[] = {{0, 0}, {1, 1}, {2, 2}};
constexpr Pair kIdentity4[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
constexpr Pair kIdentity5[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};
constexpr Pair kIdentity6[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
constexpr Pair kIdentity7[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}};

// Incoming.
constexpr Pair kClsNetworkIn[] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
// 254 and 255 both become 255. There is a gap from 4 to 253, and a value in it is a miss.
constexpr Pair kDopplerExtIn[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {254, 255}, {255, 255}};
// The baseband's invalid value is listed, so it becomes 0 instead of counting as a miss. Other
// unlisted numbers leave the target alone.
constexpr Pair kCtsNetworkIn[] = {{0, 3}, {1, 4}, {2, 0}, {kQBXEnumInvalid, 0}};

// Outgoing.
constexpr Pair kGnssTimeIdOut[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 255}};
// Undoes kClsNetworkIn: 0 came in as 1 and goes out as 0, 3 came in as 0 and goes out as 3. The
// daemon's 4 has no incoming counterpart and also goes out as 3.
constexpr Pair kClsNetworkOut[] = {{0, 3}, {1, 0}, {2, 1}, {3, 2}, {4, 3}};
// The daemon's -1 shares the target 2 with its own 2, so the baseband cannot tell them apart.
constexpr Pair kModemStateOut[] = {{-1, 2}, {0, 0}, {1, 1}, {2, 2}};
// The numbers have gaps: 2, 4, 6 and 7 are misses, as is anything from 11 to 254. A plain range
// check would let them through.
constexpr Pair kShapeTypeOut[] = {{0, 0}, {1, 1}, {3, 3}, {5, 5}, {8, 8}, {9, 9}, {10, 10}, {255, 255}};
constexpr Pair kVelocityTypeOut[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {255, 255}};
// Undoes kCtsNetworkIn for 3 and 4, which go out as 0 and 1. The daemon's 0, 1 and 2 all become 2.
constexpr Pair kCtsNetworkOut[] = {{0, 2}, {1, 2}, {2, 2}, {3, 0}, {4, 1}};

} // namespace

// __PRETTY_FUNCTION__ is expanded here and not inside convert, so that a log line names this
// overload instead of the shared template.
void translate(const QBXLpSessionProtocol* from, cp::SessionProtocol* to) {
    convert(__PRETTY_FUNCTION__, from, to, kIdentity4, Miss::KeepFault);
}
// The only incoming table conversion that writes an unlisted value: a protocol number of 7 reaches
// the daemon as 7, with an error line, instead of leaving an older protocol in place.
void translate(const QBXLpPosProtocol* from, cp::PosProtocol* to) {
    convert(__PRETTY_FUNCTION__, from, to, kIdentity4, Miss::WriteError);
}
void translate(const QBXLpMethodType* from, cp::MethodType* to) {
    convert(__PRETTY_FUNCTION__, from, to, kIdentity3, Miss::KeepFault);
}
void translate(const QBXClsNetworkType* from, cp::ClsNetworkType* to) {
    convert(__PRETTY_FUNCTION__, from, to, kClsNetworkIn, Miss::KeepFault);
}
void translate(const QBXLpGpsDopplerUncertExt* from, cp::GpsDopplerUncMpsExt* to) {
    convert(__PRETTY_FUNCTION__, from, to, kDopplerExtIn, Miss::KeepFault);
}
void translate(const QBXLpIs801LocationIndStatus* from, cp::Is801LocationIndStatus* to) {
    convert(__PRETTY_FUNCTION__, from, to, kIdentity2, Miss::KeepFault);
}
// The same source type also has an outgoing overload below, for cp::FixType; the argument types
// and their order select the direction.
void translate(const QBXLpFixType* from, cp::Is801FixType* to) {
    convert(__PRETTY_FUNCTION__, from, to, kIdentity2, Miss::KeepFault);
}
void translate(const QBXLpDiscardedPosMsgType* from, cp::DiscardedPosMsgType* to) {
    convert(__PRETTY_FUNCTION__, from, to, kIdentity7, Miss::KeepFault);
}
void translate(const QBXLpLocationRequestStatus* from, cp::LocationRequestStatus* to) {
    convert(__PRETTY_FUNCTION__, from, to, kIdentity2, Miss::KeepFault);
}
// Silent on a miss, unlike the overload for QBXClsNetworkType, although both write a
// cp::ClsNetworkType. The numberings differ too: 0 becomes 3 here and 1 there.
void translate(const QBXCtsNetworkType* from, cp::ClsNetworkType* to) {
    convert(__PRETTY_FUNCTION__, from, to, kCtsNetworkIn, Miss::Keep);
}

// The session overloads write 2147483647 for an unlisted value, so an answer never carries the
// unknown number itself, nor what the record held before.
void translate(const cp::SessionProtocol* from, QBXLpSessionProtocol* to) {
    convert(__PRETTY_FUNCTION__, from, to, kIdentity4, Miss::Sentinel);
}
void translate(const cp::PosProtocol* from, QBXLpPosProtocol* to) {
    convert(__PRETTY_FUNCTION__, from, to, kIdentity4, Miss::Sentinel);
}
void translate(const cp::FixType* from, QBXLpFixType* to) {
    convert(__PRETTY_FUNCTION__, from, to, kIdentity2, Miss::Sentinel);
}
void translate(const cp::LcsGanssId* from, QBXSsLcsGanssId* to) {
    convert(__PRETTY_FUNCTION__, from, to, kIdentity5, Miss::Sentinel);
}
// A miss is silent and keeps the target. In a zeroed record an unlisted time id therefore goes out
// as 0, the same as a real 0.
void translate(const cp::GnssTimeId* from, QBXLpGnssTimeId* to) {
    convert(__PRETTY_FUNCTION__, from, to, kGnssTimeIdOut, Miss::Keep);
}
void translate(const cp::ClsNetworkType* from, QBXClsNetworkType* to) {
    convert(__PRETTY_FUNCTION__, from, to, kClsNetworkOut, Miss::Keep);
}
void translate(const cp::ClsModemState* from, QBXClsModemState* to) {
    convert(__PRETTY_FUNCTION__, from, to, kModemStateOut, Miss::Keep);
}
void translate(const cp::ShapeType* from, QBXLpShapeType* to) {
    convert(__PRETTY_FUNCTION__, from, to, kShapeTypeOut, Miss::Keep);
}
void translate(const cp::VelocityType* from, QBXLpVelocityType* to) {
    convert(__PRETTY_FUNCTION__, from, to, kVelocityTypeOut, Miss::Keep);
}
void translate(const cp::MultipathIndicator* from, QBXLpMultipathIndicator* to) {
    convert(__PRETTY_FUNCTION__, from, to, kIdentity5, Miss::Keep);
}
void translate(const cp::GanssId* from, QBXLpGanssId* to) {
    convert(__PRETTY_FUNCTION__, from, to, kIdentity6, Miss::Keep);
}
// The fallback matters only outside 0 to 4: a daemon value of 9 is sent as 0, whatever the target
// held. The daemon's own 0 is listed and becomes 2.
void translate(const cp::ClsNetworkType* from, QBXCtsNetworkType* to) {
    convert(__PRETTY_FUNCTION__, from, to, kCtsNetworkOut, Miss::Fallback, 0);
}
// There is no table here: the daemon's error code is sent as the baseband's result with its number
// unchanged, so the two enums must agree in their values.
void translate(const cp::ErrorCodes* from, QBXLpResult* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    *to = QBXLpResult(int32_t(*from));
}

namespace {
// Packed members are copied out before their address is taken.
template <class From, class To> void value(From from, To* to) {
    // The overload must be declared above this template. The argument types belong to other
    // namespaces, so an overload of this namespace that is declared later would not be found on
    // instantiation.
    translate(&from, to);
}
// Shared by the three acknowledgements that have the QJQBXLpResponseAck layout. Their daemon
// records are distinct types with the same member names, which is all the template needs.
template <class Ack, class To> void responseAck(const Ack* from, To* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    to->ack = from->ack;
    const QBXLpSessionInfo session = from->sessionInfo;
    translate(&session, &to->sessionInfo);
    to->instance = from->instance;
}
} // namespace

void translate(const QBXLpSessionInfo* from, cp::SessionInfo* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    // The two protocols treat unknown numbers differently: this one leaves the target as it was
    // with a fault line, while the next writes the unknown number through.
    value(from->sessionProtocol, &to->sessionProtocol);
    value(from->posProtocol, &to->posProtocol);
    to->sessionId = from->sessionId;
}

void translate(const QJQBXLpMeasurePositionReqParams* from, cp::PositionRequestFromModem* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    // environment, additionalInfo and the session protocol are dropped here, so the daemon's
    // request is identified by posProtocol and sessionId.
    to->interval = from->interval;
    value(from->method, &to->method);
    to->responseTime = from->responseTime;
    to->horizontalAccuracy = from->horizontalAccuracy;
    // The cast to unsigned keeps the bit pattern: 1 stays 1, and -1 would become 4294967295.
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
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    // The reset word is passed on as a number, with no reduction to true or false.
    to->reset = from->reset;
    value(from->posProtocol, &to->posProtocol);
    to->instance = from->instance;
}

void translate(const QJQBXLpGnssAbortReqParams* from, cp::GnssAbortReqParams* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    // The members are matched by name, so it does not matter that this record has its protocols in
    // the reverse of the usual order.
    value(from->posProtocol, &to->posProtocol);
    value(from->sessionProtocol, &to->sessionProtocol);
    to->sessionId = from->sessionId;
    to->instance = from->instance;
}

void translate(const QJQBXLpDiscardedPosSessionIndParams* from, cp::DiscardedPosSessionIndParams* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    value(from->sessionInfo, &to->sessionInfo);
    // Types 0 to 6 are known. For any other the target keeps its old type, while the session and
    // the instance are still filled in.
    value(from->msgType, &to->msgType);
    to->instance = from->instance;
}

void translate(const QJQBXLpPosLocationRequestStatusIndParams* from,
               cp::PosLocationRequestStatusIndParams* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    value(from->sessionInfo, &to->sessionInfo);
    to->positionMethodBitmap = from->positionMethodBitmap;
    value(from->status, &to->locationRequestStatus);
    to->instance = from->instance;
}

void translate(const QBXMsLpPosIs801GpsLocationIndCbParam* from, cp::PosIs801GpsLocationIndParams* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    value(from->sessionInfo, &to->sessionInfo);
    value(from->status, &to->status);
    // The position is copied in the baseband's integer units and without looking at the status, so
    // a consumer has to judge the status itself.
    to->latitude = from->location.latitude;
    to->longitude = from->location.longitude;
    to->locUncAng = from->location.locUncAng;
    to->locUncA = from->location.locUncA;
    to->locUncP = from->location.locUncP;
    value(from->location.fixType, &to->fixType);
    to->instance = from->instance;
}

void translate(const QJQBXLpGnssAbortCnfAck* from, cp::GnssAbortCnfAckCbParams* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    // This response has no acknowledgement word, so responseAck does not fit it and only the
    // session and the instance are carried.
    value(from->sessionInfo, &to->sessionInfo);
    to->instance = from->instance;
}

// This overload and the next two read the same layout; the target type alone says which request is
// being acknowledged.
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
    // The instance is always given as 0; the record's first word is not used for it.
    to->instance = 0;
    to->ack = from->ack;
}

void translate(const QBXXccLtlIndCb* from, GnssHal::ExtensionsAlder::LtlInfo* to) {
    // Turns the baseband's code, where 0 is success, into a flag: 0 gives true, 5 gives false. The
    // data below is copied in both cases.
    to->success = from->result == 0;
    // A plain cast without a table, so an unlisted number ends up in the enum as it is.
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
    // The three loops run to the daemon array's own length, so those arrays may hold no more than
    // the record's 135, 135 and 8 entries.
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
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    // The pad bytes of the baseband's element have no counterpart and end here.
    to->tlmMsg = from->tlmMsg;
    to->satId = from->satId;
    to->antiSpoof = from->antiSpoof;
    to->alert = from->alert;
    to->tlmReserved = from->tlmReserved;
}

void translate(const QBXLpGpsEphemeris* from, cp::GpsEphemerisFromModem* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    // The orbit values stay the raw integers they arrived as. No scale factor is applied, so any
    // conversion to physical units is left to the consumer.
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
    // The four reserved words are carried along as well, so the daemon's record loses nothing but
    // the padding.
    to->reserved1 = from->reserved1;
    to->reserved2 = from->reserved2;
    to->reserved3 = from->reserved3;
    to->reserved4 = from->reserved4;
}

void translate(const QBXLpGpsAcquisitionElement* from, cp::GpsAcqElementFromModem* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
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
    // The only member of the element that goes through a table. For a value such as 4 the target
    // keeps what it had, and a fault line is logged.
    value(from->dopplerUncerExt, &to->dopplerUncerExt);
}

namespace {
// Every element of a fixed array, the used and the unused alike.
template <class From, size_t N, class To, size_t M>
void elements(const From (&from)[N], std::array<To, M>& to) {
    // A length that differs between the two records stops the build, so the loop below cannot run
    // past either array.
    static_assert(N == M);
    for (size_t i = 0; i < N; ++i) {
        // The copy gives translate a local object to point to instead of a place inside the packed
        // record, where towAssist for one starts at offset 765.
        const From element = from[i];
        translate(&element, &to[i]);
    }
}
} // namespace

// The record has no session of its own, so the caller passes the session as a third argument. The
// same goes for the other three assistance records below.
void translate(const QJQBXLpGpsReferenceTime* from, const QBXLpSessionInfo* fromSession,
               cp::GpsReferenceTimeFromModem* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(fromSession);
    TRANSLATE_ASSERT(to);
    to->gpsTow = from->gpsTow;
    to->gpsWeek = from->gpsWeek;
    to->gpsTimeUncertainty = from->gpsTimeUncertainty;
    // The count is carried as sent; it does not limit the copying, which always covers all sixteen
    // elements.
    to->nrOfSats = from->nrOfSats;
    elements(from->towAssist, to->towAssist);
    to->gpsWeekCycleNumber = from->gpsWeekCycleNumber;
    translate(fromSession, &to->sessionInfo);
    to->instance = from->instance;
}

void translate(const QJQBXLpGpsReferenceLocation* from, const QBXLpSessionInfo* fromSession,
               cp::ReferenceLocationFromModem* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(fromSession);
    TRANSLATE_ASSERT(to);
    // Shape type and hemisphere are copied as raw bytes without a table, so the consumer sees
    // whatever the baseband sent.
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
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(fromSession);
    TRANSLATE_ASSERT(to);
    to->nrOfSats = from->nrOfSats;
    // Unused elements are translated along with the used ones; nrOfSats is what separates them.
    elements(from->ephemeris, to->ephemeris);
    translate(fromSession, &to->sessionInfo);
    to->instance = from->instance;
}

void translate(const QJQBXLpGpsAcquisitionAssistance* from, const QBXLpSessionInfo* fromSession,
               cp::GpsAcqAssistanceFromModem* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(fromSession);
    TRANSLATE_ASSERT(to);
    to->gpsTow = from->gpsTow;
    to->nrOfSats = from->nrOfSats;
    // Of the 748 bytes of cell time only this type is used. The baseband's 3 becomes 0 and its 0
    // becomes 1; an unknown type keeps the target's value and logs a fault.
    value(from->cellTimeAssistance.networkType, &to->cellTimeAssistance.cellTimeAssistanceType);
    elements(from->acquisition, to->acquisition);
    to->confidence = from->confidence;
    translate(fromSession, &to->sessionInfo);
    to->instance = from->instance;
}

void translate(const QBXMsCellTimeStampIndCbParam& from, cp::CellFTAssistanceFromModem& to) {
    // The meaning is inverted: 0 becomes 1, and any other code, such as 7, becomes 0. The code
    // itself is not carried further.
    to.result = from.result == 0 ? 1 : 0; // gnss::Result kSuccess, kDropped
    value(from.networkType, &to.networkType);
    // Both parts are copied whatever the network type is, so the consumer must use networkType to
    // choose the one that applies.
    to.cellTime.eutranTime.physicalCellId = from.cellTime.eutran.physicalCellId;
    to.cellTime.eutranTime.earfcn = from.cellTime.eutran.earfcn;
    to.cellTime.eutranTime.sfnk = from.cellTime.eutran.sfn;
    to.cellTime.cdmaTime.cdmaTow.intPart = from.cellTime.cdma.towIntPart;
    to.cellTime.cdmaTime.cdmaTow.fracPart = from.cellTime.cdma.towFracPart;
    to.cellTime.cdmaTime.weekNum = from.cellTime.cdma.weekNum;
    to.cellTime.cdmaTime.absoluteRmsAcc = from.cellTime.cdma.absoluteRmsAcc;
    to.instance = from.instance;
}

namespace {
// An outgoing conversion into a packed member: the member's value goes in (a value outside a filtering
// table keeps it) and the result comes back.
template <class From, class To> To out(const From& from, To current) {
    // Works on the local copy, so translate gets an aligned pointer. With a Keep policy the copy
    // is unchanged on a miss, and assigning the result back then changes nothing.
    translate(&from, &current);
    return current;
}
template <class From, size_t N, class To, size_t M>
void elementsOut(const std::array<From, N>& from, To (&to)[M]) {
    // The elements passed here are packed structs, whose alignment is 1, so their addresses may be
    // taken in place. An array of plain enums must go through out instead.
    static_assert(N == M);
    for (size_t i = 0; i < N; ++i)
        translate(&from[i], &to[i]);
}
// Fills all of the head but its instance and the word that is not sent. Each of the three callers
// sets the instance itself after its report.
template <class Head, class Report> void responseHead(const Report* from, Head* to) {
    to->result = out(from->result, to->result);
    // Cut to one byte, as the head has no more room for it: a value above 255 would lose its high
    // bits.
    to->responseType = uint8_t(from->responseType);
    translate(&from->sessionInfo, &to->sessionInfo);
}
} // namespace

void translate(const cp::SessionInfo* from, QBXLpSessionInfo* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    // An unlisted protocol goes out as 2147483647 with an error line, so the old content passed
    // into out does not survive here.
    to->sessionProtocol = out(from->sessionProtocol, to->sessionProtocol);
    to->posProtocol = out(from->posProtocol, to->posProtocol);
    to->sessionId = from->sessionId;
}

void translate(const cp::LocationInfo* from, QBXLpGpsLocationInfo* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    to->gpsTow = from->gpsTow;
    // The narrowing casts keep the low bits and do not clamp: a week of 2300 fits, but a one-byte
    // uncertainty of 300 would go out as 44.
    to->gpsWeek = uint16_t(from->gpsWeek);
    to->gpsTimeUncertainty = uint8_t(from->gpsTimeUncertainty);
    to->fixType = out(from->fixType, to->fixType);
    to->gpsTodPresent = from->gpsTodPresent;
    to->gpsTod.msec = from->gpsTod.gpsTodMsec;
    to->gpsTod.frac = uint16_t(from->gpsTod.gpsTodFrac);
    to->gpsTod.unc = uint8_t(from->gpsTod.gpsTodUnc);
}

void translate(const cp::GanssLocationInfo* from, QBXLpGanssLocationInfo* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    // Unlisted time ids are silent and leave the member as it was, whereas an unlisted fix type,
    // below, goes out as the invalid value.
    to->timeId = out(from->timeId, to->timeId);
    to->ganssTod = from->ganssTod;
    to->ganssTodFrac = uint16_t(from->ganssTodFrac);
    to->fixType = out(from->fixType, to->fixType);
    to->referenceGnss = uint16_t(from->referenceGnss);
}

namespace {
// Latitude is sent as an unsigned word and longitude as a signed one, as the record declares them.
// Neither is scaled.
void point(const cp::EllipsoidPoint& from, QBXLpEllipsoidPoint& to) {
    to.latitude = uint32_t(from.latitude);
    to.longitude = from.longitude;
}
} // namespace

void translate(const cp::ShapeInfo* from, QBXLpShapeInfo* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    // All shapes are written, not just the one in use, so the source's unused shapes must hold
    // defined values too.
    const auto& circle = from->pointUncertainCircle;
    point(circle.point, to->pointUncertainCircle.point);
    to->pointUncertainCircle.uncertainRadius = uint8_t(circle.uncertainRadius);
    const auto& ellipse = from->pointUncertainEllipse;
    point(ellipse.point, to->pointUncertainEllipse.point);
    to->pointUncertainEllipse.semiMajorAxis = uint8_t(ellipse.semiMajorAxis);
    to->pointUncertainEllipse.semiMinorAxis = uint8_t(ellipse.semiMinorAxis);
    to->pointUncertainEllipse.orientationAngle = uint8_t(ellipse.orientationAngle);
    to->pointUncertainEllipse.confidence = uint8_t(ellipse.confidence);
    const auto& ellipsoid = from->pointAltitudeUncertainEllipsoid;
    auto& ellipsoidTo = to->pointAltitudeUncertainEllipsoid;
    point(ellipsoid.point, ellipsoidTo.point);
    ellipsoidTo.altitude = uint16_t(ellipsoid.altitude);
    ellipsoidTo.semiMajorAxis = uint8_t(ellipsoid.semiMajorAxis);
    ellipsoidTo.semiMinorAxis = uint8_t(ellipsoid.semiMinorAxis);
    ellipsoidTo.orientationAngle = uint8_t(ellipsoid.orientationAngle);
    ellipsoidTo.uncertainAltitude = uint8_t(ellipsoid.uncertainAltitude);
    ellipsoidTo.confidence = uint8_t(ellipsoid.confidence);
    const auto& arc = from->ellipsoidArc;
    point(arc.point, to->ellipsoidArc.point);
    to->ellipsoidArc.innerRadius = uint16_t(arc.innerRadius);
    to->ellipsoidArc.uncertainRadius = uint8_t(arc.uncertainRadius);
    to->ellipsoidArc.offsetAngle = uint8_t(arc.offsetAngle);
    to->ellipsoidArc.includedAngle = uint8_t(arc.includedAngle);
    to->ellipsoidArc.confidence = uint8_t(arc.confidence);
    point(from->ellipsoidPoint, to->ellipsoidPoint);
    point(from->pointAltitude.point, to->pointAltitude.point);
    to->pointAltitude.altitude = uint16_t(from->pointAltitude.altitude);
    to->polygon.noOfPoints = uint8_t(from->polygon.noOfPoints);
    // All places are copied, including those at noOfPoints and beyond. The target holds fifteen
    // points, so kCapacity must not exceed that.
    for (size_t i = 0; i < cp::Polygon::kCapacity; ++i)
        point(from->polygon.points[i], to->polygon.points[i]);
    to->noLocation = uint8_t(from->noLocation);
}

void translate(const cp::LocEstimate* from, QBXLpLocEstimate* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    // An unlisted shape type is dropped silently. In a zeroed record it goes out as 0, which is
    // itself a listed type, so the baseband cannot see that anything was missed.
    to->shapeType = out(from->shapeType, to->shapeType);
    translate(&from->shape, &to->shape);
}

void translate(const cp::VelocityEstimate* from, QBXLpVelocityEstimate* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    // Only the type goes through a table; all four variants below are then filled regardless of
    // which one it names.
    to->velocityType = out(from->velocityType, to->velocityType);
    to->horizontal.bearing = uint16_t(from->horizontal.bearing);
    to->horizontal.horizontalSpeed = uint16_t(from->horizontal.horizontalSpeed);
    const auto& vert = from->horizWithVert;
    to->horizWithVert.bearing = uint16_t(vert.bearing);
    to->horizWithVert.horizontalSpeed = uint16_t(vert.horizontalSpeed);
    to->horizWithVert.verticalSpeed = uint8_t(vert.verticalSpeed);
    to->horizWithVert.verticalSpeedDirection = uint8_t(vert.verticalSpeedDirection);
    const auto& unc = from->horizWithUncertainty;
    to->horizWithUncertainty.bearing = uint16_t(unc.bearing);
    to->horizWithUncertainty.horizontalSpeed = uint16_t(unc.horizontalSpeed);
    to->horizWithUncertainty.uncertaintySpeed = uint8_t(unc.uncertaintySpeed);
    const auto& both = from->horizWithVertUncertainty;
    auto& bothTo = to->horizWithVertUncertainty;
    bothTo.bearing = uint16_t(both.bearing);
    bothTo.horizontalSpeed = uint16_t(both.horizontalSpeed);
    bothTo.verticalSpeed = uint8_t(both.verticalSpeed);
    bothTo.verticalSpeedDirection = uint8_t(both.verticalSpeedDirection);
    bothTo.horizUncertaintySpeed = uint8_t(both.horizUncertaintySpeed);
    bothTo.vertUncertaintySpeed = uint8_t(both.vertUncertaintySpeed);
}

void translate(const cp::PositionReport* from, QJQBXLpMeasurePositionLocationInfoRspParams* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    // responseHead leaves the instance out, so it is set at the end. The parts do not overlap, and
    // their order here is free.
    responseHead(from, &to->head);
    translate(&from->locationInfo, &to->locationInfo);
    translate(&from->ganssLocationInfo, &to->ganssLocationInfo);
    translate(&from->locEstimate, &to->locEstimate);
    translate(&from->velocityEstimate, &to->velocityEstimate);
    to->head.instance = from->instance;
}

void translate(const cp::GpsMeasurementElement* from, QBXLpGpsMeasurementElement* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    // The cast keeps the sign but only 16 bits: -1200 passes unchanged, while 40000 would come out
    // as -25536.
    to->doppler = int16_t(from->doppler);
    to->wholeChips = uint16_t(from->wholeChips);
    to->fracChips = uint16_t(from->fracChips);
    to->satelliteId = uint8_t(from->satelliteId);
    to->cnRatio = uint8_t(from->cnRatio);
    to->pseudoRangeRmsError = uint8_t(from->pseudoRangeRmsError);
    // Indicators 0 to 4 pass. For another value the member keeps its old content without a log
    // line.
    to->multiPath = out(from->multiPath, to->multiPath);
    to->codePhase = from->codePhase;
    to->integerCodePhase = uint8_t(from->integerCodePhase);
}

void translate(const cp::GpsTimeMeasuredParams* from, QBXLpGpsTimeMeasuredParams* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    // An unlisted type keeps the member silently. The daemon's 0 and 4 are both sent as 3.
    to->gpsTimeMeasuredType = out(from->gpsTimeMeasuredType, to->gpsTimeMeasuredType);
    const auto& utran = from->utranCellTime;
    to->utranGpsTimingCellFramesMs = utran.utranGpsTimingCellFrames.msPart;
    to->utranGpsTimingCellFramesLs = utran.utranGpsTimingCellFrames.lsPart;
    to->utranRefCellSfn = uint16_t(utran.refCellSfn);
    to->utranRefCellPsc = uint16_t(utran.refCellPsc);
    to->utranRoundTripTime = uint16_t(utran.roundTripTime);
    // The daemon's -1 goes out as 2. The baseband's record declares no negative state.
    to->utranModemState = out(utran.modemState, to->utranModemState);
    to->gpsUmtsTimeDifferenceMs = from->gpsUmtsTimeDifference.msPart;
    to->gpsUmtsTimeDifferenceLs = from->gpsUmtsTimeDifference.lsPart;
    to->geranBasedRefFrameMsb = from->geranBasedRefFrameMsb;
    to->geranBasedGpsTowSubms = uint8_t(from->geranBasedGpsTowSubms);
    to->geranAssistedRefFrameMsb = from->geranAssistedRefFrameMsb;
    to->geranAssistedDeltaTow = uint8_t(from->geranAssistedDeltaTow);
}

void translate(const cp::GpsMeasurements* from, QBXLpGpsMeasurements* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    to->gpsTow = from->gpsTow;
    to->gpsWeek = uint16_t(from->gpsWeek);
    to->gpsTimeUncertainty = uint8_t(from->gpsTimeUncertainty);
    to->nrOfSats = uint8_t(from->nrOfSats);
    // All sixteen elements are translated, whatever nrOfSats says, so unused ones in the daemon's
    // record go out with their content.
    elementsOut(from->measurements, to->measurements);
    translate(&from->measuredTimeParams, &to->measuredTimeParams);
    to->codePhaseAmbiguity = uint8_t(from->codePhaseAmbiguity);
    to->gpsTodPresent = from->gpsTodPresent;
    to->gpsTod.msec = from->gpsTod.gpsTodMsec;
    to->gpsTod.frac = uint16_t(from->gpsTod.gpsTodFrac);
    to->gpsTod.unc = uint8_t(from->gpsTod.gpsTodUnc);
}

void translate(const cp::GanssMeasurementElement* from, QBXLpGanssMeasurementElement* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    to->doppler = int16_t(from->doppler);
    to->satelliteId = uint8_t(from->satelliteId);
    to->cnRatio = uint8_t(from->cnRatio);
    to->pseudoRangeRmsError = uint8_t(from->pseudoRangeRmsError);
    to->multiPath = out(from->multiPath, to->multiPath);
    to->codePhase = from->codePhase;
    to->integerCodePhase = uint8_t(from->integerCodePhase);
    to->carrierQualityInd = uint8_t(from->carrierQualityInd);
    // Sent at its full 32 bits, as codePhase is; the other numeric members are narrowed to one or
    // two bytes.
    to->adr = from->adr;
}

namespace {
// This helper and cellInfo take references to packed structs, which is allowed because the
// alignment of such a struct is 1. They write plain numbers and need no table.
void plmn(const cp::Plmn& from, QBXLpPlmn& to) {
    to.mcc = uint16_t(from.mcc);
    to.mnc = uint16_t(from.mnc);
    to.threeDigitMnc = from.threeDigitMnc;
}
void cellInfo(const cp::CellInfo& from, QBXLpCellInfo& to) {
    to.cellInfoPresent = from.cellInfoPresent;
    to.lac = uint16_t(from.lac);
    to.cellId = from.cellId;
    plmn(from.plmn, to.plmn);
}
} // namespace

void translate(const cp::ClsEutranCell* from, QBXLpEutranCell* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    to->physicalCellId = uint16_t(from->physicalCellId);
    to->earfcn = from->earfcn;
    to->sfn = uint16_t(from->sfn);
    to->cgiInfoPresent = from->cgiInfoPresent;
    plmn(from->plmn, to->plmn);
    to->eutranCellId = from->eutranCellId;
    to->secFromFrameStart = uint16_t(from->secFromFrameStart);
    to->fracSecFromFrameStart = from->fracSecFromFrameStart;
    to->frameDrift = int8_t(from->frameDrift);
    to->refTimeUncertainty = uint8_t(from->refTimeUncertainty);
    to->bsAlign = from->bsAlign;
}

void translate(const cp::GanssTimeMeasuredParams* from, QBXLpGanssTimeMeasuredParams* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    to->ganssTimeMeasuredType = out(from->ganssTimeMeasuredType, to->ganssTimeMeasuredType);
    to->utranTimingOfCellFrames = from->utranTimingOfCellFrames;
    to->utranRefSfn = uint16_t(from->utranRefSfn);
    to->utranRefPsc = uint16_t(from->utranRefPsc);
    // The UTRAN, GERAN and E-UTRAN parts are all filled whatever type was chosen above, so the
    // type is what tells the receiver which one applies.
    cellInfo(from->utranCellInfo, to->utranCellInfo);
    to->geranRefFrameMsb = uint8_t(from->geranRefFrameMsb);
    to->geranRefFrameNumber = uint16_t(from->geranRefFrameNumber);
    cellInfo(from->geranCellInfo, to->geranCellInfo);
    translate(&from->eutranTime, &to->eutranTime);
}

void translate(const cp::GanssMeasurements* from, QBXLpGanssMeasurements* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    to->timeId = out(from->timeId, to->timeId);
    to->ganssTod = from->ganssTod;
    to->ganssTodFrac = uint16_t(from->ganssTodFrac);
    to->todDelta = uint8_t(from->todDelta);
    to->ganssTodUncertainty = uint8_t(from->ganssTodUncertainty);
    translate(&from->measuredTimeParams, &to->measuredTimeParams);
    to->ganssMeasurementsCount = uint8_t(from->ganssMeasurementsCount);
    // With no measurements the perGanss array is not touched at all, not even cleared. It is zero
    // after the converting constructor, but a reused record would keep its earlier measurements.
    if (from->ganssMeasurementsCount == 0)
        return;
    // The daemon's record describes a single constellation directly in its own members, and that
    // one always goes into the first slot.
    QBXLpGanssMeasurementPerGanss& first = to->perGanss[0];
    first.ganssId = out(from->ganssId, first.ganssId);
    first.signalId = uint8_t(from->signalId);
    first.codePhaseAmbiguity = uint8_t(from->codePhaseAmbiguity);
    first.measurementCount = uint8_t(from->measurementCount);
    elementsOut(from->measurements, first.measurements);
    // Clears slots 1 to 3, that is 3104 - 776 = 2328 bytes, so that a reused record does not send
    // an earlier constellation along.
    std::memset(&to->perGanss[1], 0, sizeof to->perGanss - sizeof to->perGanss[0]);
}

void translate(const cp::MeasurementReport* from, QJQBXLpMeasurePositionMeasurementsRspShortParams* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    responseHead(from, &to->head);
    translate(&from->gpsMeasurements, &to->gpsMeasurements);
    translate(&from->ganssMeasurements, &to->ganssMeasurements);
    // A full word behind both measurement blocks, copied unchanged and independent of the counts
    // in them.
    to->moreGanssMeasurements = from->moreGanssMeasurements;
    to->head.instance = from->instance;
}

void translate(const cp::GpsAssistanceRequest* from, QBXLpGpsAssistanceRequest* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    to->aidMask = uint16_t(from->aidMask);
    to->gWeek = uint16_t(from->gWeek);
    to->gToe = uint8_t(from->gToe);
    to->numOfSats = uint8_t(from->numOfSats);
    // Satellite ids and iode values are copied by the same index and stay paired. Both target
    // arrays hold fifteen entries, so kCapacity must not be larger.
    for (size_t i = 0; i < cp::GpsAssistanceRequest::kCapacity; ++i) {
        to->satId[i] = from->satId[i];
        to->iode[i] = from->iode[i];
    }
    to->toeLimit = uint8_t(from->toeLimit);
}

void translate(const cp::GanssAidRequestPerGanss* from, QBXLpGanssAidRequestPerGanss* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    // An unlisted constellation goes out as 2147483647 with an error line. elementsOut calls this
    // for all eight entries, so unused ones need a listed id as well, or each adds such a line.
    to->ganssId = out(from->ganssId, to->ganssId);
    to->ganssGenericAidMask = uint16_t(from->ganssGenericAidMask);
    to->ganssTimeModelInfoArrayCount = uint8_t(from->ganssTimeModelInfoArrayCount);
    // Copies the entries beyond the count too; the target has room for fifteen. The 92 bytes after
    // the array in the record are not written here.
    for (size_t i = 0; i < cp::GanssAidRequestPerGanss::kCapacity; ++i) {
        to->ganssTimeModelInfoArray[i].ganssToIds = uint8_t(from->ganssTimeModelInfoArray[i].ganssToIds);
        to->ganssTimeModelInfoArray[i].deltaT = from->ganssTimeModelInfoArray[i].deltaT;
    }
    const auto& choices = from->ganssAddAssistDataChoices;
    to->ganssOrbitModelId = uint8_t(choices.ganssOrbitModelId);
    to->ganssClockModelId = uint8_t(choices.ganssClockModelId);
    to->ganssUtcModelId = uint8_t(choices.ganssUtcModelId);
    to->ganssAlmanacModelId = uint8_t(choices.ganssAlmanacModelId);
}

void translate(const cp::GanssAssistanceRequest* from, QBXLpGanssAssistanceRequest* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    to->ganssCommonAidMask = uint8_t(from->ganssCommonAidMask);
    to->ganssTimeReqPrefInfoArrayCount = uint8_t(from->ganssTimeReqPrefInfoArrayCount);
    // The entries are enums inside a packed record, so each goes through out. Those beyond the
    // count are converted as well, and an unlisted one is sent as 2147483647.
    for (size_t i = 0; i < cp::GanssAssistanceRequest::kCapacity; ++i)
        to->ganssTimeReqPrefInfoArray[i] =
            out(from->ganssTimeReqPrefInfoArray[i], to->ganssTimeReqPrefInfoArray[i]);
    to->glonassNotOfLeapSecRequested = from->glonassNotOfLeapSecRequested;
    to->ganssAddIonosModel = uint8_t(from->ganssAddIonosModel);
    to->ganssAidDataReqArrayCount = uint8_t(from->ganssAidDataReqArrayCount);
    elementsOut(from->ganssAidDataReqArray, to->ganssAidDataReqArray);
}

void translate(const cp::AssistanceNeededReport* from, QJQBXLpMeasurePositionAssistanceRequestRspParams* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    // The result and response type come from the report itself; nothing here derives them from the
    // assistance that is requested.
    responseHead(from, &to->head);
    translate(&from->assistanceRequest, &to->assistanceRequest);
    translate(&from->ganssAssistanceRequest, &to->ganssAssistanceRequest);
    to->head.instance = from->instance;
}

void translate(const cp::GnssAbortCnfParams* from, QJQBXLpGnssAbortCnfParams* to) {
    TRANSLATE_ASSERT(from);
    TRANSLATE_ASSERT(to);
    // This answer has no QBXLpSessionInfo to hand over, so its protocols are converted one by one.
    // Unlisted ones become the invalid value.
    to->posProtocol = out(from->posProtocol, to->posProtocol);
    to->sessionProtocol = out(from->sessionProtocol, to->sessionProtocol);
    to->sessionId = from->sessionId;
    to->instance = from->instance;
}

QBXMsCellTimeStampReqParam cellTimeStampRequest(const cp::CellFTAssistanceRequest& request) {
    // Both members get a value at once. The 0 is only a starting point, since every outcome of the
    // conversion below overwrites it: 3 gives 0, 4 gives 1, 9 falls back to 0.
    QBXMsCellTimeStampReqParam param{request.instance, QBXCtsNetworkType(0)};
    param.networkType = out(request.networkType, param.networkType);
    return param;
}

} // namespace QJTesselTranslator

// The converting constructors of the four answers: a zeroed record, then the translation into it.
namespace {
// To must be a plain record, since its bytes are overwritten as a block. The two types together
// select the translate overload.
template <class To, class From> void translateIntoZeroed(To* to, const From& from) {
    // Must come before the translation. It gives the pads, the word that is not sent and the
    // members the translator skips a defined 0, and it is also the value that a silent table miss
    // then leaves in place.
    std::memset(to, 0, sizeof *to);
    QJTesselTranslator::translate(&from, to);
}
} // namespace

// Relies on the zeroing for the 48 and 104 bytes of the location records that the translation does
// not write.
QJQBXLpMeasurePositionLocationInfoRspParams::QJQBXLpMeasurePositionLocationInfoRspParams(
    const gnss::Emergency::Cplane::PositionReport& from) {
    translateIntoZeroed(this, from);
}
// With no GANSS measurements the translation returns before the four constellation slots, so it is
// the zeroing that leaves them empty.
QJQBXLpMeasurePositionMeasurementsRspShortParams::QJQBXLpMeasurePositionMeasurementsRspShortParams(
    const gnss::Emergency::Cplane::MeasurementReport& from) {
    translateIntoZeroed(this, from);
}
// The 92 bytes that are not carried in each of the eight per-constellation requests are 0 because
// of the zeroing.
QJQBXLpMeasurePositionAssistanceRequestRspParams::QJQBXLpMeasurePositionAssistanceRequestRspParams(
    const gnss::Emergency::Cplane::AssistanceNeededReport& from) {
    translateIntoZeroed(this, from);
}
// Here the zeroing settles only the word after the instance; the translation writes the other four
// members in every case.
QJQBXLpGnssAbortCnfParams::QJQBXLpGnssAbortCnfParams(const gnss::Emergency::Cplane::GnssAbortCnfParams& from) {
    translateIntoZeroed(this, from);
}

#undef TRANSLATE_ASSERT
