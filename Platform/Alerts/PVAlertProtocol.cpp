/*
 * Builds and parses the alert lines that daemon and agent exchange. The encoders escape each text
 * and join the pieces with tabs; the decoders cut at the tabs first and unescape afterwards, so an
 * escaped tab never counts as a separator. takeLines cuts a received byte stream into the lines
 * that the decoders take. The functions keep no state, and a refused line comes back as nullopt
 * rather than as a partly filled message.
 */
#include "Platform/Alerts/PVAlertProtocol.h"

#include <charconv>
#include <vector>

namespace PVAlertProtocol {
namespace {

// Empty fields are kept: A, tab, tab, B gives three fields and an empty line gives one, which the
// decoders' exact counts rely on. The views point into line's characters and must not outlive
// them.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t tab = line.find('\t', start);
        out.push_back(
            line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos)
            return out;
        start = tab + 1;
    }
}

template <class T> std::optional<T> number(std::string_view text) {
    T value{};
    // The largest uint64_t, 18446744073709551615, has 20 digits; anything longer is refused, even
    // if it only has leading zeros.
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: 12x stops at the x and is refused, as is a value too large
    // for T, such as 4294967296 for uint32_t.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

std::string escape(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up (UTF-8 text) do not pass for control bytes and go out
    // unchanged.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += char(c);
        }
    }
    return out;
}

std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must be there: %41 at i = 0 has size 3, and 2 is still inside; %4 is
            // refused.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hexDigit(text[i + 1]), low = hexDigit(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            out += char(high * 16 + low);
            i += 2;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            return std::nullopt;
        } else {
            out += c;
        }
    }
    return out;
}

std::string encodeAlert(const PVAlerts::Alert& alert) {
    std::string line = "ALERT\t" + std::to_string(alert.id) + "\t" + std::to_string(alert.flags) + "\t" +
                       escape(alert.header) + "\t" + escape(alert.message);
    for (const auto& button : alert.buttons)
        line += "\t" + escape(button);
    return line;
}

std::string encodeCancel(uint64_t id) {
    return "CANCEL\t" + std::to_string(id);
}

std::string encodeAnswer(uint64_t id, uint32_t response) {
    return "ANSWER\t" + std::to_string(id) + "\t" + std::to_string(response);
}

std::optional<PVAlerts::Alert> decodeAlert(std::string_view line) {
    if (line.size() > kMaxLineBytes)
        return std::nullopt;
    auto parts = fields(line);
    // The word, two numbers and five texts. A text may be empty, but its tab must be there.
    if (parts.size() != 8 || parts[0] != "ALERT")
        return std::nullopt;
    auto id = number<uint64_t>(parts[1]);
    auto flags = number<uint32_t>(parts[2]);
    if (!id || !*id || !flags)
        return std::nullopt;
    PVAlerts::Alert alert;
    alert.id = *id;
    alert.flags = *flags;
    std::optional<std::string> texts[5];
    for (size_t i = 0; i < 5; ++i) {
        texts[i] = unescape(parts[3 + i]);
        // The limit holds for the decoded text, where %09 counts as one byte, not three.
        if (!texts[i] || texts[i]->size() > PVAlerts::kMaxTextBytes)
            return std::nullopt;
    }
    alert.header = *texts[0];
    alert.message = *texts[1];
    for (size_t i = 0; i < 3; ++i)
        alert.buttons[i] = *texts[2 + i];
    return alert;
}

std::optional<uint64_t> decodeCancel(std::string_view line) {
    auto parts = fields(line);
    if (line.size() > kMaxLineBytes || parts.size() != 2 || parts[0] != "CANCEL")
        return std::nullopt;
    return number<uint64_t>(parts[1]);
}

std::optional<Answer> decodeAnswer(std::string_view line) {
    if (line.size() > kMaxLineBytes)
        return std::nullopt;
    auto parts = fields(line);
    if (parts.size() != 3 || parts[0] != "ANSWER")
        return std::nullopt;
    auto id = number<uint64_t>(parts[1]);
    auto response = number<uint32_t>(parts[2]);
    if (!id || !response)
        return std::nullopt;
    return Answer{*id, *response};
}

// For A, newline, B, newline, CD, lines gains A and B and buffer keeps CD until more bytes arrive.
// When a complete line is too long, buffer is left untrimmed although the lines before it were
// already added, so calling again would add them twice.
bool takeLines(std::string& buffer, std::vector<std::string>& lines) {
    size_t start = 0;
    while (true) {
        const size_t end = buffer.find('\n', start);
        if (end == std::string::npos)
            break;
        if (end - start > kMaxLineBytes)
            return false;
        lines.emplace_back(buffer, start, end - start);
        start = end + 1;
    }
    buffer.erase(0, start);
    return buffer.size() <= kMaxLineBytes;
}

} // namespace PVAlertProtocol
