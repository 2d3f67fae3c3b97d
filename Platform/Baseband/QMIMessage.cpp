#include "Platform/Baseband/QMIMessage.h"

#include "Platform/Log/PVLog.h"

#include <atomic>

namespace qmi {
namespace {

PVLogRef messageLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "Baseband");
    return log;
}

std::atomic<MessageBase::ParsingErrorHandler>& handlerSlot() {
    static std::atomic<MessageBase::ParsingErrorHandler> handler{nullptr};
    return handler;
}

} // namespace

MutableMessageBase::MutableMessageBase(const MutableMessageBase& other) : fMessageId(other.fMessageId) {
    for (auto& tlv : other.fTlvs)
        fTlvs.push_back(tlv->clone());
}

MutableMessageBase& MutableMessageBase::operator=(const MutableMessageBase& other) {
    if (this != &other) {
        MutableMessageBase copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool MutableMessageBase::encodable() const {
    size_t total = 0;
    for (auto& tlv : fTlvs) {
        if (!tlv->encodable())
            return false;
        total += tlv->encodedSize();
    }
    return total <= kMaxFrameBodyLength;
}

std::vector<uint8_t> MutableMessageBase::serializeTlvs() const {
    if (!encodable())
        return {};
    size_t total = 0;
    for (auto& tlv : fTlvs)
        total += tlv->encodedSize();
    std::vector<uint8_t> out(total);
    uint8_t* cursor = out.data();
    for (auto& tlv : fTlvs)
        tlv->serialize(cursor);
    out.resize(size_t(cursor - out.data()));
    return out;
}

MessageBase::MessageBase(uint16_t messageId, Error error) : fMessageId(messageId), fError(error) {}

MessageBase::MessageBase(const uint8_t* bytes, size_t length) {
    std::string why;
    fMessage = decodeFrame(bytes, length, &why);
    if (!fMessage) {
        fValid = false;
        fError = kMalformedMessage;
        PVLOG_ERROR(messageLog(), "QMI message refused: %{public}s", why.c_str());
        return;
    }
    fMessageId = fMessage->getMessageId();
}

bool MessageBase::validateMsgId(uint16_t expected) {
    if (fMessageId != expected) {
        PVLOG_ERROR(messageLog(), "QMI message id 0x%04X where 0x%04X was expected", unsigned(fMessageId),
                    unsigned(expected));
        fValid = false;
    }
    return fValid;
}

std::optional<MessageBase::TlvValue> MessageBase::findTlvValue(uint8_t type) const {
    if (!fMessage)
        return std::nullopt;
    auto tlv = fMessage->getTlv(type);
    if (!tlv)
        return std::nullopt;
    return TlvValue{tlv->getValue(), tlv->getValueLength()};
}

void MessageBase::setParsingErrorHandler(ParsingErrorHandler handler) {
    handlerSlot().store(handler);
}

MessageBase::ParsingErrorHandler MessageBase::parsingErrorHandler() {
    return handlerSlot().load();
}

bool MessageBase::reportParsingError(uint16_t messageId, uint16_t tlvType, const uint8_t* value,
                                     size_t length) {
    auto handler = parsingErrorHandler();
    return handler ? handler(messageId, tlvType, value, length) : false;
}

ResponseBase::ResponseBase(const uint8_t* bytes, size_t length) : MessageBase(bytes, length) {
    if (fMessage)
        fError = fMessage->getNewError();
}

} // namespace qmi
