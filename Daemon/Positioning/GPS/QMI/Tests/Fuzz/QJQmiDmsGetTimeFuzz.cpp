// The DMS get-time reply over random frames as the modem would send them: parsing reads no TLV past
// its end whatever the TLVs' lengths.
#include "Daemon/Positioning/GPS/QMI/QJQmiDmsManager.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QMIServiceMsgRef reply = qmi::decodeFrame(data, size);
    if (!reply)
        return 0;
    TlvRef time = reply->getTlv(uint8_t(0x01));
    const bool parsed = QJQmiDmsManager::parseDmsGetTimeResponse(*reply);
    if (parsed && (!time || time->getValueLength() < 6))
        pvfuzz::broken("a get-time TLV shorter than 6 bytes was read");
    return 0;
}
