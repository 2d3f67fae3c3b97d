// Arbitrary reports into the report entry of both coprocessor links, history and sensor-buffer
// reassembly included: no crash and no read past a report (the reader is bounded; the sanitizers check
// the rest). The input is a sequence of reports, each prefixed by its length byte and a link byte. Below a
// temporary root: drop reports reach the metrics hub, whose sink is a file.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Utilities/QJJuniper.h"
#include "Daemon/Motion/Utilities/QJSPU.h"
#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QJMotionCoprocessor* links[2] = {nullptr, nullptr};
    if (!links[0]) {
        static pvtest::TemporaryRoot* root = new pvtest::TemporaryRoot;
        (void)root;
        QJPlatformInfo::resetCachesForTesting(65);
        pvsim::Coprocessor::addSPU();
        links[0] = new QJSPU(false);
        QJPlatformInfo::resetCachesForTesting(61);
        links[1] = new QJJuniper(true);
    }
    size_t offset = 0;
    while (offset + 2 <= size) {
        const size_t length = data[offset] | size_t(data[offset + 1] & 0x0F) << 8; // up to 4095 bytes
        QJMotionCoprocessor* link = links[data[offset + 1] >> 7];
        offset += 2;
        const size_t take = length < size - offset ? length : size - offset;
        std::vector<uint8_t> report(data + offset, data + offset + take);
        offset += take;
        QJMotionCore::runSync([&] { link->onMotionCoprocessor(report.data(), report.size(), 1.0); });
    }
    return 0;
}
