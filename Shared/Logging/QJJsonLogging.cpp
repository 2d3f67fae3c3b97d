/*
 * Turns platform values and errors into compact JSON on a caller's output stream. Serialization
 * claims a one-value slot, then writes a scalar or opens an object or array whose members get
 * slots of their own, so nested values come back through the same serializer. The nested writers
 * share one stream and keep no buffer, so output order is call order and an inner scope must end
 * before its parent writes again. Text, keys included, passes through one escaping routine.
 */
#include "Shared/Logging/QJJsonLogging.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVError.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace {

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A backslash that already starts a \uXXXX escape is kept as it is.
bool startsUnicodeEscape(const char* p) {
    // The && chain stops at the first mismatch, so a terminator inside a short sequence ends the
    // test before anything past it is read.
    return p[0] == '\\' && p[1] == 'u' && isHexDigit(p[2]) && isHexDigit(p[3]) && isHexDigit(p[4]) &&
           isHexDigit(p[5]);
}

bool needsEscape(unsigned char c) {
    return c == '"' || c == '\\' || escapedControlChar(c) != nullptr;
}

// Mutability shows only for arrays and dictionaries. An id without a case also ends up as
// "PVType".
const char* className(const PVType& value) {
    switch (value.typeID()) {
    case kPVStringTypeID:
        return "PVString";
    case kPVNumberTypeID:
        return "PVNumber";
    case kPVBooleanTypeID:
        return "PVBoolean";
    case kPVDataTypeID:
        return "PVData";
    case kPVDateTypeID:
        return "PVDate";
    case kPVArrayTypeID:
        return value.isMutable() ? "PVMutableArray" : "PVArray";
    case kPVDictionaryTypeID:
        return value.isMutable() ? "PVMutableDictionary" : "PVDictionary";
    case kPVNoTypeID:
        break;
    }
    return "PVType";
}

// The text holds the object's address, so two equal objects give different keys.
std::string genericKey(const PVType& value) {
    char text[128];
    snprintf(text, sizeof text, "<%s: %p>", className(value), static_cast<const void*>(&value));
    return text;
}

// Data shows its length only, not its bytes. The text is built in a stream of its own, so the
// number formatting of the destination does not apply here.
std::string description(const PVType& value) {
    std::ostringstream text;
    if (auto data = dynamic_cast<const PVData*>(&value))
        text << "{length = " << data->length() << "}";
    else if (auto date = dynamic_cast<const PVDate*>(&value))
        text << "{absoluteTime = " << date->absoluteTime() << "}";
    else
        text << genericKey(value);
    return text.str();
}

// A value that is neither boolean nor number gives 0.
double numberValue(const PVTypeRef& value) {
    if (auto boolean = PVCast<PVBoolean>(value))
        return boolean->value() ? 1 : 0;
    double number = 0;
    if (auto n = PVCast<PVNumber>(value))
        n->getDouble(number);
    return number;
}

// A number's own text: an integer's digits whatever its size, a double's shortest form that reads back
// exactly (the stream's six-digit default would turn 1234567 into 1.23457e+06).
std::string numberText(const PVNumber& number) {
    if (!number.isFloatType()) {
        int64_t integer = 0;
        if (number.getSInt64(integer))
            return std::to_string(integer);
        // Reached when the integer does not fit the signed type, such as 9223372036854775808, one
        // above the int64_t maximum.
        uint64_t unsignedInteger = 0;
        number.getUInt64(unsignedInteger);
        return std::to_string(unsignedInteger);
    }
    double real = 0;
    number.getDouble(real);
    // The shortest form of a double needs at most 24 characters, so the conversion fits. It adds
    // no terminator, which is why the string is built up to result.ptr.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, real);
    return std::string(text, result.ptr);
}

} // namespace

// needsEscape relies on this table too, so a case added here takes effect in write_escaped_str
// without another change.
const char* escapedControlChar(unsigned char byte) {
    switch (byte) {
    case 8:
        return "\\b";
    case 9:
        return "\\t";
    case 10:
        return "\\n";
    case 12:
        return "\\f";
    case 13:
        return "\\r";
    default:
        return nullptr;
    }
}

// Apart from PVAppendJSONString on purpose: legacy records keep \uXXXX escapes and other control bytes as is.
void write_escaped_str(std::ostream& stream, const char* text) {
    if (!text) {
        stream << "null";
        return;
    }
    stream << '"';
    // Start of the text not yet written. Plain bytes gather between run and p and go out in one
    // write: for a"b that is a, then the escaped quote, then b.
    const char* run = text;
    const char* p = text;
    while (*p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (startsUnicodeEscape(p)) {
            p += 6;
            continue;
        }
        if (!needsEscape(c)) {
            ++p;
            continue;
        }
        stream.write(run, p - run);
        if (c == '"') {
            stream << "\\\"";
        } else if (c == '\\') {
            stream << "\\\\";
        } else {
            const char* escape = escapedControlChar(c);
            PV_ASSERT(escape != nullptr);
            stream << escape;
        }
        run = ++p;
    }
    stream.write(run, p - run);
    stream << '"';
}

