#include "Daemon/Positioning/GPS/TESSEL/QJTesselMessageDef.h"

#include "Daemon/Positioning/GPS/TESSEL/QJTesselTranslator.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Platform/Baseband/BrxMsg.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace QJTesselMessageDef {
namespace cp = gnss::Emergency::Cplane;

namespace {

constexpr GmidEntry kGmids[] = {
    {4, 0x4D8A8000},  {5, 0x4D800000},  {6, 0x4D8A0000},  {7, 0x4D850000},  {8, 0x4D870000},
    {9, 0x4D888000},  {10, 0x4D858000}, {11, 0x4D878000}, {12, 0x4D880000}, {13, 0x4D860000},
    {14, 0x4D890000}, {15, 0x4D898000}, {16, 0x4D8B0000}, {17, 0x4D8B8000}, {18, 0x4D840000},
    {19, 0x4D838000}, {20, 0x4D828000}, {21, 0x4D820000}, {22, 0x4D848000}, {23, 0x4D810000},
    {24, 0x4D808000}, {25, 0x4D830000}, {26, 0x55800000}, {27, 0x59800000}, {28, 0x4D8D8000},
    {29, 0x4D8D0000}, {30, 0x4D8E0000}, {31, 0x4D8E8000}, {32, 0x59808000}, {33, 0x4D018000},
    {34, 0x4D010000}, {35, 0x4D000000}, {36, 0x4D008000}, {37, 0x4D020000}, {38, 0x55008000},
    {39, 0x55000000}, {40, 0x59000000}, {41, 0x25018000}, {42, 0x4D028000}, {43, 0x59008000},
    {44, 0x4C818000}, {45, 0x4C810000}, {46, 0x4C800000}, {47, 0x4C808000}, {48, 0x4C820000},
    {49, 0x54808000}, {50, 0x54800000}, {51, 0x58800000}, {52, 0x24818000}, {53, 0x4C828000},
    {54, 0x58808000},
};
static_assert(std::size(kGmids) == kLastMessageId - kFirstMessageId + 1);

// One field of a record: its tag and its bytes in the record.
struct Field {
    uint32_t tag;
    size_t offset;
    size_t size;
};

// The fields of a packed record in order, tag 1 upwards, from their sizes; the sizes must cover the
// record exactly.
template <size_t N> struct Layout {
    Field fields[N];
    size_t total;
};
template <size_t N> constexpr Layout<N> consecutive(const size_t (&sizes)[N]) {
    Layout<N> layout{};
    size_t offset = 0;
    for (size_t i = 0; i < N; ++i) {
        layout.fields[i] = {uint32_t(i + 1), offset, sizes[i]};
        offset += sizes[i];
    }
    layout.total = offset;
    return layout;
}

// Reads every field into bytes; the first failing result, or 0.
template <size_t N> int readFields(const BrxMsg& msg, const Field (&fields)[N], void* record) {
    uint8_t* bytes = static_cast<uint8_t*>(record);
    for (const Field& f : fields) {
        const int result = msg.unpack(f.tag, bytes + f.offset, f.size, nullptr, nullptr);
        if (result != 0)
            return result;
    }
    return 0;
}
template <size_t N> bool packFields(BrxMsg& msg, const Field (&fields)[N], const void* record) {
    const uint8_t* bytes = static_cast<const uint8_t*>(record);
    for (const Field& f : fields)
        if (msg.pack(f.tag, bytes + f.offset, f.size) != 0)
            return false;
    return true;
}

template <class Qbx, class Out> void translateRecord(const Qbx& qbx, Out& out) {
    QJTesselTranslator::translate(&qbx, &out);
}
// The cell fine-time conversion takes references and no checks.
void translateRecord(const QBXMsCellTimeStampIndCbParam& qbx, cp::CellFTAssistanceFromModem& out) {
    QJTesselTranslator::translate(qbx, out);
}

// An indication read tag by tag into a zeroed local record of the radio-interface layout; a failure
// is logged (under the signature of the unpack that asked) and gives nothing.
template <class Local, size_t N>
std::optional<Local> readIndication(const char* signature, const BrxMsg& msg, const Layout<N>& layout) {
    static_assert(std::is_trivially_copyable_v<Local>);
    Local local;
    std::memset(&local, 0, sizeof local);
    const int result = readFields(msg, layout.fields, &local);
    if (result != 0) {
        SATD_LOG_FOR(signature, kPVLogTypeFault, 0, "Unpack failed,result,%{public}d", result);
        return std::nullopt;
    }
    return local;
}

template <class Qbx, size_t N, class Out>
bool unpackIntoNilr(const char* signature, const BrxMsg& msg, const Layout<N>& layout, Out& out) {
    const std::optional<Qbx> qbx = readIndication<Qbx>(signature, msg, layout);
    if (!qbx)
        return false;
    translateRecord(*qbx, out);
    return true;
}

// An assistance indication: the record's fields, then the session triple (the last three tags) into a
// session record of its own; both go to the translator.
#pragma pack(push, 1)
template <class Qbx> struct WithSession {
    Qbx qbx;
    QBXLpSessionInfo session;
};
#pragma pack(pop)
template <class Qbx, size_t N, class Out>
bool unpackIntoNilrWithSession(const char* signature, const BrxMsg& msg, const Layout<N>& layout, Out& out) {
    const std::optional<WithSession<Qbx>> local = readIndication<WithSession<Qbx>>(signature, msg, layout);
    if (!local)
        return false;
    const Qbx qbx = local->qbx;
    const QBXLpSessionInfo session = local->session;
    QJTesselTranslator::translate(&qbx, &session, &out);
    return true;
}

// A response read into a local record and translated; a failure is silent (the controller reports it).
template <class Qbx, size_t N, class Out>
bool unpackLocal(const BrxMsg& msg, const Field (&fields)[N], Out& out) {
    Qbx qbx;
    std::memset(&qbx, 0, sizeof qbx);
    if (readFields(msg, fields, &qbx) != 0)
        return false;
    QJTesselTranslator::translate(&qbx, &out);
    return true;
}

// A record read straight into the caller's, all or nothing.
template <class Rec, size_t N> bool unpackStraight(const BrxMsg& msg, const Field (&fields)[N], Rec& out) {
    Rec local = out;
    if (readFields(msg, fields, &local) != 0)
        return false;
    out = local;
    return true;
}

constexpr size_t kResetSizes[] = {4, 4, 4};
constexpr size_t kMeasurePositionSizes[] = {4, 2, 4, 2, 1, 4, 4, 4, 1, 1, 1, 4,
                                            4, 4, 2, 4, 4, 4, 4, 1, 1, 1, 4, 4};
constexpr size_t kAbortSizes[] = {4, 4, 4, 4};
constexpr size_t kLocationRequestStatusSizes[] = {4, 12, 4, 4};
constexpr size_t kDiscardedSizes[] = {4, 12, 4};
constexpr size_t kIs801Sizes[] = {4, 12, 4, 48};
constexpr size_t kLtlSizes[] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 540, 270, 4, 2, 16, 1, 1, 2, 1, 2, 2};

