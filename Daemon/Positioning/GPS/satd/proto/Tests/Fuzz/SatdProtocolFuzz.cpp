// GNSS daemon protocol messages from arbitrary bytes: parsed as Request, Response and Indication (fixes,
// measurement reports and the emergency payloads all hang below these), written and parsed again.
#include "Daemon/Positioning/GPS/satd/proto/Tests/SatdProtocolRoundTrip.h"

#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Invalid UTF-8 in a text field is logged by the library on every parse; the fuzzer needs no such lines.
    static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
    (void)quiet;
    if (const char* rule = satdtest::roundTripBroken(data, size))
        pvfuzz::broken(rule);
    return 0;
}
