#pragma once
// BrxMsg: a message of the baseband's radio-interface library, identified by its 32-bit GMID and
// carrying fields as TLVs addressed by tag. The layout is ours: each TLV is a 32-bit tag, a 32-bit
// length (both little-endian) and the value; a message holds at most kMaxBytes. A message built from
// delivered bytes (fromBytes) has every tag and length checked against the buffer before any use; bytes
// that do not split into whole TLVs give no message. unpack copies a TLV only when its length is exactly
// the size asked for. Not thread-safe; a message belongs to one queue at a time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class BrxMsg {
public:
    static constexpr size_t kMaxBytes = 64 * 1024;
    static constexpr size_t kTlvHeaderSize = 8;

    // Library results: 0 is success.
    enum Result : int {
        kOk = 0,
        kNotFound = 1,  // no TLV with that tag
        kWrongSize = 2, // a TLV of another length
        kTooLarge = 3,  // the message would exceed kMaxBytes
        kBadArgument = 4,
        kInvalid = 5, // not a whole frame, or another GMID
        kNoCtx = 6,   // no transaction context
    };

    explicit BrxMsg(uint32_t gmid) : fGmid(gmid) {}
    static std::optional<BrxMsg> fromBytes(uint32_t gmid, const uint8_t* data, size_t size);
    // A message as the client library delivers it (a frame): the 32-bit GMID, the 32-bit transaction
    // context, then the TLVs. Bytes that do not form a whole frame give an invalid message without TLVs,
    // which isValid refuses for every GMID.
    BrxMsg(const uint8_t* data, uint32_t length);
    static constexpr size_t kFrameHeaderSize = 8;
    static constexpr uint32_t kNoContext = 0x8000; // a frame without a transaction
    // The baseband's negative acknowledgement of a request: group 1, message 15.
    static constexpr uint32_t kNackGmid = 0x04078000;
    std::vector<uint8_t> frame(uint32_t context = kNoContext) const;

    // 0 when this is a valid message of gmid, else a non-zero library result.
    int isValid(uint32_t gmid) const;
    // The transaction context of a delivered frame; 0 on success.
    int extractCtx(uint32_t* context) const;

    uint32_t gmid() const { return fGmid; }
    // A GMID is (group << 26) | (message << 15).
    static uint32_t group(uint32_t gmid) { return gmid >> 26; }
    static uint32_t message(uint32_t gmid) { return (gmid >> 15) & 0x3FF; }
    static uint32_t makeGmid(uint32_t group, uint32_t message) { return (group << 26) | (message << 15); }

    // Appends one TLV.
    int pack(uint32_t tag, const void* data, unsigned long size);
    // Copies the first TLV with tag into data when its length is size; present and actualSize (either
    // may be null) tell whether the tag was there and its length.
    int unpack(uint32_t tag, void* data, unsigned long size, bool* present = nullptr,
               unsigned long* actualSize = nullptr) const;

    // The encoded TLVs, in the order they were packed.
    const std::vector<uint8_t>& bytes() const { return fBytes; }
    struct Tlv {
        uint32_t tag;
        uint32_t length;
        size_t offset; // of the value in bytes()
    };
    const std::vector<Tlv>& tlvs() const { return fTlvs; }

private:
    uint32_t fGmid;
    bool fValid = true;
    std::optional<uint32_t> fContext;
    std::vector<uint8_t> fBytes;
    std::vector<Tlv> fTlvs;
};
