// The device profile's scripted payment-pass reports, from arbitrary bytes read as a property list: the
// reader must never crash, and what it keeps must be playable.
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/Env/PVPaymentPasses.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVTypeRef value = PVPropertyListCreateWithData(data, size);
    std::vector<std::string> refused;
    auto reports = PVPaymentPasses::readScriptedReports(PVCast<PVDictionary>(value), &refused);
    if (reports.size() > PVPaymentPasses::kMaxScriptedReports)
        pvfuzz::broken("more reports than the bound");
    for (const auto& report : reports) {
        if (!std::isfinite(report.after) || report.after < 0 || report.after > 86400)
            pvfuzz::broken("a delay outside 0 to 86400 s");
        if (!report.information)
            pvfuzz::broken("a report without an information dictionary");
    }
    return 0;
}
