#pragma once
// Bytes as hexadecimal text and back, for the tests of the GNSS daemon protocol messages (the cases
// are written as the bytes a reader of the wire sees, "18 01"), and messages made for tables of cases.
#include "Platform/Testing/PVRunProgram.h"
#include "Platform/Testing/PVTestFiles.h"

#include <google/protobuf/message.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace satdtest {

// "18 01" (blanks allowed) as the two bytes 0x18 0x01.
inline std::string bytes(std::string_view hex) {
    std::string compact;
    for (char c : hex)
        if (c != ' ')
            compact += c;
    const std::vector<uint8_t> b = pvtest::bytesFromHex(compact);
    return std::string(b.begin(), b.end());
}

// The bytes as upper-case pairs separated by blanks, the form the cases are written in.
inline std::string hex(const std::string& data) {
    std::string text;
    char pair[8];
    for (unsigned char c : data) {
        snprintf(pair, sizeof pair, text.empty() ? "%02X" : " %02X", c);
        text += pair;
    }
    return text;
}

// A message of type T as fill leaves it, made afresh on each call (cases of a table hold these).
using MessageMaker = std::function<std::unique_ptr<google::protobuf::Message>()>;
template <typename T> MessageMaker maker(std::function<void(T&)> fill) {
    return [fill] {
        auto m = std::make_unique<T>();
        fill(*m);
        return std::unique_ptr<google::protobuf::Message>(std::move(m));
    };
}

#ifdef QJ_PROTOC
// protoc's own reading of the bytes without a schema ("1: 6\n3: 5\n"): field numbers in written order.
inline std::string decodeRaw(const std::string& data) {
    std::string output;
    if (!pvtest::runProgram({QJ_PROTOC, "--decode_raw"}, output, data))
        return "protoc --decode_raw failed";
    return output;
}
#endif

} // namespace satdtest
