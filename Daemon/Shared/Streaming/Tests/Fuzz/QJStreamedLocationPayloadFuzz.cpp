// What the phone sends, from arbitrary bytes: a property list taken as a streaming envelope (the
// connection manager's checks), the location archive of its payload, and the bytes as an archive.
#include "Daemon/Shared/Streaming/QJLocationStreamingConnectionManager.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationProvider.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto* manager = new QJLocationStreamingConnectionManager();
    (void)QJStreamedLocationUnarchive(PVData::create(data, size));
    if (auto envelope = PVCast<PVDictionary>(PVPropertyListCreateWithData(data, size))) {
        manager->incomingMessage(envelope);
        if (auto payload = envelope->valueForKeyAs<PVDictionary>(kQJLocationStreamingMessageKeyPayload))
            (void)QJStreamedLocationUnarchive(
                payload->valueForKeyAs<PVData>(kQJLocationStreamingMessageLocationKey));
    }
    return 0;
}
