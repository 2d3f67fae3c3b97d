#pragma once
// The QMI message library: typed requests (`qmi::MutableMessageBase`, an ordered list of owned TLV
// wrappers, one per TLV type) and typed replies and indications over received bytes (`qmi::MessageBase`,
// `qmi::ResponseBase`).
//
// A TLV wrapper writes its record packed (TLV framing in QMIServiceMsg.h). `TlvWrapper<T>` serves every
// record type T through `qmi::TlvTraits<T>`, which the record's own code provides:
//   static size_t valueSize(const T&);                 bytes of the packed value
//   static bool encodable(const T&);                   every list fits its count, the value 65535 bytes
//   static void write(const T&, uint8_t*& cursor);     the packed value, advancing the cursor
// and, for records of a fixed size, `static constexpr size_t kPackedSize` with
//   static void read(T&, const uint8_t* bytes);        exactly kPackedSize bytes
//
// MessageBase over bytes decodes the frame by the rules of QMIServiceMsg.h; a frame that does not decode
// leaves a message without TLVs whose error is kMalformedMessage, logged once. findTlvValue never hands
// out a pointer past the value's end.
#include "Platform/Baseband/QMIServiceMsg.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qmi {

// Error codes the daemon names; other codes pass through as numbers.
constexpr Error kErrorNone = 0;
constexpr Error kMalformedMessage = 1;
constexpr Error kInternal = 3;
constexpr Error kNoEffect = 26;

template <class T> struct TlvTraits;

class MutableMessageBase {
public:
    struct TlvWrapperBase {
        explicit TlvWrapperBase(uint8_t t) : type(t) {}
        virtual ~TlvWrapperBase() = default;
        // 3 plus the value's size.
        virtual size_t encodedSize() const = 0;
        // Type, length, value at cursor; cursor ends just past the value.
        virtual void serialize(uint8_t*& cursor) const = 0;
        virtual std::unique_ptr<TlvWrapperBase> clone() const = 0;
        // Whether serialize can write the record as it stands (counts and the 16-bit length hold).
        virtual bool encodable() const = 0;
        uint8_t type;
    };

    template <class T> struct TlvWrapper final : TlvWrapperBase {
        explicit TlvWrapper(uint8_t t) : TlvWrapperBase(t), value{} {}
        size_t encodedSize() const override { return kTlvHeaderSize + TlvTraits<T>::valueSize(value); }
        void serialize(uint8_t*& cursor) const override {
            uint8_t* start = cursor;
            start[0] = type;
            cursor += kTlvHeaderSize;
            TlvTraits<T>::write(value, cursor);
            size_t length = size_t(cursor - (start + kTlvHeaderSize));
            start[1] = uint8_t(length & 0xFF);
            start[2] = uint8_t(length >> 8);
        }
        std::unique_ptr<TlvWrapperBase> clone() const override {
            auto copy = std::make_unique<TlvWrapper<T>>(type);
            copy->value = value;
            return copy;
        }
        bool encodable() const override { return TlvTraits<T>::encodable(value); }
        T value;
    };

    explicit MutableMessageBase(uint16_t messageId) : fMessageId(messageId) {}
    MutableMessageBase(const MutableMessageBase& other);
    MutableMessageBase& operator=(const MutableMessageBase& other);
    MutableMessageBase(MutableMessageBase&&) noexcept = default;
    MutableMessageBase& operator=(MutableMessageBase&&) noexcept = default;
    virtual ~MutableMessageBase() = default;

    uint16_t getMessageId() const { return fMessageId; }
    std::vector<std::unique_ptr<TlvWrapperBase>>& tlvs() { return fTlvs; }
    const std::vector<std::unique_ptr<TlvWrapperBase>>& tlvs() const { return fTlvs; }

    // Whether every TLV can be written and the whole fits one frame.
    bool encodable() const;
    // The TLV area: each wrapper in list order. Empty when not encodable.
    std::vector<uint8_t> serializeTlvs() const;

private:
    uint16_t fMessageId;
    std::vector<std::unique_ptr<TlvWrapperBase>> fTlvs;
};

class MessageBase {
public:
    // Receives TLVs of the wrong length: (message id, TLV type, value, length) → what readTlv answers.
    using ParsingErrorHandler = bool (*)(uint16_t messageId, uint16_t tlvType, const uint8_t* value,
                                         size_t length);

    // A reply that carries no bytes, only an error.
    MessageBase(uint16_t messageId, Error error);
    // A received frame.
    MessageBase(const uint8_t* bytes, size_t length);
    virtual ~MessageBase() = default;

    uint16_t getMessageId() const { return fMessageId; }
    Error getError() const { return fError; }
    bool isValid() const { return fValid; }
    // Whether the message id is the one expected; a mismatch marks the message invalid.
    bool validateMsgId(uint16_t expected);

    struct TlvValue {
        const uint8_t* data;
        size_t length;
    };
    std::optional<TlvValue> findTlvValue(uint8_t type) const;

    static void setParsingErrorHandler(ParsingErrorHandler handler);
    static ParsingErrorHandler parsingErrorHandler();
    // Calls the installed handler (false without one).
    static bool reportParsingError(uint16_t messageId, uint16_t tlvType, const uint8_t* value, size_t length);

protected:
    uint16_t fMessageId = 0;
    Error fError = kErrorNone;
    bool fValid = true;
    QMIServiceMsgRef fMessage;
};

// A response: the error is read from its result TLV.
class ResponseBase : public MessageBase {
public:
    ResponseBase(const uint8_t* bytes, size_t length);
};

} // namespace qmi
