// Scenario files and the simulation service's message payloads are outside input.
#include "Daemon/Core/SignificantChange/QJSignificantVisit.h"
#include "Daemon/Shared/Simulation/QJSimulationScenario.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Runs each input along two paths, raw through the scenario parser and as a keyed archive limited
// to the service's payload classes through the message decoders; results are dropped, since a run
// fails only by crashing or tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    (void)QJSimulationParseScenario(bytes, "fuzz");
    const PVTypeRef payload = PVKeyedArchiveCopyRootObject(data, size, QJSimulationPayloadClasses());
    (void)QJSimulationDecodeLocations(payload);
    (void)QJSimulationDecodeValue(payload);
    (void)QJSimulationDecodeString(payload, kQJSimulationUrlKey);
    (void)QJSimulationDecodeNotificationName(payload);
    (void)QJSimulationDecodeActivityIdentifier(payload);
    // The visit is nested, so it is reached only when the root is a dictionary.
    if (auto dictionary = PVCast<PVDictionary>(payload))
        (void)QJSignificantVisit::fromDictionary(dictionary->valueForKey(kQJSimulationVisitKey));
    return 0;
}
