// Fuzz target of the scan-fixture parser: any bytes are refused or read whole, never half-read.
#include "Platform/WiFi/PVWiFiScanFixture.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    pvsim::WiFi::FixtureParseResult result = pvsim::WiFi::parseScanFixture(text);
    // A refusal at any line must also discard the scans read before it.
    if (!result.ok() && !result.scans.empty())
        std::abort();
    // Starting at 0 makes a negative first offset abort too, while equal neighbours pass: 0, 3, 3
    // is fine, 3, 2 is not.
    double last = 0;
    for (const auto& scan : result.scans) {
        if (scan.offset < last || scan.accessPoints.size() > pvsim::WiFi::kFixtureMaxAccessPoints)
            std::abort();
        last = scan.offset;
        for (const auto& ap : scan.accessPoints) {
            if (ap.ssid.size() > 32 || ap.age < 0)
                std::abort();
        }
    }
    return 0;
}
