#pragma once
// QJMacAddress: a Wi-Fi access point's hardware address, held as a number (the 48-bit address in the low
// bits, its first octet most significant); parsing from text and bytes, ordering, the two text forms and
// the JSON form. A plain value; any thread.
//
// Parsing throws QJEmptyMacAddressError or QJMalformedMacAddressError (both QJMacAddressParseError);
// callers catch them next to the call.
#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>

class QJMacAddressParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class QJEmptyMacAddressError : public QJMacAddressParseError {
public:
    QJEmptyMacAddressError() : QJMacAddressParseError("empty mac address error") {}
};

// Logs the offending text (privately) when it is made.
class QJMalformedMacAddressError : public QJMacAddressParseError {
public:
    explicit QJMalformedMacAddressError(const std::string& text);
};

class QJMacAddress {
public:
    QJMacAddress() = default;
    explicit QJMacAddress(uint64_t value) : fValue(value) {}

    // "00:1a:2b:3c:4d:5e" (groups of one digit count as a leading 0) or plain hexadecimal
    // ("001A2B3C4D5E"). A text whose value does not fit 48 bits, with an empty group or with a number of
    // colons other than 0 or 5 is malformed.
    static QJMacAddress parse(const std::string& text);
    // Six bytes in network order.
    static QJMacAddress fromBytes(const uint8_t* bytes);

    uint64_t toUInt64() const { return fValue; }
    // Lower-case hexadecimal, at least 12 digits.
    std::string format() const;
    // "00:1a:2b:3c:4d:5e".
    std::string toString() const;
    // "0:1a:2b:3c:4d:5e": a pair's leading 0 is dropped.
    std::string toShortString() const;

    friend bool operator==(const QJMacAddress&, const QJMacAddress&) = default;
    friend auto operator<=>(const QJMacAddress&, const QJMacAddress&) = default;

private:
    uint64_t fValue = 0;
};

// The JSON form (Shared/Logging/QJJsonLogging.h): the short text. A template so that this header needs
// no part of the writer.
template <class Slot> void qj_json_serializeValue(const QJMacAddress& address, Slot& slot) {
    slot.writeString(address.toShortString().c_str());
}
