// Arbitrary reports into the SPU link's report entry, packed sensor buffers included: no crash and no
// read past a report (the reader is bounded; AddressSanitizer checks the rest).
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Utilities/QJSPU.h"
#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QJSPU* link = [] {
        QJPlatformInfo::resetCachesForTesting(65);
        pvsim::Coprocessor::addSPU();
        return new QJSPU(false);
    }();
    // The input is a sequence of reports, each prefixed by its length byte.
    size_t offset = 0;
    while (offset < size) {
        const size_t length = data[offset++];
        const size_t take = length < size - offset ? length : size - offset;
        std::vector<uint8_t> report(data + offset, data + offset + take);
        offset += take;
        QJMotionCore::runSync([&] { link->onMotionCoprocessor(report.data(), report.size(), 1.0); });
    }
    return 0;
}
