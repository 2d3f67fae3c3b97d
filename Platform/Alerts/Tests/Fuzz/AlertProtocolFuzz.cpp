// The prompt agent's protocol as either end reads it.
#include "Platform/Alerts/PVAlertProtocol.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string buffer(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    PVAlertProtocol::takeLines(buffer, lines);
    // What follows the last newline stays in the buffer; it is decoded too, so input without any
    // newline still reaches the decoders.
    lines.push_back(buffer);
    for (const auto& line : lines) {
        if (auto alert = PVAlertProtocol::decodeAlert(line)) {
            auto again = PVAlertProtocol::decodeAlert(PVAlertProtocol::encodeAlert(*alert));
            // Whatever decodes must survive encoding and decoding again; the trap makes a broken
            // round trip count as a crash.
            if (!again || again->header != alert->header || again->buttons != alert->buttons)
                __builtin_trap();
        }
        PVAlertProtocol::decodeAnswer(line);
        PVAlertProtocol::decodeCancel(line);
    }
    return 0;
}
