// The QMI frame and TLV decoder over bytes as the modem would send them: a decoded frame accounts for
// every byte, encodes back to the same bytes, and its TLVs read to their end and no further.
#include "Platform/Baseband/QMIMessage.h"
#include "Platform/Baseband/QMIServiceMsg.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto message = qmi::decodeFrame(data, size);
    qmi::ResponseBase response(data, size);
    if (!message) {
        if (response.isValid())
            pvfuzz::broken("a refused frame made a valid response");
        return 0;
    }
    if (message->serialize() != std::vector<uint8_t>(data, data + size))
        pvfuzz::broken("a decoded frame does not encode back to its bytes");
    for (auto& tlv : message->tlvs()) {
        uint8_t byte;
        size_t n = 0;
        while (tlv->getByte(byte))
            ++n;
        if (n != tlv->getValueLength())
            pvfuzz::broken("a TLV read past or short of its value");
        auto found = response.findTlvValue(tlv->getType());
        if (!found || found->length > 0xFFFF)
            pvfuzz::broken("findTlvValue lost a TLV");
    }
    return 0;
}
