// Signal-environment grid files of any bytes: the header parse and a look-up never crash and answer
// only the valid environment values. The first byte picks the latitude and the second the longitude.
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentDataManager.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    static const std::string path = "/tmp/qjsef-fuzz-" + std::to_string(getpid()) + ".bin";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data + 2, 1, size - 2, f);
    fclose(f);
    QJSignalEnvironmentDataManager manager;
    bool download = false;
    double lat = data[0] * (180.0 / 255.0) - 90.0;
    double lon = data[1] * (360.0 / 255.0) - 180.0;
    int value = manager.GetSignalEnvironment(lat, lon, path, download);
    if (!(value == 0 || value == 1 || value == 2 || value == 3 || value == 6))
        pvfuzz::broken("an invalid value");
    return 0;
}
