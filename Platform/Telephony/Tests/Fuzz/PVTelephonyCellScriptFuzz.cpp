// Cell scripts of any bytes: the parser refuses or accepts whole, within its bounds, and an accepted
// script's reports keep their rules (slot 1 or 2, offsets that never go back, at most 64 cells).
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/Telephony/PVTelephonyCellScript.h"

#include "Platform/Core/PVCore.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<PVCellScriptStep> steps;
    std::string error;
    bool ok =
        PVTelephonyParseCellScript(std::string_view(reinterpret_cast<const char*>(data), size), steps, error);
    if (!ok && (error.empty() || !steps.empty()))
        pvfuzz::broken("a refusal says why and keeps nothing");
    double last = 0;
    for (const auto& step : steps) {
        if ((step.slot != 1 && step.slot != 2) || step.offset < last || !step.cells ||
            step.cells->count() > 64)
            pvfuzz::broken("a report out of its rules");
        last = step.offset;
    }
    return 0;
}
