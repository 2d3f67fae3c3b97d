#include "Platform/Baseband/QMIServiceMsg.h"

#include "Platform/Baseband/QMIMessage.h"
#include "Platform/Log/PVLog.h"

#include <cstring>

namespace {

PVLogRef basebandLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "Baseband");
    return log;
}

void putLE(std::vector<uint8_t>& out, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

uint64_t getLE(const uint8_t* bytes, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value |= uint64_t(bytes[i]) << (8 * i);
    return value;
}

bool refuse(std::string* why, const char* reason) {
    if (why)
        *why = reason;
    return false;
}

} // namespace

// ---- Tlv ----

TlvRef Tlv::create(uint8_t type, size_t length) {
    if (length > qmi::kMaxTlvValueLength)
        return nullptr;
    return TlvRef(new Tlv(type, length));
}

TlvRef Tlv::create(uint8_t type, const uint8_t* bytes, size_t length) {
    auto tlv = create(type, length);
    if (tlv && length) {
        std::memcpy(tlv->fValue.data(), bytes, length);
        tlv->fWritePosition = length;
    }
    return tlv;
}

bool Tlv::put(const void* bytes, size_t length) {
    if (length > fValue.size() - fWritePosition)
        return false;
    if (length)
        std::memcpy(fValue.data() + fWritePosition, bytes, length);
    fWritePosition += length;
    return true;
}

bool Tlv::get(void* bytes, size_t length) {
    if (length > fValue.size() - fReadPosition) {
        std::memset(bytes, 0, length);
        return false;
    }
    if (length)
        std::memcpy(bytes, fValue.data() + fReadPosition, length);
    fReadPosition += length;
    return true;
}

// Host order is little-endian on every target we build for; the static_assert keeps it that way.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the QMI codec copies little-endian values");

bool Tlv::putByte(uint8_t value) {
    return put(&value, 1);
}
bool Tlv::putWord(uint16_t value) {
    return put(&value, 2);
}
bool Tlv::putDWord(uint32_t value) {
    return put(&value, 4);
}
bool Tlv::putQWord(uint64_t value) {
    return put(&value, 8);
}
bool Tlv::putData(const void* bytes, size_t length) {
    return put(bytes, length);
}
bool Tlv::getByte(uint8_t& value) {
    return get(&value, 1);
}
bool Tlv::getWord(uint16_t& value) {
    return get(&value, 2);
}
bool Tlv::getDWord(uint32_t& value) {
    return get(&value, 4);
}
bool Tlv::getQWord(uint64_t& value) {
    return get(&value, 8);
}
bool Tlv::getData(size_t length, std::vector<uint8_t>& out) {
    out.clear();
    if (length > fValue.size() - fReadPosition)
        return false;
    out.assign(fValue.begin() + long(fReadPosition), fValue.begin() + long(fReadPosition + length));
    fReadPosition += length;
    return true;
}
bool Tlv::getStringField(std::string& out) {
    out.clear();
    size_t start = fReadPosition;
    uint8_t count = 0;
    if (!getByte(count))
        return false;
    if (count > fValue.size() - fReadPosition) {
        fReadPosition = start;
        return false;
    }
    out.assign(reinterpret_cast<const char*>(fValue.data() + fReadPosition), count);
    fReadPosition += count;
    return true;
}

bool Tlv::Writer::putFloat(float v) {
    return fTlv && fTlv->put(&v, 4);
}
bool Tlv::Writer::putDouble(double v) {
    return fTlv && fTlv->put(&v, 8);
}

Tlv::Reader::Reader(const Tlv* tlv) : fTlv(tlv) {}
bool Tlv::Reader::get(void* out, size_t length) {
    if (!fTlv || length > fTlv->fValue.size() - fPosition) {
        std::memset(out, 0, length);
        return false;
    }
    std::memcpy(out, fTlv->fValue.data() + fPosition, length);
    fPosition += length;
    return true;
}
bool Tlv::Reader::getByte(uint8_t& v) {
    return get(&v, 1);
}
bool Tlv::Reader::getWord(uint16_t& v) {
    return get(&v, 2);
}
bool Tlv::Reader::getDWord(uint32_t& v) {
    return get(&v, 4);
}
bool Tlv::Reader::getFloat(float& v) {
    return get(&v, 4);
}
size_t Tlv::Reader::remaining() const {
    return fTlv ? fTlv->fValue.size() - fPosition : 0;
}

