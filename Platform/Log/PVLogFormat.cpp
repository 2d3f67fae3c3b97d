// The unified log's printf formatter with the platform's annotations (see PVLog.h for the rules).
// Everything is built into a std::string: no fixed buffer can overflow, and each argument is read from
// the va_list with the type its conversion names, so the list never gets out of step.
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVLogFixed.h"
#include "Platform/Log/PVLogInternal.h"
#include "Platform/Log/PVTextEncoding.h"

#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <sys/types.h>

namespace {

constexpr int kMaxField = 4096;
constexpr const char* kRedacted = "<private>";

enum class Privacy { Unspecified, Public, Private };

// The length modifiers, told apart once when the conversion is read.
enum class Length { None, HH, H, L, LL, Q, BigL, Z, J, T };

// A conversion as read from the format; its flags are a view into the format's text.
struct Spec {
    Privacy privacy = Privacy::Unspecified;
    bool escapeOnly = false;
    bool sqliteResult = false;
    bool starLeft = false; // a negative "*" width: left-justified, as if '-' were among the flags
    std::string_view flags;
    int width = -1;
    int precision = -1;
    Length length = Length::None;
    char conversion = 0;

    bool plain() const { return flags.empty() && !starLeft; }
    bool leftJustified() const { return starLeft || flags.find('-') != std::string_view::npos; }
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

void parseAnnotation(std::string_view words, Spec& spec) {
    // Nearly every annotation is one of these two words alone.
    if (words == "public") {
        spec.privacy = Privacy::Public;
        return;
    }
    if (words == "private") {
        spec.privacy = Privacy::Private;
        return;
    }
    while (!words.empty()) {
        size_t comma = words.find(',');
        std::string_view word = trim(words.substr(0, comma));
        words = comma == std::string_view::npos ? std::string_view() : words.substr(comma + 1);
        // Privacy words are matched in any letter case: a misspelt "Private" must still redact.
        if (equalsIgnoringCase(word, "private"))
            spec.privacy = Privacy::Private;
        else if (equalsIgnoringCase(word, "public") && spec.privacy != Privacy::Private)
            spec.privacy = Privacy::Public;
        else if (word == "location:escape_only")
            spec.escapeOnly = true;
        else if (word == "location:SqliteResult")
            spec.sqliteResult = true;
    }
}

// One conversion appended. Almost every conversion fits the stack buffer, so it is formatted once; a
// longer one is measured by that first pass and formatted again in place.
void appendPrintf(std::string& out, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list copy;
    va_copy(copy, ap);
    char buffer[128];
    int n = vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    if (n > 0 && size_t(n) < sizeof buffer) {
        out.append(buffer, size_t(n));
    } else if (n > 0) {
        size_t old = out.size();
        out.resize(old + size_t(n) + 1);
        vsnprintf(out.data() + old, size_t(n) + 1, format, ap);
        out.resize(old + size_t(n));
    }
    va_end(ap);
}

// A bare "%d" or "%u": the same digits as printf's.
template <class T> void appendDecimal(std::string& out, T value) {
    char digits[24];
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, size_t(r.ptr - digits));
}

// The conversion with its flags, width and precision spelled out (stars resolved), for snprintf.
std::string cSpec(const Spec& spec, std::string_view length) {
    std::string s = "%";
    s += spec.flags;
    if (spec.starLeft)
        s += '-';
    if (spec.width >= 0)
        s += std::to_string(spec.width);
    if (spec.precision >= 0)
        s += "." + std::to_string(spec.precision);
    s += length;
    s += spec.conversion;
    return s;
}

// A plain "%.<precision>f" (width < 0: none), by printf only where the fixed-point way cannot.
void appendFixed(std::string& out, double v, int precision, int width, const Spec& spec) {
    if (!PVLogAppendFixed(out, v, precision, width))
        appendPrintf(out, cSpec(spec, "").c_str(), v);
}

void appendPadded(std::string& out, std::string_view text, const Spec& spec) {
    size_t pad = spec.width > 0 && size_t(spec.width) > text.size() ? size_t(spec.width) - text.size() : 0;
    bool left = spec.leftJustified();
    if (!left)
        out.append(pad, ' ');
    out.append(text);
    if (left)
        out.append(pad, ' ');
}

// Signed and unsigned integers, read with the width their length modifier names.
long long readSigned(Length length, va_list& ap) {
    switch (length) {
    case Length::HH:
        return static_cast<signed char>(va_arg(ap, int));
    case Length::H:
        return static_cast<short>(va_arg(ap, int));
    case Length::L:
        return va_arg(ap, long);
    case Length::LL:
    case Length::Q:
    case Length::BigL:
        return va_arg(ap, long long);
    case Length::Z:
        return va_arg(ap, ssize_t);
    case Length::J:
        return static_cast<long long>(va_arg(ap, intmax_t));
    case Length::T:
        return va_arg(ap, ptrdiff_t);
    case Length::None:
        break;
    }
    return va_arg(ap, int);
}

unsigned long long readUnsigned(Length length, va_list& ap) {
    switch (length) {
    case Length::HH:
        return static_cast<unsigned char>(va_arg(ap, unsigned int));
    case Length::H:
        return static_cast<unsigned short>(va_arg(ap, unsigned int));
    case Length::L:
        return va_arg(ap, unsigned long);
    case Length::LL:
    case Length::Q:
    case Length::BigL:
        return va_arg(ap, unsigned long long);
    case Length::Z:
        return va_arg(ap, size_t);
    case Length::J:
        return static_cast<unsigned long long>(va_arg(ap, uintmax_t));
    case Length::T:
        return static_cast<unsigned long long>(va_arg(ap, ptrdiff_t));
    case Length::None:
        break;
    }
    return va_arg(ap, unsigned int);
}

// A C string or a wide string, as UTF-8 bytes; the precision bounds what is read.
bool readString(const Spec& spec, va_list& ap, std::string& text) {
    if (spec.length == Length::L) {
        const wchar_t* ws = va_arg(ap, const wchar_t*);
        if (!ws)
            return false;
        for (size_t i = 0; ws[i]; ++i) {
            std::string one;
            PVAppendUTF8(one, uint32_t(ws[i]));
            if (spec.precision >= 0 && text.size() + one.size() > size_t(spec.precision))
                break;
            text += one;
        }
        return true;
    }
    const char* s = va_arg(ap, const char*);
    if (!s)
        return false;
    text.assign(s, spec.precision >= 0 ? strnlen(s, size_t(spec.precision)) : strlen(s));
    return true;
}

void appendHex(std::string& out, const unsigned char* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
}

// Renders one conversion, reading its argument; returns false for a conversion this formatter does
// not know (nothing is read then).
bool render(std::string& out, const Spec& spec, va_list& ap, bool showPrivate) {
    char c = spec.conversion;
    bool stringLike = c == 's' || c == '@' || c == 'p' || c == 'P';
    bool isPrivate = spec.privacy == Privacy::Private || (spec.privacy == Privacy::Unspecified && stringLike);
    bool redact = isPrivate && !showPrivate;
    std::string text;
    switch (c) {
    case 'd':
    case 'i': {
        long long v = readSigned(spec.length, ap);
        if (redact)
            break;
        if (spec.plain() && spec.width < 0 && spec.precision < 0)
            appendDecimal(out, v); // the usual bare "%d": no format spelled out for snprintf
        else
            appendPrintf(out, cSpec(spec, "ll").c_str(), v);
        break;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
        unsigned long long v = readUnsigned(spec.length, ap);
        if (redact)
            break;
        if (c == 'u' && spec.plain() && spec.width < 0 && spec.precision < 0)
            appendDecimal(out, v);
        else
            appendPrintf(out, cSpec(spec, "ll").c_str(), v);
        break;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        if (spec.length == Length::BigL) {
            long double v = va_arg(ap, long double);
            if (!redact)
                appendPrintf(out, cSpec(spec, "L").c_str(), v);
        } else {
            double v = va_arg(ap, double);
            if (redact) {
            } else if (spec.conversion == 'f' && spec.plain() && spec.precision <= 17) {
                // The usual "%.3f" of a line without printf's multi-precision conversion (the same
                // text: the process never leaves the C locale).
                appendFixed(out, v, spec.precision < 0 ? 6 : spec.precision, spec.width, spec);
            } else {
                appendPrintf(out, cSpec(spec, "").c_str(), v);
            }
        }
        break;
    case 'c':
        if (spec.length == Length::L)
            PVAppendUTF8(text, uint32_t(va_arg(ap, wint_t)));
        else
            text += char(static_cast<unsigned char>(va_arg(ap, int)));
        if (!redact)
            appendPadded(out, text, spec);
        break;
    case 's':
    case '@': {
        bool present = readString(spec, ap, text);
        if (spec.escapeOnly) {
            if (redact)
                PVAppendJSONString(out, kRedacted, PVJSONInvalidUTF8::kReplace);
            else if (present)
                PVAppendJSONString(out, text, PVJSONInvalidUTF8::kReplace);
            else
                out += "null";
            return true;
        }
        // A zero precision prints nothing whatever the privacy: there is nothing to hide.
        if (spec.precision == 0)
            return true;
        if (!redact)
            appendPadded(out, present ? std::string_view(text) : std::string_view("(null)"), spec);
        break;
    }
    case 'p': {
        const void* p = va_arg(ap, const void*);
        if (!redact) {
            appendPrintf(text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
            appendPadded(out, text, spec);
        }
        break;
    }
    case 'P': {
        const auto* bytes = va_arg(ap, const unsigned char*);
        size_t count = spec.precision > 0 ? size_t(spec.precision) : 0;
        if (redact)
            break;
        if (!bytes) {
            out += "(null)";
        } else if (spec.sqliteResult && count == sizeof(int32_t)) {
            int32_t rc;
            memcpy(&rc, bytes, sizeof rc);
            out += std::to_string(rc);
        } else {
            appendHex(out, bytes, count);
        }
        return true;
    }
    case 'n':
        // Writing through a logged pointer is never wanted; the argument is only consumed.
        (void)va_arg(ap, void*);
        return true;
    default:
        return false;
    }
    if (redact)
        out += kRedacted;
    return true;
}

bool isFlag(char c) {
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'';
}

int clampField(int v) {
    return v > kMaxField ? kMaxField : v;
}

// Reads a width or precision: digits (saturating), or "*" taken from the arguments.
int readField(const char*& p, va_list& ap) {
    if (*p == '*') {
        ++p;
        return va_arg(ap, int);
    }
    int v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < INT_MAX / 10)
            v = v * 10 + (*p - '0');
        ++p;
    }
    return v;
}

// Reads a length modifier, if any.
Length readLength(const char*& p) {
    const char c = p[0];
    if ((c == 'h' || c == 'l') && p[1] == c) {
        p += 2;
        return c == 'h' ? Length::HH : Length::LL;
    }
    Length length;
    switch (c) {
    case 'h': length = Length::H; break;
    case 'l': length = Length::L; break;
    case 'q': length = Length::Q; break;
    case 'L': length = Length::BigL; break;
    case 'z': length = Length::Z; break;
    case 'j': length = Length::J; break;
    case 't': length = Length::T; break;
    default: return Length::None;
    }
    ++p;
    return length;
}

// Whether an annotation at q (its '{') is "{public}": each character is read only after the one before it
// matched, so nothing past the format's end is read.
bool isPublicAnnotation(const char* q) {
    return q[1] == 'p' && q[2] == 'u' && q[3] == 'b' && q[4] == 'l' && q[5] == 'i' && q[6] == 'c' && q[7] == '}';
}
// The same for "{private}".
bool isPrivateAnnotation(const char* q) {
    return q[1] == 'p' && q[2] == 'r' && q[3] == 'i' && q[4] == 'v' && q[5] == 'a' && q[6] == 't' &&
           q[7] == 'e' && q[8] == '}';
}

// A line's text gathered on the stack and appended to the string in pieces of the buffer's size: a line
// is made of many short pieces (a comma, a number), and each append of its own checked the string's
// room and called memcpy. What a conversion of the general path appends goes to the string itself,
// after a flush, so the text keeps its order.
class LineWriter {
public:
    explicit LineWriter(std::string& out) : fOut(out) {}
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;
    ~LineWriter() { flush(); }

