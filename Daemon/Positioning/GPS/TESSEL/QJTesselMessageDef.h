#pragma once
// QJTesselMessageDef: the vocabulary of the baseband positioning interface. MessageId is the daemon's
// number of every message (0-3 are outcomes handed to a response callback: 2 a negative
// acknowledgement, 3 any failure); each message 4-54 has the GMID by which the radio-interface library
// knows it. pack appends a request record's fields as TLVs, one per field with its tag and exact size;
// unpack reads a response or indication, translating it where its consumer wants the control-plane
// record. An unpack that fails delivers nothing: the caller's record is left as it was. Stateless.
#include "Daemon/Positioning/GPS/TESSEL/QJTesselRecords.h"
#include "Daemon/Positioning/GPS/satd/GnssProtocolRecords.h"

#include <cstdint>
#include <optional>

class BrxMsg;

namespace QJTesselMessageDef {

enum MessageId : int32_t {
    kNack = 2,
    kError = 3,
    kLpResetDataReq = 4,
    kLpMeasurePositionReq = 5,
    kLpGnssAbortReq = 16,
    kLpGpsAcquisitionAssistance = 18,
    kLpGpsNavigationModel = 21,
    kLpGpsReferenceLocation = 23,
    kLpGpsReferenceTime = 24,
    kXccClockControlInd = 27,
    kLpPosLocationRequestStatusInd = 28,
    kLpDiscardedPosSessionInd = 29,
    kMsCellTimeStampInd = 30,
    kMsLpPosIs801GpsLocationInd = 31,
    kXccLtlInd = 32,
    kLpMeasurePositionAssistanceRequestRspAck = 33,
    kLpMeasurePositionLocationInfoRspAck = 34,
    kLpMeasurePositionMeasurementsRspShortAck = 36,
    kLpGnssAbortCnfAck = 37,
    kSsLcsPositioningCapabilityRsp = 38,
    kXccClockControlRsp = 40,
    kNetSingleShotRadioSignalReportingRsp = 41,
    kMsCellTimeStampRsp = 42,
    kXccLtlRsp = 43,
    kLpMeasurePositionAssistanceRequestRsp = 44,
    kLpMeasurePositionLocationInfoRsp = 45,
    kLpMeasurePositionMeasurementsRspShort = 47,
    kLpGnssAbortCnf = 48,
    kSsLcsPositioningCapabilityReq = 49,
    kXccClockControlReq = 51,
    kNetSingleShotRadioSignalReportingReq = 52,
    kMsCellTimeStampReq = 53,
    kXccLtlReq = 54,
};
constexpr int32_t kFirstMessageId = 4;
constexpr int32_t kLastMessageId = 54;
// The negative acknowledgement's GMID is BrxMsg::kNackGmid.

struct GmidEntry {
    int32_t id;
    uint32_t gmid;
};
// The 51 rows, MessageId 4 to 54 in order.
const GmidEntry* gmidTable(size_t* count);
std::optional<uint32_t> gmidFor(int32_t id);
std::optional<int32_t> messageIdFor(uint32_t gmid);

// Requests.
bool pack(BrxMsg& msg, const QJQBXLpMeasurePositionAssistanceRequestRspParams& rec);    // 44
bool pack(BrxMsg& msg, const QJQBXLpMeasurePositionLocationInfoRspParams& rec);         // 45
bool pack(BrxMsg& msg, const QJQBXLpMeasurePositionMeasurementsRspShortParams& rec);    // 47
bool pack(BrxMsg& msg, const QJQBXLpGnssAbortCnfParams& rec);                           // 48
bool pack(BrxMsg& msg, const QBXMsSsLcsPositioningCapabilityReqParamWithInstance& rec); // 49
bool pack(BrxMsg& msg, const QBXXccClockControlReqParams& rec);                         // 51
bool pack(BrxMsg& msg, const QJQBXNetSingleShotRadioSignalReportingReqParam& rec);      // 52
bool pack(BrxMsg& msg, const QBXMsCellTimeStampReqParam& rec);                          // 53
bool pack(BrxMsg& msg, const QBXXccLtlReq& rec);                                        // 54

// Indications through the translator; a failure is logged "Unpack failed,result,%d".
bool unpack(const BrxMsg& msg, gnss::Emergency::Cplane::ResetDataReqParams& out);                // 4
bool unpack(const BrxMsg& msg, gnss::Emergency::Cplane::PositionRequestFromModem& out);          // 5
bool unpack(const BrxMsg& msg, gnss::Emergency::Cplane::GnssAbortReqParams& out);                // 16
bool unpack(const BrxMsg& msg, gnss::Emergency::Cplane::GpsAcqAssistanceFromModem& out);         // 18
bool unpack(const BrxMsg& msg, gnss::Emergency::Cplane::GpsNavigationModelFromModem& out);       // 21
bool unpack(const BrxMsg& msg, gnss::Emergency::Cplane::ReferenceLocationFromModem& out);        // 23
bool unpack(const BrxMsg& msg, gnss::Emergency::Cplane::GpsReferenceTimeFromModem& out);         // 24
bool unpack(const BrxMsg& msg, gnss::Emergency::Cplane::PosLocationRequestStatusIndParams& out); // 28
bool unpack(const BrxMsg& msg, gnss::Emergency::Cplane::DiscardedPosSessionIndParams& out);      // 29
bool unpack(const BrxMsg& msg, gnss::Emergency::Cplane::CellFTAssistanceFromModem& out);         // 30
bool unpack(const BrxMsg& msg, gnss::Emergency::Cplane::PosIs801GpsLocationIndParams& out);      // 31
bool unpack(const BrxMsg& msg, GnssHal::ExtensionsAlder::LtlInfo& out);                          // 32
// Straight into the caller's record, silently (27 and 40 share the layout).
bool unpack(const BrxMsg& msg, QBXXccClockControlIndCbParams& out);                       // 27, 40
bool unpack(const BrxMsg& msg, QBXMsSsLcsPositioningCapabilityRspParamWithInstance& out); // 38
bool unpack(const BrxMsg& msg, QJQBXNetSingleShotRadioSignalReportingRspParam& out);      // 41
bool unpack(const BrxMsg& msg, QBXXccLtlRspCb& out);                                      // 43
// Responses read into a local record and translated, silently.
bool unpack(const BrxMsg& msg,
            gnss::Emergency::Cplane::MeasurePositionAssistanceRequestRspAckCbParams& out);               // 33
bool unpack(const BrxMsg& msg, gnss::Emergency::Cplane::MeasurePositionLocationInfoRspAckCbParams& out); // 34
bool unpack(const BrxMsg& msg, gnss::Emergency::Cplane::MeasurePositionMeasurementsRspAckCbParams& out); // 36
bool unpack(const BrxMsg& msg, gnss::Emergency::Cplane::GnssAbortCnfAckCbParams& out);                   // 37
bool unpack(const BrxMsg& msg, gnss::Emergency::Cplane::CellFTAssistanceRequestAckCb& out);              // 42

} // namespace QJTesselMessageDef
