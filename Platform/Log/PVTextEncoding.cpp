#include "Platform/Log/PVTextEncoding.h"
#include "Platform/Log/PVLogFixed.h"
#include "Platform/Log/PVLogInternal.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

size_t PVUTF8SequenceLength(const unsigned char* s, size_t left) {
    unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F; // no UTF-16 surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (left < n || s[1] < lo || s[1] > hi)
        return 0;
    for (size_t i = 2; i < n; ++i)
        if ((s[i] & 0xC0) != 0x80)
            return 0;
    return n;
}

void PVAppendUTF8(std::string& out, uint32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

namespace {
// Whether any of the eight bytes in word may need more than a copy: a control character, a quote, a
// backslash or a byte of 0x80 and above (each test is exact for "some byte is", so a word without such a
// byte is never taken for one; which byte it is, the byte-by-byte loop finds).
bool wordMayNeedEscaping(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    auto hasZeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    const uint64_t control = (word - 0x20 * kOnes) & ~word & kHighs; // some byte below 0x20
    return ((word & kHighs) | control | hasZeroByte(word ^ ('"' * kOnes)) |
            hasZeroByte(word ^ ('\\' * kOnes))) != 0;
}
} // namespace

void PVAppendJSONString(std::string& out, std::string_view text, PVJSONInvalidUTF8 invalid) {
    static const char hex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    // Runs of bytes that go out unchanged are appended at once: a log record is mostly such a run.
    size_t plain = 0;
    size_t bytewiseUntil = 0; // the bytes of the last word that needed a look go one by one
    for (size_t i = 0; i < size;) {
#if defined(__SSE2__)
        // Sixteen bytes at a time: which of them need a look is exact, so the plain ones before the first
        // such byte are passed at once and the byte-by-byte loop starts at it.
        if (size - i >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            // Signed, bytes of 0x80 and above are below 0x20 too.
            const __m128i look =
                _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),
                             _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                          _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
            const unsigned mask = unsigned(_mm_movemask_epi8(look));
            if (mask == 0) {
                i += 16;
                continue;
            }
            i += size_t(__builtin_ctz(mask));
        } else
#endif
        // Eight plain bytes at a time where a word holds nothing to look at.
        if (i >= bytewiseUntil && size - i >= 8) {
            uint64_t word;
            memcpy(&word, s + i, 8);
            if (!wordMayNeedEscaping(word)) {
                i += 8;
                continue;
            }
            bytewiseUntil = i + 8;
        }
        const unsigned char c = s[i];
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const size_t n =
                invalid == PVJSONInvalidUTF8::kReplace ? PVUTF8SequenceLength(s + i, size - i) : 1;
            if (n != 0) {
                i += n;
                continue;
            }
        }
        out.append(text.data() + plain, i - plain);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else { // a byte that does not begin well-formed UTF-8
                out += "\xEF\xBF\xBD";
            }
        }
        ++i;
        plain = i;
    }
    out.append(text.data() + plain, size - plain);
    out += '"';
}

namespace pvlogfixed {
char* writeWide(char* digits, bool negative, uint64_t mantissa, int shift, int precision) {
    const uint32_t scale = kScales[precision];
    const unsigned __int128 product = (unsigned __int128)mantissa * scale;
    unsigned __int128 scaled = 0;
    if (shift == 0) {
        scaled = product;
    } else if (shift < 128) {
        scaled = product >> shift;
        const unsigned __int128 rest = product & ((((unsigned __int128)1) << shift) - 1);
        const unsigned __int128 half = ((unsigned __int128)1) << (shift - 1);
        if (rest > half || (rest == half && (scaled & 1)))
            ++scaled;
    }
    // Nearly every value's digits fit 64 bits (a record's time in microseconds, a coordinate): then one
    // 64-bit division splits them, not the 128-bit one of the C runtime.
    if (uint64_t(scaled >> 64) == 0) {
        const uint64_t whole = uint64_t(scaled) / scale;
        return writeScaled(digits, negative, whole, uint32_t(uint64_t(scaled) - whole * scale), precision);
    }
    return writeScaled(digits, negative, uint64_t(scaled / scale), uint32_t(scaled % scale), precision);
}

} // namespace pvlogfixed

bool PVLogAppendFixed(std::string& out, double value, int precision, int width) {
    if (width < 0) {
        char digits[kPVLogFixedRoom];
        if (const char* end = PVLogWriteFixed(digits, value, precision)) {
            out.append(digits, size_t(end - digits));
            return true;
        }
    }
    char number[352];
    const int n = PVFormatFixed(number, sizeof number, value, precision, width);
    if (n <= 0 || size_t(n) >= sizeof number)
        return false;
    out.append(number, size_t(n));
    return true;
}

int PVFormatFixed(char* out, size_t size, double value, int precision, int width) {
    // std::to_chars with a precision gives what printf's "%.<precision>f" gives in the C locale, without
    // printf's big-number arithmetic; the few values it cannot fit here go to snprintf. Most values here
    // take the shorter integer way first.
    char digits[352];
    char* end = PVLogWriteFixed(digits, value, precision);
    const std::to_chars_result r =
        end ? std::to_chars_result{end, std::errc()}
        : precision >= 0 && precision <= 17
            ? std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, precision)
            : std::to_chars_result{nullptr, std::errc::value_too_large};
    if (r.ec != std::errc())
        return snprintf(out, size, "%*.*f", width, precision, value);
    const size_t length = size_t(r.ptr - digits);
    const size_t pad = width > 0 && size_t(width) > length ? size_t(width) - length : 0;
    const size_t total = pad + length;
    if (size > 0) {
        const size_t room = size - 1;
        const size_t spaces = pad < room ? pad : room;
        memset(out, ' ', spaces);
        const size_t copied = length < room - spaces ? length : room - spaces;
        memcpy(out + spaces, digits, copied);
        out[spaces + copied] = '\0';
    }
    return int(total);
}

std::optional<PVUUIDBytes> PVUUIDBytesFromText(std::string_view text) {
    if (text.size() != 36)
        return std::nullopt;
    PVUUIDBytes uuid{};
    size_t byte = 0;
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int hi = PVHexDigitValue(text[i]), lo = PVHexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        uuid[byte++] = uint8_t(hi * 16 + lo);
        i += 2;
    }
    return uuid;
}

std::string PVUUIDBytesText(const PVUUIDBytes& uuid) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += kDigits[uuid[i] >> 4];
        text += kDigits[uuid[i] & 15];
    }
    return text;
}