constexpr size_t kAcquisitionSizes[] = {4, 4, 1, 748, 320, 1, 4, 4, 4};
constexpr size_t kNavigationModelSizes[] = {4, 1, 1536, 4, 4, 4};
constexpr size_t kReferenceLocationSizes[] = {4, 1, 1, 2, 4, 4, 1, 1, 1, 1, 1, 1, 4, 4, 4};
constexpr size_t kReferenceTimeSizes[] = {4, 4, 2, 1, 1, 4, 748, 1, 256, 1, 4, 4, 4};
constexpr size_t kCellTimeStampIndSizes[] = {4, 4, 4, 28};

constexpr auto kReset = consecutive(kResetSizes);
constexpr auto kMeasurePosition = consecutive(kMeasurePositionSizes);
constexpr auto kAbort = consecutive(kAbortSizes);
constexpr auto kLocationRequestStatus = consecutive(kLocationRequestStatusSizes);
constexpr auto kDiscarded = consecutive(kDiscardedSizes);
constexpr auto kIs801 = consecutive(kIs801Sizes);
constexpr auto kLtl = consecutive(kLtlSizes);
constexpr auto kAcquisition = consecutive(kAcquisitionSizes);
constexpr auto kNavigationModel = consecutive(kNavigationModelSizes);
constexpr auto kReferenceLocation = consecutive(kReferenceLocationSizes);
constexpr auto kReferenceTime = consecutive(kReferenceTimeSizes);
constexpr auto kCellTimeStampInd = consecutive(kCellTimeStampIndSizes);
constexpr size_t kSessionSize = sizeof(QBXLpSessionInfo);
static_assert(kAcquisition.total == sizeof(QJQBXLpGpsAcquisitionAssistance) + kSessionSize);
static_assert(kNavigationModel.total == sizeof(QJQBXLpGpsNavigationModel) + kSessionSize);
static_assert(kReferenceLocation.total == sizeof(QJQBXLpGpsReferenceLocation) + kSessionSize);
static_assert(kReferenceTime.total == sizeof(QJQBXLpGpsReferenceTime) + kSessionSize);
static_assert(kCellTimeStampInd.total == sizeof(QBXMsCellTimeStampIndCbParam));
static_assert(kReset.total == sizeof(QJQBXLpResetDataReqParams));
static_assert(kMeasurePosition.total == sizeof(QJQBXLpMeasurePositionReqParams));
static_assert(kAbort.total == sizeof(QJQBXLpGnssAbortReqParams));
static_assert(kLocationRequestStatus.total == sizeof(QJQBXLpPosLocationRequestStatusIndParams));
static_assert(kDiscarded.total == sizeof(QJQBXLpDiscardedPosSessionIndParams));
static_assert(kIs801.total == sizeof(QBXMsLpPosIs801GpsLocationIndCbParam));
static_assert(kLtl.total == sizeof(QBXXccLtlIndCb));

