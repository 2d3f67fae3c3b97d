// The network-initiated SUPL, PPM and satellite-use decoders over random frames as the modem would send
// them: no read passes a TLV's end, every string stays terminated inside its record and the pilot and
// satellite counts stay inside theirs.
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

// Tests the satellite-use decoder on the whole message, then runs the SUPL and PPM decoders over
// each TLV whatever its type. The TLV is rewound before each decoder, so that one starts at the
// first byte of the value and not where the previous one stopped reading.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QMIServiceMsgRef message = qmi::decodeFrame(data, size);
    if (!message)
        return 0;
    using namespace QJQmiClientManager_Type;
    QJQmiExtSvInFixReport_t svUse;
    if (QJQmiPdsManager::unpackSvUseReport(*message, svUse) && svUse.svCount > svUse.sv.size())
        pvfuzz::broken("a satellite-use report beyond 32 entries");
    for (const TlvRef& tlv : message->tlvs()) {
        SuplInitInfo init;
        tlv->rewind();
        // Each length doubles as the index of its string's terminator: with a URL length of 5,
        // byte 5 must be 0. The strings are looked at only after the unpacker has accepted the
        // TLV.
        if (QJQmiPdsManager::unpackNetworkSupl(*tlv, init) &&
            (tlv->getValueLength() < 54 || init.supl_slp_server_url[init.ucSupl_slp_server_url_len] != 0 ||
             init.supl_requestor_id[init.ucSupl_requestor_id_len] != 0 ||
             init.supl_client_name[init.ucSupl_client_name_len] != 0))
            pvfuzz::broken("a SUPL INIT decoded from too few bytes or with an unterminated string");
        SuplEmergencyNotification emergency;
        tlv->rewind();
        if (QJQmiPdsManager::unpackSuplEmergencyNotification(*tlv, emergency) &&
            emergency.eslpUrl[emergency.eslpUrlLength] != 0)
            pvfuzz::broken("an unterminated emergency server address");
        SuplInitSource source = 0;
        SuplTriggerType trigger = 0;
        SuplEndInfo end;
        tlv->rewind();
        QJQmiPdsManager::unpackSuplInitSource(*tlv, source);
        tlv->rewind();
        QJQmiPdsManager::unpackSuplTriggerType(*tlv, trigger);
        tlv->rewind();
        QJQmiPdsManager::unpackNetworkSuplEnd(*tlv, end);
        // Both values start at 0 and the return values are ignored, so a refused TLV must leave
        // them inside 0 to 3 and -1 to 1.
        if (source < 0 || source > 3 || trigger < -1 || trigger > 1)
            pvfuzz::broken("a source or trigger outside its table");
        QJQmiPpmReport ppm;
        tlv->rewind();
        QJQmiPdsManager::unpackPpmPageReport(*tlv, ppm.page);
        tlv->rewind();
        QJQmiPdsManager::unpackPpmMeasurementReport(*tlv, ppm.measurement);
        if (ppm.measurement.fNumPilots > QJPpmMeasurementReport::kMaxPilots)
            pvfuzz::broken("more pilots than the record holds");
        // Logging takes the page and measurement reports even when their unpackers refused the
        // TLV, so it has to cope with records still at their defaults.
        QJQmiPdsManager::logPpmInformation(ppm);
    }
    return 0;
}
