// Fuzz target of the registry's gyro calibration-record reader: any bytes give a plausible factor or a
// refusal, the factor untouched when refused, and nothing is read past the input.
#include "Shared/Motion/Notifiers/QJGyro.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that AddressSanitizer sees any read past the end.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    for (size_t i = 0; i < size; ++i)
        copy[i] = data[i];
    for (unsigned hardware : {52u, 104u}) {
        double scale = -1;
        const bool ok = QJGyro::scaleFactorFromRecord(copy.get(), size, hardware, scale);
        if (ok && !(scale >= QJGyro::kMinimumPlausibleScale && scale <= QJGyro::kMaximumPlausibleScale))
            std::abort();
        if (!ok && scale != -1)
            std::abort();
    }
    return 0;
}
