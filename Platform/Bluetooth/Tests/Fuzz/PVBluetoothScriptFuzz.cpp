// Fuzz target of the Bluetooth scripts' lines: any line is played or skipped, never crashing, and the
// simulated radio keeps one entry per connected address.
#include "Platform/Bluetooth/PVBluetoothSim.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pvsim::Bluetooth::reset();
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t begin = 0;
    while (begin <= input.size()) {
        size_t end = input.find('\n', begin);
        if (end == std::string::npos)
            end = input.size();
        pvsim::Bluetooth::playScriptLine(input.substr(begin, end - begin));
        begin = end + 1;
    }
    std::set<std::string> addresses;
    for (const auto& device : pvsim::Bluetooth::connectedDevices())
        if (!addresses.insert(device.address).second)
            std::abort();
    return 0;
}
