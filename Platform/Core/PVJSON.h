#pragma once
// JSON text to values and back. Objects become dictionaries, arrays arrays, strings strings, true and
// false booleans, integers (no fraction, no exponent) 64-bit integers (unsigned 64-bit from 2^63 on,
// floats beyond that), other numbers floats. Reading is capped like property lists and never crashes.
// Thread-safe (no shared state).
#include "Platform/Core/PVError.h"
#include "Platform/Core/PVType.h"

#include <cstddef>
#include <string>
#include <string_view>

struct PVJSONLimits {
    size_t maxBytes = size_t(16) << 20;
    unsigned maxDepth = 128; // held to 512 at most
    size_t maxElements = 1000000;
    // JSON's null has no property-list kind: refused, or, when this is set, the member or element
    // holding it is left out.
    bool dropNulls = false;
};

enum : long {
    kPVJSONReadCorruptError = 1,
    kPVJSONReadTooLargeError = 2,
    kPVJSONReadTooDeepError = 3,
    kPVJSONReadTooManyElementsError = 4,
    kPVJSONWriteInvalidError = 10,
};

PVTypeRef PVJSONCreateWithText(std::string_view text, PVError* error = nullptr,
                               const PVJSONLimits& limits = {});

// Compact JSON. Dictionary members in key order; data as base64 text without line breaks; dates as
// "YYYY-MM-DDTHH:MM:SSZ" text. Fails on non-finite numbers and on a container that contains itself.
bool PVJSONWrite(const PVTypeRef& value, std::string& out, PVError* error = nullptr);
