#pragma once
// Structured values for log lines: a streaming JSON writer over an output text stream, and the forms in
// which the platform's values (Platform/Core) and errors write themselves into it. The writer produces
// compact JSON with no spaces or newlines of its own and never changes the stream's number formatting
// (the daemon's builders set 17 significant digits first so that doubles read back exactly).
//
// Scopes: QJJsonObjectWriter writes "{" when made and "}" when it ends (also when an error unwinds it),
// QJJsonArrayWriter the same with "[" and "]"; each member or element goes through a fresh
// QJJsonValueWriter, a slot that takes exactly one value. Misuse throws std::runtime_error ("Attempt to
// write value multiple times", "No value written for object", "nullptr key not allowed"): those are
// programming errors, left uncaught by the builders.
//
// A type writes itself by providing `void qj_json_serializeValue(const T&, QJJsonValueWriter&)` where
// argument-dependent lookup finds it. A writer and its stream belong to the one thread building the text.
#include <concepts>
#include <cstdint>
#include <iterator>
#include <memory>
#include <ostream>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

struct PVError;
class PVType;

// Writes text as a JSON string (null without quotes for a null pointer). Quotes and backslashes are
// escaped, except a backslash that already starts a \uXXXX escape; bytes 8, 9, 10, 12 and 13 get their
// short escapes; every other byte, other control bytes and UTF-8 sequences included, goes out unchanged.
void write_escaped_str(std::ostream& stream, const char* text);
// The two-character escape of a control byte ("\b", "\t", "\n", "\f", "\r"); null for any other byte.
const char* escapedControlChar(unsigned char byte);

class QJJsonObjectWriter;
class QJJsonArrayWriter;

class QJJsonValueWriter {
public:
    explicit QJJsonValueWriter(std::ostream& stream) : fStream(&stream) {}
    QJJsonValueWriter(const QJJsonValueWriter&) = delete;
    QJJsonValueWriter& operator=(const QJJsonValueWriter&) = delete;

    bool written() const { return fWritten; }

    // One value: integers as their digits, doubles by the JSON-with-specials rule (NaN, Infinity,
    // -Infinity unquoted), C strings and std::string escaped, a callable taking this slot (it must write
    // exactly one value), a type with its qj_json_serializeValue, a range as an array.
    template <class T> void write(const T& value);
    void writeDouble(double value);
    void writeString(const char* text);

    QJJsonObjectWriter beginObject();
    QJJsonArrayWriter beginArray();

    // Marks the slot as holding its value (throws when it already did) and returns the stream, for a
    // serializer that writes its own text.
    std::ostream& claim();

private:
    template <class I> void writeInteger(I value) { claim() << value; }

    bool fWritten = false;
    std::ostream* fStream;
};

// Throws "No value written for object" when the slot was left empty.
void QJJsonWriterCheckValueWritten(const QJJsonValueWriter& slot);

namespace QJJsonDetail {
template <class T>
concept SelfSerializing = requires(const T& value, QJJsonValueWriter& slot) {
    qj_json_serializeValue(value, slot);
};
template <class T>
concept CString = std::is_convertible_v<const T&, const char*> && !std::is_same_v<T, std::nullptr_t>;
template <class T>
concept ValueStep = std::invocable<const T&, QJJsonValueWriter&>;

inline const char* keyText(const char* key) {
    return key;
}
inline const char* keyText(const std::string& key) {
    return key.c_str();
}
} // namespace QJJsonDetail

class QJJsonObjectWriter {
public:
    explicit QJJsonObjectWriter(std::ostream& stream);
    ~QJJsonObjectWriter();
    QJJsonObjectWriter(const QJJsonObjectWriter&) = delete;
    QJJsonObjectWriter& operator=(const QJJsonObjectWriter&) = delete;

    // Members in order: add(key, value, key, value, ...). Keys are C strings or std::string.
    template <class K, class V, class... Rest>
    QJJsonObjectWriter& add(const K& key, const V& value, const Rest&... rest) {
        static_assert(sizeof...(Rest) % 2 == 0, "members come as key, value pairs");
        QJJsonValueWriter slot(beginMember(QJJsonDetail::keyText(key)));
        slot.write(value);
        QJJsonWriterCheckValueWritten(slot);
        if constexpr (sizeof...(Rest) > 0)
            add(rest...);
        return *this;
    }
    QJJsonObjectWriter& addInt(const char* key, int value) { return add(key, value); }

private:
    std::ostream& beginMember(const char* key);

    bool fFirst = true;
    std::ostream* fStream;
};

class QJJsonArrayWriter {
public:
    explicit QJJsonArrayWriter(std::ostream& stream);
    ~QJJsonArrayWriter();
    QJJsonArrayWriter(const QJJsonArrayWriter&) = delete;
    QJJsonArrayWriter& operator=(const QJJsonArrayWriter&) = delete;

    template <class V> QJJsonArrayWriter& add(const V& value) {
        QJJsonValueWriter slot(beginElement());
        slot.write(value);
        QJJsonWriterCheckValueWritten(slot);
        return *this;
    }

private:
    std::ostream& beginElement();

    bool fFirst = true;
    std::ostream* fStream;
};

template <class T> void QJJsonValueWriter::write(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        writeInteger(int(value));
    } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                         std::is_same_v<T, unsigned char>) {
        writeInteger(int(value)); // a byte is a number, not a character
    } else if constexpr (std::is_integral_v<T>) {
        writeInteger(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        writeDouble(double(value));
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        writeString(nullptr);
    } else if constexpr (QJJsonDetail::CString<T>) {
        writeString(static_cast<const char*>(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        writeString(value.c_str());
    } else if constexpr (std::is_same_v<T, std::string_view>) {
        writeString(std::string(value).c_str());
    } else if constexpr (QJJsonDetail::ValueStep<T>) {
        value(*this);
        QJJsonWriterCheckValueWritten(*this);
    } else if constexpr (QJJsonDetail::SelfSerializing<T>) {
        qj_json_serializeValue(value, *this);
    } else if constexpr (std::ranges::range<T>) {
        QJJsonArrayWriter array = beginArray();
        for (const auto& element : value)
            array.add(element);
    } else {
        static_assert(!sizeof(T), "no JSON form for this type");
    }
}

// The platform's values: null for a null handle; numbers and booleans by the double rule; strings
// escaped; arrays element by element; dictionaries member by member (keys by qj_json_serializeKey);
// data and dates as {"class", "description"}.
void qj_json_serializeValue(const std::shared_ptr<const PVType>& value, QJJsonValueWriter& slot);
// The text of a value used as a dictionary key: "null", a number's own text (an integer's digits, a
// double's shortest exact form, a boolean's 1 or 0), a string itself, "<class: address>" for the rest.
std::string qj_json_serializeKey(const std::shared_ptr<const PVType>& value);
// {"code", "domain" (null when empty), "userInfo" (null: the platform's errors carry none)}.
void qj_json_serializeValue(const PVError& error, QJJsonValueWriter& slot);