// ---- QMIServiceMsg ----

QMIServiceMsgRef QMIServiceMsg::create(uint16_t messageId) {
    return QMIServiceMsgRef(new QMIServiceMsg(messageId));
}

QMIServiceMsgRef QMIServiceMsg::create(const qmi::MutableMessageBase& message) {
    if (!message.encodable()) {
        PVLOG_FAULT(basebandLog(),
                    "QMI message 0x%04X not built: a record does not fit its counts or its frame",
                    unsigned(message.getMessageId()));
        return nullptr;
    }
    auto out = create(message.getMessageId());
    std::vector<uint8_t> body = message.serializeTlvs();
    std::string why;
    // Re-reading our own bytes splits them into TLVs with the same rules as received frames.
    size_t at = 0;
    while (at < body.size()) {
        size_t length = size_t(getLE(&body[at + 1], 2));
        out->fTlvs.push_back(Tlv::create(body[at], body.data() + at + qmi::kTlvHeaderSize, length));
        at += qmi::kTlvHeaderSize + length;
    }
    return out;
}

QMIServiceMsgRef QMIServiceMsg::createTransportError(uint16_t messageId, qmi::TransportError error) {
    auto out = create(messageId);
    out->fKind = qmi::FrameKind::kResponse;
    out->fTransportError = error;
    return out;
}

bool QMIServiceMsg::addTlv(const TlvRef& tlv) {
    if (!tlv)
        return false;
    fTlvs.push_back(tlv);
    return true;
}

Tlv::Writer QMIServiceMsg::createTlv(uint8_t type, size_t length) {
    auto tlv = Tlv::create(type, length);
    if (!tlv)
        return Tlv::Writer();
    fTlvs.push_back(tlv);
    return Tlv::Writer(tlv);
}

TlvRef QMIServiceMsg::getTlv(uint8_t type) const {
    for (auto& tlv : fTlvs)
        if (tlv->getType() == type)
            return tlv;
    return nullptr;
}

TlvRef QMIServiceMsg::getTlv(size_t index, bool) const {
    return index < fTlvs.size() ? fTlvs[index] : nullptr;
}

std::vector<uint8_t> QMIServiceMsg::serialize() const {
    auto frame = qmi::encodeFrame(*this);
    return frame ? *frame : std::vector<uint8_t>();
}

namespace {
// The error of a reply's result TLV (modem input): none without the TLV or when it says success; a TLV
// cut short is malformed; a failure that names no code is still a failure.
qmi::Error resultError(const TlvRef& result) {
    if (!result)
        return 0;
    if (result->getValueLength() < 4)
        return qmi::kMalformedMessage;
    if (getLE(result->getValue(), 2) == 0)
        return 0;
    qmi::Error code = qmi::Error(getLE(result->getValue() + 2, 2));
    return code ? code : qmi::kInternal;
}
} // namespace

bool QMIServiceMsg::isError() const {
    return getNewError() != 0;
}

qmi::Error QMIServiceMsg::getNewError() const {
    if (fTransportError != qmi::TransportError::kNone &&
        fTransportError != qmi::TransportError::kReplyCarriesResult)
        return qmi::Error(fTransportError);
    return resultError(getTlv(qmi::kResultTlvType));
}

std::string QMIServiceMsg::getErrorString() const {
    switch (fTransportError) {
    case qmi::TransportError::kTimedOut:
        return "timed out";
    case qmi::TransportError::kClientStopped:
        return "client stopped";
    default:
        return qmi::asString(getNewError());
    }
}

void QMIServiceMsg::setFrameFields(uint8_t service, qmi::FrameKind kind, uint16_t transactionId) {
    fService = service;
    fKind = kind;
    fTransactionId = transactionId;
    if (kind == qmi::FrameKind::kResponse && fTransportError == qmi::TransportError::kNone)
        fTransportError = qmi::TransportError::kReplyCarriesResult;
}

void QMIServiceMsg::addResult(qmi::Error error) {
    auto tlv = Tlv::create(qmi::kResultTlvType, 4);
    tlv->putWord(error ? 1 : 0);
    tlv->putWord(uint16_t(error));
    fTlvs.push_back(tlv);
}

// ---- frames ----

