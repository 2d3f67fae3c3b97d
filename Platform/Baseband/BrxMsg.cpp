/*
 * Encodes and decodes a message as a flat byte buffer plus an index of where each TLV's value
 * lies. fromBytes and pack both grow the two together, so unpack can search the index and copy
 * from the buffer without parsing again. The frame constructor strips a GMID and context and hands
 * the rest to fromBytes; frame does the reverse.
 */
#include "Platform/Baseband/BrxMsg.h"

#include <cstring>

namespace {
uint32_t readWord(const uint8_t* p) {
    // Each byte is widened before its shift, so the result is little-endian on every host: 78 56
    // 34 12 reads as 0x12345678.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void writeWord(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}
} // namespace

std::optional<BrxMsg> BrxMsg::fromBytes(uint32_t gmid, const uint8_t* data, size_t size) {
    if (size > kMaxBytes || (size > 0 && data == nullptr))
        return std::nullopt;
    BrxMsg msg(gmid);
    size_t at = 0;
    while (at < size) {
        if (size - at < kTlvHeaderSize)
            return std::nullopt;
        const uint32_t tag = readWord(data + at);
        const uint32_t length = readWord(data + at + 4);
        // The header check above keeps this subtraction from wrapping. With 12 bytes left, a
        // length of 4 fits and 5 is refused.
        if (length > size - at - kTlvHeaderSize)
            return std::nullopt;
        msg.fTlvs.push_back({tag, length, at + kTlvHeaderSize});
        at += kTlvHeaderSize + length;
    }
    msg.fBytes.assign(data, data + size);
    return msg;
}

int BrxMsg::pack(uint32_t tag, const void* data, unsigned long size) {
    if (data == nullptr && size > 0)
        return kBadArgument;
    // The first test bounds size, so the sum in the second cannot overflow.
    if (size > kMaxBytes - kTlvHeaderSize || fBytes.size() + kTlvHeaderSize + size > kMaxBytes)
        return kTooLarge;
    writeWord(fBytes, tag);
    writeWord(fBytes, uint32_t(size));
    // The offset is taken after both header words are written, so it points at the value.
    fTlvs.push_back({tag, uint32_t(size), fBytes.size()});
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    fBytes.insert(fBytes.end(), bytes, bytes + size);
    return kOk;
}

int BrxMsg::unpack(uint32_t tag, void* data, unsigned long size, bool* present,
                   unsigned long* actualSize) const {
    for (const Tlv& tlv : fTlvs) {
        if (tlv.tag != tag)
            continue;
        // Presence and length are reported before the size check, so a kWrongSize result still
        // tells the caller the real length.
        if (present)
            *present = true;
        if (actualSize)
            *actualSize = tlv.length;
        if (tlv.length != size)
            return kWrongSize;
        if (size > 0) {
            if (data == nullptr)
                return kBadArgument;
            std::memcpy(data, fBytes.data() + tlv.offset, size);
        }
        return kOk;
    }
    if (present)
        *present = false;
    if (actualSize)
        *actualSize = 0;
    return kNotFound;
}

BrxMsg::BrxMsg(const uint8_t* data, uint32_t length) : fGmid(0) {
    if (data == nullptr || length < kFrameHeaderSize) {
        fValid = false;
        return;
    }
    auto parsed = fromBytes(readWord(data), data + kFrameHeaderSize, length - kFrameHeaderSize);
    if (!parsed) {
        fValid = false;
        return;
    }
    *this = std::move(*parsed);
    // Set after the assignment, which replaces the whole object with a parsed message that has no
    // context.
    fContext = readWord(data + 4);
}

std::vector<uint8_t> BrxMsg::frame(uint32_t context) const {
    std::vector<uint8_t> out;
    out.reserve(kFrameHeaderSize + fBytes.size());
    writeWord(out, fGmid);
    writeWord(out, context);
    out.insert(out.end(), fBytes.begin(), fBytes.end());
    return out;
}

int BrxMsg::isValid(uint32_t gmid) const {
    return fValid && fGmid == gmid ? kOk : kInvalid;
}

int BrxMsg::extractCtx(uint32_t* context) const {
    if (!fValid || !fContext || context == nullptr)
        return kNoCtx;
    *context = *fContext;
    return kOk;
}
