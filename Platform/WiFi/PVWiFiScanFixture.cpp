/*
 * Turns fixture text into a list of timed scans, refusing the whole text at the first fault.
 * Loading reads the file into memory under a size cap and hands the text to the parser, which
 * walks it line by line, cuts each line into tokens at white space, and reads the first as the
 * offset and the rest as access points. The field helpers report failure by return value, and the
 * parser adds the line number. Escaping is the reverse of the SSID decoding done here, so the two
 * must change together.
 */
#include "Platform/WiFi/PVWiFiScanFixture.h"

#include "Platform/Log/PVTextEncoding.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pvsim::WiFi {

namespace {

// Counting '\r' as white space lets lines ending in "\r\n" parse like those ending in "\n".
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// A finite number written the plain way: digits with an optional sign, point and exponent. strtod alone
// would accept "inf", "nan" and hexadecimal forms, none of which belongs in a fixture.
bool parseNumber(std::string_view text, double& out) {
    if (text.empty() || text.size() > 64)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return false;
    }
    // strtod needs a terminated string, which a view does not promise.
    std::string copy(text);
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(copy.c_str(), &end);
    // The end check refuses text strtod reads only in part, such as "1e" or "1-2"; errno catches
    // values out of range, such as "1e999".
    if (errno != 0 || end != copy.c_str() + copy.size() || !std::isfinite(value))
        return false;
    out = value;
    return true;
}

// The cap of 8 characters keeps the sum at 99999999 or less, so it cannot overflow a long before
// the range check. Leading zeros count towards the cap.
bool parseInteger(std::string_view text, int32_t& out) {
    if (text.empty() || text.size() > 8)
        return false;
    size_t i = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size())
        return false;
    long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    if (negative)
        value = -value;
    if (value < -32768 || value > 32767)
        return false;
    out = static_cast<int32_t>(value);
    return true;
}

// Each pass reads one group up to a ':' or the end. A trailing ':' starts another pass that finds
// no digits, so "1:2:3:4:5:6:" is refused.
bool validHardwareAddress(std::string_view text) {
    int groups = 0;
    size_t i = 0;
    while (true) {
        size_t digits = 0;
        while (i < text.size() && text[i] != ':') {
            if (PVHexDigitValue(text[i]) < 0)
                return false;
            ++digits;
            ++i;
        }
        if (digits < 1 || digits > 2)
            return false;
        ++groups;
        if (i == text.size())
            break;
        ++i; // ':'
    }
    return groups == 6;
}

bool decodeSsid(std::string_view text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text: in "a%2" the '%' is at 1, and 1 + 2 reaches the
        // size 3.
        if (i + 2 >= text.size())
            return false;
        int hi = PVHexDigitValue(text[i + 1]);
        int lo = PVHexDigitValue(text[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // The limit counts decoded bytes, so 96 characters of escapes can still fit.
    return out.size() <= 32;
}

// Stops at six fields, enough for the caller to see that there are too many. Empty fields are
// kept, which is how an empty SSID gets through. The views point into the token's text.
std::vector<std::string_view> splitFields(std::string_view token) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (fields.size() < 6) {
        size_t comma = token.find(',', start);
        if (comma == std::string_view::npos) {
            fields.push_back(token.substr(start));
            break;
        }
        fields.push_back(token.substr(start, comma - start));
        start = comma + 1;
    }
    return fields;
}

// Returns an empty string on success, otherwise the reason. A failure may leave ap partly filled,
// so the caller must drop it.
std::string parseAccessPoint(std::string_view token, FixtureAccessPoint& ap) {
    std::vector<std::string_view> fields = splitFields(token);
    if (fields.size() != 5)
        return "an access point needs five fields: address,SSID,RSSI,channel,age";
    if (!validHardwareAddress(fields[0]))
        return "bad hardware address";
    if (!decodeSsid(fields[1], ap.ssid))
        return "bad SSID (bad escape or longer than 32 bytes)";
    if (!parseInteger(fields[2], ap.rssi))
        return "bad RSSI";
    if (!parseInteger(fields[3], ap.channel))
        return "bad channel";
    if (!parseNumber(fields[4], ap.age) || ap.age < 0 || ap.age > 86400000.0)
        return "bad age";
    ap.bssid = std::string(fields[0]);
    return {};
}

} // namespace

FixtureParseResult parseScanFixture(std::string_view text) {
    FixtureParseResult result;
    auto fail = [&result](size_t line, std::string reason) {
        result.scans.clear();
        result.error = std::move(reason);
        result.errorLine = line;
        return result;
    };
    if (text.size() > kFixtureMaxBytes)
        return fail(0, "fixture larger than 1 MiB");
    size_t lineNumber = 0;
    size_t pos = 0;
    double lastOffset = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNumber;
        if (line.size() > kFixtureMaxLineBytes)
            return fail(lineNumber, "line longer than 16 KiB");
        for (char c : line) {
            if (c == '\0')
                return fail(lineNumber, "NUL byte");
        }
        size_t i = 0;
        while (i < line.size() && isSpace(line[i]))
            ++i;
        // Past this point the line holds at least one token, so tokens[0] exists.
        if (i == line.size() || line[i] == '#')
            continue;
        std::vector<std::string_view> tokens;
        while (i < line.size()) {
            size_t start = i;
            while (i < line.size() && !isSpace(line[i]))
                ++i;
            tokens.push_back(line.substr(start, i - start));
            // The extra one is the offset: 513 tokens pass, the 514th fails.
            if (tokens.size() > kFixtureMaxAccessPoints + 1)
                return fail(lineNumber, "more than 512 access points in one scan");
            while (i < line.size() && isSpace(line[i]))
                ++i;
        }
        FixtureScan scan;
        if (!parseNumber(tokens[0], scan.offset) || scan.offset < 0)
            return fail(lineNumber, "bad time offset");
        // Equal offsets are accepted.
        if (scan.offset < lastOffset)
            return fail(lineNumber, "time offset earlier than the line before");
        lastOffset = scan.offset;
        for (size_t t = 1; t < tokens.size(); ++t) {
            FixtureAccessPoint ap;
            std::string reason = parseAccessPoint(tokens[t], ap);
            if (!reason.empty())
                return fail(lineNumber, reason);
            scan.accessPoints.push_back(std::move(ap));
        }
        if (result.scans.size() == kFixtureMaxScans)
            return fail(lineNumber, "more than 65536 scans");
        result.scans.push_back(std::move(scan));
    }
    return result;
}

FixtureParseResult loadScanFixture(const std::string& path) {
    FixtureParseResult result;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        result.error = "cannot open " + path;
        return result;
    }
    std::string text;
    char buffer[4096];
    // The last, short read fails yet still delivers bytes, hence the gcount test: 5000 bytes
    // arrive as 4096, then 904.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        if (text.size() > kFixtureMaxBytes) {
            result.error = "fixture larger than 1 MiB";
            return result;
        }
    }
    return parseScanFixture(text);
}

std::string escapeFixtureSsid(std::string_view ssid) {
    std::string out;
    // Unsigned, so bytes from 0x80 up compare as large values and print as two digits. "A, b"
    // becomes "A%2C%20b".
    for (unsigned char c : ssid) {
        if (c <= ' ' || c == ',' || c == '%' || c == '#' || c >= 0x7f) {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

} // namespace pvsim::WiFi