namespace qmi {

std::optional<std::vector<uint8_t>> encodeFrame(const QMIServiceMsg& message) {
    size_t body = 0;
    for (auto& tlv : message.tlvs())
        body += kTlvHeaderSize + tlv->getValueLength();
    if (body > kMaxFrameBodyLength)
        return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(kFrameHeaderSize + body);
    putLE(out, message.serviceType(), 1);
    putLE(out, message.getMessageId(), 2);
    putLE(out, message.transactionId(), 2);
    putLE(out, uint8_t(message.kind()), 1);
    putLE(out, body, 4);
    for (auto& tlv : message.tlvs()) {
        putLE(out, tlv->getType(), 1);
        putLE(out, tlv->getValueLength(), 2);
        out.insert(out.end(), tlv->value().begin(), tlv->value().end());
    }
    return out;
}

QMIServiceMsgRef decodeFrame(const uint8_t* bytes, size_t length, std::string* why) {
    if (!bytes || length < kFrameHeaderSize)
        return refuse(why, "frame shorter than its header"), nullptr;
    uint8_t kind = bytes[5];
    if (kind > uint8_t(FrameKind::kIndication))
        return refuse(why, "unknown frame kind"), nullptr;
    size_t body = size_t(getLE(bytes + 6, 4));
    if (body > kMaxFrameBodyLength || body != length - kFrameHeaderSize)
        return refuse(why, "frame length disagrees with its bytes"), nullptr;
    auto message = QMIServiceMsg::create(uint16_t(getLE(bytes + 1, 2)));
    const uint8_t* at = bytes + kFrameHeaderSize;
    const uint8_t* end = bytes + length;
    while (at < end) {
        if (size_t(end - at) < kTlvHeaderSize)
            return refuse(why, "TLV header cut short"), nullptr;
        size_t valueLength = size_t(getLE(at + 1, 2));
        if (valueLength > size_t(end - at) - kTlvHeaderSize)
            return refuse(why, "TLV length runs past the frame"), nullptr;
        message->addTlv(Tlv::create(at[0], at + kTlvHeaderSize, valueLength));
        at += kTlvHeaderSize + valueLength;
    }
    message->setFrameFields(bytes[0], FrameKind(kind), uint16_t(getLE(bytes + 3, 2)));
    return message;
}

const char* asString(Error error) {
    switch (error) {
    case 0:
        return "QMI_ERR_NONE";
    case 1:
        return "QMI_ERR_MALFORMED_MSG";
    case 2:
        return "QMI_ERR_NO_MEMORY";
    case 3:
        return "QMI_ERR_INTERNAL";
    case 4:
        return "QMI_ERR_ABORTED";
    case 5:
        return "QMI_ERR_CLIENT_IDS_EXHAUSTED";
    case 6:
        return "QMI_ERR_UNABORTABLE_TRANSACTION";
    case 7:
        return "QMI_ERR_INVALID_CLIENT_ID";
    case 8:
        return "QMI_ERR_NO_THRESHOLDS";
    case 9:
        return "QMI_ERR_INVALID_HANDLE";
    case 10:
        return "QMI_ERR_INVALID_PROFILE";
    case 11:
        return "QMI_ERR_INVALID_PINID";
    case 12:
        return "QMI_ERR_INCORRECT_PIN";
    case 13:
        return "QMI_ERR_NO_NETWORK_FOUND";
    case 14:
        return "QMI_ERR_CALL_FAILED";
    case 15:
        return "QMI_ERR_OUT_OF_CALL";
    case 16:
        return "QMI_ERR_NOT_PROVISIONED";
    case 17:
        return "QMI_ERR_MISSING_ARG";
    case 19:
        return "QMI_ERR_ARG_TOO_LONG";
    case 22:
        return "QMI_ERR_INVALID_TX_ID";
    case 23:
        return "QMI_ERR_DEVICE_IN_USE";
    case 26:
        return "QMI_ERR_NO_EFFECT";
    case 27:
        return "QMI_ERR_DEVICE_UNSUPPORTED";
    case 48:
        return "QMI_ERR_INVALID_ARG";
    case 71:
        return "QMI_ERR_NOT_SUPPORTED";
    case 82:
        return "QMI_ERR_INVALID_OPERATION";
    default:
        return "QMI_ERR_UNKNOWN";
    }
}

} // namespace qmi
