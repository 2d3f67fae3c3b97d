// libFuzzer target: bytes read back as an archived calibration-track container.
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationArchives.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (auto container = JXStrideCalDataContainerFromArchive(data, size))
        (void)container->description();
    return 0;
}
