#pragma once
// QJAccessoryAccelerometer: the motion notifier of a paired accessory's accelerometer. Notification 0
// delivers its samples (40 bytes each), notification 1 its configuration record. This device has no
// such accessory: the shared instance is never made and instance() answers null, so the motion logger
// subscribes to nothing for it; tests hand their own notifier.
//
// The records are the accessory's bytes as they arrive, read at fixed offsets (QJAccessoryConfig below):
// nothing in them is trusted to be terminated or in range.
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <cstddef>
#include <cstdint>
#include <string>

// An accessory's configuration record: int32 side at 0, the device-configuration text at 4, the serial
// number at 16 and the sensor's configuration texts from 28 (the accelerometer's one, the proximity
// sensor's two at 28 and 103). Every text ends at its first zero byte or at the start of the next field
// (the last one at the record's end), whichever comes first.
namespace QJAccessoryConfig {
constexpr size_t kSideOffset = 0;
constexpr size_t kDeviceConfigurationOffset = 4;
constexpr size_t kSerialNumberOffset = 16;
constexpr size_t kFirstTextOffset = 28;
constexpr size_t kSecondTextOffset = 103;
int32_t side(const uint8_t* record, size_t size);
// The text at [offset, end) of the record, cut at its first zero byte; empty when it lies outside.
std::string text(const uint8_t* record, size_t size, size_t offset, size_t end);
} // namespace QJAccessoryConfig

class QJAccessoryAccelerometer : public QJMotionNotifier {
public:
    struct Sample {
        uint8_t bytes[40] = {};
        float x() const;
        float y() const;
        float z() const;
        uint64_t timestamp() const;
        uint32_t sequenceNumber() const;
    };
    static_assert(sizeof(Sample) == 40);
    // The configuration record: 28 bytes of common fields and the accelerometer's text, up to 128 bytes.
    struct Config {
        static constexpr size_t kSize = 128;
        uint8_t bytes[kSize] = {};
        int32_t side() const { return QJAccessoryConfig::side(bytes, kSize); }
        std::string deviceConfiguration() const;
        std::string serialNumber() const;
        std::string arsc() const;
    };
    static_assert(sizeof(Config) == Config::kSize);

    // Notifications 0 (samples) and 1 (configuration); made by a platform that has the accessory, or a test.
    QJAccessoryAccelerometer() : QJMotionNotifier("QJAccessoryAccelerometer", 2) {}

    // Always null here.
    static QJAccessoryAccelerometer* instance();
};
