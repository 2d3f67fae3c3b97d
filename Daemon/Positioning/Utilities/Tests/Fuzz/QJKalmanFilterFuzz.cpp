// libFuzzer target: the dual-mode filter fed with fix records decoded from arbitrary bytes, one after
// another. Each record's type is folded onto the supported types (the location controller admits no
// others); a record's first byte also sends a motion update at its time now and then. An estimate of a
// filtered type lies on the globe, with a finite accuracy, speed and altitude.
#include "Daemon/Positioning/Utilities/QJKalmanFilter.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int32_t kTypes[] = {1, 2, 3, 4, 6, 7, 8, 9, 10, 11};
    QJDualModeKalmanFilter filter;
    for (size_t offset = 0; offset + sizeof(QJDaemonLocation) <= size; offset += sizeof(QJDaemonLocation)) {
        QJDaemonLocation in;
        if (!QJDaemonLocationFromBytes(data + offset, sizeof(QJDaemonLocation), in))
            continue;
        uint32_t selector = uint32_t(in.type);
        in.type = kTypes[selector % 10];
        if (data[offset] & 0x80)
            filter.updateMotion(in.timestamp, int32_t(data[offset] & 0x3F), data[offset + 1] % 3);
        QJDaemonLocation out;
        if (!filter.update(in, out) || QJKalmanFilter::isLocationTypeNotFiltered(in.type))
            continue;
        if (!(std::fabs(out.coordinate.latitude) <= 90) || !(std::fabs(out.coordinate.longitude) <= 180))
            pvfuzz::broken("an estimate lies on the globe");
        if (!std::isfinite(out.horizontalAccuracy) || out.horizontalAccuracy < 0)
            pvfuzz::broken("an estimate has a finite accuracy");
        if (!std::isfinite(out.speed) || !std::isfinite(out.speedAccuracy))
            pvfuzz::broken("an estimate's speed is finite or absent");
        if (out.verticalAccuracy > 0 && !std::isfinite(out.altitude))
            pvfuzz::broken("an estimate's altitude is finite");
    }
    return 0;
}
