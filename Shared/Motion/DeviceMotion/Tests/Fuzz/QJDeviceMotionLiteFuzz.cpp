// Payloads of the motion accessory's sensor channel, of every size, through the lite service's decoder in
// one service that keeps its buffers between inputs: nothing is read past a payload, the fragment stream
// never holds a whole raw message after a packet, and an on-start record is always 240 bytes.
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Shared/Motion/DeviceMotion/QJDeviceMotionLiteService.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QJDeviceMotionLiteService* service = new QJDeviceMotionLiteService(nullptr, [] { return false; });
    QJMotionCore::runSync([&] {
        service->handleDeviceMotionLiteEvent(7, data, size);
        const auto& buffer = service->incomingMessageBytes;
        if (!buffer.empty() && buffer.front() == 5 && buffer.size() >= 32)
            pvfuzz::broken("a whole raw message was left in the stream");
        if (!buffer.empty() && buffer.front() != 5)
            pvfuzz::broken("the stream starts with a byte that is no message");
        if (service->onStartPacketBytes.size() >= QJDeviceMotionLiteService::kOnStartLength)
            pvfuzz::broken("an on-start record was left unpublished");
    });
    return 0;
}
