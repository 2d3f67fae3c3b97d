// libFuzzer program: the packet decoder of the platform's IPC (header checks and the body's binary
// property list under the packet caps). The first byte chooses how many descriptors came with the
// packet; the rest is the packet. What decodes can be sent again and decodes as the same message.
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/IPC/PVIPCWire.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t descriptors = data[0] % (kPVIPCMaxDescriptors + 2);
    PVIPCDecodedPacket packet;
    PVError error;
    if (!PVIPCDecodePacket(data + 1, size - 1, descriptors, packet, &error))
        return 0;
    if (!packet.body)
        return 0; // a control packet
    std::vector<uint8_t> body;
    if (!PVIPCEncodeBody(packet.body, body, &error))
        pvfuzz::broken("a decoded body can be encoded again");
    PVIPCHeader header = packet.header;
    header.bodyLength = uint32_t(body.size());
    std::vector<uint8_t> bytes(kPVIPCHeaderSize);
    PVIPCWriteHeader(header, bytes.data());
    bytes.insert(bytes.end(), body.begin(), body.end());
    PVIPCDecodedPacket again;
    if (!PVIPCDecodePacket(bytes.data(), bytes.size(), descriptors, again, &error))
        pvfuzz::broken("a packet sent again decodes");
    if (!pvfuzz::holdsNaN(packet.body) && !PVEqual(again.body, packet.body))
        pvfuzz::broken("a packet sent again decodes as the same message");
    return 0;
}
