#pragma once
// The packet format of the platform's IPC. One message is one SOCK_SEQPACKET packet: a fixed
// little-endian header, then the message dictionary as a binary property list; file descriptors travel
// beside the packet as SCM_RIGHTS and must match the header's count. Everything here is a pure function of
// its arguments (any thread) and treats the bytes as coming from a process we do not trust: every length
// is checked against the limits before anything is allocated for it.
//
// Header (36 bytes, little-endian):
//   uint32 magic "VDIP" | uint16 version (1) | uint16 header length (36) | uint32 flags
//   uint64 message id | uint64 reply id | uint32 body length | uint32 descriptor count
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVError.h"

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t kPVIPCMagic = 0x50494456; // the bytes "VDIP"
constexpr uint16_t kPVIPCVersion = 1;
constexpr size_t kPVIPCHeaderSize = 36;

// Caps on what one packet may carry; a packet beyond them closes its connection.
constexpr size_t kPVIPCMaxPacketBytes = size_t(128) << 10; // header included; fits the default socket buffer
constexpr size_t kPVIPCMaxDescriptors = 16;
constexpr unsigned kPVIPCMaxDepth = 32;
constexpr size_t kPVIPCMaxElements = 8192;

enum : uint32_t {
    kPVIPCFlagWantsReply = 1u << 0,
    kPVIPCFlagIsReply = 1u << 1,
    // Control packets without a body: a connecting peer's first packet, and the last one before a close.
    kPVIPCFlagHello = 1u << 2,
    kPVIPCFlagGoodbye = 1u << 3,
    // Set by a sender whose peer is the same process: the packet is counted as work in flight until the
    // receiver has queued it (so that tests can drain). Ignored on packets from other processes.
    kPVIPCFlagCounted = 1u << 4,
    kPVIPCKnownFlags = (1u << 5) - 1,
};

// Error codes in kPVIPCErrorDomain.
constexpr const char* kPVIPCErrorDomain = "com.veltrix.platform.ipc";
enum : long {
    kPVIPCErrorMalformed = 1,
    kPVIPCErrorTooLarge = 2,
    kPVIPCErrorDescriptorMismatch = 3,
    kPVIPCErrorEncoding = 4,
    kPVIPCErrorConnectionOver = 5,
};

struct PVIPCHeader {
    uint32_t flags = 0;
    uint64_t messageId = 0;
    uint64_t replyId = 0;
    uint32_t bodyLength = 0;
    uint32_t descriptorCount = 0;
};

// The 36 header bytes for header (its fields taken as they are).
void PVIPCWriteHeader(const PVIPCHeader& header, uint8_t out[kPVIPCHeaderSize]);

// The body bytes of a message dictionary (a binary property list); false, with the reason, when it cannot
// be written or would not fit a packet.
bool PVIPCEncodeBody(const PVDictionaryRef& body, std::vector<uint8_t>& out, PVError* error = nullptr);

struct PVIPCDecodedPacket {
    PVIPCHeader header;
    PVDictionaryRef body; // null for a control packet
};

// Checks and decodes one received packet that came with descriptorsReceived descriptors. Refused (false,
// with the reason): a short or oversized packet, a wrong magic, version or header length, unknown flags,
// a body length other than what follows the header, a descriptor count other than what arrived or above
// the cap, a reply without a request id, a request that wants a reply without an id, a control packet with
// a body or descriptors, and a body that is not a capped binary property list holding a dictionary.
bool PVIPCDecodePacket(const uint8_t* bytes, size_t length, size_t descriptorsReceived,
                       PVIPCDecodedPacket& out, PVError* error = nullptr);
