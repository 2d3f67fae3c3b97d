/*
 * Turns text or six bytes into a 48-bit number and back into colon-separated text. Parsing runs
 * from the last character to the first, so each digit's bit position is known without counting
 * groups beforehand. Formatting pads to twelve digits and then splits them into pairs, which lets
 * one helper serve both text forms.
 */
#include "Daemon/Core/Utilities/QJMacAddress.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVTextEncoding.h"

#include <iomanip>
#include <sstream>

namespace {

constexpr unsigned kAddressBits = 48;

PVLogRef macLog() {
    static const PVLogRef handle = PVLogCreate("com.veltrix.vantaged.Position", "GeneralQJX");
    return handle;
}

// The formatted digits in pairs joined by ":", each pair shortened by shorten.
std::string grouped(const std::string& digits, bool dropLeadingZero) {
    std::string text;
    for (size_t i = 0; i < digits.size(); i += 2) {
        if (i)
            text += ':';
        std::string pair = digits.substr(i, 2);
        // Only one character is dropped, so "00" becomes "0" and no group ends up empty.
        if (dropLeadingZero && pair.size() == 2 && pair[0] == '0')
            pair.erase(0, 1);
        text += pair;
    }
    return text;
}

} // namespace

QJMalformedMacAddressError::QJMalformedMacAddressError(const std::string& text)
    : QJMacAddressParseError("malformed mac address error") {
    QJ_COMMON_LOG(macLog(), kPVLogTypeError, 0, "#Warning malformed mac address error: %{private}s",
                  text.c_str());
}

QJMacAddress QJMacAddress::parse(const std::string& text) {
    if (text.empty())
        throw QJEmptyMacAddressError();
    uint64_t value = 0;
    unsigned shift = 0;
    int colons = 0;
    int digitsInGroup = 0;
    for (auto it = text.rbegin(); it != text.rend(); ++it) {
        // In "1:2:3:4:5:6" the 6 lands at shift 0; the colon finds one digit and adds 4 more, so
        // the 5 lands at shift 8.
        if (*it == ':') {
            if (digitsInGroup == 1)
                shift += 4; // the group's missing high digit is 0
            else if (digitsInGroup != 2)
                throw QJMalformedMacAddressError(text);
            ++colons;
            digitsInGroup = 0;
            continue;
        }
        const int digit = PVHexDigitValue(*it);
        if (digit < 0)
            throw QJMalformedMacAddressError(text);
        // A set bit beyond the 48 of an address is no address (and would otherwise be dropped or alias
        // another access point).
        if (digit != 0) {
            // The test also keeps the shift below 64, where shifting a uint64_t would be
            // undefined.
            if (shift >= kAddressBits)
                throw QJMalformedMacAddressError(text);
            value |= uint64_t(digit) << shift;
        }
        shift += 4;
        ++digitsInGroup;
    }
    if (colons != 0 && colons != 5)
        throw QJMalformedMacAddressError(text);
    if (colons == 5 && digitsInGroup == 0)
        throw QJMalformedMacAddressError(text); // an empty first group
    return QJMacAddress(value);
}

QJMacAddress QJMacAddress::fromBytes(const uint8_t* bytes) {
    // The first byte is shifted left by 8 five more times and ends in bits 40 to 47.
    uint64_t value = 0;
    for (int i = 0; i < 6; ++i)
        value = (value << 8) | bytes[i];
    return QJMacAddress(value);
}

std::string QJMacAddress::format() const {
    std::ostringstream text;
    text << std::hex << std::nouppercase << std::setw(12) << std::setfill('0') << fValue;
    return text.str();
}

std::string QJMacAddress::toString() const {
    return grouped(format(), false);
}

std::string QJMacAddress::toShortString() const {
    return grouped(format(), true);
}