    // The string with everything written so far.
    std::string& string() {
        flush();
        return fOut;
    }
    // Room for n bytes (n at most kSize) at the returned place; done() with the end of what was written.
    char* room(size_t n) {
        if (n > kSize - fUsed)
            flush();
        return fBuffer + fUsed;
    }
    void done(const char* end) { fUsed = size_t(end - fBuffer); }
    void put(const char* text, size_t n) {
        if (n > kSize - fUsed) {
            flush();
            if (n > kSize) {
                fOut.append(text, n);
                return;
            }
        }
        char* to = fBuffer + fUsed;
        // A piece of up to eight bytes is copied in two loads that may overlap (a call of memcpy
        // took longer than the copy).
        if (n >= 4 && n <= 8) {
            memcpy(to, text, 4);
            memcpy(to + n - 4, text + n - 4, 4);
        } else if (n > 0 && n < 4) {
            to[0] = text[0];
            to[n / 2] = text[n / 2];
            to[n - 1] = text[n - 1];
        } else {
            memcpy(to, text, n);
        }
        fUsed += n;
    }
    void put(char c) {
        if (fUsed == kSize)
            flush();
        fBuffer[fUsed++] = c;
    }

private:
    static constexpr size_t kSize = 256;
    void flush() {
        if (fUsed) {
            fOut.append(fBuffer, fUsed);
            fUsed = 0;
        }
    }
    std::string& fOut;
    size_t fUsed = 0;
    char fBuffer[kSize];
};

// A bare "%d" or "%u" written by the line's writer: the same digits as printf's.
template <class T> void writeDecimal(LineWriter& out, T value) {
    char* at = out.room(24);
    out.done(std::to_chars(at, at + 24, value).ptr);
}

// A "%.<precision>f" without flags or width written by the line's writer (printf's text, by the integer
// way where it takes the value).
[[gnu::always_inline]] inline void writeFixed(LineWriter& out, double v, int precision) {
    char* at = out.room(kPVLogFixedRoom);
    if (const char* end = PVLogWriteFixed(at, v, precision)) {
        out.done(end);
        return;
    }
    Spec spec;
    spec.precision = precision;
    spec.conversion = 'f';
    appendFixed(out.string(), v, precision, -1, spec);
}

// The conversions nearly every line is made of, read and rendered at once with the text the general
// path gives them: "%d", "%u", "%ld", "%lu", "%lld", "%llu", "%f", "%lf", "%.<digit>f", "%.<digit>lf", "%.0s"
// and "%s", each also after "{public}" or "{private}". A "{private}" value while private values are hidden
// is read and written "<private>", but for "%{private}.0s", which prints nothing whatever the privacy. p is
// past the '%'; false (nothing read) for any other conversion.
bool renderQuick(LineWriter& out, const char*& p, va_list& ap, bool showPrivate) {
    const char* q = p;
    bool isPublic = false;
    bool hidden = false;
    if (*q == '{') {
        if (isPublicAnnotation(q)) {
            q += 8;
            isPublic = true;
        } else if (isPrivateAnnotation(q)) {
            q += 9;
            hidden = !showPrivate;
            isPublic = showPrivate; // shown as a public value would be
        } else {
            return false;
        }
    }
    // A hidden value is read all the same, so that the arguments after it stay in step.
    const auto decimal = [&](auto value) {
        if (!hidden)
            writeDecimal(out, value);
    };
    const auto fixed = [&](double value, int precision) {
        if (!hidden)
            writeFixed(out, value, precision);
    };
    switch (q[0]) {
    case 'd':
        decimal(va_arg(ap, int));
        q += 1;
        break;
    case 'u':
        decimal(va_arg(ap, unsigned int));
        q += 1;
        break;
    case 'f':
        fixed(va_arg(ap, double), 6);
        q += 1;
        break;
    case 'l': {
        const bool twice = q[1] == 'l';
        const char c = q[twice ? 2 : 1];
        if (c == 'd')
            twice ? decimal(va_arg(ap, long long)) : decimal(va_arg(ap, long));
        else if (c == 'u')
            twice ? decimal(va_arg(ap, unsigned long long)) : decimal(va_arg(ap, unsigned long));
        else if (c == 'f' && !twice)
            fixed(va_arg(ap, double), 6);
        else
            return false;
        q += twice ? 3 : 2;
        break;
    }
    case '.': {
        if (q[1] < '0' || q[1] > '9')
            return false;
        if (q[1] == '0' && q[2] == 's') {
            // Prints nothing whatever the privacy (a JSON key's tag); the string is not read.
            (void)va_arg(ap, const char*);
            p = q + 3;
            return true;
        }
        const size_t f = q[2] == 'f' ? 2 : q[2] == 'l' && q[3] == 'f' ? 3 : 0;
        if (f == 0)
            return false;
        fixed(va_arg(ap, double), q[1] - '0');
        q += f + 1;
        break;
    }
    case 's': {
        const char* s = va_arg(ap, const char*);
        if (hidden || (!isPublic && !showPrivate)) {
            out.put(kRedacted, strlen(kRedacted));
        } else {
            const char* text = s ? s : "(null)";
            out.put(text, strlen(text));
        }
        p = q + 1;
        return true;
    }
    default:
        return false;
    }
    if (hidden)
        out.put(kRedacted, strlen(kRedacted));
    p = q;
    return true;
}

} // namespace

