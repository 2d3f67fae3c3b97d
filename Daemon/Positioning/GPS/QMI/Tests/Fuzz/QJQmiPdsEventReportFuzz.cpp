// The event-report, service-state and time-transfer unpackers over random frames as the modem would send
// them: no read passes a TLV's end, and what is decoded stays inside its record's limits.
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

// Decodes the input as a single frame, tests the pulse decoder on the whole message, then hands
// each TLV to the per-TLV unpackers without looking at its type. An unpacker therefore also meets
// values laid out for another one, and must refuse them by length alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QMIServiceMsgRef message = qmi::decodeFrame(data, size);
    if (!message)
        return 0;
    using namespace QJQmiClientManager_Type;
    const BBPulseTime pulse = QJQmiPdsManager::unpackTimeTransferPulseData(*message);
    TlvRef pulseTlv = message->getTlv(uint8_t(0x02));
    // The pulse may hold a week or time other than 0 only if TLV 0x02 is exactly 17 bytes long; 16
    // or 18 bytes must leave both at 0.
    if ((!pulseTlv || pulseTlv->getValueLength() != 17) && (pulse.gpsWeek != 0 || pulse.gpsMs != 0))
        pvfuzz::broken("pulse data decoded from a TLV of the wrong length");
    for (const TlvRef& tlv : message->tlvs()) {
        // Declared inside the loop so that the range checks below judge this TLV's result and not
        // one left by the TLV before.
        int status = 0;
        std::string text;
        QJQmiFixResult fix;
        QJQmiSatInfo info;
        QJCommEvent event;
        ExtendedPositionStatusFailureReason reason = 0;
        bool on = false;
        uint8_t tracking = 0;
        QJQmiPdsManager::unpackSessionStatus(*tlv, status);
        QJQmiPdsManager::unpackFixSource(*tlv, status, text);
        if (QJQmiPdsManager::unpackTlvToFixData(*tlv, fix) && tlv->getValueLength() != 105)
            pvfuzz::broken("a fix of the wrong length was decoded");
        if (QJQmiPdsManager::unpackSatelliteInfoData(*tlv, info) && info.numSv > info.sv.size())
            pvfuzz::broken("a satellite report beyond 32 entries");
        QJQmiPdsManager::unpackPdsCommEvents(*tlv, event);
        QJQmiPdsManager::unpackExtendedPositionStatusFailureReason(*tlv, reason);
        // The unpacker's return value is ignored, so the range must hold after a refusal too; the
        // starting 0 passes.
        if (reason < 0 || reason > 12)
            pvfuzz::broken("a failure reason outside its table");
        QJQmiPdsManager::unpackNmea(*tlv, text);
        QJQmiPdsManager::unpackDPO(*tlv, on);
        QJQmiPdsManager::unpackGpsServiceStateInd(*tlv, on, tracking);
        QJPdsNetworkPrompt prompt;
        QJPdsNetworkPromptVx promptVx;
        QJQmiPdsManager::unpackNetworkPromptInfo(*tlv, prompt);
        QJQmiPdsManager::unpackNetworkPromptInfoVx(*tlv, promptVx);
        if (tracking > 2)
            pvfuzz::broken("a tracking state outside 0 to 2");
    }
    return 0;
}