// Responses: tag 2 is a gap.
constexpr Field kResponseAck[] = {{1, 0, 4}, {3, 4, 4}, {4, 8, 12}};
static_assert(sizeof(QJQBXLpResponseAck) == 20);
constexpr Field kAbortCnfAck[] = {{1, 0, 4}, {3, 4, 12}};
static_assert(sizeof(QJQBXLpGnssAbortCnfAck) == 16);
constexpr Field kCellTimeStampAck[] = {{1, 0, 4}, {3, 4, 4}};
constexpr Field kWhole24[] = {{1, 0, 24}};
static_assert(sizeof(QBXXccClockControlIndCbParams) == 24);
constexpr Field kLtlRsp[] = {{1, 0, 4}};
constexpr Field kPositioningCapabilityRsp[] = {{1, 0, 4}, {2, 4, 20}};
static_assert(sizeof(QBXMsSsLcsPositioningCapabilityRspParamWithInstance) == 24);
constexpr Field kRadioSignalRsp[] = {{1, 0, 4}, {3, 4, 580}, {4, 584, 1156}, {5, 1740, 1540}};
static_assert(sizeof(QJQBXNetSingleShotRadioSignalReportingRspParam) == 3280);

// Requests. The answers to the network do not send the word after the instance (tag 2).
constexpr size_t kHead = sizeof(QJQBXLpRspHead);
constexpr Field kHeadFields[] = {{1, 0, 4}, {3, 8, 4}, {4, 12, 1}, {5, 13, 12}};
constexpr Field kLocationInfoFields[] = {{1, 0, 4},
                                         {3, 8, 4},
                                         {4, 12, 1},
                                         {5, 13, 12},
                                         {6, kHead, 72},
                                         {7, kHead + 72, 124},
                                         {8, kHead + 196, 208},
                                         {9, kHead + 404, 28}};
static_assert(kHead + 432 == sizeof(QJQBXLpMeasurePositionLocationInfoRspParams));
constexpr Field kMeasurementsFields[] = {{1, 0, 4},           {3, 8, 4},       {4, 12, 1},
                                         {5, 13, 12},         {6, kHead, 456}, {7, kHead + 456, 3224},
                                         {8, kHead + 3680, 4}};
static_assert(kHead + 3684 == sizeof(QJQBXLpMeasurePositionMeasurementsRspShortParams));
constexpr Field kAssistanceRequestFields[] = {{1, 0, 4},   {3, 8, 4},      {4, 12, 1},
                                              {5, 13, 12}, {6, kHead, 38}, {7, kHead + 38, 1836}};
