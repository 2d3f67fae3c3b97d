// A client's on-body parameter dictionary, as the property list a session would decode, into the
// parameter set (with and without a manufacturer): no crash, and a set taken from the dictionary has band
// bounds inside the 128-bin spectra and the device's own class.
#include "Daemon/Motion/OnBody/QJOnBodyNotifier_Type.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using QJOnBodyNotifier_Type::Params;
    PVTypeRef object = PVPropertyListCreateWithData(data, size);
    auto dictionary = PVCast<PVDictionary>(object);
    Params::isValid(object);
    for (const auto& manufacturer : {std::optional<std::string>{}, std::optional<std::string>{"Bosch"}}) {
        const Params p = Params::getParams(dictionary, manufacturer);
        const Params defaults;
        if (p.bytes() == defaults.bytes())
            continue;
        for (int32_t bin : {p.lowBandStart, p.lowBandStop, p.highBandStart, p.highBandStop})
            if (bin < 0 || bin > 127)
                pvfuzz::broken("a band bound outside the spectrum was accepted");
        if (p.hardwareClass != defaults.hardwareClass)
            pvfuzz::broken("the hardware class came from the dictionary");
    }
    return 0;
}
