/*
 * Converts two PDS TLV values to and from their byte layout, integers in little-endian order, by
 * moving a cursor through the buffer. The helpers check no bounds: a writer needs room for the
 * whole value, and a suplPrompt must pass encodable before write.
 */
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsHandwrittenTlvs.h"

#include <cstring>

namespace {

// Writes the low width bytes, lowest first, and drops the rest: 0x1234 with width 2 gives 34 12.
void put(uint8_t*& c, uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
        *c++ = uint8_t(v >> (8 * i));
}
void putBytes(uint8_t*& c, const void* bytes, size_t length) {
    // An empty vector may return a null data pointer, which memcpy must not be given even for
    // length 0.
    if (length)
        std::memcpy(c, bytes, length);
    c += length;
}
// The length prefix is one byte, so 256 bytes would be announced as 0; encodable keeps the size at
// 255 or less.
void putCounted(uint8_t*& c, const std::vector<uint8_t>& bytes) {
    put(c, bytes.size(), 1);
    putBytes(c, bytes.data(), bytes.size());
}
uint64_t get(const uint8_t*& b, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i)
        v |= uint64_t(b[i]) << (8 * i);
    b += width;
    return v;
}

} // namespace

namespace qmi {

void TlvTraits<pds::tlv::motionData>::write(const pds::tlv::motionData& v, uint8_t*& c) {
    put(c, v.motionState & 0xFF, 1);
    put(c, v.motionMode & 0xFF, 1);
    put(c, v.motionSubMode & 0xFF, 1);
    putBytes(c, &v.probability, 4);
    put(c, v.age, 2);
    put(c, v.timeout, 2);
}

// Needs 11 readable bytes at b. The float is copied with memcpy because it starts at offset 3,
// which need not be aligned.
void TlvTraits<pds::tlv::motionData>::read(pds::tlv::motionData& v, const uint8_t* b) {
    v.motionState = uint32_t(get(b, 1));
    v.motionMode = uint32_t(get(b, 1));
    v.motionSubMode = uint32_t(get(b, 1));
    std::memcpy(&v.probability, b, 4);
    b += 4;
    v.age = uint16_t(get(b, 2));
    v.timeout = uint16_t(get(b, 2));
}

// 32 is the sum of the fixed-width fields and the three length bytes in write; a field added there
// must be counted here too.
size_t TlvTraits<pds::tlv::suplPrompt>::valueSize(const pds::tlv::suplPrompt& v) {
    return 32 + v.suplHash.size() + sizeof v.suplSlpServerIpv6Addr + v.suplSlpServerUrl.size() +
           v.suplRequestorId.size() + v.suplClientName.size();
}

bool TlvTraits<pds::tlv::suplPrompt>::encodable(const pds::tlv::suplPrompt& v) {
    return v.suplSlpServerUrl.size() <= 0xFF && v.suplRequestorId.size() <= 0xFF &&
           v.suplClientName.size() <= 0xFF && valueSize(v) <= kMaxTlvValueLength;
}

void TlvTraits<pds::tlv::suplPrompt>::write(const pds::tlv::suplPrompt& v, uint8_t*& c) {
    put(c, v.validMask, 4);
    put(c, v.suplPrivacy, 1);
    putBytes(c, v.suplHash.data(), v.suplHash.size());
    put(c, v.suplMode, 1);
    put(c, v.suplSessionId, 4);
    put(c, v.suplSlpServerIpv4Port, 4);
    put(c, v.suplSlpServerIpv4Addr, 4);
    put(c, v.suplSlpServerIpv6Port, 4);
    // sizeof gives the array's length in bytes whatever its element type, matching the term in
    // valueSize.
    putBytes(c, v.suplSlpServerIpv6Addr.data(), sizeof v.suplSlpServerIpv6Addr);
    putCounted(c, v.suplSlpServerUrl);
    put(c, v.suplDcs, 1);
    put(c, v.suplRequestorIdDcs, 1);
    putCounted(c, v.suplRequestorId);
    put(c, v.suplClientNameDcs, 1);
    putCounted(c, v.suplClientName);
    put(c, v.suplQopHorizAcc, 1);
    put(c, v.suplQopVertzAcc, 1);
    put(c, v.suplQopMaxLocAge, 1);
    put(c, v.suplQopDelay, 1);
}

} // namespace qmi
