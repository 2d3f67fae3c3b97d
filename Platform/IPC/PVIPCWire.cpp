/*
 * Converts message dictionaries to packet bytes and received packets back to dictionaries. The
 * body has to be encoded before its header is written, because the header carries the body's
 * length. Decoding runs the other way in one call: sizes and fixed fields are compared first, then
 * the rules between flags and ids, and the property list parser runs last, on a body whose length
 * is already known to match. Refusals share one helper that fills the error and returns false, and
 * no state is kept between calls.
 */
#include "Platform/IPC/PVIPCWire.h"

#include "Platform/Core/PVPropertyList.h"

#include <cstring>
#include <string>

namespace {

void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
// Lowest byte first whatever the host's byte order, and with no alignment needed: 0x50494456 is
// stored as 56 44 49 50, which reads "VDIP".
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
// Starts at the highest byte and shifts down to the lowest, undoing put32: 56 44 49 50 builds up
// as 0x50, 0x5049, 0x504944, 0x50494456.
uint32_t get32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

bool refuse(PVError* error, long code, std::string why) {
    PVErrorSet(error, code, kPVIPCErrorDomain, std::move(why));
    return false;
}

// The array is nine bytes with its terminator, so comparisons use sizeof minus one.
constexpr char kBinaryMagic[] = "bplist00";

} // namespace

void PVIPCWriteHeader(const PVIPCHeader& header, uint8_t out[kPVIPCHeaderSize]) {
    // Magic, version and header length come from the constants, not from the caller. The offsets
    // must stay in step with PVIPCDecodePacket; the last field starts at 32 and ends the 36 bytes.
    put32(out, kPVIPCMagic);
    put16(out + 4, kPVIPCVersion);
    put16(out + 6, uint16_t(kPVIPCHeaderSize));
    put32(out + 8, header.flags);
    put64(out + 12, header.messageId);
    put64(out + 20, header.replyId);
    put32(out + 28, header.bodyLength);
    put32(out + 32, header.descriptorCount);
}

bool PVIPCEncodeBody(const PVDictionaryRef& body, std::vector<uint8_t>& out, PVError* error) {
    if (!body)
        return refuse(error, kPVIPCErrorEncoding, "no message dictionary");
    PVError plistError;
    if (!PVPropertyListWrite(body, kPVPropertyListBinaryFormat_v1_0, out, &plistError)) {
        out.clear();
        return refuse(error, kPVIPCErrorEncoding,
                      "message dictionary cannot be written: " + plistError.description);
    }
    // The limit counts the header, so a body may have 131072 - 36 = 131036 bytes. The size is
    // saved before the clear because the message reports it.
    if (out.size() > kPVIPCMaxPacketBytes - kPVIPCHeaderSize) {
        const size_t size = out.size();
        out.clear();
        return refuse(error, kPVIPCErrorTooLarge,
                      "message of " + std::to_string(size) + " bytes exceeds the packet limit");
    }
    return true;
}

bool PVIPCDecodePacket(const uint8_t* bytes, size_t length, size_t descriptorsReceived,
                       PVIPCDecodedPacket& out, PVError* error) {
    // Must come first: the fixed offsets read below and the subtraction in the body length check
    // both rely on at least 36 bytes.
    if (length < kPVIPCHeaderSize)
        return refuse(error, kPVIPCErrorMalformed, "truncated header (" + std::to_string(length) + " bytes)");
    if (length > kPVIPCMaxPacketBytes)
        return refuse(error, kPVIPCErrorTooLarge, "packet of " + std::to_string(length) + " bytes");
    if (get32(bytes) != kPVIPCMagic)
        return refuse(error, kPVIPCErrorMalformed, "bad magic");
    if (get16(bytes + 4) != kPVIPCVersion)
        return refuse(error, kPVIPCErrorMalformed, "unsupported version " + std::to_string(get16(bytes + 4)));
    if (get16(bytes + 6) != kPVIPCHeaderSize)
        return refuse(error, kPVIPCErrorMalformed, "bad header length");
    PVIPCHeader h;
    h.flags = get32(bytes + 8);
    h.messageId = get64(bytes + 12);
    h.replyId = get64(bytes + 20);
    h.bodyLength = get32(bytes + 28);
    h.descriptorCount = get32(bytes + 32);
    // The known flags are the low five bits, so 0x20 or anything higher is refused rather than
    // ignored.
    if (h.flags & ~kPVIPCKnownFlags)
        return refuse(error, kPVIPCErrorMalformed, "unknown flags");
    // Exact in both directions: a 100-byte packet must announce 64, and neither missing nor
    // trailing bytes pass.
    if (size_t(h.bodyLength) != length - kPVIPCHeaderSize)
        return refuse(error, kPVIPCErrorMalformed, "body length does not match the packet");
    if (h.descriptorCount > kPVIPCMaxDescriptors)
        return refuse(error, kPVIPCErrorDescriptorMismatch, "too many descriptors");
    if (size_t(h.descriptorCount) != descriptorsReceived)
        return refuse(error, kPVIPCErrorDescriptorMismatch,
                      "header names " + std::to_string(h.descriptorCount) + " descriptors, " +
                          std::to_string(descriptorsReceived) + " arrived");
    const bool control = h.flags & (kPVIPCFlagHello | kPVIPCFlagGoodbye);
    if (control) {
        // kPVIPCFlagCounted may accompany a control packet; the reply flags may not. The ids are
        // not examined here.
        if (h.bodyLength || h.descriptorCount || (h.flags & (kPVIPCFlagWantsReply | kPVIPCFlagIsReply)))
            return refuse(error, kPVIPCErrorMalformed, "control packet with contents");
        out.header = h;
        out.body = nullptr;
        return true;
    }
    if ((h.flags & kPVIPCFlagWantsReply) && (h.flags & kPVIPCFlagIsReply))
        return refuse(error, kPVIPCErrorMalformed, "a reply cannot want a reply");
    // Zero means "no id". A message with neither reply flag may leave both ids zero.
    if ((h.flags & kPVIPCFlagWantsReply) && h.messageId == 0)
        return refuse(error, kPVIPCErrorMalformed, "request without a message id");
    if ((h.flags & kPVIPCFlagIsReply) && h.replyId == 0)
        return refuse(error, kPVIPCErrorMalformed, "reply without a request id");
    const uint8_t* body = bytes + kPVIPCHeaderSize;
    if (h.bodyLength < sizeof kBinaryMagic - 1 || memcmp(body, kBinaryMagic, sizeof kBinaryMagic - 1) != 0)
        return refuse(error, kPVIPCErrorMalformed, "body is not a binary property list");
    PVPropertyListLimits limits;
    limits.maxBytes = kPVIPCMaxPacketBytes;
    limits.maxDepth = kPVIPCMaxDepth;
    limits.maxElements = kPVIPCMaxElements;
    PVError plistError;
    // The parser reports into its own error, whose text is then wrapped under this domain's code.
    // A null value means parsing failed, a non-null one that the list holds something other than a
    // dictionary. out is first written after both are ruled out.
    PVTypeRef value = PVPropertyListCreateWithData(body, h.bodyLength, nullptr, &plistError, limits);
    PVDictionaryRef dictionary = PVCast<PVDictionary>(value);
    if (!dictionary)
        return refuse(error, kPVIPCErrorMalformed,
                      value ? "body is not a dictionary" : "bad body: " + plistError.description);
    out.header = h;
    out.body = std::move(dictionary);
    return true;
}