static_assert(kHead + 1874 == sizeof(QJQBXLpMeasurePositionAssistanceRequestRspParams));
constexpr Field kAbortCnfFields[] = {{1, 0, 4}, {3, 8, 4}, {4, 12, 4}, {5, 16, 4}};
static_assert(sizeof(QJQBXLpGnssAbortCnfParams) == 20);
constexpr Field kPositioningCapabilityFields[] = {{1, 0, 4}, {2, 4, 16}};
static_assert(sizeof(QBXMsSsLcsPositioningCapabilityReqParamWithInstance) == 20);
constexpr Field kXccClockControlFields[] = {{1, 0, 8}};
constexpr Field kInstanceAndTag3[] = {{1, 0, 4}, {3, 4, 4}};
constexpr Field kInstanceOnly[] = {{1, 0, 4}};

} // namespace

const GmidEntry* gmidTable(size_t* count) {
    if (count)
        *count = std::size(kGmids);
    return kGmids;
}
std::optional<uint32_t> gmidFor(int32_t id) {
    if (id < kFirstMessageId || id > kLastMessageId)
        return std::nullopt;
    return kGmids[id - kFirstMessageId].gmid;
}
std::optional<int32_t> messageIdFor(uint32_t gmid) {
    for (const GmidEntry& e : kGmids)
        if (e.gmid == gmid)
            return e.id;
    return std::nullopt;
}

bool pack(BrxMsg& msg, const QJQBXLpMeasurePositionAssistanceRequestRspParams& rec) {
    return packFields(msg, kAssistanceRequestFields, &rec);
}
bool pack(BrxMsg& msg, const QJQBXLpMeasurePositionLocationInfoRspParams& rec) {
    // The estimate's 8th and 9th words are the coordinates of the altitude ellipsoid: private.
    int32_t words[2];
    std::memcpy(words, reinterpret_cast<const uint8_t*>(&rec.locEstimate) + 7 * 4, sizeof words);
    const QBXLpSessionInfo session = rec.head.sessionInfo;
    SATD_LOG_DEBUG("NilrDbg,locationResponse,sessionId,%u,sessionProtocol,%d,posProtocol,%d,locEstimate,"
                   "%{private}d,%{private}d",
                   session.sessionId, int(session.sessionProtocol), int(session.posProtocol), words[0],
                   words[1]);
    return packFields(msg, kLocationInfoFields, &rec);
}
bool pack(BrxMsg& msg, const QJQBXLpMeasurePositionMeasurementsRspShortParams& rec) {
    return packFields(msg, kMeasurementsFields, &rec);
}
bool pack(BrxMsg& msg, const QJQBXLpGnssAbortCnfParams& rec) {
    return packFields(msg, kAbortCnfFields, &rec);
}
bool pack(BrxMsg& msg, const QBXMsSsLcsPositioningCapabilityReqParamWithInstance& rec) {
    return packFields(msg, kPositioningCapabilityFields, &rec);
}
bool pack(BrxMsg& msg, const QBXXccClockControlReqParams& rec) {
    return packFields(msg, kXccClockControlFields, &rec);
}
bool pack(BrxMsg& msg, const QJQBXNetSingleShotRadioSignalReportingReqParam& rec) {
    // The second word is not sent; tag 3 carries a zero word after the instance.
    if (!packFields(msg, kInstanceOnly, &rec))
        return false;
    const uint32_t zero = 0;
    return msg.pack(3, &zero, 4) == 0;
}
bool pack(BrxMsg& msg, const QBXMsCellTimeStampReqParam& rec) {
    return packFields(msg, kInstanceAndTag3, &rec);
}
bool pack(BrxMsg& msg, const QBXXccLtlReq& rec) {
    return packFields(msg, kInstanceAndTag3, &rec);
}

