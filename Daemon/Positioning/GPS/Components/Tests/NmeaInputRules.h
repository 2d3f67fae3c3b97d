#pragma once
// What reading any engine text as an NMEA sentence must allow, shared by the random-input test and the
// fuzz program: the key is empty, five characters, or PGLOR with a listed subtype, taken from the text;
// classifying and logging the text (without a pipe) neither crash nor read past it.
#include "Daemon/Positioning/GPS/Components/Nmea.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace nmearules {
inline const char* checkSentence(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string stripped;
    for (char c : text)
        if (c != '\r' && c != '\n')
            stripped.push_back(c);
    const std::string key = Nmea::key(stripped);
    if (!key.empty() && key.size() != 5 && key.size() != 8)
        return "a key is empty, five characters or a PGLOR subtype";
    if (!key.empty() && stripped.compare(1, 5, key, 0, 5) != 0)
        return "the key's first five characters come from positions 1 to 5";
    if (key.size() == 8 && (key.compare(0, 5, "PGLOR") != 0 || stripped.compare(9, 3, key, 5, 3) != 0))
        return "a subtype key is PGLOR and positions 9 to 11";
    if (stripped.size() <= 5 && !key.empty())
        return "five characters or fewer have no key";
    Nmea::classify(stripped);
    Nmea::lg(text, 'F');
    return nullptr;
}
} // namespace nmearules
