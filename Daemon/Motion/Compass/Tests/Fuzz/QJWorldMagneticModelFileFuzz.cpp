// Coefficient files of any bytes: loading and evaluating never crash, and a field that is answered is
// finite.
#include "Daemon/Motion/Compass/QJWorldMagneticModel.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/wmm-fuzz-" + std::to_string(getpid()) + ".dat";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    QJGeomagneticModelSetDataFilePath(path.c_str());
    GeomagneticData field;
    const float lat = size > 0 ? data[0] * (178.0f / 255.0f) - 89.0f : 0;
    if (declinationCalc(lat, 30, 100, 2026.5f, &field) == 0 &&
        !(std::isfinite(field.total) && std::isfinite(field.declination) && std::isfinite(field.inclination)))
        pvfuzz::broken("a non-finite field answered as valid");
    return 0;
}