bool unpack(const BrxMsg& msg, cp::ResetDataReqParams& out) {
    return unpackIntoNilr<QJQBXLpResetDataReqParams>(__PRETTY_FUNCTION__, msg, kReset, out);
}
bool unpack(const BrxMsg& msg, cp::PositionRequestFromModem& out) {
    return unpackIntoNilr<QJQBXLpMeasurePositionReqParams>(__PRETTY_FUNCTION__, msg, kMeasurePosition, out);
}
bool unpack(const BrxMsg& msg, cp::GnssAbortReqParams& out) {
    return unpackIntoNilr<QJQBXLpGnssAbortReqParams>(__PRETTY_FUNCTION__, msg, kAbort, out);
}
bool unpack(const BrxMsg& msg, cp::GpsAcqAssistanceFromModem& out) {
    return unpackIntoNilrWithSession<QJQBXLpGpsAcquisitionAssistance>(__PRETTY_FUNCTION__, msg, kAcquisition,
                                                                      out);
}
bool unpack(const BrxMsg& msg, cp::GpsNavigationModelFromModem& out) {
    return unpackIntoNilrWithSession<QJQBXLpGpsNavigationModel>(__PRETTY_FUNCTION__, msg, kNavigationModel,
                                                                out);
}
bool unpack(const BrxMsg& msg, cp::ReferenceLocationFromModem& out) {
    return unpackIntoNilrWithSession<QJQBXLpGpsReferenceLocation>(__PRETTY_FUNCTION__, msg,
                                                                  kReferenceLocation, out);
}
bool unpack(const BrxMsg& msg, cp::GpsReferenceTimeFromModem& out) {
    return unpackIntoNilrWithSession<QJQBXLpGpsReferenceTime>(__PRETTY_FUNCTION__, msg, kReferenceTime, out);
}
bool unpack(const BrxMsg& msg, cp::CellFTAssistanceFromModem& out) {
    return unpackIntoNilr<QBXMsCellTimeStampIndCbParam>(__PRETTY_FUNCTION__, msg, kCellTimeStampInd, out);
}
bool unpack(const BrxMsg& msg, cp::PosLocationRequestStatusIndParams& out) {
    return unpackIntoNilr<QJQBXLpPosLocationRequestStatusIndParams>(__PRETTY_FUNCTION__, msg,
                                                                    kLocationRequestStatus, out);
}
bool unpack(const BrxMsg& msg, cp::DiscardedPosSessionIndParams& out) {
    return unpackIntoNilr<QJQBXLpDiscardedPosSessionIndParams>(__PRETTY_FUNCTION__, msg, kDiscarded, out);
}
bool unpack(const BrxMsg& msg, cp::PosIs801GpsLocationIndParams& out) {
    return unpackIntoNilr<QBXMsLpPosIs801GpsLocationIndCbParam>(__PRETTY_FUNCTION__, msg, kIs801, out);
}
bool unpack(const BrxMsg& msg, GnssHal::ExtensionsAlder::LtlInfo& out) {
    return unpackIntoNilr<QBXXccLtlIndCb>(__PRETTY_FUNCTION__, msg, kLtl, out);
}
bool unpack(const BrxMsg& msg, QBXXccClockControlIndCbParams& out) {
    return unpackStraight(msg, kWhole24, out);
}
bool unpack(const BrxMsg& msg, QBXMsSsLcsPositioningCapabilityRspParamWithInstance& out) {
    return unpackStraight(msg, kPositioningCapabilityRsp, out);
}
bool unpack(const BrxMsg& msg, QJQBXNetSingleShotRadioSignalReportingRspParam& out) {
    return unpackStraight(msg, kRadioSignalRsp, out);
}
bool unpack(const BrxMsg& msg, QBXXccLtlRspCb& out) {
    return unpackStraight(msg, kLtlRsp, out);
}
bool unpack(const BrxMsg& msg, cp::MeasurePositionAssistanceRequestRspAckCbParams& out) {
    return unpackLocal<QJQBXLpResponseAck>(msg, kResponseAck, out);
}
bool unpack(const BrxMsg& msg, cp::MeasurePositionLocationInfoRspAckCbParams& out) {
    return unpackLocal<QJQBXLpResponseAck>(msg, kResponseAck, out);
}
bool unpack(const BrxMsg& msg, cp::MeasurePositionMeasurementsRspAckCbParams& out) {
    return unpackLocal<QJQBXLpResponseAck>(msg, kResponseAck, out);
}
bool unpack(const BrxMsg& msg, cp::GnssAbortCnfAckCbParams& out) {
    return unpackLocal<QJQBXLpGnssAbortCnfAck>(msg, kAbortCnfAck, out);
}
bool unpack(const BrxMsg& msg, cp::CellFTAssistanceRequestAckCb& out) {
    return unpackLocal<QJQBXMsCellTimeStampAck>(msg, kCellTimeStampAck, out);
}

} // namespace QJTesselMessageDef
