/*
 * Loads a bounded configuration text and looks options up in it by scanning afresh on each call,
 * with no parsed table in between. Lookups see whatever text was last loaded or set, and an empty
 * text gives the defaults.
 */
#include "Platform/NavMath/EGConfigLoader.h"

#include "Platform/Log/PVLog.h"

#include <cstring>
#include <fstream>

namespace {
PVLogRef configLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}

// Copies at most capacity - 1 characters of [begin, end) and terminates.
template <unsigned N> void copyBounded(char (&out)[N], const char* begin, std::size_t length) {
    // N is at least 2 by the class's assertion, so N - 1 cannot wrap.
    if (length > N - 1)
        length = N - 1;
    std::memcpy(out, begin, length);
    out[length] = '\0';
}
} // namespace

template <unsigned N> bool ConfigLoader<N>::loadFile() {
    fText.clear();
    std::ifstream in(std::string(path, strnlen(path, N)), std::ios::binary);
    if (!in) {
        PVLOG_WITH_TYPE(configLog(), kPVLogTypeDefault, "Could not open configuration file %{private}s",
                        path);
        return false;
    }
    std::string text(kMaxTextSize, '\0');
    in.read(text.data(), std::streamsize(kMaxTextSize));
    // Trims the buffer to the bytes read; anything beyond the limit is ignored.
    text.resize(std::size_t(in.gcount()));
    fText = std::move(text);
    return true;
}

template <unsigned N>
bool ConfigLoader<N>::readOption(char (&out)[N], const char* name, const char* defaultText) const {
    const std::size_t nameLength = std::strlen(name);
    const std::string key = std::string(name) + ":";
    std::size_t at = 0;
    bool found = false;
    while (nameLength > 0 && at < fText.size()) {
        at = fText.find(key, at);
        if (at == std::string::npos)
            break;
        // Searching "speed_limit:" also hits inside "vertical_speed_limit:", which this test
        // skips. With duplicate lines the first wins.
        if (at == 0 || fText[at - 1] == '\n') {
            found = true;
            break;
        }
        at += 1;
    }
    if (!found) {
        const char* fallback = defaultText ? defaultText : "";
        copyBounded(out, fallback, std::strlen(fallback));
        if (verbose)
            PVLOG_WITH_TYPE(configLog(), kPVLogTypeDefault,
                            "For config option %{public}s using default \"%{public}s\"", name, out);
        return false;
    }
    std::size_t begin = at + key.size();
    while (begin < fText.size() && (fText[begin] == ':' || fText[begin] == ' ' || fText[begin] == '\t'))
        ++begin;
    // Stopping at a carriage return too keeps it out of values from CRLF files. Trailing blanks
    // remain.
    std::size_t end = fText.find_first_of("\r\n", begin);
    if (end == std::string::npos)
        end = fText.size();
    copyBounded(out, fText.data() + begin, end - begin);
    if (verbose)
        PVLOG_WITH_TYPE(configLog(), kPVLogTypeDefault,
                        "For config option %{public}s loaded value \"%{public}s\"", name, out);
    return true;
}

// The member definitions live in this file, so another N needs its own instantiation here.
template class ConfigLoader<256u>;
