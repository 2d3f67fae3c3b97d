#pragma once
// Delivers bytes as each indication and response the daemon decodes; checks that a failed unpack left
// its record as it was. Returns how many messages decoded. Shared by the random-input test and the fuzz
// target.
#include "Daemon/Positioning/GPS/TESSEL/QJTesselMessageDef.h"
#include "Platform/Baseband/BrxMsg.h"

#include <cstdlib>
#include <cstring>
#include <optional>

namespace tesseltest {

template <class Out> size_t unpackOne(const BrxMsg& msg) {
    Out out{};
    std::memset(static_cast<void*>(&out), 0x5A, sizeof out);
    Out before = out;
    const bool ok = QJTesselMessageDef::unpack(msg, out);
    if (!ok &&
        std::memcmp(static_cast<const void*>(&before), static_cast<const void*>(&out), sizeof out) != 0)
        std::abort(); // a failed unpack delivered part of a record
    return ok ? 1 : 0;
}

inline size_t unpackEvery(const BrxMsg* msg) {
    namespace cp = gnss::Emergency::Cplane;
    if (!msg)
        return 0;
    return unpackOne<cp::ResetDataReqParams>(*msg) + unpackOne<cp::PositionRequestFromModem>(*msg) +
           unpackOne<cp::GnssAbortReqParams>(*msg) + unpackOne<cp::GpsAcqAssistanceFromModem>(*msg) +
           unpackOne<cp::GpsNavigationModelFromModem>(*msg) +
           unpackOne<cp::ReferenceLocationFromModem>(*msg) + unpackOne<cp::GpsReferenceTimeFromModem>(*msg) +
           unpackOne<cp::CellFTAssistanceFromModem>(*msg) +
           unpackOne<cp::PosLocationRequestStatusIndParams>(*msg) +
           unpackOne<cp::DiscardedPosSessionIndParams>(*msg) +
           unpackOne<cp::PosIs801GpsLocationIndParams>(*msg) +
           unpackOne<GnssHal::ExtensionsAlder::LtlInfo>(*msg) +
           unpackOne<QBXXccClockControlIndCbParams>(*msg) + unpackOne<QBXXccLtlRspCb>(*msg) +
           unpackOne<QBXMsSsLcsPositioningCapabilityRspParamWithInstance>(*msg) +
           unpackOne<QJQBXNetSingleShotRadioSignalReportingRspParam>(*msg) +
           unpackOne<cp::MeasurePositionAssistanceRequestRspAckCbParams>(*msg) +
           unpackOne<cp::MeasurePositionLocationInfoRspAckCbParams>(*msg) +
           unpackOne<cp::MeasurePositionMeasurementsRspAckCbParams>(*msg) +
           unpackOne<cp::GnssAbortCnfAckCbParams>(*msg) + unpackOne<cp::CellFTAssistanceRequestAckCb>(*msg);
}

// The bytes as a message's TLVs, and as a whole delivered frame (GMID, transaction context, TLVs).
inline size_t unpackAll(const uint8_t* data, size_t size) {
    const std::optional<BrxMsg> tlvs = BrxMsg::fromBytes(0, data, size);
    size_t decoded = unpackEvery(tlvs ? &*tlvs : nullptr);
    if (size <= BrxMsg::kMaxBytes + BrxMsg::kFrameHeaderSize) {
        const BrxMsg frame(data, uint32_t(size));
        decoded += unpackEvery(&frame);
    }
    return decoded;
}

} // namespace tesseltest
