#pragma once
// Immutable text, always valid UTF-8. Thread-safe (immutable).
#include "Platform/Core/PVType.h"

#include <string>
#include <string_view>

class PVString final : public PVType {
public:
    static constexpr PVTypeID kTypeID = kPVStringTypeID;

    // Null when the text is not valid UTF-8 (or the pointer is null).
    static PVStringRef create(std::string_view utf8);
    static PVStringRef create(const char* utf8);

    const std::string& str() const { return fText; }
    const char* c_str() const { return fText.c_str(); }
    size_t size() const { return fText.size(); }

private:
    explicit PVString(std::string text) : PVType(kTypeID, false), fText(std::move(text)) {}
    const std::string fText;
};

// Whether bytes are well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool PVIsValidUTF8(std::string_view bytes);
