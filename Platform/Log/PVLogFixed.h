#pragma once
// printf's "%.<precision>f" of a value by integer arithmetic, inline for the formatter's and the sinks'
// usual values; not for use outside Platform/Log.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr size_t kPVLogFixedRoom = 40;

namespace pvlogfixed {
constexpr uint32_t kScales[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// The text of the rounded value scaled (the number times 10^precision) at p.
[[gnu::always_inline]] inline char* writeScaled(char* p, bool negative, uint64_t whole, uint32_t part,
                                                int precision) {
    if (negative)
        *p++ = '-';
    // A line's numbers mostly have one or two whole digits: those are written here, longer ones by
    // std::to_chars.
    if (whole < 10) {
        *p++ = char('0' + whole);
    } else if (whole < 100) {
        p[0] = char('0' + whole / 10);
        p[1] = char('0' + whole % 10);
        p += 2;
    } else {
        p = std::to_chars(p, p + 24, whole).ptr;
    }
    if (precision == 1) {
        p[0] = '.';
        p[1] = char('0' + part);
        p += 2;
    } else if (precision > 0) {
        *p++ = '.';
        for (int i = precision - 1; i >= 0; --i) {
            p[i] = char('0' + part % 10);
            part /= 10;
        }
        p += precision;
    }
    return p;
}

// The value whose mantissa times 10^precision needs more than 64 bits (many places, or a large value with
// several): the same rounding in 128 bits, out of line (PVTextEncoding.cpp).
char* writeWide(char* digits, bool negative, uint64_t mantissa, int shift, int precision);
} // namespace pvlogfixed

// printf's "%.<precision>f" of a value below 2^53 in magnitude, with a precision of at most 9, by integer
// arithmetic (a log record's time, a fix's coordinates): the value is m * 2^e exactly, so m * 10^precision
// (below 2^83) shifted right by -e and rounded half to even, as printf rounds the exact value, is the
// number written (a sign, at most 16 whole digits, a point and nine places: within kPVLogFixedRoom).
// Written at digits, which has room for kPVLogFixedRoom bytes: the end of the text, or null (nothing
// written) for a value or precision only PVLogAppendFixed takes.
[[gnu::always_inline]] inline char* PVLogWriteFixed(char* digits, double value, int precision) {
    if (precision < 0 || precision > 9)
        return nullptr;
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    const bool negative = bits >> 63;
    const int exponent = int((bits >> 52) & 0x7ff);
    const uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
    if (exponent == 0x7ff || exponent > 1075)
        return nullptr; // infinite, not a number, or 2^53 and above
    // Subnormals (exponent 0) are far below half of the last place: they write as zero.
    const uint64_t mantissa = exponent != 0 ? fraction | (uint64_t(1) << 52) : 0;
    const int shift = 1075 - exponent;
    const uint32_t scale = pvlogfixed::kScales[precision];
    if (mantissa == 0)
        return pvlogfixed::writeScaled(digits, negative, 0, 0, precision);
    if (shift == 0)
        return pvlogfixed::writeScaled(digits, negative, mantissa, 0, precision);
    // The usual value (a line's "%.1f", a record's time in microseconds): its whole part is the mantissa's
    // upper bits, and its places are the lower bits times 10^precision, which fit 64 bits, shifted down and
    // rounded half to even. No product of the whole mantissa and no division.
    uint64_t places;
    if (shift < 64 &&
        !__builtin_mul_overflow(mantissa & ((uint64_t(1) << shift) - 1), uint64_t(scale), &places)) {
        uint64_t whole = mantissa >> shift;
        uint64_t part = places >> shift;
        const uint64_t rest = places & ((uint64_t(1) << shift) - 1);
        const uint64_t half = uint64_t(1) << (shift - 1);
        // The parity of whole * 10^precision + part: part's, but whole's with no places (10^0 is odd).
        const bool odd = (precision == 0 ? whole : part) & 1;
        if (rest > half || (rest == half && odd)) {
            if (++part == scale) {
                part = 0;
                ++whole;
            }
        }
        return pvlogfixed::writeScaled(digits, negative, whole, uint32_t(part), precision);
    }
    return pvlogfixed::writeWide(digits, negative, mantissa, shift, precision);
}
