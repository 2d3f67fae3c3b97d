#pragma once
// The baseband QMI client library's message objects: `Tlv` (one type-length-value record), its writer
// and reader, and `QMIServiceMsg` (a message id and its TLVs in the order they were added), with the
// frame they travel in between the client library and the modem. Messages are shared by reference
// (QMIServiceMsgRef); a message is built and read on one thread at a time.
//
// The frame (our own; everything little-endian):
//   u8 service, u16 message id, u16 transaction id, u8 kind (0 request, 1 response, 2 indication),
//   u32 length of what follows (at most kMaxFrameBodyLength), then the TLVs: u8 type, u16 value length,
//   value.
//
// Decoding rules (the modem link is outside input): qmi::decodeFrame refuses, with a reason, a frame
// shorter than its header, a kind above 2, a length that disagrees with the bytes that follow or passes
// kMaxFrameBodyLength, and a TLV
// whose length runs past the frame's end; nothing of a refused frame is kept. Every value is copied out
// of the frame; nothing points into it afterwards.
//
// Reading rules: Tlv::get* read at the read position and never past the value's end; a read that would
// pass it fails (false), yields 0 (or nothing for getData) and leaves the position where it was.
// Writing rules: a Tlv has the length it was created with; a put that would pass it fails and writes
// nothing. A value longer than 65535 bytes cannot be made.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qmi {
class MutableMessageBase;
using Error = uint32_t;

constexpr size_t kFrameHeaderSize = 10;
constexpr size_t kTlvHeaderSize = 3;
constexpr size_t kMaxTlvValueLength = 0xFFFF;
// What one frame's TLVs may take: room for a few TLVs of the largest size, and a bound on what a frame
// from the modem can make us allocate.
constexpr size_t kMaxFrameBodyLength = size_t(1) << 20;
// The TLV that carries a response's result: u16 result (0 success, 1 failure), u16 error code.
constexpr uint8_t kResultTlvType = 0x02;

enum class FrameKind : uint8_t { kRequest = 0, kResponse = 1, kIndication = 2 };

// What went wrong with a reply before any bytes came back; a reply with bytes (a QMI error result
// included) has kReplyCarriesResult.
enum class TransportError : uint32_t {
    kNone = 0,
    kTimedOut = 1,
    kClientStopped = 2,
    kReplyCarriesResult = 3,
};
} // namespace qmi

class Tlv {
public:
    class Writer;
    class Reader;

    // Null for a length above 65535.
    static std::shared_ptr<Tlv> create(uint8_t type, size_t length);
    static std::shared_ptr<Tlv> create(uint8_t type, const uint8_t* bytes, size_t length);

    uint8_t getType() const { return fType; }
    size_t getValueLength() const { return fValue.size(); }
    const uint8_t* getValue() const { return fValue.data(); }
    const std::vector<uint8_t>& value() const { return fValue; }

    // Writers at the write position.
    bool putByte(uint8_t value);
    bool putWord(uint16_t value);
    bool putDWord(uint32_t value);
    bool putQWord(uint64_t value);
    bool putData(const void* bytes, size_t length);

    // Readers at the read position.
    bool getByte(uint8_t& value);
    bool getWord(uint16_t& value);
    bool getDWord(uint32_t& value);
    bool getQWord(uint64_t& value);
    bool getData(size_t length, std::vector<uint8_t>& out);
    // A string field: u8 count then that many bytes.
    bool getStringField(std::string& out);
    size_t readPosition() const { return fReadPosition; }
    size_t remaining() const { return fValue.size() - fReadPosition; }
    void rewind() { fReadPosition = 0; }

private:
    Tlv(uint8_t type, size_t length) : fType(type), fValue(length) {}
    bool put(const void* bytes, size_t length);
    bool get(void* bytes, size_t length);
    friend class QMIServiceMsg;

    uint8_t fType;
    std::vector<uint8_t> fValue;
    size_t fWritePosition = 0;
    size_t fReadPosition = 0;
};
using TlvRef = std::shared_ptr<Tlv>;