std::string PVLogFormatV(const char* format, va_list args, bool showPrivate) {
    std::string out;
    PVLogAppendFormatV(out, format, args, showPrivate);
    return out;
}

void PVLogAppendFormatV(std::string& out, const char* format, va_list args, bool showPrivate) {
    if (!format)
        return;
    // Room for the format's text and a few converted values at once: grown from empty, a line's text
    // was copied to a larger block two or three times.
    out.reserve(out.size() + strlen(format) + 64);
    va_list ap;
    va_copy(ap, args);
    LineWriter line(out);
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            // A format's text between conversions is mostly a few characters ("," between numbers):
            // those are looked at here, a longer text by strchr.
            const char* next = p + 1;
            for (int i = 0; i < 4 && *next && *next != '%'; ++i)
                ++next;
            if (*next && *next != '%') {
                next = strchr(next, '%');
                if (!next)
                    next = p + strlen(p);
            }
            line.put(p, size_t(next - p));
            p = next;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            line.put('%');
            ++p;
            continue;
        }
        if (renderQuick(line, p, ap, showPrivate))
            continue;
        std::string& text = line.string();
        Spec spec;
        if (*p == '{') {
            const char* close = strchr(p, '}');
            if (!close) {
                // No closing brace: nothing after it can be trusted as a conversion.
                text.append(start);
                break;
            }
            parseAnnotation(std::string_view(p + 1, size_t(close - p - 1)), spec);
            p = close + 1;
        }
        const char* flagsStart = p;
        while (isFlag(*p))
            ++p;
        spec.flags = std::string_view(flagsStart, size_t(p - flagsStart));
        if (*p == '*' || (*p >= '1' && *p <= '9')) {
            int w = readField(p, ap);
            if (w < 0) {
                // A negative "*" width means left-justified, as in printf.
                spec.starLeft = true;
                w = w == INT_MIN ? kMaxField : -w;
            }
            spec.width = clampField(w);
        }
        if (*p == '.') {
            ++p;
            int prec = readField(p, ap);
            // A negative "*" precision counts as none; a numeric precision is capped like a width, but
            // a string's precision only bounds what is read.
            spec.precision = prec < 0 ? -1 : prec;
        }
        spec.length = readLength(p);
        spec.conversion = *p;
        if (!spec.conversion) {
            text.append(start);
            break;
        }
        ++p;
        if (spec.conversion == '%') {
            text += '%';
            continue;
        }
        const char c = spec.conversion;
        const bool numeric = !(c == 's' || c == 'c' || c == '@' || c == 'p' || c == 'P');
        if (numeric && spec.precision > kMaxField)
            spec.precision = kMaxField;
        if (!render(text, spec, ap, showPrivate))
            text.append(start, size_t(p - start)); // unknown conversion: shown as written
    }
    va_end(ap);
}

std::string PVLogBoundedText(std::string_view text, size_t limit) {
    if (text.size() <= limit)
        return std::string(text);
    size_t kept = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    while (kept < limit) {
        const size_t length = PVUTF8SequenceLength(bytes + kept, text.size() - kept);
        const size_t step = length ? length : 1; // a stray byte is kept as it is, the formatter's concern
        if (kept + step > limit)
            break;
        kept += step;
    }
    return std::string(text.substr(0, kept)) + "... (cut, " + std::to_string(text.size()) + " bytes)";
}

std::string PVLogFormat(bool showPrivate, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string s = PVLogFormatV(format, ap, showPrivate);
    va_end(ap);
    return s;
}
