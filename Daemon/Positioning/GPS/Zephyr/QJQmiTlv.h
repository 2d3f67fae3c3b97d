#pragma once
// The typed TLV access of the QMI client layer: getOrAddTlv fills a request's records, readTlv reads a
// record of a received message, makeTypedResponse turns a client-library reply into a typed response.
// Header only; the records are the generated pds::tlv::* (QJQmiPdsMessages.h). Used on the silo that
// builds or receives the message.
#include "Platform/Baseband/QMIMessage.h"
#include "Platform/Log/PVAssert.h"

#include <cstring>
#include <memory>

// The record of the message's TLV of that type: the first one when the message holds it (asking twice
// for one type gives the same record), else a new zero record appended to the end (TLVs stand on the
// wire in the order of their first request). The type held under another record type is our own
// programming error.
template <class T> T& getOrAddTlv(qmi::MutableMessageBase& message, uint8_t type) {
    for (auto& wrapper : message.tlvs()) {
        if (wrapper->type != type)
            continue;
        auto* typed = dynamic_cast<qmi::MutableMessageBase::TlvWrapper<T>*>(wrapper.get());
        PV_ASSERT_MSG(typed != nullptr, "TLV type held under another record");
        return typed->value;
    }
    auto wrapper = std::make_unique<qmi::MutableMessageBase::TlvWrapper<T>>(type);
    T& value = wrapper->value;
    message.tlvs().push_back(std::move(wrapper));
    return value;
}

// Absent TLV: false, handler not called. Exactly the record's packed size: the record is decoded into a
// zeroed T and handed to handler; true. Any other length (shorter or longer): the parsing error handler
// (qmi::MessageBase::setParsingErrorHandler) gets (message id, type, value, length) and its answer is
// returned; nothing is decoded, so no read passes the value.
template <class T, class Handler>
bool readTlv(const qmi::MessageBase& message, uint8_t type, Handler&& handler) {
    auto found = message.findTlvValue(type);
    if (!found)
        return false;
    if (found->length != qmi::TlvTraits<T>::kPackedSize)
        return qmi::MessageBase::reportParsingError(message.getMessageId(), type, found->data, found->length);
    T value{};
    qmi::TlvTraits<T>::read(value, found->data);
    handler(static_cast<const T&>(value));
    return true;
}

// The typed response of a reply: a reply with only a transport error (a time-out, a stopped client)
// becomes the message id and the library's error; a reply with bytes is read as Response; either way the
// id is checked against Response's message. Response is a pds::<message>::Response.
template <class Message> std::unique_ptr<qmi::MessageBase> makeTypedResponse(const QMIServiceMsg& reply) {
    std::unique_ptr<qmi::MessageBase> response;
    if (reply.isError() && reply.transportError() != qmi::TransportError::kReplyCarriesResult) {
        response = std::make_unique<qmi::MessageBase>(reply.getMessageId(), reply.getNewError());
    } else {
        auto bytes = reply.serialize();
        response = std::make_unique<typename Message::Response>(bytes.data(), bytes.size());
    }
    response->validateMsgId(Message::kMessageId);
    return response;
}
