// Fuzz target of the timed scripts' line reader: any line is skipped or read with a time within the
// bounds and a kind, never crashing, and what a line holds is what its words said.
#include "Platform/Sim/PVSimScript.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t begin = 0;
    while (begin <= input.size()) {
        size_t end = input.find('\n', begin);
        if (end == std::string::npos)
            end = input.size();
        pvsim::ScriptLine line;
        if (pvsim::parseScriptLine("fuzz script", input.substr(begin, end - begin), line)) {
            if (!(line.at >= 0 && line.at <= 1e6) || line.kind.empty())
                std::abort();
            for (const auto& [key, value] : line.values) {
                (void)value;
                if (line.text(key.c_str()) != value)
                    std::abort();
                (void)line.number(key.c_str());
            }
        }
        begin = end + 1;
    }
    return 0;
}
