#pragma once
// Reading activityLog.pb back (tools, tests): the file is a plain sequence of records, each a 2-byte
// little-endian length and that many bytes of one encoded entry, with no header or trailer.
#include <cstddef>
#include <cstdint>

struct QJActivityLogFrame {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
};

// The record at offset, moving offset past it. False at the end of the bytes, and for a length that runs
// past the end (a truncated file: offset is then left where the broken record begins).
bool QJActivityLogNextFrame(const uint8_t* data, size_t size, size_t& offset, QJActivityLogFrame& frame);
