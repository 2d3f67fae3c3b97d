/*
 * Converts between byte vectors and hex text, so that tests can state expected bytes as readable
 * strings and compare encoded messages with them.
 */
#pragma once
// Helpers of the motion-sensor log tests: hex text to bytes and back, and encoding a message.
#include "Platform/PB/PBBase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace jxmsltest {

// Pairs up lowercase hex digits and skips every other character, even between the two digits of a
// byte: "6d 5" gives the single byte 0x6d, since an unpaired last digit is dropped.
inline std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    int nibble = -1;
    for (char c : hex) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (v < 0)
            continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

inline std::string toHex(const std::vector<uint8_t>& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            out += ' ';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

inline std::string hexOf(const PB::Base& message) {
    return toHex(message.encoded());
}

} // namespace jxmsltest
