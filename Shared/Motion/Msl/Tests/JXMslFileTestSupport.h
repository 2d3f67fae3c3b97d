#pragma once
// Building motion-sensor log files by hand for the reader tests: chunks of given items, raw bytes.
#include "Shared/Motion/Msl/JXMslFormat.h"
#include "Shared/Motion/Msl/JXMslItem.h"

#include "Platform/PB/PBWriter.h"

#include <zlib.h>

#include <string>
#include <vector>

namespace jxmsltest {

using Bytes = std::vector<uint8_t>;

inline Bytes fileHeader() {
    return Bytes(JXMsl::Format::kFileHeader, JXMsl::Format::kFileHeader + 8);
}

// The framed content of a chunk: each encoded item behind its u32 size.
inline Bytes framed(const std::vector<const JXMsl::Item*>& items) {
    Bytes out;
    for (const JXMsl::Item* item : items) {
        Bytes enc = item->encoded();
        uint8_t size[4];
        JXMsl::Format::writeU32(size, uint32_t(enc.size()));
        out.insert(out.end(), size, size + 4);
        out.insert(out.end(), enc.begin(), enc.end());
    }
    return out;
}

inline Bytes zlibCompress(const Bytes& in) {
    uLongf n = compressBound(in.size());
    Bytes out(n);
    compress2(out.data(), &n, in.data(), in.size(), Z_DEFAULT_COMPRESSION);
    out.resize(n);
    return out;
}

// One chunk (header, payload, padding to 8) with the given type and payload.
inline Bytes chunk(const Bytes& payload, uint32_t count, uint32_t type = JXMsl::Format::kChunkTypeSens) {
    Bytes out(28);
    JXMsl::Format::writeU32(out.data(), JXMsl::Format::kSync1);
    JXMsl::Format::writeU32(out.data() + 4, JXMsl::Format::kSync2);
    JXMsl::Format::writeU32(out.data() + 8, type);
    JXMsl::Format::writeU32(out.data() + 12, uint32_t(payload.size() + 12));
    JXMsl::Format::writeU32(out.data() + 16, count);
    out.insert(out.end(), payload.begin(), payload.end());
    out.resize(JXMsl::Format::roundUp8(out.size()), 0);
    return out;
}

inline void append(Bytes& to, const Bytes& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// An item whose accel x is the given value, for telling items apart.
inline JXMsl::Item accelItem(float x) {
    JXMsl::Item item;
    item.cftime = x, item.has.cftime = 1;
    auto* a = item.mutableAccel();
    a->x = x, a->has.x = 1;
    return item;
}

} // namespace jxmsltest