// Writes into one TLV of a message; an invalid writer (the TLV could not be made) writes nothing and
// every put fails.
class Tlv::Writer {
public:
    Writer() = default;
    explicit Writer(TlvRef tlv) : fTlv(std::move(tlv)) {}
    bool isValid() const { return fTlv != nullptr; }
    bool putByte(uint8_t v) { return fTlv && fTlv->putByte(v); }
    bool putWord(uint16_t v) { return fTlv && fTlv->putWord(v); }
    bool putDWord(uint32_t v) { return fTlv && fTlv->putDWord(v); }
    bool putQWord(uint64_t v) { return fTlv && fTlv->putQWord(v); }
    bool putFloat(float v);
    bool putDouble(double v);
    bool putData(const void* bytes, size_t length) { return fTlv && fTlv->putData(bytes, length); }

private:
    TlvRef fTlv;
};

// Reads a TLV from its start; the reader keeps its own position.
class Tlv::Reader {
public:
    explicit Reader(const Tlv* tlv);
    bool isValid() const { return fTlv != nullptr; }
    bool getByte(uint8_t& v);
    bool getWord(uint16_t& v);
    bool getDWord(uint32_t& v);
    bool getFloat(float& v);
    size_t remaining() const;

private:
    bool get(void* out, size_t length);
    const Tlv* fTlv;
    size_t fPosition = 0;
};

class QMIServiceMsg;
using QMIServiceMsgRef = std::shared_ptr<QMIServiceMsg>;

class QMIServiceMsg {
public:
    // An empty request of the message id.
    static QMIServiceMsgRef create(uint16_t messageId);
    // The typed request's TLVs in their order. Null, with a fault line, when one of its records cannot be
    // written as it stands (a list longer than its count can say, a value over 65535 bytes) or its TLVs
    // would pass kMaxFrameBodyLength: nothing half-built is ever sent.
    static QMIServiceMsgRef create(const qmi::MutableMessageBase& message);
    // A reply that carries no bytes: the client library's own error (time-out, stopped client).
    static QMIServiceMsgRef createTransportError(uint16_t messageId, qmi::TransportError error);

    uint16_t getMessageId() const { return fMessageId; }
    qmi::FrameKind kind() const { return fKind; }
    uint16_t transactionId() const { return fTransactionId; }
    uint8_t serviceType() const { return fService; }

    // Appends a TLV (a second TLV of the same type is kept too; getTlv finds the first).
    bool addTlv(const TlvRef& tlv);
    // Appends a zero-filled TLV of the length and returns its writer (invalid for a length above 65535).
    Tlv::Writer createTlv(uint8_t type, size_t length);
    // The first TLV of the type, or null.
    TlvRef getTlv(uint8_t type) const;
    // Walks the TLVs in order: the TLV at index, or null past the end.
    TlvRef getTlv(size_t index, bool /*byIndex*/) const;
    size_t tlvCount() const { return fTlvs.size(); }
    const std::vector<TlvRef>& tlvs() const { return fTlvs; }

    // The frame of the message (header and TLVs), for typed parsing; empty when it would not fit a frame.
    std::vector<uint8_t> serialize() const;

    // A reply's outcome: the library's transport error, else the result TLV's error code (0 when the
    // result says success or there is no result TLV). A result that says failure without a code gives
    // QMI_ERR_INTERNAL and one cut short QMI_ERR_MALFORMED_MSG: a failure is never read as success.
    bool isError() const;
    qmi::Error getNewError() const;
    std::string getErrorString() const;
    qmi::TransportError transportError() const { return fTransportError; }

    // For the client library and the simulated modem.
    void setFrameFields(uint8_t service, qmi::FrameKind kind, uint16_t transactionId);
    // Appends a result TLV (u16 result, u16 error).
    void addResult(qmi::Error error);

private:
    explicit QMIServiceMsg(uint16_t messageId) : fMessageId(messageId) {}
    uint16_t fMessageId;
    uint16_t fTransactionId = 0;
    uint8_t fService = 0;
    qmi::FrameKind fKind = qmi::FrameKind::kRequest;
    qmi::TransportError fTransportError = qmi::TransportError::kNone;
    std::vector<TlvRef> fTlvs;
};

namespace qmi {
// The frame of a message; nothing when its TLVs do not fit in one frame.
std::optional<std::vector<uint8_t>> encodeFrame(const QMIServiceMsg& message);
// The message of a frame, or null with the reason in *why (rules at the top).
QMIServiceMsgRef decodeFrame(const uint8_t* bytes, size_t length, std::string* why = nullptr);
// The text of an error code ("QMI_ERR_NONE", ...); codes without a text give "QMI_ERR_UNKNOWN".
const char* asString(Error error);
} // namespace qmi
