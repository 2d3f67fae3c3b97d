#pragma once
// The two PDS request records whose wire form departs from their fields, written by hand beside the
// generated ones (QJQmiPdsMessages.tlvschema):
// - motionData (0x0061, TLV 0x01) holds its three enumerations as 32-bit values and sends the low byte
//   of each: 11 bytes whatever their values.
// - suplPrompt (0x003C, TLV 0x11) carries two byte strings without a count: the hash of the network
//   request (8 bytes as the network sends it) and the server's IPv6 address (its eight 16-bit groups as
//   they lie in memory, 16 bytes), beside three counted ones. Its size is 35 plus the five strings'
//   lengths.
// Included by the generated header; include that one instead.
#include "Platform/Baseband/QMIMessage.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pds::tlv {

struct motionData {
    static constexpr uint8_t kType = 0x01;
    static constexpr uint16_t kMessageId = 0x0061;
    uint32_t motionState = 0;   // qmi::pds::QmiMotionDataState
    uint32_t motionMode = 0;    // qmi::pds::QmiMotionDataMode
    uint32_t motionSubMode = 0; // qmi::pds::QmiMotionDataSubMode
    float probability = 0;
    uint16_t age = 0;
    uint16_t timeout = 0;
};

struct suplPrompt {
    static constexpr uint8_t kType = 0x11;
    static constexpr uint16_t kMessageId = 0x003C;
    uint32_t validMask = 0;
    uint8_t suplPrivacy = 0;
    std::vector<uint8_t> suplHash;
    uint8_t suplMode = 0;
    uint32_t suplSessionId = 0;
    uint32_t suplSlpServerIpv4Port = 0;
    uint32_t suplSlpServerIpv4Addr = 0;
    uint32_t suplSlpServerIpv6Port = 0;
    std::array<uint16_t, 8> suplSlpServerIpv6Addr{};
    std::vector<uint8_t> suplSlpServerUrl;
    uint8_t suplDcs = 0;
    uint8_t suplRequestorIdDcs = 0;
    std::vector<uint8_t> suplRequestorId;
    uint8_t suplClientNameDcs = 0;
    std::vector<uint8_t> suplClientName;
    uint8_t suplQopHorizAcc = 0;
    uint8_t suplQopVertzAcc = 0;
    uint8_t suplQopMaxLocAge = 0;
    uint8_t suplQopDelay = 0;
};

} // namespace pds::tlv

namespace qmi {
template <> struct TlvTraits<pds::tlv::motionData> {
    static constexpr size_t kFixedSize = 11;
    static constexpr size_t kPackedSize = 11;
    static void read(pds::tlv::motionData& value, const uint8_t* bytes);
    static size_t valueSize(const pds::tlv::motionData&) { return kPackedSize; }
    static bool encodable(const pds::tlv::motionData&) { return true; }
    static void write(const pds::tlv::motionData& value, uint8_t*& cursor);
};
template <> struct TlvTraits<pds::tlv::suplPrompt> {
    static constexpr size_t kFixedSize = 0;
    static size_t valueSize(const pds::tlv::suplPrompt& value);
    static bool encodable(const pds::tlv::suplPrompt& value);
    static void write(const pds::tlv::suplPrompt& value, uint8_t*& cursor);
};
} // namespace qmi
