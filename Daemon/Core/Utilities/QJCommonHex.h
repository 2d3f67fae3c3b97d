#pragma once
// Hexadecimal text to bytes (the reverse of QJCommonBytesToHexString in QJCommon.h).
#include <cstdint>
#include <string_view>
#include <vector>

// Two hexadecimal digits a byte, upper or lower case; an odd last digit is ignored. False (out left
// empty) when the text holds anything but hexadecimal digits.
bool QJCommonHexStringToBytes(std::string_view hex, std::vector<uint8_t>& out);
