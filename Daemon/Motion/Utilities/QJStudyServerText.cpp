/*
 * Checks UUID text, changes letter case and joins URL parts by plain character work; nothing is
 * escaped or parsed as a URL.
 */
#include "Daemon/Motion/Utilities/QJStudyServerText.h"

#include <cctype>

namespace QJStudyServerText {

std::optional<std::string> canonicalUUID(std::string_view text) {
    if (text.size() != 36)
        return std::nullopt;
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The unsigned char cast matters: a negative char passed to the ctype functions is
        // undefined behaviour.
        if (dash ? out[i] != '-' : !std::isxdigit(static_cast<unsigned char>(out[i])))
            return std::nullopt;
        out[i] = char(std::toupper(static_cast<unsigned char>(out[i])));
    }
    return out;
}

std::string lowercase(std::string text) {
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string joinURL(std::string base, const std::vector<std::string>& parts) {
    for (std::string part : parts) {
        // Trimming repeats for each part: "a//" with "/b/" and "c" gives "a/b/c".
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        while (!part.empty() && part.front() == '/')
            part.erase(part.begin());
        base += "/" + part;
    }
    return base;
}

} // namespace QJStudyServerText
