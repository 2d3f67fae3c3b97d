#pragma once
// PVLogOnChange: for a line that states the same thing again and again (a state logged at every fix). The
// line is written at its level when its text differs from the last one written through this gate, and at
// debug level while it repeats, so the log keeps every change and a debug log every repetition. Nothing
// is formatted when no sink takes either level, nor for a repetition while no sink takes debug lines: the
// same format with the same arguments (and the same showing of private values) makes the same text, so
// format and arguments are compared with those of the last line said before any formatting. String arguments
// are compared by their text, read to its terminator, as a "%s" reads them; so a line whose format bounds a
// string or bytes by a precision (other than the ".0s" that tags a JSON key with a literal "", which reads
// nothing), or takes a wide string, is compared by its text. A copy starts afresh; any thread.
#include "Platform/Log/PVLog.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

class PVLogOnChange {
public:
    PVLogOnChange() = default;
    PVLogOnChange(const PVLogOnChange&) {}
    PVLogOnChange& operator=(const PVLogOnChange&) { return *this; }

    template <class... Args> void log(PVLogRef log, PVLogType type, const char* format, Args... args) {
        const bool atLevel = PVLogTypeTaken(log, type);
        const bool atDebug = PVLogTypeTaken(log, kPVLogTypeDebug);
        if (!atLevel && !atDebug)
            return;
        const bool showPrivate = PVLogShowPrivate();
        Arguments said;
        if (atLevel && format && comparesByArguments(format)) {
            said.add(showPrivate);
            (said.add(args), ...);
        } else {
            said.usable = false;
        }
        write(log, type, atLevel, atDebug, showPrivate, said, format, args...);
    }
    // Forgets the last text: the next line is written at its level whatever it says.
    void reset();
    // Whether a line of this format is compared by its arguments (see above), else by its text.
    static bool comparesByArguments(const char* format);

private:
    // What a line was made of, in bytes: short, within the gate; a line whose arguments do not fit (or
    // are of a kind not compared) is formatted and compared by its text.
    struct Arguments {
        std::array<unsigned char, 120> bytes{};
        size_t size = 0;
        bool usable = true;

        void put(const void* data, size_t n) {
            if (!usable || n > bytes.size() - size) {
                usable = false;
                return;
            }
            std::memcpy(bytes.data() + size, data, n);
            size += n;
        }
        void add(const char* text) {
            const unsigned char tag = text ? 's' : 'n';
            put(&tag, 1);
            if (text)
                put(text, std::strlen(text) + 1);
        }
        void add(char* text) { add(static_cast<const char*>(text)); }
        template <class T> void add(const T& value) {
            if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_pointer_v<T>) {
                const unsigned char tag = static_cast<unsigned char>(sizeof(T));
                put(&tag, 1);
                put(&value, sizeof(T));
            } else {
                usable = false;
            }
        }
        bool operator==(const Arguments& other) const {
            return usable && other.usable && size == other.size &&
                   std::memcmp(bytes.data(), other.bytes.data(), size) == 0;
        }
    };

    void write(PVLogRef log, PVLogType type, bool atLevel, bool atDebug, bool showPrivate,
               const Arguments& said, const char* format, ...);

    std::mutex fMutex;
    std::string fLast;
    bool fHasLast = false;
    // What made fLast, when known: its format and arguments.
    std::string fLastFormat;
    Arguments fLastArguments{{}, 0, false};
};
