// Fuzz target of the simulated weather script reader: every line of the input through
// pvsim::Weather::parseScriptLine. A line read has a time within 0..1e6 s, a location within range and a
// finite forecast time when it has one.
#include "Platform/Weather/PVWeather.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        pvsim::Weather::ScriptForecast line;
        std::string why;
        if (pvsim::Weather::parseScriptLine(text.substr(begin, end - begin), line, why)) {
            if (!(line.at >= 0 && line.at <= 1e6))
                std::abort();
            if (const auto& l = line.forecast.location;
                l && !(std::fabs(l->latitude) <= 90 && std::fabs(l->longitude) <= 180))
                std::abort();
            if (line.forecast.current) {
                auto t = line.forecast.current->component(kPVWeatherComponentForecastTime);
                if (t && !std::isfinite(*t))
                    std::abort();
            }
        }
        begin = end + 1;
    }
    return 0;
}
