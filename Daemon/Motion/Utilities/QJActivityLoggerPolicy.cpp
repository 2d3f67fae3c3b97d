#include "Daemon/Motion/Utilities/QJActivityLoggerPolicy.h"

#include "Daemon/Motion/Utilities/QJActivityLoggerWriter.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <cstring>

namespace {
// A base-128 varint of at most 10 bytes; false when the bytes end first. The tenth byte ends the key
// whatever its continuation bit: a key that would run longer reads as 0 and the walk goes on after it.
bool readKey(const uint8_t* bytes, size_t length, size_t& offset, uint64_t& key) {
    key = 0;
    for (int i = 0; i < 10; ++i) {
        if (offset >= length)
            return false;
        const uint8_t b = bytes[offset++];
        key |= uint64_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80))
            return true;
    }
    key = 0;
    return true;
}
} // namespace

bool QJActivityLoggerSizePolicy::shouldILog(const uint8_t*, size_t length) {
    const uint64_t current = fWriter.currentSize();
    PVLOG_DEBUG(QJMotionLogHandle(), "currentSize is %llu, log msg size is %lu", (unsigned long long)current,
                (unsigned long)length);
    if (length > kMaxRecordBytes) {
        PVLOG_DEFAULT(QJMotionLogHandle(), "Log msg size exceeds limit %d, skip loging %lu bytes",
                      int(kMaxRecordBytes), (unsigned long)length);
        return false;
    }
    if (fMaxSize >= current + length + 2)
        return true;
    PVLOG_DEFAULT(QJMotionLogHandle(), "Log size exceeded %llu, skip log of %lu bytes",
                  (unsigned long long)fMaxSize, (unsigned long)length);
    return false;
}

uint16_t QJActivityLoggerMsgPolicy::readTag(const uint8_t* bytes, size_t length, double* time) const {
    if (!bytes || length == 0)
        return 0;
    const uint64_t maskBits = uint64_t(fMask.size()) * 8;
    size_t offset = 0;
    for (;;) {
        uint64_t key = 0;
        const bool ok = readKey(bytes, length, offset, key);
        const unsigned wireType = unsigned(key & 7);
        const uint16_t tag = uint16_t(key >> 3);
        if (!ok || wireType == 4)
            return 0;
        if (tag == 0 || (maskBits != 0 && tag > maskBits - 1))
            return 1;
        if (tag != 1)
            return tag;
        // The time stamp: eight bytes of a little-endian double, 0 when fewer remain.
        double value = 0;
        const bool complete = length - offset >= 8;
        if (complete) {
            uint8_t le[8];
            std::memcpy(le, bytes + offset, 8);
            uint64_t bits = 0;
            for (int i = 7; i >= 0; --i)
                bits = bits << 8 | le[i];
            std::memcpy(&value, &bits, 8);
            offset += 8;
        } else {
            offset = length;
        }
        if (time)
            *time = value;
        if (!complete || offset >= length)
            return 1;
    }
}

bool QJActivityLoggerMsgPolicy::tagEnabled(uint16_t tag) const {
    if (tag == 1)
        return true;
    const size_t index = tag / 8;
    if (index >= fMask.size())
        return false;
    return (fMask[index] >> (7 - tag % 8)) & 1;
}

bool QJActivityLoggerMsgPolicy::shouldILog(const uint8_t* bytes, size_t length) {
    const uint16_t tag = readTag(bytes, length, nullptr);
    const bool result = tagEnabled(tag);
    PVLOG_DEBUG(QJMotionLogHandle(), "tagEnabled returns %d for tag %d", result, tag);
    return result;
}

unsigned QJActivityLoggerRatePolicy::threshold(uint16_t tag) const {
    const size_t index = tag / 2;
    if (index >= fMask.size())
        return 0;
    const uint8_t byte = fMask[index];
    return tag % 2 == 0 ? byte >> 4 : byte & 0x0F;
}

bool QJActivityLoggerRatePolicy::shouldILogTag(uint16_t tag, double now) {
    auto found = fLastLogTime.find(tag);
    const double last = found == fLastLogTime.end() ? 0.0 : found->second;
    const unsigned interval = threshold(tag);
    // A time stamp before the tag's last accepted one means the wall clock went back (or the record carries
    // its event's own earlier time): counted as a negative interval it would drop every record of the tag
    // until the clock caught up, even with no interval set. It is written and the interval counts from it.
    const bool allowed = now - last >= double(interval) || (now > 0 && now < last);
    if (allowed)
        fLastLogTime[tag] = now;
    PVLOG_DEBUG(QJMotionLogHandle(), "shouldILog returned %d for tag %d, last %f now %f, threshold is %lu",
                allowed, tag, last, now, (unsigned long)interval);
    return allowed;
}

bool QJActivityLoggerRatePolicy::shouldILog(const uint8_t* bytes, size_t length) {
    double now = 0;
    const uint16_t tag = readTag(bytes, length, &now);
    return shouldILogTag(tag, now);
}
