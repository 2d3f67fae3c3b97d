// libFuzzer program: what the other daemon sends over the companion link, a packet of the platform's
// IPC and then the link's frame checks. A frame that decodes is written again and decodes the same.
#include "Platform/Companion/PVCompanionLink.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/IPC/PVIPCWire.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVIPCDecodedPacket packet;
    if (!PVIPCDecodePacket(data, size, 0, packet, nullptr) || !packet.body)
        return 0;
    PVCompanionLinkFrame frame;
    if (!PVCompanionLinkDecodeFrame(packet.body, frame, nullptr))
        return 0;
    PVCompanionLinkFrame again;
    if (!PVCompanionLinkDecodeFrame(PVCompanionLinkEncodeFrame(frame), again, nullptr))
        pvfuzz::broken("a decoded frame can be written again");
    if (again.kind != frame.kind || again.identifier != frame.identifier || again.service != frame.service)
        pvfuzz::broken("a frame written again decodes the same");
    return 0;
}