// The slot is marked before any output, so a second attempt throws without adding text to the
// stream.
std::ostream& QJJsonValueWriter::claim() {
    if (fWritten)
        throw std::runtime_error("Attempt to write value multiple times");
    fWritten = true;
    return *fStream;
}

// Finite values follow the stream's precision: 0.1 prints as 0.1 at the default six digits and as
// 0.10000000000000001 at 17. NaN and the infinities are not standard JSON, so a reader has to
// accept them.
void QJJsonValueWriter::writeDouble(double value) {
    std::ostream& stream = claim();
    if (std::isnan(value))
        stream << "NaN";
    else if (std::isinf(value))
        stream << (value > 0 ? "Infinity" : "-Infinity");
    else
        stream << value;
}

void QJJsonValueWriter::writeString(const char* text) {
    write_escaped_str(claim(), text);
}

// The writer cannot be copied. It is constructed directly in the caller's variable, so one opening
// and one closing brace are written.
QJJsonObjectWriter QJJsonValueWriter::beginObject() {
    return QJJsonObjectWriter(claim());
}

QJJsonArrayWriter QJJsonValueWriter::beginArray() {
    return QJJsonArrayWriter(claim());
}

void QJJsonWriterCheckValueWritten(const QJJsonValueWriter& slot) {
    if (!slot.written())
        throw std::runtime_error("No value written for object");
}

QJJsonObjectWriter::QJJsonObjectWriter(std::ostream& stream) : fStream(&stream) {
    stream << '{';
}

QJJsonObjectWriter::~QJJsonObjectWriter() {
    *fStream << '}';
}

std::ostream& QJJsonObjectWriter::beginMember(const char* key) {
    // Checked before the comma goes out, so a rejected key leaves no stray separator behind.
    if (!key)
        throw std::runtime_error("nullptr key not allowed");
    if (!fFirst)
        *fStream << ',';
    fFirst = false;
    write_escaped_str(*fStream, key);
    *fStream << ':';
    return *fStream;
}

QJJsonArrayWriter::QJJsonArrayWriter(std::ostream& stream) : fStream(&stream) {
    stream << '[';
}

QJJsonArrayWriter::~QJJsonArrayWriter() {
    *fStream << ']';
}

// The comma goes before each element except the first, so an empty array stays [] and nothing
// trails the last one.
std::ostream& QJJsonArrayWriter::beginElement() {
    if (!fFirst)
        *fStream << ',';
    fFirst = false;
    return *fStream;
}

void qj_json_serializeValue(const PVTypeRef& value, QJJsonValueWriter& slot) {
    if (!value) {
        slot.writeString(nullptr);
        return;
    }
    switch (value->typeID()) {
    case kPVNumberTypeID:
    case kPVBooleanTypeID:
        // Booleans come out as 1 or 0, not true or false. Integers pass through double, so beyond
        // 2^53 neighbours can merge: 9007199254740993 becomes 9007199254740992.
        slot.writeDouble(numberValue(value));
        return;
    case kPVStringTypeID:
        slot.writeString(PVCast<PVString>(value)->c_str());
        return;
    case kPVArrayTypeID: {
        // The closing bracket is written when this local is destroyed at the return, after the
        // last element.
        QJJsonArrayWriter array = slot.beginArray();
        for (const PVTypeRef& element : *PVCast<PVArray>(value))
            array.add(element);
        return;
    }
    case kPVDictionaryTypeID: {
        QJJsonObjectWriter object = slot.beginObject();
        for (const auto& [key, element] : *PVCast<PVDictionary>(value))
            object.add(key, element);
        return;
    }
    default: {
        QJJsonObjectWriter object = slot.beginObject();
        object.add("class", className(*value), "description", description(*value));
        return;
    }
    }
}

// Strings are returned unescaped because beginMember escapes keys as it writes them; doing it here
// too would double the backslashes. Different values can share a key: the number 1, a true boolean
// and the string "1" all give 1.
std::string qj_json_serializeKey(const PVTypeRef& value) {
    if (!value)
        return "null";
    if (auto string = PVCast<PVString>(value))
        return string->str();
    if (auto boolean = PVCast<PVBoolean>(value))
        return boolean->value() ? "1" : "0"; // a boolean is a number whose text is its digit
    if (auto number = PVCast<PVNumber>(value))
        return numberText(*number);
    return genericKey(*value);
}

void qj_json_serializeValue(const PVError& error, QJJsonValueWriter& slot) {
    QJJsonObjectWriter object = slot.beginObject();
    // Both arms of the conditional are C strings, so an empty domain arrives as a null pointer and
    // prints as an unquoted null.
    object.add("code", error.code, "domain", error.domain.empty() ? nullptr : error.domain.c_str(),
               "userInfo", nullptr);
}
