// readTlv over received bytes: the first byte picks a record of the catalogue, the rest is a frame as
// the modem would send it. A record is decoded only from a TLV of exactly its size; every other length
// goes to the parsing error handler.
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsMessages.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiTlv.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

namespace {
size_t gReported = 0;
bool onError(uint16_t, uint16_t, const uint8_t*, size_t) {
    ++gReported;
    return false;
}

template <class T> void readOne(const qmi::MessageBase& message, uint8_t type) {
    gReported = 0;
    auto found = message.findTlvValue(type);
    bool called = false;
    readTlv<T>(message, type, [&](const T&) { called = true; });
    if (called && (!found || found->length != qmi::TlvTraits<T>::kPackedSize))
        pvfuzz::broken("a record was decoded from a TLV of another size");
    if (found && !called && gReported != 1)
        pvfuzz::broken("a TLV of the wrong size was not reported");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    qmi::MessageBase::setParsingErrorHandler(&onError);
    uint8_t pick = data[0];
    uint8_t type = data[1];
    qmi::ResponseBase message(data + 2, size - 2);
    switch (pick % 4) {
    case 0:
        readOne<pds::tlv::lppConfig>(message, type);
        break;
    case 1:
        readOne<pds::tlv::absoluteRefTime>(message, type);
        break;
    case 2:
        readOne<pds::tlv::motionData>(message, type);
        break;
    default:
        readOne<pds::tlv::lockState>(message, type);
        break;
    }
    return 0;
}
