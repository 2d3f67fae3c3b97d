/*
 * Decodes accessory samples and configuration records straight from their raw bytes at fixed
 * offsets. Most sample accessors go through read(), which copies one number out, while the
 * configuration accessors go through QJAccessoryConfig::text(), which bounds and cuts a text.
 * Nothing is cached: each call decodes again.
 */
#include "Shared/Motion/Notifiers/QJAccessoryAccelerometer.h"
#include "Shared/Motion/Notifiers/QJAccessoryProximity.h"

#include <cstring>

namespace {
// Copying with memcpy lets a number start at any byte, where a cast pointer would need alignment.
// The bytes are taken in the host's order. Nothing is checked here, so the caller must keep offset
// + sizeof(T) within the record.
template <class T> T read(const uint8_t* bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}
} // namespace

int32_t QJAccessoryConfig::side(const uint8_t* record, size_t size) {
    return size >= kSideOffset + sizeof(int32_t) ? read<int32_t>(record, kSideOffset) : 0;
}

std::string QJAccessoryConfig::text(const uint8_t* record, size_t size, size_t offset, size_t end) {
    // The clamp must come before the next test: with size 10, offset 16 and end 28, end becomes 10
    // and the result is empty instead of a read past the record.
    if (end > size)
        end = size;
    if (offset >= end)
        return {};
    const uint8_t* start = record + offset;
    const void* zero = std::memchr(start, 0, end - offset);
    // A text without a zero byte fills its field: 12 serial-number bytes from 16 to 28 come back
    // whole, while "AB" and a zero give length 2.
    const size_t length = zero ? size_t(static_cast<const uint8_t*>(zero) - start) : end - offset;
    return std::string(reinterpret_cast<const char*>(start), length);
}

float QJAccessoryAccelerometer::Sample::x() const {
    return read<float>(bytes, 8);
}
float QJAccessoryAccelerometer::Sample::y() const {
    return read<float>(bytes, 12);
}
float QJAccessoryAccelerometer::Sample::z() const {
    return read<float>(bytes, 16);
}
uint64_t QJAccessoryAccelerometer::Sample::timestamp() const {
    return read<uint64_t>(bytes, 24);
}
uint32_t QJAccessoryAccelerometer::Sample::sequenceNumber() const {
    return read<uint32_t>(bytes, 32);
}

std::string QJAccessoryAccelerometer::Config::deviceConfiguration() const {
    return QJAccessoryConfig::text(bytes, kSize, QJAccessoryConfig::kDeviceConfigurationOffset,
                                   QJAccessoryConfig::kSerialNumberOffset);
}
std::string QJAccessoryAccelerometer::Config::serialNumber() const {
    return QJAccessoryConfig::text(bytes, kSize, QJAccessoryConfig::kSerialNumberOffset,
                                   QJAccessoryConfig::kFirstTextOffset);
}
std::string QJAccessoryAccelerometer::Config::arsc() const {
    return QJAccessoryConfig::text(bytes, kSize, QJAccessoryConfig::kFirstTextOffset, kSize);
}

QJAccessoryAccelerometer* QJAccessoryAccelerometer::instance() {
    // No accessory accelerometer on this device.
    return nullptr;
}

uint64_t QJAccessoryProximity::Sample::timestamp() const {
    return read<uint64_t>(bytes, 8);
}
// Signed, like base() and temp(): the three 16-bit values follow the single bytes at 16 and 17
// without a gap.
int16_t QJAccessoryProximity::Sample::peak() const {
    return read<int16_t>(bytes, 18);
}
int16_t QJAccessoryProximity::Sample::base() const {
    return read<int16_t>(bytes, 20);
}
int16_t QJAccessoryProximity::Sample::temp() const {
    return read<int16_t>(bytes, 22);
}
uint32_t QJAccessoryProximity::Sample::sequenceNumber() const {
    return read<uint32_t>(bytes, 24);
}

std::string QJAccessoryProximity::Config::deviceConfiguration() const {
    return QJAccessoryConfig::text(bytes, kSize, QJAccessoryConfig::kDeviceConfigurationOffset,
                                   QJAccessoryConfig::kSerialNumberOffset);
}
std::string QJAccessoryProximity::Config::serialNumber() const {
    return QJAccessoryConfig::text(bytes, kSize, QJAccessoryConfig::kSerialNumberOffset,
                                   QJAccessoryConfig::kFirstTextOffset);
}
std::string QJAccessoryProximity::Config::oscl() const {
    return QJAccessoryConfig::text(bytes, kSize, QJAccessoryConfig::kFirstTextOffset,
                                   QJAccessoryConfig::kSecondTextOffset);
}
std::string QJAccessoryProximity::Config::pdtc() const {
    return QJAccessoryConfig::text(bytes, kSize, QJAccessoryConfig::kSecondTextOffset, kSize);
}

QJAccessoryProximity* QJAccessoryProximity::instance() {
    // No accessory proximity sensor on this device.
    return nullptr;
}
