// The simulated modem's NV items file (pvsim::Modem::loadNvItemsText) over any text: a refusal says why,
// and a file taken once is taken again.
#include "Platform/Baseband/PVModemSim.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string why;
    if (!pvsim::modem().loadNvItemsText(text, &why)) {
        if (why.empty())
            pvfuzz::broken("a refused NV items file without a reason");
        return 0;
    }
    if (!pvsim::modem().loadNvItemsText(text, &why))
        pvfuzz::broken("an NV items file taken once is refused the second time");
    return 0;
}
