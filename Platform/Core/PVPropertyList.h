#pragma once
// Property lists: values written and read in the published XML (version 1.0) and binary ("bplist00")
// formats, so that other tools (plistutil, Python's plistlib) read what we write and the other way round.
//
// Reading outside input is capped before anything large is allocated: the byte size, the nesting depth
// and the number of elements (counted as the expanded tree, so shared objects of a binary list cannot
// multiply). Malformed input gives null and an error; it never crashes. Thread-safe (no shared state).
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVError.h"
#include "Platform/Core/PVType.h"

#include <cstddef>
#include <vector>

enum PVPropertyListFormat : int {
    kPVPropertyListXMLFormat_v1_0 = 100,
    kPVPropertyListBinaryFormat_v1_0 = 200,
};

struct PVPropertyListLimits {
    size_t maxBytes = size_t(32) << 20;
    unsigned maxDepth = 128; // a top-level scalar has depth 1; held to 512 at most
    size_t maxElements = 1000000;
};

// Error codes in kPVPropertyListErrorDomain.
enum : long {
    kPVPropertyListReadCorruptError = 3840,
    kPVPropertyListReadTooLargeError = 3841,
    kPVPropertyListReadTooDeepError = 3842,
    kPVPropertyListReadTooManyElementsError = 3843,
    kPVPropertyListReadUnsupportedError = 3844,
    kPVPropertyListWriteInvalidError = 3851,
};

// Null with an error when the value cannot be written (a string with characters XML cannot carry, a
// container that contains itself, nesting deeper than 512).
PVDataRef PVPropertyListCreateData(const PVTypeRef& value, PVPropertyListFormat format,
                                   PVError* error = nullptr);

// The same written into out (replacing what it held), for callers that keep the bytes in a buffer of their
// own: no data object and no copy. False with an error when it cannot be written.
bool PVPropertyListWrite(const PVTypeRef& value, PVPropertyListFormat format, std::vector<uint8_t>& out,
                         PVError* error = nullptr);

// Detects the format ("bplist00" or XML). Containers come back immutable; copy the top level to change it.
PVTypeRef PVPropertyListCreateWithData(const void* bytes, size_t length,
                                       PVPropertyListFormat* format = nullptr, PVError* error = nullptr,
                                       const PVPropertyListLimits& limits = {});
PVTypeRef PVPropertyListCreateWithData(const PVDataRef& data, PVPropertyListFormat* format = nullptr,
                                       PVError* error = nullptr, const PVPropertyListLimits& limits = {});
